// A process that registers names the way the tests need, as whichever
// user runs it, against the directory at $KESTLE_DIRECTORY:
//
//   name-helper try NAME        register once; exit 0, or the refusal's
//                               number (-status)
//   name-helper hold MS NAME    register, hold it for MS, then exit 0
//   name-helper spin MS NAME [FILE]
//                               connect and register in a loop for MS; once
//                               it wins, hold the name to the end and exit
//                               0; exit 3 if it never won. With FILE, make
//                               FILE.tried after the first try, and end
//                               early (as never won) once FILE exists
//   name-helper churn MS NAME   register and hang up in a loop for MS
//   name-helper become UID NAME register as the user that runs it, then
//                               change every uid and gid to UID and serve
//                               until SIGTERM (exit 0)
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "kestle/IServiceDirectory.h"
#include "kestle/objects/directory_client.h"

namespace {

using Clock = std::chrono::steady_clock;

class Quiet final : public kestle::LocalKestle {
  public:
    Quiet() : LocalKestle(kestle::String16("x.IQuiet")) {}

  protected:
    kestle::status_t onTransact(uint32_t, const kestle::Parcel&, kestle::Parcel*,
                                uint32_t) override {
        return kestle::OK;
    }
};

kestle::status_t registerOnce(const char* name, kestle::sp<kestle::IServiceDirectory>* kept) {
    kestle::sp<kestle::IServiceDirectory> directory =
            kestle::connectDirectory(kestle::directoryPath());
    if (directory == nullptr) {
        return kestle::NO_DIRECTORY;
    }
    kestle::status_t status =
            directory->addService(kestle::String16(name), kestle::makeStrong<Quiet>());
    if (status == kestle::OK && kept != nullptr) {
        *kept = directory;
    }
    return status;
}

// A host whose user changes after it registered, as a daemon that drops
// root would.
int become(uid_t uid, const char* name) {
    kestle::sp<kestle::IServiceDirectory> directory;
    if (kestle::status_t status = registerOnce(name, &directory); status != kestle::OK) {
        return -status;
    }
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
        std::perror("name-helper: cannot change user");
        return 1;
    }
    ::signal(SIGTERM, [](int) { kestle::stopServing(); });
    return directory->serve(1) == kestle::OK ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "try") == 0) {
        return -registerOnce(argv[2], nullptr);
    }
    if (argc == 4 && std::strcmp(argv[1], "become") == 0) {
        return become(static_cast<uid_t>(std::atoi(argv[2])), argv[3]);
    }
    const bool spin = argc >= 4 && std::strcmp(argv[1], "spin") == 0;
    if (argc != 4 && !(spin && argc == 5)) {
        std::fputs(
                "usage: name-helper try NAME | {hold|spin|churn} MS NAME | spin MS NAME FILE | "
                "become UID NAME\n",
                stderr);
        return 2;
    }
    const char* stop = argc == 5 ? argv[4] : nullptr;
    const auto end = Clock::now() + std::chrono::milliseconds(std::atoi(argv[2]));
    const char* name = argv[3];
    kestle::sp<kestle::IServiceDirectory> held;
    if (std::strcmp(argv[1], "hold") == 0) {
        if (kestle::status_t status = registerOnce(name, &held); status != kestle::OK) {
            return -status;
        }
        std::this_thread::sleep_until(end);
        return 0;
    }
    bool tried = false;
    while (Clock::now() < end && (stop == nullptr || ::access(stop, F_OK) != 0)) {
        if (registerOnce(name, spin ? &held : nullptr) == kestle::OK && spin) {
            std::this_thread::sleep_until(end);
            return 0;
        }
        if (stop != nullptr && !tried) {
            const std::string path = std::string(stop) + ".tried";
            ::close(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            tried = true;
        }
    }
    return spin ? 3 : 0;
}
