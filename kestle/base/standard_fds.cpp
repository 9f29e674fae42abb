/*
 * Keeps descriptors 0 to 2 from being handed to anything but standard streams, by filling closed
 * ones or moving others up.
 */
#include "kestle/base/standard_fds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kestle {

void holdStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // The lowest free descriptor: this one, as those below are taken.
        int held = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
        if (held >= 0 && held != fd) {
            ::dup2(held, fd);
            ::close(held);
        }
    }
}

int aboveStandardDescriptors(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) {
        return fd;
    }
    // Picks the lowest free number from 3 up, so 1 becomes 5 when 3 and 4 are in use.
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

}  // namespace kestle
