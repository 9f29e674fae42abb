#include "kestle/objects/serve_stop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "kestle/IServiceDirectory.h"
#include "kestle/base/standard_fds.h"

namespace kestle {

namespace {

// Both lock-free, so that a signal handler may touch them.
std::atomic<bool> gStopRequested{false};
std::atomic<int> gStopFd{-1};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

void wake(int fd) {
    uint64_t one = 1;
    ssize_t written = ::write(fd, &one, sizeof one);
    (void)written;  // full only after 2^64 - 2 requests: readable anyway
}

}  // namespace

void stopServing() noexcept {
    const int saved = errno;  // a handler must leave errno as it found it
    gStopRequested.store(true);
    if (int fd = gStopFd.load(); fd >= 0) {
        wake(fd);
    }
    errno = saved;
}

int serveStopDescriptor() {
    static std::once_flag made;
    std::call_once(made, [] {
        int fd = aboveStandardDescriptors(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (fd < 0) {
            return;
        }
        gStopFd.store(fd);
        // A request made before the descriptor was there is seen now.
        if (gStopRequested.load()) {
            wake(fd);
        }
    });
    return gStopFd.load();
}

bool serveStopRequested() {
    return gStopRequested.load();
}

}  // namespace kestle
