// A directory that misbehaves on purpose, for tests of the clients' side.
//
// It listens on a socket in a folder of its own and speaks the frame format
// and the directory's codes. It greets as the real directory does (or, when
// asked, one byte at a time, without end) and answers every other request
// as the test's handler says. It serves one connection at a time on a
// thread of its own, until it goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kestle/Parcel.h"
#include "kestle/wire/frame.h"
#include "kestle/wire/protocol.h"
#include "tests/support/harness.h"

namespace kestle::test {

// A listening Unix socket at `path`; `backlog` connections may wait.
inline UniqueFd listenUnix(const std::string& path, int backlog = 16) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        return UniqueFd();
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd.get(), backlog) != 0) {
        return UniqueFd();
    }
    return fd;
}

class FakeDirectory {
  public:
    struct Answer {
        status_t status = OK;
        Parcel reply;
        bool hangUp = false;     // close the connection instead of answering
        UniqueFd fd;             // passed with the reply, as a find's new link is
        size_t attachFirst = 0;  // attach frames sent ahead of it, a descriptor each
    };
    // Called on the fake's thread, one request after another.
    using Handler = std::function<Answer(uint32_t code, const Parcel& data)>;

    // greetSlowly: the greeting's reply announces 64 KiB and comes one byte
    // a second, so it never ends while anyone waits for it. greeter, when
    // given, answers the greeting instead.
    explicit FakeDirectory(Handler handler, bool greetSlowly = false, Handler greeter = nullptr)
        : mSocket(mDir.file("directory")),
          mHandler(std::move(handler)),
          mGreeter(std::move(greeter)),
          mGreetSlowly(greetSlowly),
          mListen(listenUnix(mSocket)) {
        if (::pipe2(mStop, O_CLOEXEC) == 0 && mListen.valid()) {
            mThread = std::thread([this] { serve(); });
        }
    }
    ~FakeDirectory() {
        if (mThread.joinable()) {
            ssize_t ignored = ::write(mStop[1], "x", 1);
            (void)ignored;
            mThread.join();
        }
        ::close(mStop[0]);
        ::close(mStop[1]);
    }
    FakeDirectory(const FakeDirectory&) = delete;
    FakeDirectory& operator=(const FakeDirectory&) = delete;

    bool running() const { return mThread.joinable(); }
    const std::string& socket() const { return mSocket; }
    std::string env() const { return "KESTLE_DIRECTORY=" + mSocket; }

  private:
    // Waits until `fd` is readable (true) or the fake is stopped (false);
    // with timeoutMs >= 0, also true when that much time passes first.
    bool waitOn(int fd, int timeoutMs = -1) {
        pollfd p[2] = {{fd, POLLIN, 0}, {mStop[0], POLLIN, 0}};
        int ready;
        do {
            ready = ::poll(p, 2, timeoutMs);
        } while (ready < 0 && errno == EINTR);
        return ready >= 0 && p[1].revents == 0;
    }

    void serve() {
        while (waitOn(mListen.get())) {
            UniqueFd peer(::accept4(mListen.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (peer.valid()) {
                FrameStream stream(std::move(peer), false);
                converse(stream);
            }
        }
    }

    // Answers what the peer sends until it goes, the handler hangs up or
    // the fake is stopped.
    void converse(FrameStream& stream) {
        for (;;) {
            Frame frame;
            bool got = false;
            if (stream.next(&frame, &got) != OK) {
                return;
            }
            if (!got) {
                if (!waitOn(stream.fd()) || stream.receive() != OK) {
                    return;
                }
                continue;
            }
            Parcel data;
            data.setData(frame.payload, frame.header.size);
            Answer answer;
            if (frame.header.code() == directory::kHello) {
                if (mGreetSlowly) {
                    trickle(stream.fd());
                    return;
                }
                if (mGreeter) {
                    answer = mGreeter(frame.header.code(), data);
                } else {
                    answer.reply.writeInt32(directory::kProtocolVersion);
                }
            } else {
                answer = mHandler(frame.header.code(), data);
            }
            if (answer.hangUp) {
                return;
            }
            for (size_t i = 0; i < answer.attachFirst; ++i) {
                uint8_t caller[kAttachPayloadSize];
                encodeAttach(CallerIdentity{0, 0, 1}, caller);
                status_t sent = stream.send(FrameHeader::attach(), caller,
                                            UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
                while (sent == OK && stream.pendingOutput() > 0) {
                    sent = stream.flush();
                }
                if (sent != OK) {
                    return;
                }
            }
            FrameHeader header = FrameHeader::reply(answer.status, answer.fd.valid() ? 1u : 0u,
                                                    static_cast<uint32_t>(answer.reply.dataSize()));
            status_t status = stream.send(header, answer.reply.data(), std::move(answer.fd));
            while (status == OK && stream.pendingOutput() > 0) {
                status = stream.flush();
            }
            if (status != OK) {
                return;
            }
        }
    }

    // A reply that comes one byte a second until the peer goes: each byte
    // well inside any per-wait bound of 5 s.
    void trickle(int fd) {
        std::vector<uint8_t> bytes(kFrameHeaderSize + 64 * 1024, 0);
        encodeHeader(FrameHeader::reply(OK, 0, 64 * 1024), bytes.data());
        for (uint8_t byte : bytes) {
            if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) {
                return;
            }
            // The peer closing (or writing) ends it early, as does the stop.
            pollfd p[2] = {{fd, POLLIN, 0}, {mStop[0], POLLIN, 0}};
            if (::poll(p, 2, 1000) != 0) {
                return;
            }
        }
    }

    TempDir mDir;
    std::string mSocket;
    Handler mHandler;
    Handler mGreeter;
    bool mGreetSlowly;
    UniqueFd mListen;
    int mStop[2] = {-1, -1};
    std::thread mThread;
};

// One page of a listing, laid out as the directory writes it.
inline FakeDirectory::Answer listPage(const std::vector<std::u16string>& names, int32_t follows) {
    FakeDirectory::Answer answer;
    answer.reply.writeInt32(static_cast<int32_t>(names.size()));
    for (const std::u16string& name : names) {
        answer.reply.writeString16(String16(name));
    }
    answer.reply.writeInt32(follows);
    return answer;
}

}  // namespace kestle::test
