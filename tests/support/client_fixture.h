// A fixture for tests that talk to a private directory through the library:
// the platform, and a client connected to it.
#pragma once

#include <gtest/gtest.h>

#include "kestle/IServiceDirectory.h"
#include "kestle/objects/directory_client.h"
#include "tests/support/harness.h"

namespace kestle::test {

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
