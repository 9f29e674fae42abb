// The directory's bound on each user's log lines, with time driven by the
// test: what a flood in a window, its end, and a stop cut short log.
#include "directory/log_windows.h"

#include <gtest/gtest.h>

#include "kestle/wire/limits.h"

namespace kestle {
namespace {

using ms = std::chrono::milliseconds;
const LogWindows::Clock::time_point t0{};

TEST(LogWindowsTest, TheFirstLinesOfAWindowGoTheRestAreCounted) {
    LogWindows windows;
    for (size_t i = 0; i < kMaxRefusalLinesPerWindow; ++i) {
        EXPECT_TRUE(windows.mayLog(1000, t0 + ms(i))) << i;
    }
    for (int i = 0; i < 7; ++i) {
        EXPECT_FALSE(windows.mayLog(1000, t0 + ms(100)));
    }
    // Another user has a window of its own.
    EXPECT_TRUE(windows.mayLog(2000, t0 + ms(200)));
    EXPECT_EQ(windows.nextClose(), t0 + ms(kRefusalLogWindowMs));

    // Not yet over: nothing closes.
    EXPECT_FALSE(windows.expired(1000, t0 + ms(kRefusalLogWindowMs - 1)));
    EXPECT_TRUE(windows.close(t0 + ms(kRefusalLogWindowMs - 1), false).empty());

    // Over: the count is told once, with the window's length; a window
    // that left nothing out closes without a word.
    const auto end = t0 + ms(kRefusalLogWindowMs + 200);
    EXPECT_TRUE(windows.expired(1000, end));
    std::vector<LogWindows::Closed> closed = windows.close(end, false);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].uid, 1000u);
    EXPECT_EQ(closed[0].leftOut, 7u);
    EXPECT_EQ(closed[0].seconds, kRefusalLogWindowMs / 1000);
    EXPECT_TRUE(windows.empty());

    // A new window opens with the next line.
    EXPECT_TRUE(windows.mayLog(1000, end));
}

TEST(LogWindowsTest, AStopCutsEveryWindowShortAndSaysHowLongItWasOpen) {
    const struct {
        int64_t openMs;
        long long seconds;
    } cases[] = {{0, 1}, {1, 1}, {999, 1}, {1000, 1}, {1001, 2}, {kRefusalLogWindowMs - 1, 10}};
    for (const auto& c : cases) {
        LogWindows windows;
        for (size_t i = 0; i <= kMaxRefusalLinesPerWindow; ++i) {
            windows.mayLog(7, t0);
        }
        std::vector<LogWindows::Closed> closed = windows.close(t0 + ms(c.openMs), true);
        ASSERT_EQ(closed.size(), 1u) << c.openMs;
        EXPECT_EQ(closed[0].leftOut, 1u);
        EXPECT_EQ(closed[0].seconds, c.seconds) << c.openMs;
        EXPECT_EQ(windows.nextClose(), LogWindows::Clock::time_point::max());
    }
}

TEST(LogWindowsTest, AWindowThatRanItsCourseStartsAgainOnTheNextLine) {
    LogWindows windows;
    for (size_t i = 0; i <= kMaxRefusalLinesPerWindow; ++i) {
        windows.mayLog(7, t0);
    }
    EXPECT_FALSE(windows.mayLog(7, t0 + ms(kRefusalLogWindowMs - 1)));
    // A window over keeps no line out, closed or not.
    EXPECT_TRUE(windows.mayLog(7, t0 + ms(kRefusalLogWindowMs)));
}

}  // namespace
}  // namespace kestle
