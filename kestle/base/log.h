// The daemons' log: one line per event on standard error.
#pragma once

#include <cstddef>

namespace kestle {

// The longest line logLine writes, its newline included; longer text is cut.
inline constexpr size_t kMaxLogLine = 1024;

// Writes "PROGRAM: " and the formatted text as one line to standard error,
// in a single write so that lines of concurrent processes do not mix.
void logLine(const char* program, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace kestle
