// tovik end to end: the real tool against a private directory and services
// hosted by kestle-serve. Each table row is one command line with what it
// must print, the status it must end with and, where it matters, exactly
// which transactions the services received.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frontend/run_state.h"
#include "kestle/Parcel.h"
#include "kestle/TextOutput.h"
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
    const std::string badLetter = std::string(test::tovikPath()) + ": invalid option -- 'x'\n";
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
        std::vector<std::string> argv = {test::tovikPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        Result r = test::run(argv, {.env = {"KESTLE_DIRECTORY=" + dir.file("missing")}});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "tovik: Unable to get default service manager!\n");
        EXPECT_EQ(r.status, 20);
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
    };
    const std::string listing =
            "Found 5 services:\n"
            "0\talpha: [example.IAlpha]\n"
            "1\tbeta: []\n"
            "2\tevil: [x?1?fake: [y]?[31m??z]\n"
            "3\tgamma: []\n"
            "4\t\xc3\xa9t\xc3\xa9: [\xe5\x90\x8d.I\xf0\x9f\x98\x80]\n";
    const std::string queries = queried("alpha") + queried("beta") + queried("evil") +
                                queried("gamma") + queried("\xc3\xa9t\xc3\xa9");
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
    Result r = test::run({"/bin/sh", "-c", "exec \"$0\" call refuse 1 2>&1", test::tovikPath()},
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

// The tool can run many times in one process, as a fuzzer runs it: each
// run starts with fresh options and a fresh status.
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
    int statuses[] = {tovikMain(2, first), tovikMain(2, second), tovikMain(3, third)};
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
