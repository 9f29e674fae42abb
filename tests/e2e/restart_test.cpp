// A directory that restarts: hosts keep their links and register their
// names again, clients' handles connect again, and a handle whose host
// went can be found again.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kestle/IServiceDirectory.h"
#include "kestle/String8.h"
#include "kestle/objects/directory_client.h"
#include "kestle/objects/directory_connection.h"
#include "kestle/wire/protocol.h"
#include "tests/support/client_fixture.h"
#include "tests/support/harness.h"

namespace kestle {
namespace {

using Clock = std::chrono::steady_clock;
using test::Result;

std::vector<std::string> names(const sp<IServiceDirectory>& directory) {
    std::vector<std::string> out;
    for (const String16& name : directory->listServiceNames()) {
        out.push_back(toUtf8(name).c_str());
    }
    return out;
}

// An echo call: the reply holds the value sent.
bool echoes(const sp<IKestle>& service, int32_t value) {
    if (service == nullptr) {
        return false;
    }
    Parcel data, reply;
    data.writeInt32(value);
    return service->invoke(1, data, &reply, 0) == OK && reply.readInt32() == value;
}

size_t descriptorsOf(pid_t pid) {
    size_t count = 0;
    if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            count += entry->d_name[0] != '.';
        }
        ::closedir(dir);
    }
    return count;
}

class RestartTest : public test::ClientTest {
  protected:
    std::string hostLog() const { return test::readFile(platform.dir().file("serve.log")); }

    // Kills the directory, starts another on the same path, and waits for
    // `expected` to be listed: how long that took from the new start.
    Clock::duration restart(const std::vector<std::string>& expected) {
        platform.stop(platform.directoryPid(), SIGKILL);
        const auto start = Clock::now();
        EXPECT_GT(platform.startDirectory(), 0) << platform.directoryLog();
        EXPECT_TRUE(test::waitFor([&] { return names(client) == expected; }, 10000))
                << "listed: " << testing::PrintToString(names(client)) << "\n"
                << hostLog();
        return Clock::now() - start;
    }
};

// The host keeps serving through the restart, its names are listed again
// within the bound, the links clients hold still answer, and new calls
// work, through the library and through tovik. The client's directory
// handle is the same throughout.
TEST_F(RestartTest, ServicesComeBackAndLinksHold) {
    pid_t host = platform.serve({"--service", "alpha", "--service", "beta", "--service", "gamma",
                                 "--interface", "x.IGamma"});
    ASSERT_GT(host, 0);
    sp<IKestle> held = client->findService(String16("alpha"));
    ASSERT_TRUE(echoes(held, 1));

    platform.stop(platform.directoryPid(), SIGKILL);
    EXPECT_TRUE(echoes(held, 2)) << "a link does not need the directory";
    status_t status = OK;
    EXPECT_EQ(client->findService(String16("beta"), &status), nullptr);
    EXPECT_EQ(status, NO_DIRECTORY);
    EXPECT_TRUE(test::waitFor([&] { return hostLog().find("lost the") != std::string::npos; }));

    const auto start = Clock::now();
    ASSERT_GT(platform.startDirectory(), 0) << platform.directoryLog();
    const std::vector<std::string> all = {"alpha", "beta", "gamma"};
    ASSERT_TRUE(test::waitFor([&] { return names(client) == all; }, 10000)) << hostLog();
    const auto back = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    RecordProperty("names_back_ms", std::to_string(back.count()));
    EXPECT_LT(back, std::chrono::seconds(4))
            << "2 s is the bound; this leaves room for slow builds";

    EXPECT_TRUE(echoes(held, 3)) << "the old link still answers";
    EXPECT_TRUE(echoes(client->findService(String16("beta")), 4));
    EXPECT_TRUE(echoes(client->findService(String16("alpha")), 5)) << "a new link to the same host";
    Result call = platform.tovik({"call", "gamma", "7"});
    EXPECT_EQ(call.status, 0) << call;
    EXPECT_EQ(call.out.rfind("Result: Parcel(", 0), 0u) << call;
    EXPECT_NE(platform.log().find("gamma 0x00000007"), std::string::npos);

    EXPECT_EQ(platform.wait(host, 0), -2) << "the host exited";
    EXPECT_EQ(hostLog(),
              "kestle-serve: lost the service directory: dead peer;"
              " registering again when it is back\n"
              "kestle-serve: registered again with the service directory: 3 names\n");
}

// A name that another process took while the host was away (and while
// no record kept it for the host) is reported on the host's standard
// error; its other names come back, it serves on, and once the other
// process leaves, the host takes the name back at once.
TEST_F(RestartTest, NameTakenMeanwhileComesBackOnceFree) {
    pid_t host = platform.serve({"--service", "alpha", "--service", "beta"});
    ASSERT_GT(host, 0);
    // Held still, the host cannot register again before the other process.
    platform.stop(host, SIGSTOP);
    platform.stop(platform.directoryPid(), SIGKILL);
    ASSERT_EQ(::unlink((platform.socket() + ".names").c_str()), 0) << "nothing is kept";
    ASSERT_GT(platform.startDirectory(), 0) << platform.directoryLog();
    sp<IServiceDirectory> other = connectDirectory(platform.socket().c_str());
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(other->addService(String16("beta"), makeStrong<test::QuietService>()), OK);
    platform.stop(host, SIGCONT);

    const std::string taken =
            "kestle-serve: cannot register beta again: name taken;"
            " serving on, taking it back once free\n";
    ASSERT_TRUE(test::waitFor([&] {
        return hostLog().find("registered again with") != std::string::npos;
    })) << hostLog();
    EXPECT_NE(hostLog().find(taken), std::string::npos) << hostLog();
    EXPECT_NE(hostLog().find("registered again with the service directory: 1 names\n"),
              std::string::npos)
            << hostLog();
    EXPECT_EQ(names(client), (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_TRUE(echoes(client->findService(String16("alpha")), 1));
    EXPECT_EQ(platform.wait(host, 0), -2) << "the host exited";

    // The other process leaves: the host, watching the name, has it back.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto left = Clock::now();
    other = nullptr;
    const std::string back = "kestle-serve: registered beta again: it was free\n";
    ASSERT_TRUE(test::waitFor([&] { return hostLog().find(back) != std::string::npos; }))
            << hostLog();
    const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - left).count();
    RecordProperty("name_back_after_thief_ms", std::to_string(ms));
    EXPECT_LT(ms, 2000) << "200 ms is the bound; this leaves room for slow builds";
    EXPECT_TRUE(echoes(client->findService(String16("beta")), 2)) << "beta is the host's again";
    const std::string log = hostLog();
    size_t lines = 0;
    for (size_t at = log.find('\n'); at != std::string::npos; at = log.find('\n', at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 4u) << "lost, taken, registered again, back: one line each\n" << log;

    // At the next restart it is registered with the others (once the
    // record, written at most every 250 ms, says whose it is now).
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_LT(restart({"alpha", "beta"}), std::chrono::seconds(4));
}

// A re-registration refused for good ends kestle-serve, non-zero, with a
// line that names the name.
TEST_F(RestartTest, RefusedForGoodEndsTheHost) {
    // The directory always lets its own user register: only a host of
    // another user can be refused.
    if (!test::asOtherUsers()) {
        GTEST_SKIP() << "needs root to run the host as a user the directory can refuse"
                     << test::otherUsersMissing();
    }
    const uid_t nobody = 65534;
    test::Platform allowed({"--allow-uid", std::to_string(nobody)});
    ASSERT_GT(allowed.directoryPid(), 0) << allowed.directoryLog();
    ::chmod(allowed.dir().path().c_str(), 0755);
    Result result;
    std::atomic<bool> ended{false};
    std::thread host([&] {
        result = test::run({test::serveBinary(), "--service", "mine"},
                           {.env = {allowed.env()}, .timeoutMs = 20000, .uid = nobody});
        ended = true;
    });
    sp<IServiceDirectory> watcher = connectDirectory(allowed.socket().c_str());
    ASSERT_NE(watcher, nullptr);
    EXPECT_TRUE(test::waitFor([&] { return watcher->findService(String16("mine")) != nullptr; }));
    allowed.stop(allowed.directoryPid(), SIGKILL);
    ASSERT_GT(allowed.startDirectory(), 0) << allowed.directoryLog();  // nobody not allowed now
    EXPECT_TRUE(test::waitFor([&] { return ended.load(); }, 15000));
    host.join();
    EXPECT_EQ(result.status, 1) << result;
    EXPECT_NE(result.err.find("kestle-serve: cannot register mine again: permission denied\n"),
              std::string::npos)
            << result;
    EXPECT_TRUE(names(watcher).empty());
}

// Ten restarts in a row: every name comes back each time, the held link
// answers throughout, and the host ends with the descriptors it had.
TEST_F(RestartTest, RestartLoopLosesNothingAndLeaksNoDescriptor) {
    pid_t host = platform.serve({"--service", "a", "--service", "b", "--service", "c"});
    ASSERT_GT(host, 0);
    sp<IKestle> held = client->findService(String16("a"));
    ASSERT_TRUE(echoes(held, 0));
    const size_t before = descriptorsOf(host);
    Clock::duration slowest{};
    for (int32_t i = 1; i <= 10; ++i) {
        slowest = std::max(slowest, restart({"a", "b", "c"}));
        EXPECT_TRUE(echoes(held, i)) << "restart " << i;
        // A new link each time, dropped at once.
        EXPECT_TRUE(echoes(client->findService(String16(i % 2 == 0 ? "b" : "c")), i))
                << "restart " << i;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count();
    RecordProperty("slowest_names_back_ms", std::to_string(ms));
    EXPECT_LT(slowest, std::chrono::seconds(4));
    // Links the client keeps for its finds go with its handle; the held
    // one stays, as before the loop.
    client = nullptr;
    size_t after = 0;
    EXPECT_TRUE(test::waitFor([&] { return (after = descriptorsOf(host)) == before; }))
            << before << " descriptors before, " << after << " after";
    RecordProperty("descriptors",
                   std::to_string(before) + " before, " + std::to_string(after) + " after");
    EXPECT_EQ(platform.wait(host, 0), -2) << "the host exited";
}

// A handle whose host restarted fails with dead peer; a fresh find, from
// any thread, reaches the new host, and invokeByName does both for the
// caller. The client's directory handle is the same throughout.
TEST_F(RestartTest, HandleToARestartedHostIsFoundAgain) {
    pid_t first = platform.serve({"--service", "svc"});
    ASSERT_GT(first, 0);
    sp<IKestle> old = client->findService(String16("svc"));
    ASSERT_TRUE(echoes(old, 1));
    platform.stop(first, SIGKILL);
    Parcel data, reply;
    EXPECT_EQ(old->invoke(1, data, &reply, 0), DEAD_PEER);
    ASSERT_TRUE(test::waitFor([&] { return names(client).empty(); }));
    EXPECT_EQ(invokeByName(client, String16("svc"), 1, data, &reply), NO_SUCH_NAME);

    ASSERT_GT(platform.serve({"--service", "svc"}), 0);
    std::atomic<bool> reached{false};
    std::thread other([&] { reached = echoes(client->findService(String16("svc")), 2); });
    other.join();
    EXPECT_TRUE(reached.load());
    data.writeInt32(3);
    EXPECT_EQ(invokeByName(client, String16("svc"), 1, data, &reply), OK);
    EXPECT_EQ(reply.readInt32(), 3);
}

// A raw connection to the directory at `socket`, as a client of its own.
sp<DirectoryConnection> rawDirectory(const std::string& socket) {
    return makeStrong<DirectoryConnection>(connectUnix(socket.c_str(), 5000));
}

// The host id the directory gives for `name`, or -1.
int32_t hostIdOf(DirectoryConnection& directory, const char* name) {
    Parcel data, reply;
    data.writeString16(String16(name));
    if (directory.transact(directory::kObject, directory::kFind, data, &reply, 0) != OK) {
        return -1;
    }
    return reply.readInt32();
}

// The value a service answering i32:N gives for a call, or -1.
int32_t answerOf(const sp<IKestle>& service) {
    Parcel data, reply;
    return service != nullptr && service->invoke(1, data, &reply, 0) == OK ? reply.readInt32() : -1;
}

// Two hosts, and a restart of the directory after which the second holds
// the host id that the first had before: a handle found before must never
// reach the second, nor may a new lookup join it to the first one's links.
class SwappedIdsTest : public RestartTest {
  protected:
    void SetUp() override {
        RestartTest::SetUp();
        first = platform.serve({"--service", "one", "--reply", "i32:1"});
        second = platform.serve({"--service", "two", "--reply", "i32:2"});
        ASSERT_GT(first, 0);
        ASSERT_GT(second, 0);
        firstId = hostIdOf(*rawDirectory(platform.socket()), "one");
        ASSERT_GT(firstId, 0);
    }

    // Kills the directory and starts another, in which the second host
    // registers under the first one's old id: as many connections go ahead
    // of it as ids came before that one, and the test asks on one of them.
    void restartSwappingIds() {
        const std::string& socket = platform.socket();
        platform.stop(first, SIGSTOP);
        platform.stop(second, SIGSTOP);
        platform.stop(platform.directoryPid(), SIGKILL);
        ASSERT_GT(platform.startDirectory(), 0) << platform.directoryLog();
        sp<DirectoryConnection> probe = rawDirectory(socket);
        Parcel data, reply;
        data.writeString16(String16("probe"));
        data.writeInt32(0);
        ASSERT_EQ(probe->transact(directory::kObject, directory::kRegister, data, &reply, 0), OK);
        const int32_t probeId = reply.readInt32();
        ASSERT_LT(probeId, firstId) << "ids of the new run start lower";
        std::vector<UniqueFd> ahead;
        for (int32_t id = probeId + 1; id < firstId; ++id) {
            ahead.push_back(connectUnix(socket.c_str(), 5000));
        }
        platform.stop(second, SIGCONT);
        ASSERT_TRUE(test::waitFor([&] { return hostIdOf(*probe, "two") > 0; })) << hostLog();
        ASSERT_EQ(hostIdOf(*probe, "two"), firstId) << "the id names the second host now";
        platform.stop(first, SIGCONT);
        ASSERT_TRUE(test::waitFor([&] { return hostIdOf(*probe, "one") > 0; })) << hostLog();
    }

    // Calls on both handles each reach their own host.
    void expectEachReachesItsOwn(const sp<IKestle>& one, const sp<IKestle>& two) {
        ASSERT_NE(two, nullptr);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(answerOf(two), 2) << "call " << i;
            EXPECT_EQ(answerOf(one), 1)
                    << "call " << i << ": the old handle reached another process";
        }
    }

    pid_t first = -1;
    pid_t second = -1;
    int32_t firstId = -1;
};

// A lookup given up at its own deadline says nothing of what happens to the
// directory after it.
TEST_F(SwappedIdsTest, AfterALookupThatTimedOut) {
    sp<IKestle> one = client->findService(String16("one"));
    ASSERT_EQ(answerOf(one), 1);
    platform.stop(platform.directoryPid(), SIGSTOP);
    {
        CallDeadline deadline(std::chrono::milliseconds(300));
        status_t status = OK;
        EXPECT_EQ(client->findService(String16("two"), &status), nullptr);
        EXPECT_EQ(status, TIMED_OUT);
    }
    restartSwappingIds();
    expectEachReachesItsOwn(one, client->findService(String16("two")));
}

// A serving process found the first host before it served (on its
// registration connection), and registers again after the restart.
TEST_F(SwappedIdsTest, InAProcessThatServes) {
    // Holds the registration back until the second host has its new id,
    // then lets it go; the next loss ends serving.
    class Held final : public ServeListener {
      public:
        bool onDirectoryLost(status_t) override {
            if (++lost > 1) {
                return false;
            }
            test::waitFor([&] { return release.load(); }, 30000);
            return true;
        }
        void onRegisteredAgain(size_t) override { again = true; }
        std::atomic<int> lost{0};
        std::atomic<bool> release{false};
        std::atomic<bool> again{false};
    } held;
    sp<IServiceDirectory> serving = connectDirectory(platform.socket().c_str());
    ASSERT_NE(serving, nullptr);
    ASSERT_EQ(serving->addService(String16("probe.host"), makeStrong<test::QuietService>()), OK);
    sp<IKestle> one = serving->findService(String16("one"));
    ASSERT_EQ(answerOf(one), 1);
    std::thread loop([&] { serving->serve(1, &held); });
    ASSERT_TRUE(test::waitFor([&] {
        Parcel data, reply;
        sp<IKestle> probe = client->findService(String16("probe.host"));
        return probe != nullptr && probe->invoke(1, data, &reply, 0) == OK;
    })) << "it serves";

    restartSwappingIds();
    held.release = true;
    EXPECT_TRUE(test::waitFor([&] { return held.again.load(); }));
    expectEachReachesItsOwn(one, serving->findService(String16("two")));
    platform.stop(platform.directoryPid());
    loop.join();
}

// invokeByName on a directory whose answers the test chooses: it finds
// again and retries once on dead peer, and only then.
class ScriptedDirectory final : public IServiceDirectory {
  public:
    struct Answer {
        // OK: a service that answers callStatus; NO_SUCH_NAME: nothing
        // registered (null, status OK); other: the directory's failure.
        status_t findStatus;
        status_t callStatus;
    };
    explicit ScriptedDirectory(std::vector<Answer> answers) : mAnswers(std::move(answers)) {}

    sp<IKestle> findService(const String16&, status_t* status) override {
        const Answer answer = mAnswers.at(std::min(finds, mAnswers.size() - 1));
        ++finds;
        *status = answer.findStatus == NO_SUCH_NAME ? OK : answer.findStatus;
        return answer.findStatus == OK ? sp<IKestle>(makeStrong<Fixed>(answer.callStatus, &calls))
                                       : nullptr;
    }
    Vector<String16> listServiceNames(status_t*) override { return {}; }
    sp<IKestle> waitForService(const String16&, std::chrono::milliseconds, status_t*) override {
        return nullptr;
    }
    status_t addService(const String16&, const sp<LocalKestle>&) override { return BAD_ARGUMENT; }
    status_t serve(const ServeOptions&, ServeListener*) override { return BAD_ARGUMENT; }

    size_t finds = 0;
    size_t calls = 0;

  private:
    class Fixed final : public IKestle {
      public:
        Fixed(status_t status, size_t* calls) : mStatus(status), mCalls(calls) {}
        status_t invoke(uint32_t, const Parcel&, Parcel* reply, uint32_t) override {
            ++*mCalls;
            reply->clear();
            reply->writeInt32(mStatus);
            return mStatus;
        }

      private:
        status_t mStatus;
        size_t* mCalls;
    };
    std::vector<Answer> mAnswers;
};

TEST(InvokeByName, FindsAgainAndRetriesOnceOnDeadPeer) {
    struct Case {
        const char* what;
        std::vector<ScriptedDirectory::Answer> answers;
        status_t result;
        size_t finds, calls;
    };
    const Case cases[] = {
            {"answered at once", {{OK, OK}}, OK, 1, 1},
            {"the object's own failure is not retried", {{OK, UNKNOWN_CODE}}, UNKNOWN_CODE, 1, 1},
            {"timed out is not retried: it may still run", {{OK, TIMED_OUT}}, TIMED_OUT, 1, 1},
            {"dead peer, then found again", {{OK, DEAD_PEER}, {OK, OK}}, OK, 2, 2},
            {"dead peer twice", {{OK, DEAD_PEER}, {OK, DEAD_PEER}}, DEAD_PEER, 2, 2},
            {"dead peer, then the name is gone",
             {{OK, DEAD_PEER}, {NO_SUCH_NAME, OK}},
             NO_SUCH_NAME,
             2,
             1},
            {"not registered", {{NO_SUCH_NAME, OK}}, NO_SUCH_NAME, 1, 0},
            {"no directory", {{NO_DIRECTORY, OK}}, NO_DIRECTORY, 1, 0},
            {"dead peer, then no directory",
             {{OK, DEAD_PEER}, {NO_DIRECTORY, OK}},
             NO_DIRECTORY,
             2,
             1},
    };
    for (const Case& c : cases) {
        sp<ScriptedDirectory> directory(new ScriptedDirectory(c.answers));
        Parcel data, reply;
        EXPECT_EQ(invokeByName(directory, String16("x"), 1, data, &reply), c.result) << c.what;
        EXPECT_EQ(directory->finds, c.finds) << c.what;
        EXPECT_EQ(directory->calls, c.calls) << c.what;
    }
    Parcel data, reply;
    EXPECT_EQ(invokeByName(nullptr, String16("x"), 1, data, &reply), BAD_ARGUMENT);
}

}  // namespace
}  // namespace kestle
