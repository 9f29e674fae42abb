// kestle-serve's command line, as plain data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestle/IServiceDirectory.h"

namespace kestle {

// One way of answering a call: one of the --reply forms.
struct ReplyForm {
    enum class Reply {
        kEcho,
        kEmpty,
        kStatus,
        kExit,
        kCaller,
        kOrigin,
        kForward,
        kInt32,
        kString16
    };

    Reply reply = Reply::kEcho;
    int32_t replyStatus = 0;  // for Reply::kStatus
    int32_t replyInt32 = 0;   // for Reply::kInt32
    std::string replyText;    // UTF-8: the string of kString16, the name of kForward
};

struct ServiceConfig : ReplyForm {
    std::string name;
    std::string interfaceName;
    std::optional<int32_t> queryStatus;  // set: the interface query answers this
    uint32_t delayMs = 0;
    // --on CODE REPLY: the answer to each of these codes.
    std::map<uint32_t, ReplyForm> on;
    // --allow-caller: when not empty, only these users may call (but for
    // the interface query).
    std::vector<uint32_t> allowedCallers;
};

struct ServeConfig {
    bool daemon = false;
    std::string logPath;
    size_t threads = kDefaultServeThreads;  // --threads, for serve()
    std::vector<ServiceConfig> services;
};

// Parses the arguments after the program name. On failure returns false
// with a one-line message in *error naming the option and the value.
bool parseServeArgs(int argc, const char* const* argv, ServeConfig* config, std::string* error);

// The answer a service gives to `code`: its --on for that code, or else its
// --reply.
const ReplyForm& replyFor(const ServiceConfig& service, uint32_t code);

}  // namespace kestle
