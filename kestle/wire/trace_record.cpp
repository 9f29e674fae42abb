/*
 * Packs a trace record's header into bytes and turns a whole received message back into a record.
 * Encoder and parser use the same fixed offsets, so a change to one needs the same change in the
 * other. The encoder writes no payload: its caller supplies the data bytes, then the reply bytes.
 */
#include "kestle/wire/trace_record.h"

#include "kestle/wire/byte_order.h"

namespace kestle {

namespace {

// Low word first: -2 goes out as 0xFFFFFFFE, then 0xFFFFFFFF.
void put64(uint8_t* at, int64_t v) {
    const uint64_t u = static_cast<uint64_t>(v);
    putU32(at, static_cast<uint32_t>(u));
    putU32(at + 4, static_cast<uint32_t>(u >> 32));
}

int64_t get64(const uint8_t* at) {
    // The high word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    return static_cast<int64_t>(getU32(at) | static_cast<uint64_t>(getU32(at + 4)) << 32);
}

}  // namespace

void encodeTraceHeader(const TraceRecord& r, uint32_t dataBytes, uint32_t replyBytes,
                       uint8_t out[kTraceHeaderSize]) {
    putU32(out, r.kind);
    putU32(out + 4, r.flags);
    putU32(out + 8, r.dropped);
    putU32(out + 12, r.hops);
    put64(out + 16, r.timeNs);
    put64(out + 24, r.handlerNs);
    putU32(out + 32, r.callerUid);
    putU32(out + 36, r.callerPid);
    putU32(out + 40, r.originUid);
    putU32(out + 44, r.originPid);
    putU32(out + 48, r.code);
    putU32(out + 52, static_cast<uint32_t>(r.status));
    putU32(out + 56, r.dataSize);
    putU32(out + 60, r.replySize);
    putU32(out + 64, dataBytes);
    putU32(out + 68, replyBytes);
}

bool parseTraceRecord(const uint8_t* m, size_t size, size_t maxBytes, TraceRecord* r) {
    if (m == nullptr || size < kTraceHeaderSize) {
        return false;
    }
    // Fields are stored as they are read, so after a false return `r` may be partly overwritten.
    r->kind = getU32(m);
    r->flags = getU32(m + 4);
    if ((r->kind != kTraceCall && r->kind != kTraceRefused) ||
        (r->flags & ~kTraceKnownFlags) != 0) {
        return false;
    }
    r->dropped = getU32(m + 8);
    r->hops = getU32(m + 12);
    r->timeNs = get64(m + 16);
    r->handlerNs = get64(m + 24);
    r->callerUid = getU32(m + 32);
    r->callerPid = getU32(m + 36);
    r->originUid = getU32(m + 40);
    r->originPid = getU32(m + 44);
    r->code = getU32(m + 48);
    r->status = static_cast<int32_t>(getU32(m + 52));
    r->dataSize = getU32(m + 56);
    r->replySize = getU32(m + 60);
    const uint32_t dataBytes = getU32(m + 64);
    const uint32_t replyBytes = getU32(m + 68);
    // Each count on its own first, so that their sum cannot wrap.
    const size_t rest = size - kTraceHeaderSize;
    // `dataBytes > rest` must be tested before `rest - dataBytes`, which would wrap otherwise.
    // With size 100, rest is 28: counts 20 and 8 pass, 20 and 7 fail.
    if (dataBytes > r->dataSize || replyBytes > r->replySize || dataBytes > maxBytes ||
        replyBytes > maxBytes || dataBytes > rest || replyBytes > rest - dataBytes ||
        dataBytes + replyBytes != rest) {
        return false;
    }
    const char* bytes = reinterpret_cast<const char*>(m + kTraceHeaderSize);
    // Copies by length, so zero bytes survive and a count of 0 empties the string.
    r->data.assign(bytes, dataBytes);
    r->reply.assign(bytes + dataBytes, replyBytes);
    return true;
}

}  // namespace kestle
