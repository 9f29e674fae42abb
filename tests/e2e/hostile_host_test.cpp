// Hostile clients against a host: a user who hoards links, one who leaves
// calls unfinished, one who never reads its replies. None may make the host
// exit or buffer without bound, and other users go on being served.
//
// The attackers run in child processes of their own, as root or as uid
// 65534, and speak the protocol through the library's frame code. The host
// is a real kestle-serve; what it costs (descriptors, resident memory, CPU)
// is read from /proc before, during and after each attack and printed.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kestle/IServiceDirectory.h"
#include "kestle/objects/directory_client.h"
#include "kestle/objects/directory_connection.h"
#include "kestle/objects/host_link.h"
#include "kestle/wire/frame.h"
#include "kestle/wire/limits.h"
#include "kestle/wire/protocol.h"
#include "tests/support/harness.h"

namespace kestle {
namespace {

using test::Platform;

constexpr uid_t kNobody = 65534;

// What a process costs, from /proc.
struct Usage {
    size_t fds = 0;
    size_t rssKiB = 0;
    unsigned long long cpuTicks = 0;  // user and system time, in clock ticks
};

std::set<int> openFdNumbers(pid_t pid) {
    std::set<int> numbers;
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* dir = ::opendir(path.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') {
                numbers.insert(std::atoi(entry->d_name));
            }
        }
        ::closedir(dir);
    }
    return numbers;
}

Usage usageOf(pid_t pid) {
    Usage usage;
    usage.fds = openFdNumbers(pid).size();
    std::string proc = "/proc/" + std::to_string(pid);
    std::string status = test::readFile(proc + "/status");
    size_t at = status.find("VmRSS:");
    if (at != std::string::npos) {
        usage.rssKiB = std::strtoull(status.c_str() + at + 6, nullptr, 10);
    }
    // Fields 14 and 15, counted after the command name's closing bracket.
    std::string stat = test::readFile(proc + "/stat");
    size_t close = stat.rfind(')');
    if (close != std::string::npos) {
        const char* p = stat.c_str() + close + 2;
        for (int field = 3; field < 14 && *p != '\0'; ++field) {
            p = std::strchr(p, ' ');
            p = p != nullptr ? p + 1 : "";
        }
        char* end;
        unsigned long long user = std::strtoull(p, &end, 10);
        usage.cpuTicks = user + std::strtoull(end, nullptr, 10);
    }
    return usage;
}

// Sockets open in `pid`: a host's registration connection and its links.
size_t socketsOf(pid_t pid) {
    size_t sockets = 0;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
    for (int fd : openFdNumbers(pid)) {
        char target[64];
        ssize_t n = ::readlink((dir + std::to_string(fd)).c_str(), target, sizeof target - 1);
        sockets += n > 0 && std::string(target, static_cast<size_t>(n)).rfind("socket:", 0) == 0;
    }
    return sockets;
}

// What the host costs at rest: once it holds no link, only its
// registration connection.
Usage atRest(pid_t pid) {
    test::waitFor([&] { return socketsOf(pid) == 1; });
    return usageOf(pid);
}

void printUsage(const char* when, const Usage& u) {
    std::printf("[  figures ] host %-7s %4zu descriptors, %7zu KiB resident, %4llu ticks of CPU\n",
                when, u.fds, u.rssKiB, u.cpuTicks);
}

bool alive(pid_t pid) {
    return ::kill(pid, 0) == 0 &&
           test::readFile("/proc/" + std::to_string(pid) + "/stat").find(") Z") ==
                   std::string::npos;
}

void raiseOwnDescriptorLimit() {
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// A child process that runs `body` as `uid`. The body reports to the test
// through the channel and may wait for a word from it; the child ends when
// the body returns.
class Child {
  public:
    struct Channel {
        int up;    // to the test
        int down;  // from the test
        template <typename T>
        void report(const T& value) const {
            ssize_t ignored = ::write(up, &value, sizeof value);
            (void)ignored;
        }
        // The next word, or 0 once the test is done with the child.
        char wait() const {
            char word = 0;
            return ::read(down, &word, 1) == 1 ? word : 0;
        }
    };

    Child(uid_t uid, const std::function<void(const Channel&)>& body) {
        int up[2], down[2];
        if (::pipe2(up, O_CLOEXEC) < 0 || ::pipe2(down, O_CLOEXEC) < 0) {
            return;
        }
        mPid = ::fork();
        if (mPid == 0) {
            ::close(up[0]);
            ::close(down[1]);
            if (uid != 0 &&
                (::setgroups(0, nullptr) < 0 || ::setgid(uid) < 0 || ::setuid(uid) < 0)) {
                ::_exit(126);
            }
            body(Channel{up[1], down[0]});
            ::_exit(0);
        }
        ::close(up[1]);
        ::close(down[0]);
        mUp.reset(up[0]);
        mDown.reset(down[1]);
    }

    ~Child() { finish(); }

    // Waits, with a bound, for the body's next report.
    template <typename T>
    bool receive(T* value, int timeoutMs = 60000) {
        size_t got = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (got < sizeof *value) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
            pollfd p{mUp.get(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            ssize_t n =
                    ::read(mUp.get(), reinterpret_cast<char*>(value) + got, sizeof *value - got);
            if (n <= 0) {
                return false;
            }
            got += static_cast<size_t>(n);
        }
        return true;
    }

    void tell(char word) {
        ssize_t ignored = ::write(mDown.get(), &word, 1);
        (void)ignored;
    }

    // Tells the body the test is done and waits for the child; its exit
    // status, or -1.
    int finish() {
        if (mPid <= 0) {
            return -1;
        }
        mDown.reset();
        int raw = 0;
        bool gone = test::waitFor([&] { return ::waitpid(mPid, &raw, WNOHANG) == mPid; }, 30000);
        if (!gone) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, &raw, 0);
        }
        mPid = -1;
        return gone && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }

  private:
    pid_t mPid = -1;
    UniqueFd mUp, mDown;
};

// Asks the directory for a new link to the host of `name`, as any client
// may, again and again.
status_t newLink(DirectoryConnection& directory, const char* name, UniqueFd* link) {
    Parcel data, reply;
    data.writeString16(String16(name));
    status_t status = directory.transact(directory::kObject, directory::kFind, data, &reply,
                                         directory::kFindNewLink, link);
    return status == OK && !link->valid() ? BAD_DATA : status;
}

sp<DirectoryConnection> directoryConnection(const Platform& platform) {
    return makeStrong<DirectoryConnection>(connectUnix(platform.socket().c_str()));
}

// `calls` echo calls of `size` bytes on `name` through the library, as a
// well-behaved client does; how many came back whole.
int echoCalls(const Platform& platform, const char* name, int calls, size_t size) {
    sp<IServiceDirectory> dir = connectDirectory(platform.socket().c_str());
    sp<IKestle> service = dir != nullptr ? dir->findService(String16(name)) : nullptr;
    if (service == nullptr) {
        return 0;
    }
    std::vector<uint8_t> bytes(size, 0x3c);
    int whole = 0;
    for (int i = 0; i < calls; ++i) {
        Parcel data, reply;
        data.setData(bytes.data(), bytes.size());
        whole += service->invoke(1, data, &reply, 0) == OK && reply.dataSize() == size &&
                 std::memcmp(reply.data(), bytes.data(), size) == 0;
    }
    return whole;
}

// The same from a process of `uid`, with the time it took.
struct CallsReport {
    int whole = 0;
    long long micros = 0;
};

CallsReport echoCallsAs(uid_t uid, const Platform& platform, const char* name, int calls,
                        size_t size) {
    Child child(uid, [&](const Child::Channel& channel) {
        auto start = std::chrono::steady_clock::now();
        CallsReport report;
        report.whole = echoCalls(platform, name, calls, size);
        report.micros = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
        channel.report(report);
    });
    CallsReport report;
    if (!child.receive(&report)) {
        report.whole = -1;
    }
    return report;
}

class HostileHostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::asOtherUsers()) {
            GTEST_SKIP() << "needs root: the attackers run as root and as uid 65534"
                         << test::otherUsersMissing();
        }
        ASSERT_GT(platform.directoryPid(), 0) << platform.directoryLog();
        // uid 65534 must reach the socket in the private folder.
        ASSERT_EQ(::chmod(platform.dir().path().c_str(), 0755), 0);
        raiseOwnDescriptorLimit();
    }

    void TearDown() override {
        for (pid_t pid : mLimited) {
            ::kill(pid, SIGKILL);
            test::waitFor([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; });
        }
    }

    // Starts `kestle-serve --daemon` as Platform::serve does, with its
    // descriptor limits lowered (a process may lower, not raise, its hard
    // limit). Its PID, or -1.
    pid_t serveLimited(rlim_t soft, rlim_t hard, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/bin/sh",
                                         "-c",
                                         "ulimit -S -n " + std::to_string(soft) +
                                                 " && ulimit -H -n " + std::to_string(hard) +
                                                 " && exec \"$@\" 2>>" +
                                                 platform.dir().file("serve.log"),
                                         "sh",
                                         test::serveBinary(),
                                         "--daemon",
                                         "--log",
                                         platform.logPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        test::Result started = test::run(argv, {.env = {platform.env()}});
        pid_t pid = started.status == 0 ? static_cast<pid_t>(std::atoi(started.out.c_str())) : -1;
        if (pid > 0) {
            mLimited.push_back(pid);
        }
        return pid;
    }

    bool registered(const char* name) {
        sp<IServiceDirectory> dir = connectDirectory(platform.socket().c_str());
        return dir != nullptr && dir->findService(String16(name)) != nullptr;
    }

    Platform platform;
    std::vector<pid_t> mLimited;
};

// --- Whom a link is for --------------------------------------------------

// Each new link comes with whom it is for, in the kernel's words: the uid,
// gid and pid of the client's connection to the directory.
TEST_F(HostileHostTest, EachNewLinkNamesItsClient) {
    // A host by hand: it registers a name and reads its registration
    // connection itself.
    sp<DirectoryConnection> registration = directoryConnection(platform);
    Parcel data, reply;
    data.writeString16(String16("by-hand"));
    data.writeInt32(0);
    ASSERT_EQ(registration->transact(directory::kObject, directory::kRegister, data, &reply, 0),
              OK);
    registration->handOver();
    FrameStream& stream = registration->handedStream();
    auto nextAttachment = [&](Attachment* attachment) {
        for (;;) {
            Frame frame;
            bool got = false;
            if (stream.next(&frame, &got) != OK) {
                return false;
            }
            if (got) {
                *attachment = takeAttachment(frame);
                return frame.header.kind == kAttach;
            }
            pollfd p{stream.fd(), POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0 || stream.receive() != OK) {
                return false;
            }
        }
    };
    for (uid_t uid : {kNobody, ::getuid()}) {
        Child client(uid, [&](const Child::Channel& channel) {
            sp<DirectoryConnection> directory = directoryConnection(platform);
            UniqueFd link;
            pid_t pid = newLink(*directory, "by-hand", &link) == OK ? ::getpid() : -1;
            channel.report(pid);
            channel.wait();
        });
        pid_t pid = 0;
        ASSERT_TRUE(client.receive(&pid));
        ASSERT_GT(pid, 0);
        Attachment attachment;
        ASSERT_TRUE(nextAttachment(&attachment));
        EXPECT_TRUE(attachment.fd.valid());
        EXPECT_EQ(attachment.caller.uid, uid);
        EXPECT_EQ(attachment.caller.gid, uid == kNobody ? kNobody : ::getgid());
        EXPECT_EQ(attachment.caller.pid, pid);
    }
}

// --- Descriptors --------------------------------------------------------

struct HoardReport {
    int asked = 0;  // links asked for
    int given = 0;  // links the directory gave
    int ok = 0;     // links whose interface query was answered
    int overLimit = 0;
    int dead = 0;
    int other = 0;
};

// Asks for `count` new links to the host of `name`, then makes one call on
// each, keeping every descriptor in *kept.
HoardReport hoard(const Platform& platform, const char* name, int count,
                  std::vector<sp<HostLink>>* kept) {
    HoardReport report;
    sp<DirectoryConnection> directory = directoryConnection(platform);
    std::vector<UniqueFd> links;
    for (int i = 0; i < count; ++i) {
        UniqueFd link;
        ++report.asked;
        if (newLink(*directory, name, &link) == OK) {
            links.push_back(std::move(link));
        }
    }
    report.given = static_cast<int>(links.size());
    for (UniqueFd& link : links) {
        sp<HostLink> connection(new HostLink(std::move(link)));
        Parcel data, reply;
        status_t status = connection->transact(0, INTERFACE_QUERY_CODE, data, &reply, 0);
        ++(status == OK           ? report.ok
           : status == OVER_LIMIT ? report.overLimit
           : status == DEAD_PEER  ? report.dead
                                  : report.other);
        kept->push_back(connection);
    }
    return report;
}

struct Users {
    uid_t attacker;
    uid_t victim;
};

void PrintTo(const Users& users, std::ostream* os) {
    *os << "attacker uid " << users.attacker << ", victim uid " << users.victim;
}

std::string usersName(const ::testing::TestParamInfo<Users>& info) {
    return info.param.attacker == 0 ? "RootAttacksNobody" : "NobodyAttacksRoot";
}

class HoardTest : public HostileHostTest, public ::testing::WithParamInterface<Users> {};

// A user asks for new links again and again and keeps every descriptor,
// many more than the host's descriptor table holds. The host raises its
// limit, refuses that user's links over its share with OVER_LIMIT, keeps
// its names, and another user still gets a link and calls.
TEST_P(HoardTest, AUserHoardingLinksIsRefusedAndOthersGoOn) {
    const Users users = GetParam();
    constexpr rlim_t kSoft = 64, kHard = 256;
    constexpr int kAsked = 600;  // more than the hard limit: it would run out at any share
    pid_t host = serveLimited(kSoft, kHard, {"--service", "hoard", "--service", "other"});
    ASSERT_GT(host, 0);
    ASSERT_EQ(echoCalls(platform, "other", 1, 16), 1);  // the serving loop has started
    const std::string limits = test::readFile("/proc/" + std::to_string(host) + "/limits");
    EXPECT_NE(limits.find("Max open files            256                  256"), std::string::npos)
            << "raised to the hard limit at start:\n"
            << limits;
    const Usage before = atRest(host);

    Child attacker(users.attacker, [&](const Child::Channel& channel) {
        std::vector<sp<HostLink>> kept;
        channel.report(hoard(platform, "hoard", kAsked, &kept));
        channel.wait();
    });
    HoardReport report;
    ASSERT_TRUE(attacker.receive(&report));
    const Usage during = usageOf(host);

    ASSERT_TRUE(alive(host)) << test::readFile(platform.dir().file("serve.log"));
    EXPECT_TRUE(registered("hoard"));
    EXPECT_TRUE(registered("other"));
    EXPECT_EQ(report.given, kAsked) << "the directory hands out every link";
    EXPECT_GT(report.ok, 0);
    EXPECT_LE(report.ok, static_cast<int>(kHard / 2)) << "a share, not the whole table";
    EXPECT_EQ(report.ok + report.overLimit, kAsked);
    EXPECT_EQ(report.dead, 0) << "no link lost for want of a descriptor";
    EXPECT_EQ(report.other, 0);
    EXPECT_LT(during.fds, kHard);

    // Another user, while the attacker holds its whole share.
    CallsReport victim = echoCallsAs(users.victim, platform, "other", 20, 1024);
    EXPECT_EQ(victim.whole, 20);
    EXPECT_TRUE(registered("hoard"));

    EXPECT_EQ(attacker.finish(), 0);
    EXPECT_TRUE(test::waitFor([&] { return usageOf(host).fds == before.fds; }))
            << usageOf(host).fds << " open, " << before.fds << " before";
    const Usage after = usageOf(host);
    EXPECT_EQ(echoCalls(platform, "hoard", 5, 16), 5);
    std::printf("[  figures ] %d links asked: %d served, %d refused with OVER_LIMIT, %d lost\n",
                report.asked, report.ok, report.overLimit, report.dead);
    printUsage("before", before);
    printUsage("during", during);
    printUsage("after", after);
    std::printf("[  figures ] the other user: 20 calls in %lld us\n", victim.micros);
}

INSTANTIATE_TEST_SUITE_P(Users, HoardTest, ::testing::Values(Users{kNobody, 0}, Users{0, kNobody}),
                         usersName);

class CountedDeaths final : public DeathRecipient {
  public:
    void onDeath() override { count.fetch_add(1); }
    std::atomic<int> count{0};
};

// One link that keeps a host's only serving thread fed, sending requests
// as fast as the host answers them and reading every reply, keeps no other
// link waiting for long: a thread takes a few reads on one link, then the
// next ready link has its turn. Told from the host's log: how many calls of
// the flood it served while another call was waiting.
TEST_F(HostileHostTest, AFloodingLinkDoesNotStarveAnother) {
    ASSERT_GT(platform.serve({"--threads", "1", "--service", "flood"}), 0);
    // 32 bytes a call, so that reads end on a frame's end and leave no part
    // of one for later, which would end the turn at once.
    auto call = [](uint32_t code) {
        uint8_t head[kFrameHeaderSize];
        encodeHeader(FrameHeader::transaction(0, code, 0, 12), head);
        return std::string(reinterpret_cast<const char*>(head), sizeof head) + "twelve bytes";
    };
    Child flooder(kNobody, [&](const Child::Channel& channel) {
        UniqueFd link;
        if (newLink(*directoryConnection(platform), "flood", &link) != OK) {
            channel.report('n');
            return;
        }
        // The replies are drained as they come, so the host never waits to
        // write, and the requests keep its socket full.
        std::thread reader([fd = link.get()] {
            char sink[65536];
            while (::read(fd, sink, sizeof sink) > 0) {
            }
        });
        std::string batch;
        for (int i = 0; i < 1000; ++i) {
            batch += call(1);
        }
        channel.report('f');
        pollfd done{channel.down, POLLIN, 0};
        while (::poll(&done, 1, 0) == 0 && ::write(link.get(), batch.data(), batch.size()) > 0) {
        }
        ::shutdown(link.get(), SHUT_RDWR);
        reader.join();
    });
    char state = 0;
    ASSERT_TRUE(flooder.receive(&state));
    ASSERT_EQ(state, 'f');
    ASSERT_TRUE(test::waitFor([&] { return platform.log().size() > 100000; }))
            << "the flood is being served";

    // Calls of code 2 on a link of another user, one at a time. Where the
    // log ended just after each was sent: every flood line past that point
    // and before its own was served while it waited.
    UniqueFd link;
    ASSERT_EQ(newLink(*directoryConnection(platform), "flood", &link), OK);
    constexpr int kCalls = 50;
    std::vector<off_t> sentAt;
    const std::string request = call(2);
    for (int i = 0; i < kCalls; ++i) {
        ASSERT_EQ(::write(link.get(), request.data(), request.size()),
                  static_cast<ssize_t>(request.size()));
        struct stat st {};
        ASSERT_EQ(::stat(platform.logPath().c_str(), &st), 0);
        sentAt.push_back(st.st_size);
        char reply[kFrameHeaderSize + 12];
        size_t got = 0;
        while (got < sizeof reply) {
            pollfd p{link.get(), POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 60000), 1) << "call " << i << " answered";
            ssize_t n = ::read(link.get(), reply + got, sizeof reply - got);
            ASSERT_GT(n, 0);
            got += static_cast<size_t>(n);
        }
    }
    EXPECT_EQ(flooder.finish(), 0);

    const std::string log = platform.log();
    size_t most = 0, waited = 0, answered = 0;
    for (size_t at = 0; at < log.size() && answered < sentAt.size();) {
        size_t end = log.find('\n', at);
        end = end == std::string::npos ? log.size() : end;
        if (log.compare(at, 17, "flood 0x00000002 ") == 0) {
            most = std::max(most, waited);
            waited = 0;
            ++answered;
        } else if (log.compare(at, 17, "flood 0x00000001 ") == 0 &&
                   static_cast<off_t>(at) >= sentAt[answered]) {
            ++waited;
        }
        at = end + 1;
    }
    EXPECT_EQ(answered, static_cast<size_t>(kCalls));
    // A turn is kReadsPerTurn reads of about kMinReadBytes, some 2,048 of
    // these 32-byte calls: the turn under way and one more of the flood's,
    // if its bytes came first, with room to spare for a read that starts
    // part way through a frame.
    EXPECT_LE(most, 3u * kReadsPerTurn * kMinReadBytes / 32)
            << "flood calls served while one call waited";
    std::printf("[  figures ] at most %zu calls of the flood served while a call waited\n", most);
}

// A client whose user holds its whole share gets OVER_LIMIT for each call
// that needs a new link. The host lives: the refused link is not kept for
// the next call to find closed, and no death notice is given.
TEST_F(HostileHostTest, ARefusedLinkIsNoDeath) {
    pid_t host = serveLimited(64, 64, {"--service", "busy"});
    ASSERT_GT(host, 0);
    ASSERT_EQ(echoCalls(platform, "busy", 1, 16), 1);
    struct Report {
        int hoarded = 0;
        status_t calls[3] = {};
        int deaths = -1;
        status_t relinked = OK;
    };
    Child client(kNobody, [&](const Child::Channel& channel) {
        Report report;
        std::vector<sp<HostLink>> kept;
        report.hoarded = hoard(platform, "busy", 64, &kept).ok;
        sp<IServiceDirectory> dir = connectDirectory(platform.socket().c_str());
        sp<IKestle> service = dir != nullptr ? dir->findService(String16("busy")) : nullptr;
        sp<CountedDeaths> deaths = makeStrong<CountedDeaths>();
        if (service != nullptr && service->linkToDeath(deaths) == OK) {
            for (status_t& status : report.calls) {
                Parcel data, reply;
                data.writeInt32(1);
                status = service->invoke(1, data, &reply);
            }
            report.deaths = deaths->count.load();
            report.relinked = service->linkToDeath(makeStrong<CountedDeaths>());
        }
        channel.report(report);
    });
    Report report;
    ASSERT_TRUE(client.receive(&report));
    EXPECT_EQ(client.finish(), 0);
    EXPECT_GT(report.hoarded, 0);
    for (status_t status : report.calls) {
        EXPECT_EQ(status, OVER_LIMIT);
    }
    EXPECT_EQ(report.deaths, 0);
    EXPECT_EQ(report.relinked, OK) << "the host is not taken for gone";
    ASSERT_TRUE(alive(host));
}

// What `count` new links asked for one after another (each closed at once)
// came to.
struct Asked {
    int given = 0;
    int overLimit = 0;
    int other = 0;
};

Asked askLinks(DirectoryConnection& directory, const char* name, int count) {
    Asked asked;
    for (int i = 0; i < count; ++i) {
        UniqueFd link;
        status_t status = newLink(directory, name, &link);
        ++(status == OK ? asked.given : status == OVER_LIMIT ? asked.overLimit : asked.other);
    }
    return asked;
}

// One user keeps the host's only serving thread in a call and asks for
// link after link, closing each. The host still takes the links the
// directory hands it (past that user's share it refuses them), so the
// directory's queue of links for it drains, and another user finds it.
TEST_F(HostileHostTest, ABusyHostStillTakesItsLinks) {
    ASSERT_GT(platform.serve({"--threads", "1", "--service", "busy", "--delay", "3600000"}), 0);
    constexpr int kAsked = 3000;
    struct Report {
        bool busy = false;
        Asked asked;
    };
    Child attacker(kNobody, [&](const Child::Channel& channel) {
        Report report;
        sp<DirectoryConnection> directory = directoryConnection(platform);
        UniqueFd held;
        if (newLink(*directory, "busy", &held) == OK) {
            // Never answered: the process ends with it.
            std::thread([link = makeStrong<HostLink>(std::move(held))] {
                Parcel data, reply;
                link->transact(0, 1, data, &reply, 0);
            }).detach();
            report.busy = test::waitFor(
                    [&] { return platform.log().find("busy 0x00000001 ") != std::string::npos; });
        }
        if (report.busy) {
            report.asked = askLinks(*directory, "busy", kAsked);
        }
        channel.report(report);
        channel.wait();
    });
    Report report;
    ASSERT_TRUE(attacker.receive(&report));
    ASSERT_TRUE(report.busy) << platform.log();
    EXPECT_GT(report.asked.given, 0);
    EXPECT_EQ(report.asked.given + report.asked.overLimit, kAsked)
            << report.asked.other << " other failures";
    test::Result check;
    EXPECT_TRUE(test::waitFor([&] {
        check = platform.tovik({"check", "busy"});
        return check.status == 0;
    })) << check;
    EXPECT_EQ(check.out, "Service busy: found\n") << check;
    EXPECT_EQ(attacker.finish(), 0);
}

// While a host takes no links (held still here), the directory keeps those
// asked for it, up to a bound; one user fills at most half of that, so
// another still gets a link.
TEST_F(HostileHostTest, OneUserFillsHalfTheLinksWaitingForAHost) {
    pid_t host = platform.serve({"--service", "held"});
    ASSERT_GT(host, 0);
    platform.stop(host, SIGSTOP);
    Child attacker(kNobody, [&](const Child::Channel& channel) {
        channel.report(askLinks(*directoryConnection(platform), "held", 3000));
        channel.wait();
    });
    Asked report;
    ASSERT_TRUE(attacker.receive(&report));
    EXPECT_GT(report.overLimit, 0) << "the host takes none, so the bound is reached";
    EXPECT_EQ(report.other, 0);
    test::Result check = platform.tovik({"check", "held"});
    EXPECT_EQ(check.out, "Service held: found\n") << check;
    EXPECT_EQ(check.status, 0);
    platform.stop(host, SIGCONT);
    EXPECT_EQ(attacker.finish(), 0);
    EXPECT_EQ(echoCalls(platform, "held", 3, 16), 3);
}

// The lowest descriptor number free in `pid`: with the limit there, the
// process can open nothing more.
rlim_t lowestFreeFd(pid_t pid) {
    std::set<int> open = openFdNumbers(pid);
    rlim_t n = 0;
    while (open.count(static_cast<int>(n)) != 0) {
        ++n;
    }
    return n;
}

// The frame layer in a process that is out of descriptors: a descriptor
// the kernel cannot install is lost alone, and its frame still comes, in
// its place, while the frames before and after it keep theirs.
TEST(HostileFrameTest, ADescriptorThatCannotBeInstalledIsLostInItsPlace) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    FrameStream sender(UniqueFd(pair[0]), false), receiver(UniqueFd(pair[1]), true);
    for (pid_t pid : {101, 102, 103}) {
        int link[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link), 0);
        ::close(link[1]);
        uint8_t caller[kAttachPayloadSize];
        encodeAttach(CallerIdentity{0, 0, pid}, caller);
        ASSERT_EQ(sender.send(FrameHeader::attach(), caller, UniqueFd(link[0])), OK);
    }
    // The kernel hands over one sendmsg's descriptors a read, so each read
    // takes one frame; the second finds no free descriptor number.
    ASSERT_EQ(receiver.receive(), OK);
    rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit full{static_cast<rlim_t>(lowestFree), saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &full), 0);
    status_t whileFull = receiver.receive();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(whileFull, OK) << "a lost descriptor is no protocol error";
    ASSERT_EQ(receiver.receive(), OK);

    for (pid_t pid : {101, 102, 103}) {
        Frame frame;
        bool got = false;
        ASSERT_EQ(receiver.next(&frame, &got), OK);
        ASSERT_TRUE(got);
        ASSERT_EQ(frame.header.kind, kAttach);
        Attachment attachment = takeAttachment(frame);
        EXPECT_EQ(attachment.caller.pid, pid);
        EXPECT_EQ(attachment.fd.valid(), pid != 102) << pid;
    }
}

// When a link cannot be installed at all (the descriptor table is full
// whatever the host reserves, here because its soft limit was lowered under
// it), that one link is lost and the host goes on: its names stay, and
// once there is room again new links are served.
TEST_F(HostileHostTest, ALinkThatCannotBeInstalledIsLostAlone) {
    pid_t host = platform.serve({"--service", "full"});
    ASSERT_GT(host, 0);
    ASSERT_EQ(echoCalls(platform, "full", 1, 16), 1);
    rlimit saved;
    ASSERT_EQ(::prlimit(host, RLIMIT_NOFILE, nullptr, &saved), 0);
    const Usage before = atRest(host);
    rlimit lowered{lowestFreeFd(host), saved.rlim_max};
    ASSERT_EQ(::prlimit(host, RLIMIT_NOFILE, &lowered, nullptr), 0);

    Child client(kNobody, [&](const Child::Channel& channel) {
        sp<DirectoryConnection> directory = directoryConnection(platform);
        int dead = 0;
        for (int i = 0; i < 3; ++i) {
            UniqueFd link;
            if (newLink(*directory, "full", &link) == OK) {
                HostLink connection(std::move(link));
                Parcel data, reply;
                dead += connection.transact(0, INTERFACE_QUERY_CODE, data, &reply, 0) == DEAD_PEER;
            }
        }
        channel.report(dead);
    });
    int dead = 0;
    ASSERT_TRUE(client.receive(&dead));
    EXPECT_EQ(dead, 3) << "each link was closed by the kernel, not left hanging";
    EXPECT_EQ(client.finish(), 0);
    ASSERT_TRUE(alive(host)) << test::readFile(platform.dir().file("serve.log"));
    EXPECT_TRUE(registered("full"));

    ASSERT_EQ(::prlimit(host, RLIMIT_NOFILE, &saved, nullptr), 0);
    EXPECT_EQ(echoCallsAs(kNobody, platform, "full", 3, 16).whole, 3);
    EXPECT_TRUE(test::waitFor([&] { return usageOf(host).fds == before.fds; }));
}

// --- Pending bytes ------------------------------------------------------

enum class Flood {
    kUnfinished,  // a 1 MiB header, then 1 MiB - 1 bytes of the payload
    kUnread,      // whole 1 MiB calls whose replies are never read
};

struct FloodCase {
    Flood flood;
    Users users;
};

void PrintTo(const FloodCase& flood, std::ostream* os) {
    *os << (flood.flood == Flood::kUnfinished ? "unfinished calls, " : "unread replies, ");
    PrintTo(flood.users, os);
}

std::string floodName(const ::testing::TestParamInfo<FloodCase>& info) {
    return std::string(info.param.flood == Flood::kUnfinished ? "Unfinished" : "Unread") +
           (info.param.users.attacker == 0 ? "ByRoot" : "ByNobody");
}

const std::vector<uint8_t>& payloadPattern() {
    static const std::vector<uint8_t> pattern = [] {
        std::vector<uint8_t> p(kMaxFramePayload);
        for (size_t i = 0; i < p.size(); ++i) {
            p[i] = static_cast<uint8_t>(i * 131 + 7);
        }
        return p;
    }();
    return pattern;
}

// Links that each send one echo call of a full payload, written and read
// as the sockets allow: the frame code's header, then the pattern.
struct RawLink {
    UniqueFd fd;
    size_t toSend = 0;  // bytes of the call to send, header included
    size_t sent = 0;
    size_t received = 0;  // bytes of the reply read and checked
    bool intact = true;   // the reply read so far is the expected one
    bool closed = false;  // the host closed it
};

constexpr size_t kCallBytes = kFrameHeaderSize + kMaxFramePayload;

bool sendSome(RawLink& link) {
    uint8_t head[kFrameHeaderSize];
    encodeHeader(FrameHeader::transaction(0, 1, 0, static_cast<uint32_t>(kMaxFramePayload)), head);
    iovec iov[2];
    int count = 0;
    if (link.sent < kFrameHeaderSize) {
        iov[count++] = {head + link.sent, kFrameHeaderSize - link.sent};
    }
    size_t from = link.sent > kFrameHeaderSize ? link.sent - kFrameHeaderSize : 0;
    iov[count++] = {const_cast<uint8_t*>(payloadPattern().data()) + from,
                    link.toSend - kFrameHeaderSize - from};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = ::sendmsg(link.fd.get(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
        link.sent += static_cast<size_t>(n);
    } else if (errno != EAGAIN && errno != EINTR) {
        link.closed = true;
    }
    return n > 0;
}

// Reads what the reply has sent so far and checks it against the call.
bool readSome(RawLink& link) {
    uint8_t buffer[65536];
    ssize_t n = ::recv(link.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) {
        link.closed = link.closed || n == 0 || (errno != EAGAIN && errno != EINTR);
        return false;
    }
    uint8_t head[kFrameHeaderSize];
    encodeHeader(FrameHeader::reply(OK, 0, static_cast<uint32_t>(kMaxFramePayload)), head);
    for (ssize_t i = 0; i < n; ++i, ++link.received) {
        uint8_t want = link.received < kFrameHeaderSize
                               ? head[link.received]
                               : payloadPattern()[link.received - kFrameHeaderSize];
        link.intact = link.intact && link.received < kCallBytes && buffer[i] == want;
    }
    return true;
}

// Moves bytes on every link until each has sent its call (and, when
// reading, read its reply), or until nothing moves for stallMs: the host
// reads no more of them. False when the deadline passed first.
bool pump(std::vector<RawLink>& links, bool reading, int stallMs, int deadlineMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
    for (;;) {
        bool moved = false, done = true;
        std::vector<pollfd> waits;
        for (RawLink& link : links) {
            auto sending = [&] { return !link.closed && link.sent < link.toSend; };
            auto awaiting = [&] { return !link.closed && reading && link.received < kCallBytes; };
            while (sending() && sendSome(link)) {
                moved = true;
            }
            while (awaiting() && readSome(link)) {
                moved = true;
            }
            if (sending() || awaiting()) {
                done = false;
                short events =
                        static_cast<short>((sending() ? POLLOUT : 0) | (awaiting() ? POLLIN : 0));
                waits.push_back({link.fd.get(), events, 0});
            }
        }
        if (done) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        if (!moved && ::poll(waits.data(), waits.size(), stallMs) == 0) {
            return true;  // stalled: the host has stopped reading these links
        }
    }
}

// Bytes the host holds for these links: what it read from them less what
// it handed back to the kernel for them.
size_t heldByHost(const std::vector<RawLink>& links) {
    size_t held = 0;
    for (const RawLink& link : links) {
        int unread = 0, replies = 0;
        ::ioctl(link.fd.get(), SIOCOUTQ, &unread);  // sent, not yet read by the host
        ::ioctl(link.fd.get(), SIOCINQ, &replies);  // written by the host, not yet read here
        size_t read = link.sent - static_cast<size_t>(unread);
        held += read > static_cast<size_t>(replies) ? read - static_cast<size_t>(replies) : 0;
    }
    return held;
}

std::vector<RawLink> openRawLinks(const Platform& platform, const char* name, int count,
                                  size_t toSend) {
    sp<DirectoryConnection> directory = directoryConnection(platform);
    std::vector<RawLink> links;
    for (int i = 0; i < count; ++i) {
        RawLink link;
        if (newLink(*directory, name, &link.fd) != OK) {
            break;
        }
        link.toSend = toSend;
        links.push_back(std::move(link));
    }
    return links;
}

struct FloodReport {
    int links = 0;
    unsigned long long sent = 0;
    unsigned long long held = 0;
};

class FloodTest : public HostileHostTest, public ::testing::WithParamInterface<FloodCase> {};

// 300 links of one user, each with a 1 MiB call it never finishes, or whose
// reply it never reads. The host holds no more than the user's share of
// pending bytes; a link of that user that hangs up while it is not read
// from is dropped at once; another user's calls go on meanwhile; when the
// attacker goes, so does everything the host held for it.
TEST_P(FloodTest, PendingBytesAreBoundedPerUser) {
    const FloodCase param = GetParam();
    constexpr int kLinks = 300;
    pid_t host = platform.serve({"--service", "sink"});
    ASSERT_GT(host, 0);
    ASSERT_EQ(echoCalls(platform, "sink", 1, 16), 1);
    const CallsReport calm = echoCallsAs(param.users.victim, platform, "sink", 50, 65536);
    const Usage before = atRest(host);

    Child attacker(param.users.attacker, [&](const Child::Channel& channel) {
        size_t toSend = param.flood == Flood::kUnfinished ? kCallBytes - 1 : kCallBytes;
        std::vector<RawLink> links = openRawLinks(platform, "sink", kLinks, toSend);
        FloodReport report;
        report.links = static_cast<int>(links.size());
        if (!pump(links, false, 1000, 60000)) {
            report.links = -1;
        }
        for (const RawLink& link : links) {
            report.sent += link.sent;
        }
        report.held = heldByHost(links);
        channel.report(report);
        // 'h': hang up the last link, which the host surely is not reading.
        while (channel.wait() == 'h') {
            links.back().fd.reset();
            links.pop_back();
            channel.report(report);
        }
    });
    FloodReport report;
    ASSERT_TRUE(attacker.receive(&report));
    ASSERT_EQ(report.links, kLinks);
    // The attacker stops once the host reads no more, which may come before
    // a slow host has taken in the last of the links the directory sent it:
    // counted before, they would come in later and spoil the count below.
    EXPECT_TRUE(test::waitFor([&] { return socketsOf(host) == 1 + kLinks; }))
            << socketsOf(host) << " sockets open";
    const Usage during = usageOf(host);
    EXPECT_LE(report.held, kMaxPendingBytesPerUser + 3 * kMaxFramePayload)
            << "of " << report.sent << " bytes sent";
    EXPECT_TRUE(alive(host));

    const CallsReport busy = echoCallsAs(param.users.victim, platform, "sink", 50, 65536);
    EXPECT_EQ(busy.whole, 50) << "another user is served meanwhile";

    attacker.tell('h');
    ASSERT_TRUE(attacker.receive(&report));
    EXPECT_TRUE(test::waitFor([&] { return usageOf(host).fds == during.fds - 1; }))
            << "the hang-up of a link that is not read from is noticed: " << usageOf(host).fds
            << " open, " << during.fds << " during";
    const Usage hungUp = usageOf(host);

    EXPECT_EQ(attacker.finish(), 0);
    EXPECT_TRUE(test::waitFor([&] { return usageOf(host).fds == before.fds; }))
            << usageOf(host).fds << " open, " << before.fds << " before";
    const Usage after = usageOf(host);
    EXPECT_EQ(echoCalls(platform, "sink", 3, 65536), 3);
    std::printf("[  figures ] %d links, %llu bytes sent, %llu held by the host\n", report.links,
                report.sent, report.held);
    printUsage("before", before);
    printUsage("during", during);
    printUsage("hung up", hungUp);
    printUsage("after", after);
    std::printf("[  figures ] the other user: 50 calls of 64 KiB in %lld us calm, %lld us during\n",
                calm.micros, busy.micros);
}

INSTANTIATE_TEST_SUITE_P(Floods, FloodTest,
                         ::testing::Values(FloodCase{Flood::kUnfinished, {kNobody, 0}},
                                           FloodCase{Flood::kUnfinished, {0, kNobody}},
                                           FloodCase{Flood::kUnread, {kNobody, 0}},
                                           FloodCase{Flood::kUnread, {0, kNobody}}),
                         floodName);

// One user with many full-size calls in flight at once, more than its share
// of pending bytes: all of them are answered whole. The share pauses the
// user's reading, but never so that its own unfinished calls wait on each
// other for ever.
TEST_F(HostileHostTest, ManyLargeCallsOfOneUserAllComeBack) {
    constexpr int kLinks = 100;                // 100 MiB in flight
    constexpr size_t kFirstPart = 700 * 1024;  // 70 MiB of them unfinished at once
    pid_t host = platform.serve({"--service", "sink"});
    ASSERT_GT(host, 0);
    ASSERT_EQ(echoCalls(platform, "sink", 1, 16), 1);
    const Usage before = atRest(host);
    std::vector<RawLink> links = openRawLinks(platform, "sink", kLinks, kFirstPart);
    ASSERT_EQ(links.size(), static_cast<size_t>(kLinks));
    // The first part of every call, then the rest: the host, over the
    // user's share with nothing but unfinished calls, must still finish
    // them. A stall of 10 s would mean the user is stuck behind its own bytes.
    ASSERT_TRUE(pump(links, false, 1000, 60000));
    const Usage during = usageOf(host);
    for (RawLink& link : links) {
        link.toSend = kCallBytes;
    }
    ASSERT_TRUE(pump(links, true, 10000, 120000));
    const Usage after = usageOf(host);
    for (const RawLink& link : links) {
        ASSERT_FALSE(link.closed);
        ASSERT_EQ(link.sent, kCallBytes);
        ASSERT_EQ(link.received, kCallBytes) << "a reply cut short: the user was left paused";
        ASSERT_TRUE(link.intact);
    }
    printUsage("before", before);
    printUsage("during", during);
    printUsage("after", after);
}

// A whole call read while no slot was free waits in its link's buffer for
// one. Its user going over the share meanwhile stops reading, not serving:
// paused, the call would wait for bytes its client has no reason to send.
TEST_F(HostileHostTest, AWaitingWholeCallIsAnsweredOverTheShare) {
    constexpr int kLinks = 66;  // 66 MiB unfinished, just over the share
    pid_t slow = platform.serve({"--service", "slow", "--delay", "3600000"});
    ASSERT_GT(slow, 0);
    // The raw links call the host's first object: the sink.
    pid_t host = platform.serve(
            {"--threads", "1", "--service", "sink", "--service", "fwd", "--reply", "forward:slow"});
    ASSERT_GT(host, 0);
    ASSERT_EQ(echoCalls(platform, "sink", 1, 16), 1);
    // The one slot waits on a chain, so another thread reads what comes,
    // but serves none of it.
    std::thread forwarded([&] { echoCalls(platform, "fwd", 1, 16); });
    EXPECT_TRUE(test::waitFor([&] { return socketsOf(slow) == 2; }));
    std::vector<RawLink> waiting = openRawLinks(platform, "sink", 1, kCallBytes);
    ASSERT_EQ(waiting.size(), 1u);
    ASSERT_TRUE(pump(waiting, false, 1000, 60000));
    EXPECT_TRUE(test::waitFor([&] { return heldByHost(waiting) == kCallBytes; }))
            << "the host read " << heldByHost(waiting) << " bytes of the call";
    std::vector<RawLink> links = openRawLinks(platform, "sink", kLinks, kCallBytes - 1);
    ASSERT_EQ(links.size(), static_cast<size_t>(kLinks));
    ASSERT_TRUE(pump(links, false, 1000, 60000));
    links.insert(links.begin(), std::move(waiting.front()));
    // The slot comes free with the user over its share.
    platform.stop(slow, SIGKILL);
    forwarded.join();
    for (RawLink& link : links) {
        link.toSend = kCallBytes;
    }
    ASSERT_TRUE(pump(links, true, 10000, 120000));
    EXPECT_EQ(links.front().received, kCallBytes) << "the waiting call was not answered";
    for (const RawLink& link : links) {
        ASSERT_EQ(link.received, kCallBytes);
        ASSERT_TRUE(link.intact);
    }
}

// One user making full-size calls one after another, each on a link of
// its own that it keeps: more than its share of bytes goes through, but
// never more than one call at a time. An answered link holds nothing, so
// the user is never left paused behind calls that are long done.
TEST_F(HostileHostTest, AnsweredLinksHoldNothingAgainstTheirUser) {
    constexpr int kLinks = 80;  // 80 MiB one after another, over the 64 MiB share
    pid_t host = platform.serve({"--service", "sink"});
    ASSERT_GT(host, 0);
    std::vector<RawLink> links = openRawLinks(platform, "sink", kLinks, kCallBytes);
    ASSERT_EQ(links.size(), static_cast<size_t>(kLinks));
    for (RawLink& link : links) {
        std::vector<RawLink> one;
        one.push_back(std::move(link));
        ASSERT_TRUE(pump(one, true, 10000, 60000));
        link = std::move(one.front());
        ASSERT_EQ(link.received, kCallBytes) << "the user was left paused";
        ASSERT_TRUE(link.intact);
    }
}

}  // namespace
}  // namespace kestle
