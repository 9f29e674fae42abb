// The tool's handling of an arbitrary command line, run through tovikMain
// in this process against a real private directory, with services that
// behave and one that answers whatever the input says.
//
// Once per process a kestle-directory and a kestle-serve with a few
// services are started on a socket in a temporary folder, and this same
// program again as the host of "hostile"; all die with this process.
//
// Input layout:
//   byte 0        n, the length of the hostile reply (fewer when the input
//                 ends first)
//   byte 1        picks the status the hostile service answers calls with
//                 (low 7 bits); with bit 7 set, the interface query too
//   n bytes       the hostile service's reply data, to every transaction,
//                 the interface query included
//   the rest      split on NUL bytes into the words after "tovik" (at most
//                 kMaxWords)
// Standard output and error are captured during the run and checked: the
// exit status is 0 or 10 (the directory is always there, so never 20), and
// the output is the tool's own text but for the words of the command line
// it writes back, at the places it writes them (kEchoes): that text must be
// UTF-8 with no control character other than newline and tab, so nothing a
// service sends (a hostile reply, or an interface name holding an escape
// sequence) reaches the terminal raw, whatever bytes the command line held.
// Every daemon must still be alive afterwards. Where the platform alone
// decides the answer, it must be the right one: `list` prints every name
// in order with its interface name as the listing shows it (the hostile
// service's as whatever its reply says), and `check NAME` says found
// exactly for the names registered, both with status 0; `call` of a
// service whose answer is known (echo, e, empty, status, int, the hostile
// one with the input's reply, a name nobody registered) with plain
// arguments prints exactly the result line its manual gives: the reply
// rendered as the manual shows a parcel, then the failure line when the
// status is not 0, with exit status 0 for a call that succeeds and 10
// otherwise.
//
// The paths of the programs come from KESTLE_DIRECTORY_BIN and
// KESTLE_SERVE_BIN when set, otherwise from the build.
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "frontend/run_state.h"
#include "fuzz/support.h"
#include "kestle/IKestle.h"
#include "kestle/IServiceDirectory.h"
#include "kestle/Status.h"
#include "kestle/wire/address.h"

namespace {

constexpr size_t kMaxWords = 32;
constexpr size_t kMaxDescriptors = 64;

// What kestle-serve hosts, each a name and its options: echo under a
// short and a long name, the other reply kinds (forwards to a service of
// its own and to the hostile one, a delay, callers it refuses), a service
// without an interface name, one whose interface query fails, and one
// whose interface name would steer a terminal. It logs every transaction,
// to /dev/null.
const std::vector<std::vector<std::string>> kServices = {
        {"echo", "--interface", "fuzz.IEcho"},
        {"int", "--interface", "fuzz.IInt", "--reply", "i32:-7", "--on", "2",
         "s16:h\xc3\xa9\x1b[0m"},
        {"who", "--interface", "fuzz.IWho", "--reply", "caller"},
        {"relay", "--interface", "fuzz.IRelay", "--reply", "forward:echo", "--on", "0x2",
         "forward:hostile"},
        {"slow", "--interface", "fuzz.ISlow", "--delay", "1", "--reply", "empty"},
        {"guarded", "--interface", "fuzz.IGuarded", "--allow-caller", "65534"},
        {"e", "--interface", "e"},
        {"empty", "--interface", "fuzz.IEmpty", "--reply", "empty"},
        {"status", "--interface", "fuzz.IStatus", "--reply", "status:7"},
        {"nameless"},
        {"refuses", "--query-status", "-3"},
        {"\xc3\xa9t\xc3\xa9", "--interface", "fuzz.\xe2\x82\xac"},
        {"steer", "--interface", "fuzz.\x1b[2J\x07\xc2\x9b[31m"},
};

// What the hostile service answers, in memory shared with its process.
// Calls are synchronous, so it is written only while nobody reads it.
struct HostileReply {
    int32_t status;
    int32_t queryStatus;
    uint32_t size;
    uint8_t data[256];
};

// Statuses the hostile service may give: success most often, then every
// runtime status, and some of its own.
constexpr int32_t kHostileStatuses[] = {0,   0,   0,  0,  -1,  -2,         -3,        -4,
                                        -5,  -6,  -7, -8, -9,  -10,        -11,       -12,
                                        -13, -14, 1,  7,  255, 0x7FFFFFFF, INT32_MIN, 0x5F4E5446};

constexpr const char* kHostileFdVariable = "TOVIK_FUZZ_HOSTILE_FD";

HostileReply* gHostile = nullptr;

// Answers every transaction, the interface query too, with the shared reply.
class HostileService final : public kestle::LocalKestle {
  public:
    HostileService() : LocalKestle(kestle::String16("unused")) {}

    kestle::status_t invoke(uint32_t code, const kestle::Parcel&, kestle::Parcel* reply,
                            uint32_t) override {
        uint32_t size = gHostile->size <= sizeof gHostile->data ? gHostile->size : 0;
        reply->setData(gHostile->data, size);
        return code == kestle::INTERFACE_QUERY_CODE ? gHostile->queryStatus : gHostile->status;
    }

  protected:
    kestle::status_t onTransact(uint32_t, const kestle::Parcel&, kestle::Parcel*,
                                uint32_t) override {
        return kestle::UNKNOWN_CODE;
    }
};

// The body of the hostile service's process: this program started again
// with the shared memory's descriptor in kHostileFdVariable.
[[noreturn]] void serveHostile(int fd) {
    void* shared = ::mmap(nullptr, sizeof(HostileReply), PROT_READ, MAP_SHARED, fd, 0);
    if (shared == MAP_FAILED) {
        ::_exit(1);
    }
    gHostile = static_cast<HostileReply*>(shared);
    kestle::sp<kestle::IServiceDirectory> directory = kestle::defaultServiceManager();
    if (directory == nullptr ||
        directory->addService(kestle::String16("hostile"), kestle::makeStrong<HostileService>()) !=
                kestle::OK) {
        ::_exit(1);
    }
    directory->serve();
    ::_exit(0);
}

struct Daemon {
    pid_t pid = -1;
    std::string name;
};

std::vector<Daemon> gDaemons;
std::string gDir;
int gCapture = -1;  // a memory file that takes fds 1 and 2 during a run
int gSavedOut = -1, gSavedErr = -1;

const char* programPath(const char* variable, const char* built) {
    const char* path = std::getenv(variable);
    return path != nullptr && path[0] != '\0' ? path : built;
}

void sleepMs(long ms) {
    timespec wait{0, ms * 1000000L};
    nanosleep(&wait, nullptr);
}

// Runs argv in the background with its output in a log file in gDir. It
// gets SIGTERM when this process dies, however that happens.
pid_t spawn(const std::vector<std::string>& args, const char* name) {
    // Everything the child needs is made before the fork: after it, only
    // system calls.
    std::string log = gDir + "/" + name + ".log";
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    FUZZ_CHECK(pid >= 0, "fork");
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) {
            ::_exit(1);
        }
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    gDaemons.push_back({pid, name});
    return pid;
}

void checkDaemonsAlive() {
    for (const Daemon& d : gDaemons) {
        int status;
        if (::waitpid(d.pid, &status, WNOHANG) != 0) {
            // The folder goes with the scratch dir, so show the log now.
            std::string log;
            int fd = ::open((gDir + "/" + d.name + ".log").c_str(), O_RDONLY | O_CLOEXEC);
            char buffer[4096];
            ssize_t n;
            while (fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0) {
                log.append(buffer, static_cast<size_t>(n));
            }
            if (fd >= 0) {
                ::close(fd);
            }
            if (log.size() > 8192) {
                log.erase(0, log.size() - 8192);
            }
            kestle::fuzz::report("== the log of " + d.name + ":\n" + log);
            std::string what = d.name + " died";
            kestle::fuzz::checkFailed(__FILE__, __LINE__, what.c_str());
        }
    }
}

void stopDaemons() {
    // Last started, first stopped: the host before its directory.
    for (auto it = gDaemons.rbegin(); it != gDaemons.rend(); ++it) {
        ::kill(it->pid, SIGTERM);
        int status;
        kestle::fuzz::retryOnSignal([&] { return ::waitpid(it->pid, &status, 0); });
    }
    gDaemons.clear();
}

void startPlatform() {
    gDir = kestle::fuzz::makeTempDir("kestle-tovik-fuzz");
    std::string socket = gDir + "/directory";
    ::setenv("KESTLE_DIRECTORY", socket.c_str(), 1);
    spawn({programPath("KESTLE_DIRECTORY_BIN", KESTLE_DIRECTORY_BIN), "--socket", socket},
          "kestle-directory");
    std::atexit(stopDaemons);
    bool listening = false;
    for (int i = 0; i < 500 && !listening; ++i) {
        listening = kestle::connectUnix(socket.c_str()).valid();
        if (!listening) {
            checkDaemonsAlive();
            sleepMs(10);
        }
    }
    FUZZ_CHECK(listening, "kestle-directory does not listen");

    std::vector<std::string> serve = {programPath("KESTLE_SERVE_BIN", KESTLE_SERVE_BIN), "--log",
                                      "/dev/null"};
    for (const std::vector<std::string>& service : kServices) {
        serve.push_back("--service");
        serve.insert(serve.end(), service.begin(), service.end());
    }
    spawn(serve, "kestle-serve");

    int shared = ::memfd_create("tovik-fuzz-hostile", 0);
    FUZZ_CHECK(shared >= 0 && ::ftruncate(shared, sizeof(HostileReply)) == 0, "shared memory");
    void* at = ::mmap(nullptr, sizeof(HostileReply), PROT_READ | PROT_WRITE, MAP_SHARED, shared, 0);
    FUZZ_CHECK(at != MAP_FAILED, "mmap");
    gHostile = static_cast<HostileReply*>(at);
    ::setenv(kHostileFdVariable, std::to_string(shared).c_str(), 1);
    spawn({"/proc/self/exe"}, "hostile");
    ::unsetenv(kHostileFdVariable);

    // The same handle serves the tool's runs later.
    kestle::sp<kestle::IServiceDirectory> directory = kestle::defaultServiceManager();
    FUZZ_CHECK(directory != nullptr, "no directory handle");
    for (int i = 0; i < 500 && directory->listServiceNames().size() < kServices.size() + 1; ++i) {
        checkDaemonsAlive();
        sleepMs(10);
    }
    FUZZ_CHECK(directory->listServiceNames().size() == kServices.size() + 1,
               "the services did not register");
}

void setUpCapture() {
    gCapture = ::memfd_create("tovik-output", MFD_CLOEXEC);
    gSavedOut = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    gSavedErr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    FUZZ_CHECK(gCapture >= 0 && gSavedOut >= 0 && gSavedErr >= 0, "capture fds");
}

// The places where the tool writes a word of its command line as it is:
// at the start of a line, after `before`, followed by one of `after`.
struct Echo {
    const char* before;
    std::vector<const char*> after;
};

const Echo kEchoes[] = {
        {"tovik: Unknown command ", {"\n"}},        {"Service ", {": found\n", ": not found\n"}},
        {"tovik: Service ", {" does not exist\n"}}, {"tovik: unknown option ", {"\n"}},
        {"tovik: Call to ", {" failed: "}},
};

// getopt's message for an option letter it does not know: one byte of a
// word.
constexpr const char* kBadOptionBefore = "tovik: invalid option -- '";
constexpr const char* kBadOptionAfter = "'\n";

bool at(const std::string& text, size_t pos, const std::string& what) {
    return pos <= text.size() && text.compare(pos, what.size(), what) == 0;
}

// Marks the bytes of the output that are words of the command line echoed
// at one of the tool's places; everything else is the tool's own text.
std::vector<bool> echoedBytes(const std::string& out, const std::vector<std::string>& words) {
    std::vector<bool> echoed(out.size(), false);
    size_t line = 0;
    while (line < out.size()) {
        size_t wordEnd = line;  // where the echoed word ends, if one is found
        for (const Echo& echo : kEchoes) {
            const size_t start = line + std::strlen(echo.before);
            if (wordEnd != line || !at(out, line, echo.before)) {
                continue;
            }
            // The longest word that fits: a shorter one may be its start,
            // followed by a line break of its own.
            const std::string* best = nullptr;
            for (const std::string& w : words) {
                bool followed = false;
                for (const char* after : echo.after) {
                    followed = followed || at(out, start + w.size(), after);
                }
                if (at(out, start, w) && followed && (best == nullptr || w.size() > best->size())) {
                    best = &w;
                }
            }
            if (best != nullptr) {
                std::fill(echoed.begin() + start, echoed.begin() + start + best->size(), true);
                wordEnd = start + best->size();
            }
        }
        const size_t letter = line + std::strlen(kBadOptionBefore);
        if (wordEnd == line && at(out, line, kBadOptionBefore) && letter < out.size() &&
            at(out, letter + 1, kBadOptionAfter)) {
            for (const std::string& w : words) {
                if (w.find(out[letter]) != std::string::npos) {
                    echoed[letter] = true;
                    wordEnd = letter + 1;
                    break;
                }
            }
        }
        // The next line starts after the next newline of the tool's own.
        size_t next = out.find('\n', wordEnd);
        line = next == std::string::npos ? out.size() : next + 1;
    }
    return echoed;
}

// The tool's own text from `from` to `to` must be UTF-8, with no control
// character (C0, DEL, C1) but newline and tab. Returns what is wrong, with
// its offset in *where, or null.
const char* checkOwnText(const std::string& out, size_t from, size_t to, size_t* where) {
    constexpr const char* kNotUtf8 = "the tool wrote bytes that are not UTF-8";
    for (size_t i = from; i < to;) {
        *where = i;
        const auto lead = static_cast<unsigned char>(out[i]);
        size_t length = lead < 0x80                    ? 1
                        : lead >= 0xC2 && lead <= 0xDF ? 2
                        : lead >= 0xE0 && lead <= 0xEF ? 3
                        : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                       : 0;
        if (length == 0 || to - i < length) {
            return kNotUtf8;
        }
        uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(out[i + k]);
            if ((next & 0xC0) != 0x80) {
                return kNotUtf8;
            }
            code = code << 6 | (next & 0x3F);
        }
        const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return kNotUtf8;
        }
        const bool control = code < 0x20 || (code >= 0x7F && code <= 0x9F);
        if (control && code != '\n' && code != '\t') {
            return "the tool wrote a control character that the command line did not put there";
        }
        i += length;
    }
    return nullptr;
}

// The output with every byte outside printable ASCII as \xNN, for a report.
std::string escaped(const std::string& text) {
    std::string shown;
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7F && b != '\\') {
            shown.push_back(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            shown += hex;
        }
    }
    return shown;
}

// `list` as it must print: the names in ascending order of code units,
// each with its interface name, every character that could steer a
// terminal as '?'. The hostile service's line is checked up to its "[".
const char* const kListing[] = {
        "Found 14 services:",
        "0\te: [e]",
        "1\techo: [fuzz.IEcho]",
        "2\tempty: [fuzz.IEmpty]",
        "3\tguarded: [fuzz.IGuarded]",
        "4\thostile: [",
        "5\tint: [fuzz.IInt]",
        "6\tnameless: []",
        "7\trefuses: []",
        "8\trelay: [fuzz.IRelay]",
        "9\tslow: [fuzz.ISlow]",
        "10\tstatus: [fuzz.IStatus]",
        "11\tsteer: [fuzz.?[2J??[31m]",
        "12\twho: [fuzz.IWho]",
        "13\t\xc3\xa9t\xc3\xa9: [fuzz.\xe2\x82\xac]",
};

bool plainWords(const std::vector<std::string>& words) {
    for (const std::string& w : words) {
        if (w.empty() || w[0] == '-') {
            return false;  // an option to getopt, or a word it may take as one
        }
    }
    return true;
}

// A decimal number of at most nine digits, with an optional minus: what
// atoi reads whole, within 32 bits.
bool plainNumber(const std::string& word, int32_t* value) {
    const size_t digits = word[0] == '-' ? 1 : 0;
    if (word.size() <= digits || word.size() - digits > 9 ||
        word.find_first_not_of("0123456789", digits) != std::string::npos) {
        return false;
    }
    *value = std::atoi(word.c_str());
    return true;
}

std::string bytesOf(const kestle::Parcel& p) {
    return std::string(reinterpret_cast<const char*>(p.data()), p.dataSize());
}

// The data of a call to the interface, from arguments of the plain kinds
// (i32 with a plain number, s16 with printable ASCII, null); false for any
// other, whose encoding is left to the tool's own tests.
bool callData(const std::string& interface, const std::vector<std::string>& args,
              kestle::Parcel* data) {
    data->writeInterfaceToken(kestle::String16(interface.c_str()));
    for (size_t i = 0; i < args.size(); ++i) {
        int32_t value = 0;
        if (args[i] == "null") {
            data->writeInt32(0x4C4C554E);
        } else if (args[i] == "i32" && i + 1 < args.size() && plainNumber(args[i + 1], &value)) {
            data->writeInt32(value);
            ++i;
        } else if (args[i] == "s16" && i + 1 < args.size() &&
                   std::all_of(args[i + 1].begin(), args[i + 1].end(),
                               [](char c) { return c >= 0x20 && c < 0x7F; })) {
            data->writeString16(kestle::String16(args[i + 1].c_str()));
            ++i;
        } else {
            return false;
        }
    }
    return true;
}

// `call SERVICE CODE ARGS...` where what comes back is known.
void checkCall(const std::string& out, int status, const std::vector<std::string>& words) {
    int32_t code = 0;
    if (words.size() < 3 || !plainNumber(words[2], &code) ||
        static_cast<uint32_t>(code) == kestle::INTERFACE_QUERY_CODE) {
        return;
    }
    const std::string& service = words[1];
    const std::vector<std::string> args(words.begin() + 3, words.end());
    kestle::Parcel plain;
    if (!callData("x", args, &plain)) {
        return;  // a wrong argument is reported before anything is sent
    }
    std::string reply;            // its data
    kestle::status_t answer = 0;  // its status
    bool missing = false;         // the tool finds no such service
    if (service == "hostile") {
        if (gHostile->queryStatus != kestle::OK) {
            missing = true;
        } else {
            // Its interface name is what its reply says, when that is one.
            kestle::Parcel name;
            name.setData(gHostile->data, gHostile->size);
            kestle::String16 interface;
            if (name.readString16(&interface) != kestle::OK || interface.size() == 0) {
                return;  // how the tool takes that is the tool's tests' business
            }
        }
        if (gHostile->status != kestle::OK) {
            // A status of the runtime's may make the reply a transport error.
            FUZZ_CHECK(missing || status == 10, "a call that failed did not end with status 10");
            return;
        }
        if (!missing) {
            reply.assign(reinterpret_cast<const char*>(gHostile->data), gHostile->size);
        }
    } else {
        const char* interface = nullptr;
        for (const auto& known : kServices) {
            if (known[0] == service && known.size() >= 3) {
                interface = known[2].c_str();
            }
        }
        kestle::Parcel data;
        if (service == "echo" || service == "e") {
            callData(interface, args, &data);
            reply = bytesOf(data);
        } else if (service == "empty") {
            reply.clear();
        } else if (service == "status") {
            answer = 7;
        } else if (service == "int") {
            kestle::Parcel word;
            if (code == 2) {
                word.writeString16(kestle::String16("h\xc3\xa9\x1b[0m"));
            } else {
                word.writeInt32(-7);
            }
            reply = bytesOf(word);
        } else if (service.find_first_not_of("abcdefghijklmnopqrstuvwxyz.") == std::string::npos &&
                   service.size() <= 64 && interface == nullptr &&
                   std::none_of(kServices.begin(), kServices.end(),
                                [&](const auto& known) { return known[0] == service; })) {
            missing = true;
        } else {
            return;
        }
    }
    std::string want;
    if (missing) {
        want = "tovik: Service " + service + " does not exist\n";
        answer = 1;
    } else {
        want = "Result: " +
               kestle::fuzz::documentedRendering(reinterpret_cast<const uint8_t*>(reply.data()),
                                                 reply.size()) +
               "\n";
        if (answer != 0) {
            want += "tovik: Call to " + service + " failed: " + kestle::statusText(answer) + "\n";
        }
    }
    if (out != want || status != (answer == 0 ? 0 : 10)) {
        kestle::fuzz::report("== call printed (status " + std::to_string(status) + "):\n" +
                             escaped(out) + "\n== where its manual says:\n" + escaped(want) + "\n");
        kestle::fuzz::checkFailed(__FILE__, __LINE__, "call printed another answer");
    }
}

// The answers that do not depend on the hostile service's reply.
void checkAnswer(const std::string& out, int status, const std::vector<std::string>& words) {
    if (words.empty() || !plainWords(words)) {
        return;
    }
    if (words[0] == "call") {
        checkCall(out, status, words);
        return;
    }
    if (words[0] == "list") {
        std::vector<std::string> lines;
        for (size_t at = 0; at < out.size();) {
            size_t end = out.find('\n', at);
            lines.push_back(out.substr(at, end - at));
            at = end == std::string::npos ? out.size() : end + 1;
        }
        bool right = status == 0 && lines.size() == std::size(kListing);
        for (size_t i = 0; right && i < lines.size(); ++i) {
            right = i == 5 ? lines[i].rfind(kListing[i], 0) == 0 && lines[i].back() == ']'
                           : lines[i] == kListing[i];
        }
        if (!right) {
            kestle::fuzz::report("== list printed (status " + std::to_string(status) + "):\n" +
                                 escaped(out) + "\n");
            kestle::fuzz::checkFailed(__FILE__, __LINE__, "list printed another listing");
        }
    } else if (words[0] == "check" && words.size() >= 2) {
        bool registered = words[1] == "hostile";
        for (const auto& service : kServices) {
            registered = registered || words[1] == service[0];
        }
        // A name of plain letters and dots that no service has is not found.
        const bool plain =
                words[1].size() <= 64 &&
                words[1].find_first_not_of("abcdefghijklmnopqrstuvwxyz.") == std::string::npos;
        if (registered || plain) {
            const std::string want =
                    "Service " + words[1] + (registered ? ": found\n" : ": not found\n");
            FUZZ_CHECK(status == 0 && out == want, "check gave the wrong answer");
        }
    }
}

void checkOutput(const std::string& out, const std::vector<std::string>& words) {
    const std::vector<bool> echoed = echoedBytes(out, words);
    size_t i = 0;
    while (i < out.size()) {
        size_t end = i;
        while (end < out.size() && echoed[end] == echoed[i]) {
            ++end;
        }
        size_t where = 0;
        const char* problem = echoed[i] ? nullptr : checkOwnText(out, i, end, &where);
        if (problem != nullptr) {
            kestle::fuzz::report("== the output, wrong at byte " + std::to_string(where) + ":\n" +
                                 escaped(out) + "\n");
            kestle::fuzz::checkFailed(__FILE__, __LINE__, problem);
        }
        i = end;
    }
}

std::string runCaptured(std::vector<std::string>& words, int* status) {
    std::vector<char*> argv;
    static char program[] = "tovik";
    argv.push_back(program);
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);

    FUZZ_CHECK(::ftruncate(gCapture, 0) == 0 && ::lseek(gCapture, 0, SEEK_SET) == 0, "reset");
    ::dup2(gCapture, STDOUT_FILENO);
    ::dup2(gCapture, STDERR_FILENO);
    *status = tovikMain(static_cast<int>(argv.size() - 1), argv.data());
    ::dup2(gSavedOut, STDOUT_FILENO);
    ::dup2(gSavedErr, STDERR_FILENO);

    std::string out;
    off_t size = ::lseek(gCapture, 0, SEEK_END);
    out.resize(static_cast<size_t>(size > 0 ? size : 0));
    if (!out.empty()) {
        FUZZ_CHECK(::pread(gCapture, out.data(), out.size(), 0) == size, "read the output back");
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    if (const char* fd = std::getenv(kHostileFdVariable)) {
        serveHostile(std::atoi(fd));
    }
    kestle::fuzz::quietOutput(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (gDir.empty()) {
        startPlatform();
        setUpCapture();
        // Reports from inside a run must not end up in the captured output.
        __sanitizer_set_report_fd(
                reinterpret_cast<void*>(static_cast<intptr_t>(kestle::fuzz::reportFd())));
    }
    size_t i = 0;
    const size_t replySize = size > 0 ? data[0] : 0;
    const uint8_t pick = size > 1 ? data[1] : 0;
    i = size < 2 ? size : 2;
    gHostile->status = kHostileStatuses[(pick & 0x7F) % std::size(kHostileStatuses)];
    gHostile->queryStatus = (pick & 0x80) != 0 ? gHostile->status : kestle::OK;
    gHostile->size = static_cast<uint32_t>(replySize < size - i ? replySize : size - i);
    std::memcpy(gHostile->data, data + i, gHostile->size);
    i += gHostile->size;

    std::vector<std::string> words(1);
    const size_t wordsStart = i;
    for (; i < size; ++i) {
        if (data[i] == 0) {
            if (words.size() == kMaxWords) {
                break;
            }
            words.emplace_back();
        } else {
            words.back().push_back(static_cast<char>(data[i]));
        }
    }
    if (wordsStart == size) {
        words.clear();
    }
    // As given: the tool splits intent words in place.
    const std::vector<std::string> given = words;
    int status = -1;
    std::string out = runCaptured(words, &status);
    FUZZ_CHECK(status == 0 || status == 10, "the tool ended with a status other than 0 or 10");
    checkOutput(out, given);
    checkAnswer(out, status, given);
    checkDaemonsAlive();
    // The tool keeps one connection to the directory and one per host it
    // has called (here two), so a leak of one descriptor a run soon shows.
    FUZZ_CHECK(kestle::fuzz::openDescriptors() <= kMaxDescriptors, "descriptors leak");
    return 0;
}
