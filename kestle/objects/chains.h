// Threads that wait in chains, and the pools that hand them calls.
//
// A thread that waits for the reply to a call of a chain (ChainWait, from
// HostLink::transact) is registered by the chain's id; a pool that reads
// a call of that chain on any of its links lends the link to that thread
// (handOff), which serves the call on itself and gives the link back. So a
// chain never waits for a thread it already holds. Kept apart from the
// pool, so that a process that only calls links none of the pool.
//
// Locks: the registry's lock and the list of pools' lock are never held
// with each other; the list's is taken before a pool's own, and neither
// across a handler.
#pragma once

#include <cstdint>

namespace kestle {

// What serves the calls lent to waiting threads: a pool.
class ChainServer {
  public:
    // On the waiting thread: serves the call at the front of `link`'s
    // input, then gives the link back to the pool.
    virtual void serveHanded(void* link) = 0;
    // A thread is about to wait in a chain: the links it would read, were
    // it free, go to a thread that is, for the calls that come back.
    virtual void watch() = 0;

  protected:
    ~ChainServer() = default;
};

// While a pool serves: registers it, so that threads about to wait can ask
// it to watch.
void addChainServer(ChainServer* server);
void removeChainServer(ChainServer* server);

// Whether a pool serves in this process: only then can a call come back
// to a thread that waits.
bool hostingInProcess();
// Whether any thread of this process waits in a chain now.
bool chainsWaiting();

enum class HandOff { kNotWaiting, kHanded, kTooDeep };

// Lends `link` of `server`, whose next call belongs to `chain`, to the
// innermost thread that waits in that chain: kHanded, and that thread
// serves it; kTooDeep when that thread has as many calls nested as it may;
// kNotWaiting when none waits.
HandOff handOff(uint64_t chain, ChainServer* server, void* link);

// While it lives, this thread waits for the reply to a call of `chain`:
// calls of the chain that come to this process are handed to it. Inactive
// (fd() -1) for chain 0, or when nothing serves in this process.
class ChainWait {
  public:
    explicit ChainWait(uint64_t chain);
    ~ChainWait();
    ChainWait(const ChainWait&) = delete;
    ChainWait& operator=(const ChainWait&) = delete;

    bool active() const { return mChain != 0; }
    // Readable when a call was handed to this thread.
    int fd() const;
    // Serves the calls handed to this thread, on it.
    void serveHanded();

  private:
    uint64_t mChain = 0;
};

}  // namespace kestle
