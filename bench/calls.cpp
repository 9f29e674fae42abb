// Calls to a kestle host from other processes, through the library.
//
// usage: bench-calls rate NAME CALLS CLIENTS...
//            For each count of client processes, each with its own
//            connection to the host of NAME making CALLS calls of 44 bytes
//            to it, prints "CLIENTS CALLS_PER_SECOND".
//        bench-calls latency FAST SLOW LOG CALLS ROUNDS
//            FAST and SLOW are services of one host, SLOW one that sleeps
//            (--delay) before it answers, and LOG that host's --log file.
//            In each of ROUNDS rounds: up to CALLS calls to FAST with the
//            host idle, and up to CALLS more while another process's call
//            to SLOW sleeps in its handler (each phase bounded at 0.8 s;
//            idle first in even rounds, last in odd ones).
//            Prints "idle MEDIAN_US" and "busy MEDIAN_US" over all rounds.
//
// The directory is the one at $KESTLE_DIRECTORY.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/rate.h"
#include "kestle/IServiceDirectory.h"
#include "kestle/objects/directory_client.h"

namespace {

using namespace kestle;

constexpr double kPhaseMicros = 800000;
constexpr long kWarmup = 100;

Parcel payload() {
    Parcel data;
    for (size_t i = 0; i < bench::kCallPayload / 4; ++i) {
        data.writeInt32(static_cast<int32_t>(i));
    }
    return data;
}

bool call(const sp<IKestle>& service, const Parcel& data) {
    Parcel reply;
    return service->invoke(1, data, &reply, 0) == OK && reply.dataSize() == data.dataSize();
}

sp<IKestle> find(const char* name) {
    sp<IServiceDirectory> directory = connectDirectory(directoryPath());
    sp<IKestle> service = directory != nullptr ? directory->findService(String16(name)) : nullptr;
    if (service == nullptr) {
        std::fprintf(stderr, "bench-calls: cannot find %s\n", name);
    }
    return service;
}

int rate(const char* name, long calls, const std::vector<long>& clients) {
    // Held by each client process for its whole run.
    static sp<IKestle> service;
    static Parcel data;
    return bench::printRates("bench-calls", clients, calls, [name](long) -> std::function<bool()> {
        service = find(name);
        if (service == nullptr) {
            return nullptr;
        }
        data = payload();
        return [] { return call(service, data); };
    });
}

// Lines in the host's log for a call to `name` with code 1.
size_t loggedCalls(const std::string& log, const char* name) {
    std::string text;
    int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    const std::string head = std::string(name) + " 0x00000001 ";
    size_t count = 0;
    for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
        if (text.compare(at, head.size(), head) == 0) {
            ++count;
        }
        if (text.find('\n', at) == std::string::npos) {
            break;
        }
    }
    return count;
}

// Calls that are not counted: the phases come after different waits, and a
// CPU that has gone idle meanwhile answers its first calls late.
bool warmUp(const sp<IKestle>& fast, const Parcel& data) {
    for (long i = 0; i < kWarmup; ++i) {
        if (!call(fast, data)) {
            return false;
        }
    }
    return true;
}

// Calls FAST up to `calls` times within kPhaseMicros, adding each latency.
bool phase(const sp<IKestle>& fast, const Parcel& data, long calls, std::vector<double>* out) {
    const double start = bench::nowMicros();
    for (long i = 0; i < calls && bench::nowMicros() - start < kPhaseMicros; ++i) {
        const double before = bench::nowMicros();
        if (!call(fast, data)) {
            return false;
        }
        out->push_back(bench::nowMicros() - before);
    }
    return true;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

int latency(const char* fastName, const char* slowName, const std::string& log, long calls,
            long rounds) {
    sp<IKestle> fast = find(fastName);
    if (fast == nullptr) {
        return 1;
    }
    const Parcel data = payload();
    std::vector<double> idle, busy;
    for (long round = 0; round < rounds; ++round) {
        // Idle first in even rounds, last in odd ones, so that neither phase
        // always comes after the same thing.
        const bool idleFirst = round % 2 == 0;
        if (idleFirst && !(warmUp(fast, data) && phase(fast, data, calls, &idle))) {
            std::fputs("bench-calls: a call failed\n", stderr);
            return 1;
        }
        // Warmed before the slow call starts, which a host serving one call
        // at a time would make the warm-up wait for.
        if (!warmUp(fast, data)) {
            std::fputs("bench-calls: a call failed\n", stderr);
            return 1;
        }
        const size_t before = loggedCalls(log, slowName);
        pid_t sleeper = ::fork();
        if (sleeper == 0) {
            // Its own process, so its own link to the host.
            sp<IKestle> slow = find(slowName);
            ::_exit(slow != nullptr && call(slow, data) ? 0 : 1);
        }
        if (sleeper < 0) {
            return 1;
        }
        // The host logs a call before its handler sleeps.
        const double waitStart = bench::nowMicros();
        while (loggedCalls(log, slowName) == before && bench::nowMicros() - waitStart < 5e6) {
            ::usleep(200);
        }
        bool ok = loggedCalls(log, slowName) > before && phase(fast, data, calls, &busy);
        int status = 0;
        while (::waitpid(sleeper, &status, 0) < 0 && errno == EINTR) {
        }
        if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fputs("bench-calls: the slow call did not go through\n", stderr);
            return 1;
        }
        if (!idleFirst && !(warmUp(fast, data) && phase(fast, data, calls, &idle))) {
            std::fputs("bench-calls: a call failed\n", stderr);
            return 1;
        }
    }
    std::printf("idle %.2f\nbusy %.2f\n", median(idle), median(busy));
    return 0;
}

int usage() {
    std::fputs(
            "usage: bench-calls rate NAME CALLS CLIENTS...\n"
            "       bench-calls latency FAST SLOW LOG CALLS ROUNDS\n",
            stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::strcmp(argv[1], "rate") == 0) {
        long calls;
        std::vector<long> clients;
        if (!bench::parseRateArgs(argc, argv, 3, &calls, &clients)) {
            return usage();
        }
        return rate(argv[2], calls, clients);
    }
    if (argc == 7 && std::strcmp(argv[1], "latency") == 0) {
        const long calls = bench::positive(argv[5], 100000000);
        const long rounds = bench::positive(argv[6], 1000);
        if (calls == 0 || rounds == 0) {
            return usage();
        }
        return latency(argv[2], argv[3], argv[4], calls, rounds);
    }
    return usage();
}
