// kestle-serve's command line.
#include <gtest/gtest.h>

#include "serve/config.h"

namespace kestle {
namespace {

// Checks how a command line becomes a ServeConfig, or else one exact error message. Options such
// as --reply and --delay fill in the service named before them, while --log, --daemon and
// --threads set the whole process. The accepting tests read the fields back and use replyFor to
// see what a given code is answered with; the refusing tests compare messages. Circles of forwards
// can be judged only with all services known, since a service may forward to one named later.
TEST(ServeConfigTest, OptionsApplyToTheServiceBeforeThem) {
    // The arguments start with the first option: no program name comes before them, so a caller
    // with main's argv has to step past its first element.
    const char* argv[] = {"--log",          "f",           "--service", "a",         "--interface",
                          "x.IA",           "--reply",     "status:-5", "--service", "b",
                          "--query-status", "-2147483648", "--delay",   "20",        "--reply",
                          "exit",           "--daemon"};
    ServeConfig c;
    std::string error;
    ASSERT_TRUE(parseServeArgs(std::size(argv), argv, &c, &error)) << error;
    EXPECT_TRUE(c.daemon);
    EXPECT_EQ(c.logPath, "f");
    ASSERT_EQ(c.services.size(), 2u);
    EXPECT_EQ(c.services[0].interfaceName, "x.IA");
    EXPECT_EQ(c.services[0].reply, ServiceConfig::Reply::kStatus);
    EXPECT_EQ(c.services[0].replyStatus, -5);
    // Only b was given --query-status, and a's must stay unset rather than become 0, so that "not
    // given" can be told from a given status.
    EXPECT_FALSE(c.services[0].queryStatus.has_value());
    // b starts with fresh settings: the interface x.IA given for a does not carry over.
    EXPECT_EQ(c.services[1].interfaceName, "");
    // The lowest 32-bit number is accepted, which a parser that read the digits as a positive
    // int32 and then negated them would fail, as 2147483648 does not fit.
    EXPECT_EQ(c.services[1].queryStatus, INT32_MIN);
    EXPECT_EQ(c.services[1].delayMs, 20u);
    EXPECT_EQ(c.services[1].reply, ServiceConfig::Reply::kExit);
}

// Any well-formed UTF-8 is a name, U+FFFD and characters beyond the BMP
// included; names differ by their bytes alone.
TEST(ServeConfigTest, WellFormedNamesAreKeptAsGiven) {
    const char* argv[] = {"--service", "\xef\xbf\xbd", "--service", "caf\xc3\xa9",
                          "--service", "cafe\xcc\x81", "--service", "\xf0\x9f\x90\xa6",
                          "--delay",   "3600000"};
    ServeConfig c;
    std::string error;
    ASSERT_TRUE(parseServeArgs(std::size(argv), argv, &c, &error)) << error;
    // The second name ends in U+00E9 and the third in "e" followed by U+0301. They look alike on
    // screen but count as two names, so comparing names must not normalize them.
    ASSERT_EQ(c.services.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        // Names sit at the odd places, each after its --service: for i = 2 that is argv[5].
        EXPECT_EQ(c.services[i].name, argv[2 * i + 1]);
    }
    // 3600000 is the largest delay allowed, one hour; the table below refuses 3600001.
    EXPECT_EQ(c.services[3].delayMs, 3600000u);
}

TEST(ServeConfigTest, BadCommandLinesNameTheProblem) {
    // A delay has two ways to fail: "-1" and "1.5" are not numbers of milliseconds, while a run of
    // digits too long for 64 bits is still reported as too large. The UTF-8 rows cover a stray
    // byte, an overlong form (c0 ae), a surrogate (ed a0 80), a value past U+10FFFF (f4 90 80 80)
    // and a sequence cut short.
    const struct {
        std::vector<const char*> argv;
        // Messages show bytes outside ASCII as \xNN even when the name is valid, as in the row
        // that gives caf\xc3\xa9 twice.
        const char* error;
    } cases[] = {
            {{}, "no --service given"},
            {{"--interface", "x"}, "--interface comes before any --service"},
            {{"--service"}, "--service: missing value"},
            {{"--service", "a", "--reply", "loud"},
             "--reply: expected echo, empty, status:N, exit, caller, origin, forward:NAME, i32:N "
             "or "
             "s16:TEXT: loud"},
            {{"--service", "a", "--reply", "status:"},
             "--reply: expected echo, empty, status:N, exit, caller, origin, forward:NAME, i32:N "
             "or "
             "s16:TEXT: status:"},
            {{"--service", "a", "--query-status", "2147483648"},
             "--query-status: not a 32-bit number: 2147483648"},
            {{"--service", "a", "--delay", "-1"}, "--delay: not a number of milliseconds: -1"},
            {{"--service", "a", "--delay", "1.5"}, "--delay: not a number of milliseconds: 1.5"},
            {{"--service", "a", "--delay", "3600001"},
             "--delay: more than 3600000 milliseconds (one hour): 3600001"},
            {{"--service", "a", "--delay", "99999999999999999999999"},
             "--delay: more than 3600000 milliseconds (one hour): 99999999999999999999999"},
            {{"--service", "a", "--verbose"}, "unknown option: --verbose"},
            // One process, one owner per name: a second --service of the
            // same name would silently replace the first.
            {{"--service", "a", "--service", "b", "--service", "a"},
             "--service: name given twice: a"},
            {{"--service", "caf\xc3\xa9", "--service", "caf\xc3\xa9"},
             "--service: name given twice: caf\\xc3\\xa9"},
            {{"--service", ""}, "--service: empty name"},
            // Bytes that are no UTF-8 would all decode to U+FFFD, one name
            // for many spellings: each is refused, shown byte by byte.
            {{"--service", "\xff"}, "--service: name is not valid UTF-8: \\xff"},
            {{"--service", "a\x80-b"}, "--service: name is not valid UTF-8: a\\x80-b"},
            {{"--service", "\xc0\xae"}, "--service: name is not valid UTF-8: \\xc0\\xae"},
            {{"--service", "\xed\xa0\x80"}, "--service: name is not valid UTF-8: \\xed\\xa0\\x80"},
            {{"--service", "\xf4\x90\x80\x80"},
             "--service: name is not valid UTF-8: \\xf4\\x90\\x80\\x80"},
            {{"--service", "ok", "--service", "cut\xe2\x82"},
             "--service: name is not valid UTF-8: cut\\xe2\\x82"},
    };
    for (const auto& c : cases) {
        // A new config for each row keeps services from an earlier, partly parsed line out of the
        // next one.
        ServeConfig config;
        std::string error;
        EXPECT_FALSE(
                parseServeArgs(static_cast<int>(c.argv.size()), c.argv.data(), &config, &error));
        EXPECT_EQ(error, c.error);
    }
}

using Reply = ReplyForm::Reply;

// --threads anywhere once, --on per code with every reply form, and the
// callers each service allows.
TEST(ServeConfigTest, ThreadsCodesAndCallers) {
    // --threads stands in the middle of a's options without ending them: the --allow-caller and
    // --on after it still go to a. The forwards between a and b are accepted because no single
    // code goes round: code 1 goes from b to a and gets a's i32 reply, and 4294967295 goes from a
    // to b and on to elsewhere.
    const char* argv[] = {"--service",
                          "a",
                          "--on",
                          "7",
                          "caller",
                          "--reply",
                          "i32:-2147483648",
                          "--on",
                          "0xFfFfFfFf",
                          "forward:b",
                          "--threads",
                          "64",
                          "--allow-caller",
                          "0",
                          "--on",
                          "0x0",
                          "s16:h\xc3\xa9 llo",
                          "--allow-caller",
                          "4294967294",
                          "--service",
                          "b",
                          "--on",
                          "4294967295",
                          "forward:elsewhere",
                          "--reply",
                          "s16:",
                          "--on",
                          "1",
                          "forward:a",
                          "--on",
                          "2",
                          "i32:5"};
    ServeConfig c;
    std::string error;
    ASSERT_TRUE(parseServeArgs(std::size(argv), argv, &c, &error)) << error;
    // 64 is the top of the accepted range; the refusal table tries 0 and 65, just outside it.
    EXPECT_EQ(c.threads, 64u);
    ASSERT_EQ(c.services.size(), 2u);
    const ServiceConfig& a = c.services[0];
    EXPECT_EQ(a.reply, Reply::kInt32);
    EXPECT_EQ(a.replyInt32, INT32_MIN);
    // The option adds to a list in the order given. 4294967294 is the highest id accepted, since
    // the refusal table turns down 4294967295.
    EXPECT_EQ(a.allowedCallers, (std::vector<uint32_t>{0, 4294967294u}));
    // The three --on entries are collected although --reply and other options stand between them;
    // --reply is kept apart and is not counted here.
    ASSERT_EQ(a.on.size(), 3u);
    EXPECT_EQ(replyFor(a, 7).reply, Reply::kCaller);
    // Written as 0xFfFfFfFf, so hex digits may mix upper and lower case. The prefix may not: 0X10
    // is refused below.
    EXPECT_EQ(replyFor(a, 0xFFFFFFFF).reply, Reply::kForward);
    EXPECT_EQ(replyFor(a, 0xFFFFFFFF).replyText, "b");
    // 0x0 is a code like any other, so zero cannot serve as a mark for "no code".
    EXPECT_EQ(replyFor(a, 0).reply, Reply::kString16);
    // The text is everything after the first colon, with its blank and its non-ASCII bytes kept.
    EXPECT_EQ(replyFor(a, 0).replyText, "h\xc3\xa9 llo");
    EXPECT_EQ(replyFor(a, 8).reply, Reply::kInt32) << "a code without --on gets --reply";

    const ServiceConfig& b = c.services[1];
    EXPECT_TRUE(b.allowedCallers.empty());
    EXPECT_EQ(b.reply, Reply::kString16);
    // An empty text is a valid s16 reply, unlike "forward:", which is refused because it names no
    // service.
    EXPECT_EQ(b.replyText, "");
    // Code 1 has its own forward here, while code 3 below has no --on and falls back to b's
    // --reply.
    EXPECT_EQ(replyFor(b, 1).replyText, "a");
    EXPECT_EQ(replyFor(b, 2).replyInt32, 5);
    EXPECT_EQ(replyFor(b, 3).reply, Reply::kString16);

    const char* plain[] = {"--service", "a", "--reply", "caller"};
    // The same config is parsed into again while it still holds 64 threads, two services and a's
    // codes. The checks below pass only if parsing replaces the old contents instead of adding to
    // them.
    ASSERT_TRUE(parseServeArgs(std::size(plain), plain, &c, &error)) << error;
    EXPECT_EQ(c.threads, 4u) << "the default";
    EXPECT_TRUE(c.services[0].on.empty());
}

// The message parseServeArgs gives for a command line it refuses.
std::string refusal(std::vector<const char*> argv) {
    ServeConfig config;
    std::string error;
    if (parseServeArgs(static_cast<int>(argv.size()), argv.data(), &config, &error)) {
        // Returned in place of a message, so a bad line that gets through fails its row with
        // readable text, and lines that should pass can be checked with the same helper.
        return "(accepted)";
    }
    return error;
}

TEST(ServeConfigTest, BadThreadsCodesCallersAndForwards) {
    // Repeats are judged by value, not spelling: 7 and 0x7 are one code, and a second --threads is
    // refused even with the same number. --on takes two values, and lacking either gives the same
    // message. A circle is reported from its first member, not from the service that leads into
    // it: x forwards to a, yet the message reads a -> b -> c -> a. A service that forwards to
    // itself gets a message of its own.
    const struct {
        std::vector<const char*> argv;
        const char* error;
    } cases[] = {
            {{"--threads", "0", "--service", "a"}, "--threads: expected 1 to 64: 0"},
            {{"--service", "a", "--threads", "65"}, "--threads: expected 1 to 64: 65"},
            {{"--service", "a", "--threads", "-4"}, "--threads: expected 1 to 64: -4"},
            {{"--service", "a", "--threads", "four"}, "--threads: expected 1 to 64: four"},
            {{"--threads", "2", "--service", "a", "--threads", "2"}, "--threads: given twice: 2"},
            {{"--service", "a", "--threads"}, "--threads: missing value"},
            {{"--on", "1", "echo", "--service", "a"}, "--on comes before any --service"},
            {{"--service", "a", "--on"}, "--on: missing value"},
            {{"--service", "a", "--on", "1"}, "--on: missing value"},
            {{"--service", "a", "--on", "x", "echo"},
             "--on: not a code (decimal, or hex with 0x): x"},
            {{"--service", "a", "--on", "-1", "echo"},
             "--on: not a code (decimal, or hex with 0x): -1"},
            {{"--service", "a", "--on", "4294967296", "echo"},
             "--on: not a code (decimal, or hex with 0x): 4294967296"},
            {{"--service", "a", "--on", "0x", "echo"},
             "--on: not a code (decimal, or hex with 0x): 0x"},
            {{"--service", "a", "--on", "0x100000000", "echo"},
             "--on: not a code (decimal, or hex with 0x): 0x100000000"},
            {{"--service", "a", "--on", "0x1g", "echo"},
             "--on: not a code (decimal, or hex with 0x): 0x1g"},
            {{"--service", "a", "--on", "0X10", "echo"},
             "--on: not a code (decimal, or hex with 0x): 0X10"},
            {{"--service", "a", "--on", "1598968902", "empty"},
             "--on: the interface query is answered by the runtime: 1598968902"},
            {{"--service", "a", "--on", "7", "empty", "--on", "0x7", "echo"},
             "--on: code given twice: 0x7"},
            {{"--service", "a", "--on", "7", "loud"},
             "--on: expected echo, empty, status:N, exit, caller, origin, forward:NAME, i32:N or "
             "s16:TEXT: loud"},
            {{"--service", "a", "--reply", "i32:1.5"},
             "--reply: expected echo, empty, status:N, exit, caller, origin, forward:NAME, i32:N "
             "or "
             "s16:TEXT: i32:1.5"},
            {{"--service", "a", "--on", "1", "i32:2147483648"},
             "--on: expected echo, empty, status:N, exit, caller, origin, forward:NAME, i32:N or "
             "s16:TEXT: i32:2147483648"},
            {{"--service", "a", "--reply", "forward:"},
             "--reply: expected echo, empty, status:N, exit, caller, origin, forward:NAME, i32:N "
             "or "
             "s16:TEXT: forward:"},
            {{"--service", "a", "--reply", "Caller"},
             "--reply: expected echo, empty, status:N, exit, caller, origin, forward:NAME, i32:N "
             "or "
             "s16:TEXT: Caller"},
            {{"--service", "a", "--interface", "x.\xfe"}, "--interface: not valid UTF-8: x.\\xfe"},
            {{"--service", "a", "--reply", "s16:caf\xc3"},
             "--reply: not valid UTF-8: s16:caf\\xc3"},
            {{"--service", "a", "--on", "1", "forward:\xff"},
             "--on: not valid UTF-8: forward:\\xff"},
            {{"--service", "a", "--allow-caller", "root"}, "--allow-caller: not a user id: root"},
            {{"--service", "a", "--allow-caller", "-1"}, "--allow-caller: not a user id: -1"},
            {{"--service", "a", "--allow-caller", "4294967295"},
             "--allow-caller: not a user id: 4294967295"},
            {{"--allow-caller", "0", "--service", "a"},
             "--allow-caller comes before any --service"},
            // Forwarding that comes back within the process would never end.
            {{"--service", "a", "--reply", "forward:a"},
             "--reply: a service cannot forward to itself: forward:a"},
            {{"--service", "a", "--on", "3", "forward:a"},
             "--on: a service cannot forward to itself: forward:a"},
            {{"--service", "a", "--reply", "forward:b", "--service", "b", "--reply", "forward:a"},
             "forward: a circle of services in this process: a -> b -> a"},
            {{"--service", "x", "--reply", "forward:a", "--service", "a", "--reply", "forward:b",
              "--service", "b", "--reply", "forward:c", "--service", "c", "--reply", "forward:a"},
             "forward: a circle of services in this process: a -> b -> c -> a"},
            // A value is shown on one line, whatever its bytes.
            {{"--service", "a", "--reply", "status:\r5"},
             "--reply: expected echo, empty, status:N, exit, caller, origin, forward:NAME, i32:N "
             "or "
             "s16:TEXT: status:\\x0d5"},
            {{"--service", "a", "--on", "1\n", "echo"},
             "--on: not a code (decimal, or hex with 0x): 1\\x0a"},
            {{"--service", "a", "--threads", "\x1b[2J"}, "--threads: expected 1 to 64: \\x1b[2J"},
            {{"--service", "x\ty", "--reply", "forward:z", "--service", "z", "--reply",
              "forward:x\ty"},
             "forward: a circle of services in this process: x\\x09y -> z -> x\\x09y"},
            // Only code 5 goes round: a's --reply, then b's --on.
            {{"--service", "a", "--reply", "forward:b", "--service", "b", "--on", "5", "forward:a"},
             "forward: a circle of services in this process: a -> b -> a"},
    };
    for (const auto& c : cases) {
        // The whole message is compared, so a change to its wording, escaping or the order in
        // which checks run can fail a row here.
        EXPECT_EQ(refusal(c.argv), c.error);
    }
    // Forwarding that ends: a line, and codes that part ways.
    EXPECT_EQ(refusal({"--service", "a", "--reply", "forward:b", "--service", "b", "--reply",
                       "forward:c", "--service", "c", "--reply", "forward:elsewhere"}),
              "(accepted)");
    // Code 5 goes from a to b, where --on answers it with echo. Any other code goes from b to a,
    // which has no forward for it. Looking only at which services name each other would see a
    // circle here, so the check has to follow each code by itself.
    EXPECT_EQ(refusal({"--service", "a", "--on", "5", "forward:b", "--service", "b", "--reply",
                       "forward:a", "--on", "5", "echo"}),
              "(accepted)");
}

}  // namespace
}  // namespace kestle
