// Calls through a chain that comes back: kv's write asks audit, whose
// handler reads back from kv (kv -> audit -> kv), against the same three
// calls made one after another by the client.
//
// usage: bench-chains CALLS KV_THREADS AUDIT_THREADS WRITERS
//            Starts a kv host and an audit host (processes of their own,
//            serving on that many threads), then WRITERS client processes
//            that each make CALLS writes; prints "chain WRITES_PER_SECOND".
//            Then the same clients each make CALLS sets of the three calls
//            (kv, audit, kv) that a write makes along its chain, one after
//            another; prints "plain SETS_PER_SECOND".
//
// The directory is the one at $KESTLE_DIRECTORY.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include "bench/rate.h"
#include "kestle/IServiceDirectory.h"
#include "kestle/objects/directory_client.h"

namespace {

using namespace kestle;

std::string gKv, gAudit;  // set before any fork

enum Code : uint32_t { kWrite = 1, kRead = 2, kAudit = 1, kNote = 3 };

// A handle found once per process, for handlers on any of its threads.
class Peer {
  public:
    explicit Peer(const std::string& name) : mName(name) {}
    sp<IKestle> get() {
        std::lock_guard<std::mutex> hold(mLock);
        if (mService == nullptr) {
            sp<IServiceDirectory> directory = defaultServiceManager();
            mService = directory != nullptr ? directory->findService(String16(mName.c_str()))
                                            : nullptr;
        }
        return mService;
    }

  private:
    const std::string mName;
    std::mutex mLock;
    sp<IKestle> mService;
};

class Kv final : public LocalKestle {
  public:
    Kv() : LocalKestle(String16("bench.IKv")), mAudit(gAudit) {}

  protected:
    status_t onTransact(uint32_t code, const Parcel&, Parcel* reply, uint32_t) override {
        if (code == kRead) {
            return reply->writeInt32(42);
        }
        sp<IKestle> audit = mAudit.get();
        Parcel none;
        return audit != nullptr ? audit->invoke(kAudit, none, reply) : NO_SUCH_NAME;
    }

  private:
    Peer mAudit;
};

class Audit final : public LocalKestle {
  public:
    Audit() : LocalKestle(String16("bench.IAudit")), mKv(gKv) {}

  protected:
    status_t onTransact(uint32_t code, const Parcel&, Parcel* reply, uint32_t) override {
        if (code == kNote) {
            return OK;
        }
        sp<IKestle> kv = mKv.get();
        Parcel none;
        return kv != nullptr ? kv->invoke(kRead, none, reply) : NO_SUCH_NAME;
    }

  private:
    Peer mKv;
};

pid_t host(const std::string& name, const sp<LocalKestle>& object, size_t threads) {
    pid_t pid = ::fork();
    if (pid != 0) {
        return pid;
    }
    sp<IServiceDirectory> directory = defaultServiceManager();
    if (directory == nullptr || directory->addService(String16(name.c_str()), object) != OK) {
        std::fprintf(stderr, "bench-chains: cannot register %s\n", name.c_str());
        ::_exit(1);
    }
    ServeOptions options;
    options.threads = threads;
    directory->serve(options);
    ::_exit(1);
}

sp<IKestle> find(const std::string& name) {
    sp<IServiceDirectory> directory = connectDirectory(directoryPath());
    return directory != nullptr
                   ? directory->waitForService(String16(name.c_str()), std::chrono::seconds(5))
                   : nullptr;
}

bool ok(const sp<IKestle>& service, uint32_t code) {
    Parcel none, reply;
    return service->invoke(code, none, &reply) == OK;
}

}  // namespace

int main(int argc, char** argv) {
    long calls = argc == 5 ? bench::positive(argv[1], 100000000) : 0;
    long kvThreads = argc == 5 ? bench::positive(argv[2], 64) : 0;
    long auditThreads = argc == 5 ? bench::positive(argv[3], 64) : 0;
    long writers = argc == 5 ? bench::positive(argv[4], 1024) : 0;
    if (calls == 0 || kvThreads == 0 || auditThreads == 0 || writers == 0) {
        std::fputs("usage: bench-chains CALLS KV_THREADS AUDIT_THREADS WRITERS\n", stderr);
        return 2;
    }
    char name[64];
    std::snprintf(name, sizeof name, "bench.kv.%d", static_cast<int>(::getpid()));
    gKv = name;
    std::snprintf(name, sizeof name, "bench.audit.%d", static_cast<int>(::getpid()));
    gAudit = name;
    pid_t kv = host(gKv, makeStrong<Kv>(), static_cast<size_t>(kvThreads));
    pid_t audit = host(gAudit, makeStrong<Audit>(), static_cast<size_t>(auditThreads));

    static sp<IKestle> first, second;  // each client's own
    double chain = bench::callRate(writers, calls, [](long) -> std::function<bool()> {
        first = find(gKv);
        if (first == nullptr) {
            return nullptr;
        }
        return [] { return ok(first, kWrite); };
    });
    double plain = bench::callRate(writers, calls, [](long) -> std::function<bool()> {
        first = find(gKv);
        second = find(gAudit);
        if (first == nullptr || second == nullptr) {
            return nullptr;
        }
        return [] { return ok(first, kRead) && ok(second, kNote) && ok(first, kRead); };
    });
    for (pid_t pid : {kv, audit}) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (chain < 0 || plain < 0) {
        std::fputs("bench-chains: a client failed\n", stderr);
        return 1;
    }
    std::printf("chain %.0f\nplain %.0f\n", chain, plain);
    return 0;
}
