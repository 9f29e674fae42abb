// Connecting to a directory at a given path, for programs and tests that
// do not use the process-wide handle.
#pragma once

#include <cstdint>

#include "kestle/IServiceDirectory.h"
#include "kestle/wire/address.h"

namespace kestle {

// A new handle on the directory at `path`; null when nothing there speaks
// the protocol. With greetAhead, as connectServiceManager(): null only
// when nothing listens, and the greeting's answer is read with the first
// request's.
sp<IServiceDirectory> connectDirectory(const char* path, bool greetAhead = false);

// The protocol version of the last directory this process refused to talk
// to because it speaks another one; 0 when there was none.
int32_t refusedDirectoryVersion();

}  // namespace kestle
