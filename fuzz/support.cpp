/*
 * Gives fuzz targets failure output that survives silencing, a view of the process's own
 * descriptors, temporary folders, and the bytes and descriptors a test peer sends. Two pieces of
 * state outlive a call: the descriptor for reports, which quietOutput may replace, and the list of
 * folders, which an exit handler removes. On the sending side, planDescriptors turns input bits
 * into counts, makeDescriptors opens that many, and sendWithDescriptors passes them with the
 * bytes. documentedRendering builds its text without calling the parcel code, so the two can be
 * compared.
 */
#include "fuzz/support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "kestle/wire/limits.h"

namespace kestle::fuzz {

namespace {

// Plain standard error until quietOutput puts a duplicate here; if dup fails, it stays as it is.
int gReportFd = STDERR_FILENO;
std::vector<std::string> gTempDirs;

// Errors are dropped, so one folder that can't be removed doesn't keep the others from being
// tried. Registered with atexit, it doesn't run when checkFailed aborts.
void removeTempDirs() {
    for (const std::string& dir : gTempDirs) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
}

}  // namespace

void checkFailed(const char* file, int line, const char* what) {
    char text[512];
    int n = std::snprintf(text, sizeof text, "%s:%d: check failed: %s\n", file, line, what);
    if (n > 0) {
        ssize_t ignored = ::write(gReportFd, text, static_cast<size_t>(n));
        (void)ignored;
    }
    std::abort();
}

// A short write moves on by what was taken and goes round again. Any error but EINTR ends it
// quietly with the rest of the text lost.
void report(const std::string& text) {
    const char* at = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = retryOnSignal([&] { return ::write(gReportFd, at, left); });
        if (n <= 0) {
            return;
        }
        at += n;
        left -= static_cast<size_t>(n);
    }
}

int reportFd() {
    return gReportFd;
}

// The duplicate has to be made before libFuzzer acts on the flag, since afterwards fd 2 no longer
// leads to the real output. When the flag is already given, the arguments stay untouched but the
// duplicate is still kept.
void quietOutput(int* argc, char*** argv) {
    int copy = ::dup(STDERR_FILENO);
    if (copy >= 0) {
        gReportFd = copy;
    }
    for (int i = 1; i < *argc; ++i) {
        if (std::strncmp((*argv)[i], "-close_fd_mask=", 15) == 0) {
            return;
        }
    }
    // Inserted first, so a later flag on the command line would still win.
    static std::vector<char*> args;
    // Static, like args, because *argv goes on pointing at both after the return.
    static char flag[] = "-close_fd_mask=3";
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + 1, flag);
    args.push_back(nullptr);
    *argc += 1;
    *argv = args.data();
}

// The list includes the duplicate quietOutput keeps, so counts to be compared should both be taken
// after that call.
std::vector<int> openDescriptorList() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        checkFailed(__FILE__, __LINE__, "cannot read /proc/self/fd");
    }
    std::vector<int> fds;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') {
            fds.push_back(std::atoi(entry->d_name));
        }
    }
    // Not the one opendir holds.
    std::erase(fds, ::dirfd(dir));
    ::closedir(dir);
    std::sort(fds.begin(), fds.end());
    return fds;
}

size_t openDescriptors() {
    return openDescriptorList().size();
}

size_t openSockets() {
    size_t count = 0;
    for (int fd : openDescriptorList()) {
        // readlink adds no terminator; the zeroed buffer and the size less one supply it. Cutting
        // a long target is harmless here, as just the first 7 characters are compared.
        char target[64] = {};
        std::string link = "/proc/self/fd/" + std::to_string(fd);
        if (::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
            std::strncmp(target, "socket:", 7) == 0) {
            ++count;
        }
    }
    return count;
}

std::string describeDescriptors() {
    std::string text;
    for (int fd : openDescriptorList()) {
        char target[256] = {};
        std::string link = "/proc/self/fd/" + std::to_string(fd);
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        text += std::to_string(fd) + " " + (n > 0 ? target : "?") + "\n";
    }
    return text;
}

std::string makeTempDir(const char* prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/" +
                          prefix + "-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, terminated copy.
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    if (::mkdtemp(path.data()) == nullptr) {
        checkFailed(__FILE__, __LINE__, "cannot make a temporary folder");
    }
    // An empty list means this is the first folder, so the handler is registered once however many
    // follow.
    if (gTempDirs.empty()) {
        std::atexit(removeTempDirs);
    }
    gTempDirs.emplace_back(path.data());
    return gTempDirs.back();
}

// For example, 05 34 12 gives selector 5 and word 0x1234, and moves *at by 3. If the input ends
// after 34, the word is 0x0034 and *at stops at size.
RecordHead readRecordHead(const uint8_t* data, size_t size, size_t* at) {
    RecordHead head;
    for (int k = 0; k < 3 && *at < size; ++k) {
        const uint8_t byte = data[(*at)++];
        if (k == 0) {
            head.selector = byte;
        } else {
            head.word = static_cast<uint16_t>(head.word | byte << (8 * (k - 1)));
        }
    }
    return head;
}

// Only the low 3 bits count: 0x0B picks kNonSocket, as 3 does. kNoDescriptor takes the default
// branch, a plan of zero descriptors.
DescriptorPlan planDescriptors(uint8_t mode) {
    switch (mode & 7) {
        case kOneSocket:
            return {1, 0, true};
        case kTwoSockets:
            return {2, 0, true};
        case kNonSocket:
            return {1, 0, false};
        case kOverflow:
            return {kMaxQueuedFds + 1, 0, true};
        case kFullQueue:
            return {kMaxQueuedFds, 0, true};
        case kSplit:
            return {1, 1, true};
        case kOverTheCap:
            // Neither half alone exceeds the cap but their sum does: with a cap of 16, 9 and 9
            // make 18.
            return {kMaxQueuedFds / 2 + 1, kMaxQueuedFds / 2 + 1, true};
        default:
            return {};
    }
}

std::vector<UniqueFd> makeDescriptors(size_t count, bool sockets, std::vector<UniqueFd>* others) {
    std::vector<UniqueFd> fds;
    for (size_t i = 0; i < count; ++i) {
        if (!sockets) {
            fds.emplace_back(::open("/dev/null", O_RDWR | O_CLOEXEC));
            FUZZ_CHECK(fds.back().valid(), "cannot open /dev/null");
            continue;
        }
        int pair[2];
        FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, "socketpair");
        fds.emplace_back(pair[1]);
        // Owned from here on, so without `others` this end closes as the iteration ends, and the
        // returned socket's peer is already gone.
        UniqueFd other(pair[0]);
        if (others != nullptr) {
            others->push_back(std::move(other));
        }
    }
    return fds;
}

// The kernel gives the receiver its own duplicates, so `fds` stay open and owned by the caller.
// The result may be less than size; the rest should then be sent without `fds`, or the descriptors
// would go twice.
ssize_t sendWithDescriptors(int socket, const void* bytes, size_t size,
                            const std::vector<UniqueFd>& fds, int flags) {
    iovec iov{const_cast<void*>(bytes), size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMostDescriptors)] = {};
    if (!fds.empty()) {
        FUZZ_CHECK(fds.size() <= kMostDescriptors, "too many descriptors for one message");
        msg.msg_control = control;
        // The total includes trailing padding, while cmsg_len below leaves it out. On 64-bit
        // Linux, 3 descriptors take CMSG_SPACE 32 but CMSG_LEN 28.
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        for (size_t i = 0; i < fds.size(); ++i) {
            int fd = fds[i].get();
            std::memcpy(CMSG_DATA(c) + i * sizeof(int), &fd, sizeof fd);
        }
    }
    ssize_t n;
    // EINTR means nothing was sent, so trying again can't pass the descriptors twice.
    do {
        n = ::sendmsg(socket, &msg, flags);
    } while (n < 0 && errno == EINTR);
    return n;
}

namespace {

// One line's words and characters: whole 32-bit words in hex, the bytes
// left over byte by byte, then every byte as itself when printable ASCII,
// otherwise '.', between quotes.
std::string documentedGroup(const uint8_t* bytes, size_t n) {
    std::string out;
    char hex[16];
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const uint32_t word = static_cast<uint32_t>(bytes[i]) | bytes[i + 1] << 8 |
                              bytes[i + 2] << 16 | static_cast<uint32_t>(bytes[i + 3]) << 24;
        std::snprintf(hex, sizeof hex, "%s%08x", i > 0 ? " " : "", word);
        out += hex;
    }
    // With fewer than 4 bytes no word came before, so no separator is written.
    if (i < n && i > 0) {
        out += ' ';
    }
    for (; i < n; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
        out += hex;
    }
    out += " '";
    for (i = 0; i < n; ++i) {
        out += bytes[i] >= 0x20 && bytes[i] <= 0x7E ? static_cast<char>(bytes[i]) : '.';
    }
    out += '\'';
    return out;
}

}  // namespace

std::string documentedRendering(const uint8_t* bytes, size_t n) {
    if (n == 0) {
        return "Parcel(empty)";
    }
    std::string out = "Parcel(" + std::to_string(n) + " bytes:";
    if (n <= 16) {
        return out + " " + documentedGroup(bytes, n) + ")";
    }
    // 17 bytes give two lines, 0000 with 16 bytes and 0010 with one, whereas 16 bytes stay on the
    // opening line without an offset.
    for (size_t offset = 0; offset < n; offset += 16) {
        char head[24];
        std::snprintf(head, sizeof head, "\n  %04zx: ", offset);
        out += head;
        out += documentedGroup(bytes + offset, n - offset < 16 ? n - offset : 16);
    }
    return out + "\n)";
}

}  // namespace kestle::fuzz
