// Faults and load: dying services, a dying directory, stalled and idle
// peers, many clients at once.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "kestle/IServiceDirectory.h"
#include "kestle/TextOutput.h"
#include "kestle/objects/directory_client.h"
#include "kestle/wire/address.h"
#include "kestle/wire/frame.h"
#include "kestle/wire/protocol.h"
#include "tests/support/client_fixture.h"
#include "tests/support/harness.h"

namespace kestle {
namespace {

using test::Platform;
using test::Result;

size_t openDescriptors(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        return 0;
    }
    size_t count = 0;
    while (dirent* entry = ::readdir(dir)) {
        count += entry->d_name[0] != '.';
    }
    ::closedir(dir);
    return count;
}

// True when one of this process's connections to the socket at `path` has
// sent bytes that the process listening there has not read yet: on a Unix
// stream socket, SIOCOUTQ counts what waits in the peer's receive queue.
bool unreadAtPeer(const std::string& path) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return false;
    }
    bool unread = false;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        int fd = std::atoi(entry->d_name);
        sockaddr_un peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
            peer.sun_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path)) {
            continue;
        }
        size_t pathBytes = length - offsetof(sockaddr_un, sun_path);
        int queued = 0;
        // The directory binds from inside its folder, so its address is the
        // socket's name alone.
        std::string bound(peer.sun_path, ::strnlen(peer.sun_path, pathBytes));
        if ((bound == path || bound == path.substr(path.rfind('/') + 1)) &&
            ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0) {
            unread = true;
        }
    }
    ::closedir(dir);
    return unread;
}

// Enough descriptors for the tests that open thousands of connections:
// returns how many this process may now hold.
rlim_t raiseDescriptorLimit() {
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

bool isRegistered(const sp<IServiceDirectory>& dir, const char* name) {
    return dir->findService(String16(name)) != nullptr;
}

using ReliabilityTest = test::ClientTest;

// kestle-serve with only `descriptors` descriptors: what it says on
// standard error, and its exit status.
std::pair<std::string, int> serveWithDescriptors(const Platform& platform, rlim_t descriptors) {
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) {
        return {"", -1};
    }
    const std::string env = platform.env();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(err[1], 2);
        ::close_range(3, ~0U, 0);  // the test's own descriptors stay out of the count
        ::putenv(const_cast<char*>(env.c_str()));
        rlimit limit{descriptors, descriptors};
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::execl(test::serveBinary(), test::serveBinary(), "--service", "few", nullptr);
        ::_exit(127);
    }
    ::close(err[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(err[0], buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {text, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// A host that cannot set up serving says which system call failed and
// why, here for want of descriptors at two steps of the set-up: 0-2 and
// the directory connection are open, then the set-up's own.
TEST_F(ReliabilityTest, AHostThatCannotServeSaysWhy) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own to report";
#endif
    const struct {
        rlim_t descriptors;
        const char* line;
    } cases[] = {
            {4, "kestle-serve: stopped serving: epoll_create1: Too many open files\n"},
            // Past the epoll sets of the four serving threads it starts.
            {8, "kestle-serve: stopped serving: eventfd: Too many open files\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.descriptors);
        auto [err, status] = serveWithDescriptors(platform, c.descriptors);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(err, c.line);
    }
}

// A service killed before a call is gone from the directory; one killed
// during a call fails the caller at once instead of leaving it waiting.
TEST_F(ReliabilityTest, ServiceKilledBeforeAndDuringACall) {
    pid_t before = platform.serve({"--service", "before"});
    pid_t during = platform.serve({"--service", "during", "--delay", "30000"});
    ASSERT_GT(before, 0);
    ASSERT_GT(during, 0);
    sp<IKestle> held = client->findService(String16("before"));
    ASSERT_NE(held, nullptr);

    platform.stop(before, SIGKILL);
    EXPECT_TRUE(test::waitFor([&] { return !isRegistered(client, "before"); }));
    Parcel data, reply;
    EXPECT_EQ(held->invoke(1, data, &reply, 0), DEAD_PEER);

    // The first transaction (the interface query) waits 30 s in the service.
    std::thread killer([&] {
        test::waitFor(
                [&] { return platform.log().find("during 0x5f4e5446") != std::string::npos; });
        platform.stop(during, SIGKILL);
    });
    sp<IKestle> slow = client->findService(String16("during"));
    ASSERT_NE(slow, nullptr);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(slow->invoke(INTERFACE_QUERY_CODE, data, &reply, 0), DEAD_PEER);
    killer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
            << "the caller learnt of the death, not of the delay's end";
    EXPECT_TRUE(test::waitFor([&] { return !isRegistered(client, "during"); }));
}

// When the directory dies, its clients get errors, not hangs, and the
// services notice and wait for it. A new directory replaces the stale
// socket, and the services register with it again.
TEST_F(ReliabilityTest, DirectoryKilledAndRestarted) {
    pid_t service = platform.serve({"--service", "alpha"});
    ASSERT_GT(service, 0);
    ASSERT_TRUE(isRegistered(client, "alpha"));

    // A client already waiting on the directory when it dies gets an
    // answer (none), not a hang. The directory is stopped first and killed
    // once the request is seen unread in its socket, so the request is
    // surely out and unanswered when the kill comes.
    ::kill(platform.directoryPid(), SIGSTOP);
    ASSERT_FALSE(unreadAtPeer(platform.socket())) << "the directory had read every request";
    std::atomic<bool> answered{false};
    std::thread waiting([&] {
        EXPECT_EQ(client->findService(String16("alpha")), nullptr);
        answered = true;
    });
    EXPECT_TRUE(test::waitFor([&] { return unreadAtPeer(platform.socket()); }))
            << "the request never reached the directory";
    platform.stop(platform.directoryPid(), SIGKILL);
    EXPECT_TRUE(test::waitFor([&] { return answered.load(); }, 10000))
            << "the waiting client got no answer";
    waiting.join();
    EXPECT_EQ(client->findService(String16("alpha")), nullptr);
    EXPECT_EQ(client->listServiceNames().size(), 0u);
    struct stat st;
    EXPECT_EQ(::stat(platform.socket().c_str(), &st), 0) << "a killed daemon leaves its socket";
    EXPECT_EQ(connectDirectory(platform.socket().c_str()), nullptr);

    // The service notices, says so, and waits for a directory.
    const std::string serveLog = platform.dir().file("serve.log");
    EXPECT_TRUE(test::waitFor([&] { return !test::readFile(serveLog).empty(); }));
    EXPECT_EQ(test::readFile(serveLog),
              "kestle-serve: lost the service directory: dead peer;"
              " registering again when it is back\n");
    EXPECT_EQ(platform.wait(service, 0), -2) << "it exited";

    // A new directory replaces the stale socket and gets the name again.
    ASSERT_GT(platform.startDirectory(), 0) << platform.directoryLog();
    sp<IServiceDirectory> fresh = connectDirectory(platform.socket().c_str());
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(test::waitFor([&] { return isRegistered(fresh, "alpha"); }));
    Result taken = test::run({test::serveBinary(), "--service", "alpha"}, {{platform.env()}});
    EXPECT_EQ(taken.status, 1) << taken;

    // A second directory on a live socket refuses to start.
    Result second = test::run({test::directoryBinary(), "--socket", platform.socket()});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "kestle-directory: already running at " + platform.socket() + "\n");

    // SIGTERM stops it cleanly and takes the socket file away.
    platform.stop(platform.directoryPid(), SIGTERM);
    EXPECT_NE(::stat(platform.socket().c_str(), &st), 0);
    EXPECT_NE(platform.directoryLog().find("kestle-directory: stopping\n"), std::string::npos);
}

// A client that sends requests and never reads the replies holds up
// nobody; the daemon keeps at most one reply for it.
TEST_F(ReliabilityTest, ClientThatNeverReads) {
    std::vector<std::string> args;
    for (int i = 0; i < 2000; ++i) {
        args.push_back("--service");
        args.push_back("service-with-a-long-enough-name-" + std::to_string(i));
    }
    ASSERT_GT(platform.serve(args), 0);
    UniqueFd stalled = connectUnix(platform.socket().c_str());
    ASSERT_TRUE(stalled.valid());
    // Two hundred requests for the first page, in one write: the socket's
    // buffer takes them all, though the daemon reads no further than one.
    std::string requests;
    for (int i = 0; i < 200; ++i) {
        uint8_t frame[kFrameHeaderSize + 4];
        encodeHeader(FrameHeader::transaction(directory::kObject, directory::kList, 0, 4), frame);
        const uint8_t nullString[4] = {0xff, 0xff, 0xff, 0xff};
        std::memcpy(frame + kFrameHeaderSize, nullString, 4);
        requests.append(reinterpret_cast<const char*>(frame), sizeof frame);
    }
    ASSERT_EQ(::send(stalled.get(), requests.data(), requests.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(requests.size()));
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(client->listServiceNames().size(), 2000u);
    }
    char byte;
    EXPECT_EQ(::recv(stalled.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT), 1)
            << "still connected, its first reply waiting";
}

// 64 clients at once, each making hundreds of lookups and calls: no errors,
// and afterwards the directory holds no more descriptors than at rest.
TEST_F(ReliabilityTest, SixtyFourClientsAtOnce) {
    ASSERT_GT(platform.serve({"--service", "echo-a", "--service", "echo-b"}), 0);
    ASSERT_GT(platform.serve({"--service", "echo-c"}), 0);
    const pid_t directory = platform.directoryPid();
    const size_t atRest = openDescriptors(directory) - 1;  // less this test's own client

    constexpr int kClients = 64;
    constexpr int kRounds = 300;
    std::atomic<int> errors{0}, calls{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&, c] {
            sp<IServiceDirectory> dir = connectDirectory(platform.socket().c_str());
            if (dir == nullptr) {
                ++errors;
                return;
            }
            const char* names[] = {"echo-a", "echo-b", "echo-c"};
            for (int i = 0; i < kRounds; ++i) {
                sp<IKestle> service = dir->findService(String16(names[(c + i) % 3]));
                Parcel data, reply;
                data.writeInt32(c * kRounds + i);
                if (service == nullptr || service->invoke(1, data, &reply, 0) != OK ||
                    reply.readInt32() != c * kRounds + i) {
                    ++errors;
                }
                ++calls;
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(calls.load(), kClients * kRounds);
    client.clear();
    EXPECT_TRUE(test::waitFor([&] { return openDescriptors(directory) == atRest; }))
            << openDescriptors(directory) << " open, " << atRest << " at rest";
}

// Ten thousand names, listed whole and in order across pages.
TEST_F(ReliabilityTest, TenThousandNames) {
    std::vector<std::string> args;
    std::vector<std::u16string> expected;
    for (int i = 0; i < 10000; ++i) {
        char name[40];
        std::snprintf(name, sizeof name, "vendor.example.service.%05d", i);
        args.push_back("--service");
        args.push_back(name);
        args.push_back("--interface");
        args.push_back(std::string("x.I") + name);
        expected.emplace_back(String16(name).view());
    }
    // 10,000 registrations before the host reports itself started: bounded
    // generously for sanitizer builds on a loaded machine.
    ASSERT_GT(platform.serve(args, nullptr, {.env = {}, .timeoutMs = 120000}), 0);
    Vector<String16> names = client->listServiceNames();
    ASSERT_EQ(names.size(), expected.size());
    for (size_t i = 0; i < names.size(); ++i) {
        ASSERT_EQ(std::u16string(names[i].view()), expected[i]) << i;
    }
    Parcel data, reply;
    ASSERT_EQ(client->findService(names[9999])->invoke(INTERFACE_QUERY_CODE, data, &reply, 0), OK);
    EXPECT_EQ(reply.readString16(), String16("x.Ivendor.example.service.09999"));

    // 20,000 round trips: bounded generously for sanitizer builds.
    Result list = test::run({test::tovikBinary(), "list"},
                            {.env = {platform.env()}, .timeoutMs = 120000});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out.substr(0, 21), "Found 10000 services:");
    EXPECT_NE(list.out.find("\n9999\tvendor.example.service.09999: "
                            "[x.Ivendor.example.service.09999]\n"),
              std::string::npos);
}

// A thousand idle connections do not slow the others down, and a user
// that holds its whole share of connections is refused more while other
// users are still served.
TEST_F(ReliabilityTest, IdleConnectionsAndTheConnectionShare) {
    const rlim_t descriptors = raiseDescriptorLimit();
    if (descriptors < 1200) {
        GTEST_SKIP() << "needs 1,200 descriptors, the system allows " << descriptors;
    }
    ASSERT_GT(platform.serve({"--service", "alpha"}), 0);
    std::vector<UniqueFd> idle;
    for (int i = 0; i < 1000; ++i) {
        idle.push_back(connectUnix(platform.socket().c_str()));
        ASSERT_TRUE(idle.back().valid());
    }
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(isRegistered(client, "alpha"));
    }
    sp<IServiceDirectory> late = connectDirectory(platform.socket().c_str());
    ASSERT_NE(late, nullptr);
    EXPECT_TRUE(isRegistered(late, "alpha"));

    if (!test::asOtherUsers() || descriptors < 4400) {
        return;  // the rest needs a second user, and room for a whole share
    }
    // Root holds this test's clients, the service's connection and the
    // idle ones; fill its share up to the limit of 4096.
    while (idle.size() < 4096) {
        idle.push_back(connectUnix(platform.socket().c_str()));
    }
    UniqueFd refused = connectUnix(platform.socket().c_str());
    ASSERT_TRUE(refused.valid()) << "the kernel accepts; the daemon closes it";
    // It may already be closed when the hello goes out, so the send may fail.
    uint8_t header[kFrameHeaderSize];
    encodeHeader(FrameHeader::transaction(directory::kObject, directory::kHello, 0, 0), header);
    (void)::send(refused.get(), header, sizeof header, MSG_NOSIGNAL);
    char byte;
    EXPECT_LE(::recv(refused.get(), &byte, 1, 0), 0) << "closed without an answer";

    ::chmod(platform.dir().path().c_str(), 0755);
    Result other = test::run({test::tovikBinary(), "check", "alpha"},
                             {.env = {platform.env()}, .uid = 65534});
    EXPECT_EQ(other.out, "Service alpha: found\n") << other;
}

}  // namespace
}  // namespace kestle
