// UTF-16 text, the platform's form for service and interface names.
//
// A value type: copied, compared by content. Conversion from 8-bit text
// decodes UTF-8; each maximal invalid byte sequence (a stray continuation
// byte, a truncated sequence, an overlong form, an encoded surrogate, a
// value above U+10FFFF) becomes one U+FFFD, so no input is rejected and no
// byte is silently dropped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestle {

// UTF-16 surrogates: a high one followed by a low one is one character
// above U+FFFF; either alone is no character.
constexpr bool isHighSurrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
constexpr bool isLowSurrogate(char32_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}
constexpr bool isSurrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}

// Whether a terminal shows `c` as itself, where it stands: the one rule for
// text that comes from a peer. Not so for what ends a line or drives the
// terminal (C0 controls, DEL, C1 controls: U+0000-U+001F, U+007F-U+009F),
// for a surrogate, which alone is no character, nor for what reorders text
// or is drawn as nothing, so that two names that look alike are alike: the
// bidirectional controls (U+061C, U+200E, U+200F, U+202A-U+202E,
// U+2066-U+2069), the line and paragraph separators (U+2028, U+2029), and
// every other character that is ignored by default when text is drawn (the
// zero-width and invisible format characters, variation selectors, fillers
// and tags, and the hieroglyph format controls, which are drawn as nothing
// too: the ranges below). A service name holds none of them; a name or
// interface name shown on a terminal has '?' in place of each. Names that
// differ only in how an accent is composed still look alike: telling those
// apart would take Unicode's normalization tables.
constexpr bool isShownAsIs(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
        return false;
    }
    if (c < 0x00AD) {
        return true;  // the common case, at once
    }
    constexpr struct {
        char32_t first, last;
    } kHidden[] = {
            {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x061C, 0x061C},   {0x115F, 0x1160},
            {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x200B, 0x200F},   {0x2028, 0x202E},
            {0x2060, 0x206F},   {0x3164, 0x3164},   {0xD800, 0xDFFF},   {0xFE00, 0xFE0F},
            {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x13430, 0x1343F},
            {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
    };
    for (const auto& range : kHidden) {
        if (c < range.first) {
            return true;
        }
        if (c <= range.last) {
            return false;
        }
    }
    return true;
}

class String16 {
  public:
    String16() = default;
    // Decodes NUL-terminated UTF-8; null gives the empty string.
    explicit String16(const char* utf8);
    String16(const char* utf8, size_t bytes);
    String16(const char16_t* units, size_t count) : mUnits(units, count) {}
    explicit String16(std::u16string units) : mUnits(std::move(units)) {}

    // Length in code units, without a terminator.
    size_t size() const { return mUnits.size(); }
    bool empty() const { return mUnits.empty(); }
    char16_t operator[](size_t i) const { return mUnits[i]; }
    // The units, followed by a 0 unit.
    const char16_t* c_str() const { return mUnits.c_str(); }
    std::u16string_view view() const { return mUnits; }

    // The character that starts at unit *index, which must be below size(),
    // and moves *index past it: a surrogate pair gives one character above
    // U+FFFF, an unpaired surrogate gives itself.
    char32_t codePointAt(size_t* index) const {
        const char32_t unit = mUnits[(*index)++];
        if (isHighSurrogate(unit) && *index < mUnits.size() && isLowSurrogate(mUnits[*index])) {
            return 0x10000 + ((unit - 0xD800) << 10) + (mUnits[(*index)++] - 0xDC00);
        }
        return unit;
    }

    bool operator==(const String16& other) const = default;
    // Ascending order of code units.
    auto operator<=>(const String16& other) const = default;

  private:
    std::u16string mUnits;
};

}  // namespace kestle
