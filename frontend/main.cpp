/*
 * Calls holdStandardDescriptors before tovikMain, whose result becomes the process's exit status.
 */
#include "frontend/run_state.h"
#include "kestle/base/standard_fds.h"

int main(int argc, char** argv) {
    kestle::holdStandardDescriptors();
    return tovikMain(argc, argv);
}
