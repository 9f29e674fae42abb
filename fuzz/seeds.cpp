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

#include "kestle/IKestle.h"
#include "kestle/Parcel.h"
#include "kestle/String16.h"
#include "kestle/objects/protocol.h"
#include "kestle/wire/frame.h"
#include "kestle/wire/limits.h"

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

// directory_fuzz: selector, u16 size, the bytes.
std::string record(uint8_t selector, const std::string& payload) {
    std::string s(1, static_cast<char>(selector));
    s.push_back(static_cast<char>(payload.size() & 0xFF));
    s.push_back(static_cast<char>(payload.size() >> 8));
    return s + payload;
}

enum Selector : uint8_t {
    kHello = 0,
    kRegister = 1,
    kFind = 2,
    kList = 3,
    kCodeZero = 4,
    kInterfaceQuery = 5,
    kRaw = 7,
    kObjectOne = 0x08,
    kNewLink = 0x10,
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

std::string hello() {
    Parcel p;
    p.writeInt32(directory::kProtocolVersion);
    return record(kHello, bytes(p));
}

int writeSeeds(const std::string& dir) {
    struct Seed {
        const char* target;
        const char* name;
        std::string content;
    };
    std::vector<Seed> seeds;

    // Parcels: a call's data with an interface token, a listing page, the
    // interface query's reply, a null string, text beyond ASCII.
    {
        Parcel call;
        call.writeInterfaceToken(String16("fuzz.IEcho"));
        call.writeInt32(-7);
        call.writeString16(String16("h\xc3\xa9llo \xf0\x9f\x98\x80"));
        call.writeNullString16();
        call.writeStrongKestle(nullptr);
        seeds.push_back({"parcel_fuzz", "call-data",
                         parcelSeed({kReadToken, kReadInt32, kReadString, kReadStringOrNull,
                                     kReadInt32, kRewind, kReadString},
                                    call)});
        Parcel page;
        page.writeInt32(3);
        page.writeString16(String16("alpha"));
        page.writeString16(String16("beta.service"));
        page.writeString16(String16("\xe2\x82\xac"));
        page.writeInt32(1);
        seeds.push_back({"parcel_fuzz", "list-page",
                         parcelSeed({kReadInt32, kReadString, kReadString, kReadString, kReadInt32},
                                    page)});
        seeds.push_back(
                {"parcel_fuzz", "interface-reply",
                 parcelSeed({kReadString, kRewind, kReadToken}, stringParcel(String16("ab")))});
        Parcel null;
        null.writeNullString16();
        null.writeInt32(0x7FFFFFFF);
        seeds.push_back({"parcel_fuzz", "null-then-huge-length",
                         parcelSeed({kReadStringOrNull, kReadString, kReadInt32}, null)});
        std::u16string lone = u"a";
        lone.push_back(static_cast<char16_t>(0xD800));
        lone.push_back(u'b');
        Parcel surrogate;
        surrogate.writeString16(lone.data(), lone.size());
        seeds.push_back(
                {"parcel_fuzz", "unpaired-surrogate", parcelSeed({kReadString}, surrogate)});
        seeds.push_back({"parcel_fuzz", "empty", std::string(1, '\0')});
        seeds.push_back({"parcel_fuzz", "invalid-utf8",
                         parcelSeed({}, stringParcel(String16())) + "a\x80z\xe2\x82\xc0\xaf"});
    }

    // Directory sessions: greet, register, find (own name, the host's name,
    // with and without a new link), list (first page, after a name).
    {
        Parcel after = stringParcel(String16("fuzz.echo"));
        Parcel nullString;
        nullString.writeNullString16();
        seeds.push_back({"directory_fuzz", "hello", hello()});
        seeds.push_back({"directory_fuzz", "register-find-list",
                         hello() + record(kRegister, bytes(registration("fuzz.mine", 0))) +
                                 record(kFind, bytes(stringParcel(String16("fuzz.mine")))) +
                                 record(kList, bytes(nullString))});
        seeds.push_back(
                {"directory_fuzz", "find-host",
                 hello() + record(kFind, bytes(stringParcel(String16("fuzz.echo")))) +
                         record(kFind, bytes(stringParcel(String16("fuzz.other")))) +
                         record(kFind | kNewLink, bytes(stringParcel(String16("fuzz.echo"))))});
        // One fuzzed peer finds what the other registered, so the
        // directory links them; then the host breaks the protocol.
        seeds.push_back(
                {"directory_fuzz", "second-peer-finds-first",
                 record(kRegister, bytes(registration("fuzz.mine", 0))) +
                         record(kOnSecond | kFind, bytes(stringParcel(String16("fuzz.mine")))) +
                         record(kOnSecond | kFind | kNewLink,
                                bytes(stringParcel(String16("fuzz.mine")))) +
                         record(kRaw, "garbage that is no frame header") +
                         record(kOnSecond | kFind, bytes(stringParcel(String16("fuzz.mine"))))});
        // Replies larger than the peers' small send buffer, to a peer
        // that stops reading for a while; links handed to a host that
        // does not read.
        {
            std::string many;
            for (int i = 0; i < 12; ++i) {
                std::string name(255, static_cast<char>('a' + i));
                many += record(kRegister, bytes(registration(name.c_str(), i)));
            }
            many += record(kList, bytes(nullString)) + record(kToggleReading, "") +
                    record(kList, bytes(nullString)) + record(kList, bytes(nullString)) + hello() +
                    record(kToggleReading, "") + record(kList, bytes(nullString));
            seeds.push_back({"directory_fuzz", "backed-up-replies", many});
            std::string links = record(kRegister, bytes(registration("fuzz.mine", 0))) +
                                record(kToggleReading, "");
            for (int i = 0; i < 20; ++i) {
                links += record(kOnSecond | kFind | kNewLink,
                                bytes(stringParcel(String16("fuzz.mine"))));
            }
            seeds.push_back({"directory_fuzz", "links-to-a-host-that-does-not-read", links});
        }
        seeds.push_back({"directory_fuzz", "list-after",
                         record(kList, bytes(nullString)) + record(kList, bytes(after))});
        seeds.push_back({"directory_fuzz", "register-refused",
                         record(kRegister, bytes(registration("fuzz.echo", 0))) +
                                 record(kRegister, bytes(registration("bad\x01name", 0))) +
                                 record(kRegister, bytes(registration("", 0))) +
                                 record(kRegister, bytes(registration("fuzz.neg", -1)))});
        seeds.push_back({"directory_fuzz", "find-missing-and-odd-codes",
                         record(kFind, bytes(stringParcel(String16("no.such")))) +
                                 record(kCodeZero, "") + record(kInterfaceQuery, "") +
                                 record(kHello | kObjectOne, "")});
        seeds.push_back({"directory_fuzz", "reply-kind-is-refused",
                         hello() + record(kHello | kAsReply, "")});
        // A raw header announcing more than the limit, then nothing.
        std::string huge = "KTXN";
        huge.append(12, '\0');
        huge.append("\x01\x00\x10\x00", 4);  // 0x100001 bytes
        seeds.push_back({"directory_fuzz", "oversized-header", record(kRaw, huge)});
        seeds.push_back({"directory_fuzz", "half-frame",
                         hello() + record(kRaw, std::string("KTXN\0\0\0\0\x01\0\0\0", 12))});
    }

    // Command lines, words split by NUL: every command, the services of
    // tovik_fuzz (echo, e, empty, status, nameless, refuses, été, steer,
    // hostile), every argument kind, and the usual mistakes.
    {
        using namespace std::string_literals;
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
                {"help", "-h"s},
                {"unknown-command", "bogus\0list"s},
                {"empty-words", "\0\0list"s},
        };
        // With no hostile reply: the two bytes of its size and status.
        for (const auto& line : lines) {
            seeds.push_back({"tovik_fuzz", line.name, std::string(2, '\0') + line.words});
        }
        // The hostile service answers an interface name with controls in
        // it, raw control bytes, a status of its own, a length running past
        // the end.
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
        };
        for (const auto& h : hostile) {
            std::string seed(1, static_cast<char>(h.reply.size()));
            seed.push_back(static_cast<char>(h.status));
            seeds.push_back({"tovik_fuzz", h.name, seed + h.reply + h.words});
        }
    }

    // host_fuzz: a mode byte (bit 0: read late, bit 1: cut the stream
    // short), then what a client sends on a link to a host.
    {
        auto txn = [](uint32_t object, uint32_t code, const Parcel& data) {
            uint8_t head[kFrameHeaderSize];
            encodeHeader({kTransaction, object, code, 0, static_cast<uint32_t>(data.dataSize())},
                         head);
            return std::string(reinterpret_cast<const char*>(head), sizeof head) + bytes(data);
        };
        auto frameOf = [](uint32_t kind, uint32_t b, uint32_t size) {
            uint8_t head[kFrameHeaderSize];
            encodeHeader({kind, 0, b, 0, size}, head);
            return std::string(reinterpret_cast<const char*>(head), sizeof head);
        };
        auto word = [](int32_t v) {
            Parcel p;
            p.writeInt32(v);
            return p;
        };
        const Parcel none;
        Parcel call;
        call.writeInterfaceToken(String16("fuzz.IHost"));
        call.writeInt32(-7);
        std::string big;
        for (int i = 0; i < 8; ++i) {
            big += txn(0, 2, word(64));
        }
        const std::string query = txn(0, INTERFACE_QUERY_CODE, none);
        const struct {
            const char* name;
            char mode;
            std::string bytes;
        } links[] = {
                {"query", 0, query},
                {"echo-then-query", 0, txn(0, 1, call) + query},
                {"big-replies-unread", 1, big},
                {"status-and-unknown", 0, txn(0, 3, word(-5)) + txn(0, 99, none) + txn(7, 1, none)},
                {"reply-kind-from-client", 0, frameOf(kReply, 0, 0)},
                {"attach-from-client", 0, frameOf(kAttach, 1, 0)},
                {"over-the-limit", 0,
                 frameOf(kTransaction, 1, static_cast<uint32_t>(kMaxFramePayload + 1))},
                {"half-a-header", 0, query.substr(0, 9)},
                {"cut-mid-frame", 2, txn(0, 1, call) + txn(0, 1, call)},
                {"garbage", 0, "GET / HTTP/1.0\r\n\r\n"},
        };
        for (const auto& l : links) {
            seeds.push_back({"host_fuzz", l.name, std::string(1, l.mode) + l.bytes});
        }
    }

    for (const char* target : {"parcel_fuzz", "directory_fuzz", "host_fuzz", "tovik_fuzz"}) {
        ::mkdir((dir + "/" + target).c_str(), 0755);
    }
    for (const Seed& s : seeds) {
        if (!writeFile(dir + "/" + s.target + "/" + s.name, s.content)) {
            return 1;
        }
    }
    std::printf("wrote %zu seeds under %s\n", seeds.size(), dir.c_str());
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
