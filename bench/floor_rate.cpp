// The call rate's floor: N client processes, each making 64-byte round
// trips over a socket pair with a thread of its own in one server process
// that echoes them. No framing, no dispatch, no sharing between clients:
// what this machine allows for N callers of one process.
//
// usage: bench-floor-rate CALLS CLIENTS...
// For each count, prints "CLIENTS ROUND_TRIPS_PER_SECOND".
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "bench/floor_io.h"
#include "bench/rate.h"

namespace {

using bench::kMessage;

// One server process, one echoing thread per pair; the threads end when
// their clients close the other ends.
pid_t startServer(const std::vector<int>& ends, const std::vector<int>& clientEnds) {
    pid_t pid = ::fork();
    if (pid != 0) {
        return pid;
    }
    for (int fd : clientEnds) {
        ::close(fd);
    }
    std::vector<std::thread> threads;
    for (int fd : ends) {
        threads.emplace_back([fd] {
            char buffer[kMessage];
            while (bench::readAll(fd, buffer, kMessage) &&
                   ::write(fd, buffer, kMessage) == static_cast<ssize_t>(kMessage)) {
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    long calls;
    std::vector<long> counts;
    if (!bench::parseRateArgs(argc, argv, 1, &calls, &counts)) {
        std::fputs("usage: bench-floor-rate CALLS CLIENTS...\n", stderr);
        return 2;
    }
    for (const long clients : counts) {
        std::vector<int> serverEnds, clientEnds;
        for (long i = 0; i < clients; ++i) {
            int pair[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) {
                std::perror("bench-floor-rate");
                return 1;
            }
            clientEnds.push_back(pair[0]);
            serverEnds.push_back(pair[1]);
        }
        pid_t server = startServer(serverEnds, clientEnds);
        for (int fd : serverEnds) {
            ::close(fd);
        }
        double rate =
                server < 0 ? -1
                           : bench::callRate(clients, calls, [&](long i) -> std::function<bool()> {
                                 int fd = clientEnds[static_cast<size_t>(i)];
                                 return [fd] {
                                     static char buffer[kMessage] = "request";
                                     return bench::roundTrip(fd, buffer);
                                 };
                             });
        for (int fd : clientEnds) {
            ::close(fd);
        }
        int status;
        while (server > 0 && ::waitpid(server, &status, 0) < 0 && errno == EINTR) {
        }
        if (rate < 0) {
            std::fputs("bench-floor-rate: a client failed\n", stderr);
            return 1;
        }
        std::printf("%ld %.0f\n", clients, rate);
        std::fflush(stdout);
    }
    return 0;
}
