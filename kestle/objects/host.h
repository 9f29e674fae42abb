// Host: the serving side. Runs the event loop that takes the connections
// the directory hands this process and answers transactions on them, one
// at a time, on the thread that calls run().
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "kestle/IKestle.h"
#include "kestle/objects/connection.h"

namespace kestle {

class Host {
  public:
    // `objects[i]` is object i. `directory` is the registration connection:
    // when it ends, run() returns DEAD_PEER.
    static status_t run(Connection& directory, const std::vector<sp<LocalKestle>>& objects);
};

}  // namespace kestle
