// Writes the seed corpus of the fuzz targets from real parcels and frames,
// made with the library itself, so the seeds are what peers really send.
//
//   fuzz_seeds DIR     writes DIR/parcel_fuzz/*, DIR/directory_fuzz/*, ...
//
// fuzz/corpus/ holds its output; rerun it when a layout changes.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/support.h"
#include "kestle/IKestle.h"
#include "kestle/Parcel.h"
#include "kestle/String16.h"
#include "kestle/wire/frame.h"
#include "kestle/wire/limits.h"
#include "kestle/wire/protocol.h"
#include "kestle/wire/trace_record.h"

namespace kestle {
namespace {

std::string bytes(const Parcel& p) {
    return std::string(reinterpret_cast<const char*>(p.data()), p.dataSize());
}

bool writeFile(const std::string& path, const std::string& content) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        std::perror(path.c_str());
        return false;
    }
    bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    return std::fclose(f) == 0 && ok;
}

// parcel_fuzz: a count of operation bytes, the operations, the parcel.
std::string parcelSeed(const std::vector<uint8_t>& ops, const Parcel& p) {
    std::string s(1, static_cast<char>(ops.size()));
    s.append(ops.begin(), ops.end());
    return s + bytes(p);
}

enum Op : uint8_t {
    kReadInt32 = 0,
    kReadString = 1,
    kReadStringOrNull = 2,
    kReadToken = 3,
    kRewind = 4,  // (op >> 3) * 4 is the position
};

// directory_fuzz and client_fuzz: selector, u16 size, the bytes. In
// directory_fuzz the size's top 3 bits pick the descriptors that go with
// the record.
std::string record(uint8_t selector, const std::string& payload, uint8_t descriptors = 0) {
    std::string s(1, static_cast<char>(selector));
    size_t size = payload.size() | static_cast<size_t>(descriptors) << 13;
    s.push_back(static_cast<char>(size & 0xFF));
    s.push_back(static_cast<char>((size >> 8) & 0xFF));
    return s + payload;
}

enum Selector : uint8_t {
    kHello = 0,
    kRegister = 1,
    kFind = 2,
    kList = 3,
    kCodeZero = 4,  // the target sends WAIT for it
    kWaitFor = 4,
    kInterfaceQuery = 5,
    kWatch = 6,
    kRaw = 7,
    kTrace = 0x25,  // the interface query's selector with the high flag bit
    kObjectOne = 0x08,
    kNewLink = 0x10,
    kNoLink = 0x20,  // on a find; a stray high bit with it when the size is odd
    kAsReply = 0x40,
    kOnSecond = 0xC0,  // a transaction on the second connection
    kToggleReading = 0x0F,
};

Parcel stringParcel(const String16& s) {
    Parcel p;
    p.writeString16(s);
    return p;
}

Parcel registration(const char* name, int32_t object) {
    Parcel p;
    p.writeString16(String16(name));
    p.writeInt32(object);
    return p;
}

Parcel hello32() {
    Parcel p;
    p.writeInt32(directory::kProtocolVersion);
    return p;
}

std::string hello() {
    return record(kHello, bytes(hello32()));
}

// host_fuzz: a transaction, a bare header, one int32.
std::string txn(uint32_t object, uint32_t code, const Parcel& data) {
    uint8_t head[kFrameHeaderSize];
    encodeHeader(FrameHeader::transaction(object, code, 0, static_cast<uint32_t>(data.dataSize())),
                 head);
    return std::string(reinterpret_cast<const char*>(head), sizeof head) + bytes(data);
}

// A chain call: the context, then the parcel.
std::string chainTxn(uint32_t code, const ChainContext& context, const Parcel& data) {
    uint8_t head[kFrameHeaderSize];
    encodeHeader(FrameHeader::chainCall(0, code, 0, static_cast<uint32_t>(data.dataSize())), head);
    uint8_t wire[kCallContextSize];
    encodeContext(context, wire);
    return std::string(reinterpret_cast<const char*>(head), sizeof head) +
           std::string(reinterpret_cast<const char*>(wire), sizeof wire) + bytes(data);
}

std::string frameOf(uint32_t kind, uint32_t b, uint32_t size) {
    uint8_t head[kFrameHeaderSize];
    encodeHeader(FrameHeader{kind, {0, b, 0}, size}, head);
    return std::string(reinterpret_cast<const char*>(head), sizeof head);
}

Parcel word(int32_t v) {
    Parcel p;
    p.writeInt32(v);
    return p;
}

struct Seed {
    const char* name;
    std::string content;
};
using Seeds = std::vector<Seed>;

// Parcels: a call's data with an interface token, a listing page, the
// interface query's reply, a null string, text beyond ASCII.
Seeds parcelSeeds() {
    Seeds seeds;
    Parcel call;
    call.writeInterfaceToken(String16("fuzz.IEcho"));
    call.writeInt32(-7);
    call.writeString16(String16("h\xc3\xa9llo \xf0\x9f\x98\x80"));
    call.writeNullString16();
    call.writeStrongKestle(nullptr);
    seeds.push_back({"call-data", parcelSeed({kReadToken, kReadInt32, kReadString,
                                              kReadStringOrNull, kReadInt32, kRewind, kReadString},
                                             call)});
    Parcel page;
    page.writeInt32(3);
    page.writeString16(String16("alpha"));
    page.writeString16(String16("beta.service"));
    page.writeString16(String16("\xe2\x82\xac"));
    page.writeInt32(1);
    seeds.push_back(
            {"list-page",
             parcelSeed({kReadInt32, kReadString, kReadString, kReadString, kReadInt32}, page)});
    seeds.push_back({"interface-reply",
                     parcelSeed({kReadString, kRewind, kReadToken}, stringParcel(String16("ab")))});
    Parcel null;
    null.writeNullString16();
    null.writeInt32(0x7FFFFFFF);
    seeds.push_back({"null-then-huge-length",
                     parcelSeed({kReadStringOrNull, kReadString, kReadInt32}, null)});
    std::u16string lone = u"a";
    lone.push_back(static_cast<char16_t>(0xD800));
    lone.push_back(u'b');
    Parcel surrogate;
    surrogate.writeString16(lone.data(), lone.size());
    seeds.push_back({"unpaired-surrogate", parcelSeed({kReadString}, surrogate)});
    seeds.push_back({"empty", std::string(1, '\0')});
    seeds.push_back(
            {"invalid-utf8", parcelSeed({}, stringParcel(String16())) + "a\x80z\xe2\x82\xc0\xaf"});
    return seeds;
}

// Directory sessions: greet, register, find (own name, the host's name,
// with and without a new link), list (first page, after a name); peers
// that pass descriptors; the second peer, who may not register.
Seeds directorySeeds() {
    Seeds seeds;
    Parcel after = stringParcel(String16("fuzz.echo"));
    Parcel nullString;
    nullString.writeNullString16();
    seeds.push_back({"hello", hello()});
    seeds.push_back({"register-find-list",
                     hello() + record(kRegister, bytes(registration("fuzz.mine", 0))) +
                             record(kFind, bytes(stringParcel(String16("fuzz.mine")))) +
                             record(kList, bytes(nullString))});
    seeds.push_back({"find-host",
                     hello() + record(kFind, bytes(stringParcel(String16("fuzz.echo")))) +
                             record(kFind, bytes(stringParcel(String16("fuzz.other")))) +
                             record(kFind | kNewLink, bytes(stringParcel(String16("fuzz.echo"))))});
    // The host's names found without a link, then both flags at once.
    seeds.push_back({"find-no-link",
                     hello() + record(kFind | kNoLink, bytes(stringParcel(String16("fuzz.echo")))) +
                             record(kFind | kNoLink, bytes(stringParcel(String16("no.such")))) +
                             record(kFind | kNoLink | kNewLink,
                                    bytes(stringParcel(String16("fuzz.echo"))))});
    // One fuzzed peer finds what the other registered, so the directory
    // links them; then the host breaks the protocol.
    seeds.push_back(
            {"second-peer-finds-first",
             record(kRegister, bytes(registration("fuzz.mine", 0))) +
                     record(kOnSecond | kFind, bytes(stringParcel(String16("fuzz.mine")))) +
                     record(kOnSecond | kFind | kNewLink,
                            bytes(stringParcel(String16("fuzz.mine")))) +
                     record(kRaw, "garbage that is no frame header") +
                     record(kOnSecond | kFind, bytes(stringParcel(String16("fuzz.mine"))))});
    // Replies larger than the peers' small send buffer, to a peer that
    // stops reading for a while; links handed to a host that does not read.
    std::string many;
    for (int i = 0; i < 12; ++i) {
        std::string name(255, static_cast<char>('a' + i));
        many += record(kRegister, bytes(registration(name.c_str(), i)));
    }
    many += record(kList, bytes(nullString)) + record(kToggleReading, "") +
            record(kList, bytes(nullString)) + record(kList, bytes(nullString)) + hello() +
            record(kToggleReading, "") + record(kList, bytes(nullString));
    seeds.push_back({"backed-up-replies", many});
    std::string links =
            record(kRegister, bytes(registration("fuzz.mine", 0))) + record(kToggleReading, "");
    for (int i = 0; i < 20; ++i) {
        links += record(kOnSecond | kFind | kNewLink, bytes(stringParcel(String16("fuzz.mine"))));
    }
    seeds.push_back({"links-to-a-host-that-does-not-read", links});
    seeds.push_back({"list-after", record(kList, bytes(nullString)) + record(kList, bytes(after))});
    // A watcher of every name and of one, on the second connection, that
    // stops reading while the first registers and leaves names: events back
    // up until some are lost.
    std::string watching = record(kOnSecond | kWatch, bytes(nullString)) +
                           record(kOnSecond | kWatch, bytes(stringParcel(String16("fuzz.w0")))) +
                           record(kOnSecond | kToggleReading, "");
    for (int i = 0; i < 12; ++i) {
        std::string name = "fuzz.w" + std::to_string(i) + std::string(200, 'x');
        watching += record(kRegister, bytes(registration(name.c_str(), i)));
    }
    watching += record(kOnSecond | kToggleReading, "") +
                record(kOnSecond | kFind, bytes(stringParcel(String16("fuzz.w0"))));
    seeds.push_back({"watchers-that-stop-reading", watching});
    // A tracer of every name and of one on the second connection, then
    // names registered on the first, which is sent trace attach frames; a
    // tracer's other request, and traces that are refused.
    auto trace = [](int32_t bytes, const std::vector<const char*>& names) {
        Parcel p;
        p.writeInt32(bytes);
        p.writeInt32(static_cast<int32_t>(names.size()));
        for (const char* name : names) {
            p.writeString16(String16(name));
        }
        return p;
    };
    seeds.push_back({"tracers-and-later-names",
                     record(kOnSecond | kInterfaceQuery | 0x20, bytes(trace(16, {}))) +
                             record(kRegister, bytes(registration("fuzz.t0", 0))) +
                             record(kRegister, bytes(registration("fuzz.t1", 1))) +
                             record(kOnSecond | kList, bytes(nullString)) +
                             record(kTrace, bytes(trace(0, {"fuzz.echo", "fuzz.t0"})))});
    seeds.push_back({"traces-refused", record(kTrace, bytes(trace(-1, {}))) +
                                               record(kTrace, bytes(trace(0, {"bad\x01name"}))) +
                                               record(kTrace, bytes(trace(5000, {"fuzz.echo"}))) +
                                               record(kRegister, bytes(registration("fuzz.h", 0))) +
                                               record(kTrace, bytes(trace(0, {})))});
    seeds.push_back({"watch-refused", record(kWatch, bytes(stringParcel(String16("bad\nname")))) +
                                              record(kRegister, bytes(registration("fuzz.x", 0))) +
                                              record(kWatch, bytes(nullString))});
    seeds.push_back(
            {"register-refused", record(kRegister, bytes(registration("fuzz.echo", 0))) +
                                         record(kRegister, bytes(registration("bad\x01name", 0))) +
                                         record(kRegister, bytes(registration("", 0))) +
                                         record(kRegister, bytes(registration("fuzz.neg", -1)))});
    seeds.push_back({"find-missing-and-odd-codes",
                     record(kFind, bytes(stringParcel(String16("no.such")))) +
                             record(kCodeZero, "") + record(kInterfaceQuery, "") +
                             record(kHello | kObjectOne, "")});
    seeds.push_back({"reply-kind-is-refused", hello() + record(kHello | kAsReply, "")});
    // A raw header announcing more than the limit, then nothing.
    std::string huge = "KTXN";
    huge.append(12, '\0');
    huge.append("\x01\x00\x10\x00", 4);  // 0x100001 bytes
    seeds.push_back({"oversized-header", record(kRaw, huge)});
    seeds.push_back(
            {"half-frame", hello() + record(kRaw, std::string("KTXN\0\0\0\0\x01\0\0\0", 12))});
    // Descriptors with requests: one, too many for a frame, a non-socket,
    // more than a receiver has room for, and over the queue's cap across
    // two writes; the directory takes none, and goes on.
    seeds.push_back(
            {"requests-with-descriptors",
             record(kHello, bytes(hello32()), fuzz::kOneSocket) +
                     record(kFind, bytes(stringParcel(String16("fuzz.echo"))), fuzz::kTwoSockets) +
                     record(kList, bytes(nullString), fuzz::kNonSocket) +
                     record(kRegister, bytes(registration("fuzz.mine", 0)), fuzz::kOverflow) +
                     record(kOnSecond | kFind, bytes(stringParcel(String16("fuzz.mine"))),
                            fuzz::kFullQueue) +
                     record(kList, bytes(nullString), fuzz::kSplit) +
                     record(kOnSecond | kList, bytes(nullString), fuzz::kOverTheCap)});
    seeds.push_back({"descriptors-with-garbage",
                     record(kRaw, "no frame at all, but descriptors", fuzz::kOverflow) +
                             record(kRaw, std::string("KTXN\0\0\0\0", 8), fuzz::kSplit)});
    // A wait that a registration on the other connection answers, one that
    // times out, and one for a name that can never be registered.
    Parcel later = stringParcel(String16("fuzz.later"));
    later.writeInt32(60000);
    Parcel soon = stringParcel(String16("fuzz.never"));
    soon.writeInt32(1);
    Parcel invalid = stringParcel(String16("bad\x01name"));
    invalid.writeInt32(1000);
    seeds.push_back(
            {"second-waits-first-registers",
             record(kOnSecond | kHello, bytes(hello32())) +
                     record(kOnSecond | kWaitFor, bytes(later)) +
                     record(kFind, bytes(stringParcel(String16("fuzz.echo")))) +
                     record(kRegister, bytes(registration("fuzz.later", 0))) +
                     record(kOnSecond | kFind, bytes(stringParcel(String16("fuzz.later"))))});
    seeds.push_back({"waits-that-end-otherwise",
                     record(kWaitFor, bytes(invalid)) + record(kOnSecond | kWaitFor, bytes(soon)) +
                             record(kList, bytes(nullString)) + record(kList, bytes(nullString)) +
                             record(kOnSecond | kList, bytes(nullString))});
    // The second peer's user may not register; it may still find and list.
    seeds.push_back({"unprivileged-peer",
                     record(kOnSecond | kHello, bytes(hello32())) +
                             record(kOnSecond | kRegister, bytes(registration("fuzz.nobody", 0))) +
                             record(kOnSecond | kFind, bytes(stringParcel(String16("fuzz.echo")))) +
                             record(kOnSecond | kList, bytes(nullString)) +
                             record(kRegister, bytes(registration("fuzz.root", 0))) +
                             record(kOnSecond | kFind | kNewLink,
                                    bytes(stringParcel(String16("fuzz.root"))))});
    return seeds;
}

// Command lines, words split by NUL: every command, the services of
// tovik_fuzz (echo, e, empty, status, int, who, relay, slow, guarded,
// nameless, refuses, été, steer, hostile), every argument kind, the
// usual mistakes, and words the tool writes back as they are.
Seeds tovikSeeds() {
    using namespace std::string_literals;
    Seeds seeds;
    const struct {
        const char* name;
        std::string words;
    } lines[] = {
            {"list", "list"s},
            {"check-found", "check\0echo"s},
            {"check-missing", "check\0no.such"s},
            {"call-arguments",
             "call\0echo\0"
             "1\0i32\0"
             "42\0s16\0hello\0null"s},
            {"call-intent",
             "call\0e\0"
             "7\0intent\0action=a.b\0data=x\0type=t\0launchFlags=3\0"
             "component=c/d\0categories=z"s},
            {"call-reply-kinds",
             "call\0status\0"
             "1"s},
            {"call-empty",
             "call\0empty\0"
             "2\0i32\0-1"s},
            {"call-no-interface",
             "call\0nameless\0"
             "1"s},
            {"call-query-fails",
             "call\0refuses\0"
             "1"s},
            {"call-steering-name",
             "call\0steer\0"
             "1\0s16\0x"s},
            {"call-non-ascii",
             "call\0\xc3\xa9t\xc3\xa9\0"
             "3\0s16\0\xf0\x9f\x98\x80"s},
            {"call-missing-value",
             "call\0echo\0"
             "1\0i32"s},
            {"call-unknown-argument",
             "call\0echo\0"
             "1\0f64\0"
             "2"s},
            {"call-no-code", "call\0echo"s},
            // kestle-serve's other reply forms: i32 and s16, the caller, a
            // forward in its process and one to the hostile service, a
            // delay, a caller it refuses.
            {"call-int-and-text",
             "call\0int\0"
             "2\0i32\0"
             "9"s},
            {"call-caller",
             "call\0who\0"
             "1"s},
            {"call-forwards",
             "call\0relay\0"
             "2\0s16\0through"s},
            {"call-delayed",
             "call\0slow\0"
             "1"s},
            {"call-refused-caller",
             "call\0guarded\0"
             "1"s},
            {"help", "-h"s},
            {"unknown-command", "bogus\0list"s},
            {"empty-words", "\0\0list"s},
            // Words with controls, at each place the tool writes one back.
            {"echo-check", "check\0\x1b[31mred\nline"s},
            {"echo-unknown-command",
             "\xc2\x9b"
             "2J"s},
            {"echo-unknown-option",
             "call\0echo\0"
             "1\0\x07"
             "bell"s},
            {"echo-missing-service",
             "call\0no\x1bsuch\0"
             "1"s},
            {"echo-failed-call",
             "call\0status\0"
             "1\0s16\0\xc4\x9b"s},
            {"echo-invalid-option", "-\x1b\0list"s},
    };
    // With no hostile reply: the two bytes of its size and status.
    for (const auto& line : lines) {
        seeds.push_back({line.name, std::string(2, '\0') + line.words});
    }
    // The hostile service answers an interface name with controls in it,
    // raw control bytes, a status of its own, a length running past the
    // end.
    std::u16string steering = u"evil";
    steering.append({0x1B, u'[', u'2', u'J', 0x9B, 0x07, 0xD800});
    Parcel name;
    name.writeString16(steering.data(), steering.size());
    Parcel huge;
    huge.writeInt32(0x7FFFFFFF);
    const struct {
        const char* name;
        // An index into tovik_fuzz's table (0 is OK); bit 7 makes the
        // interface query fail with it too.
        uint8_t status;
        std::string reply;
        std::string words;
    } hostile[] = {
            {"hostile-list", 0, bytes(name), "list"s},
            {"hostile-call", 0, bytes(name) + "\x1b]0;title\x07\r\n"s,
             "call\0hostile\0"
             "1\0s16\0x"s},
            {"hostile-own-status", 21, bytes(name),
             "call\0hostile\0"
             "2"s},
            {"hostile-bad-length", 0, bytes(huge),
             "call\0hostile\0"
             "3"s},
            {"hostile-dead-peer", 0x80 | 5, "", "list"s},
            // The command line holds 0x9b (in the second byte of U+011B),
            // the reply a C1 control made of it.
            {"hostile-c1-like-an-argument", 21, "\xc2\x9b[2J"s,
             "call\0hostile\0"
             "1\0s16\0\xc4\x9b"s},
    };
    for (const auto& h : hostile) {
        std::string seed(1, static_cast<char>(h.reply.size()));
        seed.push_back(static_cast<char>(h.status));
        seeds.push_back({h.name, seed + h.reply + h.words});
    }
    return seeds;
}

// host_fuzz: a mode byte (bit 0: read late, bit 1: cut the stream short,
// bits 2-4: descriptors with the first write, bit 5: with every write),
// then what a client sends on a link to a host.
Seeds hostSeeds() {
    const Parcel none;
    Parcel call;
    call.writeInterfaceToken(String16("fuzz.IHost"));
    call.writeInt32(-7);
    std::string big;
    for (int i = 0; i < 8; ++i) {
        big += txn(0, 2, word(64));
    }
    const std::string query = txn(0, INTERFACE_QUERY_CODE, none);
    constexpr int kEveryWrite = 0x20;
    auto fds = [](uint8_t mode) { return mode << 2; };
    const struct {
        const char* name;
        int mode;
        std::string bytes;
    } links[] = {
            {"query", 0, query},
            {"echo-then-query", 0, txn(0, 1, call) + query},
            {"big-replies-unread", 1, big},
            {"status-and-unknown", 0, txn(0, 3, word(-5)) + txn(0, 99, none) + txn(7, 1, none)},
            {"who-is-calling", 0, txn(0, 4, none) + txn(0, 1, call) + txn(0, 4, call)},
            {"reply-kind-from-client", 0, frameOf(kReply, 0, 0)},
            {"attach-from-client", 0,
             frameOf(kAttach, 1, kAttachPayloadSize) + std::string(kAttachPayloadSize, '\0')},
            {"over-the-limit", 0,
             frameOf(kTransaction, 1, static_cast<uint32_t>(kMaxFramePayload + 1))},
            {"half-a-header", 0, query.substr(0, 9)},
            {"cut-mid-frame", 2, txn(0, 1, call) + txn(0, 1, call)},
            {"garbage", 0, "GET / HTTP/1.0\r\n\r\n"},
            // The host's links take no descriptors: the kernel drops them.
            {"query-with-a-socket", fds(fuzz::kOneSocket), query},
            {"descriptors-with-every-write", fds(fuzz::kOverflow) | kEveryWrite | 1, big + query},
            {"descriptors-over-the-cap", fds(fuzz::kOverTheCap), txn(0, 1, call) + query},
            {"non-socket", fds(fuzz::kNonSocket), txn(0, 1, call)},
            {"attach-with-descriptors", fds(fuzz::kTwoSockets), frameOf(kAttach, 1, 0)},
            // Call contexts: the origin claimed, hops at and past the bound,
            // a deadline passed and one to come, a chain nobody waits in.
            {"chain-origin", 0, chainTxn(5, {7, 0, 2, CallerIdentity{4242, 4242, 1}}, none)},
            {"chain-first-hop-origin", 0, chainTxn(5, {7, 0, 1, CallerIdentity{0, 0, 1}}, none)},
            {"chain-hops", 0,
             chainTxn(5, {7, 0, 32, CallerIdentity{}}, none) +
                     chainTxn(5, {7, 0, 33, CallerIdentity{}}, none) +
                     chainTxn(1, {0, 0, 0xffffffffu, CallerIdentity{}}, call)},
            {"chain-deadlines", 0,
             chainTxn(1, {7, 1, 2, CallerIdentity{}}, call) +
                     chainTxn(5, {7, INT64_MAX, 2, CallerIdentity{}}, none) +
                     chainTxn(5, {7, -5, 2, CallerIdentity{}}, none)},
            {"chain-short-context", 0, frameOf(kChainCall, 0, kCallContextSize - 1) + "abc"},
            {"chain-then-plain", 0, chainTxn(5, {~0ull, 0, 3, CallerIdentity{}}, none) + query},
    };
    Seeds seeds;
    for (const auto& l : links) {
        seeds.push_back({l.name, std::string(1, static_cast<char>(l.mode)) + l.bytes});
    }
    return seeds;
}

// client_fuzz: the count of operations, the operations, then the peer's
// records (selector, u16 size, bytes).
std::string clientSeed(const std::vector<uint8_t>& ops, const std::string& records) {
    std::string s(1, static_cast<char>(ops.size()));
    s.append(ops.begin(), ops.end());
    return s + records;
}

// The client's operations (client_fuzz's runOperation): bits 3-4 pick a
// name or a handle, bits 5-6 a call's code.
enum ClientOp : uint8_t {
    kFindOp = 0,
    kListOp = 1,
    kCallOp = 2,
    kRegisterOp = 3,
    kServeOp = 4,
    kReconnectOp = 5,
    kListAndAskOp = 6,
    kBigCallOp = 7,
    kSecondName = 1 << 3,
    kThirdName = 2 << 3,  // "fuzz.mine"
    kQueryCode = 1 << 5,
    kCodeTwo = 2 << 5,
    kDeadlineCode = 3 << 5,  // 0x7FFFFFFF, called under a CallDeadline
    // The second table (runSecondOperation): bits 5-6 pick a wait's
    // timeout (0, 1, 20 or 100 ms) or a call's code.
    kWaitOp = 0x80,
    kLinkOp = 0x81,
    kUnlinkOp = 0x82,
    kInvokeByNameOp = 0x83,
    kConnectAheadOp = 0x84,
    kFindWithStatusOp = 0x85,
    kCheckOp = 0xA5,  // a find with its status, asking for no link
    kListWithStatusOp = 0x86,
    kDropOp = 0x87,
    kNullRecipient = 1 << 5,  // for link and unlink
    kAheadList = 1 << 5,      // for connectServiceManager: a listing first
    kWait20 = 2 << 5,
    kWait100 = 3 << 5,
    kAgain = 1 << 3,      // for serve: register again once after a restart
    kTwoAtOnce = 1 << 5,  // for the big call: a small one at the same time
};

// The peer's records.
enum ClientRecord : uint8_t {
    kReplyRecord = 0,
    kRawRecord = 1,
    kAttachRecord = 2,
    kCallRecord = 3,
    kFlipCount = 0x20,    // for replies and attach frames
    kToObjectOne = 0x20,  // for calls
    kSticky = 0x40,
    kAsQuery = 0x40,  // for calls
    kWithStatus = 0x80,
    kShutAfter = 0x80,  // for calls
    kHold = 0x20,       // for raw records: no answer for a while
    kRestart = 0x80,    // for raw records: the directory restarts
    kTracerEnd = 0x80,  // for attach frames: a tracer's end instead
    kIdentity = 0x60,   // for calls: code 2, the caller as the handler sees it
};

uint8_t withFds(uint8_t selector, uint8_t mode) {
    return static_cast<uint8_t>(selector | mode << 2);
}

Parcel ints(std::initializer_list<int32_t> values) {
    Parcel p;
    for (int32_t v : values) {
        p.writeInt32(v);
    }
    return p;
}

Parcel page(std::initializer_list<const char*> names, bool more) {
    Parcel p;
    p.writeInt32(static_cast<int32_t>(names.size()));
    for (const char* n : names) {
        p.writeString16(String16(n));
    }
    p.writeInt32(more ? 1 : 0);
    return p;
}

std::string reply(const Parcel& data, uint8_t mode = fuzz::kNoDescriptor, uint8_t bits = 0) {
    return record(withFds(kReplyRecord | bits, mode), bytes(data));
}

// A whole reply frame, for raw records.
std::string replyFrame(const Parcel& data) {
    uint8_t head[kFrameHeaderSize];
    encodeHeader(FrameHeader::reply(OK, 0, static_cast<uint32_t>(data.dataSize())), head);
    return std::string(reinterpret_cast<const char*>(head), sizeof head) + bytes(data);
}

// Indexes in client_fuzz's kPeerStatuses.
enum PeerStatus : uint8_t {
    kDeadPeerStatus = 2,
    kNoSuchNameStatus = 7,
    kTimedOutStatus = 20,
};

// A reply with kPeerStatuses[index] as its status.
std::string statusReply(uint8_t index, const Parcel& data = Parcel()) {
    return record(kReplyRecord | kWithStatus,
                  std::string(1, static_cast<char>(index)) + bytes(data));
}

Seeds clientSeeds() {
    const std::string greeting = reply(ints({directory::kProtocolVersion}));
    const std::string helloFrame = replyFrame(ints({directory::kProtocolVersion}));
    const std::string linked = reply(ints({5, 0}), fuzz::kOneSocket);
    const std::string attachLink = record(withFds(kAttachRecord, fuzz::kOneSocket), "");
    Parcel echoed;
    echoed.writeInterfaceToken(String16("fuzz.IRemote"));
    echoed.writeInt32(2);
    Parcel callData;
    callData.writeInt32(7);
    return {
            {"hello", clientSeed({}, greeting)},
            {"hello-wrong-version",
             clientSeed({kListOp}, reply(ints({directory::kProtocolVersion + 1})))},
            {"hello-garbage", clientSeed({kFindOp}, record(kRawRecord, "HTTP/1.0 200 OK\r\n\r\n"))},
            {"hello-in-pieces",
             clientSeed({kListOp}, record(kRawRecord, helloFrame.substr(0, 10)) +
                                           record(kRawRecord, helloFrame.substr(10)) +
                                           reply(page({"fuzz.a"}, false)))},
            {"find-and-call", clientSeed({kFindOp, kCallOp}, greeting + linked + reply(echoed))},
            // Calls under a deadline (their waits are bounded): one answered
            // whole, one answered with half a reply frame and then bytes
            // that do not make the rest of it, then a call without one.
            {"calls-under-a-deadline",
             clientSeed({kFindOp, kCallOp | kDeadlineCode, kCallOp | kDeadlineCode, kCallOp},
                        greeting + linked + reply(echoed) +
                                record(kRawRecord, replyFrame(ints({1})).substr(0, 12)) + linked +
                                reply(echoed))},
            {"find-asks-for-a-new-link",
             clientSeed({kFindOp, kCallOp, kCallOp | kQueryCode},
                        greeting + reply(ints({5, 0})) + linked + statusReply(15) +
                                reply(stringParcel(String16("fuzz.IRemote"))))},
            {"find-extra-descriptor",
             clientSeed({kFindOp, kCallOp, kFindOp | kSecondName, kCallOp | kSecondName},
                        greeting + reply(ints({5, 0}), fuzz::kTwoSockets) + reply(echoed) +
                                reply(ints({6, 1}), fuzz::kOneSocket) + reply(echoed))},
            {"find-non-socket",
             clientSeed({kFindOp, kCallOp},
                        greeting + reply(ints({5, 0}), fuzz::kNonSocket) + reply(echoed))},
            {"find-claims-a-missing-descriptor",
             clientSeed({kFindOp, kFindOp | kSecondName},
                        greeting + reply(ints({5, 0}), fuzz::kNoDescriptor, kFlipCount) + linked)},
            {"find-descriptor-not-claimed",
             clientSeed({kFindOp, kFindOp | kSecondName, kCallOp | kSecondName},
                        greeting + reply(ints({5, 0}), fuzz::kOneSocket, kFlipCount) +
                                reply(ints({6, 0}), fuzz::kOneSocket) + reply(echoed))},
            {"find-too-many-descriptors",
             clientSeed({kFindOp, kFindOp},
                        greeting + reply(ints({5, 0}), fuzz::kOverflow) + linked)},
            {"find-full-queue",
             clientSeed({kFindOp, kFindOp | kSecondName, kFindOp | kThirdName},
                        greeting + reply(ints({5, 0}), fuzz::kFullQueue) +
                                reply(ints({6, 0}), fuzz::kNoDescriptor, kFlipCount) + linked)},
            {"find-descriptors-over-the-cap",
             clientSeed({kFindOp, kFindOp | kSecondName},
                        greeting + reply(ints({5, 0}), fuzz::kOverTheCap) + linked)},
            {"find-descriptors-split",
             clientSeed({kFindOp, kCallOp},
                        greeting + reply(ints({5, 0}), fuzz::kSplit) + reply(echoed))},
            {"find-bad-replies",
             clientSeed({kFindOp, kFindOp, kFindOp, kFindOp},
                        greeting + reply(ints({5, -1}), fuzz::kOneSocket) + reply(ints({5})) +
                                statusReply(7) + statusReply(19, ints({5, 0})))},
            {"list-pages",
             clientSeed({kListOp}, greeting + reply(page({"fuzz.a", "fuzz.b"}, true)) +
                                           reply(page({"fuzz.c"}, false)))},
            {"list-and-ask",
             clientSeed({kListAndAskOp}, greeting + reply(page({"fuzz.a", "fuzz.b"}, false)) +
                                                 linked + reply(stringParcel(String16("fuzz.IA"))) +
                                                 reply(ints({5, 1})) +
                                                 reply(stringParcel(String16("fuzz.IB"))))},
            {"list-empty-page-more", clientSeed({kListOp}, greeting + reply(page({}, true)))},
            {"list-bad-pages", clientSeed({kListOp, kListOp, kListOp},
                                          greeting + reply(ints({3})) + reply(ints({-1, 0})) +
                                                  statusReply(2, page({"fuzz.a"}, false)))},
            // Both fail until the client checks that pages advance in order.
            {"list-same-page-for-ever",
             clientSeed({kListOp},
                        greeting + reply(page({"fuzz.a"}, true), fuzz::kNoDescriptor, kSticky))},
            {"list-out-of-order",
             clientSeed({kListOp}, greeting + reply(page({"fuzz.b", "fuzz.a"}, false)))},
            {"register-and-serve",
             clientSeed({kRegisterOp | kThirdName, kServeOp},
                        greeting + reply(ints({3})) + attachLink +
                                record(kCallRecord | kAsQuery, "") +
                                record(kCallRecord, bytes(callData)) +
                                record(kCallRecord | kToObjectOne, "") + attachLink +
                                record(withFds(kCallRecord, fuzz::kOneSocket) | kShutAfter,
                                       bytes(callData)) +
                                record(kAttachRecord, ""))},
            {"serve-gets-a-reply",
             clientSeed({kRegisterOp | kThirdName, kServeOp, kFindOp, kCallOp},
                        greeting + reply(ints({3})) + attachLink + record(kCallRecord, "") +
                                reply(ints({0})) + linked + reply(echoed))},
            {"serve-attach-payloads",
             clientSeed({kRegisterOp | kThirdName, kServeOp},
                        greeting + reply(ints({3})) +
                                record(withFds(kAttachRecord, fuzz::kOneSocket),
                                       bytes(ints({65534, 65534, 4242}))) +
                                record(kCallRecord | kAsQuery, "") +
                                record(withFds(kAttachRecord, fuzz::kOverflow), "") +
                                record(kCallRecord | kAsQuery, ""))},
            {"serve-attach-many",
             clientSeed({kRegisterOp | kThirdName, kServeOp},
                        greeting + reply(ints({3})) +
                                record(withFds(kAttachRecord, fuzz::kFullQueue), "") +
                                record(withFds(kAttachRecord, fuzz::kOverTheCap), "") +
                                record(kCallRecord | kAsQuery, ""))},
            {"attach-while-asking",
             clientSeed({kFindOp, kCallOp, kServeOp},
                        greeting + attachLink + linked + attachLink + reply(echoed))},
            {"find-own-service", clientSeed({kRegisterOp | kThirdName, kFindOp | kThirdName,
                                             kCallOp, kCallOp | kQueryCode},
                                            greeting + reply(ints({7})) + reply(ints({7, 0})))},
            {"register-refused", clientSeed({kRegisterOp, kServeOp, kRegisterOp | kSecondName},
                                            greeting + statusReply(6) + statusReply(9))},
            {"reconnect",
             clientSeed({kFindOp, kCallOp, kReconnectOp, kFindOp, kCallOp},
                        greeting + linked + reply(echoed) + greeting + linked + statusReply(3))},
            {"big-call", clientSeed({kFindOp, kBigCallOp, kCallOp | kCodeTwo},
                                    greeting + linked + reply(echoed) + reply(echoed))},
            {"two-replies-at-once",
             clientSeed({kFindOp, kCallOp, kCallOp},
                        greeting + linked +
                                record(kRawRecord, replyFrame(echoed) + replyFrame(ints({1}))))},
            // A wait's own connection: its hello, the wait, then the find.
            {"wait-and-call",
             clientSeed({kWaitOp | kWait20, kCallOp},
                        greeting + greeting + reply(Parcel()) + linked + reply(echoed))},
            {"wait-timed-out", clientSeed({kWaitOp | kWait100, kWaitOp},
                                          greeting + greeting + statusReply(kTimedOutStatus) +
                                                  greeting + statusReply(kTimedOutStatus))},
            // The directory goes while the wait waits: it ends at once.
            {"wait-directory-goes", clientSeed({kWaitOp | kWait100}, greeting + greeting)},
            {"wait-gone-before-the-find",
             clientSeed({kWaitOp | kWait100}, greeting + greeting + reply(Parcel()) +
                                                      statusReply(kNoSuchNameStatus) + greeting +
                                                      reply(Parcel()) + linked)},
            {"death-notice",
             clientSeed({kFindOp, kLinkOp, kLinkOp, kCallOp, kCallOp, kLinkOp, kCallOp},
                        greeting + linked + reply(echoed))},
            {"death-unlinked", clientSeed({kFindOp, kLinkOp, kUnlinkOp, kCallOp, kCallOp, kUnlinkOp,
                                           kUnlinkOp | kNullRecipient, kLinkOp | kNullRecipient},
                                          greeting + linked + reply(echoed))},
            {"death-handle-dropped",
             clientSeed({kFindOp, kFindOp | kSecondName, kLinkOp, kLinkOp | kSecondName, kDropOp,
                         kCallOp, kCallOp},
                        greeting + linked + reply(ints({5, 0})) + reply(echoed))},
            // The host's own DEAD_PEER: found again, and called once more.
            {"invoke-by-name-retried",
             clientSeed({kInvokeByNameOp}, greeting + linked + statusReply(kDeadPeerStatus) +
                                                   reply(ints({5, 0})) + reply(echoed))},
            {"invoke-by-name-not-there",
             clientSeed({kInvokeByNameOp, kInvokeByNameOp | kSecondName},
                        greeting + statusReply(kNoSuchNameStatus) + statusReply(3))},
            {"connect-ahead-find",
             clientSeed({kConnectAheadOp, kCallOp}, greeting + greeting + linked + reply(echoed))},
            {"connect-ahead-list",
             clientSeed({kConnectAheadOp | kAheadList, kFindWithStatusOp},
                        greeting + greeting + reply(page({"fuzz.a", "fuzz.b"}, false)) + linked)},
            // A wrong answer to the greeting: the request sent with it fails,
            // and the next one goes on a new connection.
            {"connect-ahead-refused",
             clientSeed({kConnectAheadOp, kListWithStatusOp},
                        greeting + reply(ints({2})) + reply(ints({5, 0})) + greeting +
                                reply(page({"fuzz.a"}, false)))},
            // Found, not there, and a link the peer sends though none was
            // asked for.
            {"check",
             clientSeed({kCheckOp, kCheckOp | kSecondName, kCheckOp},
                        greeting + reply(ints({5, 0})) + statusReply(kNoSuchNameStatus) + linked)},
            {"find-and-list-with-status",
             clientSeed({kFindWithStatusOp, kFindWithStatusOp | kSecondName, kListWithStatusOp,
                         kListWithStatusOp},
                        greeting + statusReply(kNoSuchNameStatus) + reply(ints({5})) +
                                reply(page({}, false)) + reply(page({"fuzz.b", "fuzz.a"}, false)))},
            // The directory restarts while the client serves: it registers
            // again on a new connection; the first try gets a wrong
            // greeting and backs off; one is refused for good.
            {"restart-and-register-again",
             clientSeed({kRegisterOp, kServeOp | kAgain},
                        greeting + reply(ints({3})) + record(kRawRecord | kRestart, "") + greeting +
                                reply(ints({4})) + attachLink +
                                record(kCallRecord, bytes(callData)))},
            {"restart-backs-off",
             clientSeed({kRegisterOp, kServeOp | kAgain},
                        greeting + reply(ints({3})) + record(kRawRecord | kRestart, "") +
                                reply(ints({directory::kProtocolVersion + 1})) + greeting +
                                reply(ints({4})))},
            {"restart-refused",
             clientSeed({kRegisterOp, kRegisterOp | kSecondName, kServeOp | kAgain},
                        greeting + reply(ints({3})) + reply(ints({3})) +
                                record(kRawRecord | kRestart, "") + greeting + reply(ints({4})) +
                                statusReply(6))},
            {"restart-name-taken",
             clientSeed({kRegisterOp, kServeOp | kAgain},
                        greeting + reply(ints({3})) + record(kRawRecord | kRestart, "") + greeting +
                                statusReply(9) + greeting + reply(Parcel()))},
            // A tracer's end comes with the links; calls are traced, and a
            // handler asks who called.
            {"serve-traced",
             clientSeed({kRegisterOp | kThirdName, kServeOp},
                        greeting + reply(ints({3})) +
                                record(withFds(kAttachRecord | kTracerEnd, fuzz::kOneSocket),
                                       bytes(ints({0, 0, 4242, 0, 64}))) +
                                record(withFds(kAttachRecord, fuzz::kOneSocket),
                                       bytes(ints({1000, 100, 77}))) +
                                record(kCallRecord, bytes(callData)) +
                                record(kCallRecord | kIdentity, ""))},
            // The host holds its answer past the call's deadline.
            {"call-times-out", clientSeed({kFindOp, kCallOp | kDeadlineCode, kCallOp},
                                          greeting + linked + record(kRawRecord | kHold, "") +
                                                  reply(echoed) + reply(echoed))},
            {"two-calls-at-once", clientSeed({kFindOp, kBigCallOp | kTwoAtOnce},
                                             greeting + linked + reply(echoed) + reply(callData))},
    };
}

// serve_args_fuzz: the arguments after the program's name, split by NUL.
Seeds serveArgsSeeds() {
    using namespace std::string_literals;
    return {
            {"one-service", "--service\0alpha"s},
            {"every-option",
             "--daemon\0--log\0/tmp/log\0--service\0a\0--interface\0x.IA\0--reply\0"
             "status:-5\0--service\0b\0--query-status\0-2147483648\0--delay\0"
             "20\0--reply\0exit"s},
            {"replies", "--service\0a\0--reply\0echo\0--reply\0empty\0--reply\0status:7"s},
            {"option-first", "--interface\0x\0--service\0a"s},
            {"missing-value", "--service\0a\0--delay"s},
            {"bad-numbers",
             "--service\0a\0--query-status\0"
             "2147483648\0--delay\0-1"s},
            {"unknown-option", "--service\0a\0--verbose"s},
            {"nothing", ""s},
    };
}

// name_record_fuzz: record files, as the directory writes them and as a
// crash or another user could leave them.
Seeds nameRecordSeeds() {
    const std::string whole =
            "kestle-directory names 1\n"
            "0 4242 123456 0061002e0062\n"
            "1000 77 9 00e9\n"
            "end 2\n";
    return {
            {"whole", whole},
            {"empty-record", "kestle-directory names 1\nend 0\n"},
            {"truncated", whole.substr(0, whole.size() - 7)},
            {"pair", "kestle-directory names 1\n0 1 1 d83dde00\nend 1\n"},
            {"twice", "kestle-directory names 1\n0 1 1 0061\n0 2 2 0061\nend 2\n"},
    };
}

// trace_record_fuzz: bytes asked for (/17), a name's length and bytes,
// then one record as a host writes it.
Seeds traceRecordSeeds() {
    auto seed = [](uint8_t asked, const std::string& name, const TraceRecord& r) {
        uint8_t header[kTraceHeaderSize];
        encodeTraceHeader(r, static_cast<uint32_t>(r.data.size()),
                          static_cast<uint32_t>(r.reply.size()), header);
        std::string s(1, static_cast<char>(asked));
        s.push_back(static_cast<char>(name.size()));
        return s + name + std::string(reinterpret_cast<char*>(header), sizeof header) + r.data +
               r.reply;
    };
    TraceRecord call;
    call.code = 1;
    call.dataSize = 8;
    call.replySize = 4;
    call.data = std::string("\x01\0\0\0\x02\0\0\0", 8);
    call.reply = std::string("\x05\0\0\0", 4);
    call.callerUid = 1000;
    call.callerPid = 4242;
    call.originUid = 1000;
    call.originPid = 4242;
    call.timeNs = 1766154303120034000;
    call.handlerNs = 7000;
    TraceRecord query = call;
    query.flags = kTraceQuery;
    query.code = 0x5F4E5446;
    query.data.clear();
    query.dataSize = 0;
    TraceRecord chained = call;
    chained.flags = kTraceNested | kTraceSameProcess | kTraceNotRun;
    chained.hops = 33;
    chained.status = -11;
    chained.dropped = 12345;
    TraceRecord refused;
    refused.kind = kTraceRefused;
    refused.status = -6;
    std::string cut = seed(1, "a", call);
    return {
            {"call", seed(1, "demo.echo", call)},
            {"query", seed(0, "demo.echo", query)},
            {"chain-flags-dropped", seed(1, "kv", chained)},
            {"refused", seed(0, "x", refused)},
            {"hostile-name", seed(1, "evil\xe2\x80\xae\n\x1b[2J", call)},
            {"cut-short", cut.substr(0, cut.size() - 3)},
    };
}

int writeSeeds(const std::string& dir) {
    const struct {
        const char* target;
        Seeds (*make)();
    } targets[] = {
            {"parcel_fuzz", parcelSeeds},
            {"directory_fuzz", directorySeeds},
            {"host_fuzz", hostSeeds},
            {"tovik_fuzz", tovikSeeds},
            {"client_fuzz", clientSeeds},
            {"serve_args_fuzz", serveArgsSeeds},
            {"name_record_fuzz", nameRecordSeeds},
            {"trace_record_fuzz", traceRecordSeeds},
    };
    size_t written = 0;
    for (const auto& t : targets) {
        ::mkdir((dir + "/" + t.target).c_str(), 0755);
        for (const Seed& s : t.make()) {
            if (!writeFile(dir + "/" + t.target + "/" + s.name, s.content)) {
                return 1;
            }
            ++written;
        }
    }
    std::printf("wrote %zu seeds under %s\n", written, dir.c_str());
    return 0;
}

}  // namespace
}  // namespace kestle

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: fuzz_seeds DIR\n", stderr);
        return 2;
    }
    ::mkdir(argv[1], 0755);
    return kestle::writeSeeds(argv[1]);
}
