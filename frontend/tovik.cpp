// tovik: the order of a run, the options and the choice of command.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "frontend/run_state.h"
#include "kestle/TextOutput.h"

namespace tovik {

int32_t exitStatus = kStatusOk;
bool showUsage = false;

namespace {

using kestle::IServiceDirectory;
using kestle::sp;
using kestle::terr;
using kestle::tout;

constexpr const char* kUsage =
        "Usage: tovik [-h|-?]\n"
        "       tovik list\n"
        "       tovik check SERVICE\n"
        "       tovik call SERVICE CODE [i32 INT | s16 STR] ...\n"
        "Options:\n"
        "   i32: Write the integer INT into the send parcel.\n"
        "   s16: Write the UTF-16 string STR into the send parcel.\n";

// Matched in this order, by exact bytes.
const struct {
    const char* word;
    void (*run)(const sp<IServiceDirectory>& directory, int argc, char** argv);
} kCommands[] = {
        {"check", checkCommand},
        {"list", listCommand},
        {"call", callCommand},
};

void dispatch(const sp<IServiceDirectory>& directory, int argc, char** argv) {
    const char* word = argv[optind];
    for (const auto& command : kCommands) {
        if (std::strcmp(word, command.word) == 0) {
            command.run(directory, argc, argv);
            return;
        }
    }
    terr << "tovik: Unknown command " << word << "\n";
    exitStatus = kStatusBadCommand;
    showUsage = true;
}

// Whether the command line goes straight to a request to the directory,
// with nothing to say before it: then the greeting travels with that
// request. Any other run waits for the greeting's answer first, so that
// without a directory it says only that.
bool startsWithRequest(int argc, char** argv) {
    if (argc < 2) {
        return false;
    }
    const char* word = argv[1];
    return std::strcmp(word, "list") == 0 || (std::strcmp(word, "check") == 0 && argc >= 3) ||
           (std::strcmp(word, "call") == 0 && argc >= 4);
}

}  // namespace

void noDirectory() {
    // One write: a run that finds no directory makes no other system call
    // after its connect.
    terr << "tovik: Unable to get default service manager!\n";
    exitStatus = kStatusNoDirectory;
}

}  // namespace tovik

int tovikMain(int argc, char** argv) {
    using namespace tovik;
    exitStatus = kStatusOk;
    showUsage = false;
    kestle::tout.clearError();
    // 0 makes glibc's getopt start afresh, forgetting any earlier run.
    optind = 0;

    kestle::sp<kestle::IServiceDirectory> directory = startsWithRequest(argc, argv)
                                                              ? kestle::connectServiceManager()
                                                              : kestle::defaultServiceManager();
    std::fflush(stdout);
    if (directory == nullptr) {
        noDirectory();
    } else {
        // "+": stop at the first word that is no option, so that the command
        // word and everything after it, negative numbers included, stay
        // arguments.
        while (getopt(argc, argv, "+h?") != -1) {
            showUsage = true;
        }
        if (optind >= argc) {
            // An empty command line asks for the usage text.
            showUsage = true;
        } else if (!showUsage) {
            dispatch(directory, argc, argv);
        }
        if (showUsage) {
            kestle::tout << kUsage;
        }
    }
    directory.clear();
    kestle::tout.flush();
    if (kestle::tout.error() != 0) {
        // Output that was lost is a failure; a run that failed already keeps
        // its status.
        kestle::terr << "tovik: write error: " << std::strerror(kestle::tout.error()) << "\n";
        if (exitStatus == kStatusOk) {
            exitStatus = kStatusBadCommand;
        }
    }
    return exitStatus;
}
