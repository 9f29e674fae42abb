// The daemons' log: one line per event on standard error.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestle {

// The longest line logLine writes, its newline included; longer text is cut.
inline constexpr size_t kMaxLogLine = 1024;

// Writes "PROGRAM: " and the formatted text as one line to standard error,
// in a single write so that lines of concurrent processes do not mix.
void logLine(const char* program, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A name from outside (UTF-8 bytes) as it can go into a log line: as it is
// when a terminal shows each of its characters as itself, otherwise byte by
// byte, printable ASCII as itself and every other byte (and the backslash)
// as \xNN. So no name can break a line, forge one, or hide what it is.
std::string loggedName(std::string_view name);

// Any text from outside, byte by byte as loggedName shows a name it does
// not show as it is.
std::string escapedBytes(std::string_view text);

}  // namespace kestle
