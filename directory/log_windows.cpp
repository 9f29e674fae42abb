/*
 * Rations log lines per user id and counts those held back. The state is one map entry per user
 * with an open window: mayLog creates it and counts in it, close removes it and reports what was
 * left out, and nextClose tells when a caller next has something to close.
 */
#include "directory/log_windows.h"

#include <algorithm>

#include "kestle/wire/limits.h"

namespace kestle {

namespace {

constexpr std::chrono::milliseconds kLength(kRefusalLogWindowMs);

}  // namespace

// A user without a window is not expired. A window aged exactly kLength is, and mayLog and close
// draw the line at the same point.
bool LogWindows::expired(uid_t uid, Clock::time_point now) const {
    auto it = mWindows.find(uid);
    return it != mWindows.end() && now - it->second.start >= kLength;
}

bool LogWindows::mayLog(uid_t uid, Clock::time_point now) {
    auto it = mWindows.find(uid);
    if (it != mWindows.end() && now - it->second.start >= kLength) {
        mWindows.erase(it);
        it = mWindows.end();
    }
    if (it == mWindows.end()) {
        it = mWindows.emplace(uid, Window{now}).first;
    }
    Window& window = it->second;
    if (window.logged < kMaxRefusalLinesPerWindow) {
        ++window.logged;
        return true;
    }
    ++window.leftOut;
    return false;
}

std::vector<LogWindows::Closed> LogWindows::close(Clock::time_point now, bool all) {
    std::vector<Closed> closed;
    for (auto it = mWindows.begin(); it != mWindows.end();) {
        const Window& window = it->second;
        const Clock::duration open = now - window.start;
        if (!all && open < kLength) {
            ++it;
            continue;
        }
        if (window.leftOut > 0) {
            // A window that ran its course says its length, as the manual
            // does (closing it comes a moment later); one cut short at a
            // stop says how long it was open.
            const long long seconds = std::chrono::ceil<std::chrono::seconds>(
                                              std::min<Clock::duration>(open, kLength))
                                              .count();
            // A window closed at the very instant it opened rounds up to 0 seconds, so it is
            // reported as 1.
            closed.push_back({it->first, window.leftOut, seconds > 0 ? seconds : 1});
        }
        // erase gives the next element, which is why the loop header has no increment.
        it = mWindows.erase(it);
    }
    return closed;
}

LogWindows::Clock::time_point LogWindows::nextClose() const {
    Clock::time_point first = Clock::time_point::max();
    for (const auto& [uid, window] : mWindows) {
        first = std::min(first, window.start + kLength);
    }
    return first;
}

}  // namespace kestle
