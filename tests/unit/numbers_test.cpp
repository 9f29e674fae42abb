// Numbers from the command line.
#include "kestle/base/numbers.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace kestle {
namespace {

// Checks that parseUnsigned accepts only text made wholly of decimal digits whose value is at most
// the given limit, and that a refusal leaves the output alone. A table covers limits, overflow,
// signs, blanks and prefixes, and a null text is tried after it.
TEST(ParseUnsignedTest, WholeDecimalNumbersUpToTheLimit) {
    const struct {
        const char* text;
        uint64_t max;
        bool ok;
        uint64_t value;
    } cases[] = {
            {"0", 0, true, 0},
            {"007", 7, true, 7},
            {"3600000", 3600000, true, 3600000},
            {"3600001", 3600000, false, 0},
            {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
            {"18446744073709551616", UINT64_MAX, false, 0},
            {"99999999999999999999999", UINT64_MAX, false, 0},
            // A single digit above a small limit.
            {"7", 5, false, 0},
            {"1", 0, false, 0},
            {"64", 64, true, 64},
            {"65", 64, false, 0},
            {"", 10, false, 0},
            {"-1", 10, false, 0},
            {"+1", 10, false, 0},
            {" 1", 10, false, 0},
            {"1 ", 10, false, 0},
            {"0x1", 10, false, 0},
    };
    for (const auto& c : cases) {
        // 12345 is no row's expected value, so a refused parse that still stored something shows
        // up: "65" with limit 64 must leave 12345, not 65 or 0.
        uint64_t value = 12345;
        EXPECT_EQ(parseUnsigned(c.text, c.max, &value), c.ok)
                << '"' << c.text << "\" max " << c.max;
        EXPECT_EQ(value, c.ok ? c.value : 12345u) << '"' << c.text << '"';
    }
    uint64_t value;
    EXPECT_FALSE(parseUnsigned(nullptr, 10, &value));
}

}  // namespace
}  // namespace kestle
