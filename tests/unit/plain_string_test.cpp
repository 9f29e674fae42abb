// toPlainString: every name a peer can send becomes one line of UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "frontend/plain_text.h"

namespace tovik {
namespace {

using kestle::String16;

TEST(PlainString, Table) {
    const struct {
        std::u16string units;
        std::string plain;
    } cases[] = {
            {u"", ""},
            {u"abc", "abc"},
            {u" ~example.IAlpha/1", " ~example.IAlpha/1"},
            // A 0 unit is dropped.
            {std::u16string(u"a\0b", 3), "ab"},
            {std::u16string(u"\0\0", 2), ""},
            // C0 controls and DEL would end the line or reach the terminal.
            {u"a\nb", "a?b"},
            {u"\r\t\x1b[2J", "???[2J"},
            {u"\x01\x1f\x7f", "???"},
            // So would C1 controls, U+0085 (next line) and U+009B (CSI).
            {u"\u0080\u0085\u009b\u009f", "????"},
            // Everything else as UTF-8, at every length.
            {u"\u00a0\u00e9", "\xc2\xa0\xc3\xa9"},
            {u"\u07ff\u0800", "\xdf\xbf\xe0\xa0\x80"},
            {u"\u540d\uffff", "\xe5\x90\x8d\xef\xbf\xbf"},
            {u"\U0001F600", "\xf0\x9f\x98\x80"},
            {u"\U00010000\U0010FFFF", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
            // An unpaired surrogate, at either end or in the middle.
            {u"\xd83d", "?"},
            {u"\xde00x", "?x"},
            {u"a\xd83d"
             u"b",
             "a?b"},
            {u"\xde00\xd83d", "??"},
            {u"\xd83d\xd83d\xde00", "?\xf0\x9f\x98\x80"},
            // Bidirectional controls would reorder what the line shows.
            {u"\u061c\u200e\u200f", "???"},
            {u"a\u202a\u202b\u202c\u202d\u202eb", "a?????b"},
            {u"\u2066\u2067\u2068\u2069", "????"},
            // Zero-width and invisible characters would hide part of it,
            // separators would break it.
            {u"x\u200b\u200c\u200dy", "x???y"},
            {u"\u2060\u2061\u2062\u2063\u2064\ufeff", "??????"},
            {u"a\u2028b\u2029c", "a?b?c"},
            // Their neighbours are shown as they are.
            {u"\u061b\u2010\u202f", "\xd8\x9b\xe2\x80\x90\xe2\x80\xaf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.plain));
        kestle::String8 plain = toPlainString(String16(c.units));
        EXPECT_EQ(std::string(plain.c_str(), plain.size()), c.plain);
    }
}

}  // namespace
}  // namespace tovik
