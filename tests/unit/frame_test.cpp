// Framing over a real socket pair: frames cut anywhere, frames the socket
// cannot take at once, descriptors and their place in the stream, and
// headers that are no frame.
#include "kestle/wire/frame.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kestle/wire/limits.h"

namespace kestle {
namespace {

// What FrameStream::receive reports when the kernel cut the descriptors
// that came with a read (MSG_CTRUNC). Kept in one place: how a stream
// reports this may change, while the rest (no leak, nothing handed out as
// a frame's descriptor) may not.
constexpr status_t kTruncatedDescriptorsStatus = PROTOCOL_ERROR;

struct SocketPair {
    UniqueFd a, b;
};

SocketPair socketPair() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void setNonBlocking(int fd) {
    ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
}

std::string wireBytes(const FrameHeader& header, const std::string& payload) {
    uint8_t head[kFrameHeaderSize];
    encodeHeader(header, head);
    return std::string(reinterpret_cast<const char*>(head), sizeof head) + payload;
}

std::string pattern(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + seed) & 0xFF);
    }
    return bytes;
}

// One sendmsg of all the bytes, with these descriptors as SCM_RIGHTS.
void sendRaw(int sock, const std::string& bytes, const std::vector<int>& fds = {}) {
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
    if (!fds.empty()) {
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * fds.size());
    }
    ASSERT_EQ(::sendmsg(sock, &msg, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

size_t openDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    size_t count = 0;
    while (dirent* entry = dir != nullptr ? ::readdir(dir) : nullptr) {
        count += entry->d_name[0] != '.';
    }
    if (dir != nullptr) {
        ::closedir(dir);
    }
    return count;
}

bool sameFile(int a, int b) {
    struct stat sa, sb;
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

struct Received {
    FrameHeader header;
    std::string payload;
    UniqueFd fd;
};

// Takes every whole frame read so far; the status of next().
status_t takeFrames(FrameStream& stream, std::vector<Received>* frames) {
    for (;;) {
        Frame frame;
        bool got = false;
        status_t status = stream.next(&frame, &got);
        if (status != OK || !got) {
            return status;
        }
        frames->push_back(
                {frame.header,
                 std::string(reinterpret_cast<const char*>(frame.payload), frame.header.size),
                 std::move(frame.fd)});
    }
}

void expectHeader(const FrameHeader& got, const FrameHeader& want) {
    EXPECT_EQ(got.kind, want.kind);
    EXPECT_EQ(got.words[0], want.words[0]);
    EXPECT_EQ(got.words[1], want.words[1]);
    EXPECT_EQ(got.words[2], want.words[2]);
    EXPECT_EQ(got.size, want.size);
}

// Two frames, the first with a descriptor, come in two pieces cut at every
// offset: inside either header, inside either payload, between the frames.
// Each frame is handed out once it is whole, and not before.
TEST(FrameTest, FramesCutAtEveryOffsetComeOutWhole) {
    const std::string firstPayload = pattern(13, 1);
    const std::string secondPayload = pattern(9, 2);
    const FrameHeader first = FrameHeader::reply(-7, 1, firstPayload.size());
    const FrameHeader second = FrameHeader::transaction(3, 0x5F4E5446, 0, secondPayload.size());
    const std::string bytes = wireBytes(first, firstPayload) + wireBytes(second, secondPayload);
    const size_t firstEnd = kFrameHeaderSize + firstPayload.size();

    for (size_t cut = 1; cut <= bytes.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        SocketPair pair = socketPair();
        setNonBlocking(pair.b.get());
        FrameStream in(std::move(pair.b), true);
        UniqueFd passed(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        std::vector<Received> frames;

        sendRaw(pair.a.get(), bytes.substr(0, cut), {passed.get()});
        ASSERT_EQ(in.receive(), OK);
        ASSERT_EQ(takeFrames(in, &frames), OK);
        EXPECT_EQ(frames.size(), cut >= bytes.size() ? 2u : cut >= firstEnd ? 1u : 0u);
        if (cut < bytes.size()) {
            sendRaw(pair.a.get(), bytes.substr(cut));
            ASSERT_EQ(in.receive(), OK);
            ASSERT_EQ(takeFrames(in, &frames), OK);
        }

        ASSERT_EQ(frames.size(), 2u);
        expectHeader(frames[0].header, first);
        EXPECT_EQ(frames[0].payload, firstPayload);
        EXPECT_TRUE(sameFile(frames[0].fd.get(), passed.get()));
        EXPECT_EQ(::fcntl(frames[0].fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        expectHeader(frames[1].header, second);
        EXPECT_EQ(frames[1].payload, secondPayload);
        EXPECT_FALSE(frames[1].fd.valid());
        EXPECT_EQ(in.pendingInput(), 0u);
    }
}

// A frame larger than the socket takes is kept and finished by flush() as
// the peer reads; so are the frames queued behind it, their descriptors
// with them. Also when the socket is already full before the first frame.
TEST(FrameTest, WhatTheSocketDoesNotTakeIsSentLaterInOrder) {
    const std::string big = pattern(kMaxFramePayload, 3);
    const std::string small = pattern(5, 4);
    for (bool fullBefore : {false, true}) {
        SCOPED_TRACE(fullBefore ? "socket full before the first frame" : "socket empty");
        SocketPair pair = socketPair();
        setNonBlocking(pair.a.get());
        setNonBlocking(pair.b.get());
        const int rawOut = pair.a.get();
        FrameStream out(std::move(pair.a), false);
        FrameStream in(std::move(pair.b), true);
        std::vector<Received> frames;

        std::string filler;
        if (fullBefore) {
            const std::string block(4096, 'f');
            for (ssize_t n; (n = ::send(rawOut, block.data(), block.size(), MSG_NOSIGNAL)) > 0;) {
                filler.append(block.data(), static_cast<size_t>(n));
            }
        }
        UniqueFd passed(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        const FrameHeader bigHeader = FrameHeader::transaction(1, 2, 0, big.size());
        const FrameHeader smallHeader = FrameHeader::reply(OK, 1, small.size());
        ASSERT_EQ(out.send(bigHeader, reinterpret_cast<const uint8_t*>(big.data())), OK);
        EXPECT_GT(out.pendingOutput(), 0u) << "1 MiB fits no socket buffer";
        ASSERT_EQ(out.send(smallHeader, reinterpret_cast<const uint8_t*>(small.data()),
                           UniqueFd(::dup(passed.get()))),
                  OK);
        EXPECT_EQ(out.pendingFds(), 1u);

        // Read the filler off raw, then let the stream take the frames.
        std::string drained;
        for (int round = 0; round < 100000 && drained.size() < filler.size(); ++round) {
            char buffer[65536];
            size_t want = std::min(sizeof buffer, filler.size() - drained.size());
            ssize_t n = ::recv(in.fd(), buffer, want, 0);
            if (n > 0) {
                drained.append(buffer, static_cast<size_t>(n));
            }
            ASSERT_EQ(out.flush(), OK);
        }
        EXPECT_EQ(drained, filler);
        for (int round = 0; round < 100000 && frames.size() < 2; ++round) {
            ASSERT_EQ(in.receive(), OK);
            ASSERT_EQ(takeFrames(in, &frames), OK);
            ASSERT_EQ(out.flush(), OK);
        }
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(out.pendingOutput(), 0u);
        EXPECT_EQ(out.pendingFds(), 0u);
        expectHeader(frames[0].header, bigHeader);
        EXPECT_TRUE(frames[0].payload == big) << "the 1 MiB payload differs";
        EXPECT_FALSE(frames[0].fd.valid());
        expectHeader(frames[1].header, smallHeader);
        EXPECT_EQ(frames[1].payload, small);
        EXPECT_TRUE(sameFile(frames[1].fd.get(), passed.get()));
    }
}

// Reads the peer's bytes raw, never across `at`, and says at which byte
// offset a descriptor came: the byte whose read brought it.
struct DescriptorPlace {
    std::string bytes;
    std::vector<size_t> fdAt;
};

void readRaw(int sock, FrameStream& sender, size_t total, size_t at, DescriptorPlace* place) {
    for (int round = 0; round < 1000000 && place->bytes.size() < total; ++round) {
        size_t offset = place->bytes.size();
        size_t limit = offset < at ? at - offset : offset == at ? 1 : total - offset;
        char buffer[65536];
        iovec iov{buffer, std::min(sizeof buffer, limit)};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(sock, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n > 0) {
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t i = 0; i < count; ++i) {
                    int fd;
                    std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                    ::close(fd);
                    place->fdAt.push_back(offset);
                }
            }
            place->bytes.append(buffer, static_cast<size_t>(n));
        }
        ASSERT_EQ(sender.flush(), OK);
    }
}

// The descriptor goes with the sendmsg that carries its frame's first byte:
// neither earlier (with the bytes of a frame still queued before it) nor
// later, whether the frame goes at once, waits behind another or waits
// for a full socket.
TEST(FrameTest, ADescriptorTravelsWithItsFramesFirstByte) {
    const struct {
        const char* what;
        size_t before;   // payload of a frame without descriptor sent first
        size_t payload;  // payload of the frame with the descriptor
    } cases[] = {
            {"alone", 0, 8},
            {"behind a small frame", 12, 8},
            {"behind a frame the socket cannot take at once", kMaxFramePayload, 8},
            {"on a frame the socket cannot take at once", 0, kMaxFramePayload},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SocketPair pair = socketPair();
        setNonBlocking(pair.a.get());
        setNonBlocking(pair.b.get());
        FrameStream out(std::move(pair.a), false);
        size_t start = 0;
        if (c.before > 0) {
            const std::string first = pattern(c.before, 6);
            ASSERT_EQ(out.send(FrameHeader::transaction(1, 1, 0, first.size()),
                               reinterpret_cast<const uint8_t*>(first.data())),
                      OK);
            start = kFrameHeaderSize + first.size();
        }
        const std::string payload = pattern(c.payload, 5);
        const FrameHeader withFd = FrameHeader::reply(OK, 1, payload.size());
        ASSERT_EQ(out.send(withFd, reinterpret_cast<const uint8_t*>(payload.data()),
                           UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC))),
                  OK);
        DescriptorPlace place;
        const size_t total = start + kFrameHeaderSize + payload.size();
        readRaw(pair.b.get(), out, total, start, &place);
        ASSERT_EQ(place.bytes.size(), total);
        EXPECT_TRUE(place.bytes.substr(start) == wireBytes(withFd, payload));
        EXPECT_EQ(place.fdAt, std::vector<size_t>{start}) << "once, with the first byte";
    }
}

// Held frames go out with the next send or flush in as few writes as the
// descriptors allow, so the peer wakes once for them all. Over a packet
// socket each write is one record, which shows how the bytes were written.
TEST(FrameTest, HeldFramesGoOutTogether) {
    struct Step {
        size_t payload;
        bool fd;
    };
    const struct {
        const char* what;
        std::vector<Step> held;
        bool sendLast;  // the last step is sent; otherwise a flush follows
        std::vector<std::vector<size_t>> records;  // steps in each record
        std::vector<bool> fdIn;                    // whether each record had a descriptor
    } cases[] = {
            {"a greeting and a request", {{4, false}, {20, false}}, true, {{0, 1}}, {false}},
            {"replies held, then flushed",
             {{4, false}, {8, false}, {0, false}},
             false,
             {{0, 1, 2}},
             {false}},
            {"a descriptor begins a write of its own",
             {{4, false}, {8, true}, {0, false}},
             false,
             {{0}, {1, 2}},
             {false, true}},
            {"a descriptor on the first", {{8, true}, {4, false}}, true, {{0, 1}}, {true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
        UniqueFd peer(fds[1]);
        FrameStream out(UniqueFd(fds[0]), false);
        std::vector<std::string> wire;
        for (size_t i = 0; i < c.held.size(); ++i) {
            const std::string payload = pattern(c.held[i].payload, static_cast<unsigned>(i));
            const FrameHeader header = FrameHeader::reply(OK, c.held[i].fd ? 1 : 0, payload.size());
            UniqueFd passed(c.held[i].fd ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : -1);
            const auto* bytes = reinterpret_cast<const uint8_t*>(payload.data());
            if (c.sendLast && i + 1 == c.held.size()) {
                ASSERT_EQ(out.send(header, bytes, std::move(passed)), OK);
            } else {
                out.hold(header, bytes, std::move(passed));
            }
            wire.push_back(wireBytes(header, payload));
        }
        EXPECT_EQ(c.sendLast ? OK : out.flush(), OK);
        EXPECT_EQ(out.pendingOutput(), 0u);
        EXPECT_EQ(out.pendingFds(), 0u);
        for (size_t r = 0; r < c.records.size(); ++r) {
            std::string want;
            for (size_t step : c.records[r]) {
                want += wire[step];
            }
            char buffer[4096];
            iovec iov{buffer, sizeof buffer};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            ssize_t n = ::recvmsg(peer.get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            ASSERT_GT(n, 0) << "record " << r;
            EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), want) << "record " << r;
            cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
            EXPECT_EQ(cmsg != nullptr, c.fdIn[r]) << "record " << r;
            if (cmsg != nullptr) {
                int got;
                std::memcpy(&got, CMSG_DATA(cmsg), sizeof got);
                ::close(got);
            }
        }
        char extra;
        EXPECT_LT(::recv(peer.get(), &extra, 1, MSG_DONTWAIT), 0) << "no more records";
    }
}

// Descriptors the kernel had to cut (more than the stream's control buffer
// holds, in one message) are reported at once and none of them leaks; a
// stream that takes no descriptors reads on, the kernel having dropped
// them, and a frame that says it carries one is then an error.
TEST(FrameTest, DescriptorsTheStreamCannotTake) {
    const size_t atStart = openDescriptors();
    {
        SocketPair pair = socketPair();
        setNonBlocking(pair.b.get());
        FrameStream in(std::move(pair.b), true);
        std::vector<UniqueFd> files;
        std::vector<int> fds;
        for (size_t i = 0; i < kMaxQueuedFds + 1; ++i) {
            files.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            fds.push_back(files.back().get());
        }
        sendRaw(pair.a.get(), wireBytes(FrameHeader::reply(OK, 1, 0), ""), fds);
        files.clear();
        EXPECT_EQ(in.receive(), kTruncatedDescriptorsStatus);
    }
    EXPECT_EQ(openDescriptors(), atStart) << "a descriptor cut by the kernel leaked";

    SocketPair pair = socketPair();
    setNonBlocking(pair.b.get());
    FrameStream in(std::move(pair.b), false);
    UniqueFd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    sendRaw(pair.a.get(), wireBytes(FrameHeader::transaction(1, 2, 0, 0), ""), {file.get()});
    sendRaw(pair.a.get(), wireBytes(FrameHeader::reply(OK, 1, 0), ""), {file.get()});
    file.reset();
    std::vector<Received> frames;
    ASSERT_EQ(in.receive(), OK);
    ASSERT_EQ(in.receive(), OK);
    EXPECT_EQ(takeFrames(in, &frames), PROTOCOL_ERROR) << "a reply whose descriptor is gone";
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_FALSE(frames[0].fd.valid());
    EXPECT_EQ(openDescriptors(), atStart + 2) << "the two ends of the pair, nothing more";
}

// A peer may leave up to kMaxQueuedFds descriptors waiting that no frame
// has claimed yet; one more is a protocol error.
TEST(FrameTest, QueuedDescriptorsAreCapped) {
    for (size_t count : {kMaxQueuedFds, kMaxQueuedFds + 1}) {
        SCOPED_TRACE(std::to_string(count) + " descriptors");
        SocketPair pair = socketPair();
        setNonBlocking(pair.b.get());
        FrameStream in(std::move(pair.b), true);
        UniqueFd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        // Each on a frame that claims none, so none is taken off the queue.
        for (size_t i = 0; i < count; ++i) {
            sendRaw(pair.a.get(), wireBytes(FrameHeader::transaction(1, 2, 0, 0), ""),
                    {file.get()});
        }
        // A read stops after the message that brought descriptors.
        size_t accepted = 0;
        status_t status = OK;
        while (accepted < count && (status = in.receive()) == OK) {
            ++accepted;
        }
        EXPECT_EQ(accepted, std::min(count, kMaxQueuedFds));
        EXPECT_EQ(status, count > kMaxQueuedFds ? PROTOCOL_ERROR : OK);
    }
}

// A header that is no frame is refused as soon as the header is there,
// before any of the payload it announces; the rows marked ok are the
// limits that still pass and wait for their payload.
TEST(FrameTest, MalformedHeadersAreRefusedBeforeThePayload) {
    const uint32_t tooLarge = static_cast<uint32_t>(kMaxFramePayload) + 1;
    const uint32_t max = static_cast<uint32_t>(kMaxFramePayload);
    const struct {
        const char* what;
        FrameHeader header;
        bool ok;
    } cases[] = {
            {"kind 0", {0, {0, 0, 0}, 4}, false},
            {"kind byte-swapped", {0x4B54584E, {0, 0, 0}, 4}, false},
            {"kind in lower case", {0x6E78746B, {0, 0, 0}, 4}, false},
            {"transaction over the limit", FrameHeader::transaction(0, 1, 0, tooLarge), false},
            {"transaction of size 0xffffffff", FrameHeader::transaction(0, 1, 0, 0xFFFFFFFF),
             false},
            {"transaction at the limit", FrameHeader::transaction(0, 1, 0, max), true},
            {"transaction with any words", {kTransaction, {~0u, ~0u, ~0u}, 4}, true},
            {"reply over the limit", FrameHeader::reply(OK, 0, tooLarge), false},
            {"reply at the limit", FrameHeader::reply(OK, 0, max), true},
            {"reply with 2 descriptors", FrameHeader::reply(OK, 2, 4), false},
            {"reply with 0xffffffff descriptors", FrameHeader::reply(OK, 0xFFFFFFFF, 4), false},
            {"attach", FrameHeader::attach(), true},
            {"attach over the limit", {kAttach, {0, 1, 0}, tooLarge}, false},
            {"attach of another size", {kAttach, {0, 1, 0}, 4}, false},
            {"attach without its descriptor", {kAttach, {0, 0, 0}, 4}, false},
            {"attach with 2 descriptors", {kAttach, {0, 2, 0}, 4}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SocketPair pair = socketPair();
        setNonBlocking(pair.b.get());
        FrameStream in(std::move(pair.b), true);
        sendRaw(pair.a.get(), wireBytes(c.header, ""));
        ASSERT_EQ(in.receive(), OK);
        Frame frame;
        bool got = true;
        EXPECT_EQ(in.next(&frame, &got), c.ok ? OK : PROTOCOL_ERROR);
        EXPECT_FALSE(got) << "no payload has come";
    }
}

}  // namespace
}  // namespace kestle
