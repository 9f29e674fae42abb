// kestle-trace: shows the calls that services get, as they are answered.
//
// It asks the directory to trace the names given (every name without any);
// for each name registered, now or later, the directory hands it one end of
// a socket pair whose other end went to the host, and the host writes one
// record per answered call to it, never waiting. The tracer reads them all
// on one thread, with poll, and keeps asking a directory that went away.
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "frontend/plain_text.h"
#include "kestle/Parcel.h"
#include "kestle/Status.h"
#include "kestle/String16.h"
#include "kestle/base/numbers.h"
#include "kestle/base/standard_fds.h"
#include "kestle/base/unique_fd.h"
#include "kestle/base/utf8.h"
#include "kestle/objects/directory_client.h"
#include "kestle/objects/directory_connection.h"
#include "kestle/objects/notices.h"
#include "kestle/wire/limits.h"
#include "kestle/wire/protocol.h"
#include "kestle/wire/trace_record.h"
#include "trace/render.h"

namespace kestle::trace {
namespace {

constexpr const char* kUsage = "usage: kestle-trace [--json] [--data N] [--count N] [NAME]...\n";
constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoDirectory = 20;
// Records taken from one source before the others get a turn.
constexpr int kBatch = 64;
// After a turn that read records and emptied every source, the next look
// waits this long. A host whose tracer waits in poll wakes it with every
// record it writes, which cost a busy host a fifth of its calls; records
// that come meanwhile wait in the socket (some ten thousand fit) and are
// read in batches. A turn that read a full batch looks again at once: a
// host writing faster than a batch a wait would otherwise overrun it.
constexpr long kGatherNs = 1'000'000;
constexpr size_t kMaxRecord = kTraceHeaderSize + 2 * kMaxTraceDataBytes;

struct Options {
    Shown shown;
    uint64_t count = 0;  // 0: no bound
    std::vector<String16> names;
};

// One traced name in one host process.
struct Source {
    UniqueFd fd;
    String16 name;
    pid_t pid = 0;
    uid_t uid = 0;
};

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

void message(const std::string& text) {
    std::string line = "kestle-trace: " + text + "\n";
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    (void)n;
}

std::string shownName(const String16& name) {
    return tovik::toPlainString(name).c_str();
}

bool parse(int argc, char** argv, Options* options) {
    static const option kLong[] = {{"json", no_argument, nullptr, 'j'},
                                   {"data", required_argument, nullptr, 'd'},
                                   {"count", required_argument, nullptr, 'c'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
    opterr = 0;
    for (;;) {
        int c = ::getopt_long(argc, argv, "+", kLong, nullptr);
        if (c < 0) {
            break;
        }
        uint64_t value = 0;
        switch (c) {
            case 'j':
                options->shown.json = true;
                break;
            case 'd':
                if (!parseUnsigned(optarg, kMaxTraceDataBytes, &value)) {
                    message(std::string("--data takes a number of bytes from 0 to ") +
                            std::to_string(kMaxTraceDataBytes));
                    return false;
                }
                options->shown.dataBytes = value;
                break;
            case 'c':
                if (!parseUnsigned(optarg, UINT64_MAX, &value) || value == 0) {
                    message("--count takes a number of calls, 1 or more");
                    return false;
                }
                options->count = value;
                break;
            case 'h':
                writeAll(STDOUT_FILENO, kUsage);
                std::exit(kExitOk);
            default:
                message(std::string("unknown option ") + argv[optind - 1]);
                return false;
        }
    }
    for (int i = optind; i < argc; ++i) {
        if (!isValidUtf8(argv[i]) || argv[i][0] == '\0') {
            message("a service name must be UTF-8 text, not empty");
            return false;
        }
        options->names.emplace_back(argv[i]);
    }
    if (options->names.size() > kMaxTracedNames) {
        message("at most " + std::to_string(kMaxTracedNames) + " names");
        return false;
    }
    return true;
}

class Tracer {
  public:
    Tracer(Options options, int signals) : mOptions(std::move(options)), mSignals(signals) {}
    int run();

  private:
    // Connects and asks for the trace: OK, NO_DIRECTORY, or the refusal.
    status_t ask();
    // Reads what the directory sent: false once it has gone.
    bool readDirectory();
    // Takes the trace frames read so far: false when they break the protocol.
    bool takeFrames();
    // Reads the records of one source: false when it is done with.
    bool readSource(Source& source);
    // Shows one record; -1 to go on, or the exit status.
    int show(const Source& source, const TraceRecord& record);
    void out(const std::string& text) { mPending += text; }

    Options mOptions;
    int mSignals;
    sp<DirectoryConnection> mDirectory;
    std::vector<std::unique_ptr<Source>> mSources;
    uint64_t mShown = 0;
    int mExit = -1;
    bool mGather = false;  // records were read this turn
    bool mBehind = false;  // a source gave a full batch this turn: it may hold more
    std::string mPending;  // output of this turn, written at its end
    std::vector<uint8_t> mBuffer = std::vector<uint8_t>(kBatch * (kMaxRecord + 1));
};

status_t Tracer::ask() {
    sp<DirectoryConnection> connection = openDirectoryConnection(directoryPath());
    if (connection == nullptr) {
        return NO_DIRECTORY;
    }
    Parcel data;
    data.writeInt32(static_cast<int32_t>(mOptions.shown.dataBytes));
    data.writeInt32(static_cast<int32_t>(mOptions.names.size()));
    for (const String16& name : mOptions.names) {
        data.writeString16(name);
    }
    Parcel reply;
    status_t status = connection->transact(directory::kObject, directory::kTrace, data, &reply, 0);
    if (status == DEAD_PEER) {
        return NO_DIRECTORY;
    }
    if (status != OK) {
        return status;
    }
    // From here on this loop alone reads it, without blocking.
    connection->handOver();
    mDirectory = std::move(connection);
    if (!takeFrames()) {
        mDirectory.clear();
        return PROTOCOL_ERROR;
    }
    return OK;
}

bool Tracer::readDirectory() {
    if (mDirectory->handedStream().receive() != OK) {
        return false;
    }
    return takeFrames();
}

bool Tracer::takeFrames() {
    for (;;) {
        Frame frame;
        bool got = false;
        if (mDirectory->handedStream().next(&frame, &got) != OK) {
            return false;
        }
        if (!got) {
            return true;
        }
        if (frame.header.kind != kReply || frame.header.status() != OK) {
            return false;
        }
        Parcel event;
        event.setData(frame.payload, frame.header.size);
        auto source = std::make_unique<Source>();
        int32_t pid = 0;
        int32_t uid = 0;
        if (event.readString16(&source->name) != OK || event.readInt32(&pid) != OK ||
            event.readInt32(&uid) != OK) {
            return false;
        }
        if (!frame.fd.valid()) {
            // Lost for want of a descriptor: that name goes untraced.
            message("cannot trace " + shownName(source->name) + ": out of descriptors");
            continue;
        }
        source->pid = pid;
        source->uid = static_cast<uid_t>(uid);
        source->fd = std::move(frame.fd);
        mSources.push_back(std::move(source));
    }
}

int Tracer::show(const Source& source, const TraceRecord& record) {
    if (record.kind == kTraceRefused) {
        // Asked by name: the user wants to know. Without names, the
        // services the user may not trace are simply not shown.
        if (!mOptions.names.empty()) {
            message("may not trace " + shownName(source.name) + ": " + statusText(record.status));
            return kExitRefused;
        }
        return -1;
    }
    if (record.dropped > 0) {
        out(renderDropped(record.dropped, mOptions.shown));
    }
    out(renderCall(record, source.name, mOptions.shown));
    if (mOptions.count != 0 && ++mShown >= mOptions.count) {
        return kExitOk;
    }
    return -1;
}

bool Tracer::readSource(Source& source) {
    mmsghdr messages[kBatch];
    iovec parts[kBatch];
    for (int i = 0; i < kBatch; ++i) {
        parts[i] = {mBuffer.data() + i * (kMaxRecord + 1), kMaxRecord + 1};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    int n = ::recvmmsg(source.fd.get(), messages, kBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
        return errno == EAGAIN || errno == EINTR;
    }
    if (n == 0) {
        return false;
    }
    mGather = true;
    mBehind = mBehind || n == kBatch;
    for (int i = 0; i < n; ++i) {
        const size_t size = messages[i].msg_len;
        if (size == 0 && (messages[i].msg_hdr.msg_flags & MSG_TRUNC) == 0) {
            return false;  // the host closed its end
        }
        TraceRecord record;
        if ((messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0 ||
            !parseTraceRecord(static_cast<const uint8_t*>(parts[i].iov_base), size,
                              kMaxTraceDataBytes, &record)) {
            message("a malformed record from the host of " + shownName(source.name) + " (pid " +
                    std::to_string(source.pid) + "): not traced further");
            return false;
        }
        int status = show(source, record);
        if (status >= 0) {
            mExit = status;
            return true;
        }
        if (record.kind == kTraceRefused) {
            return false;
        }
    }
    return true;
}

int Tracer::run() {
    status_t asked = ask();
    if (asked == NO_DIRECTORY) {
        message(std::string("no service directory at ") + directoryPath());
        return kExitNoDirectory;
    }
    if (asked != OK) {
        message(std::string("the directory refused the trace: ") + statusText(asked));
        return kExitRefused;
    }
    auto retryAt = std::chrono::steady_clock::now();
    std::chrono::milliseconds delay(0);
    std::vector<pollfd> polled;
    while (mExit < 0) {
        if (mDirectory == nullptr && std::chrono::steady_clock::now() >= retryAt) {
            // Gone: the traces that are open go on; the new directory is
            // asked again, and its hosts' names come as they register.
            status_t again = ask();
            if (again != OK && again != NO_DIRECTORY && again != PROTOCOL_ERROR) {
                message(std::string("the directory refused the trace: ") + statusText(again));
                return kExitRefused;
            }
            if (mDirectory == nullptr) {
                delay = delay.count() == 0 ? std::chrono::milliseconds(50)
                                           : std::min(2 * delay, std::chrono::milliseconds(1000));
                retryAt = std::chrono::steady_clock::now() + delay;
            } else {
                delay = std::chrono::milliseconds(0);
            }
        }
        polled.clear();
        polled.push_back({mSignals, POLLIN, 0});
        polled.push_back({mDirectory != nullptr ? mDirectory->handedStream().fd() : -1, POLLIN, 0});
        for (const auto& source : mSources) {
            polled.push_back({source->fd.get(), POLLIN, 0});
        }
        int timeout = -1;
        if (mDirectory == nullptr) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(
                    retryAt - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::max<int64_t>(left.count(), 0));
        }
        if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) {
            message(std::string("poll: ") + std::strerror(errno));
            return kExitRefused;
        }
        if (polled[0].revents != 0) {
            signalfd_siginfo info;
            ssize_t got = ::read(mSignals, &info, sizeof info);
            (void)got;
            break;  // SIGINT or SIGTERM: the end of a trace, not a failure
        }
        if (polled[1].revents != 0 && !readDirectory()) {
            mDirectory.clear();
            retryAt = std::chrono::steady_clock::now();
        }
        // The sources polled this turn are the first ones of the list:
        // those added since come next turn.
        std::vector<std::unique_ptr<Source>> kept;
        const size_t polledSources = polled.size() - 2;
        for (size_t i = 0; i < mSources.size(); ++i) {
            const bool ready = i < polledSources && polled[i + 2].revents != 0;
            if (mExit < 0 && ready && !readSource(*mSources[i])) {
                continue;  // closed
            }
            kept.push_back(std::move(mSources[i]));
        }
        mSources = std::move(kept);
        if (!mPending.empty()) {
            if (!writeAll(STDOUT_FILENO, mPending)) {
                message(std::string("standard output: ") + std::strerror(errno));
                return kExitRefused;
            }
            mPending.clear();
        }
        const bool wait = mGather && !mBehind && mExit < 0;
        mGather = false;
        mBehind = false;
        if (wait) {
            const timespec gather{0, kGatherNs};
            ::nanosleep(&gather, nullptr);  // a signal ends it early, and is read next
        }
    }
    return mExit < 0 ? kExitOk : mExit;
}

}  // namespace
}  // namespace kestle::trace

int main(int argc, char** argv) {
    using namespace kestle::trace;
    kestle::holdStandardDescriptors();
    ::signal(SIGPIPE, SIG_IGN);
    Options options;
    if (!parse(argc, argv, &options)) {
        writeAll(STDERR_FILENO, kUsage);
        return kExitUsage;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &stop, nullptr);
    kestle::UniqueFd signals(::signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signals.valid()) {
        message(std::string("signalfd: ") + std::strerror(errno));
        return kExitRefused;
    }
    Tracer tracer(std::move(options), signals.get());
    return tracer.run();
}
