// When to try again something that did not answer (the directory, after it
// went): the first try at once, then waits from `first` to `last`,
// doubling, so a quick restart is caught quickly and a long absence costs
// one try a `last`. Plain logic: time is handed in, so tests drive it.
#pragma once

#include <algorithm>
#include <chrono>

namespace kestle {

class RetryDelays {
  public:
    using Clock = std::chrono::steady_clock;

    RetryDelays(std::chrono::milliseconds first, std::chrono::milliseconds last)
        : mFirst(first), mLast(last) {}

    // When the next try is due, given that the one before it (if any)
    // failed at `now`.
    Clock::time_point next(Clock::time_point now) {
        const Clock::time_point due = now + mDelay;
        mDelay = mDelay.count() == 0 ? mFirst : std::min(2 * mDelay, mLast);
        return due;
    }
    // After a try that worked: the next time it is needed, at once again.
    void reset() { mDelay = std::chrono::milliseconds(0); }

  private:
    const std::chrono::milliseconds mFirst;
    const std::chrono::milliseconds mLast;
    std::chrono::milliseconds mDelay{0};
};

}  // namespace kestle
