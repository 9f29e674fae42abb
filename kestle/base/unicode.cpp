// Conversions between UTF-8 and UTF-16.
#include <cstdint>
#include <cstring>

#include "kestle/String16.h"
#include "kestle/String8.h"
#include "kestle/base/utf8.h"

namespace kestle {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

void appendCodePoint(std::u16string& out, uint32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        // U+1F600 leaves 0xF600, whose upper bits give 0xD83D and whose low ten bits give 0xDE00.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

}  // namespace

// Each ill-formed sequence becomes one U+FFFD (the "maximal subpart"
// practice of decodeUtf8), so decoding never fails.
String16::String16(const char* utf8, size_t bytes) {
    const std::string_view text(utf8, bytes);
    // Enough for any input: a sequence of one to three bytes, or an ill-formed one, gives one
    // unit, and one of four bytes gives two.
    mUnits.reserve(bytes);
    for (size_t i = 0; i < bytes;) {
        const Utf8Step step = decodeUtf8(text, i);
        appendCodePoint(mUnits, step.valid ? step.codePoint : kReplacement);
        // The length is at least 1 even for an invalid step, so the loop always moves on.
        i += step.length;
    }
}

// Null becomes an empty string, since a size of 0 keeps the loop from reading.
String16::String16(const char* utf8) : String16(utf8, utf8 != nullptr ? std::strlen(utf8) : 0) {}

String8 toUtf8(const String16& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t cp = text.codePointAt(&i);
        // A lone surrogate has no valid UTF-8 form; encoded as it is, it would give bytes that
        // decodeUtf8 rejects.
        if (isSurrogate(cp)) {
            cp = kReplacement;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            // U+20AC, for instance, splits into 2, 0x02 and 0x2C, which become the bytes E2 82 AC.
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return String8(out.data(), out.size());
}

}  // namespace kestle
