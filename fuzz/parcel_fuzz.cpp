// Parcel reading and rendering, and the UTF-8/UTF-16 conversions, on
// arbitrary bytes.
//
// Input layout (so that a real parcel is a useful seed):
//   byte 0          n: how many operation bytes follow (taken mod 33)
//   bytes 1..n      one operation each, see runOperation()
//   the rest        the parcel's data, also decoded as UTF-8 and as UTF-16
// Reading past the end is the sanitizers' to catch; the checks here hold the
// documented behaviour: a failed read leaves the position alone, a good one
// moves it by exactly the bytes the value took and gives the value those
// bytes hold (a 32-bit word little-endian, a token's marker and name), and
// the rendering is, character for character, what a renderer written here
// from the documented format gives.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/support.h"
#include "kestle/Parcel.h"
#include "kestle/String16.h"
#include "kestle/String8.h"
#include "kestle/TextOutput.h"
#include "kestle/base/utf8.h"

namespace kestle {
namespace {

// The little-endian word at `at`, as the wire format says.
int32_t wordAt(const uint8_t* bytes, size_t at) {
    return static_cast<int32_t>(uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 |
                                uint32_t{bytes[at + 2]} << 16 | uint32_t{bytes[at + 3]} << 24);
}

size_t align4(size_t n) {
    return (n + 3) & ~size_t{3};
}

// Bytes that writeString16 gives for a string of `units` units.
size_t stringBytes(size_t units) {
    return 4 + align4((units + 1) * 2);
}

void checkString(const Parcel& p, size_t before, status_t status, const String16& text,
                 bool isNull) {
    if (status != OK) {
        FUZZ_CHECK(p.dataPosition() == before, "a failed string read moved the position");
        return;
    }
    size_t took = isNull ? 4 : stringBytes(text.size());
    FUZZ_CHECK(p.dataPosition() == before + took, "a string read moved by the wrong amount");
    FUZZ_CHECK(!isNull || text.empty(), "a null string read as non-empty");
    if (isNull) {
        for (size_t i = 0; i < 4; ++i) {
            FUZZ_CHECK(p.data()[before + i] == 0xFF, "a null string without the length -1");
        }
        return;
    }
    // The bytes read are exactly what writing the string gives, up to the
    // padding after the terminator, which a reader does not look at.
    Parcel again;
    FUZZ_CHECK(again.writeString16(text) == OK, "a string read back cannot be written");
    size_t exact = 4 + (text.size() + 1) * 2;
    FUZZ_CHECK(again.dataSize() == took, "rewritten string has another size");
    for (size_t i = 0; i < exact; ++i) {
        FUZZ_CHECK(again.data()[i] == p.data()[before + i], "rewritten string differs");
    }
}

void runOperation(Parcel& p, uint8_t op) {
    const size_t before = p.dataPosition();
    switch (op & 7) {
        case 0: {
            int32_t value = 0;
            status_t status = p.readInt32(&value);
            FUZZ_CHECK(p.dataPosition() == before + (status == OK ? 4 : 0),
                       "readInt32 moved by the wrong amount");
            FUZZ_CHECK((status == OK) == (p.dataSize() - before >= 4),
                       "readInt32 failed with four bytes left, or read fewer");
            FUZZ_CHECK(status != OK || value == wordAt(p.data(), before),
                       "readInt32 gave another value than its bytes hold");
            break;
        }
        case 1: {
            // Without isNull a null string still reads, as empty, in the 4
            // bytes of its length; any other string takes at least 8.
            String16 text;
            status_t status = p.readString16(&text);
            bool wasNull = status == OK && p.dataPosition() == before + 4;
            checkString(p, before, status, text, wasNull);
            break;
        }
        case 2: {
            // Start from either value, so a read that leaves the flag alone
            // shows.
            String16 text(u"untouched", 9);
            bool isNull = (op & 8) != 0;
            status_t status = p.readString16(&text, &isNull);
            checkString(p, before, status, text, isNull);
            break;
        }
        case 3: {
            String16 name;
            status_t status = p.readInterfaceToken(&name);
            if (status != OK) {
                FUZZ_CHECK(p.dataPosition() == before, "a failed token read moved");
            } else {
                // A null name reads as empty and takes 4 bytes after the
                // marker; any other takes a whole string.
                size_t took = p.dataPosition() - before;
                FUZZ_CHECK(took == 8 || took == 4 + stringBytes(name.size()),
                           "a token read moved by the wrong amount");
                FUZZ_CHECK(wordAt(p.data(), before) == kInterfaceTokenMarker,
                           "a token read without its marker");
                // The name is the string after the marker, read on its own.
                Parcel rest;
                FUZZ_CHECK(rest.setData(p.data(), p.dataSize()) == OK, "setData");
                rest.setDataPosition(before + 4);
                String16 alone;
                bool isNull = false;
                FUZZ_CHECK(rest.readString16(&alone, &isNull) == OK && alone == name &&
                                   rest.dataPosition() == p.dataPosition(),
                           "a token's name is not the string after its marker");
            }
            break;
        }
        case 4:
            p.setDataPosition(static_cast<size_t>(op >> 3) * 4);
            FUZZ_CHECK(p.dataPosition() <= p.dataSize(), "position past the end");
            break;
        case 5:
            // Unaligned positions near the end: lengths that run just past it.
            p.setDataPosition(p.dataSize() - (op >> 3) % (p.dataSize() + 1));
            break;
        case 6:
            p.setDataPosition(SIZE_MAX - (op >> 3));
            FUZZ_CHECK(p.dataPosition() == p.dataSize(), "a huge position is not clamped");
            break;
        case 7: {
            // The value forms give a default on failure and must not move then.
            const bool whole = p.dataSize() - before >= 4;
            int32_t value = p.readInt32();
            FUZZ_CHECK(value == (whole ? wordAt(p.data(), before) : 0),
                       "readInt32() gave another value than its bytes, or than 0 on failure");
            String16 text = p.readString16();
            (void)text;
            FUZZ_CHECK(p.dataPosition() >= before, "value reads moved backwards");
            break;
        }
    }
    FUZZ_CHECK(p.dataPosition() <= p.dataSize(), "position past the end");
}

void checkRendering(const Parcel& p) {
    StringTextOutput out;
    p.print(out);
    const std::string& text = out.text();
    FUZZ_CHECK(text.rfind("Parcel(", 0) == 0 && text.back() == ')', "rendering lacks its frame");
    size_t lines = 0;
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        FUZZ_CHECK(c == '\n' || (b >= 0x20 && b <= 0x7E), "rendering holds a control byte");
        lines += c == '\n' ? 1 : 0;
    }
    const size_t n = p.dataSize();
    if (n == 0) {
        FUZZ_CHECK(text == "Parcel(empty)", "empty parcel rendered wrongly");
        return;
    }
    std::string head = "Parcel(" + std::to_string(n) + " bytes:";
    FUZZ_CHECK(text.rfind(head, 0) == 0, "rendering does not start with the size");
    FUZZ_CHECK(lines == (n <= 16 ? 0 : (n + 15) / 16 + 1), "rendering has the wrong line count");
    FUZZ_CHECK(text == fuzz::documentedRendering(p.data(), n), "rendering differs from the format");
}

// The library's strict UTF-8 check is written apart from the decoder, so
// the two are held against each other here.
bool isValidUtf8(const uint8_t* s, size_t n) {
    return kestle::isValidUtf8(std::string_view(reinterpret_cast<const char*>(s), n));
}

bool hasUnpairedSurrogate(std::u16string_view units) {
    for (size_t i = 0; i < units.size(); ++i) {
        char16_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            return true;
        }
    }
    return false;
}

void checkUtf8(const uint8_t* bytes, size_t n) {
    const char* text = reinterpret_cast<const char*>(bytes);
    String16 decoded(text, n);
    FUZZ_CHECK(!hasUnpairedSurrogate(decoded.view()), "decoding made an unpaired surrogate");
    FUZZ_CHECK(decoded.size() <= n, "decoding made more units than there were bytes");
    String8 encoded = toUtf8(decoded);
    const auto* out = reinterpret_cast<const uint8_t*>(encoded.c_str());
    FUZZ_CHECK(isValidUtf8(out, encoded.size()), "encoding made invalid UTF-8");
    if (isValidUtf8(bytes, n)) {
        FUZZ_CHECK(encoded.size() == n &&
                           std::char_traits<char>::compare(encoded.c_str(), text, n) == 0,
                   "valid UTF-8 did not come back unchanged");
    }
    FUZZ_CHECK(String16(encoded.c_str(), encoded.size()) == decoded,
               "decoded text did not survive encoding and decoding");
}

void checkUtf16(const uint8_t* bytes, size_t n) {
    std::u16string units(n / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i) {
        units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    String16 text(units);
    String8 encoded = toUtf8(text);
    FUZZ_CHECK(isValidUtf8(reinterpret_cast<const uint8_t*>(encoded.c_str()), encoded.size()),
               "encoding made invalid UTF-8");
    // Back again, each unpaired surrogate is one U+FFFD and all else is kept.
    std::u16string want;
    for (size_t i = 0; i < units.size(); ++i) {
        char16_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            want.push_back(u);
            want.push_back(units[++i]);
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            want.push_back(0xFFFD);
        } else {
            want.push_back(u);
        }
    }
    FUZZ_CHECK(String16(encoded.c_str(), encoded.size()) == String16(want),
               "UTF-16 did not survive encoding and decoding");
}

}  // namespace
}  // namespace kestle

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestle;
    size_t ops = size > 0 ? data[0] % 33 : 0;
    if (ops > size - (size > 0 ? 1 : 0)) {
        ops = size > 0 ? size - 1 : 0;
    }
    const uint8_t* opBytes = data + (size > 0 ? 1 : 0);
    const uint8_t* body = opBytes + ops;
    const size_t bodySize = size - static_cast<size_t>(body - data);

    Parcel p;
    FUZZ_CHECK(p.setData(body, bodySize) == OK, "setData refused a small parcel");
    FUZZ_CHECK(p.dataSize() == bodySize && p.dataPosition() == 0, "setData lost bytes");
    checkRendering(p);
    for (size_t i = 0; i < ops; ++i) {
        runOperation(p, opBytes[i]);
    }
    // Reading never changes the bytes, and a parcel with an error renders
    // only that.
    checkRendering(p);
    if (ops > 0) {
        p.setError(static_cast<status_t>(-static_cast<int>(opBytes[0] % 16)));
        StringTextOutput out;
        p.print(out);
        FUZZ_CHECK(p.error() == OK || out.text().rfind("Parcel(error: ", 0) == 0,
                   "a failed parcel did not render its error");
    }

    checkUtf8(body, bodySize);
    checkUtf16(body, bodySize);
    return 0;
}
