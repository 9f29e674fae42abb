#include "kestle/objects/host.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <tuple>
#include <unordered_map>

#include "kestle/IServiceDirectory.h"
#include "kestle/base/log.h"
#include "kestle/base/mutex.h"
#include "kestle/base/user_shares.h"
#include "kestle/objects/call_context.h"
#include "kestle/objects/chains.h"
#include "kestle/objects/retry_delays.h"
#include "kestle/objects/serve_stop.h"
#include "kestle/objects/trace.h"
#include "kestle/wire/limits.h"
#include "kestle/wire/trace_record.h"

namespace kestle {

namespace {

// epoll tags. A link's tag is its id, never reused: an event taken for a
// link that has gone since finds no link, even when another took over the
// same descriptor number.
constexpr uint64_t kStopTag = 1;
constexpr uint64_t kKickTag = 2;  // a parked link may be taken on now
constexpr uint64_t kFirstLink = 3;

// Who holds a link. Exactly one holder at a time touches its stream; the
// state, `again`, the interest and the accounting are under the pool's
// lock, and the state changes only through Pool::move.
//
// Why not EPOLLONESHOT, which would give the same one-holder rule from the
// kernel: a one-shot link is out of the set after each event, so every
// call pays an epoll_ctl to re-arm it, and each epoll_ctl takes the set's
// lock. `perf` of a one-shot host at 8 clients showed 13% of its time
// spinning on that lock and 121,000 involuntary context switches for
// 800,000 calls; edge-triggered links cost no epoll_ctl per call and
// served 1.2 to 1.5 times as many calls in the same windows
// (docs/performance.md). The price is this state: an edge that comes while
// a link is held is not lost but kept in `again`, and the holder takes
// another turn for it before the link goes back (Pool::handle), since the
// kernel reports it once only.
enum class LinkState : unsigned char {
    kIdle,     // in the epoll set, nobody's: the thread that takes its next event holds it
    kServing,  // a serving thread's turn: it reads, answers and writes
    kParked,   // on the queue: a call waits for a slot
    kLent,     // lent to a thread waiting in the call's chain, which gives it back
};

// Whether a link may go from one holder to the next. The one table of it:
// a move it does not list is a fault of the pool's, not of a peer's.
constexpr bool mayMove(LinkState from, LinkState to) {
    switch (from) {
        case LinkState::kIdle:
            return to == LinkState::kServing || to == LinkState::kParked;
        case LinkState::kServing:
            return to == LinkState::kIdle || to == LinkState::kParked || to == LinkState::kLent;
        case LinkState::kParked:
            return to == LinkState::kServing;
        case LinkState::kLent:
            // Refused by the chain, given back with nothing more, or with
            // more read behind the call.
            return to == LinkState::kServing || to == LinkState::kIdle || to == LinkState::kParked;
    }
    return false;
}

struct Seat;

struct Link {
    Link(UniqueFd fd, uint64_t linkId, const CallerIdentity& who)
        : stream(std::move(fd), false), id(linkId), caller(who), share(who.uid, linkId) {
        stream.neverWait();
    }

    FrameStream stream;  // its holder's alone
    const uint64_t id;
    const CallerIdentity
            caller;  // whom the directory made the link for: every call on it is theirs
    // Under the pool's lock:
    LinkState state = LinkState::kIdle;
    uint32_t again = 0;        // events that came while it was held: a turn more for them
    uint32_t interest = 0;     // the events it is in the epoll set for
    UserShares::Member share;  // its bytes against its user's share, and whether it is paused
    Seat* home = nullptr;      // whose epoll set it is in
    size_t place = 0;          // its index in home->links
    // Its event was taken by its seat's thread while that waited in a
    // chain, and no thread was free to have it: reported again when that
    // wait ends (Pool::unwatch), unless it moves before.
    bool owed = false;
};

// A serving thread's own epoll set and what it holds. Each link is in the
// set of one seat, so threads never share a set, whose own lock they
// would spin on (40% of a host's time at 15 threads and 8 clients); what
// a seat's thread cannot see while it is busy, the minder moves to a seat
// whose thread is free. Under the pool's lock but the descriptor.
struct Seat {
    UniqueFd epoll;
    std::vector<Link*> links;  // homed here
    bool listening = false;    // its thread waits on the set
    bool busy = false;         // its thread serves a link
    bool relieve = false;      // its thread waits in a chain, with links owed: they go elsewhere
    uint64_t turns = 0;        // links its thread took, for the minder to see one that lasts
    uint64_t seen = 0;         // turns when the minder last looked
};

// The pool and seat of a serving thread, for a chain that starts to wait
// on it.
thread_local const void* tPool = nullptr;
thread_local Seat* tSeat = nullptr;
// Whether this thread, waiting in a chain, left links of its seat owed.
thread_local bool tOwes = false;

// What the links of one user hold, against the user's shares (its bytes
// are in Pool::mShares).
struct User {
    size_t links = 0;
    size_t serving = 0;  // slots its calls hold
};

// Descriptors open in this process.
size_t openDescriptors(rlim_t limit) {
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        size_t count = 0;
        while (dirent* entry = ::readdir(dir)) {
            count += entry->d_name[0] != '.';
        }
        ::closedir(dir);
        return count > 0 ? count - 1 : 0;  // less the listing's own
    }
    size_t count = 0;
    for (rlim_t fd = 0; fd < std::min<rlim_t>(limit, 65536); ++fd) {
        count += ::fcntl(static_cast<int>(fd), F_GETFD) >= 0;
    }
    return count;
}

// The system call that made a pool stop with UNKNOWN_ERROR, and its errno.
std::atomic<const char*> gFailedCall{nullptr};
std::atomic<int> gFailedError{0};

void noteFailure(const char* call, int error) {
    gFailedError.store(error, std::memory_order_relaxed);
    gFailedCall.store(call, std::memory_order_release);
}

enum class Outcome {
    kServed,  // every whole frame answered, or a reply waits to be written
    kHanded,  // a call went to the thread waiting in its chain, with the link
    kParked,  // a call waits for a slot
    kBroken,  // the link must go
};

class Pool final : public ChainServer {
  public:
    Pool(const std::vector<sp<LocalKestle>>& objects, size_t base, size_t cap)
        : mObjects(objects), mBase(base), mCap(cap), mHalf(std::max<size_t>(base / 2, 1)) {}

    status_t run(sp<DirectoryConnection> first, Reregistration& reregistration);
    void serveHanded(void* link) override KESTLE_EXCLUDES(mLock);
    int watch() override KESTLE_EXCLUDES(mLock);
    bool watched() override KESTLE_EXCLUDES(mLock);
    void unwatch() override KESTLE_EXCLUDES(mLock);

  private:
    // Null when ready, or the system call that failed (errno tells why).
    const char* setUp();
    struct BaseThread {
        Pool* pool;
        Seat* seat;
    };
    static void* start(void* thread);
    static void* startExtra(void* pool);
    static void* keep(void* pool);
    static void* mindLinks(void* pool);
    // One serving thread on `seat` (null: an extra thread, which makes its
    // own): takes one event, or one parked link, at a time until the pool
    // stops; an extra thread leaves when idle.
    void work(Seat* seat) KESTLE_EXCLUDES(mLock);
    // Null when made, or the system call that failed.
    const char* makeSeat(Seat& seat);
    // Puts what every thread wakes for in a seat's new set.
    const char* fillSeat(Seat& seat);
    // The minder, on a thread of its own: every kSlowTurnMs while a thread
    // serves, moves the links of a seat whose thread has served one link
    // since the last look (or waits in a chain) to seats whose threads are
    // free, and takes on a thread when none is.
    void mind() KESTLE_EXCLUDES(mLock);
    // One look of the minder's; true when a thread must be taken on.
    bool mindSeats() KESTLE_REQUIRES(mLock);
    void place(Link& link, Seat& seat) KESTLE_REQUIRES(mLock);
    void unplace(Link& link) KESTLE_REQUIRES(mLock);
    // The seat a link goes to: one whose thread is free (waiting on its set
    // first), with one link while the links are fewer than the CPUs, else
    // with the fewest links, other than `besides`; null when every thread
    // is busy.
    Seat* freeSeat(const Seat* besides) KESTLE_REQUIRES(mLock);
    // The seat of the fewest links other than `besides`, busy or not.
    Seat* leastSeat(const Seat* besides) KESTLE_REQUIRES(mLock);
    // Moves a link to another seat's set. False when epoll refuses (the
    // link is then dropped).
    bool rehome(Link& link, Seat& to) KESTLE_REQUIRES(mLock);
    // Moves the idle links of `seat` to free seats; with `anywhere`, every
    // link, to any other seat. False when no seat was free.
    bool relieve(Seat& seat, bool anywhere) KESTLE_REQUIRES(mLock);
    // On a thread of its own, the keeper: reads the registration
    // connection, and when it ends gets a new one, until reregistration
    // says to stop. Reading it apart from the serving threads, new links
    // come in while every one of them is busy in a handler, so that one
    // user's calls cannot leave the host's links queued in the directory
    // for everybody.
    void keepRegistration(Reregistration& reregistration);
    // Takes `connection` as the registration connection, with the links
    // that came on it already: OK, or why it has ended.
    status_t install(sp<DirectoryConnection> connection) KESTLE_EXCLUDES(mLock);
    // Reads the registration connection until it ends (why) or the pool
    // stops (OK).
    status_t takeLinks();
    // Reads the registration connection once (or only takes what was read,
    // without `receive`) and takes the links of the attach frames read: OK,
    // or why it has ended.
    status_t readDirectory(bool receive) KESTLE_EXCLUDES(mLock);
    // The state below, from here on, is under mLock.
    void adopt(Attachment attachment) KESTLE_REQUIRES(mLock);
    // Whether a call of `user` may take a slot now.
    bool mayServe(const User& user) const KESTLE_REQUIRES(mLock) {
        return mServing < mBase || (user.serving < mHalf && mServing < mCap);
    }
    void claim(User& user) KESTLE_REQUIRES(mLock) {
        ++mServing;
        ++user.serving;
    }
    void unclaim(uid_t uid) KESTLE_REQUIRES(mLock);
    // Takes the link of an event for this thread; null when it has gone,
    // when another thread serves it (which then reads it once more), or
    // when it was parked at once. *slot: a slot was claimed for it.
    Link* take(uint64_t tag, uint32_t events, bool* mayRead, bool* slot) KESTLE_REQUIRES(mLock);
    // This thread's seat is busy serving from now until idle().
    void busy(Seat& seat) KESTLE_REQUIRES(mLock);
    // Wakes the minder when `seat` is busy with another link beside.
    void wakeMinder(const Seat& seat) KESTLE_REQUIRES(mLock);
    void idle(Seat& seat) KESTLE_REQUIRES(mLock) {
        seat.busy = false;
        seat.relieve = false;  // its chain, if any, has ended
    }
    // The first parked link that may take a slot now, with the slot.
    Link* unpark(bool* mayRead, uint32_t* events) KESTLE_REQUIRES(mLock);
    // Serves a link this thread took: lets go of the lock while it reads,
    // runs handlers and writes, and has it again on return.
    void handle(Link& link, uint32_t events, bool mayRead, bool slot) KESTLE_REQUIRES(mLock);
    // One turn on a link this thread took, without the lock: writes what
    // waits, then reads and answers until the socket has nothing more
    // (*drained), a reply waits to be written, or the turn is up. False
    // when the link must go.
    bool turn(Link& link, uint32_t events, bool mayRead, bool slot, bool* paused, bool* drained,
              Outcome* outcome);
    // Answers every whole frame the link has read, as far as its output
    // allows and the thread holds a slot for calls that need one. Without
    // the lock: it runs the objects' handlers.
    Outcome serve(Link& link, bool slot);
    // Runs the call at the front of the link's input (peeked and checked
    // already) and writes its answer: false when the link must go.
    // `handed`: on a thread that waits in the call's chain.
    bool answer(Link& link, status_t refusal, bool handed = false);
    // The record of an answered call, for the tracers of its object.
    void trace(const Link& link, const FrameHeader& call, const ChainContext* context,
               const uint8_t* data, uint32_t size, status_t status, const Parcel& reply,
               int64_t handlerNs, bool ran, bool nested) const;
    // Gives a link whose turn ends back to epoll (or the queue, with
    // frames left), under the lock.
    // `next`: the seat it goes to when its own seat's thread is busy with
    // another (null: a free one).
    void giveBack(Link& link, bool paused, bool kick, Seat* next) KESTLE_REQUIRES(mLock);
    void account(Link& link) KESTLE_REQUIRES(mLock);
    // After a user's pending bytes changed: reads its links again once it
    // is under its share, or chooses a link to finish a frame.
    void settle(uid_t uid) KESTLE_REQUIRES(mLock);
    // Sets what the link waits for: writing, reading, or only its hang-up
    // while its user is paused. Edge-triggered, so an unchanged link costs
    // no system call; `kick` asks epoll to report it again when it is
    // ready now (it was left with bytes unread). False when epoll refuses.
    bool arm(Link& link, bool kick) KESTLE_REQUIRES(mLock);
    void drop(Link& link) KESTLE_REQUIRES(mLock);
    void park(Link& link) KESTLE_REQUIRES(mLock);
    // Moves a link to its next holder (mayMove says which moves there are).
    void move(Link& link, LinkState to) KESTLE_REQUIRES(mLock);
    // Starts one more thread, unless it would pass the bound.
    void spawn() KESTLE_EXCLUDES(mLock);
    void stop(status_t status) KESTLE_EXCLUDES(mLock);
    void stopLocked(status_t status) KESTLE_REQUIRES(mLock);

    const std::vector<sp<LocalKestle>>& mObjects;
    const size_t mBase;  // slots every user may fill
    const size_t mCap;   // slots in all, with those taken on for other users
    const size_t mHalf;  // slots one user holds before another's call gets one more
    Reregistration* mReregistration = nullptr;  // set before any thread starts
    sp<DirectoryConnection> mFirst;             // the first registration, until the keeper takes it
    UniqueFd mStop;      // an eventfd, readable once the pool stops: wakes every thread
    int mRequests = -1;  // serveStopDescriptor(): stopServing() was called
    UniqueFd mKick;      // an eventfd, edge-triggered: a parked link may be taken on
    std::atomic<bool> mStopping{false};
    std::atomic<size_t> mHanded{0};      // links lent to waiting threads
    sp<DirectoryConnection> mDirectory;  // the keeper's alone; null while there is none

    Mutex mLock{LockRank::kPool, "Pool::mLock"};
    CondVar mChanged;  // the pool stops, a thread leaves, a link comes back
    status_t mStatus KESTLE_GUARDED_BY(mLock) = OK;
    // Set before any thread starts: links the descriptor table has room
    // for, less the reserve, and links one user may hold.
    size_t mLinkBudget = 0;
    size_t mUserShare = 0;
    size_t mCpus = 1;  // CPUs this process may run on, as it set up
    uint64_t mNextId KESTLE_GUARDED_BY(mLock) = kFirstLink;
    std::unordered_map<uint64_t, std::unique_ptr<Link>> mLinks KESTLE_GUARDED_BY(mLock);
    std::unordered_map<uid_t, User> mUsers KESTLE_GUARDED_BY(mLock);
    UserShares mShares KESTLE_GUARDED_BY(mLock){kMaxPendingBytesPerUser};
    std::deque<Link*> mParked KESTLE_GUARDED_BY(mLock);  // links whose calls wait for a slot
    size_t mServing KESTLE_GUARDED_BY(mLock) = 0;        // slots taken
    // The base's seats first, made before any thread starts; then those of
    // threads taken on, each gone with its thread.
    std::vector<std::unique_ptr<Seat>> mSeats KESTLE_GUARDED_BY(mLock);
    CondVar mMind;  // a thread starts to serve while the minder sleeps; the pool stops
    bool mMinderAsleep KESTLE_GUARDED_BY(mLock) = false;
    size_t mThreads KESTLE_GUARDED_BY(mLock) =
            0;  // serving threads, the caller of serve() among them
    bool mSpawning KESTLE_GUARDED_BY(mLock) = false;
    std::vector<pthread_t> mLeft
            KESTLE_GUARDED_BY(mLock);  // threads started beyond the base that have left
};

const char* Pool::setUp() {
    // Every link holds a descriptor: take all the kernel allows.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return "getrlimit";
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised{limit.rlim_max, limit.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    std::vector<std::unique_ptr<Seat>> seats;
    for (size_t i = 0; i < mBase; ++i) {
        seats.push_back(std::make_unique<Seat>());
        seats.back()->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
        if (!seats.back()->epoll.valid()) {
            return "epoll_create1";
        }
    }
    mStop.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!mStop.valid()) {
        return "eventfd";
    }
    mKick.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!mKick.valid()) {
        return "eventfd";
    }
    // stopServing() from a signal handler: the same tag, taken in work().
    mRequests = serveStopDescriptor();
    if (mRequests < 0) {
        return "eventfd";
    }
    for (auto& seat : seats) {
        if (const char* call = fillSeat(*seat)) {
            return call;
        }
    }
    {
        MutexLock hold(mLock);
        mSeats = std::move(seats);
    }
    // What is open now stays open; links get the rest but the reserve.
    size_t used = openDescriptors(limit.rlim_cur) + kHostReservedDescriptors;
    size_t room = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > SIZE_MAX
                          ? SIZE_MAX
                          : static_cast<size_t>(limit.rlim_cur);
    // Each seat of the base holds a descriptor, and each of a thread taken on.
    used += mCap + 1 - mBase;
    mLinkBudget = room > used ? room - used : 0;
    mUserShare = std::min(kMaxLinksPerUser, std::max<size_t>(mLinkBudget / 2, 1));
    cpu_set_t cpus;
    if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
        mCpus = static_cast<size_t>(std::max(CPU_COUNT(&cpus), 1));
    }
    return nullptr;
}

const char* Pool::makeSeat(Seat& seat) {
    seat.epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    return seat.epoll.valid() ? fillSeat(seat) : "epoll_create1";
}

const char* Pool::fillSeat(Seat& seat) {
    epoll_event ev{};
    ev.events = EPOLLIN;  // level-triggered: once readable, every thread sees it
    ev.data.u64 = kStopTag;
    if (::epoll_ctl(seat.epoll.get(), EPOLL_CTL_ADD, mStop.get(), &ev) < 0 ||
        ::epoll_ctl(seat.epoll.get(), EPOLL_CTL_ADD, mRequests, &ev) < 0) {
        return "epoll_ctl";
    }
    epoll_event kick{};
    kick.events = EPOLLIN | EPOLLET;  // each write wakes every thread on its set once
    kick.data.u64 = kKickTag;
    if (::epoll_ctl(seat.epoll.get(), EPOLL_CTL_ADD, mKick.get(), &kick) < 0) {
        return "epoll_ctl";
    }
    return nullptr;
}

status_t Pool::run(sp<DirectoryConnection> first, Reregistration& reregistration) {
    if (const char* call = setUp()) {
        noteFailure(call, errno);
        return UNKNOWN_ERROR;
    }
    mFirst = std::move(first);
    mReregistration = &reregistration;
    std::vector<pthread_t> started;
    for (void* (*helper)(void*) : {&Pool::keep, &Pool::mindLinks}) {
        pthread_t thread;
        if (int error = ::pthread_create(&thread, nullptr, helper, this); error != 0) {
            noteFailure("pthread_create", error);
            stop(UNKNOWN_ERROR);
        } else {
            started.push_back(thread);
        }
    }
    // Each thread of the base with its own seat; kept until they are joined.
    std::vector<BaseThread> base;
    {
        MutexLock hold(mLock);
        mThreads = 1;
        for (const auto& seat : mSeats) {
            base.push_back({this, seat.get()});
        }
    }
    for (size_t i = 1; i < mBase; ++i) {
        pthread_t thread;
        {
            MutexLock hold(mLock);
            ++mThreads;
        }
        if (int error = ::pthread_create(&thread, nullptr, &Pool::start, &base[i]); error != 0) {
            noteFailure("pthread_create", error);
            MutexLock hold(mLock);
            --mThreads;
            stopLocked(UNKNOWN_ERROR);
            break;
        }
        started.push_back(thread);
    }
    addChainServer();
    work(base[0].seat);
    removeChainServer();
    std::vector<pthread_t> left;
    {
        // Threads taken on later, and links lent to waiting threads, come
        // back before the pool goes.
        MutexLock hold(mLock);
        while (mThreads != 0 || mHanded.load() != 0) {
            mChanged.wait(mLock);
        }
        left.swap(mLeft);
    }
    for (pthread_t thread : started) {
        ::pthread_join(thread, nullptr);
    }
    for (pthread_t thread : left) {
        ::pthread_join(thread, nullptr);
    }
    std::vector<const IKestle*> served;
    for (const sp<LocalKestle>& object : mObjects) {
        served.push_back(object.get());
    }
    tracing::detach(served);
    MutexLock hold(mLock);
    mParked.clear();
    mLinks.clear();
    return mStatus;
}

void Pool::keepRegistration(Reregistration& reregistration) {
    sp<DirectoryConnection> next = std::move(mFirst);
    for (;;) {
        status_t why = install(std::move(next));
        if (why == OK) {
            why = takeLinks();
        }
        mDirectory.clear();
        if (why == OK || mStopping.load(std::memory_order_acquire)) {
            return;
        }
        if (why == PERMISSION_DENIED || why == INVALID_NAME) {
            stop(why);  // a name taken back was refused for good
            return;
        }
        if (!reregistration.lost(why)) {
            stop(why);
            return;
        }
        // Links are served meanwhile; only new ones wait for the directory.
        MutexLock hold(mLock);
        RetryDelays delays{std::chrono::milliseconds(kRetryFirstDelayMs),
                           std::chrono::milliseconds(kRetryLastDelayMs)};
        for (;;) {
            const auto until = delays.next(std::chrono::steady_clock::now());
            while (!mStopping.load() && mChanged.waitUntil(mLock, until)) {
            }
            if (mStopping.load()) {
                return;
            }
            hold.unlock();
            status_t status = reregistration.again(&next);
            hold.lock();
            if (status == OK) {
                break;
            }
            if (status != NO_DIRECTORY) {
                stopLocked(status);
                return;
            }
        }
    }
}

status_t Pool::install(sp<DirectoryConnection> connection) {
    // From here on the keeper alone reads the registration connection;
    // lookups made meanwhile go over another.
    connection->handOver();
    mDirectory = std::move(connection);
    {
        MutexLock hold(mLock);
        for (Attachment& attachment : mDirectory->takeAttached()) {
            adopt(std::move(attachment));
        }
    }
    // Attach frames that came with the last reply are read already.
    return readDirectory(false);
}

status_t Pool::takeLinks() {
    for (;;) {
        // The stream is blocking for the calls made on it before; it is
        // only read once poll says there is something to read.
        const int extra = mReregistration->watchFd();
        pollfd watched[3] = {{mDirectory->handedStream().fd(), POLLIN, 0},
                             {mStop.get(), POLLIN, 0},
                             {extra, POLLIN, 0}};
        lock_checks::mayBlock("poll");
        if (::poll(watched, extra >= 0 ? 3 : 2, -1) < 0 && errno != EINTR) {
            noteFailure("poll", errno);
            stop(UNKNOWN_ERROR);
        }
        if (mStopping.load(std::memory_order_acquire)) {
            return OK;
        }
        if (watched[0].revents != 0) {
            if (status_t status = readDirectory(true); status != OK) {
                return status;
            }
        }
        if (extra >= 0 && watched[2].revents != 0) {
            if (status_t status = mReregistration->watched(mDirectory->handedStream());
                status != OK) {
                return status;
            }
        }
    }
}

void* Pool::start(void* thread) {
    const BaseThread& self = *static_cast<const BaseThread*>(thread);
    self.pool->work(self.seat);
    return nullptr;
}

void* Pool::startExtra(void* pool) {
    static_cast<Pool*>(pool)->work(nullptr);
    return nullptr;
}

void* Pool::mindLinks(void* pool) {
    static_cast<Pool*>(pool)->mind();
    return nullptr;
}

void* Pool::keep(void* pool) {
    Pool* self = static_cast<Pool*>(pool);
    self->keepRegistration(*self->mReregistration);
    return nullptr;
}

void Pool::work(Seat* seat) {
    const bool extra = seat == nullptr;
    if (extra) {
        auto made = std::make_unique<Seat>();
        const char* failed = makeSeat(*made);
        MutexLock hold(mLock);
        if (failed == nullptr) {
            seat = made.get();
            mSeats.push_back(std::move(made));
            // Taken on for links that wait: they come here now.
            (void)mindSeats();
        }
    }
    tPool = this;
    tSeat = seat;
    serveOnThread(this);
    MutexLock hold(mLock);
    for (;;) {
        if (mStopping.load(std::memory_order_acquire) || seat == nullptr) {
            break;
        }
        bool mayRead = false;
        uint32_t events = 0;
        if (Link* link = unpark(&mayRead, &events)) {
            busy(*seat);
            handle(*link, events, mayRead, true);
            idle(*seat);
            continue;
        }
        seat->listening = true;
        const int timeout = extra && mThreads > mBase ? kIdleThreadMs : -1;
        hold.unlock();
        // One event at a time: a link taken here is served by this thread
        // alone until it is armed again.
        epoll_event event;
        lock_checks::mayBlock("epoll_wait");
        int n = ::epoll_wait(seat->epoll.get(), &event, 1, timeout);
        if (n < 0 && errno != EINTR) {
            noteFailure("epoll_wait", errno);
            stop(UNKNOWN_ERROR);
        }
        hold.lock();
        seat->listening = false;
        if (n == 0 && extra && mThreads > mBase) {
            break;  // idle: no longer needed
        }
        if (n <= 0) {
            continue;
        }
        const uint64_t tag = event.data.u64;  // a copy: epoll_event is packed
        if (tag == kStopTag) {
            if (serveStopRequested()) {
                stopLocked(OK);
            }
            continue;
        }
        if (tag == kKickTag) {
            uint64_t count;
            ssize_t got = ::read(mKick.get(), &count, sizeof count);
            (void)got;
            continue;  // the queue is looked at first
        }
        bool slot = false;
        if (Link* link = take(tag, event.events, &mayRead, &slot)) {
            busy(*seat);
            handle(*link, event.events, mayRead, slot);
            idle(*seat);
        }
    }
    if (extra && seat != nullptr && !mStopping.load()) {
        // Its links go to the other seats, and its set with it. A pool that
        // stops keeps every seat to its end, for the threads still serving.
        relieve(*seat, true);
        std::erase_if(mSeats, [seat](const std::unique_ptr<Seat>& s) { return s.get() == seat; });
    }
    serveOnThread(nullptr);
    tSeat = nullptr;
    tPool = nullptr;
    --mThreads;
    if (extra) {
        mLeft.push_back(::pthread_self());
    }
    mChanged.notifyAll();
}

void Pool::busy(Seat& seat) {
    seat.busy = true;
    ++seat.turns;
    wakeMinder(seat);
}

void Pool::wakeMinder(const Seat& seat) {
    // A turn that lasts holds up only the other links of its seat: with
    // none, the minder sleeps on, and a call on an idle host costs no
    // wake-up of it.
    if (mMinderAsleep && seat.busy && seat.links.size() > 1) {
        mMinderAsleep = false;
        mMind.notifyOne();
    }
}

void Pool::mind() {
    MutexLock hold(mLock);
    while (!mStopping.load()) {
        bool holding = false;
        for (const auto& seat : mSeats) {
            holding = holding || (seat->busy && seat->links.size() > 1);
        }
        if (!holding) {
            // A turn holds up only the other links of its seat: woken when a
            // busy seat has one (wakeMinder).
            mMinderAsleep = true;
            while (mMinderAsleep && !mStopping.load()) {
                mMind.wait(mLock);
            }
            continue;
        }
        const auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSlowTurnMs);
        while (!mStopping.load() && mMind.waitUntil(mLock, at)) {
        }
        if (!mStopping.load() && mindSeats()) {
            mSpawning = true;
            hold.unlock();
            spawn();
            hold.lock();
        }
    }
}

bool Pool::mindSeats() {
    bool wanted = false;
    for (const auto& seat : mSeats) {
        // Busy over one look means one turn since before the last look.
        const bool lasting = seat->busy && seat->turns == seat->seen;
        seat->seen = seat->turns;
        if ((lasting || seat->relieve) && !seat->links.empty()) {
            if (relieve(*seat, false)) {
                seat->relieve = false;
            } else {
                wanted = true;
            }
        }
    }
    return wanted && !mSpawning && mThreads < mCap + 1 && !mStopping.load();
}

void Pool::place(Link& link, Seat& seat) {
    link.home = &seat;
    link.place = seat.links.size();
    seat.links.push_back(&link);
    wakeMinder(seat);
}

void Pool::unplace(Link& link) {
    std::vector<Link*>& links = link.home->links;
    Link* last = links.back();
    links[link.place] = last;
    last->place = link.place;
    links.pop_back();
    link.home = nullptr;
}

Seat* Pool::leastSeat(const Seat* besides) {
    Seat* least = nullptr;
    for (const auto& candidate : mSeats) {
        if (candidate.get() != besides &&
            (least == nullptr || candidate->links.size() < least->links.size())) {
            least = candidate.get();
        }
    }
    return least;
}

Seat* Pool::freeSeat(const Seat* besides) {
    // While the links are fewer than the CPUs, a seat with one link first:
    // a thread with two links to serve sleeps less than two threads with
    // one each, and with CPUs idle a wake-up goes to one of them, which
    // costs most. Once the links fill the CPUs, a thread is woken on its
    // caller's CPU, cheaply, and one thread for two callers would keep one
    // of them waiting.
    const bool pair = mLinks.size() + 1 < mCpus;
    auto rank = [pair](const Seat* s) {
        return std::make_tuple(!s->listening, pair && s->links.size() != 1, s->links.size());
    };
    Seat* best = nullptr;
    for (const auto& candidate : mSeats) {
        Seat* seat = candidate.get();
        if (seat == besides || seat->busy || seat->relieve) {
            continue;
        }
        if (best == nullptr || rank(seat) < rank(best)) {
            best = seat;
        }
    }
    return best;
}

bool Pool::rehome(Link& link, Seat& to) {
    ::epoll_ctl(link.home->epoll.get(), EPOLL_CTL_DEL, link.stream.fd(), nullptr);
    unplace(link);
    place(link, to);
    link.owed = false;
    // Added, the set reports it at once if it is ready now: nothing that
    // came while it moved is lost.
    epoll_event ev{};
    ev.events = link.interest;
    ev.data.u64 = link.id;
    if (::epoll_ctl(to.epoll.get(), EPOLL_CTL_ADD, link.stream.fd(), &ev) == 0) {
        return true;
    }
    link.interest = 0;  // in no set: its holder's next arm() fails, and it goes
    return false;
}

bool Pool::relieve(Seat& seat, bool anywhere) {
    // Downwards: a link that goes leaves the last in its place, one
    // already looked at.
    for (size_t i = seat.links.size(); i-- > 0;) {
        Link& link = *seat.links[i];
        // Only an idle link waits for a thread to read it: a held one is
        // its holder's, which arms it where it is once done. A seat that
        // goes moves them all.
        if (link.state != LinkState::kIdle && !anywhere) {
            continue;
        }
        Seat* to = freeSeat(&seat);
        if (to == nullptr && anywhere) {
            to = leastSeat(&seat);
        }
        if (to == nullptr) {
            return false;
        }
        // A held link that epoll refused is dropped by its holder, whose
        // arm() then fails.
        if (!rehome(link, *to) && link.state == LinkState::kIdle) {
            drop(link);
        }
    }
    return true;
}

int Pool::watch() {
    // Nothing moves yet: a link of this thread's seat goes to a free thread
    // only once it has something to read (watched), which saves moving
    // links that stay quiet through the wait, two epoll_ctl each. A seat's
    // descriptor is set before its thread starts: no lock.
    if (mStopping.load() || tPool != this || tSeat == nullptr) {
        return -1;
    }
    return tSeat->epoll.get();
}

bool Pool::watched() {
    bool more = false;
    {
        MutexLock hold(mLock);
        Seat* seat = tSeat;
        if (mStopping.load() || tPool != this || seat == nullptr) {
            return false;
        }
        epoll_event events[16];
        const int n = ::epoll_wait(seat->epoll.get(), events, 16, 0);
        bool stop = n < 0;
        for (int i = 0; i < n; ++i) {
            const uint64_t tag = events[i].data.u64;  // a copy: epoll_event is packed
            if (tag == kStopTag) {
                stop = true;  // level-triggered: the free threads see it too
                continue;
            }
            auto it = mLinks.find(tag);
            if (it == mLinks.end() || it->second->home != seat) {
                continue;  // a kick, or a link gone
            }
            Link& link = *it->second;
            if (link.state != LinkState::kIdle) {
                link.again |= events[i].events | EPOLLIN;  // as take() keeps it
                continue;
            }
            if (Seat* to = freeSeat(seat)) {
                if (!rehome(link, *to)) {
                    drop(link);
                }
                continue;
            }
            // No thread is free: one is taken on, or the minder moves it
            // once one is; its event, taken here, is given again if this
            // wait ends first.
            link.owed = true;
            tOwes = true;
            seat->relieve = true;
            more = true;
        }
        if (stop) {
            return false;
        }
        if (!more || mSpawning || mThreads >= mCap + 1) {
            return true;
        }
        mSpawning = true;
    }
    spawn();
    return true;
}

void Pool::unwatch() {
    Seat* seat = tSeat;
    if (!tOwes || tPool != this || seat == nullptr) {
        return;
    }
    tOwes = false;
    MutexLock hold(mLock);
    // Downwards: a link dropped leaves the last in its place.
    for (size_t i = seat->links.size(); i-- > 0;) {
        Link& link = *seat->links[i];
        if (link.owed) {
            link.owed = false;
            if (link.state == LinkState::kIdle && !arm(link, true)) {
                drop(link);
            }
        }
    }
}

void Pool::spawn() {
    std::vector<pthread_t> left;
    bool create = false;
    {
        MutexLock hold(mLock);
        left.swap(mLeft);
        // Every slot taken on, and one thread more.
        create = !mStopping.load() && mThreads < mCap + 1;
        if (create) {
            ++mThreads;
        } else {
            mSpawning = false;
        }
    }
    for (pthread_t thread : left) {
        ::pthread_join(thread, nullptr);
    }
    if (!create) {
        return;
    }
    pthread_t thread;
    const bool started = ::pthread_create(&thread, nullptr, &Pool::startExtra, this) == 0;
    MutexLock hold(mLock);
    mSpawning = false;
    if (!started) {
        // The others serve on; the next busy moment tries again.
        --mThreads;
        mChanged.notifyAll();
    }
}

status_t Pool::readDirectory(bool receive) {
    FrameStream& dir = mDirectory->handedStream();
    if (receive) {
        if (status_t status = dir.receive(); status != OK) {
            return status;
        }
    }
    for (;;) {
        Frame frame;
        bool got = false;
        if (dir.next(&frame, &got) != OK ||
            (got && frame.header.kind != kAttach && frame.header.kind != kTraceAttach &&
             frame.header.kind != kReply)) {
            return PROTOCOL_ERROR;
        }
        if (!got) {
            return OK;
        }
        if (frame.header.kind == kReply) {
            if (status_t status = mReregistration->answered(frame); status != OK) {
                return status;
            }
            continue;
        }
        MutexLock hold(mLock);
        adopt(takeAttachment(frame));
    }
}

void Pool::adopt(Attachment attachment) {
    if (attachment.trace) {
        const uint32_t object = attachment.ask.object;
        tracing::attach(std::move(attachment),
                        object < mObjects.size() ? mObjects[object].get() : nullptr);
        return;
    }
    if (!attachment.fd.valid()) {
        // The kernel could not install it, reserve or not, and closed it:
        // that client sees its link end. The others go on.
        return;
    }
    auto user = mUsers.find(attachment.caller.uid);
    size_t held = user != mUsers.end() ? user->second.links : 0;
    if (mLinks.size() >= mLinkBudget || held >= mUserShare) {
        // Refused in words: the client's call gets this reply, not a link
        // that ends without one. A new socket takes 20 bytes at once.
        refuseLink(std::move(attachment.fd));
        return;
    }
    const uint64_t id = mNextId++;
    auto link = std::make_unique<Link>(std::move(attachment.fd), id, attachment.caller);
    epoll_event ev{};
    link->interest = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.events = link->interest;
    ev.data.u64 = id;
    // To a free thread's seat; with every thread busy, to the seat of
    // fewest links, which the minder moves on if its thread stays busy.
    Seat* seat = freeSeat(nullptr);
    if (seat == nullptr) {
        seat = leastSeat(nullptr);
    }
    if (::epoll_ctl(seat->epoll.get(), EPOLL_CTL_ADD, link->stream.fd(), &ev) < 0) {
        return;
    }
    ++mUsers[attachment.caller.uid].links;
    place(*link, *seat);
    mLinks.emplace(id, std::move(link));
}

Link* Pool::take(uint64_t tag, uint32_t events, bool* mayReadOut, bool* slot) {
    auto it = mLinks.find(tag);
    if (it == mLinks.end()) {
        return nullptr;  // gone
    }
    Link& link = *it->second;
    if (link.state != LinkState::kIdle) {
        // The edge may have come after its holder last looked.
        link.again |= events | EPOLLIN;
        return nullptr;
    }
    User& user = mUsers[link.caller.uid];
    // A paused link's event is its hang-up; it is this thread's now.
    mShares.unpause(link.share);
    *mayReadOut = mShares.mayRead(link.share);
    *slot = mayServe(user);
    const bool readAnyway = !*slot && chainsWaiting();
    if (*slot || readAnyway) {
        move(link, LinkState::kServing);
    }
    if (*slot) {
        claim(user);
    } else if (!readAnyway) {
        // No chain waits in this process, so whatever the link brings
        // waits for a slot: unread until then.
        link.again |= events | EPOLLIN;
        park(link);
        return nullptr;
    }
    return &link;
}

Link* Pool::unpark(bool* mayReadOut, uint32_t* events) {
    for (auto it = mParked.begin(); it != mParked.end(); ++it) {
        Link& link = **it;
        User& user = mUsers[link.caller.uid];
        if (!mayServe(user)) {
            if (mServing >= mCap) {
                return nullptr;
            }
            continue;  // a user of many slots: others first
        }
        mParked.erase(it);
        move(link, LinkState::kServing);
        claim(user);
        mShares.unpause(link.share);
        *mayReadOut = mShares.mayRead(link.share);
        *events = link.again | EPOLLIN;
        link.again = 0;
        return &link;
    }
    return nullptr;
}

void Pool::park(Link& link) {
    move(link, LinkState::kParked);
    mParked.push_back(&link);
}

void Pool::move(Link& link, LinkState to) {
    if (!mayMove(link.state, to)) {
        // Two holders at once would be a race on the stream: stop here.
        logLine("kestle", "host link %llu cannot go from state %d to %d",
                static_cast<unsigned long long>(link.id), static_cast<int>(link.state),
                static_cast<int>(to));
        std::abort();
    }
    link.state = to;
}

void Pool::unclaim(uid_t uid) {
    --mServing;
    auto user = mUsers.find(uid);
    if (user != mUsers.end()) {
        --user->second.serving;
    }
}

bool Pool::turn(Link& link, uint32_t events, bool mayRead, bool slot, bool* paused, bool* drained,
                Outcome* outcome) {
    FrameStream& stream = link.stream;
    *paused = false;
    *drained = false;
    *outcome = Outcome::kServed;
    if (stream.pendingOutput() > 0 && stream.flush() != OK) {
        return false;  // fails at once on a closed peer
    }
    if (stream.pendingOutput() > 0) {
        return true;  // still waiting to write: nothing is read meanwhile
    }
    if (stream.pendingInput() > 0) {
        // Read before: a parked call, or what came behind a call handed on.
        // Served even while the user is over its share, which only stops
        // reading: paused with a whole call in its buffer, the link would
        // wait for bytes its client has no reason to send.
        *outcome = serve(link, slot);
        if (*outcome != Outcome::kServed) {
            return *outcome != Outcome::kBroken;
        }
        if (stream.pendingOutput() > 0) {
            return true;
        }
    }
    if (!mayRead) {
        // Not read from, but hung up: the link goes now.
        *paused = (events & (EPOLLHUP | EPOLLERR)) == 0;
        return *paused;
    }
    // Edge-triggered: what is not read now is not reported again, so the
    // link is read until the socket has nothing (a read that came short,
    // or one more that finds nothing), or it is put back in the queue of
    // ready ones.
    for (int reads = 0; reads < kReadsPerTurn; ++reads) {
        const size_t before = stream.pendingInput();
        if (stream.receive() != OK) {
            return false;
        }
        if (stream.pendingInput() == before) {
            *drained = true;
            return true;
        }
        *outcome = serve(link, slot);
        if (*outcome != Outcome::kServed) {
            return *outcome != Outcome::kBroken;
        }
        if (stream.pendingOutput() > 0 || stream.pendingInput() > 0) {
            // A reply waits to be written, or a frame is part way: either
            // way the pool's accounting looks at the link before it reads on.
            return true;
        }
        if (stream.drained() && (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) {
            // A short read says nothing of an end of stream that came
            // before it: with one reported, the next read finds it.
            *drained = true;
            return true;
        }
    }
    return true;
}

void Pool::handle(Link& link, uint32_t events, bool mayRead, bool slot) {
    const uid_t uid = link.caller.uid;
    for (;;) {
        bool paused = false;
        bool drained = false;
        Outcome outcome = Outcome::kServed;
        mLock.unlock();
        const bool alive = turn(link, events, mayRead, slot, &paused, &drained, &outcome);
        mLock.lock();
        if (slot) {
            unclaim(uid);
            slot = false;
        }
        if (outcome == Outcome::kHanded) {
            return;  // the waiting thread gives it back
        }
        if (!alive) {
            drop(link);
            return;
        }
        User& user = mUsers[uid];
        account(link);
        if (outcome == Outcome::kParked) {
            park(link);
            return;
        }
        if (link.again != 0) {
            // Another thread took an edge since this one last looked: the
            // bytes, the room to write or the hang-up it tells of may be
            // past what this turn saw.
            events = link.again;
            link.again = 0;
            mayRead = mShares.mayRead(link.share);
            slot = mayServe(user);
            if (slot) {
                claim(user);
            }
            continue;
        }
        giveBack(link, paused, !drained, tSeat);
        return;
    }
}

void Pool::giveBack(Link& link, bool paused, bool kick, Seat* next) {
    if (paused) {
        mShares.pause(link.share);
    }
    move(link, LinkState::kIdle);
    // Served by another thread than its seat's (handed on, taken from the
    // queue), and that one is busy, maybe waiting in a chain: the link
    // goes where a thread will read it, not to wait for the minder.
    if (link.home->busy && link.home != next) {
        Seat* to = next != nullptr ? next : freeSeat(link.home);
        if (to != nullptr && !rehome(link, *to)) {
            drop(link);
            return;
        }
    }
    // From here on another thread may hold it. Left with bytes unread, it
    // is reported again if it is still readable.
    const bool reading = !paused && link.stream.pendingOutput() == 0;
    if (!arm(link, reading && kick)) {
        drop(link);
        return;
    }
    settle(link.caller.uid);
}

Outcome Pool::serve(Link& link, bool slot) {
    // While a reply waits to be written, the next request stays unread, so
    // a client that does not read holds at most one reply here.
    while (link.stream.pendingOutput() == 0) {
        FrameHeader call;
        const uint8_t* payload = nullptr;
        bool got = false;
        if (link.stream.peek(&call, &payload, &got) != OK) {
            return Outcome::kBroken;
        }
        if (!got) {
            break;
        }
        if (!call.isCall()) {
            return Outcome::kBroken;
        }
        // Some calls are answered without their handler.
        status_t refusal = OK;
        if (call.object() >= mObjects.size()) {
            refusal = BAD_ARGUMENT;
        } else if (call.kind == kChainCall) {
            const ChainContext context = decodeContext(payload);
            std::chrono::steady_clock::time_point deadline;
            if (context.hops > kMaxChainHops) {
                refusal = OVER_LIMIT;
            } else if (CallFrames::fromWire(context.deadlineNs, &deadline) &&
                       std::chrono::steady_clock::now() >= deadline) {
                refusal = TIMED_OUT;
            } else if (context.chain != 0) {
                // Counted and lent first: the waiting thread may give it
                // back at once.
                mHanded.fetch_add(1);
                {
                    MutexLock hold(mLock);
                    move(link, LinkState::kLent);
                }
                const HandOff handed = handOff(context.chain, this, &link);
                if (handed != HandOff::kHanded) {
                    MutexLock hold(mLock);
                    move(link, LinkState::kServing);
                    mHanded.fetch_sub(1);
                }
                switch (handed) {
                    case HandOff::kHanded:
                        return Outcome::kHanded;
                    case HandOff::kTooDeep:
                        refusal = OVER_LIMIT;
                        break;
                    case HandOff::kNotWaiting:
                        break;
                }
            }
        }
        if (refusal == OK && !slot) {
            return Outcome::kParked;
        }
        if (!answer(link, refusal)) {
            return Outcome::kBroken;
        }
    }
    // Answered, a large request's buffer goes now, also while its reply
    // waits to be written: kept, it would count against the user with no
    // frame left to finish, and a user over its share for that alone would
    // never be read from again.
    link.stream.trim();
    return Outcome::kServed;
}

bool Pool::answer(Link& link, status_t refusal, bool handed) {
    Frame frame;
    bool got = false;
    if (link.stream.next(&frame, &got) != OK || !got) {
        return false;
    }
    const FrameHeader& call = frame.header;
    Parcel reply;
    status_t status = refusal;
    ChainContext context;
    const uint8_t* parcel = frame.payload;
    uint32_t size = call.size;
    const bool chained = call.kind == kChainCall;
    if (chained) {
        context = decodeContext(frame.payload);
        parcel += kCallContextSize;
        size -= static_cast<uint32_t>(kCallContextSize);
    }
    const bool traced = tracing::active();
    int64_t handlerNs = 0;
    if (status == OK) {
        CallContext record =
                CallFrames::incoming(link.caller, link.stream.fd(), chained ? &context : nullptr);
        Parcel data;
        data.setData(parcel, size);
        const int64_t started = traced ? tracing::nowNs() : 0;
        status = dispatchCall(*mObjects[call.object()], record, call.code(), data, &reply,
                              call.flags());
        if (traced) {
            handlerNs = tracing::nowNs() - started;
        }
        if (reply.error() != OK) {
            status = reply.error();
            reply.clear();
        }
    }
    FrameHeader header = FrameHeader::reply(status, 0, static_cast<uint32_t>(reply.dataSize()));
    const bool sent = link.stream.send(header, reply.data()) == OK;
    // After the reply, so that the caller does not wait for the record.
    if (traced && call.object() < mObjects.size()) {
        trace(link, call, chained ? &context : nullptr, parcel, size, status, reply, handlerNs,
              refusal == OK, handed);
    }
    return sent;
}

void Pool::trace(const Link& link, const FrameHeader& call, const ChainContext* context,
                 const uint8_t* data, uint32_t size, status_t status, const Parcel& reply,
                 int64_t handlerNs, bool ran, bool nested) const {
    // The identities the handler saw, or would have seen.
    const CallContext record = CallFrames::incoming(link.caller, -1, context);
    traceCall(*mObjects[call.object()], record, call.code(), status,
              (ran ? 0u : kTraceNotRun) | (nested ? kTraceNested : 0u), handlerNs, data, size,
              reply);
}

void Pool::serveHanded(void* lent) {
    Link& link = *static_cast<Link*>(lent);
    const bool alive = answer(link, OK, true);
    if (alive && link.stream.pendingInput() == 0) {
        link.stream.trim();
    }
    MutexLock hold(mLock);
    if (!alive) {
        drop(link);
    } else {
        account(link);
        if (link.stream.pendingInput() > 0) {
            // More came behind it: served as any call, by a thread with a
            // slot, which the kick wakes.
            link.again |= EPOLLIN;
            park(link);
            uint64_t one = 1;
            ssize_t written = ::write(mKick.get(), &one, sizeof one);
            (void)written;
        } else {
            link.again = 0;
            giveBack(link, false, true, nullptr);
        }
    }
    mHanded.fetch_sub(1);
    mChanged.notifyAll();
}

void Pool::account(Link& link) {
    mShares.account(link.share, link.stream.inputFootprint(), link.stream.pendingOutput(),
                    link.stream.pendingInput() > 0);
}

void Pool::settle(uid_t uid) {
    // A paused link is owned by no thread (the thread that takes its
    // hang-up event takes it out of the paused ones first), so it may be
    // armed here.
    for (uint64_t id : mShares.settle(uid)) {
        auto it = mLinks.find(id);
        if (it != mLinks.end() && !arm(*it->second, true)) {
            drop(*it->second);
        }
    }
}

bool Pool::arm(Link& link, bool kick) {
    // Waiting to write, it does not read, so a stalled reader cannot make
    // the host queue replies. A paused link waits for its user; epoll still
    // reports its hang-up, which it adds to whatever is asked for.
    uint32_t events = EPOLLRDHUP | EPOLLET;
    if (link.stream.pendingOutput() > 0) {
        events |= EPOLLOUT;
    } else if (!link.share.paused()) {
        events |= EPOLLIN;
    }
    if (events == link.interest && !kick) {
        return true;
    }
    // A change, even to the same events, reports the link again if it is
    // ready now: so nothing left unread waits for bytes that may not come.
    link.interest = events;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = link.id;
    return ::epoll_ctl(link.home->epoll.get(), EPOLL_CTL_MOD, link.stream.fd(), &ev) == 0;
}

void Pool::drop(Link& link) {
    const uid_t uid = link.caller.uid;
    const uint64_t id = link.id;
    User& user = mUsers[uid];
    mShares.leave(link.share);
    ::epoll_ctl(link.home->epoll.get(), EPOLL_CTL_DEL, link.stream.fd(), nullptr);
    unplace(link);
    mLinks.erase(id);
    if (--user.links == 0) {
        mUsers.erase(uid);
    } else {
        settle(uid);
    }
}

void Pool::stop(status_t status) {
    MutexLock hold(mLock);
    stopLocked(status);
}

void Pool::stopLocked(status_t status) {
    if (mStopping.load(std::memory_order_relaxed)) {
        return;
    }
    mStatus = status;
    mStopping.store(true, std::memory_order_release);
    mChanged.notifyAll();
    mMind.notifyAll();
    uint64_t one = 1;
    // Stays readable: every thread that waits, or comes to wait, wakes.
    ssize_t written = ::write(mStop.get(), &one, sizeof one);
    (void)written;
}

}  // namespace

bool lastServingFailure(const char** call, int* error) {
    const char* failed = gFailedCall.load(std::memory_order_acquire);
    if (failed == nullptr) {
        return false;
    }
    *call = failed;
    *error = gFailedError.load(std::memory_order_relaxed);
    return true;
}

status_t serveLinks(sp<DirectoryConnection> directory, const std::vector<sp<LocalKestle>>& objects,
                    size_t threads, size_t maxThreads, Reregistration& reregistration) {
    const size_t base = std::clamp<size_t>(threads, 1, kMaxServeThreads);
    Pool pool(objects, base, std::clamp<size_t>(maxThreads, base, 2 * kMaxServeThreads));
    return pool.run(std::move(directory), reregistration);
}

}  // namespace kestle
