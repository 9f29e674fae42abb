#include "frontend/plain_text.h"

#include <cstdint>
#include <string>

#include "kestle/Parcel.h"
#include "kestle/Status.h"
#include "kestle/String8.h"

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

// Each character as its UTF-8 bytes, a surrogate pair as one character;
// what could break the line or drive the terminal as a `?`; a 0 unit not
// at all. The names shown come from services, so nothing of theirs may end
// a listing line early or reach the terminal as a command.
String8 toPlainString(const String16& text) {
    std::u16string shown;
    shown.reserve(text.size());
    const size_t count = text.size();
    for (size_t i = 0; i < count; ++i) {
        const char16_t unit = text[i];
        if (unit == 0) {
            continue;
        }
        if (isHighSurrogate(unit) && i + 1 < count && isLowSurrogate(text[i + 1])) {
            shown.push_back(unit);
            shown.push_back(text[++i]);
        } else if (isHighSurrogate(unit) || isLowSurrogate(unit) || isControl(unit)) {
            shown.push_back(u'?');
        } else {
            shown.push_back(unit);
        }
    }
    return kestle::toUtf8(String16(std::move(shown)));
}

}  // namespace tovik
