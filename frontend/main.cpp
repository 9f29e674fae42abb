#include "frontend/run_state.h"

int main(int argc, char** argv) {
    return tovikMain(argc, argv);
}
