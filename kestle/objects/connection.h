// Connection: the calling side of one stream to another process, and what
// its two kinds share (HostLink, kestle/objects/host_link.h: a link to a
// host; DirectoryConnection, kestle/objects/directory_connection.h: a
// connection to the directory).
//
// One transaction is in flight at a time: a caller takes the turn on the
// stream, sends, and blocks until the reply, the end of the stream, or the
// call's bound (the thread's deadline, CallDeadline, or one of its own).
// Threads that want to call the same host at once each take a link of
// their own (HostLinks); the lock here only keeps a stray second caller
// from mixing frames. docs/threads.md has the runtime's threading contract.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "kestle/Parcel.h"
#include "kestle/RefBase.h"
#include "kestle/base/mutex.h"
#include "kestle/wire/frame.h"

namespace kestle {

class ChainWait;

class Connection : public RefBase {
  public:
    bool dead() const { return mDead.load(std::memory_order_acquire); }
    // A reply to one of our calls has come on it.
    bool answered() const { return mAnswered.load(std::memory_order_acquire); }
    // What ended the connection: DEAD_PEER, PROTOCOL_ERROR, TIMED_OUT, or
    // what the kind of connection says.
    status_t deathCause() const { return mDeath.load(std::memory_order_acquire); }

  protected:
    using Clock = std::chrono::steady_clock;

    // acceptFds: take descriptors the peer passes (only the directory
    // does); without it the kernel discards any.
    Connection(UniqueFd fd, bool acceptFds);

    // One call's bound, and what else its waits watch.
    struct Call {
        bool bounded = false;
        Clock::time_point deadline;
        ChainWait* chain = nullptr;  // calls of the thread's chain, served meanwhile
        int callerLink = -1;         // the link of the call the thread serves: -1 none
    };
    // A wait ended because the link of the call being served hung up.
    static constexpr status_t kCallerGone = 1;

    // The turn on the stream, for as long as this lives; with a bound, it
    // may not be had (held() false).
    class Turn {
      public:
        Turn(Connection& connection, const Call& call)
            : mConnection(connection), mHeld(connection.acquire(call.bounded, call.deadline)) {}
        explicit Turn(Connection& connection) : Turn(connection, Call()) {}
        ~Turn() {
            if (mHeld) {
                mConnection.release();
            }
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        bool held() const { return mHeld; }

      private:
        Connection& mConnection;
        const bool mHeld;
    };

    // Checks the call's data and works out its bound: the thread's
    // deadline, or `own` when that is sooner (Clock::time_point::max():
    // none). OK, or the failure, left in reply. Flushes what the program
    // printed, which must be visible while it waits.
    status_t begin(const Parcel& data, Parcel* reply, Clock::time_point own, Call* call);
    // Sends one frame of a call, `prefix` (prefixSize bytes, may be none)
    // ahead of the data, and waits until it is all written: OK,
    // kCallerGone, or why not (the reply the peer wrote before it went may
    // still be read).
    status_t send(const FrameHeader& header, const uint8_t* prefix, size_t prefixSize,
                  const Parcel& data, const Call& call);
    // The next whole frame on the stream, waited for within the call's
    // bound: OK, or why not. `sent` is what send() said: when it failed,
    // only what the peer wrote already is read, without waiting.
    status_t nextFrame(Frame* frame, const Call& call, status_t sent);
    // Takes `frame` as the call's reply: its data goes to `reply`, its
    // descriptor to *fd (closed when fd is null); returns its status.
    status_t finish(Frame& frame, Parcel* reply, UniqueFd* fd, status_t sent);
    // Leaves `status` in the reply; a status that puts the stream out of
    // step (or `fatal`) also ends the connection, as `status`.
    status_t fail(status_t status, Parcel* reply, bool fatal = false);

    // Under the turn.
    FrameStream mStream;

  private:
    // Waits until the stream can be read (POLLIN) or written (POLLOUT), or
    // the bound passes (TIMED_OUT), serving meanwhile the calls of the
    // thread's chain; kCallerGone when the caller's link hangs up first.
    status_t wait(short events, const Call& call);
    void end(status_t why);

    // Taking turns on the stream, with a bound on the wait: a flag under a
    // plain mutex, since a timed mutex's timed lock escapes ThreadSanitizer.
    bool acquire(bool bounded, Clock::time_point deadline) KESTLE_EXCLUDES(mLock);
    void release() KESTLE_EXCLUDES(mLock);

    Mutex mLock{LockRank::kConnection, "Connection::mLock"};
    CondVar mFree;
    bool mInUse KESTLE_GUARDED_BY(mLock) = false;  // a caller has the stream
    std::atomic<bool> mDead{false};
    std::atomic<bool> mAnswered{false};
    std::atomic<status_t> mDeath{OK};
};

}  // namespace kestle
