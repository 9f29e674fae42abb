// kestle-directory: the service directory daemon.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "directory/server.h"
#include "kestle/base/daemon.h"
#include "kestle/base/log.h"
#include "kestle/base/numbers.h"
#include "kestle/base/standard_fds.h"
#include "kestle/objects/directory_client.h"

namespace {

constexpr const char* kUsage =
        "usage: kestle-directory [--socket PATH] [--allow-uid UID]... [--daemon]\n";

}  // namespace

int main(int argc, char** argv) {
    kestle::holdStandardDescriptors();
    kestle::ServerOptions options;
    options.socketPath = kestle::directoryPath();
    bool background = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--socket") == 0 && i + 1 < argc) {
            options.socketPath = argv[++i];
        } else if (std::strcmp(arg, "--allow-uid") == 0 && i + 1 < argc) {
            uint64_t uid;
            if (!kestle::parseUnsigned(argv[++i], static_cast<uid_t>(-1) - 1, &uid)) {
                kestle::logLine("kestle-directory", "--allow-uid: not a user id: %s", argv[i]);
                return 2;
            }
            options.allowUids.push_back(static_cast<uid_t>(uid));
        } else if (std::strcmp(arg, "--daemon") == 0) {
            background = true;
        } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            kestle::logLine("kestle-directory", "unknown or incomplete option: %s", arg);
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    return kestle::runDirectory(options, background ? kestle::daemonize : nullptr);
}
