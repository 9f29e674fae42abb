#include "kestle/base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "kestle/String16.h"
#include "kestle/base/utf8.h"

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

namespace kestle {

std::string escapedBytes(std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c <= 0x7e && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            out.append("\\x").push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

std::string loggedName(std::string_view name) {
    if (name.empty()) {
        return "\"\"";  // else a line that names nothing
    }
    if (!isValidUtf8(name)) {
        return escapedBytes(name);
    }
    const String16 units(name.data(), name.size());
    for (size_t i = 0; i < units.size();) {
        if (!isShownAsIs(units.codePointAt(&i))) {
            return escapedBytes(name);
        }
    }
    return std::string(name);
}

}  // namespace kestle
