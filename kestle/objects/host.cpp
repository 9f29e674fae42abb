#include "kestle/objects/host.h"

#include <fcntl.h>
#include <sys/epoll.h>

#include <cerrno>
#include <memory>

namespace kestle {

namespace {

class Loop {
  public:
    Loop(Connection& directory, const std::vector<sp<LocalKestle>>& objects)
        : mDirectory(directory), mObjects(objects) {}

    status_t run();

  private:
    struct Link {
        explicit Link(UniqueFd fd) : stream(std::move(fd), false) {}
        FrameStream stream;
        bool wantsOutput = false;
    };

    void adopt(UniqueFd fd);
    void drop(int fd);
    // Answers every whole frame the link has read, as far as its output
    // allows. False when the link must go.
    bool serve(Link& link);
    void watch(Link& link);

    Connection& mDirectory;
    const std::vector<sp<LocalKestle>>& mObjects;
    UniqueFd mEpoll;
    std::unordered_map<int, std::unique_ptr<Link>> mLinks;
};

status_t Loop::run() {
    mEpoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!mEpoll.valid()) {
        return UNKNOWN_ERROR;
    }
    FrameStream& dir = mDirectory.stream();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = dir.fd();
    if (::epoll_ctl(mEpoll.get(), EPOLL_CTL_ADD, dir.fd(), &ev) < 0) {
        return UNKNOWN_ERROR;
    }
    // The directory's stream is blocking for the calls made on it; the loop
    // only reads it when epoll says there is something to read.
    for (UniqueFd& fd : mDirectory.takeAttached()) {
        adopt(std::move(fd));
    }
    for (;;) {
        // Frames that came in with an earlier read are handled first.
        for (;;) {
            Frame frame;
            bool got = false;
            if (dir.next(&frame, &got) != OK) {
                return PROTOCOL_ERROR;
            }
            if (!got) {
                break;
            }
            if (frame.header.kind != kAttach) {
                return PROTOCOL_ERROR;
            }
            adopt(std::move(frame.fd));
        }
        epoll_event events[64];
        int n = ::epoll_wait(mEpoll.get(), events, 64, -1);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return UNKNOWN_ERROR;
        }
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == dir.fd()) {
                status_t status = dir.receive();
                if (status != OK) {
                    return status;
                }
                continue;
            }
            auto it = mLinks.find(fd);
            if (it == mLinks.end()) {
                continue;
            }
            Link& link = *it->second;
            bool alive = true;
            if (link.stream.pendingOutput() > 0) {
                alive = link.stream.flush() == OK;  // fails at once on a closed peer
            }
            if (alive && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 &&
                link.stream.pendingOutput() == 0) {
                alive = link.stream.receive() == OK;
            }
            if (alive) {
                alive = serve(link);
            }
            if (alive) {
                watch(link);
            } else {
                drop(fd);
            }
        }
    }
}

void Loop::adopt(UniqueFd fd) {
    int raw = fd.get();
    int flags = ::fcntl(raw, F_GETFL);
    if (flags < 0 || ::fcntl(raw, F_SETFL, flags | O_NONBLOCK) < 0) {
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = raw;
    if (::epoll_ctl(mEpoll.get(), EPOLL_CTL_ADD, raw, &ev) < 0) {
        return;
    }
    mLinks.emplace(raw, std::make_unique<Link>(std::move(fd)));
}

void Loop::drop(int fd) {
    ::epoll_ctl(mEpoll.get(), EPOLL_CTL_DEL, fd, nullptr);
    mLinks.erase(fd);
}

bool Loop::serve(Link& link) {
    // While a reply waits to be written, the next request stays unread, so
    // a client that does not read holds at most one reply here.
    while (link.stream.pendingOutput() == 0) {
        Frame frame;
        bool got = false;
        if (link.stream.next(&frame, &got) != OK) {
            return false;
        }
        if (!got) {
            link.stream.trim();
            return true;
        }
        if (frame.header.kind != kTransaction) {
            return false;
        }
        Parcel data;
        data.setData(frame.payload, frame.header.size);
        Parcel reply;
        status_t status;
        if (frame.header.a < mObjects.size()) {
            status = mObjects[frame.header.a]->invoke(frame.header.b, data, &reply, frame.header.c);
        } else {
            status = BAD_ARGUMENT;
        }
        if (reply.error() != OK) {
            status = reply.error();
            reply.clear();
        }
        FrameHeader header{kReply, static_cast<uint32_t>(status), 0, 0,
                           static_cast<uint32_t>(reply.dataSize())};
        if (link.stream.send(header, reply.data()) != OK) {
            return false;
        }
    }
    return true;
}

void Loop::watch(Link& link) {
    bool wants = link.stream.pendingOutput() > 0;
    if (wants == link.wantsOutput) {
        return;
    }
    link.wantsOutput = wants;
    epoll_event ev{};
    // Waiting to write, it does not read, so a stalled reader cannot make
    // the host queue replies.
    ev.events = wants ? EPOLLOUT : EPOLLIN;
    ev.data.fd = link.stream.fd();
    ::epoll_ctl(mEpoll.get(), EPOLL_CTL_MOD, link.stream.fd(), &ev);
}

}  // namespace

status_t Host::run(Connection& directory, const std::vector<sp<LocalKestle>>& objects) {
    Loop loop(directory, objects);
    return loop.run();
}

}  // namespace kestle
