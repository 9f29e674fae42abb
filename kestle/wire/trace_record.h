// The record a host writes to a tracer for each call it answers, one
// record per message on a SOCK_SEQPACKET pair. Fixed layout, every word
// little-endian:
//
//   word 0   kind (kTraceCall, or kTraceRefused: the host will not be traced
//            by this tracer, and closes; `status` says why)
//   word 1   flags (TraceFlag)
//   word 2   calls not shown before this one: records the host could not
//            write since its last record to this tracer
//   word 3   hop of the call in its chain (1 for a first hop)
//   words 4, 5   wall-clock time of the answer, ns since the epoch (low, high)
//   words 6, 7   handler time in ns (low, high); 0 when it did not run
//   words 8..11  caller uid, caller pid, origin uid, origin pid
//   words 12..15 code, status, data size, reply size
//   words 16, 17 bytes of data and of reply that follow (at most the
//                tracer's ask, never more than the sizes)
//   then those bytes of the data, then those of the reply.
//
// A tracer reads records written by other users' hosts: parseTraceRecord
// checks every length against the message it came in.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestle {

inline constexpr uint32_t kTraceCall = 0x4C435254;     // "TRCL"
inline constexpr uint32_t kTraceRefused = 0x46525254;  // "TRRF"

enum TraceFlag : uint32_t {
    kTraceQuery = 1,        // the interface query, answered by the runtime
    kTraceNotRun = 2,       // answered without the handler (refused, timed out, over limit)
    kTraceSameProcess = 4,  // a call from a thread of the host's own process
    kTraceNested = 8,       // served on a thread that waits in the call's chain
};
inline constexpr uint32_t kTraceKnownFlags = 15;

inline constexpr size_t kTraceHeaderSize = 18 * 4;

struct TraceRecord {
    uint32_t kind = kTraceCall;
    uint32_t flags = 0;
    uint32_t dropped = 0;
    uint32_t hops = 1;
    int64_t timeNs = 0;
    int64_t handlerNs = 0;
    uint32_t callerUid = 0;
    uint32_t callerPid = 0;
    uint32_t originUid = 0;
    uint32_t originPid = 0;
    uint32_t code = 0;
    int32_t status = 0;
    uint32_t dataSize = 0;
    uint32_t replySize = 0;
    std::string data;   // the first bytes of the data
    std::string reply;  // the first bytes of the reply
};

// Writes the header for `record` into out (kTraceHeaderSize bytes), with
// `dataBytes` and `replyBytes` as the counts of what follows.
void encodeTraceHeader(const TraceRecord& record, uint32_t dataBytes, uint32_t replyBytes,
                       uint8_t out[kTraceHeaderSize]);

// Reads one record from a whole message of `size` bytes: false when it is
// not one (short, a kind or flag not known, counts that are not the rest of
// the message or pass the sizes or `maxBytes`).
bool parseTraceRecord(const uint8_t* message, size_t size, size_t maxBytes, TraceRecord* record);

}  // namespace kestle
