#include "kestle/base/utf8.h"

#include <cstdint>

namespace kestle {

Utf8Step decodeUtf8(std::string_view text, size_t at) {
    const uint8_t b = static_cast<uint8_t>(text[at]);
    if (b < 0x80) {
        return {b, 1, true};
    }
    // The range allowed for the second byte keeps out overlong forms (E0,
    // F0), surrogates (ED) and values above U+10FFFF (F4); C0, C1 and F5-FF
    // can only start an overlong or out-of-range sequence.
    size_t extra;
    char32_t cp;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        extra = 1;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        extra = 2;
        cp = b & 0x0F;
        lo = b == 0xE0 ? 0xA0 : 0x80;
        hi = b == 0xED ? 0x9F : 0xBF;
    } else if (b >= 0xF0 && b <= 0xF4) {
        extra = 3;
        cp = b & 0x07;
        lo = b == 0xF0 ? 0x90 : 0x80;
        hi = b == 0xF4 ? 0x8F : 0xBF;
    } else {
        return {0, 1, false};
    }
    for (size_t k = 1; k <= extra; ++k) {
        if (at + k >= text.size()) {
            return {0, k, false};
        }
        const uint8_t c = static_cast<uint8_t>(text[at + k]);
        if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) {
            return {0, k, false};
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    return {cp, 1 + extra, true};
}

bool isValidUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const Utf8Step step = decodeUtf8(text, i);
        if (!step.valid) {
            return false;
        }
        i += step.length;
    }
    return true;
}

}  // namespace kestle
