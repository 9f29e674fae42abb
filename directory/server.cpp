#include "directory/server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "directory/registry.h"
#include "kestle/String8.h"
#include "kestle/base/daemon.h"
#include "kestle/objects/connection.h"
#include "kestle/objects/protocol.h"
#include "kestle/wire/frame.h"
#include "kestle/wire/limits.h"

namespace kestle {

namespace {

constexpr const char* kProgram = "kestle-directory";

// epoll tags for the two descriptors that are not peers; peers get ids
// from kFirstPeer up, never reused, so a stale event cannot reach a new
// peer that took over the same descriptor number.
constexpr uint64_t kListenTag = 1;
constexpr uint64_t kSignalTag = 2;
constexpr uint32_t kFirstPeer = 16;

bool addWatch(int epoll, int fd, uint32_t events, uint64_t tag) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tag;
    return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) == 0;
}

}  // namespace

struct Server::Peer {
    Peer(UniqueFd fd, uint32_t peerId, uid_t peerUid, pid_t peerPid)
        : stream(std::move(fd), false), id(peerId), uid(peerUid), pid(peerPid) {}

    FrameStream stream;
    uint32_t id;
    uid_t uid;
    pid_t pid;
    std::unordered_set<uint32_t> links;  // hosts this peer holds a connection to
    size_t accounted = 0;                // bytes counted against the user
    uint32_t events = 0;                 // what epoll watches now
};

Server::~Server() {
    if (mBound) {
        // Remove the socket file only if it is still the one this process
        // bound: a newer directory may have replaced it.
        struct stat st;
        if (::lstat(mOptions.socketPath.c_str(), &st) == 0 && st.st_ino == mSocketInode) {
            ::unlink(mOptions.socketPath.c_str());
        }
    }
}

bool Server::listen() {
    const char* path = mOptions.socketPath.c_str();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (mOptions.socketPath.empty() || mOptions.socketPath.size() >= sizeof addr.sun_path) {
        logLine(kProgram, "socket path is empty or too long: %s", path);
        return false;
    }
    std::memcpy(addr.sun_path, path, mOptions.socketPath.size() + 1);

    struct stat st;
    if (::lstat(path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            logLine(kProgram, "%s exists and is not a socket", path);
            return false;
        }
        if (connectUnix(path).valid()) {
            logLine(kProgram, "already running at %s", path);
            return false;
        }
        ::unlink(path);  // stale: nobody listens behind it
    }

    mListen.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!mListen.valid() ||
        ::bind(mListen.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        logLine(kProgram, "cannot bind %s: %s", path, std::strerror(errno));
        return false;
    }
    mBound = true;
    if (::lstat(path, &st) == 0) {
        mSocketInode = st.st_ino;
    }
    // Anyone who can reach the folder may look names up; registering is
    // checked per peer.
    if (::chmod(path, 0666) < 0 || ::listen(mListen.get(), SOMAXCONN) < 0) {
        logLine(kProgram, "cannot listen on %s: %s", path, std::strerror(errno));
        return false;
    }

    logLine(kProgram, "listening on %s", path);
    return true;
}

bool Server::setUpLoop() {
    // Made after any fork: a signalfd only reports signals to the process
    // that created it.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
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

Server::Server(const ServerOptions& options) : mOptions(options), mNextId(kFirstPeer) {}

int Server::runOnce(int timeoutMs) {
    epoll_event events[128];
    int n = ::epoll_wait(mEpoll.get(), events, 128, timeoutMs);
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
            logLine(kProgram, "stopping");
            return 0;
        } else {
            auto it = mPeers.find(static_cast<uint32_t>(tag));
            if (it != mPeers.end()) {
                handle(*it->second, events[i].events);
            }
        }
    }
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
    for (int round = 0; round < 64; ++round) {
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
        auto peer = std::make_unique<Peer>(std::move(fd), id, cred.uid, cred.pid);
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
    if (peer.stream.pendingOutput() > 0 && peer.stream.flush() != OK) {
        drop(id, nullptr);
        return;
    }
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && peer.stream.pendingOutput() == 0) {
        if (mUsers[peer.uid].pendingBytes > kMaxPendingBytesPerUser) {
            mPaused.insert(id);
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
    // dispatch may have dropped a dead host, but never this peer.
    account(peer);
    watch(peer);
}

bool Server::dispatch(Peer& peer) {
    while (peer.stream.pendingOutput() == 0) {
        Frame frame;
        bool got = false;
        if (peer.stream.next(&frame, &got) != OK) {
            return false;
        }
        if (!got) {
            peer.stream.trim();
            return true;
        }
        if (frame.header.kind != kTransaction) {
            return false;
        }
        Parcel reply;
        UniqueFd fd;
        status_t status = answer(peer, frame, &reply, &fd);
        if (status != OK) {
            reply.clear();
            fd.reset();
        }
        FrameHeader header{kReply, static_cast<uint32_t>(status), fd.valid() ? 1u : 0u, 0,
                           static_cast<uint32_t>(reply.dataSize())};
        if (peer.stream.send(header, reply.data(), std::move(fd)) != OK) {
            return true;  // gone; the next event on it drops it
        }
    }
    return true;
}

status_t Server::answer(Peer& peer, const Frame& frame, Parcel* reply, UniqueFd* fd) {
    if (frame.header.a != directory::kObject) {
        return BAD_ARGUMENT;
    }
    Parcel data;
    data.setData(frame.payload, frame.header.size);
    switch (frame.header.b) {
        case directory::kHello:
            return reply->writeInt32(directory::kProtocolVersion);
        case directory::kRegister:
            return doRegister(peer, data, reply);
        case directory::kFind:
            return doFind(peer, data, frame.header.c, reply, fd);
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

bool Server::mayRegister(uid_t uid) const {
    return uid == 0 || uid == ::geteuid() ||
           std::find(mOptions.allowUids.begin(), mOptions.allowUids.end(), uid) !=
                   mOptions.allowUids.end();
}

status_t Server::doRegister(Peer& peer, Parcel& data, Parcel* reply) {
    String16 name;
    int32_t object;
    if (data.readString16(&name) != OK || data.readInt32(&object) != OK || object < 0) {
        return BAD_DATA;
    }
    // Only a name that passed the rules goes into the log as it is: any
    // other may hold line breaks or terminal controls.
    String8 shown = isValidServiceName(name) ? toUtf8(name) : String8("(an invalid name)");
    if (!mayRegister(peer.uid)) {
        logLine(kProgram, "refused %s for uid %u: permission denied", shown.c_str(),
                static_cast<unsigned>(peer.uid));
        return PERMISSION_DENIED;
    }
    status_t status = mRegistry.add(name, peer.id, static_cast<uint32_t>(object));
    if (status != OK) {
        logLine(kProgram, "refused %s for pid %d: %s", shown.c_str(), static_cast<int>(peer.pid),
                statusText(status));
        return status;
    }
    logLine(kProgram, "registered %s (pid %d)", shown.c_str(), static_cast<int>(peer.pid));
    return reply->writeInt32(static_cast<int32_t>(peer.id));
}

status_t Server::doFind(Peer& peer, Parcel& data, uint32_t flags, Parcel* reply, UniqueFd* fd) {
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
    if (hostId != peer.id &&
        ((flags & directory::kFindNewLink) != 0 || peer.links.count(hostId) == 0)) {
        auto it = mPeers.find(hostId);
        if (it == mPeers.end()) {
            return DEAD_PEER;
        }
        Peer& host = *it->second;
        if (host.stream.pendingFds() >= kMaxPendingLinksPerHost) {
            return OVER_LIMIT;
        }
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) {
            return OVER_LIMIT;
        }
        UniqueFd hostEnd(pair[0]);
        fd->reset(pair[1]);
        FrameHeader attach{kAttach, 0, 1, 0, 0};
        if (host.stream.send(attach, nullptr, std::move(hostEnd)) != OK) {
            fd->reset();
            drop(hostId, nullptr);
            return DEAD_PEER;
        }
        account(host);
        watch(host);
        peer.links.insert(hostId);
    }
    reply->writeInt32(static_cast<int32_t>(hostId));
    return reply->writeInt32(static_cast<int32_t>(object));
}

void Server::account(Peer& peer) {
    size_t now = peer.stream.pendingOutput() + peer.stream.pendingInput();
    User& user = mUsers[peer.uid];
    user.pendingBytes = user.pendingBytes - peer.accounted + now;
    peer.accounted = now;
    if (user.pendingBytes <= kMaxPendingBytesPerUser && !mPaused.empty()) {
        // The user is under its share again: read its paused peers.
        for (auto it = mPaused.begin(); it != mPaused.end();) {
            auto p = mPeers.find(*it);
            if (p == mPeers.end()) {
                it = mPaused.erase(it);
            } else if (p->second->uid == peer.uid) {
                it = mPaused.erase(it);
                watch(*p->second);
            } else {
                ++it;
            }
        }
    }
}

void Server::watch(Peer& peer) {
    // With output waiting, only writability matters: the next request is
    // not read until the reply is out. A paused peer waits for its user.
    uint32_t events = 0;
    if (peer.stream.pendingOutput() > 0) {
        events = EPOLLOUT;
    } else if (mPaused.count(peer.id) == 0) {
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
    if (why != nullptr) {
        logLine(kProgram, "dropped pid %d: %s", static_cast<int>(peer.pid), why);
    }
    // Always asked: a refused registration may have left an empty entry.
    std::vector<String16> names = mRegistry.removeHost(peer.id);
    if (!names.empty()) {
        logLine(kProgram, "removed %zu names of pid %d: connection closed", names.size(),
                static_cast<int>(peer.pid));
    }
    User& user = mUsers[peer.uid];
    user.pendingBytes -= peer.accounted;
    if (--user.connections == 0) {
        mUsers.erase(peer.uid);
    }
    mPaused.erase(id);
    ::epoll_ctl(mEpoll.get(), EPOLL_CTL_DEL, peer.stream.fd(), nullptr);
    mPeers.erase(it);
}

int runDirectory(const ServerOptions& options, bool (*ready)()) {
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

}  // namespace kestle
