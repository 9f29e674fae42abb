// The daemons' log lines.
#include "kestle/base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "kestle/base/unique_fd.h"

namespace kestle {
namespace {

// Runs logLine with standard error on a pipe and returns what it wrote.
std::string captureLogLine(const std::string& program, const std::string& text) {
    int fds[2];
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "no pipe";
        return "";
    }
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    UniqueFd savedStderr(::dup(STDERR_FILENO));
    ::dup2(writeEnd.get(), STDERR_FILENO);
    logLine(program.c_str(), "%s", text.c_str());
    ::dup2(savedStderr.get(), STDERR_FILENO);
    writeEnd.reset();
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(readEnd.get(), buffer, sizeof buffer)) > 0;) {
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

TEST(LogLineTest, OneLineCutToTheLimitWhateverTheLengths) {
    const size_t kText = kMaxLogLine - 1;  // the newline takes the last byte
    const struct {
        std::string program;
        std::string text;
        std::string expected;
    } cases[] = {
            {"prog", "hello 7", "prog: hello 7\n"},
            {"prog", "", "prog: \n"},
            {"prog", std::string(kText - 6, 'm'), "prog: " + std::string(kText - 6, 'm') + "\n"},
            {"prog", std::string(kText - 5, 'm'), "prog: " + std::string(kText - 6, 'm') + "\n"},
            {"prog", std::string(5000, 'm'), "prog: " + std::string(kText - 6, 'm') + "\n"},
            // A program name as long as the line, or longer, leaves no room
            // for the text; the line is still whole and within the buffer.
            {std::string(kText - 2, 'p'), "text", std::string(kText - 2, 'p') + ": \n"},
            {std::string(kText - 1, 'p'), "text", std::string(kText - 1, 'p') + ":\n"},
            {std::string(kText, 'p'), "text", std::string(kText, 'p') + "\n"},
            {std::string(5000, 'p'), "text", std::string(kText, 'p') + "\n"},
    };
    for (const auto& c : cases) {
        std::string line = captureLogLine(c.program, c.text);
        EXPECT_EQ(line, c.expected)
                << c.program.size() << "-byte program, " << c.text.size() << "-byte text";
    }
}

}  // namespace

// A name goes into a log line as it is only when every character of it is
// shown as itself; otherwise byte by byte, so it cannot break the line.
TEST(LogTest, NamesFromOutside) {
    const struct {
        const char* name;
        const char* shown;
    } cases[] = {
            {"alpha", "alpha"},
            {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
            {"tab\there", "tab\\x09here"},
            {"a\nkestle-serve: forged", "a\\x0akestle-serve: forged"},
            {"evil\xe2\x80\xae", "evil\\xe2\\x80\\xae"},
            {"\xff", "\\xff"},
            {"", "\"\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(loggedName(c.name), c.shown) << c.name;
    }
}

}  // namespace kestle
