// Waiting for a name to be registered, and death notices of remote objects.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kestle/IKestle.h"
#include "kestle/IServiceDirectory.h"
#include "kestle/wire/address.h"
#include "kestle/wire/frame.h"
#include "kestle/wire/limits.h"
#include "kestle/wire/protocol.h"
#include "tests/e2e/fake_directory.h"
#include "tests/support/client_fixture.h"

namespace kestle {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A wait on a thread of its own, with what it gave and how long it took.
struct Waiter {
    std::atomic<bool> done{false};
    status_t status = UNKNOWN_ERROR;
    sp<IKestle> service;
    Clock::duration took{};
    std::thread thread;

    void start(const sp<IServiceDirectory>& directory, const char* name, milliseconds timeout) {
        thread = std::thread([this, directory, name, timeout] {
            Clock::time_point began = Clock::now();
            service = directory->waitForService(String16(name), timeout, &status);
            took = Clock::now() - began;
            done.store(true);
        });
    }
    ~Waiter() {
        if (thread.joinable()) {
            thread.join();
        }
    }
};

// Raw connections, each with a wait pending in the directory.
std::unique_ptr<FrameStream> rawWait(const std::string& socket, const char* name) {
    UniqueFd fd = connectUnix(socket.c_str(), 5000);
    if (!fd.valid()) {
        return nullptr;
    }
    auto stream = std::make_unique<FrameStream>(std::move(fd), false);
    Parcel hello;
    hello.writeInt32(directory::kProtocolVersion);
    Parcel wait;
    wait.writeString16(String16(name));
    wait.writeInt32(600000);
    for (auto [code, data] : {std::pair{directory::kHello, &hello}, {directory::kWait, &wait}}) {
        FrameHeader header = FrameHeader::transaction(directory::kObject, code, 0,
                                                      static_cast<uint32_t>(data->dataSize()));
        if (stream->send(header, data->data()) != OK || stream->pendingOutput() > 0) {
            return nullptr;
        }
    }
    return stream;
}

class WaitTest : public test::ClientTest {
  protected:
    // A wait of 0, which is never kept: OVER_LIMIT once the user has its
    // whole share of waits pending, TIMED_OUT before.
    status_t probe() {
        status_t status = OK;
        client->waitForService(String16("w.probe"), milliseconds(0), &status);
        return status;
    }

    // Starts a wait and returns once the directory holds it: with all but
    // one of the user's share taken by other waits, the probe is refused
    // only once this one is in. A short wait may have run its whole time
    // by then on a loaded machine; it must not have ended any sooner.
    void startWait(Waiter& waiter, const char* name, milliseconds timeout) {
        std::vector<std::unique_ptr<FrameStream>> others;
        for (size_t i = 0; i + 1 < kMaxWaitsPerUser; ++i) {
            others.push_back(rawWait(platform.socket(), "w.filler"));
            ASSERT_NE(others.back(), nullptr) << i;
        }
        waiter.start(client, name, timeout);
        ASSERT_TRUE(
                test::waitFor([&] { return waiter.done.load() || probe() == OVER_LIMIT; }, 10000));
        ASSERT_TRUE(!waiter.done.load() || waiter.took >= timeout)
                << statusText(waiter.status) << " after "
                << std::chrono::duration_cast<milliseconds>(waiter.took).count() << " ms";
    }
};

TEST_F(WaitTest, AlreadyRegisteredIsAnsweredAtOnce) {
    ASSERT_GT(platform.serve({"--service", "w.here", "--interface", "w.I"}), 0);
    for (milliseconds timeout : {milliseconds(0), milliseconds(60000)}) {
        status_t status = UNKNOWN_ERROR;
        Clock::time_point began = Clock::now();
        sp<IKestle> service = client->waitForService(String16("w.here"), timeout, &status);
        EXPECT_EQ(status, OK) << statusText(status);
        ASSERT_NE(service, nullptr);
        EXPECT_LT(Clock::now() - began, std::chrono::seconds(5));
        Parcel data, reply;
        EXPECT_EQ(service->invoke(INTERFACE_QUERY_CODE, data, &reply), OK);
    }
}

TEST_F(WaitTest, RegisteredWhileWaiting) {
    Waiter waiter;
    startWait(waiter, "w.late", milliseconds(60000));
    ASSERT_GT(platform.serve({"--service", "w.late", "--interface", "w.I"}), 0);
    ASSERT_TRUE(test::waitFor([&] { return waiter.done.load(); }, 10000));
    waiter.thread.join();
    EXPECT_EQ(waiter.status, OK) << statusText(waiter.status);
    ASSERT_NE(waiter.service, nullptr);
    Parcel data, reply;
    data.writeInt32(7);
    EXPECT_EQ(waiter.service->invoke(1, data, &reply), OK);
    int32_t echoed = 0;
    EXPECT_EQ(reply.readInt32(&echoed), OK);
    EXPECT_EQ(echoed, 7);
}

TEST_F(WaitTest, DeadlinePassesFirst) {
    Waiter waiter;
    startWait(waiter, "w.never", milliseconds(300));
    ASSERT_TRUE(test::waitFor([&] { return waiter.done.load(); }, 10000));
    waiter.thread.join();
    EXPECT_EQ(waiter.status, TIMED_OUT) << statusText(waiter.status);
    EXPECT_EQ(waiter.service, nullptr);
    EXPECT_GE(waiter.took, milliseconds(300));
    // The directory's answer, not the client's own bound of 5 s more.
    EXPECT_LT(waiter.took, milliseconds(5300));
}

TEST_F(WaitTest, DirectoryThatDiesEndsTheWaitAtOnce) {
    Waiter waiter;
    startWait(waiter, "w.orphan", milliseconds(600000));
    platform.stop(platform.directoryPid(), SIGKILL);
    ASSERT_TRUE(test::waitFor([&] { return waiter.done.load(); }, 10000));
    waiter.thread.join();
    EXPECT_EQ(waiter.status, DEAD_PEER) << statusText(waiter.status);
    EXPECT_EQ(waiter.service, nullptr);
}

TEST_F(WaitTest, ArgumentsThatCannotBeWaitedFor) {
    status_t status = OK;
    EXPECT_EQ(client->waitForService(String16("w.x"), milliseconds(-1), &status), nullptr);
    EXPECT_EQ(status, BAD_ARGUMENT);
    EXPECT_EQ(client->waitForService(String16(u"w\u200ex"), milliseconds(60000), &status), nullptr);
    EXPECT_EQ(status, INVALID_NAME);
    EXPECT_EQ(client->waitForService(String16(""), milliseconds(60000), &status), nullptr);
    EXPECT_EQ(status, INVALID_NAME);
}

TEST_F(WaitTest, WaitsPerUserAreCapped) {
    std::vector<std::unique_ptr<FrameStream>> waits;
    for (size_t i = 0; i < kMaxWaitsPerUser; ++i) {
        waits.push_back(rawWait(platform.socket(), "w.capped"));
        ASSERT_NE(waits.back(), nullptr) << i;
    }
    // Once all are in, one more is refused at once, not kept.
    ASSERT_TRUE(test::waitFor([&] { return probe() == OVER_LIMIT; }, 10000));
    // A waiter that leaves gives its place back.
    waits.pop_back();
    ASSERT_TRUE(test::waitFor([&] { return probe() == TIMED_OUT; }, 10000));
    // Registering answers every wait for the name.
    ASSERT_GT(platform.serve({"--service", "w.capped"}), 0);
    for (auto& stream : waits) {
        Frame frame;
        bool got = false;
        int replies = 0;
        while (replies < 2) {
            ASSERT_EQ(stream->next(&frame, &got), OK);
            if (!got) {
                ASSERT_EQ(stream->receive(), OK);
                continue;
            }
            ASSERT_EQ(frame.header.kind, kReply);
            EXPECT_EQ(frame.header.status(), OK);
            ++replies;
        }
    }
}

// Counts the notices it gets.
class Counter final : public DeathRecipient {
  public:
    void onDeath() override { count.fetch_add(1); }
    std::atomic<int> count{0};
};

status_t call(const sp<IKestle>& service) {
    Parcel data, reply;
    data.writeInt32(1);
    return service->invoke(1, data, &reply);
}

class DeathTest : public test::ClientTest {};

TEST_F(DeathTest, HostKilledIsToldOnce) {
    pid_t host = platform.serve({"--service", "d.echo", "--service", "d.other"});
    ASSERT_GT(host, 0);
    sp<IKestle> service = client->findService(String16("d.echo"));
    sp<IKestle> other = client->findService(String16("d.other"));
    ASSERT_NE(service, nullptr);
    ASSERT_NE(other, nullptr);
    sp<Counter> first(new Counter), second(new Counter);
    EXPECT_EQ(service->linkToDeath(first), OK);
    EXPECT_EQ(service->linkToDeath(first), OK);  // once, all the same
    EXPECT_EQ(other->linkToDeath(second), OK);
    EXPECT_EQ(service->linkToDeath(nullptr), BAD_ARGUMENT);
    EXPECT_EQ(call(service), OK);
    EXPECT_EQ(first->count.load(), 0);

    platform.stop(host, SIGKILL);
    // The call that finds it gone tells, before it returns; the notice is
    // for every handle on that host, whichever object was called.
    EXPECT_EQ(call(other), DEAD_PEER);
    EXPECT_EQ(first->count.load(), 1);
    EXPECT_EQ(second->count.load(), 1);
    EXPECT_EQ(call(service), DEAD_PEER);
    EXPECT_EQ(call(other), DEAD_PEER);
    EXPECT_EQ(first->count.load(), 1);
    EXPECT_EQ(second->count.load(), 1);
    // Known gone: not linked, and nothing left to cancel.
    EXPECT_EQ(service->linkToDeath(first), DEAD_PEER);
    EXPECT_EQ(service->unlinkToDeath(first), BAD_ARGUMENT);
}

TEST_F(DeathTest, CancelledBeforeTheDeath) {
    pid_t host = platform.serve({"--service", "d.cancel"});
    ASSERT_GT(host, 0);
    sp<IKestle> service = client->findService(String16("d.cancel"));
    ASSERT_NE(service, nullptr);
    sp<Counter> cancelled(new Counter), kept(new Counter);
    ASSERT_EQ(service->linkToDeath(cancelled), OK);
    ASSERT_EQ(service->linkToDeath(kept), OK);
    EXPECT_EQ(service->unlinkToDeath(cancelled), OK);
    EXPECT_EQ(service->unlinkToDeath(cancelled), BAD_ARGUMENT);
    platform.stop(host, SIGKILL);
    EXPECT_EQ(call(service), DEAD_PEER);
    EXPECT_EQ(cancelled->count.load(), 0);
    EXPECT_EQ(kept->count.load(), 1);
}

TEST_F(DeathTest, HandleThatGoesTakesItsRecipients) {
    pid_t host = platform.serve({"--service", "d.gone"});
    ASSERT_GT(host, 0);
    sp<IKestle> kept = client->findService(String16("d.gone"));
    sp<Counter> dropped(new Counter);
    {
        sp<IKestle> handle = client->findService(String16("d.gone"));
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(handle->linkToDeath(dropped), OK);
    }
    EXPECT_EQ(dropped->strongCount(), 1);  // the handle let go of it
    platform.stop(host, SIGKILL);
    EXPECT_EQ(call(kept), DEAD_PEER);
    EXPECT_EQ(dropped->count.load(), 0);
}

// A call that runs out of its own deadline drops its link, but the host is
// not gone for it: linking is accepted, nothing is told, and the notice
// still comes once the host really dies.
TEST_F(DeathTest, OwnDeadlineIsNoDeath) {
    pid_t host = platform.serve({"--service", "d.slow", "--delay", "400"});
    ASSERT_GT(host, 0);
    sp<IKestle> service = client->findService(String16("d.slow"));
    ASSERT_NE(service, nullptr);
    {
        CallDeadline deadline(std::chrono::milliseconds(50));
        EXPECT_EQ(call(service), TIMED_OUT);
    }
    sp<Counter> recipient(new Counter);
    EXPECT_EQ(service->linkToDeath(recipient), OK);
    EXPECT_EQ(recipient->count.load(), 0);
    platform.stop(host, SIGKILL);
    EXPECT_EQ(call(service), DEAD_PEER);
    EXPECT_EQ(recipient->count.load(), 1);
}

// The link ends from the host's side while its process lives on: here the
// host is this test, holding the other end of the link a fake directory
// hands out.
TEST(DeathNotice, LinkClosedIsTold) {
    // Set on the fake's thread: an atomic, since what orders it is a socket.
    std::atomic<int> hostEnd{-1};
    test::FakeDirectory fake([&](uint32_t code, const Parcel&) {
        test::FakeDirectory::Answer answer;
        if (code != directory::kFind) {
            answer.status = UNKNOWN_CODE;
            return answer;
        }
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            answer.status = UNKNOWN_ERROR;
            return answer;
        }
        hostEnd.store(pair[0]);
        answer.fd.reset(pair[1]);
        answer.reply.writeInt32(100);  // host id
        answer.reply.writeInt32(0);    // object
        return answer;
    });
    ASSERT_TRUE(fake.running());
    sp<IServiceDirectory> directory = connectDirectory(fake.socket().c_str());
    ASSERT_NE(directory, nullptr);
    sp<IKestle> service = directory->findService(String16("d.fake"));
    ASSERT_NE(service, nullptr);
    UniqueFd host(hostEnd.load());
    ASSERT_TRUE(host.valid());
    sp<Counter> recipient(new Counter);
    ASSERT_EQ(service->linkToDeath(recipient), OK);
    host.reset();
    EXPECT_EQ(call(service), DEAD_PEER);
    EXPECT_EQ(recipient->count.load(), 1);
}

// An object of this process never dies before its caller: linking to it
// is accepted and never told.
TEST_F(DeathTest, LocalObjectIsNeverTold) {
    class Nothing final : public LocalKestle {
      public:
        Nothing() : LocalKestle(String16("d.I")) {}
        status_t onTransact(uint32_t, const Parcel&, Parcel*, uint32_t) override { return OK; }
    };
    sp<LocalKestle> local(new Nothing);
    ASSERT_EQ(client->addService(String16("d.local"), local), OK);
    sp<IKestle> found = client->findService(String16("d.local"));
    ASSERT_NE(found, nullptr);
    sp<Counter> recipient(new Counter);
    for (const sp<IKestle>& object : {sp<IKestle>(local), found}) {
        EXPECT_EQ(object->linkToDeath(recipient), OK);
        EXPECT_EQ(object->unlinkToDeath(recipient), OK);
        EXPECT_EQ(object->linkToDeath(recipient), OK);
    }
    EXPECT_EQ(call(found), OK);
    EXPECT_EQ(recipient->count.load(), 0);
}

}  // namespace
}  // namespace kestle
