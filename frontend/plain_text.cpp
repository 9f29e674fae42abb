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

// Each character as its UTF-8 bytes; what could break the line, steer the
// terminal or reorder and hide text, and an unpaired surrogate, as a `?`
// (isShownAsIs is the rule); a 0 unit not at all. The names shown come
// from services, so nothing of theirs may end a listing line early, reach
// the terminal as a command or disguise what the line says.
String8 toPlainString(const String16& text) {
    std::u16string shown;
    shown.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t start = i;
        const char32_t c = text.codePointAt(&i);
        if (c == 0) {
            continue;
        }
        if (kestle::isShownAsIs(c)) {
            shown.append(text.view().substr(start, i - start));
        } else {
            shown.push_back(u'?');
        }
    }
    return kestle::toUtf8(String16(std::move(shown)));
}

}  // namespace tovik
