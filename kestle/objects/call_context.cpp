#include "kestle/objects/call_context.h"

#include <poll.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "kestle/objects/reply.h"
#include "kestle/objects/trace.h"
#include "kestle/wire/trace_record.h"

namespace kestle {

namespace {

using Clock = std::chrono::steady_clock;

// The thread's innermost call, and its deadline: the current call's, or a
// CallDeadline's when that is sooner.
thread_local CallContext* tCall = nullptr;
thread_local Clock::time_point tDeadline;
thread_local bool tHasDeadline = false;
thread_local int tDepth = 0;

}  // namespace

void CallFrames::enter(CallContext& call, bool keepSooner) {
    call.mOuter = tCall;
    call.mOuterHadDeadline = tHasDeadline;
    call.mOuterDeadline = tDeadline;
    if (keepSooner && tHasDeadline && (!call.mHasDeadline || tDeadline < call.mDeadline)) {
        call.mHasDeadline = true;
        call.mDeadline = tDeadline;
    }
    tCall = &call;
    tHasDeadline = call.mHasDeadline;
    tDeadline = call.mDeadline;
    ++tDepth;
}

void CallFrames::leave(CallContext& call) {
    --tDepth;
    tCall = call.mOuter;
    tHasDeadline = call.mOuterHadDeadline;
    tDeadline = call.mOuterDeadline;
}

CallerIdentity selfIdentity() {
    // Effective ids, as SO_PEERCRED reports them for a peer.
    return CallerIdentity{::geteuid(), ::getegid(), ::getpid()};
}

uint64_t newChainId() {
    uint64_t id = 0;
    while (id == 0) {
        ssize_t n = ::getrandom(&id, sizeof id, 0);
        if (n == static_cast<ssize_t>(sizeof id) || (n < 0 && errno == EINTR)) {
            continue;
        }
        // No kernel source of randomness: a unique id still, though not a
        // secret one.
        static std::atomic<uint64_t> counter{0};
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        uint64_t z =
                (static_cast<uint64_t>(now.tv_nsec) ^ static_cast<uint64_t>(::getpid()) << 32) +
                0x9E3779B97F4A7C15ull * ++counter;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        id = z ^ (z >> 31);
    }
    return id;
}

int64_t CallFrames::toWire(bool has, Clock::time_point at) {
    if (!has) {
        return 0;
    }
    // steady_clock is CLOCK_MONOTONIC here: one clock for every process.
    int64_t ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    return ns > 0 ? ns : 1;
}

bool CallFrames::fromWire(int64_t ns, Clock::time_point* at) {
    if (ns <= 0) {
        return false;
    }
    *at = Clock::time_point(std::chrono::nanoseconds(ns));
    return true;
}

CallContext CallFrames::incoming(const CallerIdentity& caller, int link, const ChainContext* wire) {
    CallContext call;
    call.mCallerIsSelf = false;
    call.mOriginIsSelf = false;
    call.mCaller = caller;
    call.mOrigin = call.mCaller;
    call.mHops = 1;
    call.mCallerLink = link;
    if (wire != nullptr) {
        call.mChain = wire->chain;
        call.mHops = wire->hops > 0 ? wire->hops : 1;
        call.mHasDeadline = fromWire(wire->deadlineNs, &call.mDeadline);
        // An origin is believed only from a caller that may speak for
        // others: root, this process's own user, or the origin's own user.
        // Anyone else could name any user as the origin and have a host
        // that trusts its immediate callers lend it that user's rights.
        const uid_t claimed = wire->origin.uid;
        if (call.mHops > 1 &&
            (caller.uid == 0 || caller.uid == ::geteuid() || caller.uid == claimed)) {
            call.mOrigin = wire->origin;
        }
    }
    return call;
}

bool CallFrames::outgoing(ChainContext* wire, bool nameChain) {
    CallContext* call = tCall;
    if (call == nullptr) {
        if (!tHasDeadline && !nameChain) {
            return false;  // a plain call: the host starts the chain
        }
        const CallerIdentity self = selfIdentity();
        wire->chain = nameChain ? newChainId() : 0;
        wire->hops = 1;
        wire->origin = self;
    } else {
        if (call->mChain == 0 && nameChain) {
            call->mChain = newChainId();
        }
        wire->chain = call->mChain;
        wire->hops = call->mHops + 1;
        wire->origin = call->mOriginIsSelf ? selfIdentity() : call->mOrigin;
    }
    wire->deadlineNs = toWire(tHasDeadline, tDeadline);
    return true;
}

uint64_t CallFrames::chain() {
    return tCall != nullptr ? tCall->mChain : 0;
}

uint32_t CallFrames::hops() {
    return tCall != nullptr ? tCall->mHops : 0;
}

int CallFrames::depth() {
    return tDepth;
}

int CallFrames::callerLink() {
    return tCall != nullptr ? tCall->mCallerLink : -1;
}

bool CallFrames::callerGone() {
    const CallContext* call = tCall;
    if (call == nullptr) {
        return false;
    }
    if (call->mHasDeadline && Clock::now() >= call->mDeadline) {
        return true;
    }
    if (call->mCallerLink < 0) {
        return false;
    }
    // The caller closed its end, or died: its link reads as hung up. A
    // caller that gives up on a call closes the link, since a late reply
    // would be taken for its next call's.
    pollfd p{call->mCallerLink, POLLRDHUP, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

CallerIdentity CallFrames::caller() {
    const CallContext* call = tCall;
    return call != nullptr && !call->mCallerIsSelf ? call->mCaller : selfIdentity();
}

CallerIdentity CallFrames::origin() {
    const CallContext* call = tCall;
    return call != nullptr && !call->mOriginIsSelf ? call->mOrigin : selfIdentity();
}

CallerIdentity callingIdentity() {
    return CallFrames::caller();
}

CallerIdentity originIdentity() {
    return CallFrames::origin();
}

bool callerWaiting() {
    return !CallFrames::callerGone();
}

bool callDeadline(Clock::time_point* at) {
    if (tHasDeadline) {
        *at = tDeadline;
    }
    return tHasDeadline;
}

CallContext CallContext::current() {
    CallContext context;
    if (CallContext* call = tCall) {
        // Named now, so that the handler and the thread it hands on to
        // are one chain to the calls that come back.
        if (call->mChain == 0) {
            call->mChain = newChainId();
        }
        context.mCallerIsSelf = call->mCallerIsSelf;
        context.mOriginIsSelf = call->mOriginIsSelf;
        context.mCaller = call->mCaller;
        context.mOrigin = call->mOrigin;
        context.mChain = call->mChain;
        context.mHops = call->mHops;
    } else {
        context.mCaller = context.mOrigin = selfIdentity();
        context.mChain = newChainId();
    }
    context.mHasDeadline = tHasDeadline;
    context.mDeadline = tDeadline;
    return context;
}

CallContextScope::CallContextScope(const CallContext& context) : mFrame(context) {
    mFrame.mCallerLink = -1;  // that link is the handler's to watch
    CallFrames::enter(mFrame, true);
}

CallContextScope::~CallContextScope() {
    CallFrames::leave(mFrame);
}

CallDeadline::CallDeadline(std::chrono::milliseconds timeout)
    : mPrevious(tDeadline), mHadPrevious(tHasDeadline) {
    if (timeout.count() < 0) {
        timeout = std::chrono::milliseconds(0);
    }
    Clock::time_point now = Clock::now();
    // Far-off deadlines stop at a year rather than overflow the clock.
    const auto year = std::chrono::hours(24 * 365);
    Clock::time_point at = timeout > year ? now + year : now + timeout;
    if (!tHasDeadline || at < tDeadline) {
        tDeadline = at;
    }
    tHasDeadline = true;
}

CallDeadline::~CallDeadline() {
    tDeadline = mPrevious;
    tHasDeadline = mHadPrevious;
}

status_t dispatchCall(IKestle& object, CallContext& call, uint32_t code, const Parcel& data,
                      Parcel* reply, uint32_t flags) noexcept {
    CallFrames::enter(call, false);
    status_t status = object.invoke(code, data, reply, flags);
    CallFrames::leave(call);
    return status;
}

bool CallFrames::local(CallContext* call) {
    const CallContext* outer = tCall;
    call->mCallerIsSelf = true;
    call->mOriginIsSelf = outer == nullptr || outer->mOriginIsSelf;
    if (outer != nullptr) {
        call->mOrigin = outer->mOrigin;
    }
    call->mChain = outer != nullptr ? outer->mChain : 0;
    call->mHops = (outer != nullptr ? outer->mHops : 0) + 1;
    call->mCallerLink = outer != nullptr ? outer->mCallerLink : -1;
    // The thread's deadline goes on as it is.
    call->mHasDeadline = tHasDeadline;
    call->mDeadline = tDeadline;
    return call->mHops <= kMaxChainHops && tDepth < kMaxNestedCalls;
}

void CallFrames::identities(const CallContext& call, CallerIdentity* caller, CallerIdentity* origin,
                            uint32_t* hops) {
    *caller = call.mCallerIsSelf ? selfIdentity() : call.mCaller;
    *origin = call.mOriginIsSelf ? selfIdentity() : call.mOrigin;
    *hops = call.mHops;
}

namespace {

// The record of a same-process call, for the tracers of `object`.
void traceLocal(const IKestle& object, const CallContext& call, uint32_t code, const Parcel& data,
                const Parcel& reply, status_t status, int64_t handlerNs, bool ran) {
    traceCall(object, call, code, status, kTraceSameProcess | (ran ? 0u : kTraceNotRun), handlerNs,
              data.data(), data.dataSize(), reply);
}

}  // namespace

void traceCall(const IKestle& object, const CallContext& call, uint32_t code, status_t status,
               uint32_t flags, int64_t handlerNs, const uint8_t* data, size_t dataSize,
               const Parcel& reply) {
    tracing::Answer answer;
    answer.object = &object;
    answer.code = code;
    answer.status = status;
    answer.flags = flags | (code == INTERFACE_QUERY_CODE ? kTraceQuery : 0u);
    CallFrames::identities(call, &answer.caller, &answer.origin, &answer.hops);
    answer.handlerNs = handlerNs;
    answer.data = data;
    answer.dataSize = dataSize;
    answer.reply = reply.data();
    answer.replySize = reply.dataSize();
    tracing::answered(answer);
}

status_t dispatchLocalCall(IKestle& object, uint32_t code, const Parcel& data, Parcel* reply,
                           uint32_t flags) noexcept {
    CallContext call;
    if (!CallFrames::local(&call)) {
        failReply(reply, OVER_LIMIT);
        if (tracing::active()) {
            traceLocal(object, call, code, data, *reply, OVER_LIMIT, 0, false);
        }
        return OVER_LIMIT;
    }
    if (!tracing::active()) {
        return dispatchCall(object, call, code, data, reply, flags);
    }
    const int64_t started = tracing::nowNs();
    status_t status = dispatchCall(object, call, code, data, reply, flags);
    traceLocal(object, call, code, data, *reply, status, tracing::nowNs() - started, true);
    return status;
}

}  // namespace kestle
