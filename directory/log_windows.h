// Lines of each user that go into the directory's log: the first
// kMaxRefusalLinesPerWindow in a window of kRefusalLogWindowMs from that
// user's first; the rest are counted and told in one line when the window
// closes. Plain logic: time is handed in, so tests drive it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace kestle {

class LogWindows {
  public:
    using Clock = std::chrono::steady_clock;
    // A window that left lines out, as it closed: open `seconds`, whole
    // seconds rounded up, at most the window's length.
    struct Closed {
        uid_t uid;
        uint64_t leftOut;
        long long seconds;
    };

    // True when `uid` has a window that has run its course by `now`.
    bool expired(uid_t uid, Clock::time_point now) const;
    // True when a line of `uid` may go into the log now; opens a window
    // when the user has none. Close a window that expired() first: one
    // that ran its course is dropped here, and its count with it.
    bool mayLog(uid_t uid, Clock::time_point now);
    // Closes the windows that ran their course by `now` (every one, when
    // `all`: at a stop), and gives those that left lines out.
    std::vector<Closed> close(Clock::time_point now, bool all);
    // When the first open window ends; Clock::time_point::max() when none is open.
    Clock::time_point nextClose() const;
    bool empty() const { return mWindows.empty(); }

  private:
    struct Window {
        Clock::time_point start;
        size_t logged = 0;
        uint64_t leftOut = 0;
    };
    std::unordered_map<uid_t, Window> mWindows;
};

}  // namespace kestle
