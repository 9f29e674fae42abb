// kestle-serve's command line parser on arbitrary argument vectors, and on
// valid ones built from the same input.
//
// The parser is a pure function of the words after the program's name, so
// the target calls it directly: no process, no directory.
//
// Input layout: the bytes split on NUL bytes into those words (at most
// kMaxWords; an empty input is no word at all). The same bytes, read as a
// stream of choices, also build a command line that is valid by
// construction (see buildValid), with the configuration it must give.
//
// What must hold besides the sanitizers: a success gives at least one
// service, every service a name of valid UTF-8 that no other has, a
// thread count of 1 to 64, a delay of at most an hour, no --on for the
// interface query, no forward to itself, no caller (uid_t)-1, and text of
// valid UTF-8; a failure gives an error of one line, not empty, since
// kestle-serve writes it as its message. A valid line is never refused and
// gives exactly the configuration it says.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fuzz/support.h"
#include "kestle/IKestle.h"
#include "kestle/base/utf8.h"
#include "serve/config.h"

namespace {

using kestle::ReplyForm;
using kestle::ServeConfig;
using kestle::ServiceConfig;

constexpr size_t kMaxWords = 64;
constexpr uint32_t kMaxDelayMs = 3600 * 1000;

// a + b, written so that gcc 12 does not take it for an overlapping copy
// (its -Wrestrict on `"literal" + std::string`).
std::string cat(const char* a, const std::string& b) {
    std::string joined(a);
    joined += b;
    return joined;
}

bool parse(const std::vector<std::string>& words, ServeConfig* config, std::string* error) {
    std::vector<const char*> argv;
    for (const std::string& w : words) {
        argv.push_back(w.c_str());
    }
    argv.push_back(nullptr);
    return kestle::parseServeArgs(static_cast<int>(words.size()), argv.data(), config, error);
}

void checkForm(const ReplyForm& form, const std::string& self) {
    if (form.reply == ReplyForm::Reply::kString16 || form.reply == ReplyForm::Reply::kForward) {
        FUZZ_CHECK(kestle::isValidUtf8(form.replyText), "reply text that is not UTF-8 was taken");
    }
    FUZZ_CHECK(form.reply != ReplyForm::Reply::kForward ||
                       (!form.replyText.empty() && form.replyText != self),
               "a forward to nothing, or to the service itself, was taken");
}

// What every configuration that was taken holds.
void checkTaken(const ServeConfig& config) {
    FUZZ_CHECK(!config.services.empty(), "a command line without a service was taken");
    FUZZ_CHECK(config.threads >= 1 && config.threads <= kestle::kMaxServeThreads,
               "a thread count out of range was taken");
    std::set<std::string> names;
    for (const ServiceConfig& service : config.services) {
        FUZZ_CHECK(!service.name.empty(), "a service without a name was taken");
        FUZZ_CHECK(kestle::isValidUtf8(service.name), "a name that is not UTF-8 was taken");
        FUZZ_CHECK(names.insert(service.name).second, "the same name was taken twice");
        FUZZ_CHECK(kestle::isValidUtf8(service.interfaceName),
                   "an interface name that is not UTF-8 was taken");
        FUZZ_CHECK(service.delayMs <= kMaxDelayMs, "a delay over an hour was taken");
        FUZZ_CHECK(service.on.count(kestle::INTERFACE_QUERY_CODE) == 0,
                   "an --on for the interface query was taken");
        for (uint32_t uid : service.allowedCallers) {
            FUZZ_CHECK(uid != UINT32_MAX, "(uid_t)-1 was taken as a caller");
        }
        checkForm(service, service.name);
        for (const auto& entry : service.on) {
            checkForm(entry.second, service.name);
        }
    }
}

// Choices read from the input, 0 once it is used up.
class Choices {
  public:
    Choices(const uint8_t* data, size_t size) : mData(data), mSize(size) {}
    uint8_t byte() { return mAt < mSize ? mData[mAt++] : 0; }
    uint32_t word() {
        uint32_t w = 0;
        for (int i = 0; i < 4; ++i) {
            w = w << 8 | byte();
        }
        return w;
    }

  private:
    const uint8_t* mData;
    size_t mSize;
    size_t mAt = 0;
};

// A --reply form for service `self` of `count`: its words and what it
// means. A forward goes to a later service, or out of the process, so
// that forwards never come round in a circle.
std::string buildForm(Choices& in, size_t self, size_t count, ReplyForm* form) {
    *form = ReplyForm();
    using Reply = ReplyForm::Reply;
    switch (in.byte() % 8) {
        case 0:
            form->reply = Reply::kEcho;
            return "echo";
        case 1:
            form->reply = Reply::kEmpty;
            return "empty";
        case 2:
            form->reply = Reply::kStatus;
            form->replyStatus = static_cast<int32_t>(in.word());
            return cat("status:", std::to_string(form->replyStatus));
        case 3:
            form->reply = Reply::kExit;
            return "exit";
        case 4:
            form->reply = Reply::kCaller;
            return "caller";
        case 5:
            form->reply = Reply::kForward;
            form->replyText =
                    self + 1 < count
                            ? cat("s", std::to_string(self + 1 + in.byte() % (count - self - 1)))
                            : "elsewhere";
            return cat("forward:", form->replyText);
        case 6:
            form->reply = Reply::kInt32;
            form->replyInt32 = static_cast<int32_t>(in.word());
            return cat("i32:", std::to_string(form->replyInt32));
        default: {
            form->reply = Reply::kString16;
            // Any text, colons and non-ASCII included.
            static const char* const kPieces[] = {
                    "", "a", ":", "status:1", "\xc3\xa9", "\xe2\x82\xac", " "};
            for (uint8_t n = in.byte() % 4; n > 0; --n) {
                form->replyText += kPieces[in.byte() % 7];
            }
            return cat("s16:", form->replyText);
        }
    }
}

// A valid command line, and in *expected the configuration it says.
std::vector<std::string> buildValid(Choices& in, ServeConfig* expected) {
    std::vector<std::string> words;
    *expected = ServeConfig();
    const uint8_t globals = in.byte();
    if (globals & 1) {
        words.push_back("--daemon");
        expected->daemon = true;
    }
    if (globals & 2) {
        expected->logPath = cat("calls-", std::to_string(in.byte())) + ".log";
        words.insert(words.end(), {"--log", expected->logPath});
    }
    if (globals & 4) {
        expected->threads = 1 + in.byte() % kestle::kMaxServeThreads;
        words.insert(words.end(), {"--threads", std::to_string(expected->threads)});
    }
    const size_t count = 1 + in.byte() % 4;
    for (size_t i = 0; i < count; ++i) {
        ServiceConfig service;
        service.name = cat("s", std::to_string(i));
        words.insert(words.end(), {"--service", service.name});
        for (uint8_t options = in.byte() % 7; options > 0; --options) {
            switch (in.byte() % 6) {
                case 0:
                    service.interfaceName = cat("x.I", std::to_string(in.byte()));
                    words.insert(words.end(), {"--interface", service.interfaceName});
                    break;
                case 1:
                    service.queryStatus = static_cast<int32_t>(in.word());
                    words.insert(words.end(),
                                 {"--query-status", std::to_string(*service.queryStatus)});
                    break;
                case 2: {
                    ReplyForm form;
                    std::string text = buildForm(in, i, count, &form);
                    static_cast<ReplyForm&>(service) = form;
                    words.insert(words.end(), {"--reply", text});
                    break;
                }
                case 3: {
                    const uint32_t code = in.word();
                    if (code == kestle::INTERFACE_QUERY_CODE || service.on.count(code) != 0) {
                        break;
                    }
                    char hex[16];
                    std::snprintf(hex, sizeof hex, "0x%x", code);
                    std::string shown = in.byte() & 1 ? hex : std::to_string(code);
                    ReplyForm form;
                    std::string text = buildForm(in, i, count, &form);
                    service.on.emplace(code, form);
                    words.insert(words.end(), {"--on", shown, text});
                    break;
                }
                case 4: {
                    uint32_t uid = in.word();
                    uid = uid == UINT32_MAX ? 0 : uid;
                    service.allowedCallers.push_back(uid);
                    words.insert(words.end(), {"--allow-caller", std::to_string(uid)});
                    break;
                }
                default:
                    service.delayMs = in.word() % (kMaxDelayMs + 1);
                    words.insert(words.end(), {"--delay", std::to_string(service.delayMs)});
                    break;
            }
        }
        expected->services.push_back(std::move(service));
    }
    return words;
}

bool sameForm(const ReplyForm& a, const ReplyForm& b) {
    return a.reply == b.reply && a.replyStatus == b.replyStatus && a.replyInt32 == b.replyInt32 &&
           a.replyText == b.replyText;
}

bool same(const ServeConfig& a, const ServeConfig& b) {
    if (a.daemon != b.daemon || a.logPath != b.logPath || a.threads != b.threads ||
        a.services.size() != b.services.size()) {
        return false;
    }
    for (size_t i = 0; i < a.services.size(); ++i) {
        const ServiceConfig& x = a.services[i];
        const ServiceConfig& y = b.services[i];
        if (!sameForm(x, y) || x.name != y.name || x.interfaceName != y.interfaceName ||
            x.queryStatus != y.queryStatus || x.delayMs != y.delayMs ||
            x.allowedCallers != y.allowedCallers || x.on.size() != y.on.size()) {
            return false;
        }
        for (const auto& [code, form] : x.on) {
            auto other = y.on.find(code);
            if (other == y.on.end() || !sameForm(form, other->second)) {
                return false;
            }
        }
    }
    return true;
}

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
    ServeConfig config;
    std::string error;
    if (parse(words, &config, &error)) {
        checkTaken(config);
    } else {
        FUZZ_CHECK(!error.empty(), "a command line was refused without a message");
        FUZZ_CHECK(error.find_first_of("\n\r") == std::string::npos,
                   "the message for a refused command line is more than one line");
    }

    Choices in(data, size);
    ServeConfig expected;
    const std::vector<std::string> valid = buildValid(in, &expected);
    error.clear();
    if (!parse(valid, &config, &error)) {
        std::string line;
        for (const std::string& w : valid) {
            line += ' ';
            line += w;
        }
        kestle::fuzz::report(cat("== refused:", line) + "\n== " + error + "\n");
        FUZZ_CHECK(false, "a valid command line was refused");
    }
    FUZZ_CHECK(same(config, expected), "a valid command line gave another configuration");
    checkTaken(config);
    return 0;
}
