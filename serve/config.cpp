#include "serve/config.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "kestle/IKestle.h"
#include "kestle/base/log.h"
#include "kestle/base/numbers.h"
#include "kestle/base/utf8.h"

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

bool isDecimal(const char* text) {
    if (*text == '\0') {
        return false;
    }
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') {
            return false;
        }
    }
    return true;
}

constexpr uint64_t kMaxDelayMs = 3600 * 1000;

}  // namespace

namespace {

// A transaction code: decimal, or hexadecimal after "0x"; 32 bits.
bool parseCode(const char* text, uint32_t* code) {
    uint64_t value = 0;
    if (std::strncmp(text, "0x", 2) != 0) {
        if (!parseUnsigned(text, UINT32_MAX, &value)) {
            return false;
        }
        *code = static_cast<uint32_t>(value);
        return true;
    }
    const char* digits = text + 2;
    if (*digits == '\0') {
        return false;
    }
    for (const char* p = digits; *p != '\0'; ++p) {
        const char c = *p;
        uint64_t digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint64_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<uint64_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<uint64_t>(c - 'A' + 10);
        } else {
            return false;
        }
        value = value * 16 + digit;
        if (value > UINT32_MAX) {
            return false;
        }
    }
    *code = static_cast<uint32_t>(value);
    return true;
}

constexpr const char* kReplyForms =
        "echo, empty, status:N, exit, caller, origin, forward:NAME, i32:N or s16:TEXT";

// One --reply form; false when `text` is none of them.
bool parseReplyForm(const char* text, ReplyForm* form) {
    using Reply = ReplyForm::Reply;
    *form = ReplyForm();
    if (std::strcmp(text, "echo") == 0) {
        form->reply = Reply::kEcho;
    } else if (std::strcmp(text, "empty") == 0) {
        form->reply = Reply::kEmpty;
    } else if (std::strcmp(text, "exit") == 0) {
        form->reply = Reply::kExit;
    } else if (std::strcmp(text, "caller") == 0) {
        form->reply = Reply::kCaller;
    } else if (std::strcmp(text, "origin") == 0) {
        form->reply = Reply::kOrigin;
    } else if (std::strncmp(text, "status:", 7) == 0 && parseInt32(text + 7, &form->replyStatus)) {
        form->reply = Reply::kStatus;
    } else if (std::strncmp(text, "i32:", 4) == 0 && parseInt32(text + 4, &form->replyInt32)) {
        form->reply = Reply::kInt32;
    } else if (std::strncmp(text, "s16:", 4) == 0) {
        form->reply = Reply::kString16;
        form->replyText = text + 4;
    } else if (std::strncmp(text, "forward:", 8) == 0 && text[8] != '\0') {
        form->reply = Reply::kForward;
        form->replyText = text + 8;
    } else {
        return false;
    }
    return true;
}

// Forwarding within this process must end somewhere: a call that came back
// to a service it already passed would recurse for ever. Each code that has
// an --on of its own is followed, and one code that has none. On a circle,
// sets *error to its path.
bool forwardsEnd(const ServeConfig& config, std::string* error) {
    std::unordered_map<std::string, size_t> byName;
    std::vector<uint32_t> codes;
    for (size_t i = 0; i < config.services.size(); ++i) {
        byName.emplace(config.services[i].name, i);
        for (const auto& entry : config.services[i].on) {
            codes.push_back(entry.first);
        }
    }
    std::optional<uint32_t> otherCode;  // a code no --on names
    for (uint32_t code = 0; !otherCode; ++code) {
        if (std::find(codes.begin(), codes.end(), code) == codes.end()) {
            otherCode = code;
        }
    }
    codes.push_back(*otherCode);
    enum : uint8_t { kUnseen, kOnPath, kEnds };
    for (uint32_t code : codes) {
        std::vector<uint8_t> state(config.services.size(), kUnseen);
        for (size_t start = 0; start < config.services.size(); ++start) {
            std::vector<size_t> path;
            size_t at = start;
            for (;;) {
                if (state[at] == kEnds) {
                    break;
                }
                if (state[at] == kOnPath) {
                    *error = "forward: a circle of services in this process:";
                    auto from = std::find(path.begin(), path.end(), at);
                    for (auto it = from; it != path.end(); ++it) {
                        error->append(" ").append(escapedBytes(config.services[*it].name));
                        error->append(" ->");
                    }
                    error->append(" ").append(escapedBytes(config.services[at].name));
                    return false;
                }
                state[at] = kOnPath;
                path.push_back(at);
                const ReplyForm& form = replyFor(config.services[at], code);
                auto next = form.reply == ReplyForm::Reply::kForward ? byName.find(form.replyText)
                                                                     : byName.end();
                if (next == byName.end()) {
                    break;
                }
                at = next->second;
            }
            for (size_t passed : path) {
                state[passed] = kEnds;
            }
        }
    }
    return true;
}

}  // namespace

const ReplyForm& replyFor(const ServiceConfig& service, uint32_t code) {
    auto it = service.on.find(code);
    return it != service.on.end() ? it->second : service;
}

namespace {

// What the options parsed so far have built, and where the next argument is.
struct Parsing {
    int argc;
    const char* const* argv;
    int next;  // the argument after the value being parsed
    ServeConfig* config;
    std::string* error;
    ServiceConfig* current = nullptr;  // the last --service
    bool threadsGiven = false;
    // Names are UTF-8 checked strictly, so equal bytes are equal names.
    std::unordered_set<std::string> names{};

    bool fail(std::string message) {
        *error = std::move(message);
        return false;
    }
    // `what` followed by the value as it can be shown on one line.
    bool refuse(const std::string& what, const std::string& value) {
        return fail(what + escapedBytes(value));
    }
};

bool parseLog(Parsing& p, const char* value) {
    p.config->logPath = value;
    return true;
}

bool parseThreads(Parsing& p, const char* value) {
    uint64_t threads;
    if (p.threadsGiven) {
        return p.refuse("--threads: given twice: ", value);
    }
    if (!parseUnsigned(value, kMaxServeThreads, &threads) || threads == 0) {
        return p.refuse("--threads: expected 1 to " + std::to_string(kMaxServeThreads) + ": ",
                        value);
    }
    p.config->threads = static_cast<size_t>(threads);
    p.threadsGiven = true;
    return true;
}

bool parseService(Parsing& p, const char* value) {
    if (*value == '\0') {
        return p.fail("--service: empty name");
    }
    // The name is what the service owns: bytes that would decode to U+FFFD
    // could name another service's name, so they are refused.
    if (!isValidUtf8(value)) {
        return p.refuse("--service: name is not valid UTF-8: ", value);
    }
    if (!p.names.insert(value).second) {
        return p.refuse("--service: name given twice: ", value);
    }
    p.config->services.emplace_back();
    p.current = &p.config->services.back();
    p.current->name = value;
    return true;
}

bool parseInterface(Parsing& p, const char* value) {
    // What every caller is shown: bytes that would decode to U+FFFD would
    // be shown as something the host never said.
    if (!isValidUtf8(value)) {
        return p.refuse("--interface: not valid UTF-8: ", value);
    }
    p.current->interfaceName = value;
    return true;
}

bool parseQueryStatus(Parsing& p, const char* value) {
    int32_t status;
    if (!parseInt32(value, &status)) {
        return p.refuse("--query-status: not a 32-bit number: ", value);
    }
    p.current->queryStatus = status;
    return true;
}

// The form of a --reply, or of an --on after its code.
bool parseForm(Parsing& p, const char* option, const char* text, ReplyForm* form) {
    if (!parseReplyForm(text, form)) {
        return p.refuse(std::string(option) + ": expected " + kReplyForms + ": ", text);
    }
    // Text that would decode to U+FFFD is refused, as names are: a forward
    // could otherwise reach a name it does not spell.
    if ((form->reply == ReplyForm::Reply::kString16 || form->reply == ReplyForm::Reply::kForward) &&
        !isValidUtf8(form->replyText)) {
        return p.refuse(std::string(option) + ": not valid UTF-8: ", text);
    }
    if (form->reply == ReplyForm::Reply::kForward && form->replyText == p.current->name) {
        return p.refuse(std::string(option) + ": a service cannot forward to itself: ", text);
    }
    return true;
}

bool parseReply(Parsing& p, const char* value) {
    return parseForm(p, "--reply", value, p.current);
}

// --on CODE REPLY: the one option with two values.
bool parseOn(Parsing& p, const char* value) {
    uint32_t code = 0;
    if (!parseCode(value, &code)) {
        return p.refuse("--on: not a code (decimal, or hex with 0x): ", value);
    }
    if (code == INTERFACE_QUERY_CODE) {
        return p.refuse("--on: the interface query is answered by the runtime: ", value);
    }
    if (p.current->on.count(code) != 0) {
        return p.refuse("--on: code given twice: ", value);
    }
    if (p.next >= p.argc) {
        return p.fail("--on: missing value");
    }
    ReplyForm form;
    if (!parseForm(p, "--on", p.argv[p.next++], &form)) {
        return false;
    }
    p.current->on.emplace(code, std::move(form));
    return true;
}

bool parseAllowCaller(Parsing& p, const char* value) {
    uint64_t uid;
    // (uid_t)-1 names nobody: it is the "no change" of setuid.
    if (!parseUnsigned(value, UINT32_MAX - 1, &uid)) {
        return p.refuse("--allow-caller: not a user id: ", value);
    }
    p.current->allowedCallers.push_back(static_cast<uint32_t>(uid));
    return true;
}

bool parseDelay(Parsing& p, const char* value) {
    uint64_t ms;
    if (!parseUnsigned(value, kMaxDelayMs, &ms)) {
        return isDecimal(value) ? p.refuse("--delay: more than " + std::to_string(kMaxDelayMs) +
                                                   " milliseconds (one hour): ",
                                           value)
                                : p.refuse("--delay: not a number of milliseconds: ", value);
    }
    p.current->delayMs = static_cast<uint32_t>(ms);
    return true;
}

bool parseDaemon(Parsing& p, const char*) {
    p.config->daemon = true;
    return true;
}

struct Option {
    const char* name;
    bool takesValue;
    bool ofService;  // belongs to the last --service
    bool (*parse)(Parsing&, const char* value);
};

constexpr Option kOptions[] = {
        {"--daemon", false, false, parseDaemon},
        {"--log", true, false, parseLog},
        {"--threads", true, false, parseThreads},
        {"--service", true, false, parseService},
        {"--interface", true, true, parseInterface},
        {"--query-status", true, true, parseQueryStatus},
        {"--reply", true, true, parseReply},
        {"--on", true, true, parseOn},
        {"--delay", true, true, parseDelay},
        {"--allow-caller", true, true, parseAllowCaller},
};

}  // namespace

bool parseServeArgs(int argc, const char* const* argv, ServeConfig* config, std::string* error) {
    *config = ServeConfig();
    Parsing p{argc, argv, 0, config, error};
    while (p.next < argc) {
        const char* name = argv[p.next++];
        const Option* option = nullptr;
        for (const Option& o : kOptions) {
            if (std::strcmp(o.name, name) == 0) {
                option = &o;
            }
        }
        if (option == nullptr) {
            return p.refuse("unknown option: ", name);
        }
        const char* value = nullptr;
        if (option->takesValue) {
            if (p.next >= argc) {
                return p.fail(std::string(name) + ": missing value");
            }
            value = argv[p.next++];
        }
        if (option->ofService && p.current == nullptr) {
            return p.fail(std::string(name) + " comes before any --service");
        }
        if (!option->parse(p, value)) {
            return false;
        }
    }
    if (config->services.empty()) {
        return p.fail("no --service given");
    }
    return forwardsEnd(*config, error);
}

}  // namespace kestle
