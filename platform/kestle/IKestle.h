// IKestle: an object that takes transactions, local or in another process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>

#include "kestle/CallerIdentity.h"
#include "kestle/Parcel.h"
#include "kestle/RefBase.h"
#include "kestle/Status.h"
#include "kestle/String16.h"

namespace kestle {

// The code every object answers with its interface name, one string in the
// reply: the characters '_' 'N' 'T' 'F', '_' in the most significant byte.
inline constexpr uint32_t INTERFACE_QUERY_CODE = 0x5F4E5446;

// Told once that the process behind a remote object has died or the
// connections to it have ended (IKestle::linkToDeath).
class DeathRecipient : public RefBase {
  public:
    virtual void onDeath() = 0;
};

class IKestle : public RefBase {
  public:
    // Sends one transaction and waits for the answer. On return `reply`
    // holds the reply data. The status is OK, the object's own status, or a
    // transport failure (DEAD_PEER, TOO_LARGE, PROTOCOL_ERROR, TIMED_OUT,
    // ...), which is also left in reply->error(). flags is 0 for a
    // synchronous call. Any thread may call, also from inside onTransact;
    // calls from several threads to the same process run side by side.
    virtual status_t invoke(uint32_t code, const Parcel& data, Parcel* reply,
                            uint32_t flags = 0) = 0;

    // Asks to be told, once, when the process behind this object is gone:
    // it died, or a connection to it ended from its side. Told within
    // 100 ms of the death, whether or not this process makes calls: the
    // first recipient a process links starts its one notice thread, which
    // watches the object's name in the directory and calls onDeath() when
    // the name of that process leaves; a call that finds the process gone
    // first (a dead link, or the directory saying its name has gone) calls
    // it instead, on the calling thread, after that call has ended and
    // before it returns (or, when the notice thread is telling them then,
    // returns once it has). Either way no lock of the runtime is held. A
    // process that links none starts no thread. OK when linked; DEAD_PEER when a call has
    // found the process gone already (not linked then; a call that ran out
    // of its own deadline finds nothing gone); BAD_ARGUMENT for null.
    // Linking the same recipient twice to one handle links it once. An
    // object of this process never dies before its caller: linking to it
    // gives OK and the recipient is never called. The handle keeps the
    // recipient until it is told, unlinked, or the handle goes.
    virtual status_t linkToDeath(const sp<DeathRecipient>& recipient);
    // Cancels linkToDeath: OK when the recipient was linked to this handle,
    // and then it is not called; BAD_ARGUMENT when it was not (or was told
    // already, or is being told now). OK for an object of this process.
    virtual status_t unlinkToDeath(const sp<DeathRecipient>& recipient);
};

// An object hosted by this process. The runtime answers the interface query
// for it; every other code goes to onTransact.
class LocalKestle : public IKestle {
  public:
    explicit LocalKestle(String16 interfaceName) : mInterfaceName(std::move(interfaceName)) {}

    const String16& interfaceName() const { return mInterfaceName; }
    status_t invoke(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override;

  protected:
    // Fills `reply` and returns a status; UNKNOWN_CODE for a code the object
    // does not know. The caller gets the status and whatever was written to
    // `reply`. The runtime does not look inside `data`: checking the
    // interface token, where the object wants one, is the object's own
    // business.
    //
    // Threads: serve() runs calls on a pool of threads. Calls that come on
    // one link (one client connection) arrive one after another, in order;
    // calls on different links, and direct calls from threads of this
    // process, run at the same time, so state that several calls share
    // needs the object's own lock. The runtime's own state is thread-safe.
    //
    // A handler may find, list and call other objects (in other processes,
    // in this one, the directory), and ask callingIdentity() who called.
    // Give such calls a CallDeadline when the other side may hang.
    //
    // Failures are statuses: return one (or write error details into the
    // reply). A C++ exception must not leave onTransact: the runtime's
    // boundary is noexcept, so it ends the process at once (std::terminate);
    // its callers then get DEAD_PEER and its names leave the directory.
    virtual status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                uint32_t flags) = 0;

  private:
    String16 mInterfaceName;
};

// During onTransact: the immediate caller, the calling process's effective
// uid and gid and its pid, as the kernel reported them to the directory
// when that process connected to it (SO_PEERCRED), carried with the link;
// never what the caller sent. A call from this same process, and any
// thread that is not handling a call, gets this process's own ids. The pid
// names the caller only while it lives: once it is gone the number can be
// reused, so it is for logs and diagnostics, not for authority; uid and
// gid are what to check. This is the caller to trust, always.
CallerIdentity callingIdentity();

// During onTransact: the origin of the call's chain, the caller of its
// first hop. A call made while handling a call belongs to that call's
// chain and carries its origin on; for the first hop (and for a thread
// that is not handling a call) it is callingIdentity(). Each hop reports
// the origin as its immediate caller saw it, so trust it only as far as
// you trust the immediate caller; the runtime believes a claimed origin
// only from a caller that is root, this process's own user, or the
// origin's own user, and otherwise takes the immediate caller as origin.
CallerIdentity originIdentity();

// The deadline of what this thread does now: false when it has none. A
// handler gets its caller's deadline (a call made under a CallDeadline
// carries it, as an absolute time on the machine's monotonic clock), and
// every call it makes inherits it; CallDeadline may make it earlier.
bool callDeadline(std::chrono::steady_clock::time_point* at);

// During onTransact: false once the caller has given up on the call (its
// deadline passed, or it closed the link or died). A chain whose caller
// has gone makes no further hop: a call made then fails with TIMED_OUT at
// once, and a call waiting for its answer then ends with TIMED_OUT (its
// callee sees its own caller go, and so on down the chain). True for a
// thread that is not handling a call from another process.
bool callerWaiting();

// The context of a call (its immediate caller, origin, deadline and
// chain), to carry to another thread: capture it with current() in the
// handler, and open a CallContextScope with it on the worker thread. The
// calls the worker makes then belong to the handler's chain, with its
// origin and deadline, and calls of the chain that come back to this
// process while the worker waits are served on the worker.
class CallContext {
  public:
    // The call this thread handles now; of none, a new chain of this process.
    static CallContext current();

  private:
    friend struct CallFrames;  // the runtime's side
    friend class CallContextScope;
    // This process, looked up when asked: a same-process call makes no
    // system call for who it is.
    bool mCallerIsSelf = true;
    bool mOriginIsSelf = true;
    CallerIdentity mCaller{};
    CallerIdentity mOrigin{};
    uint64_t mChain = 0;  // 0 until a call of the chain goes out
    uint32_t mHops = 0;
    bool mHasDeadline = false;
    std::chrono::steady_clock::time_point mDeadline;
    int mCallerLink = -1;  // the link the call came on, while it is handled
    CallContext* mOuter = nullptr;
    bool mOuterHadDeadline = false;
    std::chrono::steady_clock::time_point mOuterDeadline;
};

class CallContextScope {
  public:
    explicit CallContextScope(const CallContext& context);
    ~CallContextScope();
    CallContextScope(const CallContextScope&) = delete;
    CallContextScope& operator=(const CallContextScope&) = delete;

  private:
    CallContext mFrame;
};

// Bounds how long the calls made on this thread wait, while it lives
// (and a deadline the thread has already, from its caller, is kept when
// it is sooner):
// invoke() on a remote object (waiting for a free link, sending, waiting
// for the reply), finding, listing and waitForService. A call still waiting
// when the time is up returns TIMED_OUT. When any of it was sent, the
// connection it used is closed (its answer may still come and would be out
// of step), and the next call takes another; a call not yet sent is not
// sent at all. The deadline travels with the call: the handler can read it
// (callDeadline), the calls it makes inherit it, and a call that reaches a
// host after it is answered TIMED_OUT without running. The other side's
// handler is not stopped, but it sees callerWaiting() turn false and makes
// no further hop. A direct call to an object of this process runs on the
// calling thread and is not bounded.
//
// Deadlines nest: an inner one never extends an outer one. Without one, a
// call waits for its answer or for the other side to go away.
class CallDeadline {
  public:
    explicit CallDeadline(std::chrono::milliseconds timeout);
    ~CallDeadline();
    CallDeadline(const CallDeadline&) = delete;
    CallDeadline& operator=(const CallDeadline&) = delete;

  private:
    std::chrono::steady_clock::time_point mPrevious;
    bool mHadPrevious;
};

}  // namespace kestle
