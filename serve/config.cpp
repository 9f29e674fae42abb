#include "serve/config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kestle/base/daemon.h"

namespace kestle {

namespace {

// A signed 32-bit number in decimal, whole and in range.
bool parseInt32(const char* text, int32_t* value) {
    bool negative = text[0] == '-';
    uint64_t magnitude;
    if (!parseUnsigned(text + (negative ? 1 : 0), negative ? 0x80000000u : 0x7FFFFFFFu,
                       &magnitude)) {
        return false;
    }
    *value = static_cast<int32_t>(negative ? -static_cast<int64_t>(magnitude)
                                           : static_cast<int64_t>(magnitude));
    return true;
}

}  // namespace

bool parseServeArgs(int argc, const char* const* argv, ServeConfig* config, std::string* error) {
    *config = ServeConfig();
    ServiceConfig* current = nullptr;
    for (int i = 0; i < argc; ++i) {
        const std::string option = argv[i];
        const bool takesValue = option == "--log" || option == "--service" ||
                                option == "--interface" || option == "--query-status" ||
                                option == "--reply" || option == "--delay";
        if (option == "--daemon") {
            config->daemon = true;
            continue;
        }
        if (!takesValue) {
            *error = "unknown option: " + option;
            return false;
        }
        if (i + 1 >= argc) {
            *error = option + ": missing value";
            return false;
        }
        const char* value = argv[++i];
        if (option == "--log") {
            config->logPath = value;
            continue;
        }
        if (option == "--service") {
            config->services.emplace_back();
            current = &config->services.back();
            current->name = value;
            continue;
        }
        if (current == nullptr) {
            *error = option + " comes before any --service";
            return false;
        }
        if (option == "--interface") {
            current->interfaceName = value;
        } else if (option == "--query-status") {
            int32_t status;
            if (!parseInt32(value, &status)) {
                *error = std::string("--query-status: not a 32-bit number: ") + value;
                return false;
            }
            current->queryStatus = status;
        } else if (option == "--reply") {
            if (std::strcmp(value, "echo") == 0) {
                current->reply = ServiceConfig::Reply::kEcho;
            } else if (std::strcmp(value, "empty") == 0) {
                current->reply = ServiceConfig::Reply::kEmpty;
            } else if (std::strcmp(value, "exit") == 0) {
                current->reply = ServiceConfig::Reply::kExit;
            } else if (std::strncmp(value, "status:", 7) == 0 &&
                       parseInt32(value + 7, &current->replyStatus)) {
                current->reply = ServiceConfig::Reply::kStatus;
            } else {
                *error = std::string("--reply: expected echo, empty, status:N or exit: ") + value;
                return false;
            }
        } else {  // --delay
            uint64_t ms;
            if (!parseUnsigned(value, 3600 * 1000, &ms)) {
                *error = std::string("--delay: not a number of milliseconds: ") + value;
                return false;
            }
            current->delayMs = static_cast<uint32_t>(ms);
        }
    }
    if (config->services.empty()) {
        *error = "no --service given";
        return false;
    }
    return true;
}

}  // namespace kestle
