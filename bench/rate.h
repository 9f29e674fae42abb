// What the call-rate programs share: start N client processes, let them
// all go at once, and time them until the last one is done.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace bench {

// A small payload for one call: 44 bytes, so that a kestle frame of it
// (a 20-byte header) is 64 bytes on the wire, as in the other figures.
inline constexpr size_t kCallPayload = 44;

inline double nowMicros() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// A whole decimal number from 1 to max, or 0.
inline long positive(const char* text, long max) {
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value >= 1 && value <= max ? value : 0;
}

// The words "CALLS CLIENTS..." that every rate program takes, from
// argv[first] on: calls per client process (up to 100,000,000), then one or
// more numbers of client processes (up to 1,024 each). False for anything
// else.
inline bool parseRateArgs(int argc, char** argv, int first, long* calls,
                          std::vector<long>* clients) {
    if (argc < first + 2) {
        return false;
    }
    *calls = positive(argv[first], 100000000);
    clients->clear();
    for (int i = first + 1; i < argc; ++i) {
        clients->push_back(positive(argv[i], 1024));
        if (clients->back() == 0) {
            return false;
        }
    }
    return *calls != 0;
}

// Forks `clients` processes. Client i calls connect(i), which sets up its
// own connections and returns a callable making one call (true when it
// went well), or an empty one on failure; says it is ready; waits until every
// client is; then makes `calls` calls. Returns the calls per second of all
// of them together, from the moment they go to the end of the last one,
// or a negative value when a client failed.
template <typename Connect>
double callRate(long clients, long calls, Connect connect) {
    int ready[2], go[2];
    if (::pipe2(ready, O_CLOEXEC) < 0 || ::pipe2(go, O_CLOEXEC) < 0) {
        return -1;
    }
    std::vector<pid_t> children;
    for (long i = 0; i < clients; ++i) {
        pid_t pid = ::fork();
        if (pid < 0) {
            break;
        }
        if (pid == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            auto call = connect(i);
            char byte = call ? 'r' : 'f';
            if (::write(ready[1], &byte, 1) != 1 || !call) {
                ::_exit(1);
            }
            // The starting gun: the parent closes its end.
            while (::read(go[0], &byte, 1) < 0 && errno == EINTR) {
            }
            for (long k = 0; k < calls; ++k) {
                if (!call()) {
                    ::_exit(1);
                }
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    ::close(ready[1]);
    ::close(go[0]);
    bool ok = static_cast<long>(children.size()) == clients;
    for (size_t got = 0; ok && got < children.size();) {
        pollfd p{ready[0], POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0) {
            ok = false;
            break;
        }
        char byte;
        ssize_t n = ::read(ready[0], &byte, 1);
        ok = n == 1 && byte == 'r';
        ++got;
    }
    const double start = nowMicros();
    ::close(go[1]);
    for (pid_t pid : children) {
        if (!ok) {
            ::kill(pid, SIGKILL);
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    const double seconds = (nowMicros() - start) / 1e6;
    ::close(ready[0]);
    return ok && seconds > 0 ? static_cast<double>(clients * calls) / seconds : -1;
}

// Runs callRate for each client count and prints one line per count:
// "CLIENTS CALLS_PER_SECOND". Exits 1 at the first failure.
template <typename Connect>
int printRates(const char* program, const std::vector<long>& clientCounts, long calls,
               Connect connect) {
    for (long clients : clientCounts) {
        double rate = callRate(clients, calls, connect);
        if (rate < 0) {
            std::fprintf(stderr, "%s: a client with %ld clients failed\n", program, clients);
            return 1;
        }
        std::printf("%ld %.0f\n", clients, rate);
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace bench
