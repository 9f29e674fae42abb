// Conversions between UTF-8 and UTF-16.
#include <cstdint>
#include <cstring>

#include "kestle/String16.h"
#include "kestle/String8.h"

namespace kestle {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

void appendCodePoint(std::u16string& out, uint32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

}  // namespace

// Decoding follows the Unicode "maximal subpart" practice: a lead byte with
// too few valid continuation bytes gives one U+FFFD for the bytes it did
// have, and decoding resumes at the first byte that did not fit. The ranges
// for the second byte exclude overlong forms, surrogates and values above
// U+10FFFF, so each of those is invalid at its second byte.
String16::String16(const char* utf8, size_t bytes) {
    const auto* s = reinterpret_cast<const uint8_t*>(utf8);
    mUnits.reserve(bytes);
    size_t i = 0;
    while (i < bytes) {
        uint8_t b = s[i];
        if (b < 0x80) {
            mUnits.push_back(b);
            ++i;
            continue;
        }
        int extra;
        uint32_t cp;
        uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            extra = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            extra = 2;
            cp = b & 0x0F;
            if (b == 0xE0)
                lo = 0xA0;
            if (b == 0xED)
                hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            extra = 3;
            cp = b & 0x07;
            if (b == 0xF0)
                lo = 0x90;
            if (b == 0xF4)
                hi = 0x8F;
        } else {
            mUnits.push_back(kReplacement);
            ++i;
            continue;
        }
        size_t j = i + 1;
        bool complete = true;
        for (int k = 0; k < extra; ++k, ++j) {
            uint8_t lower = k == 0 ? lo : 0x80;
            uint8_t upper = k == 0 ? hi : 0xBF;
            if (j >= bytes || s[j] < lower || s[j] > upper) {
                complete = false;
                break;
            }
            cp = (cp << 6) | (s[j] & 0x3F);
        }
        if (complete) {
            appendCodePoint(mUnits, cp);
        } else {
            mUnits.push_back(kReplacement);
        }
        i = j;
    }
}

String16::String16(const char* utf8) : String16(utf8, utf8 != nullptr ? std::strlen(utf8) : 0) {}

String8 toUtf8(const String16& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t cp = text.codePointAt(&i);
        if (isSurrogate(cp)) {
            cp = kReplacement;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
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
