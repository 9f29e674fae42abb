// Byte order of the wire: every word is little-endian whatever the host.
// Parcels and frame headers both go through these two, so the rule lives
// in one place.
#pragma once

#include <cstdint>

namespace kestle {

inline void putU32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

inline uint32_t getU32(const uint8_t* at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        v |= static_cast<uint32_t>(at[i]) << (8 * i);
    }
    return v;
}

}  // namespace kestle
