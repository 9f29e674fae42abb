// The trace record: what a host writes reads back, and what does not add
// up is refused; and how a record is shown.
#include "kestle/wire/trace_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kestle/wire/byte_order.h"
#include "trace/render.h"

namespace kestle {
namespace {

// Builds the bytes of a trace record, parses them back, damages them one way at a time to see them
// refused, and checks the text and JSON lines made from a record. The bytes are a header, then the
// data, then the reply, with the header's two counts taken from what is really carried. The tests
// share one sample record, so the numbers in the damage table and the expected lines depend on its
// values.
std::string encoded(const TraceRecord& r) {
    uint8_t header[kTraceHeaderSize];
    encodeTraceHeader(r, static_cast<uint32_t>(r.data.size()),
                      static_cast<uint32_t>(r.reply.size()), header);
    return std::string(reinterpret_cast<char*>(header), sizeof header) + r.data + r.reply;
}

// The call had 10 bytes of data but the record carries only 4, as when data is cut to a limit; the
// reply's 2 bytes are whole. Caller and origin differ so that a mix-up of the two would show.
TraceRecord sample() {
    TraceRecord r;
    r.flags = kTraceQuery | kTraceNested;
    r.dropped = 3;
    r.hops = 2;
    r.timeNs = 1234567890123456789;
    r.handlerNs = 42000;
    r.callerUid = 1000;
    r.callerPid = 77;
    r.originUid = 1001;
    r.originPid = 78;
    r.code = 0x5F4E5446;
    r.status = -6;
    r.dataSize = 10;
    r.replySize = 2;
    r.data = "abcd";
    r.reply = "xy";
    return r;
}

TEST(TraceRecord, ReadsBackWhatWasWritten) {
    const TraceRecord in = sample();
    const std::string bytes = encoded(in);
    TraceRecord out;
    // Stops the test on failure, since the fields of out would then mean nothing.
    ASSERT_TRUE(parseTraceRecord(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 4096,
                                 &out));
    EXPECT_EQ(out.flags, in.flags);
    EXPECT_EQ(out.dropped, in.dropped);
    EXPECT_EQ(out.hops, in.hops);
    EXPECT_EQ(out.timeNs, in.timeNs);
    EXPECT_EQ(out.handlerNs, in.handlerNs);
    EXPECT_EQ(out.callerUid, in.callerUid);
    EXPECT_EQ(out.originPid, in.originPid);
    EXPECT_EQ(out.code, in.code);
    EXPECT_EQ(out.status, in.status);
    EXPECT_EQ(out.dataSize, in.dataSize);
    EXPECT_EQ(out.data, in.data);
    EXPECT_EQ(out.reply, in.reply);
}

TEST(TraceRecord, RefusesWhatDoesNotAddUp) {
    struct Case {
        const char* what;
        size_t word;  // a word of the header to set (18: none)
        uint32_t value;
        // The sample is the header plus 4 + 2 bytes, so "short" takes off everything and leaves an
        // empty input.
        int trim;  // bytes taken off the end (negative: added)
        // The limit is on the bytes carried: the sample's 4 data bytes are over a limit of 3.
        size_t maxBytes;
    } cases[] = {
            {"short", 18, 0, static_cast<int>(kTraceHeaderSize) + 6, 4096},
            {"a byte missing", 18, 0, 1, 4096},
            {"a byte too many", 18, 0, -1, 4096},
            {"unknown kind", 0, 7, 0, 4096},
            {"unknown flag", 1, 16, 0, 4096},
            {"data count past its size", 16, 11, 0, 4096},
            {"reply count past its size", 17, 3, 0, 4096},
            {"counts that wrap", 16, 0xFFFFFFFFu, 0, 4096},
            {"more than asked", 18, 0, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = encoded(sample());
        if (c.word < 18) {
            // Header words are 4 bytes each, so word 16, the data count, starts at byte 64. Set to
            // 0xFFFFFFFF, it would add up with the reply count of 2 to just 1 in 32 bits.
            putU32(reinterpret_cast<uint8_t*>(bytes.data()) + 4 * c.word, c.value);
        }
        if (c.trim >= 0) {
            bytes.resize(bytes.size() - static_cast<size_t>(c.trim));
        } else {
            bytes.append(static_cast<size_t>(-c.trim), 'z');
        }
        TraceRecord out;
        EXPECT_FALSE(parseTraceRecord(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                      c.maxBytes, &out));
    }
}

TEST(TraceRender, NamesAndDataAreShownSafely) {
    TraceRecord r = sample();
    r.data = "\x1b[2J";
    const std::u16string hostile = u"evil\u202e\n\x1b";
    trace::Shown text{false, 4};
    std::string line = trace::renderCall(r, String16(hostile), text);
    // The direction override, the newline and the escape each become one question mark.
    EXPECT_NE(line.find(" evil??? "), std::string::npos) << line;
    // Text output shows the bytes 1b 5b 32 4a as one little-endian word, 4a325b1b; the JSON below
    // keeps them in memory order.
    EXPECT_NE(line.find("data Parcel(4 bytes: 4a325b1b '.[2J')"), std::string::npos) << line;
    EXPECT_NE(line.find("origin 1001/78"), std::string::npos) << line;
    EXPECT_NE(line.find("(interface query)"), std::string::npos) << line;
    EXPECT_NE(line.find("re-entrant"), std::string::npos) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    EXPECT_EQ(line.back(), '\n');
    // The first newline is also the last character, so a name cannot split a call over two lines.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    trace::Shown json{true, 4};
    line = trace::renderCall(r, String16(u"a\"b\\c"), json);
    EXPECT_NE(line.find("\"service\":\"a\\\"b\\\\c\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"data\":\"1b5b324a\""), std::string::npos) << line;
    EXPECT_EQ(trace::renderDropped(5, text), "kestle-trace: 5 calls not shown\n");
    EXPECT_EQ(trace::renderDropped(5, json), "{\"not_shown\":5}\n");
}

}  // namespace
}  // namespace kestle
