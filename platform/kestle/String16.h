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

    bool operator==(const String16& other) const = default;
    // Ascending order of code units.
    auto operator<=>(const String16& other) const = default;

  private:
    std::u16string mUnits;
};

}  // namespace kestle
