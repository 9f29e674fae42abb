#include "kestle/base/daemon.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace kestle {

bool daemonize() {
    std::fflush(stdout);
    pid_t child = ::fork();
    if (child < 0) {
        return false;
    }
    if (child > 0) {
        char line[32];
        int n = std::snprintf(line, sizeof line, "%d\n", static_cast<int>(child));
        ssize_t ignored = ::write(STDOUT_FILENO, line, static_cast<size_t>(n));
        (void)ignored;
        ::_exit(0);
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

bool parseUnsigned(const char* text, uint64_t max, uint64_t* value) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    uint64_t v = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        uint64_t digit = static_cast<uint64_t>(*p - '0');
        if (v > (max - digit) / 10) {
            return false;
        }
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

void logLine(const char* program, const char* format, ...) {
    char line[1024];
    int used = std::snprintf(line, sizeof line, "%s: ", program);
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line + used, sizeof line - static_cast<size_t>(used) - 1, format, args);
    va_end(args);
    if (n < 0) {
        return;
    }
    size_t end = static_cast<size_t>(used) + static_cast<size_t>(n);
    if (end > sizeof line - 2) {
        end = sizeof line - 2;  // cut, but still one line
    }
    line[end++] = '\n';
    ssize_t ignored = ::write(STDERR_FILENO, line, end);
    (void)ignored;
}

}  // namespace kestle
