// IKestle: an object that takes transactions, local or in another process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>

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

// Who made the call that this thread is handling.
struct CallerIdentity {
    uid_t uid;
    gid_t gid;
    pid_t pid;
};

// During onTransact: the calling process's effective uid and gid and its
// pid, as the kernel reported them to the directory when that process
// connected to it (SO_PEERCRED), carried with the link; never what the
// caller sent. A call from this same process, and any thread that is not
// handling a call, gets this process's own ids. The pid names the caller
// only while it lives: once it is gone the number can be reused, so it is
// for logs and diagnostics, not for authority; uid and gid are what to
// check.
CallerIdentity callingIdentity();

// Bounds how long the calls made on this thread wait, while it lives:
// invoke() on a remote object (waiting for a free link, sending, waiting
// for the reply), finding, listing and waitForService. A call still waiting
// when the time is up returns TIMED_OUT. When any of it was sent, the
// connection it used is closed (its answer may still come and would be out
// of step), and the next call takes another; a call not yet sent is not
// sent at all. The other side is not stopped: a handler that was called
// runs to its end. A direct call to an object of this process runs on the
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
