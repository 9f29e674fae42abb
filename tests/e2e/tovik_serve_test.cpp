// kestle-serve's mock services, driven by the real tool: a pool of serving
// threads, who called, which callers are allowed, forwarding, and answers
// chosen per code.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kestle/Parcel.h"
#include "kestle/TextOutput.h"
#include "tests/support/harness.h"

namespace kestle {
namespace {

using test::Platform;
using test::Result;

constexpr uid_t kNobody = 65534;

// A run of a program on a thread of its own, so that the test can look at
// the platform while it goes on.
class Background {
  public:
    explicit Background(std::function<Result()> run)
        : mThread([this, run = std::move(run)] {
              mResult = run();
              mEnd = std::chrono::steady_clock::now();
              mDone = true;
          }) {}
    ~Background() { wait(); }

    bool done() const { return mDone; }
    const Result& wait() {
        if (mThread.joinable()) {
            mThread.join();
        }
        return mResult;
    }
    std::chrono::steady_clock::time_point end() {
        wait();
        return mEnd;
    }

  private:
    Result mResult;
    std::chrono::steady_clock::time_point mEnd;
    std::atomic<bool> mDone{false};
    std::thread mThread;
};

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// What tovik prints for a reply, rendered by the platform.
std::string resultLine(const std::function<void(Parcel&)>& write) {
    Parcel reply;
    write(reply);
    StringTextOutput text;
    reply.print(text);
    return "Result: " + text.text() + "\n";
}

// The rest of the first line of `log` that starts with `head`; empty when
// there is none.
std::string lineOf(const std::string& log, const std::string& head) {
    for (size_t at = 0; at < log.size();) {
        size_t end = std::min(log.find('\n', at), log.size());
        if (log.compare(at, head.size(), head) == 0) {
            return log.substr(at + head.size(), end - at - head.size());
        }
        at = end + 1;
    }
    return "";
}

Result tovikAs(const Platform& platform, uid_t uid, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {test::tovikBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run(argv, {.env = {platform.env()}, .uid = uid});
}

class ServeTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_GT(platform.directoryPid(), 0) << platform.directoryLog(); }

    pid_t serve(const std::vector<std::string>& args) {
        Result failure;
        pid_t pid = platform.serve(args, &failure);
        EXPECT_GT(pid, 0) << failure;
        return pid;
    }

    // Lets another user reach the directory's socket.
    bool openToOthers() {
        if (!test::asOtherUsers()) {
            return false;
        }
        return ::chmod(platform.dir().path().c_str(), 0755) == 0;
    }

    Platform platform;
};

// While one service's handler sleeps, another of the same process answers
// callers on other links. The sleep is an hour: only a host that serves
// calls at the same time lets the fast call through.
TEST_F(ServeTest, FastServiceAnswersWhileASlowOneSleeps) {
    pid_t host = serve({"--service", "slow", "--interface", "x.ISlow", "--delay", "3600000",
                        "--service", "fast", "--interface", "x.IFast", "--reply", "i32:7"});
    ASSERT_GT(host, 0);
    Background sleeper([&] { return platform.tovik({"call", "slow", "1"}); });
    ASSERT_TRUE(test::waitFor([&] { return count(platform.log(), "slow 0x5f4e5446 ") == 1; }))
            << platform.log();
    for (int i = 0; i < 3; ++i) {
        Result r = platform.tovik({"call", "fast", "1"});
        EXPECT_EQ(r.out, resultLine([](Parcel& p) { p.writeInt32(7); })) << r;
        EXPECT_EQ(r.status, 0);
    }
    EXPECT_FALSE(sleeper.done());
    // The sleeping caller learns that its host is gone.
    platform.stop(host, SIGKILL);
    EXPECT_NE(sleeper.wait().status, 0);
}

// Many callers at once: each transaction is one whole line of the log.
TEST_F(ServeTest, LinesOfManyCallersNeverMix) {
    ASSERT_GT(serve({"--threads", "8", "--service", "echo", "--interface", "x.IEcho"}), 0);
    constexpr int kCallers = 8;
    std::vector<std::unique_ptr<Background>> callers;
    for (int i = 0; i < kCallers; ++i) {
        // 40 KB of log line each, so that a line written in pieces would show.
        std::string text(10000, static_cast<char>('a' + i));
        callers.push_back(std::make_unique<Background>([&, text] {
            return platform.tovik({"call", "echo", "1", "s16", text});
        }));
    }
    for (auto& caller : callers) {
        EXPECT_EQ(caller->wait().status, 0) << caller->wait();
    }
    const std::string log = platform.log();
    size_t lines = 0;
    for (size_t at = 0; at < log.size(); ++lines) {
        size_t end = log.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "a last line without its end";
        const std::string line = log.substr(at, end - at);
        at = end + 1;
        if (line == "echo 0x5f4e5446 0x00000000 -") {
            continue;
        }
        ASSERT_EQ(line.rfind("echo 0x00000001 0x00000000 ", 0), 0u) << line.substr(0, 80);
        // The string's units, 'x' then 0: all one caller's letter.
        const std::string units = line.substr(line.size() - 8 - 40000, 40000);
        for (size_t k = 4; k < units.size(); k += 4) {
            ASSERT_EQ(units.compare(k, 4, units, 0, 4), 0) << "lines mixed at " << k;
        }
    }
    EXPECT_EQ(lines, 2u * kCallers);
}

// `--reply caller` names the calling process, root or not.
TEST_F(ServeTest, CallerIsTheCallingProcess) {
    ASSERT_GT(serve({"--service", "who", "--interface", "x.IWho", "--reply", "caller"}), 0);
    std::vector<uid_t> users = {::geteuid()};
    if (openToOthers()) {
        users.push_back(kNobody);
    }
    for (uid_t uid : users) {
        Result r = tovikAs(platform, uid, {"call", "who", "1"});
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.out, resultLine([&](Parcel& p) {
                      p.writeInt32(static_cast<int32_t>(uid));
                      p.writeInt32(static_cast<int32_t>(r.pid));
                  }))
                << "uid " << uid;
    }
}

// Only the allowed users may call; the interface query still answers
// everybody, so others still see the service listed with its interface.
TEST_F(ServeTest, AllowCallerRefusesOthers) {
    if (!openToOthers()) {
        GTEST_SKIP() << "needs root to run tovik as another user" << test::otherUsersMissing();
    }
    ASSERT_GT(serve({"--service", "rootonly", "--interface", "x.IRoot", "--reply", "i32:5",
                     "--allow-caller", "0", "--service", "theirs", "--interface", "x.ITheirs",
                     "--allow-caller", "1000", "--allow-caller", std::to_string(kNobody), "--reply",
                     "i32:6"}),
              0);
    const std::string five = resultLine([](Parcel& p) { p.writeInt32(5); });
    const std::string six = resultLine([](Parcel& p) { p.writeInt32(6); });
    const struct {
        uid_t uid;
        const char* service;
        std::string out;
        std::string err;
        int status;
    } cases[] = {
            {0, "rootonly", five, "", 0},
            {kNobody, "theirs", six, "", 0},
            {kNobody, "rootonly", "Result: Parcel(empty)\n",
             "tovik: Call to rootonly failed: permission denied\n", 10},
            {0, "theirs", "Result: Parcel(empty)\n",
             "tovik: Call to theirs failed: permission denied\n", 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.service) + " as " + std::to_string(c.uid));
        Result r = tovikAs(platform, c.uid, {"call", c.service, "1"});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
    Result list = tovikAs(platform, kNobody, {"list"});
    EXPECT_EQ(list.out, "Found 2 services:\n0\trootonly: [x.IRoot]\n1\ttheirs: [x.ITheirs]\n")
            << list;
}

// forward: the same code, flags and data to a service of another process
// or of this one, and back its status and reply.
TEST_F(ServeTest, ForwardToAnotherProcessAndToThisOne) {
    ASSERT_GT(serve({"--service", "front", "--interface",  "x.IFront", "--reply", "forward:back",
                     "--on",      "2",     "forward:near", "--on",     "3",       "forward:nobody",
                     "--service", "near",  "--interface",  "x.INear",  "--reply", "status:4",
                     "--on",      "2",     "s16:near"}),
              0);
    ASSERT_GT(serve({"--service", "back", "--interface", "x.IBack", "--on", "9", "status:-4"}), 0);
    const struct {
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int status;
    } cases[] = {
            // back echoes: the reply is what front was sent.
            {{"call", "front", "1", "i32", "-2"},
             resultLine([](Parcel& p) {
                 p.writeInterfaceToken(String16("x.IFront"));
                 p.writeInt32(-2);
             }),
             "",
             0},
            {{"call", "front", "9"},
             "Result: Parcel(empty)\n",
             "tovik: Call to front failed: bad data\n",
             10},
            {{"call", "front", "2"},
             resultLine([](Parcel& p) { p.writeString16(String16("near")); }),
             "",
             0},
            {{"call", "front", "3"},
             "Result: Parcel(empty)\n",
             "tovik: Call to front failed: no such name\n",
             10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[2]);
        Result r = platform.tovik(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
    // What back received is what front received, word for word.
    const std::string log = platform.log();
    EXPECT_EQ(lineOf(log, "back 0x00000001 "), lineOf(log, "front 0x00000001 ")) << log;
    EXPECT_NE(lineOf(log, "back 0x00000001 "), "");
    EXPECT_EQ(count(log, "near 0x00000002 "), 1u) << log;
    EXPECT_EQ(count(log, "near 0x00000003 "), 0u) << log;
}

// --on gives each code its own answer; the rest get --reply, and the
// interface query is the runtime's.
TEST_F(ServeTest, AnswersPerCode) {
    ASSERT_GT(serve({"--service", "multi", "--interface", "x.IMulti", "--reply", "status:3", "--on",
                     "1", "i32:-1", "--on", "0x10", "s16:h\xc3\xa9 \xf0\x9f\x90\xa6", "--on", "17",
                     "empty", "--on", "0xFFFFFFFF", "echo"}),
              0);
    const struct {
        std::string code;
        std::string out;
        std::string err;
        int status;
    } cases[] = {
            {"1", resultLine([](Parcel& p) { p.writeInt32(-1); }), "", 0},
            {"16",
             resultLine([](Parcel& p) { p.writeString16(String16("h\xc3\xa9 \xf0\x9f\x90\xa6")); }),
             "", 0},
            {"17", "Result: Parcel(empty)\n", "", 0},
            {"-1", resultLine([](Parcel& p) { p.writeInterfaceToken(String16("x.IMulti")); }), "",
             0},
            {"2", "Result: Parcel(empty)\n", "tovik: Call to multi failed: status 3\n", 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        Result r = platform.tovik({"call", "multi", c.code});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
    Result list = platform.tovik({"list"});
    EXPECT_EQ(list.out, "Found 1 services:\n0\tmulti: [x.IMulti]\n");
}

// Refused at start, before anything is registered: a service forwarding to
// itself, and a thread count out of range.
TEST_F(ServeTest, BadCommandLinesStopBeforeRegistering) {
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
            {{"--service", "loop", "--reply", "forward:loop"},
             "kestle-serve: --reply: a service cannot forward to itself: forward:loop\n"},
            {{"--threads", "65", "--service", "many"},
             "kestle-serve: --threads: expected 1 to 64: 65\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {test::serveBinary()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Result r = test::run(argv, {.env = {platform.env()}});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.err);
    }
    EXPECT_EQ(platform.tovik({"list"}).out, "Found 0 services:\n");
}

}  // namespace
}  // namespace kestle
