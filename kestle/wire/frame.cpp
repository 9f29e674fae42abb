#include "kestle/wire/frame.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "kestle/wire/limits.h"

namespace kestle {

void encodeHeader(const FrameHeader& h, uint8_t* out) {
    const uint32_t words[5] = {h.kind, h.a, h.b, h.c, h.size};
    for (int w = 0; w < 5; ++w) {
        for (int i = 0; i < 4; ++i) {
            out[4 * w + i] = static_cast<uint8_t>(words[w] >> (8 * i));
        }
    }
}

FrameHeader decodeHeader(const uint8_t* in) {
    uint32_t words[5];
    for (int w = 0; w < 5; ++w) {
        words[w] = 0;
        for (int i = 0; i < 4; ++i) {
            words[w] |= static_cast<uint32_t>(in[4 * w + i]) << (8 * i);
        }
    }
    return FrameHeader{words[0], words[1], words[2], words[3], words[4]};
}

namespace {

// One sendmsg of the iovecs, with the descriptor when given. Returns bytes
// written, 0 when the socket is full, -1 when the peer is gone.
ssize_t sendSome(int sock, iovec* iov, int iovCount, int passFd) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(iovCount);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (passFd >= 0) {
        std::memset(control, 0, sizeof control);
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(cmsg), &passFd, sizeof(int));
    }
    for (;;) {
        ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
        if (n >= 0) {
            return n;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

}  // namespace

status_t FrameStream::send(const FrameHeader& header, const uint8_t* payload, UniqueFd fd) {
    uint8_t head[kFrameHeaderSize];
    encodeHeader(header, head);
    size_t total = kFrameHeaderSize + header.size;
    size_t written = 0;
    if (mOut.empty()) {
        // The common case: nothing queued, so write straight from the
        // caller's buffers without a copy.
        iovec iov[2] = {{head, kFrameHeaderSize}, {const_cast<uint8_t*>(payload), header.size}};
        ssize_t n = sendSome(mFd.get(), iov, header.size > 0 ? 2 : 1, fd.get());
        if (n < 0) {
            return DEAD_PEER;
        }
        if (n > 0) {
            fd.reset();  // it went with the first byte
        }
        written = static_cast<size_t>(n);
        if (written == total) {
            return OK;
        }
    }
    Chunk chunk;
    chunk.bytes.reserve(total - written);
    if (written < kFrameHeaderSize) {
        chunk.bytes.append(reinterpret_cast<const char*>(head) + written,
                           kFrameHeaderSize - written);
        written = kFrameHeaderSize;
    }
    chunk.bytes.append(reinterpret_cast<const char*>(payload) + (written - kFrameHeaderSize),
                       total - written);
    chunk.fd = std::move(fd);
    mPendingFds += chunk.fd.valid() ? 1 : 0;
    mPendingBytes += chunk.bytes.size();
    mOut.push_back(std::move(chunk));
    return flush();
}

status_t FrameStream::writeChunk(Chunk& chunk) {
    iovec iov{chunk.bytes.data() + chunk.offset, chunk.bytes.size() - chunk.offset};
    ssize_t n = sendSome(mFd.get(), &iov, 1, chunk.fd.get());
    if (n < 0) {
        return DEAD_PEER;
    }
    if (n > 0 && chunk.fd.valid()) {
        chunk.fd.reset();
        --mPendingFds;
    }
    chunk.offset += static_cast<size_t>(n);
    mPendingBytes -= static_cast<size_t>(n);
    return OK;
}

status_t FrameStream::flush() {
    while (!mOut.empty()) {
        Chunk& chunk = mOut.front();
        size_t before = chunk.offset;
        status_t status = writeChunk(chunk);
        if (status != OK) {
            return status;
        }
        if (chunk.offset < chunk.bytes.size()) {
            if (chunk.offset == before) {
                return OK;  // the socket is full; the event loop waits for it
            }
            continue;
        }
        mOut.pop_front();
    }
    return OK;
}

status_t FrameStream::receive() {
    // Room for the frame being read, and at least 4 KiB so that a small
    // frame and its header come in one read.
    size_t want = mNeed > pendingInput() ? mNeed - pendingInput() : 0;
    if (want < 4096) {
        want = 4096;
    }
    if (mInStart > 0 && mIn.size() - mInEnd < want) {
        std::memmove(mIn.data(), mIn.data() + mInStart, pendingInput());
        mInEnd -= mInStart;
        mInStart = 0;
    }
    if (mIn.size() - mInEnd < want) {
        mIn.resize(mInEnd + want);
    }

    iovec iov{mIn.data() + mInEnd, mIn.size() - mInEnd};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxQueuedFds)];
    if (mAcceptFds) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    ssize_t n;
    do {
        n = ::recvmsg(mFd.get(), &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return OK;
        }
        return DEAD_PEER;
    }

    status_t status = OK;
    if (mAcceptFds) {
        // Take ownership of every descriptor first, so none leaks whatever
        // happens next.
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
                continue;
            }
            size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int received;
                std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                mFds.emplace_back(received);
            }
        }
        if ((msg.msg_flags & MSG_CTRUNC) != 0 || mFds.size() > kMaxQueuedFds) {
            status = PROTOCOL_ERROR;
        }
    }
    if (n == 0) {
        return DEAD_PEER;
    }
    mInEnd += static_cast<size_t>(n);
    return status;
}

status_t FrameStream::next(Frame* frame, bool* got) {
    *got = false;
    if (pendingInput() < kFrameHeaderSize) {
        mNeed = kFrameHeaderSize;
        return OK;
    }
    const uint8_t* at = mIn.data() + mInStart;
    FrameHeader header = decodeHeader(at);
    if (header.kind != kTransaction && header.kind != kReply && header.kind != kAttach) {
        return PROTOCOL_ERROR;
    }
    if (header.size > kMaxFramePayload) {
        return PROTOCOL_ERROR;
    }
    size_t fds = header.kind == kTransaction ? 0 : header.b;
    if (fds > 1 || (header.kind == kAttach && fds != 1)) {
        return PROTOCOL_ERROR;
    }
    mNeed = kFrameHeaderSize + header.size;
    if (pendingInput() < mNeed) {
        return OK;
    }
    frame->fd.reset();
    if (fds == 1) {
        // The descriptor came with the frame's first byte, which has been read.
        if (mFds.empty()) {
            return PROTOCOL_ERROR;
        }
        frame->fd = std::move(mFds.front());
        mFds.pop_front();
    }
    frame->header = header;
    frame->payload = at + kFrameHeaderSize;
    mInStart += mNeed;
    mNeed = kFrameHeaderSize;
    if (mInStart == mInEnd) {
        mInStart = mInEnd = 0;
    }
    *got = true;
    return OK;
}

void FrameStream::trim() {
    // An idle connection keeps no large buffer after one large frame.
    if (mInStart == mInEnd && mIn.size() > kKeptBuffer) {
        std::vector<uint8_t>().swap(mIn);
        mInStart = mInEnd = 0;
    }
}

}  // namespace kestle
