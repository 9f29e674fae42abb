#include "kestle/wire/frame.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kestle/base/standard_fds.h"
#include "kestle/wire/byte_order.h"
#include "kestle/wire/limits.h"

namespace kestle {

void encodeHeader(const FrameHeader& h, uint8_t* out) {
    putU32(out, h.kind);
    for (int w = 0; w < 3; ++w) {
        putU32(out + 4 + 4 * w, h.words[w]);
    }
    putU32(out + 16, h.size);
}

FrameHeader decodeHeader(const uint8_t* in) {
    return FrameHeader{
            getU32(in), {getU32(in + 4), getU32(in + 8), getU32(in + 12)}, getU32(in + 16)};
}

void encodeAttach(const CallerIdentity& caller, uint8_t out[kAttachPayloadSize]) {
    putU32(out, static_cast<uint32_t>(caller.uid));
    putU32(out + 4, static_cast<uint32_t>(caller.gid));
    putU32(out + 8, static_cast<uint32_t>(caller.pid));
}

void encodeContext(const ChainContext& context, uint8_t out[kCallContextSize]) {
    putU32(out, static_cast<uint32_t>(context.chain));
    putU32(out + 4, static_cast<uint32_t>(context.chain >> 32));
    const uint64_t deadline = static_cast<uint64_t>(context.deadlineNs);
    putU32(out + 8, static_cast<uint32_t>(deadline));
    putU32(out + 12, static_cast<uint32_t>(deadline >> 32));
    putU32(out + 16, context.hops);
    putU32(out + 20, static_cast<uint32_t>(context.origin.uid));
    putU32(out + 24, static_cast<uint32_t>(context.origin.gid));
    putU32(out + 28, static_cast<uint32_t>(context.origin.pid));
}

ChainContext decodeContext(const uint8_t* in) {
    ChainContext context;
    context.chain = getU32(in) | static_cast<uint64_t>(getU32(in + 4)) << 32;
    context.deadlineNs =
            static_cast<int64_t>(getU32(in + 8) | static_cast<uint64_t>(getU32(in + 12)) << 32);
    context.hops = getU32(in + 16);
    context.origin.uid = static_cast<uid_t>(getU32(in + 20));
    context.origin.gid = static_cast<gid_t>(getU32(in + 24));
    context.origin.pid = static_cast<pid_t>(getU32(in + 28));
    return context;
}

void encodeTraceAsk(const TraceAsk& ask, uint8_t out[kTraceAttachPayloadSize]) {
    encodeAttach(ask.tracer, out);
    putU32(out + 12, ask.object);
    putU32(out + 16, ask.bytes);
}

Attachment takeAttachment(Frame& frame) {
    Attachment attachment;
    attachment.fd = std::move(frame.fd);
    if (frame.header.kind == kTraceAttach) {
        attachment.trace = true;
        attachment.ask.tracer.uid = static_cast<uid_t>(getU32(frame.payload));
        attachment.ask.tracer.gid = static_cast<gid_t>(getU32(frame.payload + 4));
        attachment.ask.tracer.pid = static_cast<pid_t>(getU32(frame.payload + 8));
        attachment.ask.object = getU32(frame.payload + 12);
        attachment.ask.bytes = getU32(frame.payload + 16);
        return attachment;
    }
    attachment.caller.uid = static_cast<uid_t>(getU32(frame.payload));
    attachment.caller.gid = static_cast<gid_t>(getU32(frame.payload + 4));
    attachment.caller.pid = static_cast<pid_t>(getU32(frame.payload + 8));
    return attachment;
}

void refuseLink(UniqueFd link) {
    if (!link.valid()) {
        return;
    }
    FrameStream refused(std::move(link), false);
    refused.sendWithoutWaiting();
    refused.send(FrameHeader::reply(OVER_LIMIT, 0, 0), nullptr);
}

namespace {

// One sendmsg of the iovecs, with the descriptor when given. Returns bytes
// written, 0 when the socket is full, -1 when the peer is gone.
ssize_t sendSome(int sock, iovec* iov, int iovCount, int passFd, int flags) {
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
        ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL | flags);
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
        ssize_t n = sendSome(mFd.get(), iov, header.size > 0 ? 2 : 1, fd.get(), mSendFlags);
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
    keep(head, nullptr, 0, payload, header.size, written, std::move(fd));
    return flush();
}

status_t FrameStream::send(const FrameHeader& header, const uint8_t* prefix, size_t prefixSize,
                           const uint8_t* payload) {
    uint8_t head[kFrameHeaderSize];
    encodeHeader(header, head);
    const size_t rest = header.size - prefixSize;
    size_t written = 0;
    if (mOut.empty()) {
        iovec iov[3] = {{head, kFrameHeaderSize},
                        {const_cast<uint8_t*>(prefix), prefixSize},
                        {const_cast<uint8_t*>(payload), rest}};
        ssize_t n = sendSome(mFd.get(), iov, rest > 0 ? 3 : 2, -1, mSendFlags);
        if (n < 0) {
            return DEAD_PEER;
        }
        written = static_cast<size_t>(n);
        if (written == kFrameHeaderSize + header.size) {
            return OK;
        }
    }
    keep(head, prefix, prefixSize, payload, header.size, written, UniqueFd());
    return flush();
}

void FrameStream::hold(const FrameHeader& header, const uint8_t* payload, UniqueFd fd) {
    uint8_t head[kFrameHeaderSize];
    encodeHeader(header, head);
    keep(head, nullptr, 0, payload, header.size, 0, std::move(fd));
}

void FrameStream::keep(const uint8_t* head, const uint8_t* prefix, size_t prefixSize,
                       const uint8_t* payload, size_t size, size_t written, UniqueFd fd) {
    // The frame's bytes in order, as one run: header, prefix, payload.
    const uint8_t* parts[3] = {head, prefix, payload};
    const size_t sizes[3] = {kFrameHeaderSize, prefixSize, size - prefixSize};
    Chunk chunk;
    chunk.bytes.reserve(kFrameHeaderSize + size - written);
    size_t skip = written;
    for (int i = 0; i < 3; ++i) {
        if (skip >= sizes[i]) {
            skip -= sizes[i];
            continue;
        }
        chunk.bytes.append(reinterpret_cast<const char*>(parts[i]) + skip, sizes[i] - skip);
        skip = 0;
    }
    chunk.fd = std::move(fd);
    mPendingFds += chunk.fd.valid() ? 1 : 0;
    mPendingBytes += chunk.bytes.size();
    mOut.push_back(std::move(chunk));
}

status_t FrameStream::flush() {
    // Kept frames go out together, so that the peer wakes once for all of
    // them; a descriptor goes with the first byte of its frame, so a frame
    // that carries one begins a write of its own.
    constexpr size_t kGathered = 16;
    while (!mOut.empty()) {
        iovec iov[kGathered];
        size_t count = 0;
        for (const Chunk& chunk : mOut) {
            if (count == kGathered || (count > 0 && chunk.fd.valid())) {
                break;
            }
            iov[count++] = {const_cast<char*>(chunk.bytes.data()) + chunk.offset,
                            chunk.bytes.size() - chunk.offset};
        }
        Chunk& first = mOut.front();
        ssize_t n = sendSome(mFd.get(), iov, static_cast<int>(count), first.fd.get(), mSendFlags);
        if (n < 0) {
            return DEAD_PEER;
        }
        if (n == 0) {
            return OK;  // the socket is full; the event loop waits for it
        }
        if (first.fd.valid()) {
            first.fd.reset();
            --mPendingFds;
        }
        size_t left = static_cast<size_t>(n);
        mPendingBytes -= left;
        while (left > 0) {
            Chunk& chunk = mOut.front();
            const size_t rest = chunk.bytes.size() - chunk.offset;
            if (left < rest) {
                chunk.offset += left;
                break;
            }
            left -= rest;
            mOut.pop_front();
        }
    }
    return OK;
}

status_t FrameStream::receive() {
    // Room for the frame being read, within the bounds kMinReadBytes and
    // kKeptInputBytes say why.
    size_t want = mNeed > pendingInput() ? mNeed - pendingInput() : 0;
    want = std::max(std::min(want, std::max(pendingInput(), kKeptInputBytes)), kMinReadBytes);
    if (mInSize - mInEnd < want) {
        const size_t pending = pendingInput();
        if (mInStart > 0) {
            std::memmove(mIn.get(), mIn.get() + mInStart, pending);
            mInStart = 0;
            mInEnd = pending;
        }
        if (mInSize - pending < want) {
            // Grown in place where the allocator can, and left
            // uninitialised: only what the socket writes is touched.
            void* bigger = std::realloc(mIn.get(), pending + want);
            if (bigger == nullptr) {
                return UNKNOWN_ERROR;
            }
            (void)mIn.release();
            mIn.reset(static_cast<uint8_t*>(bigger));
            mInSize = pending + want;
        }
    }

    iovec iov{mIn.get() + mInEnd, mInSize - mInEnd};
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
        n = ::recvmsg(mFd.get(), &msg, MSG_CMSG_CLOEXEC | mReceiveFlags);
    } while (n < 0 && errno == EINTR);
    // With descriptors the kernel ends a read where they come, full or not.
    mDrained = n < 0 || (!mAcceptFds && n < static_cast<ssize_t>(iov.iov_len));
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
        size_t received = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
                continue;
            }
            size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                // A link installed at 0-2 would take a program's output;
                // one that cannot be moved is lost in its place.
                mFds.emplace_back(aboveStandardDescriptors(fd));
                ++received;
            }
        }
        if ((msg.msg_flags & MSG_CTRUNC) != 0) {
            // The kernel hands over the descriptors of one sendmsg per
            // read, and installs what it can: the rest it closes. With one
            // descriptor a frame, none received means that one was lost,
            // most likely because this process is out of descriptors. Its
            // place is kept so that its frame comes without it and the
            // frames after still get theirs; any other loss means a peer
            // that passes more than the protocol does.
            if (received == 0) {
                mFds.emplace_back();
            } else {
                status = PROTOCOL_ERROR;
            }
        }
        if (mFds.size() > kMaxQueuedFds) {
            status = PROTOCOL_ERROR;
        }
    }
    if (n == 0) {
        return DEAD_PEER;
    }
    mInEnd += static_cast<size_t>(n);
    return status;
}

status_t FrameStream::check(FrameHeader* header, bool* whole) {
    *whole = false;
    if (pendingInput() < kFrameHeaderSize) {
        mNeed = kFrameHeaderSize;
        return OK;
    }
    *header = decodeHeader(mIn.get() + mInStart);
    switch (header->kind) {
        case kTransaction:
        case kReply:
        case kAttach:
        case kTraceAttach:
            if (header->size > kMaxFramePayload) {
                return PROTOCOL_ERROR;
            }
            break;
        case kChainCall:
            if (header->size < kCallContextSize ||
                header->size - kCallContextSize > kMaxFramePayload) {
                return PROTOCOL_ERROR;
            }
            break;
        default:
            return PROTOCOL_ERROR;
    }
    size_t fds = header->fds();
    if (fds > 1 || (header->kind == kAttach && (fds != 1 || header->size != kAttachPayloadSize)) ||
        (header->kind == kTraceAttach && (fds != 1 || header->size != kTraceAttachPayloadSize))) {
        return PROTOCOL_ERROR;
    }
    mNeed = kFrameHeaderSize + header->size;
    *whole = pendingInput() >= mNeed;
    return OK;
}

status_t FrameStream::peek(FrameHeader* header, const uint8_t** payload, bool* got) {
    status_t status = check(header, got);
    if (status == OK && *got) {
        *payload = mIn.get() + mInStart + kFrameHeaderSize;
    }
    return status;
}

status_t FrameStream::next(Frame* frame, bool* got) {
    *got = false;
    FrameHeader header;
    bool whole = false;
    if (status_t status = check(&header, &whole); status != OK || !whole) {
        return status;
    }
    const uint8_t* at = mIn.get() + mInStart;
    frame->fd.reset();
    if (header.fds() == 1) {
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
    // An idle connection keeps no more than one read's buffer.
    if (mInStart == mInEnd && mInSize > kMinReadBytes) {
        mIn.reset();
        mInSize = 0;
        mInStart = mInEnd = 0;
    }
}

}  // namespace kestle
