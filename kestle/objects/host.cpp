#include "kestle/objects/host.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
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
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "kestle/IServiceDirectory.h"
#include "kestle/objects/call_context.h"
#include "kestle/wire/limits.h"

namespace kestle {

namespace {

// epoll tags. A link's tag is its id, never reused: an event taken for a
// link that has gone since finds no link, even when another took over the
// same descriptor number.
constexpr uint64_t kStopTag = 1;
constexpr uint64_t kFirstLink = 2;

// Reads a thread makes on one link, answering what each brings, before the
// link goes back to the end of the queue of ready links: a client that
// keeps sending cannot keep a thread from the others for long.
constexpr int kReadsPerTurn = 16;

struct Link {
    Link(UniqueFd fd, uint64_t linkId, const Caller& who)
        : stream(std::move(fd), false), id(linkId), caller{who.uid, who.gid, who.pid} {}

    FrameStream stream;  // the thread that took the link's event alone uses it
    const uint64_t id;
    const CallerIdentity
            caller;  // whom the directory made the link for: every call on it is theirs
    // Under the pool's lock:
    bool busy = false;          // a thread serves it: the events for it are that thread's
    uint32_t again = 0;         // events that came while it was busy: a turn more for them
    uint32_t interest = 0;      // the events it is in the epoll set for
    size_t accountedInput = 0;  // bytes counted against the user
    size_t accountedOutput = 0;
};

// What the links of one user hold, against the user's shares.
struct User {
    size_t links = 0;
    size_t pendingBytes = 0;   // unfinished requests (their buffers) and unwritten replies
    size_t pendingOutput = 0;  // of which unwritten replies
    std::unordered_set<uint64_t> paused;  // links not read from while the user is over
    uint64_t finisher = 0;                // a link read on, over the share, to finish a frame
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

bool setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

class Pool {
  public:
    explicit Pool(const std::vector<sp<LocalKestle>>& objects) : mObjects(objects) {}

    status_t run(sp<Connection> first, size_t threads, Reregistration& reregistration);

  private:
    bool setUp();
    static void* start(void* pool);
    static void* keep(void* pool);
    // One serving thread: takes one event at a time until the pool stops.
    void work();
    // On a thread of its own, the keeper: reads the registration
    // connection, and when it ends gets a new one, until reregistration
    // says to stop. Reading it apart from the serving threads, new links
    // come in while every one of them is busy in a handler, so that one
    // user's calls cannot leave the host's links queued in the directory
    // for everybody.
    void keepRegistration(Reregistration& reregistration);
    // Takes `connection` as the registration connection, with the links
    // that came on it already: OK, or why it has ended.
    status_t install(sp<Connection> connection);
    // Reads the registration connection until it ends (why) or the pool
    // stops (OK).
    status_t takeLinks();
    // Reads the registration connection once (or only takes what was read,
    // without `receive`) and takes the links of the attach frames read: OK,
    // or why it has ended.
    status_t readDirectory(bool receive);
    // The state below, from here on, is under mLock.
    void adopt(Attachment attachment);
    // Takes the link of an event for this thread; null when it has gone,
    // or when another thread serves it, which then reads it once more.
    Link* take(uint64_t tag, uint32_t events, bool* mayRead);
    void handle(Link& link, uint32_t events, bool mayRead);
    // One turn on a link this thread took, without the lock: writes what
    // waits, then reads and answers until the socket has nothing more
    // (*drained), a reply waits to be written, or the turn is up. False
    // when the link must go.
    bool turn(Link& link, uint32_t events, bool mayRead, bool* paused, bool* drained);
    // Answers every whole frame the link has read, as far as its output
    // allows. False when the link must go. Without the lock: it runs the
    // objects' handlers.
    bool serve(Link& link);
    void account(Link& link, User& user);
    // After a user's pending bytes changed: reads its links again once it
    // is under its share, or chooses a link to finish a frame.
    void settle(User& user);
    // Sets what the link waits for: writing, reading, or only its hang-up
    // while its user is paused. Edge-triggered, so an unchanged link costs
    // no system call; `kick` asks epoll to report it again when it is
    // ready now (it was left with bytes unread). False when epoll refuses.
    bool arm(Link& link, const User& user, bool kick);
    void drop(Link& link);
    void stop(status_t status);
    void stopLocked(status_t status);

    const std::vector<sp<LocalKestle>>& mObjects;
    Reregistration* mReregistration = nullptr;  // set before any thread starts
    sp<Connection> mFirst;                      // the first registration, until the keeper takes it
    UniqueFd mEpoll;
    UniqueFd mStop;  // an eventfd, readable once the pool stops: wakes every thread
    std::atomic<bool> mStopping{false};
    sp<Connection> mDirectory;  // the keeper's alone; null while there is none

    std::mutex mLock;
    std::condition_variable mChanged;  // the pool stops
    status_t mStatus = OK;
    size_t mLinkBudget = 0;  // links the descriptor table has room for, less the reserve
    size_t mUserShare = 0;   // links one user may hold
    uint64_t mNextId = kFirstLink;
    std::unordered_map<uint64_t, std::unique_ptr<Link>> mLinks;
    std::unordered_map<uid_t, User> mUsers;
};

bool Pool::setUp() {
    // Every link holds a descriptor: take all the kernel allows.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return false;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised{limit.rlim_max, limit.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    mEpoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    mStop.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!mEpoll.valid() || !mStop.valid()) {
        return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;  // level-triggered, not one-shot: once readable, every thread sees it
    ev.data.u64 = kStopTag;
    if (::epoll_ctl(mEpoll.get(), EPOLL_CTL_ADD, mStop.get(), &ev) < 0) {
        return false;
    }
    // What is open now stays open; links get the rest but the reserve.
    size_t used = openDescriptors(limit.rlim_cur) + kHostReservedDescriptors;
    size_t room = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > SIZE_MAX
                          ? SIZE_MAX
                          : static_cast<size_t>(limit.rlim_cur);
    mLinkBudget = room > used ? room - used : 0;
    mUserShare = std::min(kMaxLinksPerUser, std::max<size_t>(mLinkBudget / 2, 1));
    return true;
}

status_t Pool::run(sp<Connection> first, size_t threads, Reregistration& reregistration) {
    if (!setUp()) {
        return UNKNOWN_ERROR;
    }
    mFirst = std::move(first);
    mReregistration = &reregistration;
    std::vector<pthread_t> started;
    pthread_t keeper;
    if (::pthread_create(&keeper, nullptr, &Pool::keep, this) != 0) {
        stop(UNKNOWN_ERROR);
    } else {
        started.push_back(keeper);
    }
    for (size_t i = 1; i < threads; ++i) {
        pthread_t thread;
        if (::pthread_create(&thread, nullptr, &Pool::start, this) != 0) {
            stop(UNKNOWN_ERROR);
            break;
        }
        started.push_back(thread);
    }
    work();
    for (pthread_t thread : started) {
        ::pthread_join(thread, nullptr);
    }
    std::lock_guard<std::mutex> hold(mLock);
    mLinks.clear();
    return mStatus;
}

void Pool::keepRegistration(Reregistration& reregistration) {
    sp<Connection> next = std::move(mFirst);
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
        std::unique_lock<std::mutex> hold(mLock);
        std::chrono::milliseconds delay(0);
        for (;;) {
            if (mChanged.wait_for(hold, delay, [&] { return mStopping.load(); })) {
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
            delay = delay.count() == 0
                            ? std::chrono::milliseconds(kReregisterFirstDelayMs)
                            : std::min(2 * delay,
                                       std::chrono::milliseconds(kReregisterLastDelayMs));
        }
    }
}

status_t Pool::install(sp<Connection> connection) {
    // From here on the keeper alone reads the registration connection;
    // lookups made meanwhile go over another.
    connection->handOver();
    mDirectory = std::move(connection);
    {
        std::lock_guard<std::mutex> hold(mLock);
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
        pollfd watched[3] = {{mDirectory->stream().fd(), POLLIN, 0},
                             {mStop.get(), POLLIN, 0},
                             {extra, POLLIN, 0}};
        if (::poll(watched, extra >= 0 ? 3 : 2, -1) < 0 && errno != EINTR) {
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
            if (status_t status = mReregistration->watched(mDirectory->stream()); status != OK) {
                return status;
            }
        }
    }
}

void* Pool::start(void* pool) {
    static_cast<Pool*>(pool)->work();
    return nullptr;
}

void* Pool::keep(void* pool) {
    Pool* self = static_cast<Pool*>(pool);
    self->keepRegistration(*self->mReregistration);
    return nullptr;
}

void Pool::work() {
    while (!mStopping.load(std::memory_order_acquire)) {
        // One event at a time: a link taken here is served by this thread
        // alone until it is armed again.
        epoll_event event;
        int n = ::epoll_wait(mEpoll.get(), &event, 1, -1);
        if (n < 0 && errno != EINTR) {
            stop(UNKNOWN_ERROR);
        }
        if (n <= 0 || mStopping.load(std::memory_order_acquire)) {
            continue;
        }
        const uint64_t tag = event.data.u64;  // a copy: epoll_event is packed
        if (tag == kStopTag) {
            continue;
        }
        bool mayRead = false;
        if (Link* link = take(tag, event.events, &mayRead)) {
            handle(*link, event.events, mayRead);
        }
    }
}

status_t Pool::readDirectory(bool receive) {
    FrameStream& dir = mDirectory->stream();
    if (receive) {
        if (status_t status = dir.receive(); status != OK) {
            return status;
        }
    }
    for (;;) {
        Frame frame;
        bool got = false;
        if (dir.next(&frame, &got) != OK ||
            (got && frame.header.kind != kAttach && frame.header.kind != kReply)) {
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
        std::lock_guard<std::mutex> hold(mLock);
        adopt(takeAttachment(frame));
    }
}

void Pool::adopt(Attachment attachment) {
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
    link->interest = EPOLLIN | EPOLLET;
    ev.events = link->interest;
    ev.data.u64 = id;
    if (!setNonBlocking(link->stream.fd()) ||
        ::epoll_ctl(mEpoll.get(), EPOLL_CTL_ADD, link->stream.fd(), &ev) < 0) {
        return;
    }
    ++mUsers[attachment.caller.uid].links;
    mLinks.emplace(id, std::move(link));
}

Link* Pool::take(uint64_t tag, uint32_t events, bool* mayRead) {
    std::lock_guard<std::mutex> hold(mLock);
    auto it = mLinks.find(tag);
    if (it == mLinks.end()) {
        return nullptr;  // gone
    }
    Link& link = *it->second;
    if (link.busy) {
        // The edge may have come after that thread last looked.
        link.again |= events | EPOLLIN;
        return nullptr;
    }
    link.busy = true;
    User& user = mUsers[link.caller.uid];
    // A paused link's event is its hang-up; it is this thread's now.
    user.paused.erase(link.id);
    *mayRead = user.pendingBytes <= kMaxPendingBytesPerUser || link.id == user.finisher;
    return &link;
}

bool Pool::turn(Link& link, uint32_t events, bool mayRead, bool* paused, bool* drained) {
    FrameStream& stream = link.stream;
    *paused = false;
    *drained = false;
    if (stream.pendingOutput() > 0 && stream.flush() != OK) {
        return false;  // fails at once on a closed peer
    }
    if (stream.pendingOutput() > 0) {
        return true;  // still waiting to write: nothing is read meanwhile
    }
    if (!mayRead) {
        // Not read from, but hung up: the link goes now.
        *paused = (events & (EPOLLHUP | EPOLLERR)) == 0;
        return *paused;
    }
    // Edge-triggered: what is not read now is not reported again, so the
    // link is read until the socket says it has nothing (one more read,
    // which touches no lock), or it is put back in the queue of ready ones.
    for (int reads = 0; reads < kReadsPerTurn; ++reads) {
        const size_t before = stream.pendingInput();
        if (stream.receive() != OK) {
            return false;
        }
        if (stream.pendingInput() == before) {
            *drained = true;
            return true;
        }
        if (!serve(link)) {
            return false;
        }
        if (stream.pendingOutput() > 0 || stream.pendingInput() > 0) {
            // A reply waits to be written, or a frame is part way: either
            // way the pool's accounting looks at the link before it reads on.
            return true;
        }
    }
    return true;
}

void Pool::handle(Link& link, uint32_t events, bool mayRead) {
    for (;;) {
        bool paused = false;
        bool drained = false;
        const bool alive = turn(link, events, mayRead, &paused, &drained);
        std::lock_guard<std::mutex> hold(mLock);
        if (!alive) {
            drop(link);
            return;
        }
        User& user = mUsers[link.caller.uid];
        account(link, user);
        if (link.again != 0) {
            // Another thread took an edge since this one last looked: the
            // bytes, the room to write or the hang-up it tells of may be
            // past what this turn saw.
            events = link.again;
            link.again = 0;
            mayRead = user.pendingBytes <= kMaxPendingBytesPerUser || link.id == user.finisher;
            continue;
        }
        if (paused) {
            user.paused.insert(link.id);
        }
        link.busy = false;
        // From here on another thread may own it. Left with bytes unread, it
        // is reported again if it is still readable.
        const bool reading = !paused && link.stream.pendingOutput() == 0;
        if (!arm(link, user, reading && !drained)) {
            drop(link);
            return;
        }
        settle(user);
        return;
    }
}

bool Pool::serve(Link& link) {
    // While a reply waits to be written, the next request stays unread, so
    // a client that does not read holds at most one reply here.
    while (link.stream.pendingOutput() == 0) {
        Frame frame;
        bool got = false;
        if (link.stream.next(&frame, &got) != OK) {
            return false;
        }
        if (!got) {
            break;
        }
        if (frame.header.kind != kTransaction) {
            return false;
        }
        Parcel data;
        data.setData(frame.payload, frame.header.size);
        Parcel reply;
        status_t status;
        const FrameHeader& call = frame.header;
        if (call.object() < mObjects.size()) {
            status = dispatchCall(*mObjects[call.object()], &link.caller, call.code(), data, &reply,
                                  call.flags());
        } else {
            status = BAD_ARGUMENT;
        }
        if (reply.error() != OK) {
            status = reply.error();
            reply.clear();
        }
        FrameHeader header = FrameHeader::reply(status, 0, static_cast<uint32_t>(reply.dataSize()));
        if (link.stream.send(header, reply.data()) != OK) {
            return false;
        }
    }
    // Answered, a large request's buffer goes now, also while its reply
    // waits to be written: kept, it would count against the user with no
    // frame left to finish, and a user over its share for that alone would
    // never be read from again.
    link.stream.trim();
    return true;
}

void Pool::account(Link& link, User& user) {
    size_t input = link.stream.inputFootprint();
    size_t output = link.stream.pendingOutput();
    user.pendingBytes =
            user.pendingBytes - link.accountedInput - link.accountedOutput + input + output;
    user.pendingOutput = user.pendingOutput - link.accountedOutput + output;
    link.accountedInput = input;
    link.accountedOutput = output;
    if (link.id == user.finisher && link.stream.pendingInput() == 0) {
        user.finisher = 0;  // its frame is answered
    }
}

void Pool::settle(User& user) {
    if (user.pendingBytes <= kMaxPendingBytesPerUser) {
        user.finisher = 0;
        std::unordered_set<uint64_t> paused;
        paused.swap(user.paused);
        for (uint64_t id : paused) {
            auto it = mLinks.find(id);
            if (it != mLinks.end() && !arm(*it->second, user, true)) {
                drop(*it->second);
            }
        }
        return;
    }
    // Over the share with nothing to write, the user's bytes are all
    // unfinished requests, which drain only as they are finished: one link
    // part way through a frame reads on until it is whole. Replies waiting
    // drain on their own; then the next one is chosen. A paused link is
    // owned by no thread (the thread that takes its hang-up event takes it
    // out of the paused set first), so its stream may be looked at here.
    if (user.finisher != 0 || user.pendingOutput > 0) {
        return;
    }
    for (uint64_t id : user.paused) {
        auto it = mLinks.find(id);
        if (it != mLinks.end() && it->second->stream.pendingInput() > 0) {
            user.finisher = id;
            break;
        }
    }
    if (user.finisher != 0) {
        user.paused.erase(user.finisher);
        Link& finisher = *mLinks.at(user.finisher);
        if (!arm(finisher, user, true)) {
            drop(finisher);
        }
    }
}

bool Pool::arm(Link& link, const User& user, bool kick) {
    // Waiting to write, it does not read, so a stalled reader cannot make
    // the host queue replies. A paused link waits for its user; epoll still
    // reports its hang-up, which it adds to whatever is asked for.
    uint32_t events = EPOLLET;
    if (link.stream.pendingOutput() > 0) {
        events |= EPOLLOUT;
    } else if (user.paused.count(link.id) == 0) {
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
    return ::epoll_ctl(mEpoll.get(), EPOLL_CTL_MOD, link.stream.fd(), &ev) == 0;
}

void Pool::drop(Link& link) {
    const uid_t uid = link.caller.uid;
    const uint64_t id = link.id;
    User& user = mUsers[uid];
    user.pendingBytes -= link.accountedInput + link.accountedOutput;
    user.pendingOutput -= link.accountedOutput;
    user.paused.erase(id);
    if (user.finisher == id) {
        user.finisher = 0;
    }
    ::epoll_ctl(mEpoll.get(), EPOLL_CTL_DEL, link.stream.fd(), nullptr);
    mLinks.erase(id);
    if (--user.links == 0) {
        mUsers.erase(uid);
    } else {
        settle(user);
    }
}

void Pool::stop(status_t status) {
    std::lock_guard<std::mutex> hold(mLock);
    stopLocked(status);
}

void Pool::stopLocked(status_t status) {
    if (mStopping.load(std::memory_order_relaxed)) {
        return;
    }
    mStatus = status;
    mStopping.store(true, std::memory_order_release);
    mChanged.notify_all();
    uint64_t one = 1;
    // Stays readable: every thread that waits, or comes to wait, wakes.
    ssize_t written = ::write(mStop.get(), &one, sizeof one);
    (void)written;
}

}  // namespace

status_t serveLinks(sp<Connection> directory, const std::vector<sp<LocalKestle>>& objects,
                    size_t threads, Reregistration& reregistration) {
    Pool pool(objects);
    return pool.run(std::move(directory), std::clamp<size_t>(threads, 1, kMaxServeThreads),
                    reregistration);
}

}  // namespace kestle
