// 8-bit text for output. A value type.
#pragma once

#include <cstddef>
#include <string>

#include "kestle/String16.h"

namespace kestle {

class String8 {
  public:
    String8() = default;
    explicit String8(const char* text) : mBytes(text != nullptr ? text : "") {}
    String8(const char* bytes, size_t size) : mBytes(bytes, size) {}

    // Appends a NUL-terminated string; null appends nothing.
    void append(const char* text) {
        if (text != nullptr) {
            mBytes.append(text);
        }
    }
    void append(const char* bytes, size_t size) { mBytes.append(bytes, size); }

    const char* c_str() const { return mBytes.c_str(); }
    size_t size() const { return mBytes.size(); }
    bool empty() const { return mBytes.empty(); }

    bool operator==(const String8& other) const = default;

  private:
    std::string mBytes;
};

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
String8 toUtf8(const String16& text);

}  // namespace kestle
