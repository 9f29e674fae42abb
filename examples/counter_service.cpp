// A small kestle service: a counter that callers can add to, read and reset.
//
//   counter-service [NAME]      registers NAME (default example.counter)
//
// Codes, after the interface token that every call starts with:
//   1 ADD   i32 N   adds N; replies with the new total (i32)
//   2 GET           replies with the total (i32)
//   3 RESET         sets the total to 0; replies with the total it had (i32)
//
// Try it with a directory running:
//   tovik call example.counter 1 i32 5
//   Result: Parcel(4 bytes: 00000005 '....')
//
// It uses only the public headers of libkestle, so it builds the same in
// this project's tree and against an installed prefix.
#include <kestle/IKestle.h>
#include <kestle/IServiceDirectory.h>
#include <kestle/Parcel.h>
#include <kestle/RefBase.h>
#include <kestle/Status.h>
#include <kestle/String16.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <mutex>

namespace {

constexpr const char* kInterface = "kestle.example.ICounter";

enum : uint32_t {
    ADD = 1,
    GET = 2,
    RESET = 3,
};

class Counter final : public kestle::LocalKestle {
  public:
    Counter() : LocalKestle(kestle::String16(kInterface)) {}

  protected:
    // Runs on any of the threads that serve() runs calls on, several at a
    // time for calls from different clients, so the total is under mLock.
    kestle::status_t onTransact(uint32_t code, const kestle::Parcel& data, kestle::Parcel* reply,
                                uint32_t /*flags*/) override {
        kestle::String16 token;
        if (data.readInterfaceToken(&token) != kestle::OK || token != interfaceName()) {
            return kestle::BAD_DATA;  // not a call made for this interface
        }
        std::lock_guard<std::mutex> hold(mLock);
        switch (code) {
            case ADD: {
                int32_t amount;
                kestle::status_t status = data.readInt32(&amount);
                if (status != kestle::OK) {
                    return status;
                }
                // Wraps around like the 32-bit counter it is, without
                // signed overflow.
                mTotal = static_cast<int32_t>(static_cast<uint32_t>(mTotal) +
                                              static_cast<uint32_t>(amount));
                return reply->writeInt32(mTotal);
            }
            case GET:
                return reply->writeInt32(mTotal);
            case RESET: {
                int32_t previous = mTotal;
                mTotal = 0;
                return reply->writeInt32(previous);
            }
            default:
                return kestle::UNKNOWN_CODE;
        }
    }

  private:
    std::mutex mLock;
    int32_t mTotal = 0;
};

// Safe in a signal handler: stopServing() only sets a flag and wakes the pool.
void stop(int) {
    kestle::stopServing();
}

}  // namespace

int main(int argc, char** argv) {
    const char* name = argc > 1 ? argv[1] : "example.counter";

    kestle::sp<kestle::IServiceDirectory> directory = kestle::defaultServiceManager();
    if (directory == nullptr) {
        std::fprintf(stderr, "counter-service: no service directory answers\n");
        return 1;
    }
    kestle::status_t status =
            directory->addService(kestle::String16(name), kestle::makeStrong<Counter>());
    if (status != kestle::OK) {
        std::fprintf(stderr, "counter-service: cannot register %s: %s\n", name,
                     kestle::statusText(status));
        return 1;
    }
    std::fprintf(stderr, "counter-service: serving %s\n", name);
    // SIGTERM or SIGINT ends serving (OK) once the running calls are done.
    std::signal(SIGTERM, stop);
    std::signal(SIGINT, stop);
    // Serves on through restarts of the directory; returns otherwise only
    // when it refuses the name for good.
    status = directory->serve();
    std::fprintf(stderr, "counter-service: stopped serving: %s\n", kestle::statusText(status));
    return status == kestle::OK ? 0 : 1;
}
