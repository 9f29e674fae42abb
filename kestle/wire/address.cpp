#include "kestle/wire/address.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kestle/base/deadline.h"
#include "kestle/base/mutex.h"
#include "kestle/base/standard_fds.h"

namespace kestle {

const char* directoryPath() {
    const char* path = std::getenv("KESTLE_DIRECTORY");
    return path != nullptr && path[0] != '\0' ? path : kDefaultDirectoryPath;
}

namespace {

// A send timeout of `ms` (0: none). On a Unix socket it also bounds a
// blocking connect that waits for room in the listener's queue.
bool setSendTimeout(int fd, int ms) {
    timeval limit{ms / 1000, (ms % 1000) * 1000};
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
}

}  // namespace

UniqueFd connectUnix(const char* path, int timeoutMs) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    size_t length = std::strlen(path);
    if (length == 0 || length >= sizeof addr.sun_path) {
        return UniqueFd();
    }
    std::memcpy(addr.sun_path, path, length + 1);
    // Off 0-2, so a program with one of them closed does not write its own
    // output into the peer.
    UniqueFd fd(aboveStandardDescriptors(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)));
    if (!fd.valid()) {
        return UniqueFd();
    }
    // A Unix socket connects at once or waits for room in a full listen
    // queue; non-blocking, it fails at once instead of waiting (no
    // EINPROGRESS to poll for). A blocking connect under a send timeout is
    // the bounded wait, woken as soon as there is room.
    const Clock::time_point deadline = deadlineIn(timeoutMs);
    int rc;
    do {
        if (timeoutMs >= 0) {
            const int left = msUntil(deadline);
            if (left <= 0 || !setSendTimeout(fd.get(), left)) {
                return UniqueFd();
            }
        }
        lock_checks::mayBlock("connect");
        rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc < 0 && errno == EINTR);
    // Later sends block as on any connection.
    if (rc != 0 || (timeoutMs >= 0 && !setSendTimeout(fd.get(), 0))) {
        return UniqueFd();
    }
    return fd;
}

}  // namespace kestle
