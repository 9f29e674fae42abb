#include "kestle/base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace kestle {

void logLine(const char* program, const char* format, ...) {
    char line[kMaxLogLine];
    // The text takes at most all but the last byte, kept for the newline;
    // each snprintf also needs room for its NUL, which the newline replaces.
    constexpr size_t kText = sizeof line - 1;
    int head = std::snprintf(line, sizeof line, "%s: ", program);
    if (head < 0) {
        return;
    }
    size_t used = static_cast<size_t>(head) < kText ? static_cast<size_t>(head) : kText;
    if (used < kText) {
        va_list args;
        va_start(args, format);
        int n = std::vsnprintf(line + used, sizeof line - used, format, args);
        va_end(args);
        if (n < 0) {
            return;
        }
        used += static_cast<size_t>(n) < kText - used ? static_cast<size_t>(n) : kText - used;
    }
    line[used++] = '\n';
    // One write, so that lines of several threads do not mix; again when a
    // signal came before any of it was written.
    while (::write(STDERR_FILENO, line, used) < 0 && errno == EINTR) {
    }
}

}  // namespace kestle
