// Framing of the byte stream between two kestle processes.
//
// Each frame is a 20-byte header of five little-endian 32-bit words,
//   kind, three words whose meaning depends on the kind, payload size,
// followed by the payload (one parcel, at most kMaxFramePayload bytes).
//   kTransaction: object, code, flags
//   kChainCall:   object, code, flags; payload: a ChainContext, then the parcel
//   kReply:       status, descriptors passed (0 or 1), 0
//   kAttach:      0,      1,                           0; payload: the CallerIdentity
//   kTraceAttach: 0,      1,                           0; payload: TraceAsk
// A descriptor travels as SCM_RIGHTS on the sendmsg that starts its frame.
//
// FrameStream owns one connected stream socket and does the framing both
// for blocking clients and for the non-blocking event loops: send() writes
// at once what the socket takes and keeps the rest, receive() reads what is
// there, next() hands out whole frames.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "kestle/CallerIdentity.h"
#include "kestle/Status.h"
#include "kestle/base/unique_fd.h"
#include "kestle/wire/limits.h"

namespace kestle {

enum FrameKind : uint32_t {
    kTransaction = 0x4E58544B,  // "KTXN"
    kChainCall = 0x4358544B,    // "KTXC": a transaction with its chain's context
    kReply = 0x5950524B,        // "KRPY"
    kAttach = 0x5441544B,       // "KTAT"
    kTraceAttach = 0x5254544B,  // "KTTR": a tracer's end of a pair, from the directory
};

inline constexpr size_t kFrameHeaderSize = 20;

// Whom a new link is for is the client's CallerIdentity as the kernel
// reported it on its connection to the directory. An attach frame carries
// it as its payload, a parcel of three int32.

inline constexpr size_t kAttachPayloadSize = 12;

// What a trace attach frame asks of a host: records of the calls to
// `object` for the tracer (its ids as the kernel reported them to the
// directory), each with up to `bytes` of the data and of the reply.
struct TraceAsk {
    CallerIdentity tracer;
    uint32_t object = 0;
    uint32_t bytes = 0;
};

inline constexpr size_t kTraceAttachPayloadSize = 20;

// What a call of a chain carries from hop to hop, ahead of its parcel. A
// plain transaction starts a chain: its origin is the link's caller, it is
// hop 1 and has no deadline.
struct ChainContext {
    uint64_t chain = 0;      // 0: none named yet (the host names it when it calls on)
    int64_t deadlineNs = 0;  // absolute, on CLOCK_MONOTONIC; 0: none
    uint32_t hops = 1;       // this call's hop: 1 for the first
    CallerIdentity origin;   // the caller of the first hop, as the sender saw it
};

inline constexpr size_t kCallContextSize = 32;

void encodeContext(const ChainContext& context, uint8_t out[kCallContextSize]);
ChainContext decodeContext(const uint8_t* in);

struct FrameHeader {
    uint32_t kind = 0;
    uint32_t words[3] = {};  // read them through the accessors of the kind
    uint32_t size = 0;

    static FrameHeader transaction(uint32_t object, uint32_t code, uint32_t flags, uint32_t size) {
        return {kTransaction, {object, code, flags}, size};
    }
    // `size` is the parcel's: the context comes on top.
    static FrameHeader chainCall(uint32_t object, uint32_t code, uint32_t flags, uint32_t size) {
        return {kChainCall, {object, code, flags}, size + static_cast<uint32_t>(kCallContextSize)};
    }
    static FrameHeader reply(status_t status, uint32_t fds, uint32_t size) {
        return {kReply, {static_cast<uint32_t>(status), fds, 0}, size};
    }
    static FrameHeader attach() { return {kAttach, {0, 1, 0}, kAttachPayloadSize}; }
    static FrameHeader traceAttach() { return {kTraceAttach, {0, 1, 0}, kTraceAttachPayloadSize}; }

    bool isCall() const { return kind == kTransaction || kind == kChainCall; }
    // kTransaction and kChainCall
    uint32_t object() const { return words[0]; }
    uint32_t code() const { return words[1]; }
    uint32_t flags() const { return words[2]; }
    // kReply
    status_t status() const { return static_cast<status_t>(words[0]); }
    // kReply and kAttach: descriptors that came with the frame
    uint32_t fds() const { return isCall() ? 0 : words[1]; }
};

struct Frame {
    FrameHeader header;
    const uint8_t* payload = nullptr;  // valid until the next call on the stream
    // The descriptor the frame carried. Invalid when it carried none, and
    // when the kernel could not install it because this process was out of
    // descriptors: the frame still comes, without it.
    UniqueFd fd;
};

// A new link the directory handed over in an attach frame.
struct Attachment {
    UniqueFd fd;  // invalid when it was lost for want of a descriptor
    CallerIdentity caller;
    bool trace = false;  // a tracer's end (kTraceAttach): `ask` says what it wants
    TraceAsk ask;
};

// The attach frame's payload for `caller`.
void encodeAttach(const CallerIdentity& caller, uint8_t out[kAttachPayloadSize]);
void encodeTraceAsk(const TraceAsk& ask, uint8_t out[kTraceAttachPayloadSize]);
// Takes the link out of an attach or trace attach frame that next() handed out.
Attachment takeAttachment(Frame& frame);
// Refuses a new link in words: one reply of OVER_LIMIT on it, which a new
// socket takes at once, so the client's first call ends with that status
// instead of a link that ends without a word. Then closes it.
void refuseLink(UniqueFd link);

class FrameStream {
  public:
    // acceptFds: take descriptors the peer passes. Without it any passed
    // descriptor is discarded by the kernel.
    FrameStream(UniqueFd fd, bool acceptFds) : mFd(std::move(fd)), mAcceptFds(acceptFds) {}

    int fd() const { return mFd.get(); }
    // Sends never block, even on a blocking socket: what the socket does
    // not take is kept for flush(), so a caller can bound its wait.
    void sendWithoutWaiting() { mSendFlags = MSG_DONTWAIT; }
    // Reads and sends never block: a non-blocking socket without the two
    // fcntl calls that would make it one.
    void neverWait() {
        mSendFlags = MSG_DONTWAIT;
        mReceiveFlags = MSG_DONTWAIT;
    }

    // Sends one frame; `fd`, when valid, travels with it and is closed here
    // once sent. What the socket does not take now is kept for flush().
    // DEAD_PEER when the peer is gone.
    status_t send(const FrameHeader& header, const uint8_t* payload, UniqueFd fd = UniqueFd());
    // Sends one frame whose payload is `prefix` (prefixSize bytes), then
    // the rest of header.size from `payload`, without joining them first.
    status_t send(const FrameHeader& header, const uint8_t* prefix, size_t prefixSize,
                  const uint8_t* payload);
    // Keeps one frame for the next send() or flush() to write with the rest,
    // without writing now.
    void hold(const FrameHeader& header, const uint8_t* payload, UniqueFd fd = UniqueFd());
    // Writes kept output. OK when all is written or the socket is full.
    status_t flush();
    size_t pendingOutput() const { return mPendingBytes; }
    // Descriptors kept with that output.
    size_t pendingFds() const { return mPendingFds; }

    // Reads once from the socket. OK when bytes came (or none were ready on
    // a non-blocking socket), DEAD_PEER at end of stream, PROTOCOL_ERROR for
    // descriptors that break the protocol, UNKNOWN_ERROR when no memory is
    // left for the bytes. A descriptor the kernel could not install is no
    // error: its frame comes without it.
    status_t receive();
    // Whether the last receive() found the socket empty behind what it
    // read: it got fewer bytes than it had room for, or none were ready.
    // A stream that takes no descriptors gets all the socket holds in one
    // read, so on a non-blocking link this saves the read that would only
    // say EAGAIN; bytes that come later are reported by epoll as new.
    bool drained() const { return mDrained; }
    // Takes the next whole frame from what was read. OK with *got set when a
    // frame is there, OK with *got clear when more bytes are needed,
    // PROTOCOL_ERROR when the bytes are no frame (an attach frame whose
    // payload is not a CallerIdentity is none).
    status_t next(Frame* frame, bool* got);
    // As next(), but leaves the frame to be taken: *got with its header
    // and payload when a whole frame is there. A call carries no
    // descriptor, so a peeked call is whole as it stands.
    status_t peek(FrameHeader* header, const uint8_t** payload, bool* got);
    // Bytes read but not yet handed out.
    size_t pendingInput() const { return mInEnd - mInStart; }
    // Memory the input side holds for the peer: the receive buffer once it
    // has grown past what an idle connection keeps, else the bytes pending.
    // The buffer grows ahead of the bytes, by no more than have come (or
    // 64 KiB at first).
    size_t inputFootprint() const { return mInSize > kKeptInputBytes ? mInSize : pendingInput(); }
    // Frees a receive buffer grown past one read once nothing is in it, so
    // an idle connection holds none of it; the last frame's payload is then
    // gone.
    void trim();

  private:
    struct Chunk {
        std::string bytes;
        size_t offset = 0;
        UniqueFd fd;
    };
    // Keeps what is left of a frame after `written` of its bytes.
    void keep(const uint8_t* head, const uint8_t* prefix, size_t prefixSize, const uint8_t* payload,
              size_t size, size_t written, UniqueFd fd);
    // Checks the header of the frame at the front of the input: OK with
    // *whole when all of it has come.
    status_t check(FrameHeader* header, bool* whole);

    UniqueFd mFd;
    bool mAcceptFds;
    int mSendFlags = 0;
    int mReceiveFlags = 0;
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<uint8_t, Free> mIn;  // from malloc, so that it can grow in place
    size_t mInSize = 0;
    size_t mInStart = 0;
    size_t mInEnd = 0;
    bool mDrained = false;
    size_t mNeed = kFrameHeaderSize;  // bytes the frame being read needs in all
    std::deque<UniqueFd> mFds;        // in the order of the frames that carried them
    std::deque<Chunk> mOut;
    size_t mPendingBytes = 0;
    size_t mPendingFds = 0;
};

void encodeHeader(const FrameHeader& header, uint8_t* out);
FrameHeader decodeHeader(const uint8_t* in);

}  // namespace kestle
