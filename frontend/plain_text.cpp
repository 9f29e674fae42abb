#include "frontend/plain_text.h"

#include <cstdint>

#include "kestle/Parcel.h"
#include "kestle/Status.h"

namespace tovik {

using kestle::Parcel;
using kestle::sp;
using kestle::String16;
using kestle::String8;

namespace {

bool isHighSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool isLowSurrogate(char16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// A character that could break the line or reach the terminal as a
// command: C0 controls, DEL and C1 controls (U+0080 to U+009F).
bool isControl(uint32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

void appendUtf8(String8& out, uint32_t cp) {
    char bytes[4];
    size_t n;
    if (cp < 0x80) {
        bytes[0] = static_cast<char>(cp);
        n = 1;
    } else if (cp < 0x800) {
        bytes[0] = static_cast<char>(0xC0 | (cp >> 6));
        bytes[1] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        bytes[0] = static_cast<char>(0xE0 | (cp >> 12));
        bytes[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        bytes[0] = static_cast<char>(0xF0 | (cp >> 18));
        bytes[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        bytes[3] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 4;
    }
    out.append(bytes, n);
}

}  // namespace

String16 queryInterfaceName(sp<kestle::IKestle> service) {
    if (service == nullptr) {
        return String16();
    }
    // The query carries no data, not even an interface token: the peer's
    // interface is what it is asked for.
    Parcel data;
    Parcel reply;
    if (service->invoke(kestle::INTERFACE_QUERY_CODE, data, &reply, 0) != kestle::OK) {
        return String16();
    }
    return reply.readString16();
}

String8 toPlainString(const String16& text) {
    String8 plain;
    const size_t count = text.size();
    for (size_t i = 0; i < count; ++i) {
        uint32_t cp = text[i];
        if (cp == 0) {
            continue;
        }
        if (isHighSurrogate(text[i]) && i + 1 < count && isLowSurrogate(text[i + 1])) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (isHighSurrogate(text[i]) || isLowSurrogate(text[i])) {
            plain.append("?");
            continue;
        }
        if (isControl(cp)) {
            plain.append("?");
            continue;
        }
        appendUtf8(plain, cp);
    }
    return plain;
}

}  // namespace tovik
