// The lock order is checked as each mutex is taken, in the builds that
// check it (the sanitizer builds): a wrong order ends the process at once,
// naming the mutex, rather than deadlocking one run in a thousand.
#include <gtest/gtest.h>

#include "kestle/base/mutex.h"

namespace kestle {
namespace {

#if defined(KESTLE_LOCK_CHECKS)

TEST(LockOrderTest, EachMutexAfterTheRanksItComesAfter) {
    Mutex client(LockRank::kClient, "client");
    Mutex links(LockRank::kLinks, "links");
    Mutex otherLinks(LockRank::kLinks, "other links");
    Mutex connection(LockRank::kConnection, "connection");
    {
        MutexLock a(client);
        MutexLock b(links);
        b.unlock();  // let go of and taken again within its scope
        b.lock();
    }
    {
        MutexLock a(client);
        MutexLock b(connection);  // the innermost, under any other
    }
    const struct {
        const char* what;
        Mutex* first;
        Mutex* second;
    } wrong[] = {
            {"a lower rank after a higher", &links, &client},
            {"two of one rank", &links, &otherLinks},
            {"another with the innermost held", &connection, &links},
    };
    for (const auto& c : wrong) {
        EXPECT_DEATH(
                {
                    MutexLock a(*c.first);
                    MutexLock b(*c.second);
                },
                "lock order broken")
                << c.what;
    }
}

TEST(LockOrderTest, NoMutexAcrossABlockingCallButTheRegistrationOne) {
    Mutex registering(LockRank::kRegistering, "registering");
    Mutex pool(LockRank::kPool, "pool");
    {
        MutexLock hold(registering);
        lock_checks::mayBlock("poll");
    }
    lock_checks::mayBlock("poll");
    EXPECT_DEATH(
            {
                MutexLock hold(pool);
                lock_checks::mayBlock("poll");
            },
            "held across a blocking poll");
}

#else

TEST(LockOrderTest, CheckedInTheSanitizerBuilds) {
    GTEST_SKIP() << "the lock order is checked in the sanitizer builds";
}

#endif

}  // namespace
}  // namespace kestle
