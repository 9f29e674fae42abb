// Numbers from the command line.
#pragma once

#include <cstdint>

namespace kestle {

// Parses a whole decimal number from 0 to max; false for anything else.
bool parseUnsigned(const char* text, uint64_t max, uint64_t* value);

}  // namespace kestle
