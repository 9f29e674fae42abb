// Calls through several services: chains served on the threads that wait
// in them, deadlines that travel, hop and nesting bounds, fair threads, and
// the chain's origin. Against the real directory, kestle-serve and tovik,
// and hosts of the test process where a handler must be the test's.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestle/IServiceDirectory.h"
#include "kestle/objects/call_context.h"
#include "kestle/objects/directory_connection.h"
#include "kestle/wire/frame.h"
#include "kestle/wire/protocol.h"
#include "tests/e2e/fake_directory.h"
#include "tests/support/harness.h"
#include "tests/support/hosting.h"

namespace kestle {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using test::call;
using test::object;
using test::Platform;
using test::rendered;
using test::Result;
using test::RunOptions;

constexpr uid_t kNobody = 65534;

long long lines(const std::string& text) {
    return std::count(text.begin(), text.end(), '\n');
}

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// The two int32 of a reply of --reply caller or --reply origin, as tovik
// prints them: "Result: Parcel(8 bytes: UUUUUUUU PPPPPPPP '...')".
bool replyPair(const Result& r, uint32_t* uid, uint32_t* pid) {
    return std::sscanf(r.out.c_str(), "Result: Parcel(8 bytes: %x %x", uid, pid) == 2;
}

// Runs tovik as `uid` (when the test is root and uid is not 0).
Result tovikAs(const Platform& platform, uid_t uid, const std::vector<std::string>& args,
               int timeoutMs = 10000) {
    std::vector<std::string> argv{test::tovikBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.env = {platform.env()};
    options.timeoutMs = timeoutMs;
    options.uid = test::asOtherUsers() ? uid : 0;
    return test::run(argv, options);
}

class ChainsTest : public test::HostingTest {
  protected:
    // kestle-serve with these services, each with an interface name, which
    // tovik needs to call it.
    pid_t serve(std::vector<std::string> args) {
        for (size_t i = 0; i < args.size(); ++i) {
            if (args[i] == "--service" && i + 1 < args.size()) {
                args.insert(args.begin() + static_cast<std::ptrdiff_t>(i) + 2,
                            {"--interface", "x.IChain"});
            }
        }
        return platform.serve(args);
    }
    void SetUp() override {
        HostingTest::SetUp();
        // Another user must reach the socket in the private folder.
        ASSERT_EQ(::chmod(platform.dir().path().c_str(), 0755), 0);
    }
    static bool root() { return test::asOtherUsers(); }

    // Once `calls` calls of uid 65534 are in handlers of the host's every
    // thread (its log shows them), root's call to its service `now` is
    // answered at once.
    void expectRoomOnceBusy(long long calls) {
        ASSERT_TRUE(test::waitFor([&] { return lines(platform.log()) >= calls; }))
                << platform.log();
        auto start = Clock::now();
        Result now = platform.tovik({"call", "now", "1"});
        EXPECT_EQ(now.status, 0) << now;
        EXPECT_LT(msSince(start), 1000);
    }
};

// kv writes through audit, which reads back from kv: on pools of one thread
// each, every write is answered, and none waits for a thread or a deadline.
TEST_F(ChainsTest, AChainComingBackNeedsNoFreeThread) {
    struct Shared {  // with the objects, which may outlive the calls they answer
        IServiceDirectory* kvHost = nullptr;
        IServiceDirectory* auditHost = nullptr;
        std::atomic<int> stored{0};
    };
    auto shared = std::make_shared<Shared>();
    auto kv =
            object("x.IKv", [shared](uint32_t code, const Parcel& data, Parcel* reply) -> status_t {
                if (code == 2) {
                    return reply->writeInt32(shared->stored.load());  // audit's read
                }
                shared->stored = data.readInt32();
                CallDeadline deadline(milliseconds(2000));
                Parcel none;
                return call(shared->kvHost->findService(String16("audit")), 1, none, reply);
            });
    auto audit = object("x.IAudit", [shared](uint32_t, const Parcel&, Parcel* reply) -> status_t {
        Parcel none;
        return call(shared->auditHost->findService(String16("kv")), 2, none, reply);
    });
    host({{"kv", kv}}, 1, &shared->kvHost);
    host({{"audit", audit}}, 1, &shared->auditHost);

    std::atomic<int> answered{0}, slow{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            sp<IServiceDirectory> own = connectDirectory(platform.socket().c_str());
            sp<IKestle> handle = own != nullptr ? own->findService(String16("kv")) : nullptr;
            for (int i = 0; i < 25; ++i) {
                Parcel data, reply;
                data.writeInt32(w * 100 + i);
                auto start = Clock::now();
                answered += call(handle, 1, data, &reply) == OK;
                slow += msSince(start) >= 1500;
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(answered.load(), 100);
    EXPECT_EQ(slow.load(), 0) << "a write waited for a deadline";
}

// A loop between two processes, started by an unprivileged user, ends at
// the hop bound with `over limit`, and both hosts answer at once after.
TEST_F(ChainsTest, ALoopBetweenProcessesEndsAtTheHopBound) {
    ASSERT_GT(serve({"--service", "loop.a", "--reply", "forward:loop.b", "--service", "a.now",
                     "--reply", "i32:1"}),
              0);
    ASSERT_GT(serve({"--service", "loop.b", "--reply", "forward:loop.a", "--service", "b.now",
                     "--reply", "i32:2"}),
              0);
    auto start = Clock::now();
    Result looped = tovikAs(platform, kNobody, {"call", "loop.a", "1"});
    EXPECT_LT(msSince(start), 5000);
    EXPECT_EQ(looped.status, 10) << looped;
    EXPECT_NE(looped.err.find("Call to loop.a failed: over limit"), std::string::npos) << looped;
    for (const char* name : {"a.now", "b.now"}) {
        start = Clock::now();
        Result r = platform.tovik({"call", name, "1"});
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_LT(msSince(start), 1000) << name;
    }
}

// Forwards to a stopped host hold no thread past their 25 s; meanwhile
// another user's call to the same host is answered at once.
TEST_F(ChainsTest, ForwardsToAStoppedHostEndInTimeAndBlockNoOtherUser) {
    if (!root()) {
        GTEST_SKIP() << "needs root: the forwards come from uid 65534" << test::otherUsersMissing();
    }
    pid_t stopped = serve({"--service", "stopped"});
    ASSERT_GT(stopped, 0);
    ASSERT_GT(serve({"--threads", "4", "--service", "fwd", "--reply", "forward:stopped",
                     "--service", "now", "--reply", "i32:7"}),
              0);
    ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
    std::vector<std::thread> callers;
    std::vector<Result> results(4);
    std::vector<long long> took(4);
    for (size_t i = 0; i < results.size(); ++i) {
        callers.emplace_back([&, i] {
            auto start = Clock::now();
            results[i] = tovikAs(platform, kNobody, {"call", "fwd", "1"}, 60000);
            took[i] = msSince(start);
        });
    }
    expectRoomOnceBusy(4);
    for (std::thread& caller : callers) {
        caller.join();
    }
    ::kill(stopped, SIGCONT);
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].status, 10) << results[i];
        EXPECT_NE(results[i].err.find("failed: timed out"), std::string::npos) << results[i];
        EXPECT_GE(took[i], 24000);
        EXPECT_LT(took[i], 40000);
    }
}

// One user's slow calls on every thread of a host leave room for another
// user's call.
TEST_F(ChainsTest, OneUsersSlowCallsLeaveRoomForAnother) {
    if (!root()) {
        GTEST_SKIP() << "needs root: the slow calls come from uid 65534"
                     << test::otherUsersMissing();
    }
    ASSERT_GT(serve({"--threads", "4", "--service", "slow", "--delay", "5000", "--service", "now",
                     "--reply", "i32:7"}),
              0);
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&] { tovikAs(platform, kNobody, {"call", "slow", "1"}, 30000); });
    }
    expectRoomOnceBusy(4);
    for (std::thread& caller : callers) {
        caller.join();
    }
}

// --allow-caller admits a call only when the chain's origin is allowed too:
// no forward, in the same process or another, lends its identity.
TEST_F(ChainsTest, NoForwardLendsItsIdentity) {
    if (!root()) {
        GTEST_SKIP() << "needs root: the caller runs as uid 65534" << test::otherUsersMissing();
    }
    ASSERT_GT(serve({"--service", "priv", "--allow-caller", "0", "--reply", "caller", "--service",
                     "pub", "--reply", "forward:priv"}),
              0);
    ASSERT_GT(serve({"--service", "pub2", "--reply", "forward:priv"}), 0);
    struct Case {
        const char* service;
        uid_t uid;
        int status;
        const char* error;
    } cases[] = {
            {"priv", kNobody, 10, "failed: permission denied"},
            {"pub", kNobody, 10, "failed: permission denied"},
            {"pub2", kNobody, 10, "failed: permission denied"},
            {"pub", 0, 0, ""},
            {"pub2", 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.service) + " as " + std::to_string(c.uid));
        Result r = tovikAs(platform, c.uid, {"call", c.service, "1"});
        EXPECT_EQ(r.status, c.status) << r;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r;
    }
}

// The origin is the first caller however many processes the chain passes;
// the caller is always the immediate one.
TEST_F(ChainsTest, TheOriginIsTheFirstCaller) {
    pid_t end = serve({"--service", "origin", "--reply", "origin", "--service", "caller", "--reply",
                       "caller"});
    pid_t middle = serve({"--service", "via.origin", "--reply", "forward:origin", "--service",
                          "via.caller", "--reply", "forward:caller"});
    ASSERT_GT(serve({"--service", "far", "--reply", "forward:via.origin"}), 0);
    ASSERT_GT(end, 0);
    ASSERT_GT(middle, 0);
    struct Case {
        const char* service;
        bool isTovik;  // else the middle host
    } cases[] = {{"origin", true},
                 {"caller", true},
                 {"via.origin", true},
                 {"far", true},
                 {"via.caller", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.service);
        Result r = platform.tovik({"call", c.service, "1"});
        uint32_t uid = 0, pid = 0;
        ASSERT_TRUE(replyPair(r, &uid, &pid)) << r;
        EXPECT_EQ(uid, ::geteuid());
        EXPECT_EQ(static_cast<pid_t>(pid), c.isTovik ? r.pid : middle);
    }
}

// A caller killed mid-chain ends it: the hop after the one that was
// running when it died is never started.
TEST_F(ChainsTest, ACallerThatDiesEndsItsChain) {
    ASSERT_GT(serve({"--service", "end"}), 0);
    ASSERT_GT(serve({"--service", "middle", "--delay", "1000", "--reply", "forward:end"}), 0);
    ASSERT_GT(serve({"--service", "first", "--reply", "forward:middle"}), 0);
    // Killed by the harness after 300 ms, while middle sleeps.
    Result killed = tovikAs(platform, 0, {"call", "first", "1"}, 300);
    EXPECT_NE(killed.status, 0) << killed;
    ASSERT_TRUE(test::waitFor([&] { return platform.log().find("middle ") != std::string::npos; }));
    // Long enough for middle to wake and forward, were it to.
    std::this_thread::sleep_for(milliseconds(1500));
    EXPECT_EQ(platform.log().find("end "), std::string::npos) << platform.log();
    // The chain's hosts serve on.
    Result r = platform.tovik({"call", "end", "1"});
    EXPECT_EQ(r.status, 0) << r;
}

// Deadlines travel: a handler reads what is left of its caller's, the calls
// it makes inherit it, and a call that comes after its deadline is answered
// `timed out` without running.
TEST_F(ChainsTest, DeadlinesTravel) {
    // Shared with the object, which may outlive the calls it answers.
    auto relayHost = std::make_shared<IServiceDirectory*>(nullptr);
    auto left = object("x.ILeft", [](uint32_t, const Parcel&, Parcel* reply) -> status_t {
        Clock::time_point at;
        if (!callDeadline(&at)) {
            return reply->writeInt32(-1);
        }
        return reply->writeInt32(static_cast<int32_t>(
                std::chrono::duration_cast<milliseconds>(at - Clock::now()).count()));
    });
    auto relay = object(
            "x.IRelay", [relayHost](uint32_t, const Parcel& data, Parcel* reply) -> status_t {
                return call((*relayHost)->findService(String16("left")), 1, data, reply);
            });
    host({{"left", left}}, 2);
    host({{"relay", relay}}, 2, relayHost.get());
    for (const char* name : {"left", "relay"}) {
        SCOPED_TRACE(name);
        sp<IKestle> handle = client->findService(String16(name));
        Parcel data, reply;
        ASSERT_EQ(call(handle, 1, data, &reply), OK);
        EXPECT_EQ(reply.readInt32(), -1) << "no deadline, none read";
        CallDeadline deadline(milliseconds(3000));
        ASSERT_EQ(call(handle, 1, data, &reply), OK);
        int32_t ms = reply.readInt32();
        EXPECT_GT(ms, 1000);
        EXPECT_LE(ms, 3000);
    }

    // Queued behind a 300 ms call on a one-thread host, a call with 100 ms
    // is answered `timed out`, and its handler never runs.
    ASSERT_GT(serve({"--threads", "1", "--service", "busy", "--delay", "300", "--service", "late"}),
              0);
    std::thread busy([&] { platform.tovik({"call", "busy", "1"}); });
    ASSERT_TRUE(test::waitFor([&] { return platform.log().find("busy ") != std::string::npos; }));
    {
        CallDeadline deadline(milliseconds(100));
        Parcel data, reply;
        EXPECT_EQ(call(client->findService(String16("late")), 1, data, &reply), TIMED_OUT);
    }
    busy.join();
    Result after = platform.tovik({"call", "busy", "1"});  // one thread: after the late one
    EXPECT_EQ(after.status, 0) << after;
    EXPECT_EQ(platform.log().find("late "), std::string::npos) << platform.log();
}

// A handler's own worker thread carries the call's context with a
// CallContextScope: its calls have the caller's deadline, and a call of the
// chain that comes back while the worker waits is served on the worker.
TEST_F(ChainsTest, AWorkerThreadCarriesTheCallsContext) {
    // Shared with the objects: a handler may still be leaving when the
    // call it answered has come back here.
    struct Shared {
        IServiceDirectory* host1 = nullptr;
        IServiceDirectory* host2 = nullptr;
        std::atomic<bool> sameThread{false};
        std::mutex lock;
        std::thread::id worker;
    };
    auto shared = std::make_shared<Shared>();
    auto front =
            object("x.IFront", [shared](uint32_t code, const Parcel&, Parcel* reply) -> status_t {
                if (code == 2) {  // the call back, from `back`
                    std::lock_guard<std::mutex> hold(shared->lock);
                    shared->sameThread = std::this_thread::get_id() == shared->worker;
                    return OK;
                }
                CallContext context = CallContext::current();
                status_t status = UNKNOWN_ERROR;
                std::thread([&, context] {
                    {
                        std::lock_guard<std::mutex> hold(shared->lock);
                        shared->worker = std::this_thread::get_id();
                    }
                    CallContextScope scope(context);
                    Parcel none;
                    status = call(shared->host1->findService(String16("back")), 1, none, reply);
                }).join();
                return status;
            });
    // Replies with the time left of its caller's deadline, after calling
    // `front` back in the same chain.
    auto back = object("x.IBack", [shared](uint32_t, const Parcel&, Parcel* reply) -> status_t {
        Parcel none, answer;
        status_t status = call(shared->host2->findService(String16("front")), 2, none, &answer);
        Clock::time_point at;
        reply->writeInt32(callDeadline(&at)
                                  ? static_cast<int32_t>(std::chrono::duration_cast<milliseconds>(
                                                                 at - Clock::now())
                                                                 .count())
                                  : -1);
        return status;
    });
    host({{"front", front}}, 1, &shared->host1);
    host({{"back", back}}, 1, &shared->host2);
    CallDeadline deadline(milliseconds(4000));
    Parcel none, reply;
    ASSERT_EQ(call(client->findService(String16("front")), 1, none, &reply), OK) << rendered(reply);
    int32_t left = reply.readInt32();
    EXPECT_GT(left, 2000) << "the caller's deadline reached the worker's call";
    EXPECT_LE(left, 4000);
    EXPECT_TRUE(shared->sameThread.load()) << "the call back is served on the worker";
}

// A handler sees its caller give up: callerWaiting() turns false once the
// caller's deadline has passed, and a call it makes then is not sent.
TEST_F(ChainsTest, AHandlerSeesItsCallerGiveUp) {
    struct Shared {  // with the objects, which may outlive the calls they answer
        IServiceDirectory* self = nullptr;
        std::atomic<int> seen{0};  // 1: caller gone seen; 2: and the next call refused at once
        std::atomic<bool> called{false};
    };
    auto shared = std::make_shared<Shared>();
    auto target = object("x.ITarget", [shared](uint32_t, const Parcel&, Parcel*) -> status_t {
        shared->called = true;
        return OK;
    });
    auto patient = object("x.IPatient", [shared](uint32_t, const Parcel&, Parcel*) -> status_t {
        sp<IKestle> next = shared->self->findService(String16("target"));
        auto start = Clock::now();
        while (callerWaiting() && Clock::now() - start < std::chrono::seconds(5)) {
            std::this_thread::sleep_for(milliseconds(5));
        }
        if (callerWaiting()) {
            return OK;
        }
        shared->seen = 1;
        Parcel none, reply;
        if (call(next, 1, none, &reply) == TIMED_OUT) {
            shared->seen = 2;
        }
        // Seen at the deadline the caller has too: a reply now could reach
        // the caller before its own wait ends.
        std::this_thread::sleep_for(milliseconds(200));
        return OK;
    });
    host({{"target", target}}, 1);
    host({{"patient", patient}}, 1, &shared->self);
    {
        // Long enough for the call to reach its handler on a loaded machine:
        // a call past its deadline on arrival is answered without it.
        CallDeadline deadline(milliseconds(500));
        Parcel none, reply;
        EXPECT_EQ(call(client->findService(String16("patient")), 1, none, &reply), TIMED_OUT);
    }
    EXPECT_TRUE(test::waitFor([&] { return shared->seen.load() == 2; })) << shared->seen.load();
    EXPECT_FALSE(shared->called.load());
}

// --- Hostile call contexts on a raw link ---------------------------------

// A raw link to the host of `name`, as any client may ask for.
UniqueFd rawLink(const Platform& platform, const char* name) {
    sp<DirectoryConnection> directory =
            makeStrong<DirectoryConnection>(connectUnix(platform.socket().c_str()));
    Parcel data, reply;
    data.writeString16(String16(name));
    UniqueFd link;
    if (directory->transact(directory::kObject, directory::kFind, data, &reply,
                            directory::kFindNewLink, &link) != OK) {
        return UniqueFd();
    }
    return link;
}

// Sends one call with `context` on `stream` and reads its reply: the
// status, or DEAD_PEER when the host dropped the link.
status_t chainCall(FrameStream& stream, const ChainContext& context, Parcel* reply,
                   size_t contextBytes = kCallContextSize) {
    uint8_t wire[kCallContextSize];
    encodeContext(context, wire);
    FrameHeader header = FrameHeader::chainCall(0, 1, 0, 0);
    header.size = static_cast<uint32_t>(contextBytes);
    if (stream.send(header, wire, contextBytes, nullptr) != OK) {
        return DEAD_PEER;
    }
    for (;;) {
        Frame frame;
        bool got = false;
        if (stream.next(&frame, &got) != OK) {
            return PROTOCOL_ERROR;
        }
        if (got) {
            reply->setData(frame.payload, frame.header.size);
            return frame.header.status();
        }
        pollfd p{stream.fd(), POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0 || stream.receive() != OK) {
            return DEAD_PEER;
        }
    }
}

int64_t wireDeadline(milliseconds from) {
    return CallFrames::toWire(true, Clock::now() + from);
}

// Whatever context a peer sends, the host refuses what passes the bounds
// without running the handler, and believes an origin only as far as it
// may: hop counts, deadlines, origins and chain ids from a raw link.
TEST_F(ChainsTest, HostileContexts) {
    ASSERT_GT(serve({"--service", "origin", "--reply", "origin"}), 0);
    const uid_t self = ::geteuid();
    const pid_t pid = ::getpid();
    struct Case {
        const char* what;
        ChainContext context;
        status_t status;
        uint32_t origin;  // the uid replied, when it answers
        bool runs;
    };
    const CallerIdentity claimed{4242, 4242, 1};
    std::vector<Case> cases = {
            {"the first hop's origin is its caller", {0, 0, 1, claimed}, OK, self, true},
            {"hop 0 counts as the first", {0, 0, 0, claimed}, OK, self, true},
            {"a later hop from this user is believed", {7, 0, 2, claimed}, OK, 4242, true},
            {"the last hop allowed", {7, 0, 32, claimed}, OK, 4242, true},
            {"one hop too many", {7, 0, 33, claimed}, OVER_LIMIT, 0, false},
            {"the largest hop count", {7, 0, UINT32_MAX, claimed}, OVER_LIMIT, 0, false},
            {"a deadline passed", {7, 1, 2, claimed}, TIMED_OUT, 0, false},
            {"a deadline to come",
             {7, wireDeadline(milliseconds(5000)), 2, claimed},
             OK,
             4242,
             true},
            {"a chain that waits nowhere", {~0ull, 0, 2, claimed}, OK, 4242, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string before = platform.log();
        UniqueFd link = rawLink(platform, "origin");
        ASSERT_TRUE(link.valid());
        FrameStream stream(std::move(link), false);
        Parcel reply;
        ASSERT_EQ(chainCall(stream, c.context, &reply), c.status);
        if (c.status == OK) {
            EXPECT_EQ(static_cast<uint32_t>(reply.readInt32()), c.origin);
            EXPECT_EQ(reply.readInt32(), c.origin == self ? pid : 1);
        }
        EXPECT_EQ(platform.log().size() > before.size(), c.runs) << platform.log();
    }
    // A context cut short is no frame at all: the link goes.
    FrameStream cut(rawLink(platform, "origin"), false);
    Parcel reply;
    EXPECT_EQ(chainCall(cut, ChainContext{}, &reply, kCallContextSize - 4), DEAD_PEER);

    if (root()) {
        // Another user's claim is not believed: the origin is that user.
        test::Result unused;
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t child = ::fork();
        if (child == 0) {
            if (::setgid(kNobody) < 0 || ::setuid(kNobody) < 0) {
                ::_exit(126);
            }
            FrameStream stream(rawLink(platform, "origin"), false);
            Parcel answer;
            uint32_t uid =
                    chainCall(stream, ChainContext{7, 0, 2, CallerIdentity{0, 0, 1}}, &answer) == OK
                            ? static_cast<uint32_t>(answer.readInt32())
                            : 1;
            ssize_t ignored = ::write(fds[1], &uid, sizeof uid);
            (void)ignored;
            ::_exit(0);
        }
        ::close(fds[1]);
        uint32_t uid = 0;
        EXPECT_EQ(::read(fds[0], &uid, sizeof uid), static_cast<ssize_t>(sizeof uid));
        ::close(fds[0]);
        EXPECT_EQ(uid, kNobody);
        platform.wait(child);
    }
}

// --- The per-thread nesting bound ----------------------------------------

// A host by hand that answers nothing at first: each call of the chain it
// gets, it sends back to the host of `target` on a new link of its own,
// always as the chain's first hop (a peer sends what hop count it likes),
// until a call back is refused. Then it answers every call it holds.
class Reflector {
  public:
    Reflector(const Platform& platform, const char* name, const char* target)
        : mPlatform(platform),
          mTarget(target),
          mRegistration(makeStrong<DirectoryConnection>(connectUnix(platform.socket().c_str()))) {
        Parcel data, reply;
        data.writeString16(String16(name));
        data.writeInt32(0);
        mRegistered = mRegistration->transact(directory::kObject, directory::kRegister, data,
                                              &reply, 0) == OK;
        mThread = std::thread([this] { run(); });
    }
    ~Reflector() { mThread.join(); }
    bool registered() const { return mRegistered; }
    int reflected() const { return mReflected; }
    status_t last() const { return mLast; }

  private:
    void run() {
        mRegistration->handOver();
        FrameStream& directory = mRegistration->handedStream();
        std::vector<std::unique_ptr<FrameStream>> held;  // links from the host, unanswered
        std::vector<std::unique_ptr<FrameStream>> sent;  // calls sent back, unanswered
        for (int round = 0; round < 64; ++round) {
            // The host's next call comes on a new link; a call sent back
            // is answered at once only when it is refused.
            Frame frame;
            FrameStream* back = sent.empty() ? nullptr : sent.back().get();
            int from = next(directory, back, &frame);
            if (from == 1) {
                mLast = frame.header.status();
                break;
            }
            if (from != 0 || frame.header.kind != kAttach) {
                break;
            }
            auto link = std::make_unique<FrameStream>(takeAttachment(frame).fd, false);
            Frame call;
            if (next(*link, nullptr, &call) != 0 || call.header.kind != kChainCall) {
                break;
            }
            ChainContext context = decodeContext(call.payload);
            held.push_back(std::move(link));
            context.hops = 1;
            sent.push_back(std::make_unique<FrameStream>(rawLink(mPlatform, mTarget), false));
            uint8_t wire[kCallContextSize];
            encodeContext(context, wire);
            if (sent.back()->send(FrameHeader::chainCall(0, 1, 0, 0), wire, sizeof wire, nullptr) !=
                OK) {
                break;
            }
            ++mReflected;
        }
        --mReflected;  // the last one was refused
        // The thread unwinds from the innermost call out.
        for (auto it = held.rbegin(); it != held.rend(); ++it) {
            (*it)->send(FrameHeader::reply(OK, 0, 0), nullptr);
        }
        // Open until answered: a caller that hangs up ends its chain.
        for (size_t i = sent.size() - 1; i-- > 0;) {
            Frame reply;
            next(*sent[i], nullptr, &reply);
        }
    }
    // The next frame from `first` (0) or `second` (1); -1 on failure.
    static int next(FrameStream& first, FrameStream* second, Frame* frame) {
        FrameStream* streams[2] = {&first, second};
        for (;;) {
            for (int i = 0; i < 2; ++i) {
                bool got = false;
                if (streams[i] != nullptr && streams[i]->next(frame, &got) != OK) {
                    return -1;
                }
                if (got) {
                    return i;
                }
            }
            pollfd p[2] = {{first.fd(), POLLIN, 0}, {second ? second->fd() : -1, POLLIN, 0}};
            if (::poll(p, 2, 10000) <= 0) {
                return -1;
            }
            for (int i = 0; i < 2; ++i) {
                if (p[i].revents != 0 && streams[i]->receive() != OK) {
                    return -1;
                }
            }
        }
    }

    const Platform& mPlatform;
    const char* mTarget;
    sp<DirectoryConnection> mRegistration;
    bool mRegistered = false;
    std::atomic<int> mReflected{0};
    std::atomic<status_t> mLast{OK};
    std::thread mThread;
};

// A peer that sends a chain's calls back as its first hop each time cannot
// nest calls on a host's thread past the bound: the 32nd level is refused.
TEST_F(ChainsTest, OneThreadNestsAtMost32Calls) {
    // Shared with the object, which may outlive the calls it answers.
    auto deepest = std::make_shared<std::atomic<int>>(0);
    const std::string socket = platform.socket();
    // Each call goes through a handle of its own, so that no bound on the
    // links to one host comes first.
    auto bounce =
            object("x.IBounce",
                   [deepest, socket](uint32_t, const Parcel& data, Parcel* reply) -> status_t {
                       int depth = CallFrames::depth();
                       int seen = deepest->load();
                       while (depth > seen && !deepest->compare_exchange_weak(seen, depth)) {
                       }
                       sp<IServiceDirectory> own = connectDirectory(socket.c_str());
                       CallDeadline deadline(milliseconds(20000));
                       return call(own->findService(String16("reflector")), 1, data, reply);
                   });
    host({{"bounce", bounce}}, 1);
    Reflector reflector(platform, "reflector", "bounce");
    ASSERT_TRUE(reflector.registered());
    Parcel data, reply;
    EXPECT_EQ(call(client->findService(String16("bounce")), 1, data, &reply), OK)
            << rendered(reply);
    EXPECT_EQ(deepest->load(), kMaxNestedCalls);
    EXPECT_EQ(reflector.reflected(), kMaxNestedCalls - 1);
    EXPECT_EQ(reflector.last(), OVER_LIMIT);
}

// --- Protocol versions ---------------------------------------------------

// A peer of another version is refused on each side, never misread.
TEST_F(ChainsTest, PeersOfAnotherVersionAreRefused) {
    // A client of version 1 to the directory: told ours, then dropped.
    sp<DirectoryConnection> old =
            makeStrong<DirectoryConnection>(connectUnix(platform.socket().c_str()));
    Parcel hello, answer;
    hello.writeInt32(1);
    ASSERT_EQ(old->transact(directory::kObject, directory::kHello, hello, &answer, 0), OK);
    EXPECT_EQ(answer.readInt32(), directory::kProtocolVersion);
    Parcel none, listing;
    EXPECT_EQ(old->transact(directory::kObject, directory::kList, none, &listing, 0), DEAD_PEER);
    EXPECT_TRUE(test::waitFor([&] {
        return platform.directoryLog().find("protocol version 1, this directory speaks " +
                                            std::to_string(directory::kProtocolVersion)) !=
               std::string::npos;
    })) << platform.directoryLog();

    // A directory of version 1 to the programs.
    test::FakeDirectory fake([](uint32_t, const Parcel&) { return test::FakeDirectory::Answer(); },
                             false,
                             [](uint32_t, const Parcel&) {
                                 test::FakeDirectory::Answer answer;
                                 answer.reply.writeInt32(1);
                                 return answer;
                             });
    RunOptions options;
    options.env = {"KESTLE_DIRECTORY=" + fake.socket()};
    Result tovik = test::run({test::tovikBinary(), "list"}, options);
    EXPECT_EQ(tovik.status, 20) << tovik;
    EXPECT_EQ(tovik.err, "tovik: Unable to get default service manager!\n");
    Result serve = test::run({test::serveBinary(), "--service", "x"}, options);
    EXPECT_EQ(serve.status, 1) << serve;
    EXPECT_NE(serve.err.find("the service directory speaks protocol version 1, this program "
                             "speaks " +
                             std::to_string(directory::kProtocolVersion)),
              std::string::npos)
            << serve;
}

}  // namespace
}  // namespace kestle
