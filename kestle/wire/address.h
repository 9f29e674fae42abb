// Where the directory is, and how anyone reaches a Unix socket: shared by
// the directory itself and by the clients and hosts of the runtime.
#pragma once

#include "kestle/base/unique_fd.h"

namespace kestle {

// The directory's address when $KESTLE_DIRECTORY is unset or empty.
inline constexpr const char* kDefaultDirectoryPath = "/run/kestle/directory";

// The path defaultServiceManager() uses: $KESTLE_DIRECTORY when set and not
// empty, otherwise kDefaultDirectoryPath.
const char* directoryPath();

// Connects to the Unix socket at `path`. Empty when nobody listens there,
// or when the listener's queue stays full for timeoutMs (< 0: no bound).
UniqueFd connectUnix(const char* path, int timeoutMs = -1);

}  // namespace kestle
