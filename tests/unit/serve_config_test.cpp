// kestle-serve's command line.
#include <gtest/gtest.h>

#include "serve/config.h"

namespace kestle {
namespace {

TEST(ServeConfigTest, OptionsApplyToTheServiceBeforeThem) {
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
    EXPECT_FALSE(c.services[0].queryStatus.has_value());
    EXPECT_EQ(c.services[1].interfaceName, "");
    EXPECT_EQ(c.services[1].queryStatus, INT32_MIN);
    EXPECT_EQ(c.services[1].delayMs, 20u);
    EXPECT_EQ(c.services[1].reply, ServiceConfig::Reply::kExit);
}

TEST(ServeConfigTest, BadCommandLinesNameTheProblem) {
    const struct {
        std::vector<const char*> argv;
        const char* error;
    } cases[] = {
            {{}, "no --service given"},
            {{"--interface", "x"}, "--interface comes before any --service"},
            {{"--service"}, "--service: missing value"},
            {{"--service", "a", "--reply", "loud"},
             "--reply: expected echo, empty, status:N or exit: loud"},
            {{"--service", "a", "--reply", "status:"},
             "--reply: expected echo, empty, status:N or exit: status:"},
            {{"--service", "a", "--query-status", "2147483648"},
             "--query-status: not a 32-bit number: 2147483648"},
            {{"--service", "a", "--delay", "-1"}, "--delay: not a number of milliseconds: -1"},
            {{"--service", "a", "--verbose"}, "unknown option: --verbose"},
    };
    for (const auto& c : cases) {
        ServeConfig config;
        std::string error;
        EXPECT_FALSE(
                parseServeArgs(static_cast<int>(c.argv.size()), c.argv.data(), &config, &error));
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
}  // namespace kestle
