#include "directory/server.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <deque>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "directory/registry.h"
#include "kestle/String8.h"
#include "kestle/base/deadline.h"
#include "kestle/base/log.h"
#include "kestle/wire/address.h"
#include "kestle/wire/frame.h"
#include "kestle/wire/limits.h"
#include "kestle/wire/protocol.h"

namespace kestle {

namespace {

constexpr const char* kProgram = "kestle-directory";

// epoll tags for the two descriptors that are not peers; peers get ids
// from kFirstPeer up, never reused, so a stale event cannot reach a new
// peer that took over the same descriptor number.
constexpr uint64_t kListenTag = 1;
constexpr uint64_t kSignalTag = 2;
constexpr uint32_t kFirstPeer = 16;

// A descriptor in a peer's output that is a link in a reply to it, not one
// of another user's links to it.
constexpr uid_t kOwnLink = static_cast<uid_t>(-1);

bool addWatch(int epoll, int fd, uint32_t events, uint64_t tag) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tag;
    return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) == 0;
}

// The signals that stop the directory cleanly.
sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

struct Server::Peer {
    // `cred`: the kernel's word on the connection, taken once as it is
    // accepted (it stays what it was at connect time).
    Peer(UniqueFd fd, uint32_t peerId, const ucred& cred)
        : stream(std::move(fd), false),
          id(peerId),
          uid(cred.uid),
          gid(cred.gid),
          pid(cred.pid),
          share(cred.uid, peerId) {}

    CallerIdentity identity() const { return {uid, gid, pid}; }

    FrameStream stream;
    uint32_t id;
    uid_t uid;
    gid_t gid;
    pid_t pid;
    std::unordered_set<uint32_t> links;  // hosts this peer holds a connection to
    UserShares::Member share;            // its bytes against its user's share; paused while over
    uint32_t events = 0;                 // what epoll watches now
    bool registered = false;             // holds names, so attach frames go to it
    bool otherVersion = false;           // greeted in another protocol: told ours, then dropped
    bool more = false;                   // whole frames may be left after its last batch
    // Whose each descriptor in the output waiting here is, oldest first:
    // the asker's uid for a link to this host, kOwnLink for a link in a
    // reply to this peer. With the count per asker, so that one user fills
    // at most half of the links waiting for a host.
    std::deque<uid_t> queuedLinks;
    std::unordered_map<uid_t, size_t> queuedLinksOf;
    // Links in replies to a peer that holds names, sent since all its
    // output was last seen read.
    size_t unreadLinks = 0;
    // A wait kept for a name (in Server::mWaits): no other request is
    // answered meanwhile.
    bool waiting = false;
    // Its process, read at its first registration.
    NameRecord::Holder holder;
    bool holderKnown = false;
    // Watching names: it is sent events, and only watches are answered.
    bool watcher = false;
    bool watchAll = false;
    std::set<String16> watchNames;
    // The snapshot still owed: single names, and every name after `cursor`.
    std::set<String16> owed;
    bool owedAll = false;
    bool cursorSet = false;
    String16 cursor;
    // Events were left out since its backlog was full: it is told so, and
    // sent a new snapshot, once its backlog has drained.
    bool behind = false;
    uint64_t lostAfter = 0;
    // Tracing: sent trace frames, and answers nothing more.
    bool tracer = false;
    bool traceAll = false;
    bool traceOwed = false;  // the pairs of the names registered already
    uint32_t traceBytes = 0;
    std::set<String16> traceNames;
    size_t unreadTraces = 0;  // trace frames sent since all its output was last seen read
};

Server::~Server() {
    if (mBound) {
        // Remove the socket file only if it is still the one this process
        // bound: a newer directory may have replaced it. Looked up in the
        // folder opened at start, so a folder swapped on the way to it
        // cannot turn this into removing a file elsewhere; what the
        // folder's owner renames into place between the two calls is theirs
        // to remove anyway.
        struct stat st;
        if (::fstatat(mFolder.get(), mName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_dev == mSocketDevice && st.st_ino == mSocketInode) {
            ::unlinkat(mFolder.get(), mName.c_str(), 0);
        }
    }
}

bool Server::lock() {
    // One directory per path: two started over the same stale socket would
    // otherwise both replace it, and one would serve an unlinked socket.
    // The file stays: removing it would let a starter lock a file that a
    // later one no longer finds. Not following a link, so nothing is made
    // or opened elsewhere; read-only, so nothing is ever written to it.
    const char* path = mOptions.socketPath.c_str();
    const std::string name = mName + ".lock";
    mLock.reset(::openat(mFolder.get(), name.c_str(),
                         O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!mLock.valid()) {
        logLine(kProgram, "cannot lock %s.lock: %s", path, std::strerror(errno));
        return false;
    }
    struct stat st;
    if (::fstat(mLock.get(), &st) < 0 || !S_ISREG(st.st_mode)) {
        logLine(kProgram, "cannot lock %s.lock: not a regular file", path);
        return false;
    }
    if (::flock(mLock.get(), LOCK_EX | LOCK_NB) < 0) {
        if (errno == EWOULDBLOCK) {
            logLine(kProgram, "already running at %s", path);
        } else {
            logLine(kProgram, "cannot lock %s.lock: %s", path, std::strerror(errno));
        }
        return false;
    }
    return true;
}

bool Server::listen() {
    const std::string& socketPath = mOptions.socketPath;
    const char* path = socketPath.c_str();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath.empty() || socketPath.size() >= sizeof addr.sun_path) {
        logLine(kProgram, "socket path is empty or too long: %s", path);
        return false;
    }
    // Every step works in the socket's folder, opened once here: a folder
    // on the way that is renamed or swapped for a link later redirects none
    // of them.
    size_t slash = socketPath.rfind('/');
    std::string folder = slash == std::string::npos ? "."
                         : slash == 0               ? "/"
                                                    : socketPath.substr(0, slash);
    mName = slash == std::string::npos ? socketPath : socketPath.substr(slash + 1);
    if (mName.empty() || mName == "." || mName == "..") {
        logLine(kProgram, "socket path names a folder: %s", path);
        return false;
    }
    mFolder.reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!mFolder.valid()) {
        logLine(kProgram, "cannot open the folder of %s: %s", path, std::strerror(errno));
        return false;
    }
    if (!lock()) {
        return false;
    }
    loadRecord();

    struct stat st;
    if (::fstatat(mFolder.get(), mName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            logLine(kProgram, "%s exists and is not a socket", path);
            return false;
        }
        // The lock says no directory is here; something else may still be.
        if (connectUnix(path).valid()) {
            logLine(kProgram, "already running at %s", path);
            return false;
        }
        if (::unlinkat(mFolder.get(), mName.c_str(), 0) < 0 && errno != ENOENT) {
            logLine(kProgram, "cannot remove the stale socket %s: %s", path, std::strerror(errno));
            return false;
        }
    }

    mListen.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!mListen.valid() || !bindInFolder(addr)) {
        logLine(kProgram, "cannot bind %s: %s", path, std::strerror(errno));
        return false;
    }
    // Noted to remove it at the end, unless it was swapped already.
    if (::fstatat(mFolder.get(), mName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISSOCK(st.st_mode)) {
        mBound = true;
        mSocketDevice = st.st_dev;
        mSocketInode = st.st_ino;
    }
    if (::listen(mListen.get(), SOMAXCONN) < 0) {
        logLine(kProgram, "cannot listen on %s: %s", path, std::strerror(errno));
        return false;
    }

    logLine(kProgram, "listening on %s", path);
    return true;
}

bool Server::bindInFolder(sockaddr_un& addr) {
    // bind takes a path; from inside the folder the path is just the name,
    // so the socket is made in the folder that was locked. The mode is set
    // as the file is made (anyone who can reach the folder may look names
    // up; registering is checked per peer): a chmod after bind would go by
    // path, through whatever the folder's owner put there meanwhile. The
    // process has one thread yet, so the working folder and the umask are
    // its own to change for a moment.
    std::memcpy(addr.sun_path, mName.c_str(), mName.size() + 1);
    UniqueFd here(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!here.valid() || ::fchdir(mFolder.get()) < 0) {
        return false;
    }
    mode_t mask = ::umask(0111);  // sockets are made 0777 less the umask: 0666
    int bound = ::bind(mListen.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int error = errno;
    ::umask(mask);
    if (::fchdir(here.get()) < 0) {
        return false;
    }
    errno = error;
    return bound == 0;
}

bool Server::setUpLoop() {
    // Made after any fork: a signalfd only reports signals to the process
    // that created it. The signals have been blocked since the start, so
    // one sent before now is read here too.
    sigset_t mask = stopSignals();
    ::signal(SIGPIPE, SIG_IGN);
    mSignals.reset(::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));
    mEpoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    mSpare.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!mSignals.valid() || !mEpoll.valid() ||
        !addWatch(mEpoll.get(), mListen.get(), EPOLLIN, kListenTag) ||
        !addWatch(mEpoll.get(), mSignals.get(), EPOLLIN, kSignalTag)) {
        logLine(kProgram, "cannot set up the event loop: %s", std::strerror(errno));
        return false;
    }

    // Idle connections each hold a descriptor: take all the kernel allows.
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    return true;
}

Server::Server(ServerOptions options) : mOptions(std::move(options)), mNextId(kFirstPeer) {}

int Server::runOnce(int timeoutMs) {
    for (int soonest :
         {refusalWindowTimeoutMs(), waitTimeoutMs(), recordTimeoutMs(), reservationTimeoutMs()}) {
        if (soonest >= 0 && (timeoutMs < 0 || soonest < timeoutMs)) {
            timeoutMs = soonest;
        }
    }
    epoll_event events[kDirectoryEventsPerTurn];
    int n = ::epoll_wait(mEpoll.get(), events, kDirectoryEventsPerTurn, timeoutMs);
    if (n < 0) {
        if (errno == EINTR) {
            return -1;
        }
        logLine(kProgram, "epoll_wait: %s", std::strerror(errno));
        return 1;
    }
    for (int i = 0; i < n; ++i) {
        uint64_t tag = events[i].data.u64;
        if (tag == kListenTag) {
            accept();
        } else if (tag == kSignalTag) {
            closeRefusalWindows(true);
            settleRecord(true);
            logLine(kProgram, "stopping");
            return 0;
        } else {
            auto it = mPeers.find(static_cast<uint32_t>(tag));
            if (it != mPeers.end()) {
                handle(*it->second, events[i].events);
            }
        }
    }
    closeRefusalWindows(false);
    settleReservations();
    settleWaits();
    settleRecord(false);
    return -1;
}

int Server::run() {
    for (;;) {
        int status = runOnce(-1);
        if (status >= 0) {
            return status;
        }
    }
}

void Server::accept() {
    // Level-triggered: take a bounded number now, the rest on the next turn.
    for (int round = 0; round < kAcceptsPerTurn; ++round) {
        UniqueFd fd(::accept4(mListen.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd.valid()) {
            if ((errno == EMFILE || errno == ENFILE) && mSpare.valid()) {
                // Out of descriptors: refuse one waiting peer rather than
                // spin on a listening socket that stays readable.
                mSpare.reset();
                UniqueFd refused(::accept4(mListen.get(), nullptr, nullptr, SOCK_CLOEXEC));
                refused.reset();
                mSpare.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
                logLine(kProgram, "out of descriptors; refused a connection");
            }
            return;
        }
        ucred cred{};
        socklen_t size = sizeof cred;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &size) < 0) {
            continue;
        }
        User& user = mUsers[cred.uid];
        if (user.connections >= kMaxConnectionsPerUser) {
            continue;  // closed at once: the user holds its whole share
        }
        uint32_t id = mNextId++;
        auto peer = std::make_unique<Peer>(std::move(fd), id, cred);
        if (!addWatch(mEpoll.get(), peer->stream.fd(), EPOLLIN, id)) {
            continue;
        }
        peer->events = EPOLLIN;
        ++user.connections;
        mPeers.emplace(id, std::move(peer));
    }
}

void Server::handle(Peer& peer, uint32_t events) {
    const uint32_t id = peer.id;
    if ((events & (EPOLLHUP | EPOLLERR)) != 0) {
        // The peer closed (or broke): no reply can reach it, so what it
        // sent is moot. Dropped at once, paused or not: epoll reports a
        // hang-up whatever is watched, so a peer kept would be reported
        // again and again, and its bytes would stay on its user's share.
        drop(id, nullptr);
        return;
    }
    if (peer.stream.pendingOutput() > 0 && peer.stream.flush() != OK) {
        drop(id, nullptr);
        return;
    }
    if ((events & EPOLLIN) != 0 && peer.stream.pendingOutput() == 0) {
        if (mShares.over(peer.uid)) {
            mShares.pause(peer.share);  // watched for nothing until its user is under again
        } else {
            status_t status = peer.stream.receive();
            if (status != OK) {
                drop(id, status == PROTOCOL_ERROR ? "protocol error" : nullptr);
                return;
            }
        }
    }
    if (!dispatch(peer)) {
        drop(id, "protocol error");
        return;
    }
    if (peer.watcher) {
        pump(peer);
    }
    if (peer.traceOwed) {
        traceCurrent(peer);
    }
    // dispatch may have dropped a dead host, but never this peer.
    account(peer);
    watch(peer);
    comeBack(peer);
}

bool Server::dispatch(Peer& peer) {
    // The replies to the frames read so far are written together, once all
    // are answered: a client that sent its greeting and its first request
    // together wakes once and finds both answers.
    // Bounded in bytes, like the one reply a peer may have waiting.
    struct Held {
        FrameHeader header;
        Parcel reply;
        UniqueFd fd;
    };
    std::vector<Held> held;
    size_t heldBytes = 0;
    bool ok = true;
    peer.more = false;
    while (peer.stream.pendingOutput() == 0 && !peer.waiting) {
        if (heldBytes >= kHeldReplyBytes) {
            peer.more = true;
            break;
        }
        Frame frame;
        bool got = false;
        if (peer.stream.next(&frame, &got) != OK) {
            ok = false;
            break;
        }
        if (!got) {
            break;
        }
        if (frame.header.kind != kTransaction || peer.otherVersion) {
            ok = false;
            break;
        }
        Held answered;
        status_t status = answer(peer, frame, &answered.reply, &answered.fd);
        if (peer.waiting) {
            break;  // answered later, after those before it
        }
        if (status != OK) {
            answered.reply.clear();
            answered.fd.reset();
        }
        answered.header = FrameHeader::reply(status, answered.fd.valid() ? 1u : 0u,
                                             static_cast<uint32_t>(answered.reply.dataSize()));
        heldBytes += kFrameHeaderSize + answered.reply.dataSize();
        const bool link = answered.fd.valid();
        held.push_back(std::move(answered));
        if (link) {
            // One link per batch: the next is made only once the peer has
            // read this one (doFind).
            peer.more = true;
            break;
        }
    }
    if (peer.stream.pendingInput() == 0) {
        peer.stream.trim();
    }
    for (Held& h : held) {
        if (h.fd.valid()) {
            peer.queuedLinks.push_back(kOwnLink);
        }
        peer.stream.hold(h.header, h.reply.data(), std::move(h.fd));
    }
    // A failure means the peer is gone; the next event on it drops it.
    peer.stream.flush();
    return ok;
}

status_t Server::answer(Peer& peer, const Frame& frame, Parcel* reply, UniqueFd* fd) {
    if (frame.header.object() != directory::kObject) {
        return BAD_ARGUMENT;
    }
    Parcel data;
    data.setData(frame.payload, frame.header.size);
    if (peer.watcher && frame.header.code() != directory::kWatch) {
        return BAD_ARGUMENT;  // its replies would be mixed with its events
    }
    if (peer.tracer) {
        return BAD_ARGUMENT;  // the same for a tracer
    }
    switch (frame.header.code()) {
        case directory::kHello: {
            // Answered with ours either way, so that the peer can say what
            // differs; nothing more is read from a peer of another version.
            int32_t version = 0;
            if (data.readInt32(&version) != OK || version != directory::kProtocolVersion) {
                peer.otherVersion = true;
                if (mayLogRefusal(peer.uid)) {
                    logLine(kProgram,
                            "refused pid %d: protocol version %" PRId32
                            ", this directory speaks %" PRId32,
                            static_cast<int>(peer.pid), version, directory::kProtocolVersion);
                }
            }
            return reply->writeInt32(directory::kProtocolVersion);
        }
        case directory::kRegister:
            return doRegister(peer, data, reply);
        case directory::kFind:
            return doFind(peer, data, frame.header.flags(), reply, fd);
        case directory::kWait:
            return doWait(peer, data, frame.header.flags());
        case directory::kWatch:
            return doWatch(peer, data, reply);
        case directory::kTrace:
            return doTrace(peer, data);
        case directory::kList: {
            String16 after;
            bool first = false;
            if (data.readString16(&after, &first) != OK) {
                return BAD_DATA;
            }
            mRegistry.writePage(first ? nullptr : &after, reply);
            return OK;
        }
        default:
            return UNKNOWN_CODE;
    }
}

bool Server::mayRegister(uid_t uid, const String16& name) const {
    if (uid == 0 || uid == ::geteuid() ||
        std::find(mOptions.allowUids.begin(), mOptions.allowUids.end(), uid) !=
                mOptions.allowUids.end()) {
        return true;
    }
    for (const auto& [owner, prefix] : mOptions.owners) {
        if (owner == uid && name.view().substr(0, prefix.size()) == prefix.view()) {
            return true;
        }
    }
    return false;
}

uint64_t Server::startTimeOf(Peer& peer) {
    if (!peer.holderKnown) {
        // Read once, at the first registration: the pid is the one the
        // kernel gave at connect, and a process that exits takes its
        // connection with it, so the pid names this process while it lives.
        if (!processHolder(peer.pid, &peer.holder)) {
            peer.holder.start = 0;
        }
        peer.holder.uid = peer.uid;
        peer.holder.pid = peer.pid;
        peer.holderKnown = true;
    }
    return peer.holder.start;
}

status_t Server::doRegister(Peer& peer, Parcel& data, Parcel* reply) {
    String16 name;
    int32_t object;
    if (data.readString16(&name) != OK || data.readInt32(&object) != OK || object < 0) {
        return BAD_DATA;
    }
    // A name that breaks the rules may hold line breaks or terminal
    // controls: it goes into the log byte by byte.
    const String8 utf8 = toUtf8(name);
    const std::string shown = loggedName(std::string_view(utf8.c_str(), utf8.size()));
    if (!mayRegister(peer.uid, name)) {
        if (mayLogRefusal(peer.uid)) {
            logLine(kProgram, "refused %s for uid %u: permission denied", shown.c_str(),
                    static_cast<unsigned>(peer.uid));
        }
        return PERMISSION_DENIED;
    }
    // Each name costs memory and a line in every listing: one user holds a
    // bounded number, and all of them together no more than a client takes
    // in one listing.
    if (peer.watcher || peer.tracer) {
        return BAD_ARGUMENT;  // its events would be mixed with attach frames
    }
    // A name kept for the process that held it before a restart is that
    // process's alone until the reservation lapses.
    if (const NameRecord::Holder* keptFor = mReservations.holderOf(name); keptFor != nullptr) {
        startTimeOf(peer);
        if (!(peer.holder == *keptFor)) {
            if (mayLogRefusal(peer.uid)) {
                logLine(kProgram, "refused %s for pid %d: name taken (kept for pid %d)",
                        shown.c_str(), static_cast<int>(peer.pid), static_cast<int>(keptFor->pid));
            }
            return NAME_TAKEN;
        }
    }
    User& user = mUsers[peer.uid];
    status_t status = user.names >= kMaxNamesPerUser || mRegistry.size() >= kMaxListedNames
                              ? OVER_LIMIT
                              : mRegistry.add(name, peer.id, static_cast<uint32_t>(object));
    if (status != OK) {
        if (mayLogRefusal(peer.uid)) {
            logLine(kProgram, "refused %s for pid %d: %s", shown.c_str(),
                    static_cast<int>(peer.pid), statusText(status));
        }
        return status;
    }
    peer.registered = true;
    ++user.names;
    startTimeOf(peer);
    mReservations.release(name);
    if (mayLogNote(peer.uid)) {
        logLine(kProgram, "registered %s (pid %d)", shown.c_str(), static_cast<int>(peer.pid));
    }
    tell(directory::kEventRegistered, name, peer.pid, peer.uid);
    traceRegistered(peer, name, static_cast<uint32_t>(object));
    recordChanged();
    for (uint32_t id : mWaits.of(name)) {
        finishWait(id, OK);
    }
    return reply->writeInt32(static_cast<int32_t>(peer.id));
}

status_t Server::doFind(Peer& peer, Parcel& data, uint32_t flags, Parcel* reply, UniqueFd* fd) {
    const bool noLink = (flags & directory::kFindNoLink) != 0;
    if (noLink && (flags & directory::kFindNewLink) != 0) {
        return BAD_ARGUMENT;  // a new link and none
    }
    String16 name;
    if (data.readString16(&name) != OK) {
        return BAD_DATA;
    }
    const Registry::Entry* entry = mRegistry.find(name);
    if (entry == nullptr) {
        return NO_SUCH_NAME;
    }
    const uint32_t hostId = entry->host;
    const uint32_t object = entry->object;
    auto it = mPeers.find(hostId);
    if (it == mPeers.end()) {
        return DEAD_PEER;
    }
    Peer& host = *it->second;
    const NameRecord::Holder holder = host.holder;
    if (hostId != peer.id && !noLink &&
        ((flags & directory::kFindNewLink) != 0 || peer.links.count(hostId) == 0)) {
        auto queued = host.queuedLinksOf.find(peer.uid);
        if (host.stream.pendingFds() >= kMaxPendingLinksPerHost ||
            (queued != host.queuedLinksOf.end() && queued->second >= kMaxPendingLinksPerHost / 2)) {
            return OVER_LIMIT;
        }
        // A peer that never reads would pile up links (each a socket pair
        // in the kernel) without bound. One that holds no name is sent
        // nothing but replies, so bytes it has not read are replies: until
        // it has read its last link it gets no other. One that holds names
        // is sent attach frames too, so it gets a few, and its user a
        // bounded number over all such peers.
        confirmReads(peer);
        User& asker = mUsers[peer.uid];
        if (peer.registered ? peer.unreadLinks >= kMaxUnreadLinksPerHost ||
                                      asker.unreadLinks >= kMaxUnreadLinksPerUser
                            : !allRead(peer)) {
            return OVER_LIMIT;
        }
        // The host learns whom the link is for from the kernel's word on
        // this connection, never from the asker.
        uint8_t caller[kAttachPayloadSize];
        encodeAttach(peer.identity(), caller);
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) {
            return OVER_LIMIT;
        }
        UniqueFd hostEnd(pair[0]);
        fd->reset(pair[1]);
        host.queuedLinks.push_back(peer.uid);
        ++host.queuedLinksOf[peer.uid];
        if (host.stream.send(FrameHeader::attach(), caller, std::move(hostEnd)) != OK) {
            fd->reset();
            drop(hostId, nullptr);
            return DEAD_PEER;
        }
        account(host);
        watch(host);
        peer.links.insert(hostId);
        if (peer.registered) {
            ++peer.unreadLinks;
            ++asker.unreadLinks;
        }
    }
    reply->writeInt32(static_cast<int32_t>(hostId));
    reply->writeInt32(static_cast<int32_t>(object));
    // Which process it is, so that a client tells it from another across a
    // restart, when host ids start again.
    reply->writeInt32(static_cast<int32_t>(holder.pid));
    reply->writeInt32(static_cast<int32_t>(holder.start & 0xFFFFFFFFu));
    return reply->writeInt32(static_cast<int32_t>(holder.start >> 32));
}

status_t Server::doWait(Peer& peer, Parcel& data, uint32_t flags) {
    String16 name;
    int32_t timeoutMs;
    if (data.readString16(&name) != OK || data.readInt32(&timeoutMs) != OK || timeoutMs < 0) {
        return BAD_DATA;
    }
    if (!isValidServiceName(name)) {
        return INVALID_NAME;  // it can never be registered
    }
    if (mRegistry.find(name) != nullptr) {
        return OK;
    }
    const bool reserved = (flags & directory::kWaitReserved) != 0;
    if (reserved && mReservations.holderOf(name) == nullptr) {
        return NO_SUCH_NAME;  // nobody it is kept for will come back
    }
    // The share first, so that a wait of 0 tells whether another would be
    // kept.
    if (mWaits.full(peer.uid)) {
        return OVER_LIMIT;
    }
    if (timeoutMs == 0) {
        return TIMED_OUT;
    }
    mWaits.add(peer.id, peer.uid, std::move(name), reserved, Clock::now(),
               std::chrono::milliseconds(timeoutMs));
    peer.waiting = true;
    return OK;
}

void Server::forgetWait(Peer& peer) {
    mWaits.remove(peer.id);
    peer.waiting = false;
}

void Server::finishWait(uint32_t id, status_t status) {
    auto it = mPeers.find(id);
    if (it == mPeers.end() || !it->second->waiting) {
        mWaits.remove(id);
        return;
    }
    Peer& peer = *it->second;
    forgetWait(peer);
    // Its output is empty: nothing else was answered while it waited.
    peer.stream.send(FrameHeader::reply(status, 0, 0), nullptr);
    mWoken.push_back(id);
}

void Server::settleWaits() {
    for (uint32_t id : mWaits.due(Clock::now())) {
        finishWait(id, TIMED_OUT);
    }
    // Served here, not from the registration that answered them: that
    // peer is still being served then.
    std::vector<uint32_t> woken = std::move(mWoken);
    mWoken.clear();
    for (uint32_t id : woken) {
        auto it = mPeers.find(id);
        if (it == mPeers.end()) {
            continue;
        }
        Peer& peer = *it->second;
        if (!dispatch(peer)) {
            drop(id, "protocol error");
            continue;
        }
        account(peer);
        watch(peer);
        comeBack(peer);
    }
}

void Server::comeBack(Peer& peer) {
    // Frames read but not answered yet wait for no new byte: with its
    // output written, the peer is served again on the loop's next turn,
    // after the others. (With output waiting, writing it serves them.)
    if (peer.more && peer.stream.pendingOutput() == 0) {
        mWoken.push_back(peer.id);
    }
}

int Server::waitTimeoutMs() const {
    if (!mWoken.empty()) {
        return 0;
    }
    if (mWaits.empty()) {
        return -1;
    }
    return msUntil(mWaits.nextDeadline());
}

bool Server::allRead(const Peer& peer) const {
    int unread = 0;
    return peer.stream.pendingOutput() == 0 &&
           (::ioctl(peer.stream.fd(), SIOCOUTQ, &unread) != 0 || unread == 0);
}

void Server::confirmReads(Peer& peer) {
    if (peer.unreadLinks > 0 && allRead(peer)) {
        mUsers[peer.uid].unreadLinks -= peer.unreadLinks;
        peer.unreadLinks = 0;
    }
}

void Server::account(Peer& peer) {
    confirmReads(peer);
    // Descriptors leave the output oldest first.
    while (peer.queuedLinks.size() > peer.stream.pendingFds()) {
        auto asker = peer.queuedLinksOf.find(peer.queuedLinks.front());
        if (asker != peer.queuedLinksOf.end() && --asker->second == 0) {
            peer.queuedLinksOf.erase(asker);
        }
        peer.queuedLinks.pop_front();
    }
    // A large receive buffer counts whole, not only the bytes in it, as in
    // hosts: a frame that grows it and then stalls still costs its user.
    mShares.account(peer.share, peer.stream.inputFootprint(), peer.stream.pendingOutput(),
                    peer.stream.pendingInput() > 0);
    resume(peer.uid);
}

void Server::resume(uid_t uid) {
    // Under its share again, the user's paused peers are read again. Over
    // it, none is read on to finish a frame (only a host does that).
    for (uint64_t id : mShares.resume(uid)) {
        auto p = mPeers.find(static_cast<uint32_t>(id));
        if (p != mPeers.end()) {
            watch(*p->second);
        }
    }
}

void Server::watch(Peer& peer) {
    // With output waiting, only writability matters: the next request is
    // not read until the reply is out. A paused peer waits for its user,
    // at no cost: only a hang-up or an error is reported for it.
    uint32_t events = 0;
    if (peer.stream.pendingOutput() > 0) {
        events = EPOLLOUT;
    } else if (!peer.share.paused()) {
        events = EPOLLIN;
    }
    if (events == peer.events) {
        return;
    }
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = peer.id;
    ::epoll_ctl(mEpoll.get(), EPOLL_CTL_MOD, peer.stream.fd(), &ev);
    peer.events = events;
}

void Server::drop(uint32_t id, const char* why) {
    auto it = mPeers.find(id);
    if (it == mPeers.end()) {
        return;
    }
    Peer& peer = *it->second;
    const uid_t uid = peer.uid;
    if (why != nullptr && mayLogRefusal(uid)) {
        logLine(kProgram, "dropped pid %d: %s", static_cast<int>(peer.pid), why);
    }
    forgetWait(peer);
    forgetWatches(peer);
    mTracers.erase(peer.id);
    // Always asked: a refused registration may have left an empty entry.
    std::vector<String16> names = mRegistry.removeHost(peer.id);
    if (!names.empty()) {
        if (mayLogNote(uid)) {
            logLine(kProgram, "removed %zu names of pid %d: connection closed", names.size(),
                    static_cast<int>(peer.pid));
        }
        recordChanged();
    }
    User& user = mUsers[uid];
    user.names -= names.size();
    user.unreadLinks -= peer.unreadLinks;
    mShares.leave(peer.share);
    const bool last = --user.connections == 0;
    if (last) {
        mUsers.erase(uid);
    }
    const pid_t pid = peer.pid;
    ::epoll_ctl(mEpoll.get(), EPOLL_CTL_DEL, peer.stream.fd(), nullptr);
    mPeers.erase(it);  // its buffers go with it
    if (!last) {
        resume(uid);
    }
    for (const String16& name : names) {
        tell(directory::kEventLeft, name, pid, uid);
    }
}

bool Server::mayLogNote(uid_t uid) {
    // The directory's own user and root are trusted; an allowed user in a
    // loop of registering and hanging up must not fill the disk.
    return uid == 0 || uid == ::geteuid() || mayLog(mNotes, uid);
}

bool Server::mayLog(LogWindows& windows, uid_t uid) {
    const Clock::time_point now = Clock::now();
    if (windows.expired(uid, now)) {
        closeRefusalWindows(false);  // this one is over; a new one opens
    }
    return windows.mayLog(uid, now);
}

void Server::closeRefusalWindows(bool all) {
    const Clock::time_point now = Clock::now();
    for (auto [windows, what] :
         {std::pair{&mRefusals, "refusals"}, std::pair{&mNotes, "registrations and departures"}}) {
        for (const LogWindows::Closed& closed : windows->close(now, all)) {
            logLine(kProgram, "left out %" PRIu64 " more %s of uid %u in the last %lld s",
                    closed.leftOut, what, static_cast<unsigned>(closed.uid), closed.seconds);
        }
    }
}

int Server::refusalWindowTimeoutMs() const {
    if (mRefusals.empty() && mNotes.empty()) {
        return -1;
    }
    return msUntil(std::min(mRefusals.nextClose(), mNotes.nextClose()));
}

void Server::loadRecord() {
    const std::string name = mName + ".names";
    const char* path = mOptions.socketPath.c_str();
    auto ignore = [&](const char* why) {
        logLine(kProgram, "ignored the name record %s.names: %s", path, why);
    };
    // In the folder opened at start and after the lock, as every other step:
    // never through a link, and only what this user wrote alone.
    UniqueFd fd(::openat(mFolder.get(), name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno != ENOENT) {
            ignore(errno == ELOOP ? "a symbolic link" : std::strerror(errno));
        }
        return;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) < 0) {
        ignore(std::strerror(errno));
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        ignore("not a regular file");
        return;
    }
    if (st.st_uid != ::geteuid()) {
        ignore("owned by another user");
        return;
    }
    if ((st.st_mode & 07777) != 0600) {
        ignore("not mode 0600");
        return;
    }
    if (st.st_nlink != 1) {
        ignore("more than one link");
        return;
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxNameRecordBytes) {
        ignore("too large");
        return;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ignore(std::strerror(errno));
            return;
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > kMaxNameRecordBytes) {
            ignore("too large");
            return;
        }
    }
    std::vector<NameRecord::Entry> entries;
    const char* why = nullptr;
    if (!NameRecord::parse(text, &entries, &why)) {
        ignore(why);
        return;
    }
    const Clock::time_point start = Clock::now();
    for (NameRecord::Entry& entry : entries) {
        // Only for the same process, still alive, and still allowed the name.
        NameRecord::Holder now;
        if (processHolder(entry.holder.pid, &now) && now == entry.holder &&
            mayRegister(entry.holder.uid, entry.name)) {
            mReservations.keep(std::move(entry.name), entry.holder, start);
        }
    }
    if (!mReservations.empty()) {
        logLine(kProgram, "keeping %zu names for %lld s for the processes that held them",
                mReservations.size(), static_cast<long long>(kReservationMs / 1000));
    }
    // What is kept now, not what was.
    recordChanged();
}

void Server::recordChanged() {
    mRecordDirty = true;
}

int Server::recordTimeoutMs() const {
    return mRecordDirty ? msUntil(mRecordDue) : -1;
}

void Server::settleRecord(bool force) {
    const Clock::time_point now = Clock::now();
    if (!mRecordDirty || (!force && now < mRecordDue) || !mFolder.valid()) {
        return;
    }
    mRecordDirty = false;
    mRecordDue = now + std::chrono::milliseconds(kRecordWriteIntervalMs);
    NameRecord::Writer writer(kMaxNameRecordBytes);
    for (const auto& [name, entry] : mRegistry.names()) {
        auto host = mPeers.find(entry.host);
        if (host != mPeers.end()) {
            writer.add(name, host->second->holder);
        }
    }
    for (const auto& [name, reservation] : mReservations.all()) {
        writer.add(name, reservation.holder);
    }
    size_t leftOut = 0;
    const std::string text = writer.finish(&leftOut);
    const char* path = mOptions.socketPath.c_str();
    auto failed = [&](const char* why) {
        if (!mRecordFailed) {
            logLine(kProgram, "cannot write the name record %s.names: %s", path, why);
            mRecordFailed = true;
        }
    };
    // A file of its own, made here and now (never one found in place),
    // written whole, then renamed over the record: a reader sees the old
    // record or the new one.
    const std::string final = mName + ".names";
    std::string temporary;
    UniqueFd fd;
    for (int attempt = 0; attempt < 8 && !fd.valid(); ++attempt) {
        temporary = final + "." + std::to_string(::getpid()) + "." + std::to_string(attempt);
        fd.reset(::openat(mFolder.get(), temporary.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valid() && errno == EEXIST) {
            // Left by an earlier run of this pid that died while writing.
            ::unlinkat(mFolder.get(), temporary.c_str(), 0);
            fd.reset(::openat(mFolder.get(), temporary.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        }
        if (!fd.valid() && errno != EEXIST) {
            break;
        }
    }
    if (!fd.valid()) {
        failed(std::strerror(errno));
        return;
    }
    bool written = ::fchmod(fd.get(), 0600) == 0;
    for (size_t done = 0; written && done < text.size();) {
        ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        written = n > 0;
        done += n > 0 ? static_cast<size_t>(n) : 0;
    }
    const int error = errno;
    fd.reset();
    if (!written ||
        ::renameat(mFolder.get(), temporary.c_str(), mFolder.get(), final.c_str()) < 0) {
        const int cause = written ? errno : error;
        ::unlinkat(mFolder.get(), temporary.c_str(), 0);
        failed(std::strerror(cause));
        return;
    }
    // A large record costs the loop at most a tenth of its time.
    mRecordDue = now + std::max<Clock::duration>(std::chrono::milliseconds(kRecordWriteIntervalMs),
                                                 10 * (Clock::now() - now));
    if (mRecordFailed) {
        logLine(kProgram, "wrote the name record %s.names again", path);
        mRecordFailed = false;
    }
    if (leftOut > 0) {
        logLine(kProgram, "left %zu names out of the name record %s.names: over %zu bytes", leftOut,
                path, kMaxNameRecordBytes);
    }
}

int Server::reservationTimeoutMs() const {
    return mReservations.empty() ? -1 : msUntil(mReservations.nextLapse());
}

void Server::settleReservations() {
    if (mReservations.empty()) {
        return;
    }
    for (const NameRecord::Entry& lapsed : mReservations.lapse(Clock::now())) {
        recordChanged();
        // Whoever waited for the process it was kept for waits no more.
        for (uint32_t id : mWaits.of(lapsed.name, true)) {
            finishWait(id, NO_SUCH_NAME);
        }
        tell(directory::kEventLeft, lapsed.name, lapsed.holder.pid, lapsed.holder.uid);
    }
}

status_t Server::doWatch(Peer& peer, Parcel& data, Parcel* reply) {
    String16 name;
    bool all = false;
    if (data.readString16(&name, &all) != OK) {
        return BAD_DATA;
    }
    if (peer.registered) {
        return BAD_ARGUMENT;  // attach frames and events would be mixed
    }
    if (!all && !isValidServiceName(name)) {
        return INVALID_NAME;
    }
    const bool already = all ? peer.watchAll : peer.watchNames.count(name) != 0;
    if (!already) {
        User& user = mUsers[peer.uid];
        if (user.watches >= kMaxWatchesPerUser) {
            return OVER_LIMIT;
        }
        ++user.watches;
        if (all) {
            peer.watchAll = true;
            mWatchingAll.insert(peer.id);
        } else {
            peer.watchNames.insert(name);
            mWatchersOf[std::u16string(name.view())].insert(peer.id);
        }
    }
    peer.watcher = true;
    // The snapshot goes after this reply (pump), as far as the backlog
    // allows; events of what it has not reported yet are left to it.
    if (all) {
        peer.owedAll = true;
        peer.cursorSet = false;
    } else {
        peer.owed.insert(name);
    }
    reply->writeInt32(static_cast<int32_t>(mEventSeq & 0xFFFFFFFFu));
    return reply->writeInt32(static_cast<int32_t>(mEventSeq >> 32));
}

void Server::forgetWatches(Peer& peer) {
    if (!peer.watcher) {
        return;
    }
    for (const String16& name : peer.watchNames) {
        auto it = mWatchersOf.find(std::u16string(name.view()));
        if (it != mWatchersOf.end()) {
            it->second.erase(peer.id);
            if (it->second.empty()) {
                mWatchersOf.erase(it);
            }
        }
    }
    mWatchingAll.erase(peer.id);
    mUsers[peer.uid].watches -= peer.watchNames.size() + (peer.watchAll ? 1 : 0);
    peer.watchNames.clear();
    peer.watchAll = false;
    peer.watcher = false;
}

void Server::sendEvent(Peer& peer, uint32_t kind, uint64_t seq, const String16* name, pid_t pid,
                       uid_t uid) {
    if (peer.behind) {
        return;
    }
    if (peer.stream.pendingOutput() >= kMaxWatchBacklogBytes) {
        // Never held without bound, never waited for: left out, and the
        // watcher told so once it reads again.
        peer.behind = true;
        peer.lostAfter = seq > 0 ? seq - 1 : mEventSeq;
        return;
    }
    Parcel event;
    event.writeInt32(static_cast<int32_t>(kind));
    event.writeInt32(static_cast<int32_t>(seq & 0xFFFFFFFFu));
    event.writeInt32(static_cast<int32_t>(seq >> 32));
    if (name != nullptr) {
        event.writeString16(*name);
    } else {
        event.writeNullString16();
    }
    event.writeInt32(static_cast<int32_t>(pid));
    event.writeInt32(static_cast<int32_t>(uid));
    // A failure means the peer is gone; its hang-up drops it.
    peer.stream.send(FrameHeader::reply(OK, 0, static_cast<uint32_t>(event.dataSize())),
                     event.data());
}

void Server::tell(uint32_t kind, const String16& name, pid_t pid, uid_t uid) {
    const uint64_t seq = ++mEventSeq;
    if (mWatchingAll.empty() && mWatchersOf.empty()) {
        return;
    }
    std::vector<uint32_t> told(mWatchingAll.begin(), mWatchingAll.end());
    auto single = mWatchersOf.find(std::u16string(name.view()));
    if (single != mWatchersOf.end()) {
        for (uint32_t id : single->second) {
            if (mWatchingAll.count(id) == 0) {
                told.push_back(id);
            }
        }
    }
    for (uint32_t id : told) {
        auto it = mPeers.find(id);
        if (it == mPeers.end()) {
            continue;
        }
        Peer& watcher = *it->second;
        // What its snapshot has still to report, it reports as it is then.
        if (watcher.owed.count(name) != 0 ||
            (watcher.owedAll && watcher.watchNames.count(name) == 0 &&
             (!watcher.cursorSet || watcher.cursor < name))) {
            continue;
        }
        sendEvent(watcher, kind, seq, &name, pid, uid);
        account(watcher);
        watch(watcher);
    }
}

void Server::pump(Peer& peer) {
    if (peer.behind) {
        if (peer.stream.pendingOutput() > kMaxWatchBacklogBytes / 2) {
            return;
        }
        peer.behind = false;
        sendEvent(peer, directory::kEventLost, peer.lostAfter, nullptr, 0, 0);
        peer.owed = peer.watchNames;
        peer.owedAll = peer.watchAll;
        peer.cursorSet = false;
    }
    auto state = [&](const String16& name, bool only) {
        if (const Registry::Entry* entry = mRegistry.find(name)) {
            auto host = mPeers.find(entry->host);
            if (host != mPeers.end()) {
                sendEvent(peer, directory::kEventRegistered, 0, &name, host->second->pid,
                          host->second->uid);
            }
        } else if (const NameRecord::Holder* keptFor = mReservations.holderOf(name);
                   keptFor != nullptr) {
            sendEvent(peer, directory::kEventReserved, 0, &name, keptFor->pid, keptFor->uid);
        }
        if (only) {
            sendEvent(peer, directory::kEventCurrent, 0, &name, 0, 0);
        }
    };
    while (!peer.owed.empty() && peer.stream.pendingOutput() < kMaxWatchBacklogBytes) {
        String16 name = *peer.owed.begin();
        peer.owed.erase(peer.owed.begin());
        state(name, true);
    }
    const auto& names = mRegistry.names();
    const auto& kept = mReservations.all();
    while (peer.owedAll && peer.owed.empty() &&
           peer.stream.pendingOutput() < kMaxWatchBacklogBytes) {
        // The registered and the kept names, merged in order.
        auto registered = peer.cursorSet ? names.upper_bound(peer.cursor) : names.begin();
        auto reserved = peer.cursorSet ? kept.upper_bound(peer.cursor) : kept.begin();
        const String16* next = nullptr;
        if (registered != names.end()) {
            next = &registered->first;
        }
        if (reserved != kept.end() && (next == nullptr || reserved->first < *next)) {
            next = &reserved->first;
        }
        if (next == nullptr) {
            peer.owedAll = false;
            sendEvent(peer, directory::kEventCurrent, 0, nullptr, 0, 0);
            break;
        }
        peer.cursor = *next;
        peer.cursorSet = true;
        state(peer.cursor, false);
    }
}

int runDirectory(const ServerOptions& options, bool (*ready)()) {
    // Held from the start: a stop that comes while the socket is being
    // made, or as soon as "listening on" or the daemon's PID is out, waits
    // for the loop, which stops cleanly and removes the socket. The mask
    // passes through the fork of --daemon.
    sigset_t stops = stopSignals();
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    Server server(options);
    if (!server.listen()) {
        return 1;
    }
    if (ready != nullptr && !ready()) {
        logLine(kProgram, "cannot go to the background: %s", std::strerror(errno));
        return 1;
    }
    if (!server.setUpLoop()) {
        return 1;
    }
    return server.run();
}

status_t Server::doTrace(Peer& peer, Parcel& data) {
    int32_t bytes;
    int32_t count;
    if (data.readInt32(&bytes) != OK || data.readInt32(&count) != OK || bytes < 0 || count < 0 ||
        static_cast<size_t>(count) > kMaxTracedNames) {
        return BAD_DATA;
    }
    std::set<String16> names;
    for (int32_t i = 0; i < count; ++i) {
        String16 name;
        if (data.readString16(&name) != OK) {
            return BAD_DATA;
        }
        if (!isValidServiceName(name)) {
            return INVALID_NAME;
        }
        names.insert(std::move(name));
    }
    if (peer.registered || peer.watcher || peer.tracer) {
        return BAD_ARGUMENT;  // trace frames would be mixed with what it gets
    }
    peer.tracer = true;
    peer.traceAll = count == 0;
    peer.traceNames = std::move(names);
    peer.traceBytes = static_cast<uint32_t>(std::min<size_t>(bytes, kMaxTraceDataBytes));
    peer.traceOwed = true;  // after this reply
    mTracers.insert(peer.id);
    return OK;
}

void Server::traceCurrent(Peer& tracer) {
    tracer.traceOwed = false;
    auto each = [&](const String16& name, const Registry::Entry& entry) {
        auto host = mPeers.find(entry.host);
        if (host != mPeers.end()) {
            startTrace(tracer, *host->second, name, entry.object);
        }
    };
    if (tracer.traceAll) {
        for (const auto& [name, entry] : mRegistry.names()) {
            each(name, entry);
        }
        return;
    }
    for (const String16& name : tracer.traceNames) {
        if (const Registry::Entry* entry = mRegistry.find(name)) {
            each(name, *entry);
        }
    }
}

void Server::traceRegistered(Peer& host, const String16& name, uint32_t object) {
    for (uint32_t id : mTracers) {
        auto it = mPeers.find(id);
        if (it == mPeers.end()) {
            continue;
        }
        Peer& tracer = *it->second;
        if (!tracer.traceOwed && (tracer.traceAll || tracer.traceNames.count(name) != 0)) {
            startTrace(tracer, host, name, object);
        }
    }
}

void Server::startTrace(Peer& tracer, Peer& host, const String16& name, uint32_t object) {
    // Both ends wait as descriptors until read: a host that does not read
    // gets no more than it gets links, and a tracer that does not read no
    // more than that many unread (in its output here or in the socket).
    if (tracer.unreadTraces > 0 && allRead(tracer)) {
        tracer.unreadTraces = 0;
    }
    if (host.id == tracer.id || host.stream.pendingFds() >= kMaxPendingLinksPerHost ||
        tracer.unreadTraces >= kMaxPendingLinksPerHost) {
        return;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) < 0) {
        return;
    }
    UniqueFd hostEnd(pair[0]);
    UniqueFd tracerEnd(pair[1]);
    uint8_t ask[kTraceAttachPayloadSize];
    // The host judges the tracer by the kernel's word on its connection.
    encodeTraceAsk(TraceAsk{tracer.identity(), object, tracer.traceBytes}, ask);
    host.queuedLinks.push_back(kOwnLink);
    if (host.stream.send(FrameHeader::traceAttach(), ask, std::move(hostEnd)) != OK) {
        return;
    }
    account(host);
    watch(host);
    Parcel event;
    event.writeString16(name);
    event.writeInt32(static_cast<int32_t>(host.pid));
    event.writeInt32(static_cast<int32_t>(host.uid));
    tracer.queuedLinks.push_back(kOwnLink);
    ++tracer.unreadTraces;
    tracer.stream.send(FrameHeader::reply(OK, 1, static_cast<uint32_t>(event.dataSize())),
                       event.data(), std::move(tracerEnd));
    account(tracer);
    watch(tracer);
}

}  // namespace kestle
