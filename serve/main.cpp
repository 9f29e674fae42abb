// kestle-serve: hosts the scriptable services its command line describes.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "kestle/IServiceDirectory.h"
#include "kestle/base/daemon.h"
#include "kestle/base/unique_fd.h"
#include "serve/config.h"

namespace kestle {

namespace {

constexpr const char* kProgram = "kestle-serve";
constexpr const char* kUsage =
        "usage: kestle-serve [--daemon] [--log FILE] --service NAME [OPTIONS]"
        " [--service NAME [OPTIONS]]...\n"
        "options: --interface IFACE  --query-status N  --reply echo|empty|status:N|exit"
        "  --delay MS\n";

int gLog = -1;  // the transaction log, when asked for

// One line per transaction, written with a single append so that the file
// is whole at every moment a reader looks.
void logTransaction(const std::string& name, uint32_t code, uint32_t flags, const Parcel& data) {
    static const char kHex[] = "0123456789abcdef";
    std::string line;
    line.reserve(name.size() + 24 + 2 * data.dataSize() + 2);
    char head[32];
    std::snprintf(head, sizeof head, " 0x%08x 0x%08x ", code, flags);
    line.append(name).append(head);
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

class ScriptedService final : public LocalKestle {
  public:
    explicit ScriptedService(const ServiceConfig& config)
        : LocalKestle(String16(config.interfaceName.c_str())), mConfig(config) {}

    status_t invoke(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        if (gLog >= 0) {
            logTransaction(mConfig.name, code, flags, data);
        }
        if (mConfig.delayMs > 0) {
            timespec wait{static_cast<time_t>(mConfig.delayMs / 1000),
                          static_cast<long>(mConfig.delayMs % 1000) * 1000000L};
            while (::nanosleep(&wait, &wait) < 0 && errno == EINTR) {
            }
        }
        if (code == INTERFACE_QUERY_CODE && mConfig.queryStatus) {
            return *mConfig.queryStatus;
        }
        return LocalKestle::invoke(code, data, reply, flags);
    }

  protected:
    status_t onTransact(uint32_t, const Parcel& data, Parcel* reply, uint32_t) override {
        switch (mConfig.reply) {
            case ServiceConfig::Reply::kEcho:
                return reply->setData(data.data(), data.dataSize());
            case ServiceConfig::Reply::kEmpty:
                return OK;
            case ServiceConfig::Reply::kStatus:
                return mConfig.replyStatus;
            case ServiceConfig::Reply::kExit:
                ::_exit(0);
        }
        return UNKNOWN_CODE;
    }

  private:
    ServiceConfig mConfig;
};

int serveMain(int argc, const char* const* argv) {
    ServeConfig config;
    std::string error;
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (!parseServeArgs(argc - 1, argv + 1, &config, &error)) {
        logLine(kProgram, "%s", error.c_str());
        std::fputs(kUsage, stderr);
        return 2;
    }
    UniqueFd log;
    if (!config.logPath.empty()) {
        log.reset(::open(config.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        if (!log.valid()) {
            logLine(kProgram, "cannot open log %s: %s", config.logPath.c_str(),
                    std::strerror(errno));
            return 1;
        }
        gLog = log.get();
    }
    sp<IServiceDirectory> directory = defaultServiceManager();
    if (directory == nullptr) {
        logLine(kProgram, "no service directory answers");
        return 1;
    }
    for (const ServiceConfig& service : config.services) {
        status_t status = directory->addService(String16(service.name.c_str()),
                                                sp<LocalKestle>(new ScriptedService(service)));
        if (status != OK) {
            logLine(kProgram, "cannot register %s: %s", service.name.c_str(), statusText(status));
            return 1;
        }
    }
    if (config.daemon && !daemonize()) {
        logLine(kProgram, "cannot go to the background: %s", std::strerror(errno));
        return 1;
    }
    status_t status = directory->serve();
    logLine(kProgram, "lost the service directory: %s", statusText(status));
    return 1;
}

}  // namespace

}  // namespace kestle

int main(int argc, char** argv) {
    return kestle::serveMain(argc, argv);
}
