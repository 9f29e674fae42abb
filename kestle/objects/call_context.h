// What the runtime knows about the call a thread is handling or making: the
// thread's stack of calls (each a CallContext: who called, the chain's
// origin, id, hop and deadline, the link it came on), the thread's deadline
// (CallDeadline), and the one way a call enters an object.
#pragma once

#include <chrono>

#include "kestle/IKestle.h"
#include "kestle/wire/frame.h"
#include "kestle/wire/limits.h"

namespace kestle {

// This process's own effective ids and pid.
CallerIdentity selfIdentity();

// A new chain id: 64 random bits, never 0.
uint64_t newChainId();

struct CallFrames {
    // The record of a call that came on a link made for `caller`, whose
    // descriptor is `link`, carrying `wire` (null: a plain call, which
    // starts a chain).
    static CallContext incoming(const CallerIdentity& caller, int link, const ChainContext* wire);
    // The context for a call this thread makes now (to another process):
    // false when a plain call says it all (no chain, no deadline). Names
    // the chain of the current call when it has none yet.
    static bool outgoing(ChainContext* wire, bool nameChain);
    // The chain the thread's current call belongs to; 0 for none.
    static uint64_t chain();
    // The hop of the current call; 0 when the thread handles none.
    static uint32_t hops();
    // Calls nested on this thread now.
    static int depth();
    // The link the current call came on, for a look at whether its caller
    // still waits; -1 when there is none.
    static int callerLink();
    // Whether the caller of the current call has gone.
    static bool callerGone();
    // The deadline in nanoseconds on CLOCK_MONOTONIC, 0 for none.
    static int64_t toWire(bool has, std::chrono::steady_clock::time_point at);
    static bool fromWire(int64_t ns, std::chrono::steady_clock::time_point* at);

    // Makes `call` the thread's current call, with its deadline (or the
    // thread's, when that is sooner and keepSooner), until leave().
    static void enter(CallContext& call, bool keepSooner);
    static void leave(CallContext& call);
    static CallerIdentity caller();
    static CallerIdentity origin();
    // Who made `call` and the origin of its chain, and its hop, for a trace.
    static void identities(const CallContext& call, CallerIdentity* caller, CallerIdentity* origin,
                           uint32_t* hops);
    // The record of a call from this thread to an object of this process;
    // false when the chain may go no further.
    static bool local(CallContext* call);
};

// Runs one call on a hosted object as `call` (the thread's current call
// while it runs). The boundary between the runtime and an object's code:
// an exception that escapes the object ends the process here
// (std::terminate), before it can unwind through runtime code that was
// built without exceptions and leave its locks and links half-changed.
status_t dispatchCall(IKestle& object, CallContext& call, uint32_t code, const Parcel& data,
                      Parcel* reply, uint32_t flags) noexcept;

// A call from this thread to an object of this process: a hop of the
// current chain, with this process as the immediate caller.
status_t dispatchLocalCall(IKestle& object, uint32_t code, const Parcel& data, Parcel* reply,
                           uint32_t flags) noexcept;

// Writes the record of a call answered with the identities of `call` to
// the tracers of `object` (kestle/objects/trace.h). `flags` are the
// TraceFlag bits of how it was answered; the interface query is marked here.
void traceCall(const IKestle& object, const CallContext& call, uint32_t code, status_t status,
               uint32_t flags, int64_t handlerNs, const uint8_t* data, size_t dataSize,
               const Parcel& reply);

}  // namespace kestle
