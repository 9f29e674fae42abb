// The connect floor's server: on a Unix stream socket, answers each
// connection's one 64-byte request with 64 bytes and closes it. Blocking
// and sequential, the least a server can do per client.
//
// usage: bench-floor-server PATH
// Prints "ready" once listening; exits after kIdleMs without a client, so a
// run that dies without cleaning up leaves nothing behind for long.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bench/floor_io.h"

namespace {

using bench::kMessage;
using bench::readAll;

constexpr int kIdleMs = 10 * 60 * 1000;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: bench-floor-server PATH\n", stderr);
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(argv[1]) >= sizeof addr.sun_path) {
        std::fputs("bench-floor-server: path too long\n", stderr);
        return 2;
    }
    std::strcpy(addr.sun_path, argv[1]);
    ::unlink(argv[1]);
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
        ::listen(listener, SOMAXCONN) < 0) {
        std::perror("bench-floor-server");
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    char buffer[kMessage];
    for (;;) {
        pollfd p{listener, POLLIN, 0};
        int ready = ::poll(&p, 1, kIdleMs);
        if (ready == 0) {
            break;
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        if (readAll(client, buffer, kMessage)) {
            ssize_t ignored = ::write(client, buffer, kMessage);
            (void)ignored;
        }
        ::close(client);
    }
    ::unlink(argv[1]);
    return 0;
}
