// The service directory: names of services, and the means to reach them.
#pragma once

#include <chrono>
#include <cstddef>

#include "kestle/IKestle.h"
#include "kestle/RefBase.h"
#include "kestle/Status.h"
#include "kestle/String16.h"
#include "kestle/Vector.h"

namespace kestle {

// Threads that serve() runs calls on unless told otherwise, and the most it
// takes.
inline constexpr size_t kDefaultServeThreads = 4;
inline constexpr size_t kMaxServeThreads = 64;

// How serve() runs calls.
struct ServeOptions {
    // Calls that run at once, the base of the pool: 1 to kMaxServeThreads.
    size_t threads = kDefaultServeThreads;
    // The most calls that run at once: while every one of the base is busy
    // and a call waits whose user (the uid of the link it came on) holds
    // fewer than half of the base, the pool takes on one more for it, up
    // to this. 0: twice `threads`; equal to `threads`: never more than the
    // base. Over 2 * kMaxServeThreads, or under `threads`, it is clamped.
    size_t maxThreads = 0;
};

// What serve() tells the hosting program about its registration. Every
// call comes on a thread that serve() started for the registration, one at
// a time; a call that takes long delays registering again, not the
// serving of calls.
class ServeListener {
  public:
    virtual ~ServeListener() = default;
    // The directory connection ended (`why`: DEAD_PEER when the directory
    // stopped, restarted or died; PROTOCOL_ERROR when it broke the
    // protocol), and this process's names with it. Calls on the links that
    // clients hold go on. True (the default): serve on, and register the
    // names again as soon as a directory answers at the same address;
    // false: serve() returns `why` once every running call has ended.
    virtual bool onDirectoryLost(status_t why) {
        (void)why;
        return true;
    }
    // `name` was refused when registering again. NAME_TAKEN: another
    // process holds it now; this process serves on with its other names,
    // watches this one, and registers it again as soon as it is free
    // (within 200 ms; onNameBack). PERMISSION_DENIED or INVALID_NAME (the
    // new directory does not take it): serve() returns this status.
    virtual void onNameRefused(const String16& name, status_t why) {
        (void)name;
        (void)why;
    }
    // `name`, taken by another process after a restart, is registered by
    // this process again.
    virtual void onNameBack(const String16& name) { (void)name; }
    // Registered again: every name this process still holds is in the
    // new directory (`names` of them), after any onNameRefused.
    virtual void onRegisteredAgain(size_t names) { (void)names; }
};

// What a watch of names is told (IServiceDirectory::watchService).
struct ServiceEvent {
    enum Kind : int32_t {
        // `name` is registered by process `pid`, of user `uid`.
        REGISTERED = 1,
        // `name` of process `pid` left: the process closed its registration
        // or died, or the directory kept it for that process after a
        // restart and the process did not come back in time.
        LEFT = 2,
        // In a snapshot: after a restart, the directory keeps `name` for
        // process `pid` (for at most 10 s) while it registers again.
        RESERVED = 3,
        // The snapshot is whole: what it did not report is not registered.
        // `name` is the watched name, empty for a watch of every name.
        CURRENT = 4,
        // This watcher fell behind and the directory left events out; a
        // new snapshot follows.
        LOST = 5,
        // The directory restarted (or the connection to it ended): a new
        // snapshot follows once one answers at the same address.
        RESYNC = 6,
        // The directory refused the watch (`status`: OVER_LIMIT, when this
        // user watches as many names as it may); it ends.
        REFUSED = 7,
    };
    Kind kind = REGISTERED;
    // Events are numbered in the order the directory saw them; the
    // entries of a snapshot, LOST, RESYNC and REFUSED carry 0. Numbers
    // start again after a restart of the directory.
    uint64_t number = 0;
    String16 name;
    pid_t pid = 0;
    uid_t uid = 0;
    status_t status = OK;
};

// Told of a watch's events, one at a time, in order, on the runtime's one
// notice thread (the thread that also tells death recipients whose host
// died without a call); a slow watcher delays the others.
class ServiceWatcher : public RefBase {
  public:
    virtual void onServiceEvent(const ServiceEvent& event) = 0;
};

class IServiceDirectory : public RefBase {
  public:
    // The object registered under `name`, or null when there is none or the
    // directory cannot be asked. *status, when given, tells the two apart:
    // OK when the directory answered (null then means that nothing is
    // registered under the name), otherwise why it could not be asked: a
    // transport failure (DEAD_PEER, PROTOCOL_ERROR, ...), a malformed answer
    // (BAD_DATA) or a limit of the directory (OVER_LIMIT).
    virtual sp<IKestle> findService(const String16& name, status_t* status = nullptr) = 0;
    // Whether an object is registered under `name`: what a findService that
    // gives non-null says, for a caller that will not call it. No link to
    // its host is made. *status as findService's.
    virtual bool checkService(const String16& name, status_t* status = nullptr) {
        return findService(name, status) != nullptr;
    }
    // The object registered under `name`, once it is: at once when it is
    // registered already, otherwise as soon as it is (the directory tells;
    // nothing polls), or null with TIMED_OUT when `timeout` passes first.
    // The wait goes over a connection of its own, so other finds of this
    // process are not held up. *status, when given: OK with the object;
    // TIMED_OUT; INVALID_NAME for a name that can never be registered;
    // OVER_LIMIT when this user has as many waits pending in the directory
    // as it may (docs/protocol.md); BAD_ARGUMENT for a negative timeout;
    // NO_DIRECTORY or DEAD_PEER when the directory cannot be asked or goes
    // away meanwhile (at once, not at the deadline). A thread's
    // CallDeadline bounds it too.
    virtual sp<IKestle> waitForService(const String16& name, std::chrono::milliseconds timeout,
                                       status_t* status = nullptr) = 0;
    // Every registered name in ascending order of code units, whole or not
    // at all: empty when the directory cannot be asked. *status, when given,
    // is OK for a listing, even an empty one, and otherwise why there is
    // none: a transport failure, a malformed page (BAD_DATA), a page whose
    // names do not come strictly after those before it (PROTOCOL_ERROR), or
    // more names than a listing may hold (OVER_LIMIT; docs/protocol.md
    // gives the bound).
    virtual Vector<String16> listServiceNames(status_t* status = nullptr) = 0;
    // Registers an object of this process under `name`. NAME_TAKEN (also
    // when this process holds the name already), INVALID_NAME,
    // PERMISSION_DENIED or a transport failure. The name stays registered
    // until this process exits or loses its directory connection; while
    // serve() runs, it is registered again with a restarted directory. Calls
    // reach the object once serve() runs; register every object before it
    // (while it runs, addService gives BAD_ARGUMENT).
    virtual status_t addService(const String16& name, const sp<LocalKestle>& service) = 0;
    // Serves calls to this process's objects. `options.threads` calls run
    // at once (more for other users, up to options.maxThreads, while one
    // user's fill them), on threads of the pool, the calling thread among
    // them; a handler may so run on more threads than the base, and not
    // always on the same one. One more thread keeps the registration, and
    // one watches for calls while every other is busy.
    // BAD_ARGUMENT for a thread count outside 1 to kMaxServeThreads. Needs
    // at least one addService first (BAD_ARGUMENT otherwise), and runs once
    // at a time.
    //
    // When the directory connection ends (the directory restarted, say),
    // serving goes on: links that clients hold keep working, and the names
    // are registered again with the directory that next answers at the
    // same address, tried at once and then every 50 ms, doubling up to 1 s.
    // `listener` (may be null) hears of each step. serve() returns only for
    // a reason that will not pass, once every running call has ended: a
    // name refused on registering again with PERMISSION_DENIED or
    // INVALID_NAME (listener->onNameRefused says which), the listener
    // asking to stop when the directory is lost (its status then),
    // stopServing() (OK), or a local failure (UNKNOWN_ERROR).
    //
    // While it runs, any thread of the process (an object's onTransact
    // included) may still find, list and call. A call that comes back to
    // this process in the chain of a thread that waits for a reply (an
    // object calls another that calls this one again) is served on that
    // waiting thread, at once, however busy the pool: so a handler's own
    // locks may be taken again by the same thread while it waits, and
    // must not be held across a call that can come back unless they allow
    // that. docs/services.md says more on chains.
    virtual status_t serve(const ServeOptions& options, ServeListener* listener = nullptr) = 0;
    status_t serve(size_t threads = kDefaultServeThreads, ServeListener* listener = nullptr) {
        ServeOptions options;
        options.threads = threads;
        return serve(options, listener);
    }

    // Watches `name`, or every name when `name` is empty: `watcher` is first
    // told what is registered now (a snapshot: REGISTERED or RESERVED for
    // each, then CURRENT), then each later registration and departure, as
    // they happen. When the directory restarts, the watch is made again
    // with the directory that next answers at the same address (tried at
    // once, then after 50 ms, doubling up to 1 s), and the watcher is told
    // RESYNC and a new snapshot. OK once the watch is asked for (the
    // directory's refusal comes as REFUSED); INVALID_NAME for a name that
    // can never be registered; BAD_ARGUMENT for a null watcher. The first
    // watch or death notice of a process starts its notice thread.
    virtual status_t watchService(const String16& name, const sp<ServiceWatcher>& watcher) {
        (void)name;
        (void)watcher;
        return UNKNOWN_ERROR;
    }
    // Ends every watch of `watcher`: OK, after which it is told at most
    // the events already on their way to it; BAD_ARGUMENT when it watches
    // none.
    virtual status_t unwatchService(const sp<ServiceWatcher>& watcher) {
        (void)watcher;
        return BAD_ARGUMENT;
    }
};

// Ends serving in this process, for a process that is ending: every
// serve() that runs returns OK once its running calls have ended, and a
// later serve() returns OK at once. Safe in a signal handler (it stores a
// flag and writes to a descriptor), so a service stops cleanly on SIGTERM:
//   std::signal(SIGTERM, [](int) { kestle::stopServing(); });
void stopServing() noexcept;

// Finds `name` and invokes `code` on it; when the call fails with DEAD_PEER
// (its host went away, or restarted), finds the name again and makes the
// call once more. NO_SUCH_NAME when nothing is registered under the name,
// the lookup's failure when the directory cannot be asked, otherwise what
// invoke() gives. A call that got DEAD_PEER may still have run, so the
// retried call may run twice: use this for calls that are safe to repeat.
status_t invokeByName(const sp<IServiceDirectory>& directory, const String16& name, uint32_t code,
                      const Parcel& data, Parcel* reply, uint32_t flags = 0);

// The process's handle on the directory at $KESTLE_DIRECTORY, or at
// /run/kestle/directory when that is unset or empty. Null when nothing there
// speaks the protocol. The first successful call connects; later calls give
// the same handle. When the directory goes away and comes back at the same
// address, the handle connects again on its next use (within the same
// 5-second bound as the first connection); while none answers, finding and
// listing fail with NO_DIRECTORY.
sp<IServiceDirectory> defaultServiceManager();

// For a program that begins with a request to the directory (a find, a
// listing): a new handle on the same directory, made without waiting for
// the greeting's answer. The greeting and the first request go out in one
// write; both answers are read together, so
// finding the directory costs no round trip of its own. Null when nothing
// listens at the address. When what listens does not speak the protocol,
// or has not answered the greeting within 5 s of starting to connect, that
// first request fails with NO_DIRECTORY, which then means what a null from
// defaultServiceManager() means. Later requests connect again, as after a
// lost connection. Not the process's handle: defaultServiceManager() is
// unaffected.
sp<IServiceDirectory> connectServiceManager();

}  // namespace kestle
