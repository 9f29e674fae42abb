// The directory's registry and naming rules, without sockets.
#include "directory/registry.h"

#include <gtest/gtest.h>

#include "kestle/wire/limits.h"

namespace kestle {
namespace {

// Checks which names the registry accepts, who holds a name and how the sorted listing is split
// into pages. A name belongs to the host that added it until that host is removed, which frees all
// its names at once. The listing tests go through listAll, which acts as a client of writePage: it
// reads a count, that many names and a flag for more, then passes the last name back as the cursor
// for the next page.
TEST(RegistryTest, NameRules) {
    // Lengths count UTF-16 units, so U+1F600 uses two of the kMaxNameUnits. Its surrogates are
    // valid only as a pair; either half alone is refused.
    const struct {
        const char* what;
        std::u16string name;
        bool valid;
    } cases[] = {
            {"plain", u"alpha", true},
            {"dots and slashes", u"vendor.audio/default", true},
            {"non-ASCII", u"\u00e9t\u00e9", true},
            {"a surrogate pair", u"\U0001F600", true},
            {"max length", std::u16string(kMaxNameUnits, u'a'), true},
            {"empty", u"", false},
            {"too long", std::u16string(kMaxNameUnits + 1, u'a'), false},
            {"NUL", std::u16string(u"a\0b", 3), false},
            {"newline", u"a\nb", false},
            {"escape", u"\x1b[31m", false},
            {"DEL", u"a\x7f", false},
            {"C1 control", u"a\u0085", false},
            {"lone high surrogate", std::u16string(1, u'\xd800'), false},
            {"high surrogate then text", std::u16string(1, u'\xd800') + u"a", false},
            {"lone low surrogate", std::u16string(1, u'\xdc00'), false},
            // What reorders or hides text on a terminal.
            {"arabic letter mark", u"a\u061c", false},
            {"left-to-right mark", u"a\u200e", false},
            {"right-to-left override", u"\u202eabc", false},
            {"first isolate", u"a\u2068b", false},
            {"zero width joiner", u"a\u200db", false},
            {"word joiner", u"a\u2060", false},
            {"invisible plus", u"a\u2064", false},
            {"byte order mark", u"\ufeffalpha", false},
            {"line separator", u"a\u2028", false},
            {"paragraph separator", u"a\u2029", false},
            // What is drawn as nothing, so that a name looks like another.
            {"soft hyphen", u"alpha\u00ad", false},
            {"deprecated format character", u"a\u206a", false},
            {"variation selector", u"a\ufe0f", false},
            {"Hangul filler", u"a\u3164", false},
            {"tag", u"alpha\U000E0041", false},
            // Their neighbours are ordinary characters.
            {"hyphen, narrow space, superscript zero", u"a\u2010\u202f\u2070\ufefe", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidServiceName(String16(c.name)), c.valid) << c.what;
    }
}

TEST(RegistryTest, OwnersAndRemoval) {
    Registry r;
    EXPECT_EQ(r.add(String16("a"), 1, 0), OK);
    EXPECT_EQ(r.add(String16("b"), 1, 1), OK);
    EXPECT_EQ(r.add(String16("a"), 2, 0), NAME_TAKEN) << "a live name is not taken over";
    EXPECT_EQ(r.add(String16("a"), 1, 5), NAME_TAKEN) << "nor silently replaced by its owner";
    // Object 0 from the first add must survive both refused ones, so a failed add cannot have
    // overwritten the entry with 5.
    EXPECT_EQ(r.find(String16("a"))->object, 0u);
    EXPECT_EQ(r.add(String16(""), 2, 0), INVALID_NAME);
    EXPECT_EQ(r.add(String16("c"), 2, 0), OK);

    // Host 1 holds "a" and "b", and both come back from the removal; "c" belongs to host 2 and
    // must stay.
    EXPECT_EQ(r.removeHost(1).size(), 2u);
    EXPECT_EQ(r.find(String16("a")), nullptr);
    EXPECT_NE(r.find(String16("c")), nullptr);
    EXPECT_EQ(r.add(String16("a"), 2, 1), OK) << "a freed name can be taken";
}

// Reads pages the way a client does, following the cursor.
std::vector<std::u16string> listAll(const Registry& r, int* pages) {
    std::vector<std::u16string> names;
    *pages = 0;
    // Kept outside the loop because the last name of one page is the cursor for the next.
    String16 after;
    bool first = true;
    for (;;) {
        Parcel page;
        // A null cursor asks for the start of the list. Later calls pass the last name seen and
        // expect only names after it.
        r.writePage(first ? nullptr : &after, &page);
        EXPECT_LE(page.dataSize(), kMaxParcelSize);
        ++*pages;
        page.setDataPosition(0);
        int32_t count = page.readInt32();
        for (int32_t i = 0; i < count; ++i) {
            after = page.readString16();
            names.emplace_back(after.view());
        }
        first = false;
        // Zero marks the last page. A page with a nonzero flag must hold at least one name, or the
        // cursor would stay put and this loop would not end.
        if (page.readInt32() == 0) {
            return names;
        }
    }
}

TEST(RegistryTest, ListingIsSortedByUnitsAndPaged) {
    Registry r;
    // U+00E9 sorts after 'z' by code unit; a pair's high surrogate after U+00E9.
    for (const char16_t* name : {u"zeta", u"\u00e9", u"Alpha", u"alpha", u"\U0001F600"}) {
        // The names go in out of order, so the listing has to sort them: 'A' is 0x41 and 'a' is
        // 0x61, which puts "Alpha" before "alpha".
        ASSERT_EQ(r.add(String16(std::u16string(name)), 1, 0), OK);
    }
    int pages;
    EXPECT_EQ(listAll(r, &pages),
              (std::vector<std::u16string>{u"Alpha", u"alpha", u"zeta", u"\u00e9", u"\U0001F600"}));
    EXPECT_EQ(pages, 1);

    Registry big;
    for (int i = 0; i < 10000; ++i) {
        std::u16string name(kMaxNameUnits, u'n');
        std::u16string digits;
        // The test for empty digits lets 0 produce "0"; without it the loop would not run for i =
        // 0.
        for (int v = i; v > 0 || digits.empty(); v /= 10) {
            digits.insert(digits.begin(), static_cast<char16_t>(u'0' + v % 10));
        }
        // Pads the number to five digits, so 42 becomes "00042". That replaces only two units and
        // makes the name three longer, which is why substr cuts it back to kMaxNameUnits below.
        name.replace(0, digits.size(), std::u16string(5 - digits.size(), u'0') + digits);
        ASSERT_EQ(big.add(String16(name.substr(0, kMaxNameUnits)), 1, 0), OK);
    }
    std::vector<std::u16string> names = listAll(big, &pages);
    // A cursor that included its own name would repeat one at each page boundary and exceed 10000;
    // one that skipped a name would fall short.
    EXPECT_EQ(names.size(), 10000u);
    EXPECT_GT(pages, 1);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

}  // namespace
}  // namespace kestle
