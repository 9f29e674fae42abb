// Strict UTF-8 validation, for text that names something. Decoding into a
// String16 never fails (bad bytes become U+FFFD); a name must not be
// decoded that way, or two different byte strings would own one name.
#pragma once

#include <string_view>

namespace kestle {

// True when every byte belongs to a well-formed UTF-8 sequence: no stray or
// missing continuation byte, no overlong form, no encoded surrogate
// (U+D800-U+DFFF) and nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);

}  // namespace kestle
