// UTF-8 and UTF-16 conversion, statuses and the text streams.
#include <gtest/gtest.h>

#include <string>

#include "kestle/Status.h"
#include "kestle/String16.h"
#include "kestle/String8.h"
#include "kestle/TextOutput.h"

namespace kestle {
namespace {

std::u16string units(const String16& s) {
    return std::u16string(s.view());
}

TEST(StringTest, DecodesUtf8AndReplacesEachInvalidSequence) {
    const struct {
        const char* what;
        const char* utf8;
        std::u16string want;
    } cases[] = {
            {"ascii", "abc", u"abc"},
            {"two bytes", "\xc3\xa9", u"\u00e9"},
            {"three bytes", "\xe2\x82\xac", u"\u20ac"},
            {"four bytes become a pair", "\xf0\x9f\x98\x80", u"\U0001F600"},
            {"stray continuation", "a\x80z", u"a\ufffdz"},
            {"truncated at the end", "a\xe2\x82", u"a\ufffd"},
            {"truncated before ascii", "\xe2\x82z", u"\ufffdz"},
            {"overlong slash", "\xc0\xaf", u"\ufffd\ufffd"},
            {"overlong three bytes", "\xe0\x80\xaf", u"\ufffd\ufffd\ufffd"},
            {"encoded surrogate", "\xed\xa0\x80", u"\ufffd\ufffd\ufffd"},
            {"above U+10FFFF", "\xf4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},
            {"invalid lead bytes", "\xfe\xff", u"\ufffd\ufffd"},
            {"max code point", "\xf4\x8f\xbf\xbf", u"\U0010FFFF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(units(String16(c.utf8)), c.want) << c.what;
    }
    EXPECT_EQ(String16(static_cast<const char*>(nullptr)).size(), 0u);
}

TEST(StringTest, EncodesUtf16AsUtf8) {
    const struct {
        const char* what;
        std::u16string text;
        const char* want;
    } cases[] = {
            {"ascii", u"abc", "abc"},
            {"two and three bytes", u"\u00e9\u20ac", "\xc3\xa9\xe2\x82\xac"},
            {"pair", u"\U0001F600", "\xf0\x9f\x98\x80"},
            {"lone high surrogate", std::u16string(1, u'\xd800') + u"x", "\xef\xbf\xbdx"},
            {"lone low surrogate", std::u16string(1, u'\xdc00'), "\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(toUtf8(String16(c.text)).c_str(), c.want) << c.what;
    }
}

TEST(StringTest, StatusTexts) {
    EXPECT_STREQ(statusText(DEAD_PEER), "dead peer");
    EXPECT_STREQ(statusText(TOO_LARGE), "too large");
    EXPECT_STREQ(statusText(-1000), "status -1000");
    EXPECT_STREQ(statusText(42), "status 42");
}

TEST(StringTest, TextOutputWritesNumbersAndText) {
    StringTextOutput out;
    out << "Found " << 0u << " and " << 4294967295u << String8("!");
    EXPECT_EQ(out.text(), "Found 0 and 4294967295!");
}

}  // namespace
}  // namespace kestle
