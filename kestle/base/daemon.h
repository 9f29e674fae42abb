// Helpers shared by the daemons' main functions.
#pragma once

#include <cstdint>

namespace kestle {

// Forks into the background. The starting process prints the child's PID
// and a newline on standard output and exits 0; the child returns true
// with standard input and output on /dev/null and standard error kept for
// its log. False (in the only process) when the fork fails.
bool daemonize();

// Parses a whole decimal number from 0 to max; false for anything else.
bool parseUnsigned(const char* text, uint64_t max, uint64_t* value);

// Writes "PROGRAM: " and the formatted text as one line to standard error,
// in a single write so that lines of concurrent processes do not mix.
void logLine(const char* program, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace kestle
