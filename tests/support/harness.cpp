#include "tests/support/harness.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace kestle::test {

namespace {

// Daemons that fork into the background are re-parented to us, so they can
// be reaped and never linger as zombies of an unknown parent.
const bool gSubreaper = [] { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }();

// A test process killed from outside (a test runner's timeout) runs no
// destructor, so a janitor process keeps the PIDs of every daemon started
// and kills them once this process is gone: it sees the end of its pipe.
int janitorPipe() {
    static int writeEnd = [] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) < 0) {
            return -1;
        }
        pid_t janitor = ::fork();
        if (janitor < 0) {
            return -1;
        }
        if (janitor == 0) {
            ::close(fds[1]);
            ::setsid();  // outlives a kill of the test's process group
            // A PID comes in when a daemon starts and goes out, negated,
            // when the test stops it, so a PID reused later is never hit.
            // No allocation after fork: plain arrays only.
            static pid_t pids[65536];
            size_t count = 0;
            pid_t pid;
            for (;;) {
                ssize_t n = ::read(fds[0], &pid, sizeof pid);
                if (n < 0 && errno == EINTR) {
                    continue;  // a signal is not the test's end
                }
                if (n != static_cast<ssize_t>(sizeof pid)) {
                    break;
                }
                if (pid > 0 && count < std::size(pids)) {
                    pids[count++] = pid;
                }
                for (size_t i = 0; pid < 0 && i < count; ++i) {
                    if (pids[i] == -pid) {
                        pids[i] = pids[--count];
                        break;
                    }
                }
            }
            for (size_t i = 0; i < count; ++i) {
                ::kill(pids[i], SIGKILL);
            }
            ::_exit(0);
        }
        ::close(fds[0]);
        return fds[1];
    }();
    return writeEnd;
}

// A positive PID to remember, a negated one to forget.
void tellJanitor(pid_t pid) {
    int fd = janitorPipe();
    if (fd >= 0) {
        while (::write(fd, &pid, sizeof pid) < 0 && errno == EINTR) {
        }
    }
}

int decodeStatus(int raw) {
    if (WIFEXITED(raw)) {
        return WEXITSTATUS(raw);
    }
    if (WIFSIGNALED(raw)) {
        return 128 + WTERMSIG(raw);
    }
    return -1;
}

// Waits for a child, polling, with a bound. Returns its status or -1.
int waitChild(pid_t pid, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int raw = 0;
        pid_t got = ::waitpid(pid, &raw, WNOHANG);
        if (got == pid) {
            return decodeStatus(raw);
        }
        if (got < 0 && errno != EINTR) {
            return -1;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return -2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Waits, with a bound, until a process has ended, without reaping it, so
// that its PID cannot be reused until the caller reaps it. True when it
// ended (or is no child of ours and has gone).
bool waitEnded(pid_t pid, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        siginfo_t info{};
        int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (r == 0 && info.si_pid == pid) {
            return true;
        }
        if (r < 0 && errno == ECHILD && ::kill(pid, 0) < 0 && errno == ESRCH) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Reaps a child that has ended; its status, or -1.
int reap(pid_t pid) {
    int raw = 0;
    pid_t got;
    do {
        got = ::waitpid(pid, &raw, WNOHANG);
    } while (got < 0 && errno == EINTR);
    return got == pid ? decodeStatus(raw) : -1;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const Result& r) {
    return os << "status " << r.status << "\n--- stdout ---\n"
              << r.out << "\n--- stderr ---\n"
              << r.err;
}

namespace {

// The first program under test uid 65534 cannot run, or "" when it can
// run them all; "not root" when the test cannot become it.
const std::string& otherUserBlockedBy() {
    static const std::string blocked = [] {
        if (::geteuid() != 0) {
            return std::string("not root");
        }
        for (const char* binary : {tovikBinary(), directoryBinary(), serveBinary()}) {
            pid_t child = ::fork();
            if (child == 0) {
                const bool runs = ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 &&
                                  ::setuid(65534) == 0 && ::access(binary, X_OK) == 0;
                ::_exit(runs ? 0 : 1);
            }
            int status = 0;
            if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
                WEXITSTATUS(status) != 0) {
                return "uid 65534 cannot run " + std::string(binary);
            }
        }
        return std::string();
    }();
    return blocked;
}

}  // namespace

bool asOtherUsers() {
    return otherUserBlockedBy().empty();
}

std::string otherUsersMissing() {
    return otherUserBlockedBy().empty() ? "" : " (" + otherUserBlockedBy() + ")";
}

const char* tovikBinary() {
    return TOVIK_BIN;
}
const char* directoryBinary() {
    return KESTLE_DIRECTORY_BIN;
}
const char* serveBinary() {
    return KESTLE_SERVE_BIN;
}
const char* helperBinary() {
    return NAME_HELPER_BIN;
}
const char* watcherBinary() {
    return NAME_WATCHER_BIN;
}

Result run(const std::vector<std::string>& argv, const RunOptions& options) {
    (void)gSubreaper;
    Result result;
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) < 0 || ::pipe2(errPipe, O_CLOEXEC) < 0) {
        return result;
    }
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
        envStrings.emplace_back(*e);
    }
    for (const std::string& extra : options.env) {
        std::string name = extra.substr(0, extra.find('=') + 1);
        std::erase_if(envStrings, [&](const std::string& s) { return s.rfind(name, 0) == 0; });
        envStrings.push_back(extra);
    }
    std::vector<char*> envp, args;
    for (std::string& s : envStrings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argCopy = argv;
    for (std::string& s : argCopy) {
        args.push_back(s.data());
    }
    args.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::dup2(errPipe[1], STDERR_FILENO);
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
        if (options.uid != 0 && ::geteuid() == 0) {
            if (::setgroups(0, nullptr) < 0 || ::setgid(options.uid) < 0 ||
                ::setuid(options.uid) < 0) {
                ::_exit(126);
            }
        }
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    result.pid = pid;
    // Read until both pipes close or the child has exited: a program that
    // forks into the background leaves its pipes open in the daemon.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeoutMs);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    int status = -1;
    bool exited = false;
    while (open > 0) {
        if (!exited) {
            int raw = 0;
            if (::waitpid(pid, &raw, WNOHANG) == pid) {
                status = decodeStatus(raw);
                exited = true;
                for (auto& f : fds) {
                    if (f.fd >= 0) {
                        ::fcntl(f.fd, F_SETFL, O_NONBLOCK);
                    }
                }
            }
        }
        if (!exited && std::chrono::steady_clock::now() > deadline) {
            break;
        }
        int ready = exited ? 2 : ::poll(fds, 2, 5);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 ||
                (!exited && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)) {
                continue;
            }
            char buffer[65536];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& f : fds) {
        if (f.fd >= 0) {
            ::close(f.fd);
        }
    }
    if (!exited) {
        // Both pipes closed first: the child is exiting or has exited.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
        status = waitChild(pid, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        exited = status != -2;
    }
    if (!exited) {
        ::kill(pid, SIGKILL);
        waitChild(pid, 5000);
        result.status = -2;
        result.err += "\n[timed out]";
        return result;
    }
    result.status = status;
    return result;
}

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "kestle-test-XXXXXX").string();
    char* made = ::mkdtemp(templ.data());
    mPath = made != nullptr ? made : "";
}

TempDir::~TempDir() {
    if (!mPath.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(mPath, ignored);
    }
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool waitFor(const std::function<bool()>& pred, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

Platform::Platform(const std::vector<std::string>& directoryArgs, bool start)
    : mSocket(mDir.file("directory")) {
    if (start) {
        mDirectoryPid = startDirectory(directoryArgs);
    }
}

Platform::~Platform() {
    // Services first, so that the directory sees them go.
    for (auto it = mStarted.rbegin(); it != mStarted.rend(); ++it) {
        if (*it != mDirectoryPid) {
            stop(*it, SIGKILL);
        }
    }
    for (pid_t pid : mStarted) {
        if (pid == mDirectoryPid) {
            stop(pid, SIGTERM);
        }
    }
}

namespace {

pid_t startDaemon(const std::vector<std::string>& argv, const RunOptions& options,
                  Result* failure) {
    janitorPipe();  // before the daemon exists, so it never inherits the pipe
    Result r = run(argv, options);
    pid_t pid = -1;
    if (r.status == 0) {
        pid = static_cast<pid_t>(std::atoi(r.out.c_str()));
    }
    if (pid > 0) {
        tellJanitor(pid);
    }
    if (pid <= 0 && failure != nullptr) {
        *failure = r;
    }
    return pid > 0 ? pid : -1;
}

}  // namespace

pid_t Platform::startDirectory(const std::vector<std::string>& extraArgs) {
    std::vector<std::string> argv = {directoryBinary(), "--daemon", "--socket", mSocket};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    // The daemon's log goes to a file: its stderr outlives the starting process.
    std::string log = mDir.file("directory.log");
    std::vector<std::string> shell = {"/bin/sh", "-c", "exec \"$@\" 2>>" + log, "sh"};
    shell.insert(shell.end(), argv.begin(), argv.end());
    Result failure;
    pid_t pid = startDaemon(shell, {}, &failure);
    if (pid > 0) {
        mStarted.push_back(pid);
        mDirectoryPid = pid;
    }
    return pid;
}

pid_t Platform::serve(const std::vector<std::string>& args, Result* failure,
                      const RunOptions& options) {
    std::string log = mDir.file("serve.log");
    std::vector<std::string> argv = {"/bin/sh", "-c",          "exec \"$@\" 2>>" + log,
                                     "sh",      serveBinary(), "--daemon",
                                     "--log",   logPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions withEnv = options;
    withEnv.env.push_back(env());
    pid_t pid = startDaemon(argv, withEnv, failure);
    if (pid > 0) {
        mStarted.push_back(pid);
    } else if (failure != nullptr) {
        failure->err += readFile(log);
    }
    return pid;
}

Result Platform::tovik(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {tovikBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, {.env = {env()}});
}

std::string Platform::log() const {
    return readFile(logPath());
}
std::string Platform::directoryLog() const {
    return readFile(mDir.file("directory.log"));
}

void Platform::stop(pid_t pid, int signal) {
    if (pid <= 0) {
        return;
    }
    bool sent = ::kill(pid, signal) == 0;
    if (sent && signal != SIGTERM && signal != SIGKILL) {
        return;  // still running (SIGSTOP, SIGCONT...): still ours to stop
    }
    if (sent && !waitEnded(pid, 5000)) {
        ::kill(pid, SIGKILL);
        waitEnded(pid, 5000);
    }
    // Forgotten whatever happened: the process is gone, or kill could not
    // reach it, or it has had the SIGKILL the janitor would send. Before
    // reaping, so that its PID cannot have been reused meanwhile.
    forget(pid);
    reap(pid);
}

int Platform::wait(pid_t pid, int timeoutMs) {
    if (pid <= 0 || !waitEnded(pid, timeoutMs)) {
        return -2;
    }
    forget(pid);
    return reap(pid);
}

void Platform::forget(pid_t pid) {
    tellJanitor(-pid);
    std::erase(mStarted, pid);
}

}  // namespace kestle::test
