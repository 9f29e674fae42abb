#include "kestle/objects/call_context.h"

#include <unistd.h>

namespace kestle {

namespace {

using Clock = std::chrono::steady_clock;

thread_local const CallerIdentity* tCaller = nullptr;
thread_local Clock::time_point tDeadline;
thread_local bool tHasDeadline = false;

}  // namespace

CallerIdentity selfIdentity() {
    // Effective ids, as SO_PEERCRED reports them for a peer.
    return CallerIdentity{::geteuid(), ::getegid(), ::getpid()};
}

CallerIdentity callingIdentity() {
    return tCaller != nullptr ? *tCaller : selfIdentity();
}

CallerScope::CallerScope(const CallerIdentity* caller) : mPrevious(tCaller) {
    tCaller = caller;
}

CallerScope::~CallerScope() {
    tCaller = mPrevious;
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

bool callDeadline(Clock::time_point* at) {
    if (tHasDeadline) {
        *at = tDeadline;
    }
    return tHasDeadline;
}

status_t dispatchCall(IKestle& object, const CallerIdentity* caller, uint32_t code,
                      const Parcel& data, Parcel* reply, uint32_t flags) noexcept {
    CallerScope scope(caller);
    return object.invoke(code, data, reply, flags);
}

}  // namespace kestle
