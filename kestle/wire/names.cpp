/*
 * Checks the length in UTF-16 units first, then walks the name by code point, stopping at the
 * first refused.
 */
#include "kestle/wire/names.h"

#include "kestle/wire/limits.h"

namespace kestle {

bool isValidServiceName(const String16& name) {
    const size_t n = name.size();
    if (n == 0 || n > kMaxNameUnits) {
        return false;
    }
    for (size_t i = 0; i < n;) {
        if (!isShownAsIs(name.codePointAt(&i))) {
            return false;
        }
    }
    return true;
}

}  // namespace kestle
