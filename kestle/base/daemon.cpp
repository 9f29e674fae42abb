/*
 * Forks the process and ends the parent at once or, if asked, only after the child has sent one
 * byte through a pipe. Both entry points share one routine. gReady keeps the pipe's write end from
 * the fork until the child reports that it is ready, and is -1 when no parent waits.
 */
#include "kestle/base/daemon.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kestle {

namespace {

int gReady = -1;  // the child's end of the pipe its starting process waits on

// In the starting process: the child's exit status once it ended before it
// was ready; -1 when it is ready.
int awaitReady(pid_t child, int ready) {
    char byte;
    ssize_t n;
    do {
        n = ::read(ready, &byte, 1);
    } while (n < 0 && errno == EINTR);
    // Zero bytes mean that the last write end closed without a report, as when the child ends, so
    // its status is collected next.
    if (n == 1) {
        return -1;
    }
    int raw = 0;
    while (::waitpid(child, &raw, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(raw) && WEXITSTATUS(raw) != 0 ? WEXITSTATUS(raw) : 1;
}

bool goBackground(bool untilReady) {
    // The parent leaves by _exit, which flushes nothing, and the child's output goes to /dev/null,
    // so text still buffered here would be lost.
    std::fflush(stdout);
    int ready[2] = {-1, -1};
    if (untilReady && ::pipe2(ready, O_CLOEXEC) < 0) {
        return false;
    }
    pid_t child = ::fork();
    if (child < 0) {
        if (untilReady) {
            ::close(ready[0]);
            ::close(ready[1]);
        }
        return false;
    }
    if (child > 0) {
        // With its own write end open, the parent would never see end of file if the child died.
        if (untilReady) {
            ::close(ready[1]);
            int status = awaitReady(child, ready[0]);
            if (status >= 0) {
                ::_exit(status);
            }
        }
        char line[32];
        int n = std::snprintf(line, sizeof line, "%d\n", static_cast<int>(child));
        while (::write(STDOUT_FILENO, line, static_cast<size_t>(n)) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    if (untilReady) {
        ::close(ready[0]);
        gReady = ready[1];
    }
    ::setsid();
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        if (null > STDERR_FILENO) {
            ::close(null);
        }
    }
    return true;
}

}  // namespace

bool daemonize() {
    return goBackground(false);
}

bool daemonizeUntilReady() {
    return goBackground(true);
}

void daemonReady() {
    if (gReady < 0) {
        return;
    }
    const char byte = 1;
    while (::write(gReady, &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(gReady);
    gReady = -1;
}

}  // namespace kestle
