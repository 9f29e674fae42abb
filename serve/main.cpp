// kestle-serve: hosts the scriptable services its command line describes.
#include <fcntl.h>
#include <inttypes.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kestle/IServiceDirectory.h"
#include "kestle/String8.h"
#include "kestle/base/daemon.h"
#include "kestle/base/log.h"
#include "kestle/base/standard_fds.h"
#include "kestle/base/unique_fd.h"
#include "kestle/objects/directory_client.h"
#include "kestle/objects/host.h"
#include "kestle/wire/protocol.h"
#include "serve/config.h"

namespace kestle {

namespace {

// Turns the command line into running services: serveMain opens the log, goes to the background if
// told to, registers one ScriptedService per configured name, then blocks in serve() until serving
// stops. A call enters at ScriptedService::invoke, which logs it, waits out the delay and checks
// who is calling before handing it to the base class; onTransact produces the configured answer.
// The services share the descriptor in gLog, which is set before the first of them is registered.
constexpr const char* kProgram = "kestle-serve";
constexpr const char* kUsage =
        "usage: kestle-serve [--daemon] [--log FILE] --service NAME [OPTIONS]"
        " [--service NAME [OPTIONS]]...\n"
        "process: --threads N (1 to 64, default 4)\n"
        "service: --interface IFACE  --query-status N  --reply REPLY  --on CODE REPLY\n"
        "         --allow-caller UID  --delay MS\n"
        "REPLY: echo | empty | status:N | exit | caller | origin | forward:NAME | i32:N | "
        "s16:TEXT\n";

int gLog = -1;  // the transaction log, when asked for

// A forward of a call that has no deadline of its own waits this long: no
// stopped host, nor a loop, keeps a serving thread for longer.
constexpr std::chrono::milliseconds kForwardTimeout(25000);

// An empty list matches nobody here, so invoke() tests for that case first and takes it to mean no
// restriction.
bool allowed(const std::vector<uint32_t>& users, uid_t uid) {
    return std::find(users.begin(), users.end(), uid) != users.end();
}

// One line per transaction, written with a single append so that the file
// is whole at every moment a reader looks.
void logTransaction(const std::string& name, uint32_t code, uint32_t flags, const Parcel& data) {
    // A call to service a with code 1, flags 0 and the bytes 4F 00 gives the line: a 0x00000001
    // 0x00000000 4f00
    static const char kHex[] = "0123456789abcdef";
    std::string line;
    line.reserve(name.size() + 24 + 2 * data.dataSize() + 2);
    // The two numbers with their spaces take 23 characters and a terminator, which fits; a longer
    // format needs a larger buffer.
    char head[32];
    std::snprintf(head, sizeof head, " 0x%08x 0x%08x ", code, flags);
    line.append(name).append(head);
    // A dash stands for empty data, so the last field is never blank.
    if (data.dataSize() == 0) {
        line.push_back('-');
    }
    for (size_t i = 0; i < data.dataSize(); ++i) {
        line.push_back(kHex[data.data()[i] >> 4]);
        line.push_back(kHex[data.data()[i] & 0xF]);
    }
    line.push_back('\n');
    const char* at = line.data();
    size_t left = line.size();
    // write() may take only part of the line, so the loop goes on from where it stopped, and an
    // interrupted write is tried again. Any other failure gives up on the rest of the line without
    // a message, and the call itself is still answered.
    while (left > 0) {
        ssize_t n = ::write(gLog, at, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        at += n;
        left -= static_cast<size_t>(n);
    }
}

// Keeps its own copy of the configuration, which nothing changes after construction, so calls on
// several threads can read it without a lock.
class ScriptedService final : public LocalKestle {
  public:
    explicit ScriptedService(const ServiceConfig& config)
        : LocalKestle(String16(config.interfaceName.c_str())), mConfig(config) {}

    // The order matters: logging and the delay come before the permission check, so refused calls
    // and interface queries are logged and delayed as well.
    status_t invoke(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        if (gLog >= 0) {
            logTransaction(mConfig.name, code, flags, data);
        }
        if (mConfig.delayMs > 0) {
            // 1500 ms becomes 1 s and 500000000 ns; the nanosecond part has to stay below one
            // second. On a signal nanosleep() stores the time left in wait, so the loop sleeps
            // only the remainder and not the whole delay again.
            timespec wait{static_cast<time_t>(mConfig.delayMs / 1000),
                          static_cast<long>(mConfig.delayMs % 1000) * 1000000L};
            while (::nanosleep(&wait, &wait) < 0 && errno == EINTR) {
            }
        }
        if (code == INTERFACE_QUERY_CODE) {
            // Answered for every caller, whatever the rest says.
            if (mConfig.queryStatus) {
                return *mConfig.queryStatus;
            }
            return LocalKestle::invoke(code, data, reply, flags);
        }
        // The chain's origin too: a service that forwards must not lend its
        // own identity to whoever called it.
        if (!mConfig.allowedCallers.empty() &&
            (!allowed(mConfig.allowedCallers, callingIdentity().uid) ||
             !allowed(mConfig.allowedCallers, originIdentity().uid))) {
            return PERMISSION_DENIED;
        }
        return LocalKestle::invoke(code, data, reply, flags);
    }

  protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        // The answer configured for this very code wins, and any other code gets the service's
        // general reply. The reference points into mConfig, so it stays valid for the whole call.
        const ReplyForm& form = replyFor(mConfig, code);
        switch (form.reply) {
            case ReplyForm::Reply::kEcho:
                return reply->setData(data.data(), data.dataSize());
            case ReplyForm::Reply::kEmpty:
                return OK;
            case ReplyForm::Reply::kStatus:
                return form.replyStatus;
            // Ends the whole process at once, with every service it hosts, and the caller gets no
            // reply. _exit() runs no exit handlers and flushes no stdio buffers.
            case ReplyForm::Reply::kExit:
                ::_exit(0);
            case ReplyForm::Reply::kInt32:
                return reply->writeInt32(form.replyInt32);
            case ReplyForm::Reply::kString16:
                return reply->writeString16(String16(form.replyText.c_str()));
            // The reply holds the user id first and the process id second, as signed 32-bit
            // values: user id 4294967294 reads back as -2.
            case ReplyForm::Reply::kCaller: {
                const CallerIdentity caller = callingIdentity();
                reply->writeInt32(static_cast<int32_t>(caller.uid));
                return reply->writeInt32(static_cast<int32_t>(caller.pid));
            }
            case ReplyForm::Reply::kOrigin: {
                const CallerIdentity origin = originIdentity();
                reply->writeInt32(static_cast<int32_t>(origin.uid));
                return reply->writeInt32(static_cast<int32_t>(origin.pid));
            }
            case ReplyForm::Reply::kForward: {
                // Within the caller's deadline, and a bound of its own.
                CallDeadline deadline(kForwardTimeout);
                // Found anew for each call: the name may have moved since.
                sp<IServiceDirectory> directory = defaultServiceManager();
                // A missing directory and an unknown name both end up as a null target, so the
                // caller sees NO_SUCH_NAME for either.
                sp<IKestle> target =
                        directory != nullptr
                                ? directory->findService(String16(form.replyText.c_str()))
                                : nullptr;
                if (target == nullptr) {
                    return NO_SUCH_NAME;
                }
                // Code, data and flags go on unchanged, and the target fills this call's reply
                // directly; its status is returned as it is.
                return target->invoke(code, data, reply, flags);
            }
        }
        return UNKNOWN_CODE;
    }

  private:
    ServiceConfig mConfig;
};

// One line on standard error for each step of outliving the directory.
class RegistrationLog final : public ServeListener {
  public:
    // Returns true whatever the reason, in keeping with the message, which says that registration
    // will be tried again.
    bool onDirectoryLost(status_t why) override {
        logLine(kProgram, "lost the service directory: %s; registering again when it is back",
                statusText(why));
        return true;
    }
    void onNameRefused(const String16& name, status_t why) override {
        // Both formats take the name and then the status text; a changed format must keep that
        // order, as they share one argument list.
        logLine(kProgram,
                why == NAME_TAKEN
                        ? "cannot register %s again: %s; serving on, taking it back once free"
                        : "cannot register %s again: %s",
                toUtf8(name).c_str(), statusText(why));
    }
    void onNameBack(const String16& name) override {
        logLine(kProgram, "registered %s again: it was free", toUtf8(name).c_str());
    }
    void onRegisteredAgain(size_t names) override {
        logLine(kProgram, "registered again with the service directory: %zu names", names);
    }
};

// Returns 0 for help, 2 for a bad command line and 1 for every other end, including the end of
// serving.
int serveMain(int argc, const char* const* argv) {
    ServeConfig config;
    std::string error;
    // Help counts only as the sole argument; beside others it reaches the parser, which refuses it
    // as an unknown option.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (!parseServeArgs(argc - 1, argv + 1, &config, &error)) {
        logLine(kProgram, "%s", error.c_str());
        std::fputs(kUsage, stderr);
        return 2;
    }
    // Owns the descriptor that gLog merely borrows, so it is declared at this level to outlast
    // serve().
    UniqueFd log;
    if (!config.logPath.empty()) {
        // Opened before going to the background, so a relative path is resolved in the starting
        // directory. O_APPEND puts each write at the current end of the file, and existing content
        // is kept.
        log.reset(::open(config.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        if (!log.valid()) {
            logLine(kProgram, "cannot open log %s: %s", config.logPath.c_str(),
                    std::strerror(errno));
            return 1;
        }
        gLog = log.get();
    }
    // Registered from the process that serves, so that the directory knows
    // it by its own pid; a failure still ends the program in the foreground.
    if (config.daemon && !daemonizeUntilReady()) {
        logLine(kProgram, "cannot go to the background: %s", std::strerror(errno));
        return 1;
    }
    sp<IServiceDirectory> directory = defaultServiceManager();
    if (directory == nullptr) {
        // A version other than 0 means that a directory did answer but was refused for its
        // protocol, which deserves a different message from silence.
        if (int32_t version = refusedDirectoryVersion(); version != 0) {
            logLine(kProgram,
                    "the service directory speaks protocol version %" PRId32
                    ", this program speaks %" PRId32,
                    version, directory::kProtocolVersion);
        } else {
            logLine(kProgram, "no service directory answers");
        }
        return 1;
    }
    for (const ServiceConfig& service : config.services) {
        // The first refusal ends the program, even if earlier names were registered: it serves all
        // its names or does not start serving.
        status_t status = directory->addService(String16(service.name.c_str()),
                                                makeStrong<ScriptedService>(service));
        if (status != OK) {
            logLine(kProgram, "cannot register %s: %s", loggedName(service.name).c_str(),
                    statusText(status));
            return 1;
        }
    }
    // Comes only after every name is registered; any earlier, and readiness would be announced
    // while a registration could still fail.
    daemonReady();
    RegistrationLog registrationLog;
    status_t status = directory->serve(config.threads, &registrationLog);
    const char* call = nullptr;
    int why = 0;
    // Only UNKNOWN_ERROR can have a failed system call to name; the other statuses are described
    // by their own text. The status is tested first, so the lookup runs only for that case.
    if (status == UNKNOWN_ERROR && lastServingFailure(&call, &why)) {
        logLine(kProgram, "stopped serving: %s: %s", call, std::strerror(why));
    } else {
        logLine(kProgram, "stopped serving: %s", statusText(status));
    }
    return 1;
}

}  // namespace

}  // namespace kestle

int main(int argc, char** argv) {
    // Has to precede anything that opens a descriptor: open() takes the lowest free number, so
    // with standard error closed at start the log file could become descriptor 2 and receive the
    // program's messages.
    kestle::holdStandardDescriptors();
    return kestle::serveMain(argc, argv);
}
