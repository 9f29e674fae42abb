// The host's side of kestle-trace: the tracers attached to this process's
// objects, and the one record per answered call written to each.
//
// A tracer's end of a SOCK_SEQPACKET pair comes from the directory in a
// trace attach frame, with the tracer's ids as the kernel reported them.
// The host takes it only for root and for its own effective uid at that
// moment; otherwise it writes one refusal record and closes it. Records go
// out with MSG_DONTWAIT: a record that does not fit is counted, never
// waited for, and the count rides on the next record that fits.
//
// With no tracer attached, what a call pays is active(): one relaxed load.
// Locks: the list of tracers has a lock of its own, taken inside a pool's
// lock (when a trace attach comes with links) and around nothing else; no
// record is written with it held.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kestle/IKestle.h"
#include "kestle/wire/frame.h"

namespace kestle::tracing {

extern std::atomic<int> gTracers;

// Whether any tracer is attached in this process.
inline bool active() {
    return gTracers.load(std::memory_order_relaxed) != 0;
}

// Takes a tracer's end for `object` (null: an object this process does not
// have, which is refused).
void attach(Attachment attachment, const IKestle* object);

// The tracers of these objects go (their ends close): a pool that stops
// serving them lets them go, so that none outlives its object.
void detach(const std::vector<const IKestle*>& objects);

// Monotonic nanoseconds, for a handler's time.
int64_t nowNs();

struct Answer {
    const IKestle* object = nullptr;
    uint32_t code = 0;
    status_t status = OK;
    uint32_t flags = 0;  // TraceFlag
    uint32_t hops = 1;
    CallerIdentity caller{};
    CallerIdentity origin{};
    int64_t handlerNs = 0;
    const uint8_t* data = nullptr;
    size_t dataSize = 0;
    const uint8_t* reply = nullptr;
    size_t replySize = 0;
};

// Writes the record of one answered call to the tracers of its object.
void answered(const Answer& answer);

}  // namespace kestle::tracing
