// Replays inputs through a fuzz target without libFuzzer, so that the
// ordinary build runs the committed corpora as regression tests:
//
//   TARGET_replay [--signals SECONDS] [--needs-root] FILE_OR_FOLDER...
//
// Each file is one input, given to LLVMFuzzerTestOneInput in name order;
// a broken check aborts, as under the fuzzer. --signals sends the process
// SIGALRM every millisecond, with a handler installed without SA_RESTART,
// and replays the inputs again and again for SECONDS (at least once): a
// blocking call anywhere (target, library, server) that is not retried on
// EINTR fails. libFuzzer's -timeout sends the same signal every few
// seconds. --needs-root exits 77 (skipped) when not run as root.
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

void onAlarm(int) {}

// What -close_fd_mask=N, which a target may add to its arguments, asks of
// libFuzzer: 1 silences standard output, 2 standard error.
void closeFdMask(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "-close_fd_mask=", 15) != 0) {
            continue;
        }
        const int mask = std::atoi(argv[i] + 15);
        FILE* null = std::fopen("/dev/null", "w");
        if (null == nullptr) {
            return;
        }
        for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
            if ((mask & (fd == STDOUT_FILENO ? 1 : 2)) != 0) {
                ::dup2(::fileno(null), fd);
            }
        }
        std::fclose(null);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // First, as under libFuzzer: a target may start this program again as a
    // helper of its own, which never returns from here.
    int fuzzArgc = 1;
    char** fuzzArgv = argv;
    if (LLVMFuzzerInitialize != nullptr) {
        LLVMFuzzerInitialize(&fuzzArgc, &fuzzArgv);
    }
    bool signals = false;
    double seconds = 0;
    std::vector<std::filesystem::path> inputs;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--signals") == 0 && i + 1 < argc) {
            signals = true;
            seconds = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--needs-root") == 0) {
            if (::geteuid() != 0) {
                std::printf("%s: skipped: needs root, to act as another user\n", argv[0]);
                return 77;
            }
        } else {
            std::error_code error;
            if (std::filesystem::is_directory(argv[i], error)) {
                for (const auto& entry : std::filesystem::directory_iterator(argv[i])) {
                    if (entry.is_regular_file()) {
                        inputs.push_back(entry.path());
                    }
                }
            } else {
                inputs.emplace_back(argv[i]);
            }
        }
    }
    std::sort(inputs.begin(), inputs.end());
    if (inputs.empty()) {
        std::fprintf(stderr, "%s: no inputs to replay\n", argv[0]);
        return 2;
    }
    if (signals) {
        struct sigaction action {};
        action.sa_handler = onAlarm;  // no SA_RESTART: calls see EINTR
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGALRM, &action, nullptr);
        itimerval every{{0, 1000}, {0, 1000}};
        ::setitimer(ITIMER_REAL, &every, nullptr);
    }
    // Said before the target may silence standard output.
    if (signals) {
        std::printf("%s: replaying %zu inputs for %g s under SIGALRM every millisecond\n", argv[0],
                    inputs.size(), seconds);
    } else {
        std::printf("%s: replaying %zu inputs\n", argv[0], inputs.size());
    }
    std::fflush(stdout);
    closeFdMask(fuzzArgc, fuzzArgv);
    std::vector<std::vector<char>> contents;
    for (const auto& path : inputs) {
        // Read before any input runs: targets count their descriptors.
        std::ifstream file(path, std::ios::binary);
        contents.emplace_back(std::istreambuf_iterator<char>(file),
                              std::istreambuf_iterator<char>());
        if (!file.good() && !file.eof()) {
            std::fprintf(stderr, "%s: cannot read %s\n", argv[0], path.c_str());
            return 1;
        }
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    do {
        for (const std::vector<char>& bytes : contents) {
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        }
    } while (std::chrono::steady_clock::now() < until);
    if (signals) {
        itimerval off{};
        ::setitimer(ITIMER_REAL, &off, nullptr);
    }
    return 0;
}
