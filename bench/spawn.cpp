// bench-spawn: times whole runs of programs, the way a shell loop runs them.
//
// usage: bench-spawn [--runs N] [--warmup N] [--max-seconds S]
//                    @LABEL PROGRAM ARGS... [@LABEL PROGRAM ARGS...]...
//
// A label may name the exit status its runs are to end with, as
// @LABEL=STATUS (0 when not given): a run that finds no daemon ends with
// its own status, and that is the run to time.
// The commands take turns, one run each per round, so a change of clock
// speed or load during the measurement touches all of them alike and their
// ratios stay fair. Each run is posix_spawn to the end of wait4, with
// standard input, output and error on /dev/null. After --warmup rounds that
// are not counted, it does --runs rounds, fewer when --max-seconds has gone
// by (at least 3). For each command it prints one line:
//   LABEL RUNS MEDIAN_US Q1_US Q3_US MIN_US MAXRSS_KB
// MAXRSS_KB is the peak resident set (wait4's ru_maxrss) of one more run
// per command, made with fork and execve: after posix_spawn the kernel
// would count the spawner's whole resident set into it, after fork only the
// few private pages the child inherits. This program is linked statically
// and stays small so that those are few. Exits 1 when any run does not
// exit with its command's status.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace {

struct Command {
    const char* label;
    std::vector<char*> argv;
    std::vector<double> micros;
    long maxRssKb = 0;
    int failures = 0;
    int expected = 0;  // the exit status of a good run
};

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    double at = q * static_cast<double>(v.size() - 1);
    size_t low = static_cast<size_t>(at);
    size_t high = std::min(low + 1, v.size() - 1);
    return v[low] + (v[high] - v[low]) * (at - static_cast<double>(low));
}

// One run: wall time in microseconds, or a negative value when it failed.
double runOnce(Command& command, posix_spawn_file_actions_t* actions) {
    double start = now();
    pid_t pid;
    if (posix_spawnp(&pid, command.argv[0], actions, nullptr, command.argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    double elapsed = now() - start;
    return WIFEXITED(status) && WEXITSTATUS(status) == command.expected ? elapsed : -1;
}

// The untimed run for the peak resident set; false when it failed.
bool measureRss(Command& command) {
    pid_t pid = fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execvp(command.argv[0], command.argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    command.maxRssKb = usage.ru_maxrss;
    return WIFEXITED(status) && WEXITSTATUS(status) == command.expected;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 100;
    int warmup = 5;
    double maxSeconds = 60;
    std::vector<Command> commands;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '@') {
            commands.push_back(Command{argv[i] + 1, {}, {}});
            if (char* mark = std::strchr(argv[i], '='); mark != nullptr) {
                *mark = '\0';
                commands.back().expected = std::atoi(mark + 1);
            }
        } else if (!commands.empty()) {
            commands.back().argv.push_back(argv[i]);
        } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--warmup") == 0 && i + 1 < argc) {
            warmup = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--max-seconds") == 0 && i + 1 < argc) {
            maxSeconds = std::atof(argv[++i]);
        } else {
            std::fprintf(stderr, "bench-spawn: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (commands.empty() || runs < 1) {
        std::fputs(
                "usage: bench-spawn [--runs N] [--warmup N] [--max-seconds S] @LABEL PROGRAM"
                " ARGS... ...\n",
                stderr);
        return 2;
    }
    for (Command& command : commands) {
        if (command.argv.empty()) {
            std::fprintf(stderr, "bench-spawn: no program for @%s\n", command.label);
            return 2;
        }
        command.argv.push_back(nullptr);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    for (int round = 0; round < warmup; ++round) {
        for (Command& command : commands) {
            if (runOnce(command, &actions) < 0) {
                ++command.failures;
            }
        }
    }
    double deadline = now() + maxSeconds * 1e6;
    for (int round = 0; round < runs; ++round) {
        if (round >= 3 && now() > deadline) {
            break;
        }
        for (Command& command : commands) {
            double micros = runOnce(command, &actions);
            if (micros < 0) {
                ++command.failures;
            } else {
                command.micros.push_back(micros);
            }
        }
    }

    for (Command& command : commands) {
        if (!measureRss(command)) {
            ++command.failures;
        }
    }

    int status = 0;
    for (Command& command : commands) {
        if (command.failures > 0 || command.micros.empty()) {
            std::fprintf(stderr, "bench-spawn: %s: %d runs failed\n", command.label,
                         command.failures);
            status = 1;
            continue;
        }
        std::printf("%s %zu %.1f %.1f %.1f %.1f %ld\n", command.label, command.micros.size(),
                    quantile(command.micros, 0.5), quantile(command.micros, 0.25),
                    quantile(command.micros, 0.75),
                    *std::min_element(command.micros.begin(), command.micros.end()),
                    command.maxRssKb);
    }
    return status;
}
