// The tool's handling of an arbitrary command line, run through tovikMain
// in this process against a real private directory.
//
// Once per process a kestle-directory and a kestle-serve with a few
// services are started on a socket in a temporary folder; they die with
// this process. Each input is split on NUL bytes into the words after
// "tovik" (at most kMaxWords). Standard output and error are captured
// during the run and checked: the exit status is 0 or 10 (the directory is
// always there, so never 20), and no control byte other than newline and tab
// is written unless the command line itself held it, so nothing a service
// sends (one service's interface name holds an escape sequence) can reach
// the terminal raw. Both daemons must still be alive afterwards.
//
// The paths of the programs come from KESTLE_DIRECTORY_BIN and
// KESTLE_SERVE_BIN when set, otherwise from the build.
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frontend/run_state.h"
#include "fuzz/support.h"
#include "kestle/IServiceDirectory.h"
#include "kestle/objects/connection.h"

namespace {

constexpr size_t kMaxWords = 32;

// What kestle-serve hosts, each a name and its options: echo under a
// short and a long name, the other reply kinds, a service without an
// interface name, one whose interface query fails, and one whose interface
// name would steer a terminal.
const std::vector<std::vector<std::string>> kServices = {
        {"echo", "--interface", "fuzz.IEcho"},
        {"e", "--interface", "e"},
        {"empty", "--interface", "fuzz.IEmpty", "--reply", "empty"},
        {"status", "--interface", "fuzz.IStatus", "--reply", "status:7"},
        {"nameless"},
        {"refuses", "--query-status", "-3"},
        {"\xc3\xa9t\xc3\xa9", "--interface", "fuzz.\xe2\x82\xac"},
        {"steer", "--interface", "fuzz.\x1b[2J\x07\xc2\x9b[31m"},
};

struct Daemon {
    pid_t pid = -1;
    std::string name;
};

std::vector<Daemon> gDaemons;
std::string gDir;
int gNull = -1;
int gCapture = -1;  // a memory file that takes fds 1 and 2 during a run
int gSavedOut = -1, gSavedErr = -1;

const char* programPath(const char* variable, const char* built) {
    const char* path = std::getenv(variable);
    return path != nullptr && path[0] != '\0' ? path : built;
}

void sleepMs(long ms) {
    timespec wait{0, ms * 1000000L};
    nanosleep(&wait, nullptr);
}

// Runs argv in the background with its output in a log file in gDir. It
// gets SIGTERM when this process dies, however that happens.
pid_t spawn(const std::vector<std::string>& args, const char* name) {
    std::string log = gDir + "/" + name + ".log";
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    FUZZ_CHECK(pid >= 0, "fork");
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) {
            ::_exit(1);
        }
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
        }
        std::vector<char*> argv;
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    gDaemons.push_back({pid, name});
    return pid;
}

void checkDaemonsAlive() {
    for (const Daemon& d : gDaemons) {
        int status;
        if (::waitpid(d.pid, &status, WNOHANG) != 0) {
            // The folder goes with the scratch dir, so show the log now.
            std::string log;
            int fd = ::open((gDir + "/" + d.name + ".log").c_str(), O_RDONLY | O_CLOEXEC);
            char buffer[4096];
            ssize_t n;
            while (fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0) {
                log.append(buffer, static_cast<size_t>(n));
            }
            if (fd >= 0) {
                ::close(fd);
            }
            if (log.size() > 8192) {
                log.erase(0, log.size() - 8192);
            }
            kestle::fuzz::report("== the log of " + d.name + ":\n" + log);
            std::string what = d.name + " died";
            kestle::fuzz::checkFailed(__FILE__, __LINE__, what.c_str());
        }
    }
}

void stopDaemons() {
    // Last started, first stopped: the host before its directory.
    for (auto it = gDaemons.rbegin(); it != gDaemons.rend(); ++it) {
        ::kill(it->pid, SIGTERM);
        int status;
        ::waitpid(it->pid, &status, 0);
    }
    gDaemons.clear();
}

void startPlatform() {
    gDir = kestle::fuzz::makeTempDir("kestle-tovik-fuzz");
    std::string socket = gDir + "/directory";
    ::setenv("KESTLE_DIRECTORY", socket.c_str(), 1);
    spawn({programPath("KESTLE_DIRECTORY_BIN", KESTLE_DIRECTORY_BIN), "--socket", socket},
          "kestle-directory");
    std::atexit(stopDaemons);
    bool listening = false;
    for (int i = 0; i < 500 && !listening; ++i) {
        listening = kestle::connectUnix(socket.c_str()).valid();
        if (!listening) {
            checkDaemonsAlive();
            sleepMs(10);
        }
    }
    FUZZ_CHECK(listening, "kestle-directory does not listen");

    std::vector<std::string> serve = {programPath("KESTLE_SERVE_BIN", KESTLE_SERVE_BIN)};
    for (const std::vector<std::string>& service : kServices) {
        serve.push_back("--service");
        serve.insert(serve.end(), service.begin(), service.end());
    }
    spawn(serve, "kestle-serve");
    // The same handle serves the tool's runs later.
    kestle::sp<kestle::IServiceDirectory> directory = kestle::defaultServiceManager();
    FUZZ_CHECK(directory != nullptr, "no directory handle");
    for (int i = 0; i < 500 && directory->listServiceNames().size() < kServices.size(); ++i) {
        checkDaemonsAlive();
        sleepMs(10);
    }
    FUZZ_CHECK(directory->listServiceNames().size() == kServices.size(),
               "kestle-serve did not register its services");
}

void setUpCapture() {
    gNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    gCapture = ::memfd_create("tovik-output", MFD_CLOEXEC);
    gSavedOut = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    gSavedErr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    FUZZ_CHECK(gNull >= 0 && gCapture >= 0 && gSavedOut >= 0 && gSavedErr >= 0, "capture fds");
}

std::string runCaptured(std::vector<std::string>& words, int* status) {
    std::vector<char*> argv;
    static char program[] = "tovik";
    argv.push_back(program);
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);

    FUZZ_CHECK(::ftruncate(gCapture, 0) == 0 && ::lseek(gCapture, 0, SEEK_SET) == 0, "reset");
    ::dup2(gCapture, STDOUT_FILENO);
    ::dup2(gCapture, STDERR_FILENO);
    *status = tovikMain(static_cast<int>(argv.size() - 1), argv.data());
    ::dup2(gSavedOut, STDOUT_FILENO);
    ::dup2(gSavedErr, STDERR_FILENO);

    std::string out;
    off_t size = ::lseek(gCapture, 0, SEEK_END);
    out.resize(static_cast<size_t>(size > 0 ? size : 0));
    if (!out.empty()) {
        FUZZ_CHECK(::pread(gCapture, out.data(), out.size(), 0) == size, "read the output back");
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    kestle::fuzz::quietOutput(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (gDir.empty()) {
        startPlatform();
        setUpCapture();
        // Reports from inside a run must not end up in the captured output.
        __sanitizer_set_report_fd(
                reinterpret_cast<void*>(static_cast<intptr_t>(kestle::fuzz::reportFd())));
    }
    std::vector<std::string> words(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            if (words.size() == kMaxWords) {
                break;
            }
            words.emplace_back();
        } else {
            words.back().push_back(static_cast<char>(data[i]));
        }
    }
    if (size == 0) {
        words.clear();
    }
    bool inputControl[256] = {};
    for (const std::string& w : words) {
        for (char c : w) {
            inputControl[static_cast<unsigned char>(c)] = true;
        }
    }

    int status = -1;
    std::string out = runCaptured(words, &status);
    FUZZ_CHECK(status == 0 || status == 10, "the tool ended with a status other than 0 or 10");
    for (char c : out) {
        auto b = static_cast<unsigned char>(c);
        bool control = b < 0x20 || b == 0x7F;
        if (control && b != '\n' && b != '\t' && !inputControl[b]) {
            kestle::fuzz::checkFailed(__FILE__, __LINE__,
                                      "the tool wrote a control byte it was not given");
        }
    }
    // The C1 controls, in UTF-8 (U+0080-U+009F as c2 80-c2 9f), likewise.
    for (size_t i = 0; i + 1 < out.size(); ++i) {
        auto lead = static_cast<unsigned char>(out[i]);
        auto next = static_cast<unsigned char>(out[i + 1]);
        if (lead == 0xC2 && next >= 0x80 && next <= 0x9F && !inputControl[next]) {
            kestle::fuzz::checkFailed(__FILE__, __LINE__,
                                      "the tool wrote a C1 control it was not given");
        }
    }
    checkDaemonsAlive();
    return 0;
}
