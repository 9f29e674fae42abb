// The directory's event loop: one thread, one epoll set, non-blocking
// sockets throughout, so no peer can hold up another.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kestle {

struct ServerOptions {
    std::string socketPath;
    std::vector<uid_t> allowUids;  // besides root and the daemon's own user
};

// Binds the socket (replacing a stale one) and runs the loop until SIGTERM
// or SIGINT. `ready` is called once the socket listens; it may fork.
// Returns the process exit status; failures are logged to standard error.
int runDirectory(const ServerOptions& options, bool (*ready)());

}  // namespace kestle
