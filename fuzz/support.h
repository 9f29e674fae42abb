// Helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kestle::fuzz {

// Writes "check failed" with the place to the real standard error (even
// when libFuzzer has silenced it) and aborts, so the fuzzer keeps the input.
[[noreturn]] void checkFailed(const char* file, int line, const char* what);

// Writes text to the real standard error, as checkFailed does.
void report(const std::string& text);
// That descriptor.
int reportFd();

// For targets whose code under test writes to standard output and error:
// keeps a copy of standard error for checkFailed, and asks libFuzzer to
// silence fds 1 and 2 (-close_fd_mask=3) unless the command line says
// otherwise. Call from LLVMFuzzerInitialize, which may edit the arguments.
void quietOutput(int* argc, char*** argv);

// The descriptors this process has open, in ascending order, and how many.
std::vector<int> openDescriptorList();
size_t openDescriptors();
// How many of them are sockets. The sanitizers' symbolizer and libFuzzer
// open pipes and files of their own at times; sockets are the code's.
size_t openSockets();
// One line per open descriptor: its number and what it refers to.
std::string describeDescriptors();

// A new private folder under $TMPDIR (or /tmp), removed with its contents
// at exit.
std::string makeTempDir(const char* prefix);

}  // namespace kestle::fuzz

// A broken invariant is a crash, so the fuzzer keeps the input.
#define FUZZ_CHECK(condition, what)                                \
    do {                                                           \
        if (!(condition)) {                                        \
            ::kestle::fuzz::checkFailed(__FILE__, __LINE__, what); \
        }                                                          \
    } while (0)
