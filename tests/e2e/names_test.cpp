// Names that outlive a restart of the directory: the record beside the
// socket and the reservations made from it, names taken back once free,
// handles that stay true, death notices and watches without a call, who
// may own which name, and a log that a loop of registrations cannot fill.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "directory/name_record.h"
#include "kestle/IServiceDirectory.h"
#include "kestle/String8.h"
#include "kestle/objects/directory_client.h"
#include "kestle/objects/directory_connection.h"
#include "kestle/objects/notices.h"
#include "kestle/wire/limits.h"
#include "kestle/wire/protocol.h"
#include "tests/support/client_fixture.h"
#include "tests/support/harness.h"

namespace kestle {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using test::Result;

constexpr uid_t kNobody = 65534;

int64_t msSince(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// The pid of the process that the directory at `socket` says hosts
// `name`, or -1.
pid_t hostOf(const std::string& socket, const char* name) {
    DirectoryConnection directory(connectUnix(socket.c_str(), 5000));
    Parcel data, reply;
    data.writeString16(String16(name));
    if (directory.transact(directory::kObject, directory::kFind, data, &reply, 0) != OK) {
        return -1;
    }
    int32_t host, object, pid;
    if (reply.readInt32(&host) != OK || reply.readInt32(&object) != OK ||
        reply.readInt32(&pid) != OK) {
        return -1;
    }
    return pid;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// name-helper as `uid`, to its end.
Result helper(const test::Platform& platform, const std::vector<std::string>& args, uid_t uid = 0,
              int timeoutMs = 20000) {
    std::vector<std::string> argv = {test::helperBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run(argv, {.env = {platform.env()}, .timeoutMs = timeoutMs, .uid = uid});
}

// Every event a watcher is told, and the state they add up to.
class Recorder final : public ServiceWatcher {
  public:
    void onServiceEvent(const ServiceEvent& event) override {
        std::lock_guard<std::mutex> hold(mLock);
        events.push_back(event);
        const std::string name = toUtf8(event.name).c_str();
        switch (event.kind) {
            case ServiceEvent::REGISTERED:
            case ServiceEvent::RESERVED:
                state[name] = event.pid;
                break;
            case ServiceEvent::LEFT:
                state.erase(name);
                break;
            case ServiceEvent::LOST:
            case ServiceEvent::RESYNC:
                // A snapshot follows: what it does not report is gone.
                state.clear();
                break;
            case ServiceEvent::CURRENT:
                ++currentCount;
                break;
            default:
                break;
        }
        mChanged.notify_all();
    }

    // Waits until pred() holds (under the lock).
    template <typename Pred>
    bool waitUntil(Pred pred, int timeoutMs = 10000) {
        std::unique_lock<std::mutex> hold(mLock);
        return mChanged.wait_for(hold, milliseconds(timeoutMs), [&] { return pred(); });
    }
    size_t kinds(ServiceEvent::Kind kind) {
        return std::count_if(events.begin(), events.end(),
                             [&](const ServiceEvent& e) { return e.kind == kind; });
    }

    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<ServiceEvent> events;
    std::map<std::string, pid_t> state;
    size_t currentCount = 0;
};

class NamesTest : public test::ClientTest {
  protected:
    std::string record() const { return platform.socket() + ".names"; }
    std::string hostLog() const { return test::readFile(platform.dir().file("serve.log")); }

    // Kills the directory and starts another on the same path.
    void restart(test::Platform& p, const std::vector<std::string>& args = {}) {
        p.stop(p.directoryPid(), SIGKILL);
        ASSERT_GT(p.startDirectory(args), 0) << p.directoryLog();
    }
    // A call that cannot end in time closes the handle's link.
    static void closeLink(const sp<IKestle>& service) {
        CallDeadline deadline(milliseconds(50));
        Parcel data, reply;
        EXPECT_EQ(service->invoke(1, data, &reply, 0), TIMED_OUT);
    }
    static status_t call(const sp<IKestle>& service) {
        Parcel data, reply;
        return service->invoke(1, data, &reply, 0);
    }
    // Long enough after the last registration for it to be in the record.
    static void settle() {
        std::this_thread::sleep_for(milliseconds(2 * kRecordWriteIntervalMs + 100));
    }
};

// A name registered a second before the directory is killed is in its
// record, with its owner and its process, and the record is what the
// directory trusts: a regular file of its own user, mode 0600, one link,
// with no temporary file left beside it.
TEST_F(NamesTest, RecordHoldsNamesRegisteredASecondBeforeAKill) {
    pid_t host = platform.serve({"--service", "rec.a", "--service", "rec.b"});
    ASSERT_GT(host, 0);
    std::this_thread::sleep_for(milliseconds(1000));
    platform.stop(platform.directoryPid(), SIGKILL);

    std::vector<NameRecord::Entry> entries;
    const char* why = "";
    ASSERT_TRUE(NameRecord::parse(test::readFile(record()), &entries, &why)) << why;
    NameRecord::Holder expected;
    ASSERT_TRUE(processHolder(host, &expected));
    std::set<std::string> names;
    for (const NameRecord::Entry& entry : entries) {
        names.insert(toUtf8(entry.name).c_str());
        EXPECT_TRUE(entry.holder == expected) << toUtf8(entry.name).c_str();
    }
    EXPECT_EQ(names, (std::set<std::string>{"rec.a", "rec.b"}));
    struct stat st;
    ASSERT_EQ(::lstat(record().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    DIR* dir = ::opendir(platform.dir().path().c_str());
    ASSERT_NE(dir, nullptr);
    while (dirent* entry = ::readdir(dir)) {
        EXPECT_EQ(std::string(entry->d_name).find(".names."), std::string::npos) << entry->d_name;
    }
    ::closedir(dir);
}

// Writes are coalesced: a host that registers and leaves in a loop costs
// a few writes a second, not one per change.
TEST_F(NamesTest, RecordWritesAreCoalesced) {
    struct stat before;
    ASSERT_EQ(::stat(platform.dir().path().c_str(), &before), 0);
    const auto start = Clock::now();
    std::set<ino_t> inodes;
    std::thread churn([&] { helper(platform, {"churn", "1500", "churn.name"}); });
    while (msSince(start) < 1500) {
        struct stat st;
        if (::stat(record().c_str(), &st) == 0) {
            inodes.insert(st.st_ino);  // each write renames a new file over it
        }
        std::this_thread::sleep_for(milliseconds(2));
    }
    churn.join();
    EXPECT_GE(inodes.size(), 2u);
    EXPECT_LE(inodes.size(), 1500 / kRecordWriteIntervalMs + 2) << "writes in 1.5 s";
}

// The theft that a restart allowed: an allowed user that spins on
// registering the host's name while the directory restarts never gets it,
// since the name is kept for the host; with --own for another prefix it is
// refused outright. The thief spins from before each kill until the host
// holds its names again: past that, the name is simply taken.
struct TheftCase {
    const char* what;
    std::vector<std::string> args;
    int thiefTry;  // what the thief gets for the host's name outside a restart
};

void PrintTo(const TheftCase& c, std::ostream* os) {
    *os << c.what;
}

class NamesTheft : public testing::TestWithParam<TheftCase> {};

TEST_P(NamesTheft, ThiefNeverWinsTheHostsNamesAcrossARestart) {
    if (!test::asOtherUsers()) {
        GTEST_SKIP() << "needs root to run the thief as another user" << test::otherUsersMissing();
    }
    const TheftCase& c = GetParam();
    test::Platform platform(c.args);
    ASSERT_GT(platform.directoryPid(), 0) << platform.directoryLog();
    ::chmod(platform.dir().path().c_str(), 0755);
    pid_t host = platform.serve({"--service", "t.a", "--service", "t.b"});
    ASSERT_GT(host, 0);
    // Both names are in the record, so that a restart keeps them.
    ASSERT_TRUE(test::waitFor([&] {
        std::vector<NameRecord::Entry> entries;
        const char* why = nullptr;
        return NameRecord::parse(test::readFile(platform.socket() + ".names"), &entries, &why) &&
               entries.size() == 2;
    }));
    EXPECT_EQ(helper(platform, {"try", "t.a"}, kNobody).status, c.thiefTry);
    // Where the thief says it tried and is told to stop.
    test::TempDir signals;
    ::chmod(signals.path().c_str(), 0777);
    for (int round = 0; round < 3; ++round) {
        const std::string stop = signals.file("stop" + std::to_string(round));
        Result thief;
        std::thread spin([&] {
            thief = helper(platform, {"spin", "10000", "t.a", stop}, kNobody, 20000);
        });
        const bool tried =
                test::waitFor([&] { return ::access((stop + ".tried").c_str(), F_OK) == 0; });
        EXPECT_TRUE(tried) << "round " << round;
        if (tried) {
            platform.stop(platform.directoryPid(), SIGKILL);
            EXPECT_GT(platform.startDirectory(c.args), 0) << platform.directoryLog();
            EXPECT_TRUE(test::waitFor([&] {
                return hostOf(platform.socket(), "t.a") == host &&
                       hostOf(platform.socket(), "t.b") == host;
            })) << "round "
                << round;
        }
        ::close(::open(stop.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        spin.join();
        EXPECT_EQ(thief.status, 3) << "round " << round << ": the thief won\n" << thief;
        EXPECT_EQ(hostOf(platform.socket(), "t.a"), host) << "round " << round;
        EXPECT_EQ(hostOf(platform.socket(), "t.b"), host) << "round " << round;
        if (testing::Test::HasFailure()) {
            break;
        }
    }
    const std::string log = test::readFile(platform.dir().file("serve.log"));
    EXPECT_EQ(log.find("cannot register"), std::string::npos) << log;
    if (c.thiefTry == -PERMISSION_DENIED) {
        EXPECT_EQ(helper(platform, {"try", "thief.x"}, kNobody).status, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Users, NamesTheft,
                         testing::Values(TheftCase{"AllowUid",
                                                   {"--allow-uid", std::to_string(kNobody)},
                                                   -NAME_TAKEN},
                                         TheftCase{"OwnAnotherPrefix",
                                                   {"--own", std::to_string(kNobody) + ":thief."},
                                                   -PERMISSION_DENIED}),
                         [](const testing::TestParamInfo<TheftCase>& info) {
                             return std::string(info.param.what);
                         });

// A handle found before a restart keeps working, new links included, while
// the same process hosts its name; while the name is kept for it, a new
// link waits for it; once the process is gone, it is dead peer.
TEST_F(NamesTest, HandleStaysTrueAcrossRestarts) {
    pid_t host = platform.serve({"--service", "kv", "--delay", "200"});
    ASSERT_GT(host, 0);
    sp<IKestle> kv = client->findService(String16("kv"));
    ASSERT_NE(kv, nullptr);
    ASSERT_EQ(call(kv), OK);
    closeLink(kv);
    settle();
    restart(platform);
    ASSERT_TRUE(test::waitFor([&] { return hostOf(platform.socket(), "kv") == host; }));
    EXPECT_EQ(call(kv), OK) << "a new link to the same process";

    // Held still, the host has not registered again: the call waits.
    closeLink(kv);
    platform.stop(host, SIGSTOP);
    restart(platform);
    std::atomic<status_t> waited{UNKNOWN_ERROR};
    const auto start = Clock::now();
    std::thread caller([&] { waited = call(kv); });
    std::this_thread::sleep_for(milliseconds(300));
    platform.stop(host, SIGCONT);
    caller.join();
    EXPECT_EQ(waited.load(), OK);
    EXPECT_GE(msSince(start), 300);

    // The host dies while no directory runs: the record names a dead
    // process, nothing is kept, and the handle is dead at once.
    closeLink(kv);
    platform.stop(platform.directoryPid(), SIGKILL);
    platform.stop(host, SIGKILL);
    ASSERT_GT(platform.startDirectory(), 0);
    const auto dead = Clock::now();
    EXPECT_EQ(call(kv), DEAD_PEER);
    EXPECT_LT(msSince(dead), 2000);
}

// Another process that hosts the name after a restart is not the one the
// handle was for.
TEST_F(NamesTest, HandleToANameHostedByAnotherProcessIsDead) {
    pid_t first = platform.serve({"--service", "moved", "--delay", "200"});
    ASSERT_GT(first, 0);
    sp<IKestle> moved = client->findService(String16("moved"));
    ASSERT_EQ(call(moved), OK);
    closeLink(moved);
    platform.stop(platform.directoryPid(), SIGKILL);
    platform.stop(first, SIGKILL);
    ASSERT_GT(platform.startDirectory(), 0);
    ASSERT_GT(platform.serve({"--service", "moved"}), 0);
    EXPECT_EQ(call(moved), DEAD_PEER);
    EXPECT_EQ(call(client->findService(String16("moved"))), OK);
}

// A check says whether a name is there without a link: the directory
// sends no descriptor for a find with the no-link flag and the host gets
// none, while a plain find still brings one. Both flags at once are
// refused.
TEST_F(NamesTest, CheckMakesNoLink) {
    pid_t host = platform.serve({"--service", "checked"});
    ASSERT_GT(host, 0);
    const std::string fds = "/proc/" + std::to_string(host) + "/fd";
    auto hostDescriptors = [&] {
        size_t n = 0;
        if (DIR* d = ::opendir(fds.c_str())) {
            while (::readdir(d) != nullptr) {
                ++n;
            }
            ::closedir(d);
        }
        return n;
    };
    // The host sets up its serving after it says it started: once it has
    // answered a call it holds all it serves with, and the call's link,
    // which stays with the handle.
    sp<IKestle> found = client->findService(String16("checked"));
    ASSERT_EQ(call(found), OK);
    const size_t before = hostDescriptors();
    status_t status = UNKNOWN_ERROR;
    EXPECT_TRUE(client->checkService(String16("checked"), &status));
    EXPECT_EQ(status, OK);
    status = UNKNOWN_ERROR;
    EXPECT_FALSE(client->checkService(String16("unchecked"), &status));
    EXPECT_EQ(status, OK);

    sp<DirectoryConnection> line = openDirectoryConnection(platform.socket().c_str());
    ASSERT_NE(line, nullptr);
    struct Case {
        uint32_t flags;
        status_t status;
        bool link;
    };
    const Case cases[] = {
            {directory::kFindNoLink, OK, false},
            {directory::kFindNoLink | directory::kFindNewLink, BAD_ARGUMENT, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        Parcel data, reply;
        data.writeString16(String16("checked"));
        UniqueFd link;
        EXPECT_EQ(
                line->transact(directory::kObject, directory::kFind, data, &reply, c.flags, &link),
                c.status);
        EXPECT_EQ(link.valid(), c.link);
        if (c.status == OK) {
            EXPECT_EQ(reply.dataSize(), 20u);  // host, object, pid, start time
        }
    }
    // Nothing reached the host; a plain find's link does.
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(hostDescriptors(), before);
    Parcel data, reply;
    data.writeString16(String16("checked"));
    UniqueFd link;
    ASSERT_EQ(line->transact(directory::kObject, directory::kFind, data, &reply, 0, &link), OK);
    EXPECT_TRUE(link.valid());
    EXPECT_TRUE(test::waitFor([&] { return hostDescriptors() == before + 1; }));
}

// A recipient is told of a host's death without a call, whether its handle
// holds a link or not.
TEST_F(NamesTest, IdleClientIsToldOfADeath) {
    class Told final : public DeathRecipient {
      public:
        void onDeath() override {
            at = Clock::now();
            told = true;
        }
        std::atomic<bool> told{false};
        Clock::time_point at;
    };
    for (bool holdsLink : {true, false}) {
        SCOPED_TRACE(holdsLink ? "holding a link" : "without a link");
        pid_t host = platform.serve({"--service", "audit", "--delay", "100"});
        ASSERT_GT(host, 0);
        sp<IKestle> audit = client->findService(String16("audit"));
        ASSERT_NE(audit, nullptr);
        if (!holdsLink) {
            closeLink(audit);
        }
        sp<Told> recipient = makeStrong<Told>();
        ASSERT_EQ(audit->linkToDeath(recipient), OK);
        std::this_thread::sleep_for(milliseconds(300));  // the watch is made meanwhile
        const auto killed = Clock::now();
        platform.stop(host, SIGKILL);
        ASSERT_TRUE(test::waitFor([&] { return recipient->told.load(); }, 5000));
        const auto ms = std::chrono::duration_cast<milliseconds>(recipient->at - killed).count();
        RecordProperty(holdsLink ? "death_notice_ms_with_link" : "death_notice_ms_without_link",
                       std::to_string(ms));
        EXPECT_LT(ms, 1000) << "100 ms is the bound; this leaves room for sanitizer builds";
        EXPECT_EQ(audit->linkToDeath(recipient), DEAD_PEER);
        ASSERT_TRUE(test::waitFor([&] { return hostOf(platform.socket(), "audit") < 0; }));
    }
}

// --own gives a user the names that begin with its prefixes alone; an
// empty prefix gives every name, as --allow-uid does.
TEST(NamesOwn, PrefixesDecideWhoMayRegisterWhat) {
    if (!test::asOtherUsers()) {
        GTEST_SKIP() << "needs root to register as other users" << test::otherUsersMissing();
    }
    test::Platform platform({"--own", "65534:svc.a.", "--own", "65534:svc.b.", "--own",
                             "65533:", "--own", "65532:svc.a.x"});
    ASSERT_GT(platform.directoryPid(), 0) << platform.directoryLog();
    ::chmod(platform.dir().path().c_str(), 0755);
    struct Case {
        uid_t uid;
        const char* name;
        int status;
    };
    const Case cases[] = {
            {65534, "svc.a.one", 0},
            {65534, "svc.b.two", 0},
            {65534, "svc.c.three", -PERMISSION_DENIED},
            {65534, "svc.a", -PERMISSION_DENIED},  // shorter than the prefix
            {65534, "SVC.a.x", -PERMISSION_DENIED},
            {65533, "anything.at.all", 0},
            {65532, "svc.a.xy", 0},  // prefixes of two users may overlap
            {65531, "svc.a.z", -PERMISSION_DENIED},
            {65534, "svc.a.\x01", -INVALID_NAME},  // inside a prefix, the name's own rules
            {65531, "x\x01", -PERMISSION_DENIED},  // outside: nothing said of the name
    };
    for (const Case& c : cases) {
        Result result = helper(platform, {"try", c.name}, c.uid);
        EXPECT_EQ(result.status, c.status) << c.uid << " " << c.name << "\n" << result;
    }
    EXPECT_NE(platform.directoryLog().find("refused svc.c.three for uid 65534: permission denied"),
              std::string::npos)
            << platform.directoryLog();

    for (const char* bad : {"65534", "x:svc", ":svc", "65534:\x01", "65534:\xff"}) {
        Result result = test::run(
                {test::directoryBinary(), "--socket", platform.dir().file("other"), "--own", bad});
        EXPECT_EQ(result.status, 2) << bad << "\n" << result;
        EXPECT_NE(result.err.find("--own"), std::string::npos) << result;
    }
}

// An allowed user that registers and hangs up in a loop writes a few lines,
// then one line of what was left out.
TEST(NamesLog, RegistrationsOfAllowedUsersAreRateLimited) {
    if (!test::asOtherUsers()) {
        GTEST_SKIP() << "needs root to register as another user" << test::otherUsersMissing();
    }
    test::Platform platform({"--allow-uid", std::to_string(kNobody)});
    ASSERT_GT(platform.directoryPid(), 0);
    ::chmod(platform.dir().path().c_str(), 0755);
    Result churn = helper(platform, {"churn", "2000", "flood.name"}, kNobody);
    EXPECT_EQ(churn.status, 0) << churn;
    platform.stop(platform.directoryPid());
    const std::string log = platform.directoryLog();
    const size_t lines = count(log, "\n");
    RecordProperty("log_lines_in_2s", std::to_string(lines));
    EXPECT_LE(lines, 20u) << log;
    EXPECT_EQ(count(log, "registered flood.name"), kMaxRefusalLinesPerWindow - 2) << log;
    EXPECT_NE(log.find("more registrations and departures of uid 65534 in the last"),
              std::string::npos)
            << log;
}

// A watch of every name: first what is registered, then numbered events
// with the host's pid and uid as names come and go, and after a restart of
// the directory a new snapshot.
TEST_F(NamesTest, WatchSeesSnapshotThenEventsThenResync) {
    pid_t host = platform.serve({"--service", "w.a", "--service", "w.b"});
    ASSERT_GT(host, 0);
    sp<Recorder> every = makeStrong<Recorder>();
    sp<Recorder> one = makeStrong<Recorder>();
    ASSERT_EQ(client->watchService(String16(), every), OK);
    ASSERT_EQ(client->watchService(String16("w.a"), one), OK);
    ASSERT_TRUE(every->waitUntil([&] { return every->currentCount == 1; }));
    ASSERT_TRUE(one->waitUntil([&] { return one->currentCount == 1; }));
    {
        std::lock_guard<std::mutex> hold(every->mLock);
        EXPECT_EQ(every->state, (std::map<std::string, pid_t>{{"w.a", host}, {"w.b", host}}));
        for (const ServiceEvent& e : every->events) {
            EXPECT_EQ(e.number, 0u) << "a snapshot's entries carry no number";
        }
        EXPECT_EQ(every->events.back().kind, ServiceEvent::CURRENT);
        EXPECT_TRUE(every->events.back().name.empty());
    }
    {
        std::lock_guard<std::mutex> hold(one->mLock);
        EXPECT_EQ(one->state, (std::map<std::string, pid_t>{{"w.a", host}}));
        EXPECT_EQ(toUtf8(one->events.back().name), String8("w.a"));
    }

    pid_t other = platform.serve({"--service", "w.c"});
    ASSERT_GT(other, 0);
    ASSERT_TRUE(every->waitUntil([&] { return every->state.count("w.c") == 1; }));
    const auto killed = Clock::now();
    platform.stop(other, SIGKILL);
    ASSERT_TRUE(every->waitUntil([&] { return every->state.count("w.c") == 0; }));
    const auto ms = msSince(killed);
    RecordProperty("watch_event_ms", std::to_string(ms));
    EXPECT_LT(ms, 1000) << "a departure is told at once; the bound is for sanitizer builds";
    {
        std::lock_guard<std::mutex> hold(every->mLock);
        std::vector<ServiceEvent> numbered;
        for (const ServiceEvent& e : every->events) {
            if (e.number != 0) {
                numbered.push_back(e);
            }
        }
        ASSERT_EQ(numbered.size(), 2u);
        EXPECT_EQ(numbered[0].kind, ServiceEvent::REGISTERED);
        EXPECT_EQ(numbered[0].pid, other);
        EXPECT_EQ(numbered[0].uid, ::geteuid());
        EXPECT_EQ(numbered[1].kind, ServiceEvent::LEFT);
        EXPECT_EQ(numbered[1].pid, other);
        EXPECT_LT(numbered[0].number, numbered[1].number);
    }
    {
        std::lock_guard<std::mutex> hold(one->mLock);
        EXPECT_EQ(one->events.size(), 2u) << "told nothing of other names";
    }

    settle();
    restart(platform);
    ASSERT_TRUE(every->waitUntil([&] {
        return every->kinds(ServiceEvent::RESYNC) == 1 && every->currentCount == 2 &&
               every->state.size() == 2;
    })) << every->events.size();
    {
        std::lock_guard<std::mutex> hold(every->mLock);
        EXPECT_EQ(every->state, (std::map<std::string, pid_t>{{"w.a", host}, {"w.b", host}}));
    }

    EXPECT_EQ(client->unwatchService(every), OK);
    EXPECT_EQ(client->unwatchService(every), BAD_ARGUMENT);
    EXPECT_EQ(client->watchService(String16("bad\nname"), every), INVALID_NAME);
    EXPECT_EQ(client->watchService(String16("x"), nullptr), BAD_ARGUMENT);
}

// The example watcher prints the snapshot and then each event.
TEST_F(NamesTest, ExampleWatcherPrintsEvents) {
    pid_t host = platform.serve({"--service", "example.one"});
    ASSERT_GT(host, 0);
    Result watched;
    std::thread watcher([&] {
        watched = test::run({test::watcherBinary(), "", "4"}, {.env = {platform.env()}});
    });
    ASSERT_TRUE(test::waitFor([&] { return hostOf(platform.socket(), "example.one") == host; }));
    std::this_thread::sleep_for(milliseconds(300));
    pid_t other = platform.serve({"--service", "example.two"});
    ASSERT_GT(other, 0);
    platform.stop(other, SIGKILL);
    watcher.join();
    EXPECT_EQ(watched.status, 0) << watched;
    const std::string uid = std::to_string(::geteuid());
    EXPECT_EQ(watched.out, "registered example.one pid " + std::to_string(host) + " uid " + uid +
                                   " #0\n" + "current (every name)\n" +
                                   "registered example.two pid " + std::to_string(other) + " uid " +
                                   uid + " #2\n" + "left example.two pid " + std::to_string(other) +
                                   " uid " + uid + " #3\n")
            << watched;
}

// A watcher that never reads costs the directory a bounded backlog; others
// are served meanwhile; once it reads, it is told that it lost events and
// gets the state again.
TEST_F(NamesTest, WatcherThatNeverReadsIsToldItLostEvents) {
    UniqueFd fd = connectUnix(platform.socket().c_str(), 5000);
    ASSERT_TRUE(fd.valid());
    int small = 4096;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    FrameStream stream(std::move(fd), false);
    Parcel data;
    data.writeNullString16();
    ASSERT_EQ(stream.send(FrameHeader::transaction(directory::kObject, directory::kWatch, 0,
                                                   static_cast<uint32_t>(data.dataSize())),
                          data.data()),
              OK);
    // Four at once, for long enough that the events outgrow the socket and
    // the backlog also in a sanitizer build on a loaded machine.
    std::vector<std::thread> churns;
    for (int i = 0; i < 4; ++i) {
        churns.emplace_back([&, i] {
            helper(platform, {"churn", "3000", "busy.name" + std::to_string(i)});
        });
    }
    const auto start = Clock::now();
    int lists = 0;
    while (msSince(start) < 3000) {
        const auto one = Clock::now();
        status_t status = OK;
        client->listServiceNames(&status);
        EXPECT_EQ(status, OK);
        EXPECT_LT(msSince(one), 1000) << "a listing waited for the watcher";
        ++lists;
    }
    for (std::thread& churn : churns) {
        churn.join();
    }
    EXPECT_GT(lists, 10);

    // Now it reads: the backlog, then LOST, then the state anew.
    bool lost = false, current = false;
    const auto reading = Clock::now();
    while (!(lost && current) && msSince(reading) < 10000) {
        Frame frame;
        bool got = false;
        ASSERT_EQ(stream.next(&frame, &got), OK);
        if (!got) {
            // Bounded: a directory that sends no more fails the test, not hangs it.
            pollfd p{stream.fd(), POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) {
                continue;
            }
            ASSERT_EQ(stream.receive(), OK);
            continue;
        }
        if (frame.header.size <= 8) {
            continue;  // the answer to the watch
        }
        Parcel event;
        event.setData(frame.payload, frame.header.size);
        int32_t kind = event.readInt32();
        if (kind == directory::kEventLost) {
            lost = true;
        } else if (kind == directory::kEventCurrent && lost) {
            current = true;
        }
    }
    EXPECT_TRUE(lost);
    EXPECT_TRUE(current);
}

// 10,000 names, each watched on its own and all watched at once: every
// watcher adds the events up to the directory's state, also when the
// 10,000 leave at once (more than a watcher's backlog holds).
TEST_F(NamesTest, TenThousandWatchedNames) {
    constexpr int kNames = 10000;
    sp<IServiceDirectory> host = connectDirectory(platform.socket().c_str());
    ASSERT_NE(host, nullptr);
    std::vector<String16> names;
    char name[32];
    for (int i = 0; i < kNames; ++i) {
        std::snprintf(name, sizeof name, "many.%05d", i);
        names.emplace_back(name);
        ASSERT_EQ(host->addService(names.back(), makeStrong<test::QuietService>()), OK);
    }
    sp<Recorder> every = makeStrong<Recorder>();
    sp<Recorder> each = makeStrong<Recorder>();
    const auto start = Clock::now();
    ASSERT_EQ(client->watchService(String16(), every), OK);
    for (const String16& n : names) {
        ASSERT_EQ(client->watchService(n, each), OK);
    }
    ASSERT_TRUE(every->waitUntil(
            [&] { return every->currentCount >= 1 && every->state.size() == kNames; }, 30000));
    ASSERT_TRUE(each->waitUntil(
            [&] { return each->currentCount >= kNames && each->state.size() == kNames; }, 30000))
            << each->state.size();
    RecordProperty("watch_10000_ms", std::to_string(msSince(start)));

    host = nullptr;  // all 10,000 leave at once
    EXPECT_TRUE(every->waitUntil([&] { return every->state.empty(); }, 30000))
            << every->state.size();
    EXPECT_TRUE(each->waitUntil([&] { return each->state.empty(); }, 30000)) << each->state.size();
    EXPECT_EQ(client->unwatchService(each), OK);
    EXPECT_EQ(client->unwatchService(every), OK);
}

// A record that is not what the directory itself wrote is ignored, with
// one line in the log; one that names a dead or another process keeps
// nothing; the directory's own, for a live process, keeps its name.
TEST(NamesRecord, OnlyATrustedRecordKeepsNames) {
    NameRecord::Holder self;
    ASSERT_TRUE(processHolder(::getpid(), &self));
    auto recordOf = [](const NameRecord::Holder& holder) {
        size_t leftOut;
        return NameRecord::format({{String16("kept.name"), holder}}, 1 << 20, &leftOut);
    };
    pid_t gone = ::fork();
    if (gone == 0) {
        ::_exit(0);
    }
    ::waitpid(gone, nullptr, 0);
    NameRecord::Holder dead = self;
    dead.pid = gone;
    NameRecord::Holder later = self;
    later.start += 1;
    NameRecord::Holder otherUser = self;
    otherUser.uid = kNobody;  // not allowed, and not this process's uid

    struct Case {
        const char* what;
        std::function<void(const std::string& path)> make;
        const char* logged;  // the reason, or null when none is logged
        bool kept;
    };
    auto write = [](const std::string& path, const std::string& text, mode_t mode) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::fchmod(fd, mode);
        ::close(fd);
    };
    const std::string good = recordOf(self);
    const std::vector<Case> cases = {
            {"the directory's own", [&](const std::string& p) { write(p, good, 0600); }, nullptr,
             true},
            {"a link",
             [&](const std::string& p) {
                 write(p + ".elsewhere", good, 0600);
                 ASSERT_EQ(::symlink((p + ".elsewhere").c_str(), p.c_str()), 0);
             },
             "a symbolic link", false},
            {"truncated",
             [&](const std::string& p) { write(p, good.substr(0, good.size() - 5), 0600); },
             "truncated", false},
            {"garbage",
             [&](const std::string& p) {
                 write(p,
                       "\x7f"
                       "ELF\x01\x02junk\n",
                       0600);
             },
             "not a name record", false},
            {"readable by others", [&](const std::string& p) { write(p, good, 0644); },
             "not mode 0600", false},
            {"two links",
             [&](const std::string& p) {
                 write(p, good, 0600);
                 ASSERT_EQ(::link(p.c_str(), (p + ".second").c_str()), 0);
             },
             "more than one link", false},
            {"a folder", [&](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
             "not a regular file", false},
            {"a dead process", [&](const std::string& p) { write(p, recordOf(dead), 0600); },
             nullptr, false},
            {"a later process with the same pid",
             [&](const std::string& p) { write(p, recordOf(later), 0600); }, nullptr, false},
            {"a user no longer allowed",
             [&](const std::string& p) { write(p, recordOf(otherUser), 0600); }, nullptr, false},
    };
    std::vector<Case> all = cases;
    if (test::asOtherUsers()) {
        all.push_back({"owned by another user",
                       [&](const std::string& p) {
                           write(p, good, 0600);
                           ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
                       },
                       "owned by another user", false});
    }
    for (const Case& c : all) {
        SCOPED_TRACE(c.what);
        test::Platform platform({}, false);
        const std::string path = platform.socket() + ".names";
        c.make(path);
        ASSERT_GT(platform.startDirectory(), 0) << platform.directoryLog();
        const std::string log = platform.directoryLog();
        if (c.logged != nullptr) {
            EXPECT_NE(log.find(std::string("ignored the name record ") + path + ": " + c.logged),
                      std::string::npos)
                    << log;
            EXPECT_EQ(count(log, "ignored the name record"), 1u) << log;
        } else {
            EXPECT_EQ(log.find("ignored"), std::string::npos) << log;
        }
        // Another process may take the name unless it is kept for this one.
        EXPECT_EQ(helper(platform, {"try", "kept.name"}).status, c.kept ? -NAME_TAKEN : 0);
        if (c.kept) {
            sp<IServiceDirectory> self = connectDirectory(platform.socket().c_str());
            ASSERT_NE(self, nullptr);
            EXPECT_EQ(self->addService(String16("kept.name"), makeStrong<test::QuietService>()), OK)
                    << "the process it is kept for";
        }
    }
}

// A reservation lapses: after it, anyone allowed may register the name; a
// watcher is told the name left, and a wait for the process it was kept
// for ends. (The one test that waits the real interval: tests/unit drive
// the reservations' time.)
TEST(NamesRecord, ReservationLapses) {
    NameRecord::Holder self;
    ASSERT_TRUE(processHolder(::getpid(), &self));
    test::Platform platform({}, false);
    size_t leftOut;
    const std::string text = NameRecord::format({{String16("lapses"), self}}, 1 << 20, &leftOut);
    int fd = ::open((platform.socket() + ".names").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    const auto start = Clock::now();
    ASSERT_GT(platform.startDirectory(), 0);
    EXPECT_EQ(helper(platform, {"try", "lapses"}).status, -NAME_TAKEN);

    sp<IServiceDirectory> directory = connectDirectory(platform.socket().c_str());
    ASSERT_NE(directory, nullptr);
    sp<Recorder> watcher = makeStrong<Recorder>();
    ASSERT_EQ(directory->watchService(String16("lapses"), watcher), OK);
    ASSERT_TRUE(watcher->waitUntil([&] { return watcher->currentCount == 1; }));
    {
        std::lock_guard<std::mutex> hold(watcher->mLock);
        EXPECT_EQ(watcher->state, (std::map<std::string, pid_t>{{"lapses", self.pid}}));
    }
    sp<DirectoryConnection> line = openDirectoryConnection(platform.socket().c_str());
    ASSERT_NE(line, nullptr);
    std::atomic<status_t> waited{UNKNOWN_ERROR};
    std::atomic<int64_t> waitedUntil{0};
    std::thread waiter([&] {
        Parcel data, reply;
        data.writeString16(String16("lapses"));
        data.writeInt32(static_cast<int32_t>(kReservationMs + 10000));
        waited = line->transact(directory::kObject, directory::kWait, data, &reply,
                                directory::kWaitReserved, nullptr,
                                static_cast<int>(kReservationMs + 20000));
        waitedUntil = msSince(start);
    });

    ASSERT_TRUE(test::waitFor(
            [&] {
                return helper(platform, {"try", "lapses"}).status == 0;
            },
            kReservationMs + 10000));
    EXPECT_GE(msSince(start), kReservationMs - 100);
    waiter.join();
    EXPECT_EQ(waited.load(), NO_SUCH_NAME);
    EXPECT_GE(waitedUntil.load(), kReservationMs - 100);
    // Left at the lapse, before the name was registered anew.
    ASSERT_TRUE(watcher->waitUntil([&] { return watcher->kinds(ServiceEvent::LEFT) >= 1; }));
    std::lock_guard<std::mutex> hold(watcher->mLock);
    auto left = std::find_if(watcher->events.begin(), watcher->events.end(),
                             [](const ServiceEvent& e) { return e.kind == ServiceEvent::LEFT; });
    ASSERT_NE(left, watcher->events.end());
    EXPECT_EQ(left->pid, self.pid);
    EXPECT_EQ(
            std::count_if(watcher->events.begin(), left,
                          [](const ServiceEvent& e) { return e.kind == ServiceEvent::REGISTERED; }),
            0);
}

// Restarts that come while the host is registering its names again: every
// name comes back to it each time.
TEST_F(NamesTest, RestartWhileTheHostRegistersAgain) {
    pid_t host = platform.serve({"--service", "r.a", "--service", "r.b", "--service", "r.c"});
    ASSERT_GT(host, 0);
    for (int round = 0; round < 5; ++round) {
        platform.stop(platform.directoryPid(), SIGKILL);
        ASSERT_GT(platform.startDirectory(), 0);
        std::this_thread::sleep_for(milliseconds(round * 10));
        platform.stop(platform.directoryPid(), SIGKILL);
        ASSERT_GT(platform.startDirectory(), 0);
        for (const char* name : {"r.a", "r.b", "r.c"}) {
            EXPECT_TRUE(test::waitFor([&] { return hostOf(platform.socket(), name) == host; }))
                    << "round " << round << " " << name << "\n"
                    << hostLog();
        }
    }
    EXPECT_EQ(platform.wait(host, 0), -2) << "the host exited";
    EXPECT_EQ(hostLog().find("cannot register"), std::string::npos) << hostLog();
}

}  // namespace
}  // namespace kestle
