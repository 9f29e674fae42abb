// Hosting objects in the test process: an object whose handler is a
// function, and a fixture whose hosts serve on threads of their own, each
// a host of its own to the directory, until the test stops the directory.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kestle/IServiceDirectory.h"
#include "kestle/TextOutput.h"
#include "tests/support/client_fixture.h"

namespace kestle::test {

// So that each test says what its services do where it uses them.
class Lambda final : public LocalKestle {
  public:
    using Handler = std::function<status_t(uint32_t, const Parcel&, Parcel*)>;
    Lambda(const char* interfaceName, Handler handler)
        : LocalKestle(String16(interfaceName)), mHandler(std::move(handler)) {}

  protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
        return mHandler(code, data, reply);
    }

  private:
    Handler mHandler;
};

inline sp<LocalKestle> object(const char* interfaceName, Lambda::Handler handler) {
    return makeStrong<Lambda>(interfaceName, std::move(handler));
}

inline status_t call(const sp<IKestle>& target, uint32_t code, const Parcel& data, Parcel* reply) {
    return target == nullptr ? NO_SUCH_NAME : target->invoke(code, data, reply, 0);
}

inline std::string rendered(const Parcel& p) {
    StringTextOutput out;
    p.print(out);
    return out.text();
}

// Serving in these tests ends with the directory: the test stops it.
class StopWhenLost final : public ServeListener {
  public:
    bool onDirectoryLost(status_t) override { return false; }
};

class HostingTest : public ClientTest {
  protected:
    // A directory handle of this process that serves `objects`; from the
    // directory's side, a host of its own. *self, when given, is set to it
    // before serving starts, for handlers that call.
    IServiceDirectory* host(const std::vector<std::pair<std::string, sp<LocalKestle>>>& objects,
                            const ServeOptions& options, IServiceDirectory** self = nullptr) {
        sp<IServiceDirectory> handle = connectDirectory(platform.socket().c_str());
        EXPECT_NE(handle, nullptr);
        if (handle == nullptr) {
            return nullptr;
        }
        for (const auto& [name, service] : objects) {
            EXPECT_EQ(handle->addService(String16(name.c_str()), service), OK) << name;
        }
        if (self != nullptr) {
            *self = handle.get();
        }
        return serveOn(handle, options);
    }
    IServiceDirectory* host(const std::vector<std::pair<std::string, sp<LocalKestle>>>& objects,
                            size_t threads, IServiceDirectory** self = nullptr) {
        ServeOptions options;
        options.threads = threads;
        return host(objects, options, self);
    }
    IServiceDirectory* serveOn(const sp<IServiceDirectory>& handle, size_t threads) {
        ServeOptions options;
        options.threads = threads;
        return serveOn(handle, options);
    }
    IServiceDirectory* serveOn(const sp<IServiceDirectory>& handle, const ServeOptions& options) {
        mHosts.push_back(handle);
        mLoops.emplace_back([handle, options] {
            StopWhenLost stop;
            handle->serve(options, &stop);
        });
        return handle.get();
    }

    void TearDown() override {
        // Serving ends with the directory: stop it, then wait for the loops.
        platform.stop(platform.directoryPid());
        for (std::thread& loop : mLoops) {
            loop.join();
        }
    }

  private:
    std::vector<sp<IServiceDirectory>> mHosts;
    std::vector<std::thread> mLoops;
};

}  // namespace kestle::test
