// The library's sockets stay off descriptors 0-2 in a program that started
// with them closed: a socket there would take the program's output.
#include "kestle/base/standard_fds.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "kestle/wire/address.h"
#include "kestle/wire/frame.h"

namespace kestle {
namespace {

// Runs `check` in a child with 0, 1 and 2 closed; true when it held.
bool holdsWithStandardDescriptorsClosed(const std::function<bool()>& check) {
    pid_t pid = ::fork();
    if (pid == 0) {
        for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
            ::close(fd);
        }
        ::_exit(check() ? 0 : 1);
    }
    int raw = 0;
    return pid > 0 && ::waitpid(pid, &raw, 0) == pid && WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
}

TEST(StandardDescriptors, TheLibrarysSocketsStayAboveThem) {
    char folder[] = "/tmp/kestle-fds-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/listen";
    UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(listening.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listening.get(), 4), 0);

    const struct {
        const char* what;
        std::function<bool()> check;
    } cases[] = {
            {"a connection it makes", [&] { return connectUnix(path.c_str(), 5000).get() > 2; }},
            {"a descriptor it receives",
             [] {
                 int pair[2];  // 0 and 1: the lowest free
                 if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
                     return false;
                 }
                 FrameStream out(UniqueFd(pair[0]), false);
                 FrameStream in(UniqueFd(pair[1]), true);
                 // Sent and closed here, so 2 is the lowest free as it comes.
                 UniqueFd passed(::open("/dev/null", O_RDONLY | O_CLOEXEC));
                 const uint8_t payload[4] = {};
                 Frame frame;
                 bool got = false;
                 return out.send(FrameHeader::reply(OK, 1, sizeof payload), payload,
                                 std::move(passed)) == OK &&
                        in.receive() == OK && in.next(&frame, &got) == OK && got &&
                        frame.fd.get() > 2;
             }},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(holdsWithStandardDescriptorsClosed(c.check)) << c.what;
    }
    ::unlink(path.c_str());
    ::rmdir(folder);
}

}  // namespace
}  // namespace kestle
