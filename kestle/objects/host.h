// The serving side: takes the links the directory hands this process and
// answers transactions on them, on a pool of threads.
//
// Seats. Each serving thread has an epoll set of its own, its seat, and
// every link sits in the set of one seat, edge-triggered: the thread that
// takes a link's event serves that link alone until its socket has nothing
// more (an event another thread takes meanwhile is handed to it), so calls
// on one link run one after another, in order, and a call costs no
// epoll_ctl. Threads share no set, whose own lock they would spin on. A
// new link goes to a free thread's seat, one with one link first (a thread
// with two links to serve sleeps less than two with one each). The minder,
// a thread of its own, looks every kSlowTurnMs while a thread serves: the
// links of a seat whose thread has served one link since the last look go
// to seats whose threads are free, and with none free a thread is taken on
// for them; so does a seat's whose thread starts to wait in a chain. So a
// slow handler holds the other links of its seat up once, for one to two
// looks. The registration connection, on which new links come, is read by
// a thread of its own, the keeper, so links come in while every serving
// thread is busy.
//
// Threads and slots. A handler runs on a serving slot: the pool has
// `threads` of them (its base), and a user whose links hold fewer than half
// of the base gets one more while every slot is busy, up to the cap. A
// thread that takes an event without a slot for it parks the link, with
// the call unread or read, until a thread that frees a slot takes it on.
// Threads started beyond the base leave after kIdleThreadMs with nothing
// to do, their links going to the other seats.
//
// Chains (kestle/objects/chains.h). A thread waiting for the reply to a
// call of a chain is registered by the chain's id; a call of that chain
// that comes to this process on any link is handed to it with its link,
// served on that thread (nested, at most kMaxNestedCalls deep), and the
// link given back. Such a call takes no slot.
//
// docs/threads.md has the whole threading contract of the runtime.
// Locks: Pool::mLock guards the pool's links, seats, users, slots and queue; the
// registry of waiting chains has a lock of its own, taken inside mLock
// never, and mLock is never held across a handler, a read or a write.
#pragma once

#include <cstddef>
#include <vector>

#include "kestle/IKestle.h"
#include "kestle/objects/directory_connection.h"

namespace kestle {

// How the serving loop carries on after its registration connection ends.
// Called on a thread of the loop's own, one call at a time.
class Reregistration {
  public:
    virtual ~Reregistration() = default;
    // The registration connection ended with `why`. True: serve on and
    // register again; false: serveLinks returns `why`.
    virtual bool lost(status_t why) = 0;
    // One attempt at a new registration connection with the process's
    // names registered on it: OK with *next, NO_DIRECTORY to try again
    // later (nothing answers, or it went while registering), any other
    // status to stop serving with it.
    virtual status_t again(sp<DirectoryConnection>* next) = 0;
    // A descriptor the keeper watches beside the registration connection
    // (-1: none), asked before each wait, and what to do once it is
    // readable: the names given up to another process come back this way
    // (watched() may send requests on the registration connection; each
    // reply on it goes to answered()). OK, or why the registration ends.
    virtual int watchFd() { return -1; }
    virtual status_t watched(FrameStream& registration) {
        (void)registration;
        return OK;
    }
    virtual status_t answered(const Frame& reply) {
        (void)reply;
        return PROTOCOL_ERROR;  // nothing was asked
    }
};

// Why the last pool of this process that stopped with UNKNOWN_ERROR did:
// the system call that failed and its errno. False when none did.
bool lastServingFailure(const char** call, int* error);

// Serves `objects` (objects[i] is object i) on the links the directory
// hands over on `directory`, the registration connection, which it takes
// over (DirectoryConnection::handOver) for the attach frames. Runs calls on
// `threads` slots, the calling thread among those serving; one more keeps the
// registration: when it ends, links go on being served while
// `reregistration` gets a new one, tried at once and then with a back-off. Returns when
// reregistration says to stop, or a system call the loop needs fails, and then once every call that
// is running has ended; nothing a client does on a link ends it.
// `maxThreads` is the cap of serving slots (at least `threads`).
status_t serveLinks(sp<DirectoryConnection> directory, const std::vector<sp<LocalKestle>>& objects,
                    size_t threads, size_t maxThreads, Reregistration& reregistration);

}  // namespace kestle
