// Strict UTF-8 validation of names.
#include "kestle/base/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "kestle/String16.h"
#include "kestle/String8.h"

namespace kestle {
namespace {

std::string hex(const std::string& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
        out += ' ';
    }
    return out;
}

TEST(Utf8Test, EachBoundaryOfAWellFormedSequence) {
    const struct {
        const char* bytes;
        bool valid;
    } cases[] = {
            {"", true},
            {"plain.name", true},
            {"\x7f", true},
            {"\xc2\x80", true},          // U+0080, the first two-byte value
            {"\xdf\xbf", true},          // U+07FF
            {"\xe0\xa0\x80", true},      // U+0800, the first three-byte value
            {"\xed\x9f\xbf", true},      // U+D7FF, below the surrogates
            {"\xee\x80\x80", true},      // U+E000, above them
            {"\xef\xbf\xbd", true},      // U+FFFD itself is a fine character
            {"\xef\xbf\xbf", true},      // U+FFFF
            {"\xf0\x90\x80\x80", true},  // U+10000, the first four-byte value
            {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF, the last
            {"caf\xc3\xa9.\xf0\x9f\x90\xa6", true},
            {"\x80", false},  // a stray continuation byte
            {"a\xbf", false},
            {"\xff", false},
            {"\xfe", false},
            {"\xc0\x80", false},                  // overlong U+0000
            {"\xc1\xbf", false},                  // overlong U+007F
            {"\xe0\x9f\xbf", false},              // overlong U+07FF
            {"\xf0\x8f\xbf\xbf", false},          // overlong U+FFFF
            {"\xed\xa0\x80", false},              // U+D800, a surrogate
            {"\xed\xbf\xbf", false},              // U+DFFF
            {"\xed\xa0\xbd\xed\xb0\x80", false},  // a surrogate pair, encoded apart
            {"\xf4\x90\x80\x80", false},          // U+110000
            {"\xf5\x80\x80\x80", false},
            {"\xc3", false},  // cut short, at the end
            {"\xe2\x82", false},
            {"\xf0\x9f\x90", false},
            {"\xc3.", false},  // cut short, before more text
            {"\xe2\x82.", false},
            {"\xf0\x9f\x90.", false},
            {"\xc3\xa9\xa9", false},  // one continuation byte too many
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << hex(c.bytes);
    }
}

// The validator and the decoder agree: text is valid exactly when decoding
// and encoding it again gives the same bytes, since the decoder turns each
// invalid sequence into U+FFFD and keeps every valid one. Every one- and
// two-byte string, and every lead and second byte followed by tails that
// sit on and beyond the continuation range.
TEST(Utf8Test, ValidExactlyWhenTheDecoderKeepsTheBytes) {
    const unsigned char tails[] = {0x00, 0x41, 0x7f, 0x80, 0x9f, 0xa0, 0xbf, 0xc0, 0xff};
    int disagreements = 0;
    auto check = [&](const std::string& s) {
        String8 again = toUtf8(String16(s.data(), s.size()));
        bool roundTrips = std::string(again.c_str(), again.size()) == s;
        if (isValidUtf8(s) != roundTrips && ++disagreements <= 10) {
            ADD_FAILURE() << hex(s) << (roundTrips ? "decodes whole" : "decodes with U+FFFD");
        }
    };
    for (int a = 0; a < 256; ++a) {
        const std::string one(1, static_cast<char>(a));
        check(one);
        for (int b = 0; b < 256; ++b) {
            const std::string two = one + static_cast<char>(b);
            check(two);
            for (unsigned char c : tails) {
                const std::string three = two + static_cast<char>(c);
                check(three);
                for (unsigned char d : tails) {
                    if (a >= 0xF0) {  // only four-byte leads need a fourth byte
                        check(three + static_cast<char>(d));
                    }
                }
            }
        }
    }
    EXPECT_EQ(disagreements, 0);
}

}  // namespace
}  // namespace kestle
