// What kestle-trace reads from a host: one message of a trace pair, which
// a host of another user writes as it likes.
//
// Input layout: byte 0 is the --data bytes asked for (times 17, so that 0
// and 4,096 are both reached); byte 1 the length of a service name, then
// that many bytes of it (as UTF-8, invalid bytes included); the rest is the
// message, whole.
//
// Checks: parseTraceRecord never reads past the message; a record it takes
// has counts that add up and stay within what was asked, and writes back to
// the very bytes it came from; its text is UTF-8 without a control byte but
// the newlines that end it (and the lines of a parcel of more than 16 bytes,
// as tovik shows one), whatever the name and data hold, and its JSON is one
// such line, an object.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/support.h"
#include "kestle/String16.h"
#include "kestle/base/utf8.h"
#include "kestle/wire/limits.h"
#include "kestle/wire/trace_record.h"
#include "trace/render.h"

namespace {

// `lines`: a parcel of more than 16 bytes renders on lines of its own, as
// tovik shows it; otherwise the text is one line.
void checkText(const std::string& text, bool lines, const char* what) {
    FUZZ_CHECK(!text.empty() && text.back() == '\n', what);
    FUZZ_CHECK(lines || text.find('\n') == text.size() - 1, what);
    for (unsigned char c : text) {
        FUZZ_CHECK((c >= 0x20 && c != 0x7f) || c == '\n', what);
    }
    FUZZ_CHECK(kestle::isValidUtf8(text), what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestle;
    if (size < 2) {
        return 0;
    }
    const size_t asked = std::min<size_t>(data[0] * 17u, kMaxTraceDataBytes);
    const size_t nameSize = std::min<size_t>(data[1], size - 2);
    const std::string name(reinterpret_cast<const char*>(data + 2), nameSize);
    const uint8_t* message = data + 2 + nameSize;
    const size_t messageSize = size - 2 - nameSize;
    // A copy of exactly the message, so that a read past it is caught.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[messageSize > 0 ? messageSize : 1]);
    if (messageSize > 0) {
        std::memcpy(exact.get(), message, messageSize);
    }
    TraceRecord record;
    if (!parseTraceRecord(exact.get(), messageSize, asked, &record)) {
        return 0;
    }
    FUZZ_CHECK(record.data.size() <= record.dataSize && record.reply.size() <= record.replySize,
               "more bytes than the sizes say");
    FUZZ_CHECK(record.data.size() <= asked && record.reply.size() <= asked,
               "more bytes than asked for");
    FUZZ_CHECK(kTraceHeaderSize + record.data.size() + record.reply.size() == messageSize,
               "counts that do not add up to the message");
    uint8_t header[kTraceHeaderSize];
    encodeTraceHeader(record, static_cast<uint32_t>(record.data.size()),
                      static_cast<uint32_t>(record.reply.size()), header);
    const std::string again = std::string(reinterpret_cast<char*>(header), sizeof header) +
                              record.data + record.reply;
    FUZZ_CHECK(again.size() == messageSize && std::memcmp(again.data(), message, messageSize) == 0,
               "a record that does not write back to its bytes");
    // Names come from the directory, which checks them; shown safely anyway.
    const String16 service(name.data(), name.size());
    checkText(trace::renderCall(record, service, {false, asked}),
              record.data.size() > 16 || record.reply.size() > 16, "the text line");
    const std::string json = trace::renderCall(record, service, {true, asked});
    checkText(json, false, "the JSON line");
    FUZZ_CHECK(json.front() == '{' && json[json.size() - 2] == '}', "a JSON line is no object");
    checkText(trace::renderDropped(record.dropped, {false, asked}), false, "the dropped line");
    return 0;
}
