// Helpers shared by the fuzz targets.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kestle/base/unique_fd.h"

namespace kestle::fuzz {

// Makes `call` (a system call, in a lambda) again while it fails with
// EINTR, and gives its last result. libFuzzer's -timeout sends SIGALRM
// every few seconds, and a signal must not pass for a broken check.
template <typename Call>
auto retryOnSignal(Call call) -> decltype(call()) {
    decltype(call()) result;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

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

// The head of a record in an input: a selector byte, then a 16-bit word,
// little-endian (a size, in some targets with flags in its top bits). The
// input may end within it; what is missing reads as 0.
struct RecordHead {
    uint8_t selector = 0;
    uint16_t word = 0;
};
// Reads the head at *at and moves *at past it.
RecordHead readRecordHead(const uint8_t* data, size_t size, size_t* at);

// Descriptors a fuzzed peer passes with a frame, picked by 3 bits of its
// input: none, one, more than a frame may carry, more than a receiver makes
// room for (MSG_CTRUNC), or more than a connection may queue.
enum DescriptorMode : uint8_t {
    kNoDescriptor = 0,
    kOneSocket = 1,
    kTwoSockets = 2,  // one more than a frame may carry
    kNonSocket = 3,   // /dev/null
    kOverflow = 4,    // kMaxQueuedFds + 1 at once: more than a receiver has room for
    kFullQueue = 5,   // kMaxQueuedFds at once: room for all, but a frame carries one
    kSplit = 6,       // one with the first half of the frame, one with the second
    kOverTheCap = 7,  // kMaxQueuedFds / 2 + 1 with each half: over the cap across reads
};

// How many descriptors go with the first half of the bytes and with the
// second (when `second` is not 0, the halves are sent apart; bytes too few
// to split take both at once).
struct DescriptorPlan {
    size_t first = 0;
    size_t second = 0;
    bool sockets = true;  // otherwise /dev/null
};
DescriptorPlan planDescriptors(uint8_t mode);

// `count` new descriptors: each socket is one end of a new pair, whose other
// end goes to *others when given and is closed otherwise.
std::vector<UniqueFd> makeDescriptors(size_t count, bool sockets,
                                      std::vector<UniqueFd>* others = nullptr);

// The most a plan passes in one message: both halves of kOverTheCap.
inline constexpr size_t kMostDescriptors = 18;

// One sendmsg of the bytes, with at most kMostDescriptors descriptors on
// the first; its result.
ssize_t sendWithDescriptors(int socket, const void* bytes, size_t size,
                            const std::vector<UniqueFd>& fds, int flags);

// A parcel's rendering (Parcel::print, and tovik's reply) as the manual
// describes it: "Parcel(empty)", or the size, then the 32-bit words in hex
// (bytes left over byte by byte) and the text, 16 bytes to a line past 16.
std::string documentedRendering(const uint8_t* bytes, size_t n);

}  // namespace kestle::fuzz

// A broken invariant is a crash, so the fuzzer keeps the input.
#define FUZZ_CHECK(condition, what)                                \
    do {                                                           \
        if (!(condition)) {                                        \
            ::kestle::fuzz::checkFailed(__FILE__, __LINE__, what); \
        }                                                          \
    } while (0)
