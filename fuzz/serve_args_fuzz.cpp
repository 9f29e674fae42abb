// kestle-serve's command line parser on arbitrary argument vectors.
//
// The parser is a pure function of the words after the program's name, so
// the target calls it directly: no process, no directory.
//
// Input layout: the bytes split on NUL bytes into those words (at most
// kMaxWords; an empty input is no word at all).
//
// What must hold besides the sanitizers: a success gives at least one
// service, and every service a name (kestle-serve registers each under
// it); a failure gives an error of one line, not empty, since kestle-serve
// writes it as its message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/support.h"
#include "serve/config.h"

namespace {

constexpr size_t kMaxWords = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words;
    if (size > 0) {
        words.emplace_back();
    }
    for (size_t i = 0; i < size; ++i) {
        if (data[i] != 0) {
            words.back().push_back(static_cast<char>(data[i]));
        } else if (words.size() < kMaxWords) {
            words.emplace_back();
        } else {
            break;
        }
    }
    std::vector<const char*> argv;
    for (const std::string& w : words) {
        argv.push_back(w.c_str());
    }
    argv.push_back(nullptr);

    kestle::ServeConfig config;
    std::string error;
    if (kestle::parseServeArgs(static_cast<int>(words.size()), argv.data(), &config, &error)) {
        FUZZ_CHECK(!config.services.empty(), "a command line without a service was taken");
        for (const kestle::ServiceConfig& service : config.services) {
            FUZZ_CHECK(!service.name.empty(), "a service without a name was taken");
        }
    } else {
        FUZZ_CHECK(!error.empty(), "a command line was refused without a message");
        FUZZ_CHECK(error.find_first_of("\n\r") == std::string::npos,
                   "the message for a refused command line is more than one line");
    }
    return 0;
}
