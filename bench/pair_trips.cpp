// The listing's floor: a fresh process that makes COUNT round trips of 64
// bytes over a socket pair with a child it forks, which echoes them. Timed
// as a whole next to `tovik list`, it gives the cost of two round trips
// between two processes per listed service, start-up included as it is in
// the listing's time.
//
// usage: bench-pair-trips COUNT
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "bench/floor_io.h"

namespace {

using bench::kMessage;
using bench::readAll;
using bench::roundTrip;

}  // namespace

int main(int argc, char** argv) {
    long count = argc == 2 ? std::atol(argv[1]) : 0;
    if (count <= 0) {
        return 2;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) {
        return 1;
    }
    char buffer[kMessage] = "request";
    pid_t child = ::fork();
    if (child < 0) {
        return 1;
    }
    if (child == 0) {
        ::close(pair[0]);
        while (readAll(pair[1], buffer, kMessage) &&
               ::write(pair[1], buffer, kMessage) == static_cast<ssize_t>(kMessage)) {
        }
        ::_exit(0);
    }
    ::close(pair[1]);
    bool ok = true;
    for (long i = 0; i < count && ok; ++i) {
        ok = roundTrip(pair[0], buffer);
    }
    ::close(pair[0]);
    int status;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return ok ? 0 : 1;
}
