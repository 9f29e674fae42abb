// Connection: the calling side of one stream to another process.
//
// One transaction is in flight at a time: transact() sends and blocks until
// the reply, the end of the stream, or the thread's deadline (CallDeadline).
// Threads that want to call the same host at once each take a connection
// of their own (HostLinks); the lock here only keeps a stray second caller
// from mixing frames. docs/threads.md has the runtime's threading contract.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "kestle/IKestle.h"
#include "kestle/Parcel.h"
#include "kestle/RefBase.h"
#include "kestle/base/mutex.h"
#include "kestle/wire/address.h"
#include "kestle/wire/frame.h"

namespace kestle {

class ChainWait;

class Connection : public RefBase {
  public:
    // acceptFds: only the directory passes descriptors; on a connection to
    // a host, any the peer sends are discarded by the kernel.
    Connection(UniqueFd fd, bool acceptFds);

    // Sends a transaction to `object` and waits for its reply. The reply's
    // status is returned and its data put in `reply`; a transport failure
    // is returned and left in reply->error(). A descriptor that came with
    // the reply goes to *fd (closed when fd is null). The wait ends at the
    // thread's deadline, or after timeoutMs when that is sooner (< 0: no
    // bound of its own), with TIMED_OUT; the connection is then dead, since
    // the late reply would be taken for the next call's. When the send
    // fails, a whole reply the peer wrote before it went is still taken: a
    // host that refuses a link says why that way.
    status_t transact(uint32_t object, uint32_t code, const Parcel& data, Parcel* reply,
                      uint32_t flags, UniqueFd* fd = nullptr, int timeoutMs = -1);

    // Queues a transaction to go out with the next transact()'s, in one
    // write; its reply, read before that call's own, goes to `check`: when
    // check says no, when that reply has not come by `deadline`, or when
    // the stream fails before it comes, that transact() fails with
    // `failure` and the connection is dead. So a greeting costs no round
    // trip of its own: the peer reads it and the first request together
    // and both answers are read together.
    using AheadCheck = bool (*)(status_t status, Parcel& reply);
    status_t sendAhead(uint32_t object, uint32_t code, const Parcel& data,
                       std::chrono::steady_clock::time_point deadline, AheadCheck check,
                       status_t failure);

    // Connections handed to this process while it waited for a reply, each
    // with whom the directory made it for; the host loop takes them.
    std::vector<Attachment> takeAttached();

    // Gives the stream to the serving loop: waits for a transaction in
    // flight, then every later transact() fails with BAD_ARGUMENT at once
    // and handedOver() is true, so that a caller can use another connection.
    void handOver();
    bool handedOver() const { return mHandedOver.load(std::memory_order_acquire); }

    bool dead() const { return mDead.load(std::memory_order_acquire); }
    // A reply to one of our calls has come on it.
    bool answered() const { return mAnswered.load(std::memory_order_acquire); }
    // What ended the connection: DEAD_PEER, PROTOCOL_ERROR, TIMED_OUT, or
    // the failure given to sendAhead().
    status_t deathCause() const { return mDeath.load(std::memory_order_acquire); }
    // Only for the loop that the stream was handed over to.
    FrameStream& stream() { return mStream; }

  private:
    // Leaves `status` in the reply; a status that puts the stream out of
    // step (or `fatal`) also ends the connection.
    status_t fail(status_t status, Parcel* reply, bool fatal = false);
    // Waits until the stream can be read (POLLIN) or written (POLLOUT), or
    // the deadline passes (TIMED_OUT), serving meanwhile the calls of the
    // thread's chain handed to `chain`; kCallerGone when `callerLink`
    // (unless -1) hangs up first.
    static constexpr status_t kCallerGone = 1;
    status_t wait(short events, bool bounded, std::chrono::steady_clock::time_point deadline,
                  ChainWait* chain = nullptr, int callerLink = -1);

    // Taking turns on the stream, with a bound on the wait: a flag under a
    // plain mutex, since a timed mutex's timed lock escapes ThreadSanitizer.
    bool acquire(bool bounded, std::chrono::steady_clock::time_point deadline)
            KESTLE_EXCLUDES(mLock);
    void release() KESTLE_EXCLUDES(mLock);

    Mutex mLock{LockRank::kConnection, "Connection::mLock"};
    CondVar mFree;
    bool mInUse KESTLE_GUARDED_BY(mLock) = false;  // a caller has the stream
    FrameStream mStream;
    std::vector<Attachment> mAttached;
    // The reply owed to sendAhead(), under the turn on the stream.
    struct Ahead {
        bool pending = false;
        std::chrono::steady_clock::time_point deadline;
        AheadCheck check = nullptr;
        status_t failure = OK;
    } mAhead;
    std::atomic<bool> mDead{false};
    std::atomic<bool> mAnswered{false};
    std::atomic<status_t> mDeath{OK};
    std::atomic<bool> mHandedOver{false};
    const bool mToHost;  // calls carry their chain's context
};

}  // namespace kestle
