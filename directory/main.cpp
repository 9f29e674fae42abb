// kestle-directory: the service directory daemon.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "directory/registry.h"
#include "directory/server.h"
#include "kestle/String8.h"
#include "kestle/base/daemon.h"
#include "kestle/base/log.h"
#include "kestle/base/numbers.h"
#include "kestle/base/standard_fds.h"
#include "kestle/wire/address.h"

namespace {

constexpr const char* kUsage =
        "usage: kestle-directory [--socket PATH] [--allow-uid UID]... [--own UID:PREFIX]...\n"
        "                        [--daemon]\n";

}  // namespace

// Words are handled from left to right, and the first bad one ends the program with status 2, even
// when --help comes later. Once all are read, the exit status is that of runDirectory.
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
            // The largest value of uid_t is kept out, since system calls use it to mean "no user";
            // with a 32-bit uid_t the highest id taken is 4294967294.
            if (!kestle::parseUnsigned(argv[++i], static_cast<uid_t>(-1) - 1, &uid)) {
                kestle::logLine("kestle-directory", "--allow-uid: not a user id: %s", argv[i]);
                return 2;
            }
            options.allowUids.push_back(static_cast<uid_t>(uid));
        } else if (std::strcmp(arg, "--own") == 0 && i + 1 < argc) {
            const char* value = argv[++i];
            // The split is at the first colon, so any later one belongs to the prefix. Without a
            // colon, `number` is empty and the null test below fails the option before colon + 1
            // is used.
            const char* colon = std::strchr(value, ':');
            uint64_t uid;
            const std::string number(value, colon != nullptr ? colon - value : 0);
            if (colon == nullptr ||
                !kestle::parseUnsigned(number.c_str(), static_cast<uid_t>(-1) - 1, &uid)) {
                kestle::logLine("kestle-directory", "--own: not UID:PREFIX: %s", value);
                return 2;
            }
            // The prefix as UTF-16 units, as names are compared; one that
            // no name could begin with is a mistake to report.
            kestle::String16 prefix(colon + 1);
            // Text that changes on the way to UTF-16 and back, such as malformed UTF-8, is
            // refused. An empty prefix is let through, so "1000:" is accepted.
            if (kestle::toUtf8(prefix) != kestle::String8(colon + 1) ||
                (!prefix.empty() && !kestle::isValidServiceName(prefix))) {
                kestle::logLine("kestle-directory",
                                "--own: the prefix is not the start of a valid name: %s", value);
                return 2;
            }
            options.owners.emplace_back(static_cast<uid_t>(uid), std::move(prefix));
        } else if (std::strcmp(arg, "--daemon") == 0) {
            background = true;
        } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            // An option that needs a value but is the last word also ends up here.
            kestle::logLine("kestle-directory", "unknown or incomplete option: %s", arg);
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    // Nothing is detached yet: runDirectory gets daemonize as a callback, or null to stay in the
    // foreground.
    return kestle::runDirectory(options, background ? kestle::daemonize : nullptr);
}
