// The directory's reservations and waits and the keeper's retry delays,
// with time driven by the test in milliseconds.
#include <gtest/gtest.h>

#include <vector>

#include "directory/reservations.h"
#include "directory/waits.h"
#include "kestle/objects/host.h"
#include "kestle/objects/retry_delays.h"
#include "kestle/wire/limits.h"

namespace kestle {
namespace {

using ms = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
const Clock::time_point t0{};

const NameRecord::Holder kHost{1000, 42, 777};
const NameRecord::Holder kOther{1000, 43, 778};

std::vector<String16> namesOf(const std::vector<NameRecord::Entry>& entries) {
    std::vector<String16> names;
    for (const NameRecord::Entry& entry : entries) {
        names.push_back(entry.name);
    }
    return names;
}

TEST(ReservationsTest, ANameIsKeptForItsHolderUntilItLapses) {
    Reservations kept;
    EXPECT_EQ(kept.nextLapse(), Clock::time_point::max());
    kept.keep(String16("b"), kHost, t0);
    kept.keep(String16("a"), kOther, t0);
    // Kept already: the first holder and its lapse stay.
    kept.keep(String16("a"), kHost, t0 + ms(5000));
    ASSERT_NE(kept.holderOf(String16("a")), nullptr);
    EXPECT_EQ(*kept.holderOf(String16("a")), kOther);
    EXPECT_EQ(*kept.holderOf(String16("b")), kHost);
    EXPECT_EQ(kept.holderOf(String16("c")), nullptr);
    EXPECT_EQ(kept.nextLapse(), t0 + ms(kReservationMs));

    // A moment before the lapse nothing goes; at it, every name kept from
    // then goes, in the order of their names.
    EXPECT_TRUE(kept.lapse(t0 + ms(kReservationMs - 1)).empty());
    EXPECT_EQ(kept.size(), 2u);
    std::vector<NameRecord::Entry> lapsed = kept.lapse(t0 + ms(kReservationMs));
    EXPECT_EQ(namesOf(lapsed), (std::vector<String16>{String16("a"), String16("b")}));
    EXPECT_EQ(lapsed[0].holder, kOther);
    EXPECT_EQ(lapsed[1].holder, kHost);
    EXPECT_TRUE(kept.empty());
    EXPECT_EQ(kept.holderOf(String16("a")), nullptr);
    EXPECT_TRUE(kept.lapse(t0 + ms(3 * kReservationMs)).empty());
}

TEST(ReservationsTest, ANameRegisteredAgainNeverLapses) {
    Reservations kept;
    kept.keep(String16("back"), kHost, t0);
    kept.keep(String16("late"), kHost, t0 + ms(300));
    kept.release(String16("back"));
    kept.release(String16("never kept"));
    EXPECT_EQ(kept.holderOf(String16("back")), nullptr);
    // The one left lapses at its own time.
    EXPECT_EQ(kept.nextLapse(), t0 + ms(300 + kReservationMs));
    EXPECT_TRUE(kept.lapse(t0 + ms(kReservationMs)).empty());
    EXPECT_EQ(namesOf(kept.lapse(t0 + ms(300 + kReservationMs))),
              std::vector<String16>{String16("late")});
    // The listing the record and watchers read is in name order.
    kept.keep(String16("z"), kHost, t0);
    kept.keep(String16("m"), kHost, t0);
    std::vector<String16> all;
    for (const auto& [name, reservation] : kept.all()) {
        all.push_back(name);
    }
    EXPECT_EQ(all, (std::vector<String16>{String16("m"), String16("z")}));
}

TEST(WaitsTest, DeadlinesPassInOrder) {
    Waits waits;
    EXPECT_EQ(waits.nextDeadline(), Clock::time_point::max());
    waits.add(1, 1000, String16("n"), false, t0, ms(300));
    waits.add(2, 1000, String16("n"), false, t0 + ms(10), ms(100));
    waits.add(3, 2000, String16("m"), false, t0, ms(110));
    EXPECT_EQ(waits.nextDeadline(), t0 + ms(110));
    const struct {
        int64_t at;
        std::vector<uint32_t> due;
    } cases[] = {
            {0, {}}, {109, {}}, {110, {2, 3}}, {299, {2, 3}}, {300, {2, 3, 1}}, {100000, {2, 3, 1}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(waits.due(t0 + ms(c.at)), c.due) << c.at;
    }
    // Answered ones are due no more.
    EXPECT_TRUE(waits.remove(2));
    EXPECT_TRUE(waits.remove(3));
    EXPECT_FALSE(waits.remove(3));
    EXPECT_EQ(waits.due(t0 + ms(299)), std::vector<uint32_t>{});
    EXPECT_EQ(waits.nextDeadline(), t0 + ms(300));
    // A far deadline does not wrap into the past.
    waits.add(4, 1000, String16("far"), false, t0 + ms(1), ms::max());
    EXPECT_EQ(waits.due(t0 + ms(100000)), std::vector<uint32_t>{1});
}

TEST(WaitsTest, ARegistrationOrALapseEndsTheWaitsForItsName) {
    Waits waits;
    waits.add(1, 1000, String16("n"), false, t0, ms(1000));
    waits.add(2, 1000, String16("n"), true, t0, ms(1000));
    waits.add(3, 1000, String16("other"), true, t0, ms(1000));
    waits.add(4, 2000, String16("n"), true, t0, ms(1000));
    EXPECT_TRUE(waits.has(1));
    EXPECT_FALSE(waits.has(5));
    // In the order they came; a lapse ends only the waits for the process
    // the name was kept for.
    EXPECT_EQ(waits.of(String16("n")), (std::vector<uint32_t>{1, 2, 4}));
    EXPECT_EQ(waits.of(String16("n"), true), (std::vector<uint32_t>{2, 4}));
    EXPECT_EQ(waits.of(String16("none")), std::vector<uint32_t>{});
    waits.remove(2);
    EXPECT_EQ(waits.of(String16("n")), (std::vector<uint32_t>{1, 4}));
    // A peer's new wait replaces the one it had.
    waits.add(1, 1000, String16("other"), false, t0, ms(50));
    EXPECT_EQ(waits.of(String16("n")), std::vector<uint32_t>{4});
    EXPECT_EQ(waits.of(String16("other")), (std::vector<uint32_t>{3, 1}));
    EXPECT_EQ(waits.due(t0 + ms(50)), std::vector<uint32_t>{1});
    EXPECT_EQ(waits.size(), 3u);
}

TEST(WaitsTest, EachUserHasItsShare) {
    Waits waits;
    uint32_t id = 1;
    for (size_t i = 0; i < kMaxWaitsPerUser; ++i) {
        EXPECT_FALSE(waits.full(1000)) << i;
        waits.add(id++, 1000, String16("n"), false, t0, ms(100));
    }
    EXPECT_TRUE(waits.full(1000));
    EXPECT_FALSE(waits.full(2000)) << "another user has its own";
    // One ended, by its deadline or an answer, leaves room for another.
    waits.remove(1);
    EXPECT_FALSE(waits.full(1000));
    waits.add(id++, 1000, String16("n"), false, t0, ms(100));
    EXPECT_TRUE(waits.full(1000));
    // Replacing a wait takes no more of the share.
    waits.add(2, 1000, String16("m"), false, t0, ms(100));
    EXPECT_TRUE(waits.full(1000));
    for (uint32_t i = 1; i < id; ++i) {
        waits.remove(i);
    }
    EXPECT_TRUE(waits.empty());
    EXPECT_FALSE(waits.full(1000));
}

TEST(RetryDelaysTest, AtOnceThenDoublingUpToTheLastBound) {
    RetryDelays delays{ms(kRetryFirstDelayMs), ms(kRetryLastDelayMs)};
    // Each try fails 7 ms after it was due.
    std::vector<int64_t> waited;
    Clock::time_point now = t0;
    for (int i = 0; i < 10; ++i) {
        const Clock::time_point due = delays.next(now);
        waited.push_back(std::chrono::duration_cast<ms>(due - now).count());
        now = due + ms(7);
    }
    EXPECT_EQ(waited, (std::vector<int64_t>{0, 50, 100, 200, 400, 800, 1000, 1000, 1000, 1000}));
    static_assert(kRetryFirstDelayMs == 50 && kRetryLastDelayMs == 1000,
                  "the table above is written for these bounds");
    // A try that worked starts the next outage over: at once, then the
    // first wait.
    delays.reset();
    EXPECT_EQ(delays.next(now), now);
    EXPECT_EQ(delays.next(now), now + ms(kRetryFirstDelayMs));
}

}  // namespace
}  // namespace kestle
