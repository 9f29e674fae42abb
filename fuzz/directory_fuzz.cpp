// The directory's decoding of every request, against a real Server run in
// this process on a socket in a temporary folder.
//
// One Server lives for the whole run. Besides the fuzzed connections, a
// well-behaved "host" connection registers two names once and stays, so
// that a FIND of them makes the directory create a link and pass
// descriptors.
//
// The second fuzzed connection is made by a process of its own running as
// uid 65534, which only connects and hands the connection over, so the
// server (which takes the user from SO_PEERCRED at accept time) sees a
// peer that may not register.
//
// Input layout: a sequence of records, each
//   byte   selector
//   u16    n (low 13 bits) and the descriptors that go with the record's
//          first byte (top 3 bits, fuzz::DescriptorMode), little-endian
//   n      bytes (fewer when the input ends first)
// The selector's low 3 bits pick the frame's code: HELLO, REGISTER, FIND,
// LIST, WAIT, the interface query (TRACE with bit 5), WATCH, or 7: no
// header, the n bytes go out as they are (broken headers, huge sizes, half
// frames). Bit 3 sends to object 1 instead of 0, bit 4 sets the new-link
// flag, bit 5 a high flag bit, bit 6 makes the frame a reply and bit 7 an attach, which a
// client may not send. Bits 6 and 7 together send the record, as a
// transaction (or raw), on a second connection instead, so that one peer
// can find the names another registered. A raw record with bit 3 set sends
// nothing: its connection stops reading what the server sends, or starts
// again, so replies back up in the server. A raw record whose low six bits
// are 0x37 sends nothing either: its connection's user takes all the waits
// a user may have, on connections of its own that wait for a name nobody
// registers until the input ends.
//
// The server's ends of the fuzzed connections get the smallest send buffer
// (see acceptWithSmallBuffers), so a reply of a few names already takes it
// more than one write.
//
// Each input is written on two fresh connections, a turn of the server
// after each record, then their write sides are shut. The server is driven
// until it has closed both; what it sent back must be whole frames within
// the limits, and no attach frame reaches the peer that may not register.
// The replies answer the requests that link sent, one for one and in
// order, never more of them: a greeting with the protocol version, an
// object other than the directory with `bad argument`, a code it does not
// know with `unknown code`, a registration of the peer that may not
// register with `permission denied` (or `bad data`), a listing with names
// in strictly ascending order, all after the name it asked to start after.
// After each input a new connection must still get a greeting and a
// listing that holds just the host's names: the fuzzed peers'
// registrations left with them; a new one of uid 65534 the same, but its
// registration is refused. And the process holds as many sockets as after
// the first input: the server closed all it opened, and kept none of the
// descriptors the peers passed (it takes none).
// A wait is answered OK only for a name that is there (the host's, or one
// a peer registered), times out only once its timeout passed, and while
// its user holds all the waits it may have none more is kept: `over
// limit`, unless the name is there or the request could not stand.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "directory/server.h"
#include "fuzz/support.h"
#include "kestle/Parcel.h"
#include "kestle/wire/address.h"
#include "kestle/wire/frame.h"
#include "kestle/wire/limits.h"
#include "kestle/wire/protocol.h"

namespace kestle {
namespace {

constexpr const char* kHostNames[] = {"fuzz.echo", "fuzz.other"};

// How long driving the server for one input may take: far above what any
// input of a few kilobytes needs, so reaching it means a hang.
constexpr auto kInputDeadline = std::chrono::seconds(5);

// A user the server does not allow to register.
constexpr uid_t kNobody = 65534;

// What the connections that take all of a user's waits wait for, for
// longer than any input runs.
constexpr const char* kKeptWaitName = "fuzz.bound.kept";
constexpr int32_t kKeptWaitMs = 60000;

struct World {
    ServerOptions options;
    std::unique_ptr<Server> server;
    UniqueFd host;       // registered kHostNames; reads and closes what it is sent
    UniqueFd connector;  // asks the process of kNobody for a connection
};

World* gWorld = nullptr;

void setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    FUZZ_CHECK(flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0, "fcntl");
}

UniqueFd connectToServer() {
    UniqueFd fd = connectUnix(gWorld->options.socketPath.c_str());
    FUZZ_CHECK(fd.valid(), "cannot connect to the directory");
    setNonBlocking(fd.get());
    return fd;
}

// Starts the process that connects as kNobody: for each byte it reads, it
// connects to the socket (by its name in the folder, which it entered as
// root, so the folders above need not be open to it), sends the connection
// back, closes its own copy and says so with one more byte: only then does
// a close here end the connection. It ends with this process.
void startConnector(const std::string& folder) {
    FUZZ_CHECK(::chmod(folder.c_str(), 0711) == 0, "chmod");
    int pair[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, "socketpair");
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    FUZZ_CHECK(pid >= 0, "fork");
    if (pid == 0) {
        ::close(pair[0]);
        if (::chdir(folder.c_str()) != 0 || ::setgroups(0, nullptr) != 0 ||
            ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            ::_exit(1);
        }
        // After the change of user, which clears it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(1);
        }
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, "directory", sizeof "directory");
        char byte;
        while (fuzz::retryOnSignal([&] { return ::read(pair[1], &byte, 1); }) == 1) {
            std::vector<UniqueFd> fds(1);
            fds[0].reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            bool connected = fds[0].valid() &&
                             fuzz::retryOnSignal([&] {
                                 return ::connect(fds[0].get(), reinterpret_cast<sockaddr*>(&addr),
                                                  sizeof addr);
                             }) == 0;
            if (!connected) {
                fds.clear();
            }
            char ok = connected ? 1 : 0;
            if (fuzz::sendWithDescriptors(pair[1], &ok, 1, fds, MSG_NOSIGNAL) != 1) {
                ::_exit(1);
            }
            fds.clear();
            const char closed = 2;
            if (fuzz::retryOnSignal([&] { return ::write(pair[1], &closed, 1); }) != 1) {
                ::_exit(1);
            }
        }
        ::_exit(0);
    }
    ::close(pair[1]);
    gWorld->connector.reset(pair[0]);
}

// A new connection to the server from a peer of kNobody.
UniqueFd connectUnprivileged() {
    char byte = 0;
    FUZZ_CHECK(fuzz::retryOnSignal([&] { return ::write(gWorld->connector.get(), &byte, 1); }) == 1,
               "the connector is gone");
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = fuzz::retryOnSignal(
            [&] { return ::recvmsg(gWorld->connector.get(), &msg, MSG_CMSG_CLOEXEC); });
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    FUZZ_CHECK(n == 1 && byte == 1 && c != nullptr && c->cmsg_type == SCM_RIGHTS,
               "no connection as another user");
    int fd;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    UniqueFd connection(fd);
    char closed = 0;
    FUZZ_CHECK(
            fuzz::retryOnSignal([&] { return ::read(gWorld->connector.get(), &closed, 1); }) == 1 &&
                    closed == 2,
            "the connector did not close its copy");
    setNonBlocking(connection.get());
    return connection;
}

// Reads what is there; closes every descriptor that came with it. False at
// end of stream (or a reset connection).
bool readSome(int fd, std::string* into) {
    for (;;) {
        char buffer[16384];
        iovec iov{buffer, sizeof buffer};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t i = 0; i < count; ++i) {
                    int passed;
                    std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
                    ::close(passed);
                }
            }
        }
        if (n == 0) {
            return false;
        }
        if (into != nullptr) {
            into->append(buffer, static_cast<size_t>(n));
        }
    }
}

void drainHost() {
    FUZZ_CHECK(readSome(gWorld->host.get(), nullptr), "the directory dropped the host");
}

void turn(int timeoutMs) {
    FUZZ_CHECK(gWorld->server->runOnce(timeoutMs) < 0, "the server stopped");
}

// Sends one transaction and drives the server until its reply is whole;
// returns the reply's status and puts its data in *reply.
status_t exchange(int fd, uint32_t code, const Parcel& data, Parcel* reply) {
    uint8_t head[kFrameHeaderSize];
    encodeHeader(FrameHeader::transaction(directory::kObject, code, 0,
                                          static_cast<uint32_t>(data.dataSize())),
                 head);
    std::string out(reinterpret_cast<const char*>(head), sizeof head);
    out.append(reinterpret_cast<const char*>(data.data()), data.dataSize());
    FUZZ_CHECK(fuzz::retryOnSignal([&] {
                   return ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
               }) == static_cast<ssize_t>(out.size()),
               "cannot send a small request");
    std::string in;
    const auto deadline = std::chrono::steady_clock::now() + kInputDeadline;
    for (;;) {
        turn(0);
        if (fd != gWorld->host.get()) {
            drainHost();
        }
        FUZZ_CHECK(readSome(fd, &in), "the directory closed a well-behaved connection");
        if (in.size() >= kFrameHeaderSize) {
            FrameHeader h = decodeHeader(reinterpret_cast<const uint8_t*>(in.data()));
            FUZZ_CHECK(h.kind == kReply, "the answer is not a reply");
            if (in.size() >= kFrameHeaderSize + h.size) {
                FUZZ_CHECK(in.size() == kFrameHeaderSize + h.size, "more than one reply");
                reply->setData(reinterpret_cast<const uint8_t*>(in.data()) + kFrameHeaderSize,
                               h.size);
                return h.status();
            }
        }
        FUZZ_CHECK(std::chrono::steady_clock::now() < deadline, "no answer to a good request");
    }
}

void setUp() {
    // A user's every wait is a connection, and both ends are here.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    gWorld = new World;
    const std::string folder = fuzz::makeTempDir("kestle-directory-fuzz");
    gWorld->options.socketPath = folder + "/directory";
    gWorld->server = std::make_unique<Server>(gWorld->options);
    FUZZ_CHECK(gWorld->server->listen() && gWorld->server->setUpLoop(), "no server");
    // The server takes SIGINT and SIGTERM through a signalfd; give them back
    // to libFuzzer, which stops cleanly on them.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigprocmask(SIG_UNBLOCK, &mask, nullptr);
    startConnector(folder);

    gWorld->host = connectToServer();
    for (int i = 0; i < 2; ++i) {
        Parcel data, reply;
        data.writeString16(String16(kHostNames[i]));
        data.writeInt32(i);
        FUZZ_CHECK(exchange(gWorld->host.get(), directory::kRegister, data, &reply) == OK,
                   "the host cannot register");
    }
}

// A fresh connection is greeted and lists exactly the host's names; one of
// kNobody too, and it finds them, but may not register.
void checkStillServing(bool privileged) {
    UniqueFd fd = privileged ? connectToServer() : connectUnprivileged();
    Parcel hello, reply;
    hello.writeInt32(directory::kProtocolVersion);
    FUZZ_CHECK(exchange(fd.get(), directory::kHello, hello, &reply) == OK &&
                       reply.readInt32() == directory::kProtocolVersion,
               "a fresh connection is not greeted");
    if (!privileged) {
        Parcel name, found;
        name.writeString16(String16(kHostNames[1]));
        FUZZ_CHECK(exchange(fd.get(), directory::kFind, name, &found) == OK &&
                           found.readInt32() >= 0 && found.readInt32() == 1,
                   "a user who may not register cannot find");
        Parcel registration, refused;
        registration.writeString16(String16("fuzz.nobody"));
        registration.writeInt32(0);
        FUZZ_CHECK(exchange(fd.get(), directory::kRegister, registration, &refused) ==
                           PERMISSION_DENIED,
                   "a user who may not register was not refused");
    }
    Parcel list, page;
    list.writeNullString16();
    FUZZ_CHECK(exchange(fd.get(), directory::kList, list, &page) == OK, "listing fails");
    FUZZ_CHECK(page.readInt32() == 2 && page.readString16() == String16(kHostNames[0]) &&
                       page.readString16() == String16(kHostNames[1]) && page.readInt32() == 0 &&
                       page.dataPosition() == page.dataSize(),
               "the listing does not hold just the host's names");
    fd.reset();
    // Let the server see the close, so peers do not pile up.
    turn(0);
}

// One record's bytes and the connection they go on.
struct Chunk {
    int link;
    std::string bytes;
    bool toggleReading = false;
    uint8_t descriptors = fuzz::kNoDescriptor;
    bool fillWaits = false;
};

// Turns the fuzz input into what to send.
std::vector<Chunk> encode(const uint8_t* data, size_t size) {
    // 0x5F4E5446, the interface query, is a code the directory does not
    // know.
    static const uint32_t kCodes[] = {directory::kHello, directory::kRegister, directory::kFind,
                                      directory::kList,  directory::kWait,     0x5F4E5446,
                                      directory::kWatch};
    std::vector<Chunk> chunks;
    size_t i = 0;
    while (i < size) {
        const fuzz::RecordHead head = fuzz::readRecordHead(data, size, &i);
        const uint8_t selector = head.selector;
        const auto descriptors = static_cast<uint8_t>(head.word >> 13);
        const size_t n = std::min<size_t>(head.word & 0x1FFF, size - i);
        const bool side = (selector & 0xC0) == 0xC0;
        Chunk chunk{side ? 1 : 0, std::string(), false, descriptors};
        if ((selector & 0x3F) == 0x37) {
            chunk.fillWaits = true;
            i += n;
            chunks.push_back(std::move(chunk));
            continue;
        }
        if ((selector & 0x0F) == 0x0F) {
            chunk.toggleReading = true;
            i += n;
            chunks.push_back(std::move(chunk));
            continue;
        }
        if ((selector & 7) != 7) {
            FrameHeader h;
            h.kind = side                ? kTransaction
                     : (selector & 0x80) ? kAttach
                     : (selector & 0x40) ? kReply
                                         : kTransaction;
            // Raw words: the kind need not match what they hold.
            h.words[0] = (selector & 0x08) ? 1 : directory::kObject;
            h.words[1] = (selector & 0x27) == 0x25 ? directory::kTrace : kCodes[selector & 7];
            // 0x20: on a find, no link (with a stray high bit when the
            // size is odd); on any other request, the stray bit alone.
            const bool find = h.words[1] == directory::kFind;
            h.words[2] = ((selector & 0x10) ? directory::kFindNewLink : 0) |
                         ((selector & 0x20) && find ? directory::kFindNoLink : 0) |
                         ((selector & 0x20) && (!find || (n & 1) != 0) ? 0x80000000u : 0);
            h.size = static_cast<uint32_t>(n);
            uint8_t head[kFrameHeaderSize];
            encodeHeader(h, head);
            chunk.bytes.append(reinterpret_cast<const char*>(head), sizeof head);
        }
        chunk.bytes.append(reinterpret_cast<const char*>(data + i), n);
        i += n;
        chunks.push_back(std::move(chunk));
    }
    return chunks;
}

// One fuzzed connection.
struct Link {
    UniqueFd fd;
    std::string in;    // everything the server sent on it
    size_t sent = 0;   // bytes written to it
    std::string out;   // those bytes
    bool open = true;  // the server has not closed it
    bool writable = true;
    bool reading = true;  // what the server sends is read
    bool privileged = true;
    // Bytes sent before its user took all its waits, once it has.
    size_t filledAt = SIZE_MAX;
};

// What the peers did that the answers to waits depend on.
struct WaitFacts {
    std::set<String16> registered;               // names a peer registered, with the host's
    std::chrono::steady_clock::duration took{};  // how long the input ran
    bool keptWoken = false;                      // a wait of the user's full share was answered
};

// The requests in what a link sent, up to the first frame the directory
// must refuse (not a transaction, or over the limit) or one cut short.
std::vector<std::pair<FrameHeader, std::string>> requestsIn(
        const std::string& out, std::vector<size_t>* offsets = nullptr) {
    std::vector<std::pair<FrameHeader, std::string>> requests;
    size_t at = 0;
    while (out.size() - at >= kFrameHeaderSize) {
        FrameHeader h = decodeHeader(reinterpret_cast<const uint8_t*>(out.data()) + at);
        if (h.kind != kTransaction || h.size > kMaxFramePayload ||
            out.size() - at - kFrameHeaderSize < h.size) {
            break;
        }
        if (offsets != nullptr) {
            offsets->push_back(at);
        }
        requests.emplace_back(h, out.substr(at + kFrameHeaderSize, h.size));
        at += kFrameHeaderSize + h.size;
    }
    return requests;
}

// One reply against the request it answers, where the answer does not
// depend on what other peers did.
void checkAnswer(const Link& link, const FrameHeader& request, const std::string& data,
                 const FrameHeader& reply, const uint8_t* payload, bool watching, bool tracing,
                 const WaitFacts& waits, bool full) {
    Parcel got;
    FUZZ_CHECK(got.setData(payload, reply.size) == OK, "setData");
    if (tracing) {
        // A tracer's connection carries trace frames: the same.
        FUZZ_CHECK(reply.status() == BAD_ARGUMENT && reply.size == 0,
                   "a tracer's other request was not refused with bad argument");
        return;
    }
    if (watching && request.code() != directory::kWatch) {
        // A watcher's connection carries its events: any other request on
        // it is refused, so that no reply mixes with them.
        FUZZ_CHECK(reply.status() == BAD_ARGUMENT && reply.size == 0,
                   "a watcher's other request was not refused with bad argument");
        return;
    }
    if (request.object() != directory::kObject) {
        FUZZ_CHECK(reply.status() == BAD_ARGUMENT && reply.size == 0,
                   "a request to another object was not refused with bad argument");
        return;
    }
    switch (request.code()) {
        case directory::kHello:
            FUZZ_CHECK(reply.status() == OK && reply.size == 4 &&
                               got.readInt32() == directory::kProtocolVersion,
                       "a greeting was not answered with the protocol version");
            break;
        case directory::kRegister:
            FUZZ_CHECK(link.privileged || reply.status() == PERMISSION_DENIED ||
                               reply.status() == BAD_DATA,
                       "a registration of a peer that may not register was not refused");
            break;
        case directory::kList: {
            if (reply.status() != OK) {
                break;
            }
            Parcel asked;
            FUZZ_CHECK(
                    asked.setData(reinterpret_cast<const uint8_t*>(data.data()), data.size()) == OK,
                    "setData");
            String16 after;
            bool first = false;
            FUZZ_CHECK(asked.readString16(&after, &first) == OK,
                       "a listing answered OK to a request it could not read");
            int32_t count = got.readInt32();
            FUZZ_CHECK(count >= 0, "a page with a negative count");
            String16 previous = after;
            for (int32_t i = 0; i < count; ++i) {
                String16 name;
                FUZZ_CHECK(got.readString16(&name) == OK, "a page shorter than its count");
                FUZZ_CHECK((first && i == 0) || previous < name,
                           "a page not strictly ascending, or not after the name asked for");
                previous = name;
            }
            int32_t more = -1;
            FUZZ_CHECK(got.readInt32(&more) == OK && (more == 0 || more == 1) &&
                               got.dataPosition() == got.dataSize(),
                       "a page that does not end with its closing word");
            break;
        }
        case directory::kFind:
            if ((request.flags() & directory::kFindNoLink) != 0) {
                // The answer alone: never a link, and never both kinds asked.
                FUZZ_CHECK(reply.fds() == 0, "a find that asked for no link brought one");
                FUZZ_CHECK((request.flags() & directory::kFindNewLink) == 0 ||
                                   (reply.status() == BAD_ARGUMENT && reply.size == 0),
                           "a find asking for a new link and none was not refused");
            }
            break;
        case directory::kWait: {
            Parcel asked;
            FUZZ_CHECK(
                    asked.setData(reinterpret_cast<const uint8_t*>(data.data()), data.size()) == OK,
                    "setData");
            String16 name;
            int32_t timeoutMs = -1;
            if (asked.readString16(&name) != OK || asked.readInt32(&timeoutMs) != OK) {
                break;
            }
            const status_t status = reply.status();
            FUZZ_CHECK(reply.size == 0, "a wait answered with data");
            FUZZ_CHECK(status != OK || waits.registered.count(name) != 0,
                       "a wait answered OK for a name nobody registered");
            FUZZ_CHECK(status != TIMED_OUT || std::chrono::milliseconds(timeoutMs) <= waits.took ||
                               timeoutMs < 0,
                       "a wait timed out before its timeout");
            FUZZ_CHECK(!full || status == OVER_LIMIT || status == OK || status == INVALID_NAME ||
                               status == BAD_DATA || status == NO_SUCH_NAME,
                       "a wait was taken while its user held all the waits it may");
            break;
        }
        case 0x5F4E5446:
            FUZZ_CHECK(reply.status() == UNKNOWN_CODE && reply.size == 0,
                       "a code the directory does not know was not refused");
            break;
        case directory::kTrace:
            FUZZ_CHECK(reply.size == 0 && reply.fds() == 0, "the answer to a trace is not empty");
            FUZZ_CHECK(reply.status() == OK || reply.status() == BAD_DATA ||
                               reply.status() == INVALID_NAME || reply.status() == BAD_ARGUMENT,
                       "a trace answered with another status");
            break;
        default:
            break;
    }
}

// Whether a reply frame is a watcher's event: status OK and exactly the
// kind (1 to 5), its number, a name and a pid and uid.
bool isEvent(const FrameHeader& h, const uint8_t* payload) {
    if (h.status() != OK || h.fds() != 0) {
        return false;
    }
    Parcel event;
    event.setData(payload, h.size);
    int32_t kind, word;
    String16 name;
    bool every = false;
    return event.readInt32(&kind) == OK && kind >= directory::kEventRegistered &&
           kind <= directory::kEventLost && event.readInt32(&word) == OK &&
           event.readInt32(&word) == OK && event.readString16(&name, &every) == OK &&
           event.readInt32(&word) == OK && event.readInt32(&word) == OK &&
           event.dataPosition() == event.dataSize();
}

// Whether a reply frame is a trace frame: status OK, one descriptor, a
// name and a pid and uid.
bool isTraceFrame(const FrameHeader& h, const uint8_t* payload) {
    if (h.status() != OK || h.fds() != 1) {
        return false;
    }
    Parcel frame;
    frame.setData(payload, h.size);
    int32_t word;
    String16 name;
    return frame.readString16(&name) == OK && frame.readInt32(&word) == OK &&
           frame.readInt32(&word) == OK && frame.dataPosition() == frame.dataSize();
}

// What came back on a link is a run of whole frames within the size limit:
// replies, no more than requests could have been sent (raw records may
// hold requests too), well-formed events to a watcher once its watch is
// answered, and attach frames, which come to a peer that registered names
// when another asks for them.
void checkReplies(const Link& link, const WaitFacts& waits) {
    const std::string& in = link.in;
    std::vector<size_t> offsets;
    const auto requests = requestsIn(link.out, &offsets);
    size_t at = 0, replies = 0;
    bool watching = false;
    bool tracing = false;
    while (in.size() - at >= kFrameHeaderSize) {
        FrameHeader h = decodeHeader(reinterpret_cast<const uint8_t*>(in.data()) + at);
        if (h.kind == kTraceAttach) {
            // A tracer's end, for a peer that holds names.
            FUZZ_CHECK(link.privileged, "a peer that may not register was sent a trace attach");
            FUZZ_CHECK(h.words[0] == 0 && h.fds() == 1 && h.words[2] == 0 &&
                               h.size == kTraceAttachPayloadSize,
                       "a malformed trace attach");
        } else if (h.kind == kAttach) {
            FUZZ_CHECK(link.privileged, "a peer that may not register was sent an attach");
            FUZZ_CHECK(h.words[0] == 0 && h.fds() == 1 && h.words[2] == 0 &&
                               h.size == kAttachPayloadSize,
                       "a malformed attach");
        } else {
            FUZZ_CHECK(h.kind == kReply, "the directory sent neither a reply nor an attach");
            FUZZ_CHECK(h.fds() <= 1 && h.words[2] == 0, "a reply header with stray fields");
            FUZZ_CHECK(in.size() - at - kFrameHeaderSize >= h.size, "a frame cut short");
            const uint8_t* payload =
                    reinterpret_cast<const uint8_t*>(in.data()) + at + kFrameHeaderSize;
            if ((watching && isEvent(h, payload)) || (tracing && isTraceFrame(h, payload))) {
                // A watcher's events and a tracer's frames come unasked:
                // they answer no request.
                at += kFrameHeaderSize + h.size;
                continue;
            }
            FUZZ_CHECK(replies < requests.size(), "a reply to no request");
            const FrameHeader& asked = requests[replies].first;
            FUZZ_CHECK(h.fds() == 0 || asked.code() == directory::kFind,
                       "a descriptor with a reply that is no find's");
            const bool full = !waits.keptWoken && offsets[replies] >= link.filledAt;
            checkAnswer(link, asked, requests[replies].second, h, payload, watching, tracing, waits,
                        full);
            watching = watching || (asked.code() == directory::kWatch &&
                                    asked.object() == directory::kObject && h.status() == OK);
            tracing = tracing || (asked.code() == directory::kTrace &&
                                  asked.object() == directory::kObject && h.status() == OK);
            ++replies;
        }
        FUZZ_CHECK(h.size <= kMaxParcelSize, "a frame over the limit");
        FUZZ_CHECK(in.size() - at - kFrameHeaderSize >= h.size, "a frame cut short");
        at += kFrameHeaderSize + h.size;
    }
    FUZZ_CHECK(at == in.size(), "a partial frame header");
    FUZZ_CHECK(replies <= requests.size(), "more replies than requests");
}

// Lets the server accept the links and gives its ends of them the smallest
// send buffer the kernel allows (a few kilobytes), so that replies back up
// in the server and the paths that keep and flush output run. Its ends
// are found as the descriptors the accepting turn added.
void acceptWithSmallBuffers(size_t links) {
    std::vector<int> before = fuzz::openDescriptorList();
    turn(0);
    std::vector<int> after = fuzz::openDescriptorList();
    size_t found = 0;
    for (int fd : after) {
        if (!std::binary_search(before.begin(), before.end(), fd)) {
            int bytes = 1;  // raised to the kernel's minimum
            FUZZ_CHECK(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0,
                       "SO_SNDBUF on a server end");
            ++found;
        }
    }
    FUZZ_CHECK(found == links, "the server did not accept the links in one turn");
}

// One turn of the server, then whatever it sent is read.
void pump(Link* links, size_t count) {
    turn(0);
    drainHost();
    for (size_t i = 0; i < count; ++i) {
        if (links[i].open && links[i].reading) {
            links[i].open = readSome(links[i].fd.get(), &links[i].in);
        }
    }
}

// Connections of one user that take all the waits it may have: each greets
// and waits for kKeptWaitName. Returns once each is greeted, so every wait
// is kept, or refused past what the peers' own waits left: *all says none
// was, so that the user holds all its waits for as long as they are kept.
std::vector<UniqueFd> fillWaits(bool privileged, bool* all) {
    std::vector<UniqueFd> fillers;
    std::string bytes;
    for (uint32_t code : {directory::kHello, directory::kWait}) {
        Parcel data;
        if (code == directory::kHello) {
            data.writeInt32(directory::kProtocolVersion);
        } else {
            data.writeString16(String16(kKeptWaitName));
            data.writeInt32(kKeptWaitMs);
        }
        uint8_t head[kFrameHeaderSize];
        encodeHeader(FrameHeader::transaction(directory::kObject, code, 0,
                                              static_cast<uint32_t>(data.dataSize())),
                     head);
        bytes.append(reinterpret_cast<const char*>(head), sizeof head);
        bytes.append(reinterpret_cast<const char*>(data.data()), data.dataSize());
    }
    for (size_t i = 0; i < kMaxWaitsPerUser; ++i) {
        fillers.push_back(privileged ? connectToServer() : connectUnprivileged());
        FUZZ_CHECK(fuzz::retryOnSignal([&] {
                       return ::send(fillers.back().get(), bytes.data(), bytes.size(),
                                     MSG_NOSIGNAL);
                   }) == static_cast<ssize_t>(bytes.size()),
                   "cannot send a wait");
    }
    std::vector<std::string> in(fillers.size());
    const auto deadline = std::chrono::steady_clock::now() + kInputDeadline;
    for (size_t greeted = 0; greeted < fillers.size();) {
        FUZZ_CHECK(std::chrono::steady_clock::now() < deadline, "the waits were not greeted");
        turn(1);
        drainHost();
        greeted = 0;
        for (size_t i = 0; i < fillers.size(); ++i) {
            FUZZ_CHECK(readSome(fillers[i].get(), &in[i]), "the directory dropped a wait");
            greeted += in[i].size() >= kFrameHeaderSize + 4;
        }
    }
    // One more turn: a wait refused at once is answered by now.
    turn(1);
    *all = true;
    for (size_t i = 0; i < fillers.size(); ++i) {
        FUZZ_CHECK(readSome(fillers[i].get(), &in[i]), "the directory dropped a wait");
        *all = *all && in[i].size() == kFrameHeaderSize + 4;
    }
    return fillers;
}

// Ends the connections: whether any got more than its greeting (its wait
// answered: woken, or refused past the share).
bool endFillers(std::vector<UniqueFd>* fillers) {
    bool answered = false;
    for (UniqueFd& fd : *fillers) {
        std::string in;
        readSome(fd.get(), &in);
        answered = answered || !in.empty();
        ::shutdown(fd.get(), SHUT_WR);
    }
    const auto deadline = std::chrono::steady_clock::now() + kInputDeadline;
    for (bool open = true; open;) {
        FUZZ_CHECK(std::chrono::steady_clock::now() < deadline, "the waits were not dropped");
        turn(1);
        drainHost();
        open = false;
        for (UniqueFd& fd : *fillers) {
            std::string in;
            if (fd.valid() && !readSome(fd.get(), &in)) {
                fd.reset();
            }
            answered = answered || !in.empty();
            open = open || fd.valid();
        }
    }
    fillers->clear();
    return answered;
}

}  // namespace
}  // namespace kestle

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    kestle::fuzz::quietOutput(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestle;
    if (gWorld == nullptr) {
        setUp();
    }
    const std::vector<Chunk> chunks = encode(data, size);
    Link links[2];
    links[0].fd = connectToServer();
    links[1].fd = connectUnprivileged();
    links[1].privileged = false;
    acceptWithSmallBuffers(2);
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + kInputDeadline;
    std::vector<UniqueFd> fillers[2];
    auto inTime = [&] {
        FUZZ_CHECK(std::chrono::steady_clock::now() < deadline,
                   "the server neither answered nor dropped the peer");
    };

    // Record by record, with a turn of the server after each, so the order
    // of requests on the two connections is what the input says.
    for (const Chunk& chunk : chunks) {
        Link& link = links[chunk.link];
        if (chunk.toggleReading) {
            link.reading = !link.reading;
            continue;
        }
        if (chunk.fillWaits) {
            if (fillers[chunk.link].empty()) {
                // Whatever this link sent is in by now.
                pump(links, 2);
                bool all = false;
                fillers[chunk.link] = fillWaits(link.privileged, &all);
                if (all) {
                    link.filledAt = link.out.size();
                }
            }
            continue;
        }
        // The descriptors go with the first byte, or half with the first
        // and half with the middle one; they are closed here once sent.
        const fuzz::DescriptorPlan plan = fuzz::planDescriptors(chunk.descriptors);
        const size_t middle = plan.second > 0 ? chunk.bytes.size() / 2 : 0;
        std::vector<UniqueFd> first = fuzz::makeDescriptors(plan.first, plan.sockets);
        std::vector<UniqueFd> second = fuzz::makeDescriptors(plan.second, plan.sockets);
        if (middle == 0) {
            std::move(second.begin(), second.end(), std::back_inserter(first));
            second.clear();
        }
        size_t done = 0;
        while (link.writable && done < chunk.bytes.size()) {
            std::vector<UniqueFd>& fds = done == 0 ? first : second;
            const size_t end = done < middle ? middle : chunk.bytes.size();
            static const std::vector<UniqueFd> kNone;
            const bool carries = done == 0 || done == middle;
            ssize_t n =
                    fuzz::sendWithDescriptors(link.fd.get(), chunk.bytes.data() + done, end - done,
                                              carries ? fds : kNone, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                link.out.append(chunk.bytes, done, static_cast<size_t>(n));
                done += static_cast<size_t>(n);
                link.sent += static_cast<size_t>(n);
                if (carries) {
                    fds.clear();
                }
            } else if (n < 0 && errno == ETOOMANYREFS) {
                first.clear();  // too many in flight: the bytes go alone
                second.clear();
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                link.writable = false;  // the server dropped it; the rest cannot go
            } else {
                // A full socket: the server waits for this side to read,
                // or would, so reading resumes here rather than deadlock.
                link.reading = true;
                pump(links, 2);
                inTime();
            }
        }
        pump(links, 2);
    }
    // End of stream on both; the server must then close both.
    for (Link& link : links) {
        ::shutdown(link.fd.get(), SHUT_WR);
        link.reading = true;
    }
    while (links[0].open || links[1].open) {
        pump(links, 2);
        inTime();
    }
    WaitFacts waits;
    waits.took = std::chrono::steady_clock::now() - start;
    for (const char* name : kHostNames) {
        waits.registered.insert(String16(name));
    }
    for (const Link& link : links) {
        for (const auto& [h, bytes] : requestsIn(link.out)) {
            Parcel asked;
            asked.setData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
            String16 name;
            if (h.code() == directory::kRegister && asked.readString16(&name) == OK) {
                waits.registered.insert(name);
            }
        }
    }
    for (auto& kept : fillers) {
        if (!kept.empty()) {
            // The peers may register the name they wait for.
            waits.keptWoken = endFillers(&kept) || waits.keptWoken;
        }
    }
    for (Link& link : links) {
        link.fd.reset();
        checkReplies(link, waits);
    }
    turn(0);
    checkStillServing(true);
    checkStillServing(false);
    // The server runs in this process, so a socket it failed to close
    // shows here. The first input sets the count; a few more turns let any
    // close in flight land before it is compared.
    static size_t sockets = 0;
    static std::string described;
    size_t now = fuzz::openSockets();
    for (int i = 0; i < 10 && sockets != 0 && now != sockets; ++i) {
        turn(1);
        drainHost();
        now = fuzz::openSockets();
    }
    if (sockets == 0) {
        sockets = now;
        described = fuzz::describeDescriptors();
    }
    if (now != sockets) {
        fuzz::report("== descriptors after the first input:\n" + described + "== and now:\n" +
                     fuzz::describeDescriptors());
        fuzz::checkFailed(__FILE__, __LINE__, "the count of open sockets changed");
    }
    return 0;
}
