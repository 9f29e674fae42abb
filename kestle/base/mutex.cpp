#include "kestle/base/mutex.h"

#if defined(KESTLE_LOCK_CHECKS)

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace kestle::lock_checks {

namespace {

// The ranks this thread holds, in the order it took them.
constexpr int kMostHeld = 16;
thread_local LockRank tHeld[kMostHeld];
thread_local int tCount = 0;

[[noreturn]] void fail(const char* what, const char* name) {
    char line[256];
    int n = std::snprintf(line, sizeof line, "kestle: lock order broken: %s %s\n", what, name);
    if (n > 0) {
        ssize_t written = ::write(STDERR_FILENO, line, static_cast<size_t>(n));
        (void)written;
    }
    std::abort();
}

}  // namespace

void taking(LockRank rank, const char* name) {
    if (tCount > 0 && rank <= tHeld[tCount - 1]) {
        fail("taking, while one of its rank or higher is held,", name);
    }
    if (tCount == kMostHeld) {
        fail("too many mutexes held, taking", name);
    }
    tHeld[tCount++] = rank;
}

void released(LockRank rank) {
    // Usually the last one taken; a scope may let go of an outer one first.
    for (int i = tCount - 1; i >= 0; --i) {
        if (tHeld[i] == rank) {
            for (int j = i; j + 1 < tCount; ++j) {
                tHeld[j] = tHeld[j + 1];
            }
            --tCount;
            return;
        }
    }
    fail("releasing a mutex not recorded as held, of rank", "?");
}

void mayBlock(const char* call) {
    for (int i = 0; i < tCount; ++i) {
        if (tHeld[i] > LockRank::kRegistering) {
            fail("a mutex is held across a blocking", call);
        }
    }
}

}  // namespace kestle::lock_checks

#endif
