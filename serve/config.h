// kestle-serve's command line, as plain data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestle {

struct ServiceConfig {
    enum class Reply { kEcho, kEmpty, kStatus, kExit };

    std::string name;
    std::string interfaceName;
    std::optional<int32_t> queryStatus;  // set: the interface query answers this
    Reply reply = Reply::kEcho;
    int32_t replyStatus = 0;  // for Reply::kStatus
    uint32_t delayMs = 0;
};

struct ServeConfig {
    bool daemon = false;
    std::string logPath;
    std::vector<ServiceConfig> services;
};

// Parses the arguments after the program name. On failure returns false
// with a one-line message in *error naming the option and the value.
bool parseServeArgs(int argc, const char* const* argv, ServeConfig* config, std::string* error);

}  // namespace kestle
