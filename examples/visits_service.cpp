// A service that depends on another: it counts visits per calling user and
// keeps the total of all visits in the counter service (counter_service.cpp).
//
//   visits-service [NAME [COUNTER]]   registers NAME (default example.visits)
//                                     and counts in COUNTER (default
//                                     example.counter)
//
// Codes, after the interface token that every call starts with:
//   1 VISIT   counts a visit by the caller; replies with the caller's
//             visits (i32), then the total of all visits (i32)
//   2 MINE    replies with the caller's visits (i32)
// A VISIT while the counter cannot be reached fails with the service's own
// status COUNTER_UNAVAILABLE (1), and this service does not count it.
//
// Try it with a directory and the counter running:
//   tovik call example.visits 1
//   Result: Parcel(8 bytes: 00000001 00000001 '........')
//
// docs/services.md walks through it. Like the counter, it uses only the
// public headers of libkestle.
#include <kestle/IKestle.h>
#include <kestle/IServiceDirectory.h>
#include <kestle/Parcel.h>
#include <kestle/RefBase.h>
#include <kestle/Status.h>
#include <kestle/String16.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>

namespace {

constexpr const char* kInterface = "kestle.example.IVisits";
constexpr const char* kCounterInterface = "kestle.example.ICounter";

enum : uint32_t {
    VISIT = 1,
    MINE = 2,
};
constexpr uint32_t kCounterAdd = 1;

// This service's own status: positive, so that no runtime status is taken
// for it. Callers see it as "status 1".
constexpr kestle::status_t COUNTER_UNAVAILABLE = 1;

// How long a visit waits for the counter. A counter that hangs then costs
// this service one serving thread for at most this long, not for ever.
constexpr std::chrono::milliseconds kCounterDeadline(2000);

class Visits final : public kestle::LocalKestle {
  public:
    explicit Visits(const char* counterName)
        : LocalKestle(kestle::String16(kInterface)), mCounterName(counterName) {}

  protected:
    // Runs on any of the threads serve() started; calls on different links
    // run at the same time, so mVisits is under mLock.
    kestle::status_t onTransact(uint32_t code, const kestle::Parcel& data, kestle::Parcel* reply,
                                uint32_t /*flags*/) override {
        kestle::String16 token;
        if (data.readInterfaceToken(&token) != kestle::OK || token != interfaceName()) {
            return kestle::BAD_DATA;  // not a call made for this interface
        }
        // Who is calling, as the kernel told the directory: not something
        // the caller can claim.
        const uid_t caller = kestle::callingIdentity().uid;
        switch (code) {
            case VISIT: {
                // The counter first, without the lock held: a slow counter
                // must not hold up MINE calls on other threads.
                int32_t total;
                if (addToCounter(1, &total) != kestle::OK) {
                    return COUNTER_UNAVAILABLE;
                }
                int32_t mine;
                {
                    std::lock_guard<std::mutex> hold(mLock);
                    mine = ++mVisits[caller];
                }
                kestle::status_t status = reply->writeInt32(mine);
                return status != kestle::OK ? status : reply->writeInt32(total);
            }
            case MINE: {
                std::lock_guard<std::mutex> hold(mLock);
                auto it = mVisits.find(caller);
                return reply->writeInt32(it != mVisits.end() ? it->second : 0);
            }
            default:
                return kestle::UNKNOWN_CODE;
        }
    }

  private:
    // Adds `amount` to the counter; the new total in *total.
    kestle::status_t addToCounter(int32_t amount, int32_t* total) {
        // Looked up on every call: a counter that restarted is found again,
        // in its new process.
        kestle::status_t status = kestle::OK;
        kestle::sp<kestle::IKestle> counter =
                kestle::defaultServiceManager()->findService(mCounterName, &status);
        if (counter == nullptr) {
            return status != kestle::OK ? status : kestle::NO_SUCH_NAME;
        }
        kestle::Parcel request;
        request.writeInterfaceToken(kestle::String16(kCounterInterface));
        request.writeInt32(amount);
        kestle::Parcel answer;
        // Bounds this call only; the deadline ends with the scope.
        kestle::CallDeadline deadline(kCounterDeadline);
        status = counter->invoke(kCounterAdd, request, &answer);
        if (status != kestle::OK) {
            // TIMED_OUT included: the counter may still have counted it.
            return status;
        }
        return answer.readInt32(total);
    }

    const kestle::String16 mCounterName;
    std::mutex mLock;
    std::map<uid_t, int32_t> mVisits;  // by calling user
};

// Safe in a signal handler: stopServing() only sets a flag and wakes the pool.
void stop(int) {
    kestle::stopServing();
}

}  // namespace

int main(int argc, char** argv) {
    const char* name = argc > 1 ? argv[1] : "example.visits";
    const char* counter = argc > 2 ? argv[2] : "example.counter";

    kestle::sp<kestle::IServiceDirectory> directory = kestle::defaultServiceManager();
    if (directory == nullptr) {
        std::fprintf(stderr, "visits-service: no service directory answers\n");
        return 1;
    }
    kestle::status_t status =
            directory->addService(kestle::String16(name), kestle::makeStrong<Visits>(counter));
    if (status != kestle::OK) {
        std::fprintf(stderr, "visits-service: cannot register %s: %s\n", name,
                     kestle::statusText(status));
        return 1;
    }
    std::fprintf(stderr, "visits-service: serving %s\n", name);
    // SIGTERM or SIGINT ends serving (OK) once the running calls are done.
    std::signal(SIGTERM, stop);
    std::signal(SIGINT, stop);
    // Four threads serve calls, through restarts of the directory; returns
    // otherwise only when it refuses the name for good.
    status = directory->serve(4);
    std::fprintf(stderr, "visits-service: stopped serving: %s\n", kestle::statusText(status));
    return status == kestle::OK ? 0 : 1;
}
