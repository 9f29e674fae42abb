// Threads that wait in chains, and the pools that hand them calls.
//
// A thread that waits for the reply to a call of a chain (ChainWait, from
// HostLink::transact) is registered by the chain's id; a pool that reads
// a call of that chain on any of its links lends the link to that thread
// (handOff), which serves the call on itself and gives the link back. So a
// chain never waits for a thread it already holds. Kept apart from the
// pool, so that a process that only calls links none of the pool.
//
// Locks: the registry's lock is taken after a pool's own, never across a
// handler.
#pragma once

#include <cstdint>

namespace kestle {

// What serves the calls lent to waiting threads: a pool.
class ChainServer {
  public:
    // On the waiting thread: serves the call at the front of `link`'s
    // input, then gives the link back to the pool.
    virtual void serveHanded(void* link) = 0;
    // A thread is about to wait in a chain. The links it would read, were
    // it free, stay where they are until one has something to read: the
    // descriptor returned is readable then (-1: it reads none of this
    // server's links).
    virtual int watch() = 0;
    // That descriptor is readable: the links with something to read go to
    // a thread that is free, for the calls that come back among them.
    // False when it is to be watched no more in this wait.
    virtual bool watched() = 0;
    // The wait ends: the links watched() could not move are this thread's
    // to read again.
    virtual void unwatch() = 0;

  protected:
    ~ChainServer() = default;
};

// While a pool serves: counted, for hostingInProcess().
void addChainServer();
void removeChainServer();
// The pool this thread serves for from now on (null: none), which a wait
// of this thread in a chain asks to watch its links.
void serveOnThread(ChainServer* server);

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
    // Readable when a link this thread would read, were it free, has
    // something to read (-1: none).
    int seatFd() const { return mSeatFd; }
    // Sends those links to free threads.
    void seatReady();

  private:
    uint64_t mChain = 0;
    ChainServer* mWatched = nullptr;  // the pool whose links this thread reads
    int mSeatFd = -1;
};

}  // namespace kestle
