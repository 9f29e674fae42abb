// tovik end to end: the real tool against a private directory and services
// hosted by kestle-serve. Each table row is one command line with what it
// must print, the status it must end with and, where it matters, exactly
// which transactions the services received.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "frontend/run_state.h"
#include "kestle/Parcel.h"
#include "kestle/TextOutput.h"
#include "kestle/wire/limits.h"
#include "kestle/wire/protocol.h"
#include "tests/e2e/fake_directory.h"
#include "tests/support/harness.h"

// Rows name only the fields they need; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kestle {
namespace {

using test::Platform;
using test::Result;
using Services = std::vector<std::vector<std::string>>;

const std::string kUsage =
        "Usage: tovik [-h|-?]\n"
        "       tovik list\n"
        "       tovik check SERVICE\n"
        "       tovik call SERVICE CODE [i32 INT | s16 STR] ...\n"
        "Options:\n"
        "   i32: Write the integer INT into the send parcel.\n"
        "   s16: Write the UTF-16 string STR into the send parcel.\n";

struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status = 0;
    std::optional<std::string> log;  // the exact transaction log, where it matters
};

std::string joined(const std::vector<std::string>& args) {
    std::string text = "tovik";
    for (const std::string& a : args) {
        text += " [" + a.substr(0, 40) + (a.size() > 40 ? "...]" : "]");
    }
    return text;
}

// Each case on a platform of its own, so logs and deaths never mix.
void runCases(const Services& services, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        Platform platform;
        ASSERT_GT(platform.directoryPid(), 0) << platform.directoryLog();
        for (const auto& service : services) {
            Result failure;
            ASSERT_GT(platform.serve(service, &failure), 0) << failure;
        }
        Result r = platform.tovik(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
        if (c.log) {
            EXPECT_EQ(platform.log(), *c.log);
        }
    }
}

// Parcel bytes as docs/protocol.md lays them out, built independently of the tool.
std::string i32(int32_t value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<char>((static_cast<uint32_t>(value) >> (8 * i)) & 0xFF);
    }
    return bytes;
}

std::string s16(const std::u16string& text) {
    std::string bytes = i32(static_cast<int32_t>(text.size()));
    for (char16_t unit : text) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    bytes += std::string(2, '\0');
    bytes.resize((bytes.size() + 3) & ~size_t{3}, '\0');
    return bytes;
}

std::string token(const std::u16string& interfaceName) {
    return i32(0x4E4B5449) + s16(interfaceName);
}

const std::string kNullRef = i32(0x4C4C554E);
const std::string kAbsent = i32(-1);

// The intent record: action, data, type, flags, component, 0, -1.
std::string intent(const std::string& action, const std::string& data, const std::string& type,
                   int32_t flags, const std::string& component) {
    return action + data + type + i32(flags) + component + i32(0) + i32(-1);
}

std::string hex(const std::string& bytes) {
    static const char kHex[] = "0123456789abcdef";
    if (bytes.empty()) {
        return "-";
    }
    std::string text;
    for (unsigned char b : bytes) {
        text += kHex[b >> 4];
        text += kHex[b & 0xF];
    }
    return text;
}

std::string queried(const std::string& name) {
    return name + " 0x5f4e5446 0x00000000 -\n";
}

std::string called(const std::string& name, uint32_t code, const std::string& bytes) {
    char head[32];
    std::snprintf(head, sizeof head, " 0x%08x 0x00000000 ", code);
    return name + head + hex(bytes) + "\n";
}

// What tovik prints for a reply holding these bytes, rendered by the platform.
std::string resultLine(const std::string& bytes) {
    Parcel reply;
    reply.setData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    StringTextOutput text;
    reply.print(text);
    return "Result: " + text.text() + "\n";
}

// A call to an echoing service: the query, the call, and its echo printed.
Case echoed(const std::vector<std::string>& args, uint32_t code, const std::string& bytes) {
    return {.args = args,
            .out = resultLine(bytes),
            .err = "",
            .status = 0,
            .log = queried("svc") + called("svc", code, bytes)};
}

const std::vector<std::string> kEcho = {"--service", "svc", "--interface", "a.B"};
const std::string kToken = token(u"a.B");

// Options end at the first word that is no option; -h, -? and unknown
// letters ask for the usage text and keep the command from running.
TEST(TovikStartup, OptionsAndDispatch) {
    const std::string list = "Found 1 services:\n0\tsvc: [a.B]\n";
    const std::string badLetter = std::string(test::tovikBinary()) + ": invalid option -- 'x'\n";
    const std::vector<Case> cases = {
            {.args = {}, .out = kUsage, .log = ""},
            {.args = {"-h"}, .out = kUsage, .log = ""},
            {.args = {"-?"}, .out = kUsage, .log = ""},
            {.args = {"-h", "list"}, .out = kUsage, .log = ""},
            {.args = {"-?", "call", "svc", "1"}, .out = kUsage, .log = ""},
            {.args = {"--"}, .out = kUsage, .log = ""},
            {.args = {"--", "list"}, .out = list, .log = queried("svc")},
            {.args = {"list", "-h"}, .out = list, .log = queried("svc")},
            {.args = {"-x", "list"}, .out = kUsage, .err = badLetter, .log = ""},
            {.args = {"LIST"}, .out = kUsage, .err = "tovik: Unknown command LIST\n", .status = 10},
            {.args = {"lis"}, .out = kUsage, .err = "tovik: Unknown command lis\n", .status = 10},
            {.args = {"", "list"}, .out = kUsage, .err = "tovik: Unknown command \n", .status = 10},
    };
    runCases({kEcho}, cases);
}

// Without a directory nothing else happens, whatever the command line.
TEST(TovikStartup, NoDirectoryGivesStatus20) {
    test::TempDir dir;
    const std::vector<std::vector<std::string>> commandLines = {
            {}, {"-h"}, {"list"}, {"check", "svc"}, {"call", "svc", "1"}, {"bogus"}};
    for (const auto& args : commandLines) {
        SCOPED_TRACE(joined(args));
        std::vector<std::string> argv = {test::tovikBinary()};
        argv.insert(argv.end(), args.begin(), args.end());
        Result r = test::run(argv, {.env = {"KESTLE_DIRECTORY=" + dir.file("missing")}});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "tovik: Unable to get default service manager!\n");
        EXPECT_EQ(r.status, 20);
    }
}

// Finding the directory has one bound of 5 s for connecting and the
// greeting together: a listener whose queue stays full, or a peer that
// trickles its greeting, is no directory once it has passed. (Either held
// the tool for ever.)
Result tovikWithin(const std::string& env, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {test::tovikBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    // Room for the 5 s and a slow machine, far short of what waiting on
    // every byte would take.
    return test::run(argv, {.env = {env}, .timeoutMs = 20000});
}

TEST(TovikStartup, ListenerWithAFullQueueIsNoDirectory) {
    test::TempDir dir;
    const std::string path = dir.file("directory");
    UniqueFd listener = test::listenUnix(path, 0);
    ASSERT_TRUE(listener.valid());
    // Fill its queue: nobody ever accepts.
    std::vector<UniqueFd> waiting;
    for (;;) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
            break;
        }
        waiting.push_back(std::move(fd));
        ASSERT_LT(waiting.size(), 1000u);
    }
    Result r = tovikWithin("KESTLE_DIRECTORY=" + path, {"list"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tovik: Unable to get default service manager!\n");
    EXPECT_EQ(r.status, 20);
}

TEST(TovikStartup, GreetingThatTricklesIsNoDirectory) {
    test::FakeDirectory fake([](uint32_t, const Parcel&) { return test::FakeDirectory::Answer(); },
                             true);
    ASSERT_TRUE(fake.running());
    Result r = tovikWithin(fake.env(), {"check", "svc"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tovik: Unable to get default service manager!\n");
    EXPECT_EQ(r.status, 20);
}

// A peer that answers the greeting wrongly is no directory either, also for
// the commands whose first request goes out behind the greeting before its
// answer is read: the same line and status, nothing on standard output, and
// the request it answered is not taken as the directory's.
TEST(TovikStartup, WrongGreetingIsNoDirectory) {
    using Answer = test::FakeDirectory::Answer;
    const std::vector<std::pair<const char*, std::function<Answer()>>> greetings = {
            {"other version",
             [] {
                 Answer a;
                 a.reply.writeInt32(directory::kProtocolVersion + 1);
                 return a;
             }},
            {"error status",
             [] {
                 return Answer{UNKNOWN_CODE, Parcel(), false};
             }},
            {"empty reply", [] { return Answer(); }},
            {"hang-up",
             [] {
                 return Answer{OK, Parcel(), true};
             }},
    };
    const std::vector<std::vector<std::string>> commandLines = {
            {"check", "svc"}, {"call", "svc", "1"}, {"list"}, {"-h"}, {"check"}, {"bogus"}};
    for (const auto& [what, greet] : greetings) {
        // Every other request is answered as a real directory would, so a
        // client that ignored the greeting would print a result.
        test::FakeDirectory fake(
                [](uint32_t code, const Parcel&) {
                    return code == directory::kList ? test::listPage({u"svc"}, 0)
                                                    : Answer{NO_SUCH_NAME, Parcel(), false};
                },
                false, [greet = greet](uint32_t, const Parcel&) { return greet(); });
        ASSERT_TRUE(fake.running());
        for (const auto& args : commandLines) {
            SCOPED_TRACE(std::string(what) + ": " + joined(args));
            Result r = tovikWithin(fake.env(), args);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "tovik: Unable to get default service manager!\n");
            EXPECT_EQ(r.status, 20);
        }
    }
}

// A directory that fails while a command asks it gives no result for that
// command, a message naming the failure and status 20; a name that is
// simply not registered is still an ordinary answer. Each row is a
// directory that misbehaves in one way.
TEST(TovikList, DirectoryThatFailsGivesNoResult) {
    using Answer = test::FakeDirectory::Answer;
    using test::listPage;
    auto lost = [](const char* text) {
        return std::string("tovik: Lost the service manager: ") + text + "\n";
    };
    auto hangUp = [] {
        Answer answer;
        answer.hangUp = true;
        return answer;
    };
    auto status = [](status_t s) {
        Answer answer;
        answer.status = s;
        return answer;
    };
    // Names in ascending order, from `first` on.
    auto names = [](uint32_t first, size_t count) {
        std::vector<std::u16string> out;
        for (size_t i = 0; i < count; ++i) {
            char text[16];
            std::snprintf(text, sizeof text, "n%09u", static_cast<unsigned>(first + i));
            out.emplace_back(text, text + std::strlen(text));
        }
        return out;
    };
    const struct {
        const char* what;
        std::vector<std::string> args;
        // Answers the list requests in turn (the last one again when they
        // run out), and every find.
        std::vector<std::function<Answer()>> pages;
        std::function<Answer()> find;
        std::string out;
        std::string err;
        int status;
    } cases[] = {
            {"the same page, more to follow, for ever",
             {"list"},
             {[] { return listPage({u"a"}, 1); }},
             hangUp,
             "",
             lost("protocol error"),
             20},
            {"a page that goes back",
             {"list"},
             {[] { return listPage({u"b"}, 1); }, [] { return listPage({u"a"}, 0); }},
             hangUp,
             "",
             lost("protocol error"),
             20},
            {"names out of order in a page",
             {"list"},
             {[] {
                 return listPage({u"b", u"a"}, 0);
             }},
             hangUp,
             "",
             lost("protocol error"),
             20},
            {"a name twice",
             {"list"},
             {[] {
                 return listPage({u"a", u"a"}, 0);
             }},
             hangUp,
             "",
             lost("protocol error"),
             20},
            {"an empty page, more to follow",
             {"list"},
             {[] { return listPage({}, 1); }},
             hangUp,
             "",
             lost("protocol error"),
             20},
            {"new names on every page, without end",
             {"list"},
             {[&names, next = uint32_t{0}]() mutable {
                 // 30,000 names of 10 units: about 840 KB a page.
                 next += 30000;
                 return listPage(names(next - 30000, 30000), 1);
             }},
             hangUp,
             "",
             lost("over limit"),
             20},
            {"gone in the middle of the listing",
             {"list"},
             {[] { return listPage({u"a"}, 1); }, hangUp},
             hangUp,
             "",
             lost("dead peer"),
             20},
            {"a page cut short",
             {"list"},
             {[] {
                 Answer answer;  // three names promised, one given
                 answer.reply.writeInt32(3);
                 answer.reply.writeString16(String16("a"));
                 return answer;
             }},
             hangUp,
             "",
             lost("bad data"),
             20},
            {"a page that says neither more nor done",
             {"list"},
             {[] { return listPage({u"a"}, 7); }},
             hangUp,
             "",
             lost("bad data"),
             20},
            {"more links ahead of the listing than a client keeps",
             {"list"},
             {[] {
                 Answer answer = listPage({}, 0);
                 answer.attachFirst = 3 * kMaxAttachedBeforeServing;
                 return answer;
             }},
             hangUp,
             "Found 0 services:\n",
             "",
             0},
            {"a listing refused",
             {"list"},
             {[&] { return status(OVER_LIMIT); }},
             hangUp,
             "",
             lost("over limit"),
             20},
            {"gone while the listing looks names up",
             {"list"},
             {[] {
                 return listPage({u"a", u"b"}, 0);
             }},
             hangUp,
             "Found 2 services:\n",
             lost("dead peer"),
             20},
            {"gone on check", {"check", "svc"}, {}, hangUp, "", lost("dead peer"), 20},
            {"gone on the lookup of call",
             {"call", "svc", "1", "i32", "5"},
             {},
             hangUp,
             "",
             lost("dead peer"),
             20},
            {"a find answered without its words",
             {"check", "svc"},
             {},
             [] { return Answer(); },
             "",
             lost("bad data"),
             20},
            {"a new link asked for, and none given",
             {"call", "svc", "1"},
             {},
             [] {
                 Answer answer;
                 answer.reply.writeInt32(7);
                 answer.reply.writeInt32(0);
                 return answer;
             },
             "",
             lost("protocol error"),
             20},
            // Not registered is an answer, not a failure.
            {"no such name on check",
             {"check", "svc"},
             {},
             [&] { return status(NO_SUCH_NAME); },
             "Service svc: not found\n",
             "",
             0},
            {"no such name on call",
             {"call", "svc", "1"},
             {},
             [&] { return status(NO_SUCH_NAME); },
             "",
             "tovik: Service svc does not exist\n",
             10},
            {"the name's host just gone",
             {"check", "svc"},
             {},
             [&] { return status(DEAD_PEER); },
             "Service svc: not found\n",
             "",
             0},
            {"an empty listing",
             {"list"},
             {[] { return listPage({}, 0); }},
             hangUp,
             "Found 0 services:\n",
             "",
             0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        size_t page = 0;
        test::FakeDirectory fake([&](uint32_t code, const Parcel&) {
            if (code == directory::kList && !c.pages.empty()) {
                return c.pages[std::min(page++, c.pages.size() - 1)]();
            }
            return code == directory::kFind ? c.find() : hangUp();
        });
        ASSERT_TRUE(fake.running());
        Result r = tovikWithin(fake.env(), c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
}

// The listing in the directory's order, one query per service in turn,
// and names from peers shown on one line whatever they hold.
TEST(TovikList, ListingAndCheck) {
    const Services services = {
            {"--service", "alpha", "--interface", "example.IAlpha", "--service", "beta"},
            {"--service", "gamma", "--interface", "x.IGamma", "--query-status", "5"},
            // A peer that tries to forge a listing line and colour the terminal.
            {"--service", "evil", "--interface", "x\n1\tfake: [y]\x1b[31m\x7f\xc2\x85z"},
            {"--service", "\xc3\xa9t\xc3\xa9", "--interface",
             "\xe5\x90\x8d.I\xf0\x9f\x98\x80"},  // été: [名.I😀]
            // A peer that reorders or hides what the line shows: U+202E,
            // U+2066, U+061C, U+200B, U+2060, U+FEFF, U+2028, U+2029, and
            // what is drawn as nothing: U+00AD, U+034F, U+FE0F, U+3164,
            // U+E0041.
            {"--service", "hidden", "--interface",
             "a\xe2\x80\xae"
             "b\xe2\x81\xa6"
             "c\xd8\x9c"
             "d\xe2\x80\x8b"
             "e\xe2\x81\xa0"
             "f\xef\xbb\xbf"
             "g\xe2\x80\xa8"
             "h\xe2\x80\xa9"
             "i\xc2\xad"
             "j\xcd\x8f"
             "k\xef\xb8\x8f"
             "l\xe3\x85\xa4"
             "m\xf3\xa0\x81\x81"
             "n"},
    };
    const std::string listing =
            "Found 6 services:\n"
            "0\talpha: [example.IAlpha]\n"
            "1\tbeta: []\n"
            "2\tevil: [x?1?fake: [y]?[31m??z]\n"
            "3\tgamma: []\n"
            "4\thidden: [a?b?c?d?e?f?g?h?i?j?k?l?m?n]\n"
            "5\t\xc3\xa9t\xc3\xa9: [\xe5\x90\x8d.I\xf0\x9f\x98\x80]\n";
    const std::string queries = queried("alpha") + queried("beta") + queried("evil") +
                                queried("gamma") + queried("hidden") + queried("\xc3\xa9t\xc3\xa9");
    const std::string checkUsage = "tovik: No service specified for check\n";
    const std::vector<Case> cases = {
            {.args = {"list"}, .out = listing, .log = queries},
            {.args = {"list", "extra", "words"}, .out = listing, .log = queries},
            {.args = {"check", "alpha"}, .out = "Service alpha: found\n", .log = ""},
            {.args = {"check", "beta", "more", "-h"}, .out = "Service beta: found\n"},
            {.args = {"check", "Alpha"}, .out = "Service Alpha: not found\n"},
            {.args = {"check", "\xc3\xa9t\xc3\xa9"}, .out = "Service \xc3\xa9t\xc3\xa9: found\n"},
            // Echoed byte for byte, not converted.
            {.args = {"check", "\xff\x1b"}, .out = "Service \xff\x1b: not found\n"},
            {.args = {"check", ""}, .out = "Service : not found\n"},
            {.args = {"check"}, .out = kUsage, .err = checkUsage, .status = 10},
    };
    runCases(services, cases);
    runCases({}, {{.args = {"list"}, .out = "Found 0 services:\n", .log = ""}});
}

// Arguments reach the service as the records they name, in order, after
// the interface token; numbers read as atoi does, kept to 32 bits.
TEST(TovikCall, ArgumentsReachTheService) {
    const std::string hello = s16(u"hello");
    const std::vector<Case> cases = {
            {.args = {"call", "svc", "5"},
             .out = "Result: Parcel(16 bytes: 4e4b5449 00000003 002e0061 00000042 "
                    "'ITKN....a...B...')\n",
             .log = "svc 0x5f4e5446 0x00000000 -\n"
                    "svc 0x00000005 0x00000000 49544b4e0300000061002e0042000000\n"},
            echoed({"call", "svc", "7", "i32", "-7", "s16", "hello", "null"}, 7,
                   kToken + i32(-7) + hello + kNullRef),
            echoed({"call", "svc", "abc"}, 0, kToken),
            echoed({"call", "svc", "-1"}, 0xFFFFFFFF, kToken),
            echoed({"call", "svc", "4294967295"}, 0xFFFFFFFF, kToken),
            echoed({"call", "svc", " +12x"}, 12, kToken),
            echoed({"call", "svc", "1", "i32", "2147483648", "i32", "-2147483649", "i32",
                    "4294967296", "i32", " \t42abc", "i32", "x"},
                   1, kToken + i32(INT32_MIN) + i32(INT32_MAX) + i32(0) + i32(42) + i32(0)),
            echoed({"call", "svc", "1", "i32", "99999999999999999999999"}, 1,
                   kToken + i32(static_cast<int32_t>(0xF67FFFFFu))),
            // After the command word nothing is an option.
            echoed({"call", "svc", "2", "s16", "-h", "s16", "--"}, 2,
                   kToken + s16(u"-h") + s16(u"--")),
            echoed({"call", "svc", "3", "s16", "", "s16", "\xc3\xa9\xf0\x9f\x98\x80"}, 3,
                   kToken + s16(u"") + s16(u"\u00e9\U0001F600")),
            {.args = {"call", "svc", "4", "i32", "1"},
             .out = "Result: Parcel(20 bytes:\n"
                    "  0000: 4e4b5449 00000003 002e0061 00000042 'ITKN....a...B...'\n"
                    "  0010: 00000001 '....'\n"
                    ")\n",
             .log = queried("svc") + called("svc", 4, kToken + i32(1))},
    };
    runCases({kEcho}, cases);
}

// A wrong command line sends nothing: at most the interface query, which
// comes first, and never the call.
TEST(TovikCall, CommandLineErrorsSendNothing) {
    const Services services = {kEcho,
                               {"--service", "blank"},
                               {"--service", "mute", "--interface", "m.I", "--query-status", "-3"}};
    const std::string onlyQuery = queried("svc");
    auto notThere = [](const std::string& name) {
        return "tovik: Service " + name + " does not exist\n";
    };
    const std::vector<Case> cases = {
            {.args = {"call"},
             .out = kUsage,
             .err = "tovik: No service specified for call\n",
             .status = 10,
             .log = ""},
            {.args = {"call", "svc"},
             .out = kUsage,
             .err = "tovik: No code specified for call\n",
             .status = 10,
             .log = ""},
            {.args = {"call", "svc", "5", "i32", "1", "i32"},
             .out = kUsage,
             .err = "tovik: no integer supplied for 'i32'\n",
             .status = 10,
             .log = onlyQuery},
            {.args = {"call", "svc", "5", "s16"},
             .out = kUsage,
             .err = "tovik: no string supplied for 's16'\n",
             .status = 10,
             .log = onlyQuery},
            {.args = {"call", "svc", "5", "I32", "1"},
             .out = kUsage,
             .err = "tovik: unknown option I32\n",
             .status = 10,
             .log = onlyQuery},
            {.args = {"call", "svc", "5", "s16", "a", "-7"},
             .out = kUsage,
             .err = "tovik: unknown option -7\n",
             .status = 10,
             .log = onlyQuery},
            // No usage text, and nothing after the code is looked at.
            {.args = {"call", "nope", "1", "i32"},
             .err = notThere("nope"),
             .status = 10,
             .log = ""},
            {.args = {"call", "blank", "1"},
             .err = notThere("blank"),
             .status = 10,
             .log = queried("blank")},
            {.args = {"call", "mute", "1", "bogus"},
             .err = notThere("mute"),
             .status = 10,
             .log = queried("mute")},
    };
    runCases(services, cases);
}

// A call that fails at the platform level prints its result line, says
// why on standard error and ends with status 10; a reply without data is
// still a success.
TEST(TovikCall, FailedCalls) {
    const Services services = {
            kEcho,
            {"--service", "refuse", "--interface", "r.I", "--reply", "status:-3"},
            {"--service", "odd", "--interface", "o.I", "--reply", "status:42"},
            {"--service", "dies", "--interface", "d.I", "--reply", "exit"},
            {"--service", "quiet", "--interface", "q.I", "--reply", "empty"},
    };
    // Three strings of 120000 units make a parcel of about 700 KB, under
    // the 1 MiB limit; six make one over it, refused before it is sent.
    const std::string units(120000, 'a');
    std::vector<std::string> big = {"call", "svc", "9"};
    std::string bigBytes = kToken;
    for (int i = 0; i < 3; ++i) {
        big.insert(big.end(), {"s16", units});
        bigBytes += s16(std::u16string(units.begin(), units.end()));
    }
    std::vector<std::string> tooBig = big;
    for (int i = 0; i < 3; ++i) {
        tooBig.insert(tooBig.end(), {"s16", units});
    }
    ASSERT_EQ(bigBytes.size(), 720040u);
    const std::vector<Case> cases = {
            {.args = {"call", "refuse", "3"},
             .out = "Result: Parcel(empty)\n",
             .err = "tovik: Call to refuse failed: unknown code\n",
             .status = 10,
             .log = queried("refuse") + called("refuse", 3, token(u"r.I"))},
            {.args = {"call", "odd", "3"},
             .out = "Result: Parcel(empty)\n",
             .err = "tovik: Call to odd failed: status 42\n",
             .status = 10},
            {.args = {"call", "dies", "4", "i32", "1"},
             .out = "Result: Parcel(error: dead peer)\n",
             .err = "tovik: Call to dies failed: dead peer\n",
             .status = 10,
             .log = queried("dies") + called("dies", 4, token(u"d.I") + i32(1))},
            {.args = {"call", "quiet", "1"},
             .out = "Result: Parcel(empty)\n",
             .log = queried("quiet") + called("quiet", 1, token(u"q.I"))},
            echoed(big, 9, bigBytes),
            {.args = tooBig,
             .out = "Result: Parcel(error: too large)\n",
             .err = "tovik: Call to svc failed: too large\n",
             .status = 10,
             .log = queried("svc")},
    };
    runCases(services, cases);
}

// On a terminal both streams share, the result line comes before the
// failure that follows it.
TEST(TovikCall, FailureFollowsResultOnOneStream) {
    Platform platform;
    ASSERT_GT(platform.serve({"--service", "refuse", "--interface", "r.I", "--reply", "status:-3"}),
              0);
    Result r = test::run({"/bin/sh", "-c", "exec \"$0\" call refuse 1 2>&1", test::tovikBinary()},
                         {.env = {platform.env()}});
    EXPECT_EQ(r.out, "Result: Parcel(empty)\ntovik: Call to refuse failed: unknown code\n");
    EXPECT_EQ(r.status, 10);
}

// An intent takes every argument after it that has a key, split as
// strtok_r splits on '=', and ends in one fixed seven-field record.
TEST(TovikIntent, Records) {
    auto s = [](const std::u16string& text) { return s16(text); };
    const std::string bare = intent(kAbsent, kAbsent, kAbsent, 0, kAbsent);
    const std::string actionA = intent(s(u"A"), kAbsent, kAbsent, 0, kAbsent);
    auto call = [](std::vector<std::string> args) {
        args.insert(args.begin(), {"call", "svc", "1", "intent"});
        return args;
    };
    const std::vector<Case> cases = {
            {.args = call({}),
             .out = resultLine(kToken + bare),
             .log = queried("svc") + "svc 0x00000001 0x00000000 49544b4e03000000"
                                     "61002e0042000000ffffffffffffffffffffffff"
                                     "00000000ffffffff00000000ffffffff\n"},
            echoed(call({"action=VIEW", "launchFlags=12", "component=pkg/.Main"}), 1,
                   kToken + intent(s(u"VIEW"), kAbsent, kAbsent, 12, s(u"pkg/.Main"))),
            echoed(call({"component=c", "type=t", "data=content://x", "action=A",
                         "launchFlags=-1"}),
                   1, kToken + intent(s(u"A"), s(u"content://x"), s(u"t"), -1, s(u"c"))),
            echoed(call({"action=B", "action=A"}), 1, kToken + actionA),
            echoed(call({"categories=x,y", "type=t"}), 1,
                   kToken + intent(kAbsent, kAbsent, s(u"t"), 0, kAbsent)),
            echoed(call({"foo=bar", "Action=X", "launchflags=3"}), 1, kToken + bare),
            // Keywords after the intent are keys that match nothing.
            echoed(call({"action=A", "i32", "5", "intent", "null"}), 1, kToken + actionA),
            echoed(call({"action=A=c"}), 1, kToken + actionA),
            echoed(call({"action==A"}), 1, kToken + actionA),
            echoed(call({"action=A", "=action"}), 1, kToken + bare),
            echoed(call({"action=A", "action"}), 1, kToken + bare),
            echoed(call({"action=A", "action="}), 1, kToken + bare),
            echoed(call({"launchFlags=5", "launchFlags"}), 1, kToken + bare),
            echoed(call({"launchFlags=x"}), 1, kToken + bare),
            echoed(call({"action=\xc3\xa9"}), 1,
                   kToken + intent(s(u"\u00e9"), kAbsent, kAbsent, 0, kAbsent)),
            echoed({"call", "svc", "6", "i32", "7", "s16", "hi", "null", "intent", "action=A"}, 6,
                   kToken + i32(7) + s(u"hi") + kNullRef + actionA),
            // An argument without a key ends the intent; the call
            // loop then rejects it, and nothing is sent.
            {.args = call({"action=A", ""}),
             .out = kUsage,
             .err = "tovik: unknown option \n",
             .status = 10,
             .log = queried("svc")},
            {.args = call({"action=A", "==", "type=t"}),
             .out = kUsage,
             .err = "tovik: unknown option ==\n",
             .status = 10,
             .log = queried("svc")},
    };
    runCases({kEcho}, cases);
}

// Output that cannot be written is a failure: the tool says so on standard
// error and ends with status 10, or with the status it had already. Started
// with its standard streams closed, the tool writes nothing into its
// connection to the directory: the directory drops no peer for it.
TEST(TovikOutput, WriteErrorsAreReported) {
    Platform platform;
    ASSERT_GT(platform.serve(kEcho), 0);
    const struct {
        const char* redirect;
        int error;
    } outputs[] = {{">/dev/full", ENOSPC}, {">&-", EBADF}};
    for (const auto& output : outputs) {
        const std::string failed =
                std::string("tovik: write error: ") + std::strerror(output.error) + "\n";
        const struct {
            std::vector<std::string> args;
            std::string err;
            int status;
        } cases[] = {
                {{"list"}, failed, 10},
                {{"-h"}, failed, 10},
                {{"check", "svc"}, failed, 10},
                {{"call", "svc", "1", "i32", "2"}, failed, 10},
                {{"bogus"}, "tovik: Unknown command bogus\n" + failed, 10},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << output.redirect << " " << joined(c.args));
            std::vector<std::string> argv = {"/bin/sh", "-c",
                                             std::string("exec \"$0\" \"$@\" ") + output.redirect,
                                             test::tovikBinary()};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            Result r = test::run(argv, {.env = {platform.env()}});
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.status, c.status);
        }
    }
    EXPECT_EQ(platform.directoryLog().find("dropped"), std::string::npos)
            << platform.directoryLog();
    // Without a directory nothing is written to standard output at all.
    Result r = test::run({"/bin/sh", "-c", "exec \"$0\" list >/dev/full", test::tovikBinary()},
                         {.env = {"KESTLE_DIRECTORY=" + platform.dir().file("missing")}});
    EXPECT_EQ(r.err, "tovik: Unable to get default service manager!\n");
    EXPECT_EQ(r.status, 20);
}

// A reader that has gone ends the tool as it ends any command-line tool:
// by SIGPIPE.
TEST(TovikOutput, ClosedPipeRaisesSigpipe) {
    Platform platform;
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ::close(out[0]);
    std::string env = platform.env();
    char* argv[] = {const_cast<char*>(test::tovikBinary()), const_cast<char*>("-h"), nullptr};
    char* envp[] = {env.data(), nullptr};
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::signal(SIGPIPE, SIG_DFL);
        ::execve(argv[0], argv, envp);
        ::_exit(127);
    }
    ::close(out[1]);
    int raw = 0;
    ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(raw)) << "exit status " << WEXITSTATUS(raw);
    EXPECT_EQ(WTERMSIG(raw), SIGPIPE);
}

// The threads of this process.
size_t threadCount() {
    size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(dir)) {
            count += entry->d_name[0] != '.';
        }
        ::closedir(dir);
    }
    return count;
}

// The tool can run many times in one process, as a fuzzer runs it: each
// run starts with fresh options and a fresh status; it starts no thread.
TEST(TovikInProcess, RunsTwiceInOneProcess) {
    Platform platform;
    ASSERT_GT(platform.serve(kEcho), 0);
    ASSERT_EQ(::setenv("KESTLE_DIRECTORY", platform.socket().c_str(), 1), 0);
    std::string outPath = platform.dir().file("out");
    int saved = ::dup(STDOUT_FILENO);
    std::fflush(stdout);
    FILE* out = std::fopen(outPath.c_str(), "w");
    ASSERT_NE(out, nullptr);
    ::dup2(::fileno(out), STDOUT_FILENO);
    char a0[] = "tovik", help[] = "-h", bad[] = "bogus", check[] = "check", svc[] = "svc";
    char* first[] = {a0, help, nullptr};
    char* second[] = {a0, bad, nullptr};
    char* third[] = {a0, check, svc, nullptr};
    const size_t threads = threadCount();
    int statuses[] = {tovikMain(2, first), tovikMain(2, second), tovikMain(3, third)};
    // It links no death recipient and watches nothing: no notice thread.
    EXPECT_EQ(threadCount(), threads) << "tovik started a thread";
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    std::fclose(out);
    EXPECT_EQ(statuses[0], 0);
    EXPECT_EQ(statuses[1], 10);
    EXPECT_EQ(statuses[2], 0);
    EXPECT_EQ(test::readFile(outPath), kUsage + kUsage + "Service svc: found\n");
}

}  // namespace
}  // namespace kestle
