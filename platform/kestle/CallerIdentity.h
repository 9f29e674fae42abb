// Who made a call: a process's effective uid and gid and its pid, as the
// kernel reported them (SO_PEERCRED), never what the process said.
#pragma once

#include <sys/types.h>

namespace kestle {

struct CallerIdentity {
    uid_t uid = static_cast<uid_t>(-1);  // -1: nobody known
    gid_t gid = static_cast<gid_t>(-1);
    pid_t pid = 0;
};

}  // namespace kestle
