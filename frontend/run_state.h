// The state of one tovik run, shared by the entry function and the commands.
//
// The commands report back only through exitStatus and showUsage, and read
// their arguments by advancing getopt's cursor `optind`. tovikMain resets
// all of it at entry, so one process may run the tool more than once.
#pragma once

#include <cstdint>

#include "kestle/IServiceDirectory.h"
#include "kestle/RefBase.h"

// Runs the tool once: the whole program but for the process exit.
int tovikMain(int argc, char** argv);

namespace tovik {

// The only statuses a run ends with.
inline constexpr int32_t kStatusOk = 0;
inline constexpr int32_t kStatusBadCommand = 10;  // a wrong command line or a failed call
inline constexpr int32_t kStatusNoDirectory = 20;

extern int32_t exitStatus;
extern bool showUsage;

// Each starts with optind on its command word.
void checkCommand(const kestle::sp<kestle::IServiceDirectory>& directory, int argc, char** argv);
void listCommand(const kestle::sp<kestle::IServiceDirectory>& directory, int argc, char** argv);
void callCommand(const kestle::sp<kestle::IServiceDirectory>& directory, int argc, char** argv);

}  // namespace tovik
