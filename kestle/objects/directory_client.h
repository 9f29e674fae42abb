// Connecting to a directory at a given path, for programs and tests that
// do not use the process-wide handle.
#pragma once

#include "kestle/IServiceDirectory.h"

namespace kestle {

// A new handle on the directory at `path`; null when nothing there speaks
// the protocol.
sp<IServiceDirectory> connectDirectory(const char* path);

// The path defaultServiceManager() uses: $KESTLE_DIRECTORY when set and not
// empty, otherwise /run/kestle/directory.
const char* directoryPath();

}  // namespace kestle
