// kestle-trace against a private directory: the lines it prints for calls
// from several callers and threads, chains, calls answered without their
// handler, a tracer that does not read, users who may not trace, restarts
// of hosts and of the directory under it, and its JSON read back.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestle/IServiceDirectory.h"
#include "kestle/objects/directory_client.h"
#include "tests/support/harness.h"
#include "tests/support/hosting.h"

#ifndef KESTLE_TRACE_BIN
#error "KESTLE_TRACE_BIN must name the kestle-trace binary"
#endif

namespace kestle {
namespace {

using test::Platform;
using test::Result;
using test::RunOptions;

constexpr uid_t kNobody = 65534;

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// One kestle-trace running in the background, its output in files, stopped
// by its PID.
class Tracer {
  public:
    Tracer(const Platform& platform, const std::vector<std::string>& args, uid_t uid = 0)
        : mOut(platform.dir().file("trace" + std::to_string(sNext) + ".out")),
          mErr(platform.dir().file("trace" + std::to_string(sNext) + ".err")) {
        ++sNext;
        std::vector<std::string> argv{KESTLE_TRACE_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string env = platform.env();
        mPid = ::fork();
        if (mPid == 0) {
            int out = ::open(mOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            int err = ::open(mErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(err, STDERR_FILENO);
            if (uid != 0 &&
                (::setgroups(0, nullptr) < 0 || ::setgid(uid) < 0 || ::setuid(uid) < 0)) {
                ::_exit(126);
            }
            std::vector<char*> args;
            for (std::string& a : argv) {
                args.push_back(a.data());
            }
            args.push_back(nullptr);
            ::putenv(const_cast<char*>(env.c_str()));
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    ~Tracer() {
        if (mPid > 0 && mStatus == -2) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
    }

    std::string out() const { return test::readFile(mOut); }
    std::string err() const { return test::readFile(mErr); }
    pid_t pid() const { return mPid; }

    // Waits until `count` lines of the output hold `part`.
    bool waitLines(const std::string& part, size_t count = 1, int timeoutMs = 10000) const {
        return test::waitFor(
                [&] {
                    auto lines = linesOf(out());
                    return static_cast<size_t>(
                                   std::count_if(lines.begin(), lines.end(),
                                                 [&](auto& l) { return has(l, part); })) >= count;
                },
                timeoutMs);
    }
    // Its exit status once it ends by itself within timeoutMs, else -2.
    int wait(int timeoutMs = 10000) {
        if (mStatus != -2) {
            return mStatus;
        }
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < until) {
            int raw = 0;
            if (::waitpid(mPid, &raw, WNOHANG) == mPid) {
                mStatus = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                return mStatus;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -2;
    }
    int stop(int signal = SIGINT) {
        ::kill(mPid, signal);
        return wait();
    }

  private:
    static inline int sNext = 0;
    std::string mOut;
    std::string mErr;
    pid_t mPid = -1;
    int mStatus = -2;
};

// The flat JSON objects kestle-trace prints: string, number and boolean
// members, which is all it writes. False when a line is no such object.
bool parseFlatJson(const std::string& line, std::map<std::string, std::string>* members) {
    size_t i = 0;
    auto skip = [&] {
        while (i < line.size() && line[i] == ' ') {
            ++i;
        }
    };
    auto string = [&](std::string* out) {
        if (i >= line.size() || line[i] != '"') {
            return false;
        }
        for (++i; i < line.size() && line[i] != '"'; ++i) {
            if (line[i] == '\\') {
                if (++i >= line.size()) {
                    return false;
                }
                if (line[i] == 'u') {
                    if (i + 4 >= line.size()) {
                        return false;
                    }
                    out->push_back(
                            static_cast<char>(std::stoi(line.substr(i + 1, 4), nullptr, 16)));
                    i += 4;
                    continue;
                }
            }
            out->push_back(line[i]);
        }
        return i++ < line.size();
    };
    skip();
    if (i >= line.size() || line[i++] != '{') {
        return false;
    }
    for (;;) {
        skip();
        std::string key;
        if (!string(&key)) {
            return false;
        }
        skip();
        if (i >= line.size() || line[i++] != ':') {
            return false;
        }
        skip();
        std::string value;
        if (i < line.size() && line[i] == '"') {
            if (!string(&value)) {
                return false;
            }
        } else {
            while (i < line.size() && line[i] != ',' && line[i] != '}') {
                value.push_back(line[i++]);
            }
            if (value.empty()) {
                return false;
            }
        }
        (*members)[key] = value;
        skip();
        if (i < line.size() && line[i] == ',') {
            ++i;
            continue;
        }
        return i < line.size() && line[i] == '}' && i + 1 == line.size();
    }
}

class TraceTest : public test::HostingTest {
  protected:
    void SetUp() override {
        HostingTest::SetUp();
        // Another user must reach the socket in the private folder.
        ASSERT_EQ(::chmod(platform.dir().path().c_str(), 0755), 0);
    }
    static bool root() { return test::asOtherUsers(); }

    // kestle-serve with these services, each with an interface name (tovik
    // needs one to call).
    pid_t serve(std::vector<std::string> args, uid_t uid = 0) {
        for (size_t i = 0; i < args.size(); ++i) {
            if (args[i] == "--service" && i + 1 < args.size()) {
                args.insert(args.begin() + static_cast<std::ptrdiff_t>(i) + 2,
                            {"--interface", "x.ITraced"});
            }
        }
        Result failure;
        RunOptions options;
        options.uid = uid;
        pid_t pid = platform.serve(args, &failure, options);
        EXPECT_GT(pid, 0) << failure;
        return pid;
    }
    sp<IKestle> find(const char* name) {
        status_t status = OK;
        sp<IKestle> found = client->findService(String16(name), &status);
        EXPECT_NE(found, nullptr) << name << ": " << statusText(status);
        return found;
    }
    // Once the tracer has its pair for each of `names`: a call answered now
    // is traced. The interface query that asks it is traced too.
    void waitTraced(Tracer& tracer, const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            ASSERT_TRUE(test::waitFor([&] {
                Result r = platform.tovik({"call", name, "99"});
                return has(tracer.out(), " " + name + " 0x00000063");
            })) << name
                << "\n"
                << tracer.out() << tracer.err();
        }
    }
};

TEST_F(TraceTest, ShowsCallsFromSeveralCallersAndThreads) {
    pid_t host = serve({"--service", "alpha", "--service", "beta", "--reply", "status:-6"});
    Tracer tracer(platform, {"alpha", "beta"});
    waitTraced(tracer, {"alpha", "beta"});

    // Three tovik processes, and four threads of this one.
    std::vector<Result> calls(3);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&, i] {
            calls[i] = platform.tovik({"call", "alpha", std::to_string(10 + i), "i32", "7"});
        });
    }
    sp<IKestle> alpha = find("alpha");
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            Parcel data;
            data.writeInt32(i);
            Parcel reply;
            EXPECT_EQ(test::call(alpha, 20 + i, data, &reply), OK);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    Result refused = platform.tovik({"call", "beta", "5"});

    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(calls[i].status, 0) << calls[i];
        char want[64];
        std::snprintf(want, sizeof want, "0/%d alpha 0x%08x data 32 -> ok reply 32",
                      static_cast<int>(calls[i].pid), 10 + i);
        EXPECT_TRUE(tracer.waitLines(want)) << want << "\n" << tracer.out();
        // Its interface query first, marked.
        std::snprintf(want, sizeof want, "0/%d alpha 0x5f4e5446 (interface query)",
                      static_cast<int>(calls[i].pid));
        EXPECT_TRUE(tracer.waitLines(want)) << want << "\n" << tracer.out();
    }
    for (int i = 0; i < 4; ++i) {
        char want[64];
        std::snprintf(want, sizeof want, "0/%d alpha 0x%08x data 4 -> ok reply 4",
                      static_cast<int>(::getpid()), 20 + i);
        EXPECT_TRUE(tracer.waitLines(want)) << want << "\n" << tracer.out();
    }
    char want[64];
    std::snprintf(want, sizeof want, "0/%d beta 0x00000005 data 28 -> permission denied reply 0",
                  static_cast<int>(refused.pid));
    EXPECT_TRUE(tracer.waitLines(want)) << want << "\n" << tracer.out();
    EXPECT_EQ(tracer.stop(SIGINT), 0) << tracer.err();
    EXPECT_EQ(tracer.err(), "");
    EXPECT_FALSE(has(tracer.out(), "not shown")) << tracer.out();
    platform.stop(host);
}

// A chain of three processes: each hop's line names its immediate caller
// and the chain's origin, the first caller.
TEST_F(TraceTest, AChainOfThreeShowsItsOrigin) {
    pid_t c = serve({"--service", "c", "--reply", "origin"});
    pid_t b = serve({"--service", "b", "--reply", "forward:c"});
    pid_t a = serve({"--service", "a", "--reply", "forward:b"});
    Tracer tracer(platform, {"--data", "16", "a", "b", "c"});
    waitTraced(tracer, {"a", "b", "c"});
    Result r = platform.tovik({"call", "a", "7"});
    ASSERT_EQ(r.status, 0) << r;
    const std::string origin = "origin 0/" + std::to_string(r.pid);
    EXPECT_TRUE(tracer.waitLines("0/" + std::to_string(r.pid) + " a 0x00000007")) << tracer.out();
    EXPECT_TRUE(tracer.waitLines("0/" + std::to_string(a) + " " + origin + " b 0x00000007"))
            << tracer.out();
    EXPECT_TRUE(tracer.waitLines("0/" + std::to_string(b) + " " + origin + " c 0x00000007"))
            << tracer.out();
    // With --data, the reply as tovik renders it: the origin's uid and pid.
    char reply[64];
    std::snprintf(reply, sizeof reply, "reply Parcel(8 bytes: 00000000 %08x", r.pid);
    EXPECT_TRUE(tracer.waitLines(reply)) << tracer.out();
    EXPECT_EQ(tracer.stop(SIGTERM), 0) << tracer.err();
    for (pid_t p : {a, b, c}) {
        platform.stop(p);
    }
}

// Same-process calls, a call that comes back to a thread waiting in its
// chain, and calls answered without the handler: every one is traced.
TEST_F(TraceTest, CallsTheHandlerDoesNotRunAndLocalAndReentrantCalls) {
    IServiceDirectory* self = nullptr;
    std::atomic<int> depth{0};
    host({{"here", test::object("x.IHere",
                                [&](uint32_t code, const Parcel& data, Parcel* reply) -> status_t {
                                    if (code == 1) {
                                        // Out to kestle-serve, which forwards back here.
                                        sp<IKestle> out = self->findService(String16("there"));
                                        ++depth;
                                        status_t s = test::call(out, 2, data, reply);
                                        --depth;
                                        return s;
                                    }
                                    if (code == 3) {
                                        sp<IKestle> same = self->findService(String16("here"));
                                        return test::call(same, 4, data, reply);
                                    }
                                    return OK;
                                })}},
         2, &self);
    pid_t there = serve({"--service", "there", "--reply", "forward:here"});
    Tracer tracer(platform, {"here"});
    waitTraced(tracer, {"here"});

    sp<IKestle> here = find("here");
    Parcel data;
    Parcel reply;
    EXPECT_EQ(test::call(here, 1, data, &reply), OK);
    EXPECT_EQ(test::call(here, 3, data, &reply), OK);
    EXPECT_TRUE(tracer.waitLines(" here 0x00000001 data 0 -> ok")) << tracer.out();
    EXPECT_TRUE(tracer.waitLines("origin 0/" + std::to_string(::getpid()) + " here 0x00000002") &&
                tracer.waitLines(" here 0x00000002 data 0 -> ok reply 0"))
            << tracer.out();
    auto lines = linesOf(tracer.out());
    auto reentrant = std::find_if(lines.begin(), lines.end(),
                                  [](auto& l) { return has(l, " here 0x00000002"); });
    ASSERT_NE(reentrant, lines.end()) << tracer.out();
    EXPECT_TRUE(has(*reentrant, "re-entrant")) << *reentrant;
    EXPECT_TRUE(tracer.waitLines(" here 0x00000004 data 0 -> ok reply 0")) << tracer.out();
    lines = linesOf(tracer.out());
    auto local = std::find_if(lines.begin(), lines.end(),
                              [](auto& l) { return has(l, " here 0x00000004"); });
    ASSERT_NE(local, lines.end());
    EXPECT_TRUE(has(*local, "same-process")) << *local;
    EXPECT_TRUE(has(*local, "origin 0/" + std::to_string(::getpid()))) << *local;
    EXPECT_EQ(tracer.stop(), 0) << tracer.err();

    // A chain that loops between two processes ends at the hop bound: the
    // last hop is answered without its handler.
    pid_t a = serve({"--service", "loop.a", "--reply", "forward:loop.b"});
    pid_t b = serve({"--service", "loop.b", "--reply", "forward:loop.a"});
    Tracer loops(platform, {"loop.a", "loop.b"});
    waitTraced(loops, {"loop.a", "loop.b"});
    Result looped = platform.tovik({"call", "loop.a", "5"});
    EXPECT_EQ(looped.status, 10) << looped;
    EXPECT_TRUE(loops.waitLines(" 0x00000005 data 28 -> over limit reply 0 not run"))
            << loops.out();
    // Every hop, the refused one among them.
    EXPECT_TRUE(loops.waitLines(" 0x00000005 data 28 -> over limit", 33)) << loops.out();
    EXPECT_EQ(loops.stop(), 0) << loops.err();
    for (pid_t p : {there, a, b}) {
        platform.stop(p);
    }
}

// Queued behind a slow call on a one-thread host, a call whose deadline
// passes before it is read is answered `timed out` without its handler,
// and traced so.
TEST_F(TraceTest, ACallPastItsDeadlineIsTracedNotRun) {
    pid_t host =
            serve({"--threads", "1", "--service", "busy", "--delay", "300", "--service", "late"});
    Tracer tracer(platform, {"late"});
    waitTraced(tracer, {"late"});
    sp<IKestle> late = find("late");  // found, and its link made, before the deadline
    std::thread busy([&] { platform.tovik({"call", "busy", "1"}); });
    ASSERT_TRUE(test::waitFor([&] { return has(platform.log(), "busy "); })) << platform.log();
    {
        CallDeadline deadline(std::chrono::milliseconds(100));
        Parcel data;
        Parcel reply;
        EXPECT_EQ(test::call(late, 2, data, &reply), TIMED_OUT);
    }
    busy.join();
    EXPECT_TRUE(tracer.waitLines(" late 0x00000002 data 0 -> timed out reply 0 not run"))
            << tracer.out();
    EXPECT_EQ(tracer.stop(), 0) << tracer.err();
    platform.stop(host);
}

// A tracer that stops reading costs the host nothing: calls go on at once,
// records are dropped and counted, and once it reads again it says how
// many calls it did not show. Every call is either shown or counted.
TEST_F(TraceTest, ATracerThatDoesNotReadLeavesTheHostAlone) {
    pid_t host = serve({"--service", "fast", "--reply", "empty"});
    Tracer tracer(platform, {"fast"});
    waitTraced(tracer, {"fast"});
    ASSERT_EQ(::kill(tracer.pid(), SIGSTOP), 0);
    sp<IKestle> fast = find("fast");
    constexpr int kCalls = 30000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
        Parcel data;
        Parcel reply;
        ASSERT_EQ(test::call(fast, 1000, data, &reply), OK) << i;
    }
    // A correctness bound, generous for sanitizer builds: a host that
    // waited for the stopped tracer would never get here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    ASSERT_EQ(::kill(tracer.pid(), SIGCONT), 0);
    // Until one of these fits, each is dropped and counted too.
    long long more = 0;
    ASSERT_TRUE(test::waitFor([&] {
        Parcel data;
        Parcel reply;
        EXPECT_EQ(test::call(fast, 1001, data, &reply), OK);
        ++more;
        return has(tracer.out(), " fast 0x000003e9");
    })) << tracer.err();
    // Then calls until the record of the last one made shows: each count of
    // the records dropped before it is shown by then.
    long long last = 0;
    ASSERT_TRUE(test::waitFor([&] {
        Parcel data;
        Parcel reply;
        ++last;
        EXPECT_EQ(test::call(fast, static_cast<uint32_t>(0x10000 + last), data, &reply), OK);
        char code[32];
        std::snprintf(code, sizeof code, " fast 0x%08llx ", 0x10000 + last);
        return tracer.waitLines(code, 1, 500);
    })) << tracer.err();
    EXPECT_EQ(tracer.stop(), 0) << tracer.err();
    long long shown = 0;
    long long dropped = 0;
    for (const std::string& line : linesOf(tracer.out())) {
        shown += has(line, " fast 0x000003e8") || has(line, " fast 0x000003e9") ||
                 has(line, " fast 0x0001");
        unsigned long long n = 0;
        if (std::sscanf(line.c_str(), "kestle-trace: %llu calls not shown", &n) == 1) {
            dropped += static_cast<long long>(n);
        }
    }
    EXPECT_GT(dropped, 0) << tracer.out().substr(0, 2000);
    EXPECT_EQ(shown + dropped, kCalls + more + last);
    platform.stop(host);
}

// Root and the host's own user may trace it; another user is refused by
// name, and without names sees only its own services.
TEST_F(TraceTest, AUserWhoMayNotTrace) {
    if (!root()) {
        GTEST_SKIP() << "needs root: the tracer runs as uid 65534" << test::otherUsersMissing();
    }
    platform.stop(platform.directoryPid());
    ASSERT_GT(platform.startDirectory({"--allow-uid", std::to_string(kNobody)}), 0);
    // The hosts' logs are shared by both users.
    for (const std::string& log : {platform.dir().file("serve.log"), platform.logPath()}) {
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
        ASSERT_GE(fd, 0);
        ::fchmod(fd, 0666);
        ::close(fd);
    }
    pid_t rootHost = serve({"--service", "roots"});
    pid_t nobodyHost = serve({"--service", "nobodys"}, kNobody);

    Tracer refused(platform, {"roots"}, kNobody);
    EXPECT_EQ(refused.wait(), 1) << refused.err();
    EXPECT_EQ(refused.err(), "kestle-trace: may not trace roots: permission denied\n");

    Tracer own(platform, {}, kNobody);
    Tracer all(platform, {});
    waitTraced(all, {"roots", "nobodys"});
    // Its own tracer may get its pair later than root's: calls until it has.
    waitTraced(own, {"nobodys"});
    EXPECT_EQ(own.stop(), 0);
    EXPECT_FALSE(has(own.out(), "roots")) << own.out();
    EXPECT_EQ(all.stop(), 0);
    platform.stop(rootHost);
    platform.stop(nobodyHost);
}

// A host that registered as root and then became uid 65534 is judged by
// the user it is when the tracer reaches it: that user may trace it.
TEST_F(TraceTest, AHostIsJudgedByTheUserItBecame) {
    if (!root()) {
        GTEST_SKIP() << "needs root: the host changes to uid 65534" << test::otherUsersMissing();
    }
    platform.stop(platform.directoryPid());
    ASSERT_GT(platform.startDirectory({"--allow-uid", std::to_string(kNobody)}), 0);
    const std::string env = platform.env();
    const pid_t host = ::fork();
    if (host == 0) {
        ::putenv(const_cast<char*>(env.c_str()));
        ::execl(test::helperBinary(), test::helperBinary(), "become",
                std::to_string(kNobody).c_str(), "changed", nullptr);
        ::_exit(127);
    }
    ASSERT_GT(host, 0);
    auto reaped = [&] {
        ::kill(host, SIGKILL);
        ::waitpid(host, nullptr, 0);
    };
    // Registered, and every uid changed.
    const bool ready = test::waitFor([&] {
        std::string status = test::readFile("/proc/" + std::to_string(host) + "/status");
        const std::string nobody = std::to_string(kNobody);
        return has(status, "Uid:\t" + nobody + "\t" + nobody + "\t" + nobody) &&
               platform.tovik({"check", "changed"}).status == 0;
    });
    if (!ready) {
        reaped();
        FAIL() << "the host did not register and change its user";
    }
    Tracer other(platform, {"changed"}, kNobody - 1);
    EXPECT_EQ(other.wait(), 1) << other.err();
    EXPECT_EQ(other.err(), "kestle-trace: may not trace changed: permission denied\n");
    Tracer tracer(platform, {"changed"}, kNobody);
    waitTraced(tracer, {"changed"});
    EXPECT_EQ(tracer.stop(), 0) << tracer.err();
    EXPECT_EQ(tracer.err(), "");
    ::kill(host, SIGTERM);
    int status = 0;
    const bool ended = test::waitFor([&] { return ::waitpid(host, &status, WNOHANG) == host; });
    if (!ended) {
        reaped();
    }
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A host that restarts, and a directory that restarts, under a tracer: the
// calls after each are traced, once each.
TEST_F(TraceTest, HostAndDirectoryRestartUnderATracer) {
    pid_t first = serve({"--service", "svc"});
    Tracer tracer(platform, {"svc", "later"});
    waitTraced(tracer, {"svc"});
    platform.stop(first);
    pid_t second = serve({"--service", "svc", "--service", "later"});
    waitTraced(tracer, {"svc", "later"});
    ASSERT_EQ(platform.tovik({"call", "svc", "11"}).status, 0);
    EXPECT_TRUE(tracer.waitLines("0x0000000b")) << tracer.out();

    // The directory goes and comes back at the same address; the host
    // registers again, and so does the tracer's request.
    platform.stop(platform.directoryPid());
    ASSERT_GT(platform.startDirectory(), 0);
    ASSERT_TRUE(test::waitFor([&] { return platform.tovik({"check", "svc"}).status == 0; }));
    client = connectDirectory(platform.socket().c_str());
    Result r;
    ASSERT_TRUE(test::waitFor([&] {
        r = platform.tovik({"call", "svc", "12"});
        return has(tracer.out(), "0/" + std::to_string(r.pid) + " svc 0x0000000c");
    })) << tracer.out();
    // Once the new pair is there, each call shows once.
    r = platform.tovik({"call", "svc", "13"});
    ASSERT_EQ(r.status, 0) << r;
    ASSERT_TRUE(tracer.waitLines(" svc 0x0000000d"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(!tracer.waitLines(" svc 0x0000000d", 2, 100)) << tracer.out();
    EXPECT_EQ(tracer.stop(), 0) << tracer.err();
    platform.stop(second);
}

TEST_F(TraceTest, JsonReadsBack) {
    pid_t host = serve({"--service", "js\"on", "--reply", "i32:5"});
    Tracer tracer(platform, {"--json", "--data", "4", "--count", "3", "js\"on"});
    ASSERT_TRUE(test::waitFor([&] {
        platform.tovik({"call", "js\"on", "9", "i32", "1"});
        return tracer.wait(50) == 0;
    })) << tracer.out()
        << tracer.err();
    auto lines = linesOf(tracer.out());
    ASSERT_EQ(lines.size(), 3u) << tracer.out();
    bool sawCall = false;
    for (const std::string& line : lines) {
        std::map<std::string, std::string> m;
        ASSERT_TRUE(parseFlatJson(line, &m)) << line;
        EXPECT_EQ(m["service"], "js\"on");
        EXPECT_EQ(m["caller_uid"], "0");
        EXPECT_EQ(m["handler_ran"], "true");
        if (m["code"] == "9") {
            sawCall = true;
            EXPECT_EQ(m["interface_query"], "false");
            EXPECT_EQ(m["status"], "0");
            EXPECT_EQ(m["status_text"], "ok");
            EXPECT_EQ(m["reply_size"], "4");
            EXPECT_EQ(m["reply"], "05000000");
            EXPECT_EQ(m["data"], "49544b4e");  // the interface token's marker
        } else {
            EXPECT_EQ(m["code"], std::to_string(INTERFACE_QUERY_CODE));
            EXPECT_EQ(m["interface_query"], "true");
        }
    }
    EXPECT_TRUE(sawCall) << tracer.out();
    platform.stop(host);
}

TEST_F(TraceTest, CommandLineAndNoDirectory) {
    struct Case {
        std::vector<std::string> args;
        bool directory;
        int status;
        const char* err;
    } cases[] = {
            {{"--data", "x"}, true, 2, "kestle-trace: --data takes a number"},
            {{"--count", "0"}, true, 2, "kestle-trace: --count takes a number"},
            {{"--bogus"}, true, 2, "kestle-trace: unknown option --bogus"},
            {{"bad\x01name"},
             true,
             1,
             "kestle-trace: the directory refused the trace: invalid name"},
            {{"x"}, false, 20, "kestle-trace: no service directory at "},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{KESTLE_TRACE_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string env =
                c.directory ? platform.env() : "KESTLE_DIRECTORY=" + platform.dir().file("nothing");
        RunOptions options;
        options.env = {env};
        Result r = test::run(argv, options);
        EXPECT_EQ(r.status, c.status) << r;
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r;
    }
}

}  // namespace
}  // namespace kestle
