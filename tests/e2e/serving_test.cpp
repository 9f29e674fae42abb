// Hosting real services with the library: calls made from handlers, the
// pool of serving threads, concurrent callers, who is calling, deadlines,
// and what a handler that throws does. Objects are hosted by this test
// process on handles of their own, served on threads, against the real
// directory and kestle-serve.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "kestle/IServiceDirectory.h"
#include "kestle/TextOutput.h"
#include "kestle/objects/directory_client.h"
#include "kestle/objects/directory_connection.h"
#include "kestle/wire/frame.h"
#include "kestle/wire/protocol.h"
#include "tests/support/harness.h"
#include "tests/support/hosting.h"

namespace kestle {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using test::call;
using test::object;
using test::rendered;
using test::Result;

// Waits at most `bound` for `count` callers to be inside at once: proof
// that they run at the same time, without measuring how long anything takes.
class Gate {
  public:
    explicit Gate(int count) : mCount(count) {}
    bool meet(milliseconds bound = milliseconds(10000)) {
        std::unique_lock<std::mutex> hold(mLock);
        ++mInside;
        mMet.notify_all();
        return mMet.wait_for(hold, bound, [&] { return mInside >= mCount; });
    }

  private:
    std::mutex mLock;
    std::condition_variable mMet;
    int mCount;
    int mInside = 0;
};

class ServingTest : public test::HostingTest {};

// A handler may find and call an object in another process, one in its own
// process (a direct call), and the directory, while its process serves.
TEST_F(ServingTest, HandlersCallOtherProcessesTheirOwnAndTheDirectory) {
    ASSERT_GT(platform.serve({"--service", "echo"}), 0);
    IServiceDirectory* self = nullptr;
    auto relay =
            object("x.IRelay", [&](uint32_t code, const Parcel& data, Parcel* reply) -> status_t {
                if (code == 2) {
                    Vector<String16> names = self->listServiceNames();
                    reply->writeInt32(static_cast<int32_t>(names.size()));
                    for (const String16& name : names) {
                        reply->writeString16(name);
                    }
                    return OK;
                }
                // code 1: string target, then the bytes to pass on with code 7
                String16 target = data.readString16();
                Parcel rest;
                rest.setData(data.data() + data.dataPosition(),
                             data.dataSize() - data.dataPosition());
                return call(self->findService(target), 7, rest, reply);
            });
    auto local =
            object("x.ILocal", [](uint32_t code, const Parcel& data, Parcel* reply) -> status_t {
                CallerIdentity caller = callingIdentity();
                reply->writeInt32(static_cast<int32_t>(code));
                reply->writeInt32(data.readInt32() + 1);
                reply->writeInt32(static_cast<int32_t>(caller.pid));
                return OK;
            });
    host({{"relay", relay}, {"local", local}}, 4, &self);
    ASSERT_NE(self, nullptr);
    sp<IKestle> handle = client->findService(String16("relay"));

    Parcel toEcho, echoed;
    toEcho.writeString16(String16("echo"));
    toEcho.writeInt32(41);
    ASSERT_EQ(call(handle, 1, toEcho, &echoed), OK) << rendered(echoed);
    EXPECT_EQ(echoed.readInt32(), 41) << "the other process's echo";

    Parcel toLocal, answered;
    toLocal.writeString16(String16("local"));
    toLocal.writeInt32(41);
    ASSERT_EQ(call(handle, 1, toLocal, &answered), OK) << rendered(answered);
    EXPECT_EQ(answered.readInt32(), 7);
    EXPECT_EQ(answered.readInt32(), 42);
    EXPECT_EQ(answered.readInt32(), ::getpid()) << "a call within the process reports itself";

    Parcel toMissing, missing;
    toMissing.writeString16(String16("nobody"));
    EXPECT_EQ(call(handle, 1, toMissing, &missing), NO_SUCH_NAME);

    Parcel none, listing;
    ASSERT_EQ(call(handle, 2, none, &listing), OK);
    EXPECT_EQ(listing.readInt32(), 3);
    EXPECT_EQ(listing.readString16(), String16("echo"));
    EXPECT_EQ(listing.readString16(), String16("local"));
    EXPECT_EQ(listing.readString16(), String16("relay"));

    // The hosting handle itself also still finds and calls while it serves.
    Parcel direct, directReply;
    direct.writeInt32(1);
    ASSERT_EQ(call(self->findService(String16("local")), 3, direct, &directReply), OK);
    EXPECT_EQ(directReply.readInt32(), 3);
}

// A call that comes back to a process in the chain of a thread that waits
// there is served on that thread: A -> B -> A needs one thread in A however
// busy its pool, and the handler of the call back runs on the very thread
// of the outer one, not on one started for it. B is a process of its own,
// as in a system of services: in this one, its thread would wait in the
// chain too, and might serve the call back itself.
TEST_F(ServingTest, CallsThatComeBackAreServedOnTheWaitingThread) {
    struct Pair {
        IServiceDirectory* a = nullptr;
        std::mutex lock;
        std::thread::id outer, inner;
    };
    // Shared with the objects: a handler may still be leaving when the call
    // it answered has come back here.
    auto makePair = [&](const char* aName, const char* bName, size_t threads,
                        const std::shared_ptr<Pair>& pair) {
        std::string bTarget = bName, aTarget = aName;
        auto a = object("x.IA", [pair](uint32_t, const Parcel& data, Parcel* reply) -> status_t {
            std::lock_guard<std::mutex> hold(pair->lock);
            pair->inner = std::this_thread::get_id();
            return reply->writeInt32(data.readInt32() * 2);  // the call back
        });
        auto relay =
                object("x.IRelay",
                       [pair, bTarget](uint32_t, const Parcel& data, Parcel* reply) -> status_t {
                           {
                               std::lock_guard<std::mutex> hold(pair->lock);
                               pair->outer = std::this_thread::get_id();
                           }
                           sp<IKestle> target = pair->a->findService(String16(bTarget.c_str()));
                           CallDeadline deadline(milliseconds(10000));
                           return call(target, 1, data, reply);
                       });
        host({{aName, a}, {(std::string(aName) + ".relay").c_str(), relay}}, threads, &pair->a);
        ASSERT_GT(platform.serve({"--threads", std::to_string(threads), "--service", bTarget,
                                  "--reply", "forward:" + aTarget}),
                  0);
    };
    auto roomy = std::make_shared<Pair>();
    auto tight = std::make_shared<Pair>();
    makePair("a", "b", 4, roomy);
    makePair("a1", "b1", 1, tight);

    for (const char* name : {"a.relay", "a1.relay"}) {
        SCOPED_TRACE(name);
        auto start = Clock::now();
        Parcel data, reply;
        data.writeInt32(21);
        ASSERT_EQ(call(client->findService(String16(name)), 1, data, &reply), OK)
                << rendered(reply);
        EXPECT_EQ(reply.readInt32(), 42);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "no wait for a deadline";
    }
    for (const auto& pair : {roomy, tight}) {
        std::lock_guard<std::mutex> hold(pair->lock);
        EXPECT_EQ(pair->inner, pair->outer);
    }
    // Whatever went on, A's only thread serves the next call at once.
    Parcel again, doubled;
    again.writeInt32(4);
    EXPECT_EQ(call(client->findService(String16("a1")), 2, again, &doubled), OK);
    EXPECT_EQ(doubled.readInt32(), 8);
}

// Calls on different links run at the same time; calls from several threads
// of one client process to one host are not serialized behind each other.
TEST_F(ServingTest, CallsRunAtTheSameTime) {
    // Shared with the object: the last caller may still be leaving it.
    auto gate = std::make_shared<Gate>(3);
    auto meet = object("x.IGate", [gate](uint32_t, const Parcel&, Parcel* reply) -> status_t {
        return reply->writeInt32(gate->meet() ? 1 : 0);
    });
    host({{"gate", meet}}, 4);
    sp<IServiceDirectory> other = connectDirectory(platform.socket().c_str());
    ASSERT_NE(other, nullptr);
    // Two threads of this client on one handle, and a second client.
    sp<IKestle> first = client->findService(String16("gate"));
    sp<IKestle> second = client->findService(String16("gate"));
    sp<IKestle> third = other->findService(String16("gate"));
    int32_t met[3] = {};
    std::vector<std::thread> callers;
    sp<IKestle>* targets[3] = {&first, &second, &third};
    for (int i = 0; i < 3; ++i) {
        callers.emplace_back([&, i] {
            Parcel data, reply;
            if (call(*targets[i], 1, data, &reply) == OK) {
                met[i] = reply.readInt32();
            }
        });
    }
    for (std::thread& t : callers) {
        t.join();
    }
    EXPECT_EQ(met[0] + met[1] + met[2], 3) << "all three were inside at once";
}

// The same for a service in another process: two calls of a second each,
// from two threads, end together (the bound only proves they overlapped).
TEST_F(ServingTest, SlowCallsToAnotherProcessOverlap) {
    ASSERT_GT(platform.serve({"--service", "slow", "--delay", "1000"}), 0);
    sp<IKestle> slow = client->findService(String16("slow"));
    ASSERT_NE(slow, nullptr);
    auto start = Clock::now();
    status_t results[2] = {UNKNOWN_ERROR, UNKNOWN_ERROR};
    std::thread t0([&] {
        Parcel data, reply;
        results[0] = slow->invoke(1, data, &reply, 0);
    });
    std::thread t1([&] {
        Parcel data, reply;
        results[1] = slow->invoke(1, data, &reply, 0);
    });
    t0.join();
    t1.join();
    EXPECT_EQ(results[0], OK);
    EXPECT_EQ(results[1], OK);
    EXPECT_LT(Clock::now() - start, milliseconds(1800));
}

// As many handlers as threads sleep at once, whichever threads their links
// came to first: 16 calls of a second each end within two seconds, where
// one thread more for each would take two rounds.
TEST_F(ServingTest, EveryThreadRunsASleepingHandlerAtOnce) {
    ASSERT_GT(platform.serve({"--threads", "16", "--service", "slow", "--delay", "1000"}), 0);
    // Two clients, as one keeps at most kMaxLinksPerHost links to a host.
    sp<IServiceDirectory> other = connectDirectory(platform.socket().c_str());
    ASSERT_NE(other, nullptr);
    const sp<IKestle> handles[2] = {client->findService(String16("slow")),
                                    other->findService(String16("slow"))};
    ASSERT_NE(handles[0], nullptr);
    ASSERT_NE(handles[1], nullptr);
    const auto start = Clock::now();
    std::vector<status_t> results(2 * kMaxLinksPerHost, UNKNOWN_ERROR);
    std::vector<std::thread> callers;
    for (size_t i = 0; i < results.size(); ++i) {
        callers.emplace_back([&handles, &results, i] {
            Parcel data, reply;
            results[i] = handles[i % 2]->invoke(1, data, &reply, 0);
        });
    }
    for (std::thread& t : callers) {
        t.join();
    }
    for (status_t result : results) {
        EXPECT_EQ(result, OK);
    }
    EXPECT_LT(Clock::now() - start, milliseconds(1900));
}

// Calls sent back to back on one link are served one at a time, in order,
// however many threads the host has.
TEST_F(ServingTest, OneLinkKeepsItsOrder) {
    std::atomic<int> inside{0}, overlapped{0};
    std::mutex seenLock;
    std::vector<uint32_t> seen;
    auto ordered =
            object("x.IOrdered", [&](uint32_t code, const Parcel&, Parcel* reply) -> status_t {
                if (inside.fetch_add(1) != 0) {
                    ++overlapped;
                }
                std::this_thread::sleep_for(milliseconds(2));  // room for a wrong overlap to show
                {
                    std::lock_guard<std::mutex> hold(seenLock);
                    seen.push_back(code);
                }
                inside.fetch_sub(1);
                return reply->writeInt32(static_cast<int32_t>(code));
            });
    host({{"ordered", ordered}}, 8);

    // A link fetched by hand, so that nothing waits for one reply before
    // sending the next.
    DirectoryConnection dir(connectUnix(platform.socket().c_str()));
    Parcel find, found;
    find.writeString16(String16("ordered"));
    UniqueFd fd;
    ASSERT_EQ(dir.transact(directory::kObject, directory::kFind, find, &found, 0, &fd), OK);
    ASSERT_TRUE(fd.valid());
    FrameStream link(std::move(fd), false);
    constexpr uint32_t kCalls = 40;
    for (uint32_t code = 1; code <= kCalls; ++code) {
        ASSERT_EQ(link.send(FrameHeader::transaction(0, code, 0, 0), nullptr), OK);
    }
    for (uint32_t expected = 1; expected <= kCalls;) {
        Frame frame;
        bool got = false;
        ASSERT_EQ(link.next(&frame, &got), OK);
        if (!got) {
            ASSERT_EQ(link.receive(), OK);
            continue;
        }
        ASSERT_EQ(frame.header.kind, kReply);
        Parcel reply;
        reply.setData(frame.payload, frame.header.size);
        EXPECT_EQ(reply.readInt32(), static_cast<int32_t>(expected++));
    }
    EXPECT_EQ(overlapped.load(), 0);
    std::lock_guard<std::mutex> hold(seenLock);
    ASSERT_EQ(seen.size(), kCalls);
    for (uint32_t i = 0; i < kCalls; ++i) {
        EXPECT_EQ(seen[i], i + 1);
    }
}

// The host knows who calls: the ids the kernel gave the directory for the
// caller, also for a caller running as another user.
TEST_F(ServingTest, CallerIdentity) {
    auto whoami = object("x.IWhoAmI", [](uint32_t, const Parcel&, Parcel* reply) -> status_t {
        CallerIdentity caller = callingIdentity();
        reply->writeInt32(static_cast<int32_t>(caller.uid));
        reply->writeInt32(static_cast<int32_t>(caller.gid));
        reply->writeInt32(static_cast<int32_t>(caller.pid));
        return OK;
    });
    host({{"whoami", whoami}}, 2);

    // Another handle of this process is another client to the directory;
    // its calls travel a link, and report this process.
    Parcel data, reply;
    ASSERT_EQ(call(client->findService(String16("whoami")), 1, data, &reply), OK);
    EXPECT_EQ(reply.readInt32(), static_cast<int32_t>(::geteuid()));
    EXPECT_EQ(reply.readInt32(), static_cast<int32_t>(::getegid()));
    EXPECT_EQ(reply.readInt32(), ::getpid());
    // Outside a call, a thread is the process itself.
    EXPECT_EQ(callingIdentity().pid, ::getpid());

    if (!test::asOtherUsers() || test::tovikBinary()[0] == '\0') {
        GTEST_SKIP() << "needs root and tovik to call as another user" << test::otherUsersMissing();
    }
    ::chmod(platform.dir().path().c_str(), 0755);
    Result r = test::run({test::tovikBinary(), "call", "whoami", "1"},
                         {.env = {platform.env()}, .uid = 65534});
    ASSERT_EQ(r.status, 0) << r;
    // uid 65534, gid 65534, then a pid that is not ours.
    const std::string head = "Result: Parcel(12 bytes: 0000fffe 0000fffe ";
    ASSERT_EQ(r.out.substr(0, head.size()), head) << r;
    unsigned long pid = std::stoul(r.out.substr(head.size(), 8), nullptr, 16);
    EXPECT_GT(pid, 0u);
    EXPECT_NE(pid, static_cast<unsigned long>(::getpid()));
}

// A call given a deadline ends with TIMED_OUT when its answer does not come
// in time, in a handler and in a plain client; the connection it used is
// given up, and the next call to the same host takes another.
TEST_F(ServingTest, DeadlineOnAHangingDependency) {
    ASSERT_GT(platform.serve({"--service", "hang", "--delay", "30000", "--service", "quick"}), 0);
    IServiceDirectory* self = nullptr;
    auto dependent =
            object("x.IDependent", [&](uint32_t, const Parcel& data, Parcel* reply) -> status_t {
                // Found first: the deadline is the call's, and a find slowed
                // by a loaded machine must not use it up.
                sp<IKestle> target = self->findService(String16("hang"));
                CallDeadline deadline(milliseconds(300));
                Parcel inner;
                status_t status = call(target, 1, data, &inner);
                reply->writeInt32(status);
                return OK;  // served, with the dependency's failure as reply data
            });
    host({{"dependent", dependent}}, 1, &self);

    Parcel data, reply;
    auto start = Clock::now();
    ASSERT_EQ(call(client->findService(String16("dependent")), 1, data, &reply), OK);
    EXPECT_EQ(reply.readInt32(), TIMED_OUT);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

    sp<IKestle> hang = client->findService(String16("hang"));
    sp<IKestle> quick = client->findService(String16("quick"));
    {
        CallDeadline deadline(milliseconds(300));
        start = Clock::now();
        EXPECT_EQ(call(hang, 1, data, &reply), TIMED_OUT);
        EXPECT_EQ(rendered(reply), "Parcel(error: timed out)");
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
        // Deadlines nest: an inner one does not extend the outer one.
        CallDeadline longer(std::chrono::seconds(60));
        start = Clock::now();
        EXPECT_EQ(call(hang, 1, data, &reply), TIMED_OUT);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    }
    Parcel ping, pong;
    ping.writeInt32(5);
    EXPECT_EQ(call(quick, 1, ping, &pong), OK) << rendered(pong);
    EXPECT_EQ(pong.readInt32(), 5);
    EXPECT_EQ(call(self->findService(String16("dependent")), 1, data, &reply), OK)
            << "the dependent's only thread is free again";
}

// A name this process holds is not silently given to another object.
TEST_F(ServingTest, SecondRegistrationInOneProcessIsRefused) {
    sp<IServiceDirectory> handle = connectDirectory(platform.socket().c_str());
    ASSERT_NE(handle, nullptr);
    auto first = object("x.IFirst", [](uint32_t, const Parcel&, Parcel*) { return OK; });
    auto second = object("x.ISecond", [](uint32_t, const Parcel&, Parcel*) { return OK; });
    ASSERT_EQ(handle->addService(String16("one"), first), OK);
    EXPECT_EQ(handle->addService(String16("one"), second), NAME_TAKEN);
    EXPECT_EQ(handle->addService(String16("one"), first), NAME_TAKEN);
    EXPECT_EQ(handle->addService(String16("two"), first), OK) << "one object, two names";
    EXPECT_EQ(handle->serve(0), BAD_ARGUMENT);
    EXPECT_EQ(handle->serve(kMaxServeThreads + 1), BAD_ARGUMENT);
    // Another handle of the process is another host to the directory, which
    // may not take the name either.
    sp<IServiceDirectory> another = connectDirectory(platform.socket().c_str());
    EXPECT_EQ(another->addService(String16("one"), second), NAME_TAKEN);

    serveOn(handle, 1);
    Parcel data, reply;
    ASSERT_EQ(call(client->findService(String16("one")), INTERFACE_QUERY_CODE, data, &reply), OK);
    EXPECT_EQ(reply.readString16(), String16("x.IFirst"));
    EXPECT_EQ(handle->addService(String16("three"), second), BAD_ARGUMENT) << "while it serves";
    EXPECT_EQ(handle->serve(1), BAD_ARGUMENT) << "it serves once at a time";
}

// An exception that escapes a handler ends the hosting process at once:
// its caller gets DEAD_PEER, and its names leave the directory.
TEST_F(ServingTest, HandlerThatThrowsEndsItsProcess) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sp<IServiceDirectory> handle = connectDirectory(platform.socket().c_str());
        auto thrower = object("x.IThrower", [](uint32_t, const Parcel&, Parcel*) -> status_t {
            throw std::runtime_error("a handler that breaks the rule");
        });
        if (handle == nullptr || handle->addService(String16("thrower"), thrower) != OK) {
            ::_exit(1);
        }
        handle->serve(2);
        ::_exit(2);
    }
    ASSERT_TRUE(test::waitFor([&] { return client->findService(String16("thrower")) != nullptr; }));
    Parcel data, reply;
    EXPECT_EQ(client->findService(String16("thrower"))->invoke(1, data, &reply, 0), DEAD_PEER);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGABRT) << "std::terminate";
    EXPECT_TRUE(test::waitFor([&] { return client->listServiceNames().empty(); }));
}

// stopServing() from a SIGTERM handler ends serve() with OK once the call
// in progress has been answered; the process's names leave the directory.
// In a child: the request holds for the rest of the process.
TEST_F(ServingTest, StopServingFromASignalHandlerEndsServeCleanly) {
    int inside[2];
    ASSERT_EQ(::pipe2(inside, O_CLOEXEC), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sp<IServiceDirectory> handle = connectDirectory(platform.socket().c_str());
        auto slow = object("x.ISlow", [&](uint32_t, const Parcel&, Parcel* reply) {
            char one = 1;
            ssize_t ignored = ::write(inside[1], &one, 1);
            (void)ignored;
            std::this_thread::sleep_for(milliseconds(300));
            return reply->writeInt32(7);
        });
        if (handle == nullptr || handle->addService(String16("stoppable"), slow) != OK) {
            ::_exit(2);
        }
        std::signal(SIGTERM, [](int) { stopServing(); });
        ::_exit(handle->serve(3) == OK ? 0 : 3);
    }
    ::close(inside[1]);
    ASSERT_TRUE(
            test::waitFor([&] { return client->findService(String16("stoppable")) != nullptr; }));
    status_t answered = UNKNOWN_ERROR;
    Parcel reply;
    std::thread caller([&] {
        Parcel data;
        answered = call(client->findService(String16("stoppable")), 1, data, &reply);
    });
    char one = 0;
    EXPECT_EQ(::read(inside[0], &one, 1), 1) << "the call reached the handler";
    ::close(inside[0]);
    ::kill(child, SIGTERM);
    caller.join();
    EXPECT_EQ(answered, OK) << "the call in progress is answered";
    EXPECT_EQ(reply.readInt32(), 7);
    int status = 0;
    ASSERT_TRUE(test::waitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(test::waitFor([&] { return client->listServiceNames().empty(); }));
}

// A request made before serve() starts (a signal during start-up) is not
// lost: serve() returns OK at once.
TEST_F(ServingTest, StopServingBeforeServeReturnsAtOnce) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sp<IServiceDirectory> handle = connectDirectory(platform.socket().c_str());
        auto idle = object("x.IIdle", [](uint32_t, const Parcel&, Parcel*) { return OK; });
        if (handle == nullptr || handle->addService(String16("early"), idle) != OK) {
            ::_exit(2);
        }
        std::signal(SIGUSR1, [](int) { stopServing(); });
        ::raise(SIGUSR1);  // before serving
        ::_exit(handle->serve(2) == OK ? 0 : 3);
    }
    int status = 0;
    ASSERT_TRUE(test::waitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kestle
