// Deadlines on the monotonic clock, and the waits of poll() until them.
#pragma once

#include <chrono>
#include <cstdint>

namespace kestle {

using Clock = std::chrono::steady_clock;

// The longest single poll() of a wait: a longer one wakes and waits again.
inline constexpr int kLongestPollMs = 1000000;

// The time from `now` to `when` as a poll() timeout: rounded up, so that a
// wait never ends just before its deadline; 0 once it has passed.
inline int msUntil(Clock::time_point when, Clock::time_point now = Clock::now()) {
    if (when <= now) {
        return 0;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
    return ms > kLongestPollMs ? kLongestPollMs : static_cast<int>(ms);
}

// `ms` milliseconds from now.
inline Clock::time_point deadlineIn(int64_t ms) {
    return Clock::now() + std::chrono::milliseconds(ms);
}

}  // namespace kestle
