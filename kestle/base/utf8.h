// Strict UTF-8 validation, for text that names something. Decoding into a
// String16 never fails (bad bytes become U+FFFD); a name must not be
// decoded that way, or two different byte strings would own one name.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestle {

// One step of decoding: the code point at `at`, and the bytes it took. An
// ill-formed sequence gives valid == false and takes its "maximal
// subpart": the lead byte and the continuation bytes that fitted, so a
// decoder that goes on after it resumes at the first byte that did not.
struct Utf8Step {
    char32_t codePoint;
    size_t length;  // at least 1
    bool valid;
};
Utf8Step decodeUtf8(std::string_view text, size_t at);

// True when every byte belongs to a well-formed UTF-8 sequence: no stray or
// missing continuation byte, no overlong form, no encoded surrogate
// (U+D800-U+DFFF) and nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);

}  // namespace kestle
