// The runtime end to end: the real directory and kestle-serve, and a client
// built on the library in this process.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "kestle/IServiceDirectory.h"
#include "kestle/TextOutput.h"
#include "kestle/objects/directory_client.h"
#include "kestle/objects/directory_connection.h"
#include "kestle/objects/host_link.h"
#include "kestle/wire/frame.h"
#include "kestle/wire/limits.h"
#include "kestle/wire/protocol.h"
#include "tests/e2e/fake_directory.h"
#include "tests/support/client_fixture.h"
#include "tests/support/harness.h"

namespace kestle {
namespace {

using test::Platform;
using test::Result;

std::vector<std::u16string> names(const Vector<String16>& list) {
    std::vector<std::u16string> out;
    for (const String16& s : list) {
        out.emplace_back(s.view());
    }
    return out;
}

String16 queryInterface(const sp<IKestle>& service) {
    Parcel data, reply;
    if (service->invoke(INTERFACE_QUERY_CODE, data, &reply, 0) != OK) {
        return String16("<failed>");
    }
    return reply.readString16();
}

std::string rendered(const Parcel& p) {
    StringTextOutput out;
    p.print(out);
    return out.text();
}

using RuntimeTest = test::ClientTest;

// Registering, finding, the interface query, a call and the log line it leaves.
TEST_F(RuntimeTest, FindQueryAndCall) {
    ASSERT_GT(platform.serve({"--service", "alpha", "--interface", "x.IAlpha"}), 0);
    sp<IKestle> alpha = client->findService(String16("alpha"));
    ASSERT_NE(alpha, nullptr);
    EXPECT_EQ(queryInterface(alpha), String16("x.IAlpha"));

    Parcel data, reply;
    data.writeInterfaceToken(String16("x.IAlpha"));
    data.writeInt32(-7);
    ASSERT_EQ(alpha->invoke(7, data, &reply, 0), OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.data()), reply.dataSize()),
              std::string(reinterpret_cast<const char*>(data.data()), data.dataSize()));
    EXPECT_EQ(platform.log(),
              "alpha 0x5f4e5446 0x00000000 -\n"
              "alpha 0x00000007 0x00000000 49544b4e08000000"
              "78002e00490041006c00700068006100"
              "00000000f9ffffff\n");
    EXPECT_EQ(client->findService(String16("nope")), nullptr);
}

// The listing holds exactly the registered names, ascending by code unit,
// whichever process registered them.
TEST_F(RuntimeTest, ListingIsSortedAndComplete) {
    EXPECT_TRUE(names(client->listServiceNames()).empty());
    ASSERT_GT(platform.serve({"--service", "beta", "--service", "alpha"}), 0);
    ASSERT_GT(platform.serve({"--service", "Zed", "--service", "\xc3\xa9t\xc3\xa9"}), 0);
    EXPECT_EQ(names(client->listServiceNames()),
              (std::vector<std::u16string>{u"Zed", u"alpha", u"beta", u"\u00e9t\u00e9"}));
}

// The directory's answers come with status OK, "nothing by that name" and
// an empty listing included; a directory that cannot be asked any more
// gives a failure, never what would read as an answer.
TEST_F(RuntimeTest, LookupsTellAnAnswerFromAFailure) {
    ASSERT_GT(platform.serve({"--service", "alpha"}), 0);
    status_t status = UNKNOWN_ERROR;
    EXPECT_NE(client->findService(String16("alpha"), &status), nullptr);
    EXPECT_EQ(status, OK);
    status = UNKNOWN_ERROR;
    EXPECT_EQ(client->findService(String16("nope"), &status), nullptr);
    EXPECT_EQ(status, OK);
    status = UNKNOWN_ERROR;
    EXPECT_EQ(names(client->listServiceNames(&status)), std::vector<std::u16string>{u"alpha"});
    EXPECT_EQ(status, OK);

    platform.stop(platform.directoryPid());
    EXPECT_EQ(client->findService(String16("alpha"), &status), nullptr);
    EXPECT_NE(status, OK);
    status = OK;
    EXPECT_TRUE(client->listServiceNames(&status).empty());
    EXPECT_NE(status, OK);
}

// A listing holds at most kMaxListedNames: one that goes on past it is
// refused whole, so a directory paging without end cannot take all memory.
TEST(RuntimeListingBound, ListingUpToTheBound) {
    for (size_t total : {kMaxListedNames, kMaxListedNames + 1}) {
        SCOPED_TRACE(total);
        size_t sent = 0;
        test::FakeDirectory fake([&](uint32_t code, const Parcel&) {
            std::vector<std::u16string> page;
            for (; sent < total && page.size() < 30000; ++sent) {
                char text[24];
                std::snprintf(text, sizeof text, "n%09zu", sent);
                page.emplace_back(text, text + std::strlen(text));
            }
            EXPECT_EQ(code, directory::kList);
            return test::listPage(page, sent < total ? 1 : 0);
        });
        ASSERT_TRUE(fake.running());
        sp<IServiceDirectory> directory = connectDirectory(fake.socket().c_str());
        ASSERT_NE(directory, nullptr);
        status_t status = UNKNOWN_ERROR;
        Vector<String16> listed = directory->listServiceNames(&status);
        if (total <= kMaxListedNames) {
            EXPECT_EQ(status, OK);
            ASSERT_EQ(listed.size(), total);
            char last[24];
            std::snprintf(last, sizeof last, "n%09zu", total - 1);
            EXPECT_EQ(listed[total - 1], String16(last));
        } else {
            EXPECT_EQ(status, OVER_LIMIT);
            EXPECT_TRUE(listed.empty());
        }
    }
}

size_t openDescriptors() {
    size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(dir)) {
            count += entry->d_name[0] != '.';
        }
        ::closedir(dir);
    }
    return count;
}

// Links that come before the process serves (ahead of a reply here) are
// kept up to a bound and the rest refused, so that neither a directory nor
// clients that ask faster than the process registers fill its descriptors.
TEST(RuntimeLinkBound, LinksBeforeServingAreBounded) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit saved = limit;
    limit.rlim_cur = limit.rlim_max;  // room for every one, were they all kept
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    constexpr size_t kSent = 3 * kMaxAttachedBeforeServing;
    test::FakeDirectory fake([](uint32_t, const Parcel&) {
        test::FakeDirectory::Answer answer = test::listPage({}, 0);
        answer.attachFirst = kSent;
        return answer;
    });
    ASSERT_TRUE(fake.running());
    sp<IServiceDirectory> directory = connectDirectory(fake.socket().c_str());
    ASSERT_NE(directory, nullptr);
    const size_t before = openDescriptors();
    status_t status = UNKNOWN_ERROR;
    EXPECT_TRUE(directory->listServiceNames(&status).empty());
    EXPECT_EQ(status, OK);
    const size_t kept = openDescriptors() - before;
    EXPECT_EQ(kept, kMaxAttachedBeforeServing) << "of " << kSent;
    directory = nullptr;
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

// Clients may ask for links to a process while it is still registering
// its names, faster than it registers: each registration reads the links
// that came meanwhile. However many came, the registrations go through;
// the process keeps a bounded number for serve() and refuses the rest.
TEST_F(RuntimeTest, RegisteringWhileAskedForLinks) {
    ASSERT_EQ(client->addService(String16("asked.0"), makeStrong<test::QuietService>()), OK);
    DirectoryConnection asker(connectUnix(platform.socket().c_str(), 5000));
    for (int round = 1; round <= 8; ++round) {
        // Each until the directory's queue for the host is full for this user.
        for (int i = 0; i < 2000; ++i) {
            Parcel data, reply;
            data.writeString16(String16("asked.0"));
            UniqueFd link;
            if (asker.transact(directory::kObject, directory::kFind, data, &reply,
                               directory::kFindNewLink, &link) != OK) {
                break;
            }
        }
        const std::string name = "asked." + std::to_string(round);
        EXPECT_EQ(client->addService(String16(name.c_str()), makeStrong<test::QuietService>()), OK)
                << name;
    }
}

// A service's names go when its process dies; a caller holding a handle
// gets a dead-peer status and an error reply, not a hang.
TEST_F(RuntimeTest, DeathRemovesNames) {
    pid_t pid = platform.serve({"--service", "gone", "--service", "also-gone"});
    ASSERT_GT(pid, 0);
    ASSERT_GT(platform.serve({"--service", "stays"}), 0);
    sp<IKestle> handle = client->findService(String16("gone"));
    ASSERT_NE(handle, nullptr);
    platform.stop(pid, SIGKILL);
    EXPECT_TRUE(test::waitFor([&] { return names(client->listServiceNames()).size() == 1; }));
    EXPECT_EQ(names(client->listServiceNames()), std::vector<std::u16string>{u"stays"});
    EXPECT_EQ(client->findService(String16("gone")), nullptr);

    Parcel data, reply;
    EXPECT_EQ(handle->invoke(1, data, &reply, 0), DEAD_PEER);
    EXPECT_EQ(rendered(reply), "Parcel(error: dead peer)");
}

// Names that break the rules, and names a live process holds, are refused.
TEST_F(RuntimeTest, RefusedRegistrations) {
    ASSERT_GT(platform.serve({"--service", "alpha", "--interface", "first"}), 0);
    const struct {
        std::string name;
        const char* error;
    } cases[] = {
            {"alpha", "kestle-serve: cannot register alpha: name taken\n"},
            {std::string(256, 'n'), "invalid name"},
            // A name shown in the refusal byte by byte: nothing of it may
            // break the log line.
            {"tab\there", "kestle-serve: cannot register tab\\x09here: invalid name\n"},
            {"\xc2\x85", "invalid name"},  // U+0085, a C1 control
            // Characters that reorder or hide text on a terminal.
            {"evil\xe2\x80\xae", "invalid name"},  // U+202E, right-to-left override
            {"a\xe2\x80\x8b", "invalid name"},     // U+200B, zero width space
            {"\xef\xbb\xbf"
             "alpha",
             "invalid name"},                      // U+FEFF before a taken name
            {"line\xe2\x80\xa8", "invalid name"},  // U+2028, line separator
            // Drawn as nothing: a name that would look like one taken.
            {"alpha\xc2\xad", "invalid name"},          // U+00AD, soft hyphen
            {"alpha\xf3\xa0\x81\x81", "invalid name"},  // U+E0041, a tag
    };
    for (const auto& c : cases) {
        // In the background too, a refusal ends the program in the
        // foreground, with no PID printed.
        for (bool daemon : {false, true}) {
            std::vector<std::string> argv = {test::serveBinary(), "--service", c.name};
            if (daemon) {
                argv.push_back("--daemon");
            }
            Result r = test::run(argv, {.env = {platform.env()}});
            EXPECT_EQ(r.status, 1) << c.name;
            EXPECT_NE(r.err.find(c.error), std::string::npos) << r;
            EXPECT_EQ(r.out, "");
        }
    }
    EXPECT_EQ(queryInterface(client->findService(String16("alpha"))), String16("first"));
    // The directory shows a name that breaks the rules byte by byte, as
    // kestle-serve does: nothing of it may break or forge a log line.
    const std::string log = platform.directoryLog();
    EXPECT_NE(log.find("refused tab\\x09here for pid "), std::string::npos) << log;
    EXPECT_EQ(log.find("tab\there"), std::string::npos);
}

// A host in the background registers from its own process: the directory
// names the PID that --daemon printed, the one to stop.
TEST_F(RuntimeTest, DaemonIsKnownByItsOwnPid) {
    pid_t host = platform.serve({"--service", "own.pid"});
    ASSERT_GT(host, 0);
    const std::string registered =
            "kestle-directory: registered own.pid (pid " + std::to_string(host) + ")\n";
    EXPECT_NE(platform.directoryLog().find(registered), std::string::npos)
            << platform.directoryLog();
}

// Registration needs an allowed user; lookups are open to everyone. The
// directory learns the user from the kernel, not from the peer.
TEST_F(RuntimeTest, UnprivilegedRegistrationRefused) {
    if (!test::asOtherUsers()) {
        GTEST_SKIP() << "needs root to run a process as another user" << test::otherUsersMissing();
    }
    ASSERT_GT(platform.serve({"--service", "alpha"}), 0);
    ::chmod(platform.dir().path().c_str(), 0755);
    const uid_t nobody = 65534;
    Result r = test::run({test::serveBinary(), "--service", "mine"},
                         {.env = {platform.env()}, .uid = nobody});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kestle-serve: cannot register mine: permission denied\n");

    // The same user may look names up and list them; the refused name is
    // not among them.
    {
        Result check = test::run({test::tovikBinary(), "check", "alpha"},
                                 {.env = {platform.env()}, .uid = nobody});
        EXPECT_EQ(check.out, "Service alpha: found\n") << check;
        Result list =
                test::run({test::tovikBinary(), "list"}, {.env = {platform.env()}, .uid = nobody});
        EXPECT_EQ(list.out, "Found 1 services:\n0\talpha: []\n") << list;
    }

    // ... and once allowed, it may register.
    Platform allowed({"--allow-uid", std::to_string(nobody)});
    ::chmod(allowed.dir().path().c_str(), 0755);
    Result ok = test::run({test::serveBinary(), "--daemon", "--service", "mine"},
                          {.env = {allowed.env()}, .uid = nobody});
    ASSERT_EQ(ok.status, 0) << ok;
    pid_t pid = std::atoi(ok.out.c_str());
    sp<IServiceDirectory> other = connectDirectory(allowed.socket().c_str());
    EXPECT_NE(other->findService(String16("mine")), nullptr);
    allowed.stop(pid, SIGKILL);
}

// 1 MiB goes through whole; more is refused before anything is sent.
TEST_F(RuntimeTest, ParcelLimit) {
    ASSERT_GT(platform.serve({"--service", "echo"}), 0);
    sp<IKestle> echo = client->findService(String16("echo"));
    ASSERT_NE(echo, nullptr);
    Parcel full;
    for (size_t i = 0; i < kMaxParcelSize / 4; ++i) {
        full.writeInt32(0x01020304);
    }
    ASSERT_EQ(full.dataSize(), kMaxParcelSize);
    Parcel reply;
    ASSERT_EQ(echo->invoke(1, full, &reply, 0), OK);
    EXPECT_EQ(reply.dataSize(), kMaxParcelSize);

    ASSERT_EQ(full.writeInt32(0), TOO_LARGE);
    EXPECT_EQ(echo->invoke(2, full, &reply, 0), TOO_LARGE);
    EXPECT_EQ(rendered(reply), "Parcel(error: too large)");
    EXPECT_EQ(platform.log().find("0x00000002"), std::string::npos) << "nothing was sent";
}

// Peers that send garbage, half a frame, or a frame over the limit are
// dropped or simply wait; nobody else is held up.
TEST_F(RuntimeTest, HostilePeersDoNotStallOthers) {
    ASSERT_GT(platform.serve({"--service", "alpha"}), 0);
    UniqueFd half = connectUnix(platform.socket().c_str());
    UniqueFd garbage = connectUnix(platform.socket().c_str());
    UniqueFd huge = connectUnix(platform.socket().c_str());
    ASSERT_TRUE(half.valid() && garbage.valid() && huge.valid());

    uint8_t header[kFrameHeaderSize];
    encodeHeader(FrameHeader::transaction(0, 3, 0, 64), header);
    ASSERT_EQ(::send(half.get(), header, 10, MSG_NOSIGNAL), 10);
    const char junk[] = "GET / HTTP/1.0\r\n\r\nthis is not a frame at all";
    ASSERT_GT(::send(garbage.get(), junk, sizeof junk, MSG_NOSIGNAL), 0);
    encodeHeader(FrameHeader::transaction(0, 3, 0, static_cast<uint32_t>(kMaxParcelSize + 1)),
                 header);
    ASSERT_EQ(::send(huge.get(), header, sizeof header, MSG_NOSIGNAL),
              static_cast<ssize_t>(sizeof header));

    for (int i = 0; i < 50; ++i) {
        ASSERT_NE(client->findService(String16("alpha")), nullptr);
        ASSERT_EQ(client->listServiceNames().size(), 1u);
    }
    char byte;
    EXPECT_EQ(::recv(garbage.get(), &byte, 1, 0), 0) << "garbage closes the connection";
    EXPECT_EQ(::recv(huge.get(), &byte, 1, 0), 0) << "an oversized frame closes it";
    EXPECT_EQ(::recv(half.get(), &byte, 1, MSG_DONTWAIT), -1) << "half a frame just waits";
}

// The connection the directory hands out to a host is open to any local
// user, so a host meets the same hostile bytes: it drops such a link and
// goes on serving everybody else.
TEST_F(RuntimeTest, HostilePeersOfAHostDoNotStallIt) {
    ASSERT_GT(platform.serve({"--service", "alpha", "--interface", "x.IAlpha"}), 0);
    // Links fetched by hand, the way any program could.
    auto link = [&] {
        DirectoryConnection dir(connectUnix(platform.socket().c_str()));
        Parcel data, reply;
        data.writeString16(String16("alpha"));
        UniqueFd fd;
        EXPECT_EQ(dir.transact(directory::kObject, directory::kFind, data, &reply, 0, &fd), OK);
        return fd;
    };
    UniqueFd garbage = link(), huge = link(), half = link(), wrongObject = link();
    ASSERT_TRUE(garbage.valid() && huge.valid() && half.valid() && wrongObject.valid());

    const char junk[] = "\x01\x02 certainly not a frame";
    ASSERT_GT(::send(garbage.get(), junk, sizeof junk, MSG_NOSIGNAL), 0);
    uint8_t header[kFrameHeaderSize];
    encodeHeader(FrameHeader::transaction(0, 1, 0, static_cast<uint32_t>(kMaxParcelSize + 1)),
                 header);
    ASSERT_EQ(::send(huge.get(), header, sizeof header, MSG_NOSIGNAL),
              static_cast<ssize_t>(sizeof header));
    ASSERT_EQ(::send(half.get(), header, 7, MSG_NOSIGNAL), 7);

    HostLink stray(std::move(wrongObject));
    Parcel data, reply;
    EXPECT_EQ(stray.transact(12345, 1, data, &reply, 0), BAD_ARGUMENT) << "no such object";

    sp<IKestle> alpha = client->findService(String16("alpha"));
    ASSERT_NE(alpha, nullptr);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(queryInterface(alpha), String16("x.IAlpha"));
    }
    char byte;
    EXPECT_LE(::recv(garbage.get(), &byte, 1, 0), 0) << "garbage closes the link";
    EXPECT_LE(::recv(huge.get(), &byte, 1, 0), 0) << "an oversized frame closes it";
    EXPECT_EQ(::recv(half.get(), &byte, 1, MSG_DONTWAIT), -1) << "half a frame just waits";
}

// Nothing that answers at the address means no directory; so does a peer
// that does not speak the protocol.
TEST(RuntimeNoDirectoryTest, NoDirectoryGivesNull) {
    test::TempDir dir;
    EXPECT_EQ(connectDirectory(dir.file("none").c_str()), nullptr);

    std::string path = dir.file("mute");
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    std::thread rude([&] {
        int peer = ::accept(listener, nullptr, nullptr);
        char buffer[64];
        ::recv(peer, buffer, sizeof buffer, 0);
        ::send(peer, "HTTP/1.0 400 Bad Request\r\n\r\n", 28, MSG_NOSIGNAL);
        ::close(peer);
    });
    EXPECT_EQ(connectDirectory(path.c_str()), nullptr);
    rude.join();
    ::close(listener);
}

// An object hosted by the library in this process: the runtime answers the
// interface query, the object's own code gets the rest.
// The loop of the in-process host ends with the directory.
class StopWhenLost final : public ServeListener {
  public:
    bool onDirectoryLost(status_t) override { return false; }
};

class Counter final : public LocalKestle {
  public:
    Counter() : LocalKestle(String16("example.ICounter")) {}

  protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
        if (code != 1) {
            return UNKNOWN_CODE;
        }
        String16 token;
        if (data.readInterfaceToken(&token) != OK || token != interfaceName()) {
            return BAD_DATA;
        }
        mValue += data.readInt32();
        return reply->writeInt32(mValue);
    }

  private:
    int32_t mValue = 0;
};

TEST_F(RuntimeTest, HostingInProcess) {
    sp<IServiceDirectory> hosting = connectDirectory(platform.socket().c_str());
    ASSERT_EQ(hosting->addService(String16("counter"), makeStrong<Counter>()), OK);
    EXPECT_EQ(hosting->addService(String16("bad\nname"), makeStrong<Counter>()), INVALID_NAME);
    StopWhenLost stop;
    std::thread loop([&] { hosting->serve(kDefaultServeThreads, &stop); });

    sp<IKestle> counter = client->findService(String16("counter"));
    ASSERT_NE(counter, nullptr);
    EXPECT_EQ(queryInterface(counter), String16("example.ICounter"));
    for (int32_t step : {5, -2}) {
        Parcel data, reply;
        data.writeInterfaceToken(String16("example.ICounter"));
        data.writeInt32(step);
        ASSERT_EQ(counter->invoke(1, data, &reply, 0), OK);
        EXPECT_EQ(reply.readInt32(), step == 5 ? 5 : 3);
    }
    Parcel empty, reply;
    EXPECT_EQ(counter->invoke(9, empty, &reply, 0), UNKNOWN_CODE);
    EXPECT_EQ(counter->invoke(1, empty, &reply, 0), BAD_DATA);

    // The loop ends when the directory goes, as its listener asks.
    platform.stop(platform.directoryPid());
    loop.join();
}

}  // namespace
}  // namespace kestle
