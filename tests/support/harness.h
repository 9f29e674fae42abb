// Test harness: runs the real programs against a private directory.
//
// A Platform starts kestle-directory on a socket in a new temporary folder
// and stops everything it started, by PID, when it goes. The test process
// makes itself a subreaper, so daemons that fork into the background stay
// its children and are reaped here.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace kestle::test {

struct Result {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or 128 + signal
    pid_t pid = -1;   // the program's process, once it started
};

std::ostream& operator<<(std::ostream& os, const Result& r);

struct RunOptions {
    std::vector<std::string> env;  // NAME=VALUE added to the environment
    int timeoutMs = 10000;
    uid_t uid = 0;  // when not 0 (and the test runs as root), run as this user
};

// Runs argv[0] (a path) to completion, capturing both outputs.
Result run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Whether a test may act as uid 65534 too: it runs as root, and that user
// can run the programs under test (not so in a build tree inside a folder
// only its owner may enter). Looked at once, in a child that becomes it.
bool asOtherUsers();
// Why not, for the test's skip: "" when it may.
std::string otherUsersMissing();

// The programs under test.
const char* tovikBinary();
const char* directoryBinary();
const char* serveBinary();
// name-helper (tests/e2e/name_helper.cpp) and the example name-watcher.
const char* helperBinary();
const char* watcherBinary();

class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return mPath; }
    std::string file(const std::string& name) const { return mPath + "/" + name; }

  private:
    std::string mPath;
};

class Platform {
  public:
    // Starts a directory, with these extra arguments, unless start is false.
    explicit Platform(const std::vector<std::string>& directoryArgs = {}, bool start = true);
    ~Platform();
    Platform(const Platform&) = delete;
    Platform& operator=(const Platform&) = delete;

    const std::string& socket() const { return mSocket; }
    const TempDir& dir() const { return mDir; }
    std::string env() const { return "KESTLE_DIRECTORY=" + mSocket; }

    // Starts kestle-directory --daemon; returns its PID, or -1.
    pid_t startDirectory(const std::vector<std::string>& extraArgs = {});
    // Starts `kestle-serve --daemon --log LOG ARGS...`; returns its PID, or
    // -1 with the program's output in *failure.
    pid_t serve(const std::vector<std::string>& args, Result* failure = nullptr,
                const RunOptions& options = {});
    // Runs tovik with the platform's directory.
    Result tovik(const std::vector<std::string>& args) const;

    // The transaction log all services of this platform append to.
    std::string logPath() const { return mDir.file("transactions.log"); }
    std::string log() const;
    std::string directoryLog() const;

    // Sends a signal to a process this platform started and, for SIGTERM
    // and SIGKILL, waits until it is gone (a SIGKILL after 5 s) and reaps it.
    void stop(pid_t pid, int signal = SIGTERM);
    // Waits at most timeoutMs for a process this platform started to end
    // by itself and reaps it: its exit status (128 + signal when killed),
    // or -2 when it is still running.
    int wait(pid_t pid, int timeoutMs = 5000);
    pid_t directoryPid() const { return mDirectoryPid; }

  private:
    // No longer ours to stop: the janitor lets it be.
    void forget(pid_t pid);

    TempDir mDir;
    std::string mSocket;
    pid_t mDirectoryPid = -1;
    std::vector<pid_t> mStarted;
};

// Reads a whole file; empty when it cannot.
std::string readFile(const std::string& path);

// Waits until pred() holds, polling, for at most timeoutMs. True if it held.
// The bound leaves room for a sanitizer build on a loaded machine; it is
// only reached when something is wrong, so it costs nothing otherwise.
bool waitFor(const std::function<bool()>& pred, int timeoutMs = 10000);

}  // namespace kestle::test
