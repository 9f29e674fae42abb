// Watches names in the kestle directory and prints each change as it
// happens: no polling, and no call made.
//
//   name-watcher [NAME [COUNT]]   watches NAME (every name when NAME is
//                                 empty or not given); with COUNT, exits
//                                 after that many lines
//
// One line per event, for instance:
//   registered example.counter pid 4242 uid 1000 #7
//   left example.counter pid 4242 uid 1000 #8
//   current (every name)
//
// It uses only the public headers of libkestle.
#include <kestle/IServiceDirectory.h>
#include <kestle/RefBase.h>
#include <kestle/Status.h>
#include <kestle/String16.h>
#include <kestle/String8.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

class Printer final : public kestle::ServiceWatcher {
  public:
    explicit Printer(long limit) : mLeft(limit) {}

    void onServiceEvent(const kestle::ServiceEvent& event) override {
        const kestle::String8 name = kestle::toUtf8(event.name);
        const char* shown = name.size() > 0 ? name.c_str() : "(every name)";
        switch (event.kind) {
            case kestle::ServiceEvent::REGISTERED:
            case kestle::ServiceEvent::LEFT:
            case kestle::ServiceEvent::RESERVED:
                std::printf("%s %s pid %d uid %u #%llu\n",
                            event.kind == kestle::ServiceEvent::REGISTERED ? "registered"
                            : event.kind == kestle::ServiceEvent::LEFT     ? "left"
                                                                           : "reserved",
                            shown, static_cast<int>(event.pid), static_cast<unsigned>(event.uid),
                            static_cast<unsigned long long>(event.number));
                break;
            case kestle::ServiceEvent::CURRENT:
                std::printf("current %s\n", shown);
                break;
            case kestle::ServiceEvent::LOST:
                std::printf("lost events; the state follows again\n");
                break;
            case kestle::ServiceEvent::RESYNC:
                std::printf("the directory restarted; the state follows again\n");
                break;
            case kestle::ServiceEvent::REFUSED:
                std::printf("refused: %s\n", kestle::statusText(event.status));
                break;
        }
        std::fflush(stdout);
        std::lock_guard<std::mutex> hold(mLock);
        if (mLeft > 0 && --mLeft == 0) {
            mDone.notify_all();
        }
    }

    void waitUntilDone() {
        std::unique_lock<std::mutex> hold(mLock);
        mDone.wait(hold, [&] { return mLeft == 0; });
    }

  private:
    std::mutex mLock;
    std::condition_variable mDone;
    long mLeft;  // lines until done; below 0: never
};

}  // namespace

int main(int argc, char** argv) {
    kestle::sp<kestle::IServiceDirectory> directory = kestle::defaultServiceManager();
    if (directory == nullptr) {
        std::fputs("name-watcher: no service directory\n", stderr);
        return 1;
    }
    const kestle::String16 name(argc > 1 ? argv[1] : "");
    const long limit = argc > 2 ? std::atol(argv[2]) : -1;
    kestle::sp<Printer> printer = kestle::makeStrong<Printer>(limit > 0 ? limit : -1);
    kestle::status_t status = directory->watchService(name, printer);
    if (status != kestle::OK) {
        std::fprintf(stderr, "name-watcher: cannot watch %s: %s\n", argc > 1 ? argv[1] : "",
                     kestle::statusText(status));
        return 1;
    }
    printer->waitUntilDone();
    directory->unwatchService(printer);
    return 0;
}
