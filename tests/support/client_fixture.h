// A fixture for tests that talk to a private directory through the library:
// the platform, and a client connected to it.
#pragma once

#include <gtest/gtest.h>

#include "kestle/IServiceDirectory.h"
#include "kestle/objects/directory_client.h"
#include "tests/support/harness.h"

namespace kestle::test {

// An object that answers every call with OK and no data.
class QuietService final : public LocalKestle {
  public:
    QuietService() : LocalKestle(String16("x.IQuiet")) {}

  protected:
    status_t onTransact(uint32_t, const Parcel&, Parcel*, uint32_t) override { return OK; }
};

class ClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_GT(platform.directoryPid(), 0) << platform.directoryLog();
        client = connectDirectory(platform.socket().c_str());
        ASSERT_NE(client, nullptr);
    }

    Platform platform;
    sp<IServiceDirectory> client;
};

}  // namespace kestle::test
