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
// A wrong command line, a failed call, or output that could not be written.
inline constexpr int32_t kStatusBadCommand = 10;
// No directory at the start, or one that failed while a command asked it.
inline constexpr int32_t kStatusNoDirectory = 20;

extern int32_t exitStatus;
extern bool showUsage;

// No directory at the start: the message and the status. Also when the
// first request of the run is what tells (NO_DIRECTORY).
void noDirectory();

// Each starts with optind on its command word.
void checkCommand(const kestle::sp<kestle::IServiceDirectory>& directory, int argc, char** argv);
void listCommand(const kestle::sp<kestle::IServiceDirectory>& directory, int argc, char** argv);
void callCommand(const kestle::sp<kestle::IServiceDirectory>& directory, int argc, char** argv);

}  // namespace tovik
