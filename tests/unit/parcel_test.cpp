// Parcel encoding, decoding of malformed bytes, and the text rendering.
#include "kestle/Parcel.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kestle/IKestle.h"
#include "kestle/TextOutput.h"

namespace kestle {
namespace {

// Checks how Parcel lays out values as bytes, reads them back, refuses malformed or oversized data
// and prints itself. The small helpers turn parcels into text and back, so that the tables can
// state contents as hex. The writing table compares the bytes of a freshly written parcel, while
// the malformed and rendering tables start from given bytes and then read or print them. Position
// and error belong to each parcel, so table rows build their own and cannot disturb one another.
std::string hex(const Parcel& p) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < p.dataSize(); ++i) {
        out.push_back(kHex[p.data()[i] >> 4]);
        out.push_back(kHex[p.data()[i] & 0xF]);
    }
    return out;
}

// The bound i + 1 < size means that empty text gives an empty parcel and a last odd digit is
// ignored. stoi yields 0 to 255 for a pair, so "ff" becomes 255 and is narrowed to one byte.
Parcel fromHex(const std::string& text) {
    std::string bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    Parcel p;
    p.setData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return p;
}

std::string rendered(const Parcel& p) {
    StringTextOutput out;
    p.print(out);
    return out.text();
}

TEST(ParcelTest, EachWriteProducesTheDocumentedBytes) {
    struct Case {
        const char* what;
        std::function<void(Parcel&)> write;
        const char* bytes;
    };
    // A string is a 32-bit count of UTF-16 units, the units, a zero unit, then zeros up to a
    // multiple of four. "a" takes 4 + 2 + 2 = 8 bytes, and "ab" takes 4 + 4 + 2 and two of
    // padding, 12 in all.
    const Case cases[] = {
            {"int32 1", [](Parcel& p) { p.writeInt32(1); }, "01000000"},
            {"int32 -7", [](Parcel& p) { p.writeInt32(-7); }, "f9ffffff"},
            {"empty string", [](Parcel& p) { p.writeString16(String16("")); }, "0000000000000000"},
            {"one unit, padded", [](Parcel& p) { p.writeString16(String16("a")); },
             "0100000061000000"},
            {"two units, terminator in its own word",
             [](Parcel& p) { p.writeString16(String16("ab")); }, "020000006100620000000000"},
            {"three units", [](Parcel& p) { p.writeString16(String16("abc")); },
             "030000006100620063000000"},
            {"beyond ASCII, little-endian units",
             [](Parcel& p) { p.writeString16(String16("\xc3\xa9")); }, "01000000e9000000"},
            {"null string", [](Parcel& p) { p.writeNullString16(); }, "ffffffff"},
            {"interface token", [](Parcel& p) { p.writeInterfaceToken(String16("x.I")); },
             "4954 4b4e 03000000 78002e00 49000000"},
            {"null object", [](Parcel& p) { p.writeStrongKestle(nullptr); }, "4e554c4c"},
    };
    for (const Case& c : cases) {
        Parcel p;
        c.write(p);
        std::string want = c.bytes;
        // The blanks in the interface token row only separate its words for the reader; hex()
        // writes none, so they go before the comparison.
        std::erase(want, ' ');
        EXPECT_EQ(hex(p), want) << c.what;
    }
}

TEST(ParcelTest, ReadsBackWhatWasWritten) {
    Parcel p;
    p.writeInterfaceToken(String16("svc"));
    p.writeInt32(-7);
    p.writeString16(String16("h\xc3\xa9llo"));
    p.writeNullString16();
    // The reads below begin at the current position and must follow the order of the writes,
    // because the bytes carry no type tags to tell a number from a string length.
    p.setDataPosition(0);

    String16 token, text, null;
    bool isNull = false;
    int32_t number;
    ASSERT_EQ(p.readInterfaceToken(&token), OK);
    ASSERT_EQ(p.readInt32(&number), OK);
    ASSERT_EQ(p.readString16(&text), OK);
    // The flag is what tells a null string from an empty one: null is written as length -1 alone,
    // empty as length 0 with a terminator.
    ASSERT_EQ(p.readString16(&null, &isNull), OK);
    EXPECT_EQ(token, String16("svc"));
    EXPECT_EQ(number, -7);
    EXPECT_EQ(text, String16("h\xc3\xa9llo"));
    EXPECT_TRUE(isNull);
    // The reads together must consume the padding as well, or the position would fall short of the
    // size; one more read then finds no bytes.
    EXPECT_EQ(p.dataPosition(), p.dataSize());
    EXPECT_EQ(p.readInt32(&number), BAD_DATA);
}

TEST(ParcelTest, MalformedStringsAreRefusedWithoutMoving) {
    const struct {
        const char* what;
        const char* bytes;
    } cases[] = {
            {"nothing", ""},
            {"half a length", "0100"},
            {"negative length other than -1", "feffffff00000000"},
            {"most negative length", "0000008000000000"},
            {"length past the end", "0200000061006200"},
            {"huge length", "ffffff7f61000000"},
            {"no terminator", "0100000061006200"},
            {"terminator missing in the padding", "0300000061006200630064000000"},
    };
    for (const auto& c : cases) {
        Parcel p = fromHex(c.bytes);
        String16 text(u"untouched", 9);
        EXPECT_EQ(p.readString16(&text), BAD_DATA) << c.what;
        // A refused read must leave the position at 0, so the overload that returns its value
        // meets the same bad bytes below. It has no status to report and gives an empty string
        // instead.
        EXPECT_EQ(p.dataPosition(), 0u) << c.what;
        EXPECT_EQ(p.readString16(), String16()) << c.what;
    }
    Parcel wrongMarker = fromHex("4954 4b4f 00000000 00000000");
    String16 token;
    EXPECT_EQ(wrongMarker.readInterfaceToken(&token), BAD_DATA);
}

TEST(ParcelTest, RefusesToGrowPastTheLimit) {
    Parcel exact;
    // Each int32 takes four bytes, so this fills the parcel to the very limit, and the next word
    // is the first that cannot fit.
    for (size_t i = 0; i < kMaxParcelSize / 4; ++i) {
        ASSERT_EQ(exact.writeInt32(0), OK);
    }
    EXPECT_EQ(exact.dataSize(), kMaxParcelSize);
    EXPECT_EQ(exact.error(), OK) << "exactly the limit is whole";
    EXPECT_EQ(exact.writeInt32(0), TOO_LARGE);

    Parcel p;
    // The units take kMaxParcelSize - 16 bytes; with the length, terminator and padding the string
    // takes kMaxParcelSize - 8. The eight bytes left would hold the token's marker and length but
    // not its text, so a token written piece by piece would leave a fragment behind.
    std::u16string big(kMaxParcelSize / 2 - 8, u'x');
    ASSERT_EQ(p.writeString16(big.data(), big.size()), OK);
    size_t before = p.dataSize();
    EXPECT_EQ(p.writeInterfaceToken(String16("more than fits")), TOO_LARGE);
    EXPECT_EQ(p.dataSize(), before) << "a refused write leaves the bytes unchanged";
    EXPECT_EQ(p.error(), TOO_LARGE) << "and marks the parcel incomplete";
    // Four bytes would still fit here, so only the remembered error can refuse this write.
    EXPECT_EQ(p.writeInt32(0), TOO_LARGE) << "later writes are refused too";
    EXPECT_EQ(p.dataSize(), before);

    Parcel wraps;
    // Two bytes per unit come to SIZE_MAX - 1, and adding the length and terminator would wrap
    // round to 4, which looks small enough. The null pointer also requires the refusal to come
    // before any unit is read.
    EXPECT_EQ(wraps.writeString16(nullptr, SIZE_MAX / 2), TOO_LARGE) << "no size arithmetic wraps";

    std::string over(kMaxParcelSize + 1, '\0');
    Parcel q;
    EXPECT_EQ(q.setData(reinterpret_cast<const uint8_t*>(over.data()), over.size()), TOO_LARGE);
}

TEST(ParcelTest, RendersEveryShape) {
    // Whole words print as little-endian numbers, so 01000000 shows as 00000001, while one to
    // three leftover bytes keep memory order. Bytes outside printable ASCII show as dots: 7e 7f 20
    // gives '~. '.
    const struct {
        const char* what;
        const char* bytes;
        const char* text;
    } cases[] = {
            {"empty", "", "Parcel(empty)"},
            {"one word", "01000000", "Parcel(4 bytes: 00000001 '....')"},
            {"interface name ab", "020000006100620000000000",
             "Parcel(12 bytes: 00000002 00620061 00000000 '....a.b.....')"},
            {"trailing bytes in memory order", "4142434445",
             "Parcel(5 bytes: 44434241 45 'ABCDE')"},
            {"three bytes only", "7e7f20", "Parcel(3 bytes: 7e7f20 '~. ')"},
            {"exactly sixteen", "00000000000000000000000000000000",
             "Parcel(16 bytes: 00000000 00000000 00000000 00000000 '................')"},
            {"seventeen: one line per sixteen", "6162636465666768696a6b6c6d6e6f7071",
             "Parcel(17 bytes:\n  0000: 64636261 68676665 6c6b6a69 706f6e6d 'abcdefghijklmnop'\n"
             "  0010: 71 'q'\n)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rendered(fromHex(c.bytes)), c.text) << c.what;
    }
    Parcel failed;
    failed.setError(DEAD_PEER);
    EXPECT_EQ(rendered(failed), "Parcel(error: dead peer)");
}

TEST(ParcelTest, LongOffsetsGrowPastFourDigits) {
    // 0x10010 bytes make 4097 lines of sixteen, the last at offset 0x10000. Four digits are thus a
    // minimum width, not a fixed one that would cut the offset to 0000.
    std::string zeros(0x10010, '\0');
    Parcel p;
    p.setData(reinterpret_cast<const uint8_t*>(zeros.data()), zeros.size());
    std::string text = rendered(p);
    EXPECT_NE(text.find("\n  fff0: "), std::string::npos);
    EXPECT_NE(text.find("\n  10000: 00000000 00000000 00000000 00000000 '................'\n)"),
              std::string::npos);
}

}  // namespace
}  // namespace kestle
