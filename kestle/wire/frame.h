// Framing of the byte stream between two kestle processes.
//
// Each frame is a 20-byte header of five little-endian 32-bit words,
//   kind, a, b, c, payload size,
// followed by the payload (one parcel, at most kMaxFramePayload bytes).
//   kTransaction: a = object, b = code, c = flags
//   kReply:       a = status, b = descriptors passed (0 or 1), c = 0
//   kAttach:      a = 0,      b = 1,                           c = 0
// A descriptor travels as SCM_RIGHTS on the sendmsg that starts its frame.
//
// FrameStream owns one connected stream socket and does the framing both
// for blocking clients and for the non-blocking event loops: send() writes
// at once what the socket takes and keeps the rest, receive() reads what is
// there, next() hands out whole frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "kestle/Status.h"
#include "kestle/base/unique_fd.h"

namespace kestle {

enum FrameKind : uint32_t {
    kTransaction = 0x4E58544B,  // "KTXN"
    kReply = 0x5950524B,        // "KRPY"
    kAttach = 0x5441544B,       // "KTAT"
};

inline constexpr size_t kFrameHeaderSize = 20;

struct FrameHeader {
    uint32_t kind = 0;
    uint32_t a = 0;
    uint32_t b = 0;
    uint32_t c = 0;
    uint32_t size = 0;
};

struct Frame {
    FrameHeader header;
    const uint8_t* payload = nullptr;  // valid until the next call on the stream
    UniqueFd fd;                       // the descriptor the frame carried, if any
};

class FrameStream {
  public:
    // acceptFds: take descriptors the peer passes. Without it any passed
    // descriptor is discarded by the kernel.
    FrameStream(UniqueFd fd, bool acceptFds) : mFd(std::move(fd)), mAcceptFds(acceptFds) {}

    int fd() const { return mFd.get(); }

    // Sends one frame; `fd`, when valid, travels with it and is closed here
    // once sent. What the socket does not take now is kept for flush().
    // DEAD_PEER when the peer is gone.
    status_t send(const FrameHeader& header, const uint8_t* payload, UniqueFd fd = UniqueFd());
    // Writes kept output. OK when all is written or the socket is full.
    status_t flush();
    size_t pendingOutput() const { return mPendingBytes; }
    // Descriptors kept with that output.
    size_t pendingFds() const { return mPendingFds; }

    // Reads once from the socket. OK when bytes came (or none were ready on
    // a non-blocking socket), DEAD_PEER at end of stream, PROTOCOL_ERROR for
    // descriptors that break the protocol.
    status_t receive();
    // Takes the next whole frame from what was read. OK with *got set when a
    // frame is there, OK with *got clear when more bytes are needed,
    // PROTOCOL_ERROR when the bytes are no frame.
    status_t next(Frame* frame, bool* got);
    // Bytes read but not yet handed out.
    size_t pendingInput() const { return mInEnd - mInStart; }
    // Frees a large receive buffer once nothing is in it; the last frame's
    // payload is then gone.
    void trim();

  private:
    struct Chunk {
        std::string bytes;
        size_t offset = 0;
        UniqueFd fd;
    };
    status_t writeChunk(Chunk& chunk);

    static constexpr size_t kKeptBuffer = 64 * 1024;

    UniqueFd mFd;
    bool mAcceptFds;
    std::vector<uint8_t> mIn;
    size_t mInStart = 0;
    size_t mInEnd = 0;
    size_t mNeed = kFrameHeaderSize;  // bytes the frame being read needs in all
    std::deque<UniqueFd> mFds;
    std::deque<Chunk> mOut;
    size_t mPendingBytes = 0;
    size_t mPendingFds = 0;
};

void encodeHeader(const FrameHeader& header, uint8_t* out);
FrameHeader decodeHeader(const uint8_t* in);

}  // namespace kestle
