// Hostile local users against the real directory: a user that fills its
// share of pending bytes and hangs up, whoever may rename on the way to the
// socket racing the daemon's steps on it (the daemon frozen by ptrace at
// the instant of the race), directories started at once over a stale
// socket, and a user flooding the log with refusals.
//
// Attackers run in forked children as the user they act for, so the
// directory learns that user from the kernel. Each child dies with this
// process.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kestle/IServiceDirectory.h"
#include "kestle/Parcel.h"
#include "kestle/objects/directory_client.h"
#include "kestle/wire/address.h"
#include "kestle/wire/frame.h"
#include "kestle/wire/limits.h"
#include "kestle/wire/protocol.h"
#include "tests/support/harness.h"

namespace kestle {
namespace {

using test::Platform;
using test::Result;

constexpr uid_t kNobody = 65534;

// AddressSanitizer keeps freed blocks in quarantine, and ThreadSanitizer's
// allocator keeps them cached, so under either the daemon's resident size
// cannot show its buffers freed (the leak check does).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kFreedMemoryLeavesTheProcess = false;
#elif defined(__has_feature)
constexpr bool kFreedMemoryLeavesTheProcess =
        !__has_feature(address_sanitizer) && !__has_feature(thread_sanitizer);
#else
constexpr bool kFreedMemoryLeavesTheProcess = true;
#endif

// ThreadSanitizer's runtime makes system calls of its own in the daemon
// (it removes files at start), which a trace of the daemon's calls would
// take for the daemon's.
#if defined(__SANITIZE_THREAD__)
constexpr bool kOnlyTheDaemonsSystemCalls = false;
#elif defined(__has_feature)
constexpr bool kOnlyTheDaemonsSystemCalls = !__has_feature(thread_sanitizer);
#else
constexpr bool kOnlyTheDaemonsSystemCalls = true;
#endif

// --- What the daemon costs, from /proc ---------------------------------

// The process's descriptors whose link starts with `kind` (all for "").
size_t openDescriptors(pid_t pid, const char* kind = "") {
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        return 0;
    }
    size_t count = 0;
    while (dirent* entry = ::readdir(dir)) {
        char target[64] = {};
        if (entry->d_name[0] != '.' &&
            ::readlink((path + "/" + entry->d_name).c_str(), target, sizeof target - 1) >= 0) {
            count += std::strncmp(target, kind, std::strlen(kind)) == 0;
        }
    }
    ::closedir(dir);
    return count;
}

// The directory's connections to peers: its sockets but the listening one.
size_t peers(pid_t pid) {
    size_t sockets = openDescriptors(pid, "socket:");
    return sockets > 0 ? sockets - 1 : 0;
}

// utime + stime, in clock ticks.
uint64_t cpuTicks(pid_t pid) {
    std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(')');
    if (end == std::string::npos) {
        return 0;
    }
    // After the command's ")": state is field 3, utime 14, stime 15.
    const char* p = stat.c_str() + end + 1;
    uint64_t fields[13] = {};
    for (uint64_t& field : fields) {
        while (*p == ' ') {
            ++p;
        }
        char* next = nullptr;
        field = std::strtoull(p, &next, 10);
        while (*next != ' ' && *next != '\0') {
            ++next;  // the state letter
        }
        p = next;
    }
    return fields[11] + fields[12];
}

size_t residentKiB(pid_t pid) {
    std::string status = test::readFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 6, nullptr, 10);
}

// The share of one CPU the process used over a window of `ms`: the
// measurement itself, so it is a plain wait.
double cpuShare(pid_t pid, int ms = 500) {
    uint64_t before = cpuTicks(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    uint64_t used = cpuTicks(pid) - before;
    return static_cast<double>(used) / static_cast<double>(::sysconf(_SC_CLK_TCK)) * 1000.0 / ms;
}

// Peers the daemon's epoll set watches for nothing: their mask holds only
// hang-up and error, which epoll reports whatever is asked.
size_t pausedPeers(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    DIR* dir = ::opendir((base + "/fd").c_str());
    if (dir == nullptr) {
        return 0;
    }
    size_t paused = 0;
    while (dirent* entry = ::readdir(dir)) {
        char target[64] = {};
        std::string link = base + "/fd/" + entry->d_name;
        if (::readlink(link.c_str(), target, sizeof target - 1) < 0 ||
            std::strcmp(target, "anon_inode:[eventpoll]") != 0) {
            continue;
        }
        std::string info = test::readFile(base + "/fdinfo/" + entry->d_name);
        for (size_t at = info.find("tfd:"); at != std::string::npos;
             at = info.find("tfd:", at + 1)) {
            size_t events = info.find("events:", at);
            if (events != std::string::npos &&
                std::strtoul(info.c_str() + events + 7, nullptr, 16) == (EPOLLERR | EPOLLHUP)) {
                ++paused;
            }
        }
    }
    ::closedir(dir);
    return paused;
}

struct Figures {
    size_t descriptors;
    size_t rssKiB;
    double cpu;
};

Figures measure(pid_t pid, const char* phase) {
    Figures f{openDescriptors(pid), residentKiB(pid), cpuShare(pid)};
    std::printf("[  figures ] %s: %.0f%% CPU, %zu descriptors, %zu KiB resident\n", phase,
                f.cpu * 100, f.descriptors, f.rssKiB);
    std::fflush(stdout);
    return f;
}

// --- Children acting for a user ----------------------------------------

// Runs body in a forked child as `uid` (0: stays root); returns its pid.
pid_t forkAs(uid_t uid, const std::function<int()>& body) {
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (uid != 0 && (::setgroups(0, nullptr) < 0 || ::setgid(uid) < 0 || ::setuid(uid) < 0)) {
            ::_exit(126);
        }
        ::_exit(body());
    }
    return pid;
}

// The child's exit status, or -1 when it was still running after
// timeoutMs (it is then killed).
int reap(pid_t pid, int timeoutMs = 30000) {
    int status = -1;
    bool done = test::waitFor(
            [&] {
                int raw = 0;
                if (::waitpid(pid, &raw, WNOHANG) != pid) {
                    return false;
                }
                status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                return true;
            },
            timeoutMs);
    if (!done) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return status;
}

// Starts `kestle-directory --socket SOCKET` in the foreground as a child
// that dies with this process, its output in `log`. `beforeExec` runs in
// the child first; the child exits 125 when it fails.
pid_t spawnDirectory(const std::string& socket, const std::string& log,
                     const std::function<bool()>& beforeExec) {
    UniqueFd out(::open(log.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644));
    const char* program = test::directoryBinary();
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
        ::dup2(out.get(), STDOUT_FILENO);
        ::dup2(out.get(), STDERR_FILENO);
        if (!beforeExec()) {
            ::_exit(125);
        }
        ::execl(program, program, "--socket", socket.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

void setNonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

std::string frameBytes(uint32_t code, const Parcel& data, uint32_t flags = 0) {
    uint8_t head[kFrameHeaderSize];
    encodeHeader(FrameHeader::transaction(directory::kObject, code, flags,
                                          static_cast<uint32_t>(data.dataSize())),
                 head);
    std::string out(reinterpret_cast<const char*>(head), sizeof head);
    out.append(reinterpret_cast<const char*>(data.data()), data.dataSize());
    return out;
}

bool sendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool receiveAll(int fd, size_t size, std::string* into) {
    into->resize(size);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::recv(fd, into->data() + done, size - done, 0);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Starts `kestle-serve --daemon --service NAME` as `uid`; its pid or -1.
pid_t serveAs(const Platform& platform, uid_t uid, const std::string& name) {
    Result r = test::run({test::serveBinary(), "--daemon", "--service", name},
                         {.env = {platform.env()}, .uid = uid});
    return r.status == 0 ? static_cast<pid_t>(std::atoi(r.out.c_str())) : -1;
}

Result listAs(const Platform& platform, uid_t uid) {
    return test::run({test::tovikBinary(), "list"}, {.env = {platform.env()}, .uid = uid});
}

// Whether `name` is in the listing that `uid` gets: 0 when it is, 1 when
// not, another value when there is no listing. Pages only, no find, so
// nothing here makes the directory touch the name's host.
int listedAs(const Platform& platform, uid_t uid, const char* name) {
    const std::string socket = platform.socket();
    pid_t child = forkAs(uid, [&] {
        sp<IServiceDirectory> directory = connectDirectory(socket.c_str());
        if (directory == nullptr) {
            return 2;
        }
        for (const String16& listed : directory->listServiceNames()) {
            if (listed == String16(name)) {
                return 0;
            }
        }
        return 1;
    });
    return reap(child, 10000);
}

// --- 1. A user fills its share of pending bytes and hangs up ------------

constexpr size_t kAttackConnections = 70;
constexpr size_t kAttackConnectionsClosedFirst = 10;

// The attack: 70 connections, each sent a header declaring 1 MiB and then
// 1 MiB - 1 bytes, so no request is ever whole and the user goes over its
// 64 MiB share. The child pushes what the sockets take until `control`
// says: a byte closes 10 connections (the 60 left cannot hold the share
// whatever was read of them), the end of stream closes all: the child
// leaves.
int fillShareAndWait(const std::string& socket, int control) {
    constexpr size_t kConnections = kAttackConnections;
    std::string frame(kFrameHeaderSize + kMaxFramePayload - 1, 'x');
    encodeHeader(FrameHeader::transaction(directory::kObject, directory::kList, 0,
                                          static_cast<uint32_t>(kMaxFramePayload)),
                 reinterpret_cast<uint8_t*>(frame.data()));
    std::vector<UniqueFd> links;
    std::vector<size_t> sent(kConnections, 0);
    for (size_t i = 0; i < kConnections; ++i) {
        links.push_back(connectUnix(socket.c_str()));
        if (!links.back().valid()) {
            return 2;
        }
        setNonBlocking(links.back().get());
    }
    for (;;) {
        std::vector<pollfd> fds{{control, POLLIN, 0}};
        std::vector<size_t> which;
        for (size_t i = 0; i < kConnections; ++i) {
            if (sent[i] < frame.size()) {
                fds.push_back({links[i].get(), POLLOUT, 0});
                which.push_back(i);
            }
        }
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
            return 3;
        }
        if (fds[0].revents != 0) {
            char byte;
            if (::read(control, &byte, 1) != 1) {
                return 0;  // leave: every connection closes with this process
            }
            for (size_t i = 0; i < kAttackConnectionsClosedFirst; ++i) {
                links[i].reset();
                sent[i] = frame.size();
            }
            continue;
        }
        for (size_t k = 0; k < which.size(); ++k) {
            if ((fds[k + 1].revents & (POLLERR | POLLHUP)) != 0) {
                return 4;  // the directory dropped a connection that did nothing wrong
            }
            if ((fds[k + 1].revents & POLLOUT) == 0) {
                continue;
            }
            size_t i = which[k];
            ssize_t n = ::send(links[i].get(), frame.data() + sent[i], frame.size() - sent[i],
                               MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent[i] += static_cast<size_t>(n);
            }
        }
    }
}

struct ShareCase {
    uid_t attacker;  // also the user of the host that dies during the attack
    uid_t observer;  // another user, served throughout
};

void PrintTo(const ShareCase& c, std::ostream* os) {
    *os << "uid " << c.attacker << " attacks, uid " << c.observer << " looks on";
}

class PendingShareTest : public ::testing::TestWithParam<ShareCase> {};

// The attacker's paused connections cost no CPU; a host of the same user
// that dies meanwhile leaves at once; once some of the attacker's
// connections hang up, it is under its share and read again; once it
// leaves, every connection is dropped, the daemon is back to rest and the
// attacker's own user is served again.
TEST_P(PendingShareTest, UserOverItsShareHangsUp) {
    const ShareCase c = GetParam();
    if (!test::asOtherUsers()) {
        GTEST_SKIP() << "needs root to act as two users, and tovik" << test::otherUsersMissing();
    }
    Platform platform({"--allow-uid", std::to_string(kNobody)});
    ASSERT_GT(platform.directoryPid(), 0) << platform.directoryLog();
    ::chmod(platform.dir().path().c_str(), 0755);
    const pid_t directory = platform.directoryPid();
    pid_t host = serveAs(platform, c.attacker, "doomed.host");
    ASSERT_GT(host, 0);
    ASSERT_EQ(listedAs(platform, c.observer, "doomed.host"), 0);
    // The host holds one connection; the lister's is gone.
    ASSERT_TRUE(test::waitFor([&] { return peers(directory) == 1; }));
    const Figures rest = measure(directory, "at rest");

    int control[2];
    ASSERT_EQ(::pipe2(control, O_CLOEXEC), 0);
    const std::string socket = platform.socket();
    pid_t attacker = forkAs(c.attacker, [&] {
        ::close(control[1]);  // so that this process's close is its end of stream
        return fillShareAndWait(socket, control[0]);
    });
    ::close(control[0]);
    ASSERT_GT(attacker, 0);
    // Over its share, the user's connections with bytes still waiting are
    // no longer read.
    EXPECT_TRUE(test::waitFor(
            [&] {
                return peers(directory) == kAttackConnections + 1 && pausedPeers(directory) > 0;
            },
            30000))
            << peers(directory) << " peers, " << pausedPeers(directory) << " paused";
    const Figures over = measure(directory, "user over its share");
    EXPECT_LT(over.cpu, 0.1) << "paused connections cost nothing";
    // The share counts a large receive buffer whole, so what is resident
    // lies between half the share and the share itself.
    EXPECT_GT(over.rssKiB, rest.rssKiB + 32 * 1024) << "the share's bytes are held";
    if (kFreedMemoryLeavesTheProcess) {
        EXPECT_LT(over.rssKiB, rest.rssKiB + 80 * 1024) << "no more than the share is held";
    }

    // Another user is served meanwhile; a host of the attacker's user that
    // dies now is dropped at once though its user is over the share.
    Result list = listAs(platform, c.observer);
    EXPECT_EQ(list.status, 0) << list;
    platform.stop(host, SIGKILL);
    EXPECT_TRUE(test::waitFor([&] { return listedAs(platform, c.observer, "doomed.host") == 1; },
                              10000))
            << "a dead host's name stays listed";
    EXPECT_LT(measure(directory, "a paused host died").cpu, 0.1) << "its hang-up is handled once";

    // Ten hang up: the user is under its share, its paused connections are
    // read again, and a new one of its connections is served.
    ASSERT_EQ(::write(control[1], "c", 1), 1);
    EXPECT_TRUE(test::waitFor(
            [&] {
                return peers(directory) == kAttackConnections - kAttackConnectionsClosedFirst &&
                       pausedPeers(directory) == 0;
            },
            10000))
            << peers(directory) << " peers, " << pausedPeers(directory) << " paused";
    list = listAs(platform, c.attacker);
    EXPECT_EQ(list.status, 0) << list;
    EXPECT_LT(measure(directory, "ten hung up").cpu, 0.1);

    // The attacker leaves: all the others hang up.
    ::close(control[1]);
    EXPECT_EQ(reap(attacker), 0) << "the attacker's connections stayed up until it left";
    EXPECT_TRUE(test::waitFor([&] { return peers(directory) == 0; }, 10000))
            << peers(directory) << " peers left";
    const Figures after = measure(directory, "after the attacker left");
    EXPECT_EQ(after.descriptors, rest.descriptors - 1) << "at rest, less the dead host's";
    EXPECT_LT(after.cpu, 0.1) << "the directory is idle";
    if (kFreedMemoryLeavesTheProcess) {
        EXPECT_LT(after.rssKiB, rest.rssKiB + 8 * 1024) << "the share's bytes are freed";
    }

    // The attacker's own user is served again and may register.
    list = listAs(platform, c.attacker);
    EXPECT_EQ(list.status, 0) << list;
    pid_t again = serveAs(platform, c.attacker, "new.host");
    EXPECT_GT(again, 0) << "a new service of the attacker's user registers";
    EXPECT_EQ(listedAs(platform, c.attacker, "new.host"), 0);
    platform.stop(again, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Users, PendingShareTest,
                         ::testing::Values(ShareCase{kNobody, 0}, ShareCase{0, kNobody}),
                         [](const auto& info) {
                             return info.param.attacker == 0 ? std::string("RootAttacks")
                                                             : std::string("NobodyAttacks");
                         });

// A socket file that nobody listens behind, as a killed directory leaves.
bool makeStaleSocket(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return fd.valid() && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// --- 4. Whoever may rename on the way to the socket races the daemon ---

// The directory in the foreground under ptrace, so that a test can freeze
// it at a chosen system call and act in that instant as an attacker racing
// it would. Its output goes to `log`; it dies with this process.
class Traced {
  public:
    Traced(const std::string& socket, const std::string& log) {
        mPid = spawnDirectory(socket, log,
                              [] { return ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0; });
        int raw = 0;
        mTraced = mPid > 0 && waitStop(&raw) && WIFSTOPPED(raw) &&
                  ::ptrace(PTRACE_SETOPTIONS, mPid, nullptr,
                           PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) == 0;
    }
    ~Traced() {
        if (mPid > 0 && mStatus < 0) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
    }

    bool traced() const { return mTraced; }
    pid_t pid() const { return mPid; }

    // Runs it to the entry of the next of `calls` (or, with atExit, to its
    // return) and leaves it stopped there. False when it exited first.
    bool runTo(std::initializer_list<long> calls, bool atExit = false) {
        bool inCall = false;
        int signal = 0;
        while (mTraced) {
            int raw = 0;
            if (::ptrace(PTRACE_SYSCALL, mPid, nullptr, signal) < 0 || !waitStop(&raw)) {
                return false;
            }
            signal = 0;
            if (!WIFSTOPPED(raw)) {
                mStatus = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                mTraced = false;
                return false;
            }
            if (WSTOPSIG(raw) != (SIGTRAP | 0x80)) {
                signal = WSTOPSIG(raw);  // its own signal: passed on
                continue;
            }
            __ptrace_syscall_info info{};
            ::ptrace(PTRACE_GET_SYSCALL_INFO, mPid, sizeof info, &info);
            if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
                inCall = std::find(calls.begin(), calls.end(), static_cast<long>(info.entry.nr)) !=
                         calls.end();
                if (inCall && !atExit) {
                    return true;
                }
            } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && inCall) {
                return true;
            }
        }
        return false;
    }

    // Lets it run on, untraced.
    void release() {
        if (mTraced) {
            ::ptrace(PTRACE_DETACH, mPid, nullptr, 0);
            mTraced = false;
        }
    }

    int wait(int timeoutMs = 10000) {
        release();
        if (mStatus < 0) {
            mStatus = reap(mPid, timeoutMs);
        }
        return mStatus;
    }

  private:
    // waitpid with a bound: the tracee may block in a call for ever.
    bool waitStop(int* raw) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            pid_t got = ::waitpid(mPid, raw, WNOHANG | __WALL);
            if (got == mPid) {
                return true;
            }
            if (got < 0 || std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    }

    pid_t mPid = -1;
    bool mTraced = false;
    int mStatus = -1;
};

constexpr std::initializer_list<long> kUnlinkCalls = {
#ifdef SYS_unlink
        SYS_unlink,
#endif
        SYS_unlinkat};
constexpr std::initializer_list<long> kWaitCalls = {
#ifdef SYS_epoll_wait
        SYS_epoll_wait,
#endif
        SYS_epoll_pwait};

// The instant of the race, and what the attacker does in it.
enum class Moment {
    kBound,          // bind has just made the socket: it is swapped for a link
    kRemovingStale,  // a stale socket is about to go: its folder is swapped
    kStopping,       // the daemon is about to remove its socket: its folder is swapped
};

struct RaceCase {
    const char* what;
    Moment moment;
};

void PrintTo(const RaceCase& c, std::ostream* os) {
    *os << c.what;
}

// The layout: ROOT/home (owned by the attacker) holds box, the socket's
// folder; ROOT/victims holds root's file of mode 0600 named like the
// socket, which a step redirected by a swap would change or remove.
class RaceTest : public ::testing::TestWithParam<RaceCase> {
  protected:
    void SetUp() override {
        if (!test::asOtherUsers()) {
            GTEST_SKIP() << "needs root to give folders to another user"
                         << test::otherUsersMissing();
        }
        ::chmod(root.path().c_str(), 0711);
        ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(box.c_str(), 0755), 0);
        ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(::chown(box.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(::mkdir(victims.c_str(), 0700), 0);
        UniqueFd made(::open(victim.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        ASSERT_TRUE(made.valid());
        ::fchmod(made.get(), 0600);
    }

    // As the attacker: box for a link to the victims' folder, or the
    // socket for a link to the victim.
    void swap(bool folder) {
        const std::string from = folder ? box : socket;
        const std::string to = folder ? victims : victim;
        const std::string aside = from + ".old", link = from + ".new";
        pid_t attacker = forkAs(kNobody, [&] {
            if (::symlink(to.c_str(), link.c_str()) < 0) {
                return 2;
            }
            if (folder && ::rename(from.c_str(), aside.c_str()) < 0) {
                return 3;
            }
            return ::rename(link.c_str(), from.c_str()) == 0 ? 0 : 4;
        });
        ASSERT_EQ(reap(attacker), 0) << "the attacker could not swap " << from;
    }

    test::TempDir root;
    const std::string home = root.file("home");
    const std::string box = home + "/box";
    const std::string socket = box + "/directory";
    const std::string victims = root.file("victims");
    const std::string victim = victims + "/directory";
};

// Nothing the directory does after the race's instant goes through the
// path again, so the victim is untouched. Before: the chmod after bind
// made it 0666 through the link, and the removals of a stale socket and
// of the daemon's own socket, by path, removed it.
TEST_P(RaceTest, StepsFollowNoSwappedPath) {
    const RaceCase c = GetParam();
    if (!kOnlyTheDaemonsSystemCalls) {
        GTEST_SKIP() << "the thread sanitizer's own system calls would be taken for the daemon's";
    }
    if (c.moment == Moment::kRemovingStale) {
        ASSERT_TRUE(makeStaleSocket(socket));
    }
    const std::string log = root.file("directory.log");
    Traced directory(socket, log);
    if (!directory.traced()) {
        GTEST_SKIP() << "ptrace is not allowed here";
    }
    switch (c.moment) {
        case Moment::kBound:
            ASSERT_TRUE(directory.runTo({SYS_bind}, true)) << test::readFile(log);
            swap(false);
            break;
        case Moment::kRemovingStale:
            ASSERT_TRUE(directory.runTo(kUnlinkCalls)) << test::readFile(log);
            swap(true);
            break;
        case Moment::kStopping:
            ASSERT_TRUE(directory.runTo(kWaitCalls)) << test::readFile(log);
            ::kill(directory.pid(), SIGTERM);
            ASSERT_TRUE(directory.runTo(kUnlinkCalls)) << test::readFile(log);
            swap(true);
            break;
    }
    if (c.moment != Moment::kStopping) {
        // Until its loop waits, so the stop signal is its own to handle.
        ASSERT_TRUE(directory.runTo(kWaitCalls)) << test::readFile(log);
        EXPECT_NE(test::readFile(log).find("kestle-directory: listening on "), std::string::npos);
        ::kill(directory.pid(), SIGTERM);
    }
    EXPECT_EQ(directory.wait(), 0) << test::readFile(log);
    struct stat st;
    ASSERT_EQ(::lstat(victim.c_str(), &st), 0) << "the victim was removed";
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the victim's mode was changed through a link";
}

INSTANTIATE_TEST_SUITE_P(Moments, RaceTest,
                         ::testing::Values(RaceCase{"SocketJustBound", Moment::kBound},
                                           RaceCase{"RemovingAStaleSocket", Moment::kRemovingStale},
                                           RaceCase{"RemovingItsSocket", Moment::kStopping}),
                         [](const auto& info) { return std::string(info.param.what); });

// The socket is made with mode 0666 whatever the umask it is started with.
TEST(HostileDirectory, SocketModeSetAsItIsMade) {
    Platform platform({}, false);
    mode_t old = ::umask(077);
    pid_t directory = platform.startDirectory();
    ::umask(old);
    ASSERT_GT(directory, 0) << platform.directoryLog();
    struct stat st;
    ASSERT_EQ(::lstat(platform.socket().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666u);
}

// --- 5. Directories started at once over a stale socket -----------------

// A directory started in the foreground, held at a gate until released
// with the others; its output goes to `log`.
struct Starter {
    pid_t pid = -1;
    std::string log;
    int status = -1;
};

pid_t startAtGate(const std::string& socket, const std::string& log, const int gate[2]) {
    return spawnDirectory(socket, log, [&] {
        ::close(gate[1]);
        char byte;
        while (::read(gate[0], &byte, 1) > 0) {
        }
        return true;
    });
}

// Several directories started at once over a stale socket: exactly one
// serves, the others say it is already running and exit non-zero. Without
// a lock, two could both replace the stale socket and stay up, one behind
// an unlinked socket that nobody can reach.
TEST(HostileDirectory, StartedAtOnceOverAStaleSocket) {
    Platform platform({}, false);
    const std::string& socket = platform.socket();
    constexpr int kRounds = 40;
    constexpr int kStarters = 4;
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_TRUE(makeStaleSocket(socket));
        int gate[2];
        ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
        std::vector<Starter> starters(kStarters);
        for (int i = 0; i < kStarters; ++i) {
            starters[i].log = platform.dir().file("start-" + std::to_string(i) + ".log");
            starters[i].pid = startAtGate(socket, starters[i].log, gate);
            ASSERT_GT(starters[i].pid, 0);
        }
        ::close(gate[0]);
        ::close(gate[1]);  // all go

        int exited = 0;
        auto reapExited = [&] {
            for (Starter& s : starters) {
                int raw = 0;
                if (s.status < 0 && ::waitpid(s.pid, &raw, WNOHANG) == s.pid) {
                    s.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                    ++exited;
                }
            }
            return exited >= kStarters - 1;
        };
        bool one = test::waitFor(reapExited, 10000) && exited == kStarters - 1;
        // The one left may not have bound yet when the others give up; once
        // it answers, its loop is set up and a stop signal is its own to
        // handle.
        bool serves =
                one &&
                test::waitFor([&] { return connectDirectory(socket.c_str()) != nullptr; }, 10000);
        for (Starter& s : starters) {
            if (s.status < 0) {
                ::kill(s.pid, SIGTERM);
                s.status = reap(s.pid, 10000) + 1000;  // served: marked apart
            }
        }
        ASSERT_TRUE(one) << "round " << round << ": " << kStarters - exited << " kept running";
        EXPECT_TRUE(serves) << "round " << round << ": nothing answers at the socket";
        for (const Starter& s : starters) {
            std::string log = test::readFile(s.log);
            if (s.status >= 1000) {
                EXPECT_EQ(s.status, 1000) << "the one that served stops cleanly\n" << log;
                EXPECT_EQ(log.find("kestle-directory: listening on " + socket + "\n"), 0u) << log;
            } else {
                EXPECT_EQ(s.status, 1) << log;
                EXPECT_EQ(log, "kestle-directory: already running at " + socket + "\n");
            }
        }
        struct stat st;
        ASSERT_NE(::lstat(socket.c_str(), &st), 0) << "the one that served removed its socket";
    }
}

// The lock outlives the starting process of --daemon: a directory started
// while the daemon runs refuses, even when the socket file looks stale.
TEST(HostileDirectory, LockHeldByTheDaemon) {
    Platform platform;
    ASSERT_GT(platform.directoryPid(), 0) << platform.directoryLog();
    const std::string& socket = platform.socket();
    ASSERT_EQ(::unlink(socket.c_str()), 0);
    ASSERT_TRUE(makeStaleSocket(socket));

    Result second = test::run({test::directoryBinary(), "--socket", socket},
                              {.env = {}, .timeoutMs = 10000});
    EXPECT_EQ(second.status, 1) << second;
    EXPECT_EQ(second.err, "kestle-directory: already running at " + socket + "\n");

    // Once it stops, the lock is free; the lock file stays, and a link
    // planted in its place is not followed.
    platform.stop(platform.directoryPid());
    struct stat st;
    EXPECT_EQ(::lstat((socket + ".lock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_GT(platform.startDirectory(), 0) << platform.directoryLog();
    platform.stop(platform.directoryPid());

    test::TempDir safe;
    ASSERT_EQ(::unlink((socket + ".lock").c_str()), 0);
    ASSERT_EQ(::symlink(safe.file("planted").c_str(), (socket + ".lock").c_str()), 0);
    Result planted = test::run({test::directoryBinary(), "--socket", socket},
                               {.env = {}, .timeoutMs = 10000});
    EXPECT_EQ(planted.status, 1) << planted;
    EXPECT_NE(planted.err.find("kestle-directory: cannot lock " + socket + ".lock: "),
              std::string::npos)
            << planted;
    EXPECT_NE(::lstat(safe.file("planted").c_str(), &st), 0) << "nothing made through the link";
}

// Whether `signal` waits, blocked, for the process `pid`.
bool signalPending(pid_t pid, int signal) {
    const std::string status = test::readFile("/proc/" + std::to_string(pid) + "/status");
    for (const char* field : {"\nShdPnd:\t", "\nSigPnd:\t"}) {
        size_t at = status.find(field);
        if (at != std::string::npos &&
            (std::strtoull(status.c_str() + at + std::strlen(field), nullptr, 16) >> (signal - 1)) &
                    1) {
            return true;
        }
    }
    return false;
}

// A stop that comes before the loop runs (here while the directory is held
// writing "listening on" into a full pipe) is not fatal: the loop reads it,
// stops cleanly and removes the socket.
TEST(DirectoryStart, AStopBeforeTheLoopIsClean) {
    Platform platform({}, false);
    const std::string& socket = platform.socket();
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    UniqueFd reading(out[0]), writing(out[1]);
    setNonBlocking(writing.get());
    const std::string filler(4096, '.');
    while (::write(writing.get(), filler.data(), filler.size()) > 0) {
    }
    ASSERT_EQ(::fcntl(writing.get(), F_SETFL, ::fcntl(writing.get(), F_GETFL) & ~O_NONBLOCK), 0);
    pid_t pid = spawnDirectory(socket, platform.dir().file("start.log"), [&] {
        return ::dup2(writing.get(), STDOUT_FILENO) >= 0 &&
               ::dup2(writing.get(), STDERR_FILENO) >= 0;
    });
    ASSERT_GT(pid, 0);
    writing.reset();
    // Connecting works once it listens; its first line is still to come.
    EXPECT_TRUE(test::waitFor([&] { return connectUnix(socket.c_str()).valid(); }));
    ::kill(pid, SIGTERM);
    int raw = 0;
    bool exited = false;
    EXPECT_TRUE(test::waitFor([&] {
        exited = ::waitpid(pid, &raw, WNOHANG) == pid;
        return exited || signalPending(pid, SIGTERM);
    }));
    std::string said;
    setNonBlocking(reading.get());
    const bool closed = test::waitFor([&] {
        char buffer[8192];
        ssize_t n;
        while ((n = ::read(reading.get(), buffer, sizeof buffer)) > 0) {
            said.append(buffer, static_cast<size_t>(n));
        }
        return n == 0;
    });
    EXPECT_TRUE(closed) << "it is still running";
    const int status =
            exited ? (WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw)) : reap(pid, 10000);
    EXPECT_EQ(status, 0) << "killed by the signal's default action";
    said.erase(0, said.find_first_not_of('.'));
    EXPECT_EQ(said.find("kestle-directory: listening on " + socket + "\n"), 0u) << said;
    struct stat st;
    EXPECT_NE(::lstat(socket.c_str(), &st), 0) << "its socket is left behind";
}

// --- 7. A user floods the log with refusals -----------------------------

// As a user that may not register: `registrations` refused registrations
// on one connection, sent in batches, every reply read; then `broken`
// connections that each send a header that is no frame. 0 when each
// registration got "permission denied" and each broken peer was closed.
int refuseMany(const std::string& socket, int registrations, int broken) {
    UniqueFd fd = connectUnix(socket.c_str());
    if (!fd.valid()) {
        return 2;
    }
    constexpr int kBatch = 500;
    std::string batch;
    for (int i = 0; i < kBatch; ++i) {
        Parcel data;
        data.writeString16(String16("flood.name"));
        data.writeInt32(0);
        batch += frameBytes(directory::kRegister, data);
    }
    std::string replies;
    for (int done = 0; done < registrations; done += kBatch) {
        if (!sendAll(fd.get(), batch) ||
            !receiveAll(fd.get(), kBatch * kFrameHeaderSize, &replies)) {
            return 3;
        }
        for (int i = 0; i < kBatch; ++i) {
            FrameHeader h = decodeHeader(reinterpret_cast<const uint8_t*>(replies.data()) +
                                         i * kFrameHeaderSize);
            if (h.kind != kReply || h.status() != PERMISSION_DENIED || h.size != 0) {
                return 4;
            }
        }
    }
    const char junk[kFrameHeaderSize] = "not a frame header";
    for (int i = 0; i < broken; ++i) {
        UniqueFd peer = connectUnix(socket.c_str());
        char byte;
        if (!peer.valid() || !sendAll(peer.get(), std::string(junk, sizeof junk)) ||
            ::recv(peer.get(), &byte, 1, 0) != 0) {
            return 5;
        }
    }
    return 0;
}

size_t countLines(const std::string& log, const std::string& part) {
    size_t count = 0;
    for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// The refusals left out, as the summary lines of `uid` count them.
uint64_t leftOut(const std::string& log, uid_t uid) {
    const std::string tail = " more refusals of uid " + std::to_string(uid) + " in the last ";
    uint64_t sum = 0;
    for (size_t at = log.find("kestle-directory: left out "); at != std::string::npos;
         at = log.find("kestle-directory: left out ", at + 1)) {
        char* end = nullptr;
        uint64_t n = std::strtoull(log.c_str() + at + 27, &end, 10);
        if (std::string_view(end).substr(0, tail.size()) == tail) {
            sum += n;
        }
    }
    return sum;
}

// 50,000 refused registrations and 1,000 broken peers by one user write a
// few lines and then one saying how many were left out; registrations and
// departures of other users still appear. Before, each refusal was a line:
// 50,001 lines, 15 MB in 0.2 s.
TEST(HostileDirectory, RefusalsDoNotFloodTheLog) {
    if (!test::asOtherUsers()) {
        GTEST_SKIP() << "needs root to act as a user that may not register"
                     << test::otherUsersMissing();
    }
    Platform platform;
    ASSERT_GT(platform.directoryPid(), 0) << platform.directoryLog();
    ::chmod(platform.dir().path().c_str(), 0755);
    const size_t logAtRest = platform.directoryLog().size();
    constexpr int kRegistrations = 50000;
    constexpr int kBroken = 1000;
    const std::string socket = platform.socket();
    auto start = std::chrono::steady_clock::now();
    pid_t flood = forkAs(kNobody, [&] { return refuseMany(socket, kRegistrations, kBroken); });
    ASSERT_EQ(reap(flood, 120000), 0) << "every refusal answered, every broken peer closed";
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);

    // Still within the refusals' window, others' registrations and
    // departures appear.
    pid_t host = platform.serve({"--service", "logged.host"});
    ASSERT_GT(host, 0);
    std::string log = platform.directoryLog();
    const std::string registered = "kestle-directory: registered logged.host (pid ";
    size_t at = log.find(registered);
    ASSERT_NE(at, std::string::npos) << log;
    const std::string pid = std::to_string(std::atoi(log.c_str() + at + registered.size()));
    platform.stop(host, SIGKILL);
    EXPECT_TRUE(test::waitFor([&] {
        return platform.directoryLog().find("kestle-directory: removed 1 names of pid " + pid +
                                            ": connection closed\n") != std::string::npos;
    })) << platform.directoryLog();

    // Every refusal is either a line or counted in a summary that comes when
    // its window closes.
    const uint64_t total = kRegistrations + kBroken;
    EXPECT_TRUE(test::waitFor(
            [&] {
                log = platform.directoryLog();
                return countLines(log, "refused flood.name for uid 65534") +
                               countLines(log, ": protocol error\n") + leftOut(log, kNobody) ==
                       total;
            },
            static_cast<int>(kRefusalLogWindowMs) + 10000))
            << log;
    const size_t refusalLines = countLines(log, "refused flood.name for uid 65534") +
                                countLines(log, ": protocol error\n");
    const size_t summaries = countLines(log, "kestle-directory: left out ");
    // A window opens at a user's first refusal and holds at most a few lines
    // of it; the flood spans one window, or more on a slow machine.
    const size_t windows = static_cast<size_t>(took.count()) / kRefusalLogWindowMs + 2;
    EXPECT_GE(refusalLines, kMaxRefusalLinesPerWindow);
    EXPECT_LE(refusalLines, windows * kMaxRefusalLinesPerWindow) << log;
    EXPECT_GE(summaries, 1u);
    EXPECT_LE(summaries, windows);
    // A window that ran its course says its length, as the manual does.
    EXPECT_EQ(countLines(log, " more refusals of uid 65534 in the last " +
                                      std::to_string(kRefusalLogWindowMs / 1000) + " s\n"),
              summaries)
            << log;
    std::printf("[  figures ] %d refusals in %lld ms: %zu lines, %zu summaries, %zu bytes of log\n",
                static_cast<int>(total), static_cast<long long>(took.count()), refusalLines,
                summaries, log.size() - logAtRest);
}

// --- Names per user -----------------------------------------------------

struct Registered {
    size_t ok = 0;
    size_t overLimit = 0;
    size_t other = 0;
};

// Registers `count` names `prefix`0, `prefix`1, ... on `fd`, 500 requests
// to a write.
Registered registerMany(int fd, const std::string& prefix, size_t count) {
    Registered got;
    FrameStream stream(UniqueFd(::dup(fd)), false);
    constexpr size_t kBatch = 500;
    for (size_t done = 0; done < count;) {
        std::string batch;
        const size_t n = std::min(kBatch, count - done);
        for (size_t i = 0; i < n; ++i) {
            Parcel data;
            data.writeString16(String16((prefix + std::to_string(done + i)).c_str()));
            data.writeInt32(0);
            batch += frameBytes(directory::kRegister, data);
        }
        if (!sendAll(fd, batch)) {
            return got;
        }
        for (size_t answered = 0; answered < n;) {
            Frame frame;
            bool ready = false;
            if (stream.next(&frame, &ready) != OK) {
                return got;
            }
            if (!ready) {
                if (stream.receive() != OK) {
                    return got;
                }
                continue;
            }
            const status_t status = frame.header.status();
            ++(status == OK ? got.ok : status == OVER_LIMIT ? got.overLimit : got.other);
            ++answered;
        }
        done += n;
    }
    return got;
}

// One user's names are bounded over all its connections, so that its
// thousands of connections cannot take the directory's memory without end;
// names that go give their room back.
TEST(HostileDirectory, NamesPerUserAreBounded) {
    Platform platform;
    ASSERT_GT(platform.directoryPid(), 0) << platform.directoryLog();
    const std::string& socket = platform.socket();
    constexpr size_t kHalf = kMaxNamesPerUser / 2;
    UniqueFd first = connectUnix(socket.c_str());
    UniqueFd second = connectUnix(socket.c_str());
    ASSERT_TRUE(first.valid() && second.valid());
    const Registered one = registerMany(first.get(), "one.", kHalf);
    EXPECT_EQ(one.ok, kHalf);
    const Registered two = registerMany(second.get(), "two.", kHalf + 1);
    EXPECT_EQ(two.ok, kHalf);
    EXPECT_EQ(two.overLimit, 1u) << "past the user's share";
    EXPECT_EQ(two.other, 0u);

    first.reset();
    ASSERT_TRUE(test::waitFor([&] {
        return platform.directoryLog().find("removed " + std::to_string(kHalf) + " names") !=
               std::string::npos;
    })) << platform.directoryLog().substr(0, 2000);
    EXPECT_EQ(registerMany(second.get(), "again.", 1).ok, 1u) << "room given back";
}

// --- Requests written together -----------------------------------------

// Reads replies until `count` have come or none comes for 5 s; counts the
// links that came with them and the refusals.
struct Replies {
    int whole = 0;
    int links = 0;
    int overLimit = 0;
};

Replies readReplies(UniqueFd fd, int count) {
    Replies got;
    FrameStream stream(std::move(fd), true);
    while (got.whole < count) {
        Frame frame;
        bool have = false;
        if (stream.next(&frame, &have) != OK) {
            break;
        }
        if (have) {
            ++got.whole;
            got.links += frame.fd.valid() ? 1 : 0;
            got.overLimit += frame.header.status() == OVER_LIMIT ? 1 : 0;
            continue;
        }
        pollfd p{stream.fd(), POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1 || stream.receive() != OK) {
            break;
        }
    }
    return got;
}

// A greeting and listings whose replies fill more than one batch, written
// at once: every request is answered without waiting for another byte.
TEST(HostileDirectory, RequestsWrittenTogetherAreAllAnswered) {
    Platform platform;
    std::vector<std::string> args;
    for (int i = 0; i < 40; ++i) {
        args.insert(args.end(), {"--service", std::string(250, 'n') + std::to_string(100 + i)});
    }
    ASSERT_GT(platform.serve(args), 0);
    constexpr int kListings = 10;
    UniqueFd fd = connectUnix(platform.socket().c_str());
    ASSERT_TRUE(fd.valid());
    Parcel hello, first;
    hello.writeInt32(directory::kProtocolVersion);
    first.writeNullString16();
    std::string bytes = frameBytes(directory::kHello, hello);
    for (int i = 0; i < kListings; ++i) {
        bytes += frameBytes(directory::kList, first);
    }
    ASSERT_TRUE(sendAll(fd.get(), bytes));
    EXPECT_EQ(readReplies(std::move(fd), 1 + kListings).whole, 1 + kListings);
}

// A peer that asks for new links and never reads its replies gets one,
// and the other finds are refused: no pile of links (each a socket pair in
// the kernel, and a descriptor in flight the kernel must collect).
TEST(HostileDirectory, APeerThatDoesNotReadGetsOneLink) {
    if (!test::asOtherUsers()) {
        GTEST_SKIP() << "needs root to run the peer as uid 65534" << test::otherUsersMissing();
    }
    Platform platform;
    ::chmod(platform.dir().path().c_str(), 0755);
    ASSERT_GT(platform.serve({"--service", "linked", "--interface", "x.ILinked"}), 0);
    constexpr int kFinds = 200;
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    pid_t asker = forkAs(kNobody, [&] {
        UniqueFd fd = connectUnix(platform.socket().c_str());
        Parcel hello, find;
        hello.writeInt32(directory::kProtocolVersion);
        find.writeString16(String16("linked"));
        std::string bytes = frameBytes(directory::kHello, hello);
        for (int i = 0; i < kFinds; ++i) {
            bytes += frameBytes(directory::kFind, find, directory::kFindNewLink);
        }
        if (!fd.valid() || !sendAll(fd.get(), bytes)) {
            return 1;
        }
        // Nothing is read until every request is answered: the least the
        // answers can take is the greeting's (24 bytes), one link (28) and
        // refusals (20 each).
        const int least = 24 + 28 + 20 * (kFinds - 1);
        if (!test::waitFor([&] {
                int queued = 0;
                return ::ioctl(fd.get(), SIOCINQ, &queued) == 0 && queued >= least;
            })) {
            return 2;
        }
        Replies got = readReplies(std::move(fd), 1 + kFinds);
        return ::write(report[1], &got, sizeof got) == sizeof got ? 0 : 3;
    });
    ::close(report[1]);
    Replies got;
    ASSERT_EQ(::read(report[0], &got, sizeof got), static_cast<ssize_t>(sizeof got));
    ::close(report[0]);
    EXPECT_EQ(reap(asker), 0);
    EXPECT_EQ(got.whole, 1 + kFinds);
    EXPECT_EQ(got.links, 1);
    EXPECT_EQ(got.overLimit, kFinds - 1);
    // A client that reads its replies gets its link as before.
    Result call = platform.tovik({"call", "linked", "1", "i32", "5"});
    EXPECT_EQ(call.status, 0) << call;
}

// The same for connections that hold names, whose unread attach frames
// cannot be told from unread links: a few links each, and a bounded number
// for their user over all of them.
TEST(HostileDirectory, HostsThatDoNotReadGetAFewLinks) {
    Platform platform;
    ASSERT_GT(platform.serve({"--service", "linked", "--interface", "x.ILinked"}), 0);
    const struct {
        int connections;
        int finds;  // on each
        int links;  // in all
    } cases[] = {
            {1, 200, static_cast<int>(kMaxUnreadLinksPerHost)},
            {80, 20, static_cast<int>(kMaxUnreadLinksPerUser)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.connections << " connections");
        std::vector<UniqueFd> fds;
        std::vector<int> owed;  // links each connection is owed
        int given = 0;
        for (int i = 0; i < c.connections; ++i) {
            UniqueFd fd = connectUnix(platform.socket().c_str());
            Parcel hello, name, find;
            hello.writeInt32(directory::kProtocolVersion);
            name.writeString16(String16(("asker." + std::to_string(i)).c_str()));
            name.writeInt32(0);
            find.writeString16(String16("linked"));
            std::string bytes =
                    frameBytes(directory::kHello, hello) + frameBytes(directory::kRegister, name);
            for (int f = 0; f < c.finds; ++f) {
                bytes += frameBytes(directory::kFind, find, directory::kFindNewLink);
            }
            ASSERT_TRUE(fd.valid() && sendAll(fd.get(), bytes));
            owed.push_back(
                    std::min({c.finds, static_cast<int>(kMaxUnreadLinksPerHost), c.links - given}));
            given += owed.back();
            // Nothing is read until every request is answered: greeting and
            // registration 24 bytes each, a link 28, a refusal 20.
            const int expected = 48 + owed.back() * 28 + (c.finds - owed.back()) * 20;
            EXPECT_TRUE(test::waitFor([&] {
                int queued = 0;
                return ::ioctl(fd.get(), SIOCINQ, &queued) == 0 && queued >= expected;
            })) << "connection "
                << i;
            fds.push_back(std::move(fd));
            // A host that falls far behind in taking its links has further
            // ones refused too, which is not the bound looked at here: a
            // call through a fresh link is answered only once the host has
            // taken every link before it.
            platform.tovik({"call", "linked", "1", "i32", "5"});
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            Replies got = readReplies(std::move(fds[i]), 2 + c.finds);
            EXPECT_EQ(got.whole, 2 + c.finds) << "connection " << i;
            EXPECT_EQ(got.links, owed[i]) << "connection " << i;
            EXPECT_EQ(got.overLimit, c.finds - owed[i]) << "connection " << i;
        }
    }
    Result call = platform.tovik({"call", "linked", "1", "i32", "5"});
    EXPECT_EQ(call.status, 0) << call;
}

// Connections left idle after one large request each keep no large receive
// buffer: the directory's memory comes back to about where it was.
TEST(HostileDirectory, IdleConnectionsKeepNoLargeBuffer) {
    if (!test::asOtherUsers()) {
        GTEST_SKIP() << "needs root to hold the connections as uid 65534"
                     << test::otherUsersMissing();
    }
    Platform platform;
    ::chmod(platform.dir().path().c_str(), 0755);
    const pid_t directory = platform.directoryPid();
    constexpr int kConnections = 1000;
    const size_t before = residentKiB(directory);
    int control[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control), 0);
    pid_t idler = forkAs(kNobody, [&] {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        Parcel hello, find;
        hello.writeInt32(directory::kProtocolVersion);
        find.writeString16(String16(std::string(30000, 'x').c_str()));  // 60 KB
        const std::string bytes =
                frameBytes(directory::kHello, hello) + frameBytes(directory::kFind, find);
        std::vector<UniqueFd> held;
        for (int i = 0; i < kConnections; ++i) {
            UniqueFd fd = connectUnix(platform.socket().c_str());
            if (!fd.valid() || !sendAll(fd.get(), bytes)) {
                return 1;
            }
            std::string replies;
            // The greeting's answer (24 bytes) and the find's refusal (20).
            if (!receiveAll(fd.get(), 44, &replies)) {
                return 2;
            }
            held.push_back(std::move(fd));
        }
        char go = 'r';
        if (::write(control[1], &go, 1) != 1 || ::read(control[1], &go, 1) != 1) {
            return 3;
        }
        return 0;
    });
    ::close(control[1]);
    char ready = 0;
    ASSERT_EQ(::read(control[0], &ready, 1), 1);
    const size_t idle = residentKiB(directory);
    ::write(control[0], &ready, 1);
    ::close(control[0]);
    EXPECT_EQ(reap(idler), 0);
    std::printf(
            "[  figures ] directory resident: %zu KiB at rest, %zu KiB with %d idle connections\n",
            before, idle, kConnections);
    // 60 KB kept by each would be 60 MB; a few KiB each is what a
    // connection costs anyway.
    if (kFreedMemoryLeavesTheProcess) {
        EXPECT_LT(idle, before + 16 * 1024);
    }
}

}  // namespace
}  // namespace kestle
