// The name record: what is written reads back as it was, and anything
// else is refused whole.
#include "directory/name_record.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kestle {
namespace {

using NameRecord::Entry;
using NameRecord::Holder;

TEST(NameRecord, ReadsBackWhatItWrote) {
    // The entries sit at the edges of what a record must carry: uid 0, a start of 0, the largest
    // 32-bit signed pid, a name of 255 units, and a name with a space and a colon, which would run
    // into the line's separators if it were not written as hex.
    const std::vector<Entry> entries = {
            {String16("a"), Holder{0, 1, 2}},
            {String16("with space: and \xc3\xa9"), Holder{1000, 4242, 123456789012345ull}},
            {String16(std::u16string(255, u'x')), Holder{65534, 2147483647, 0}},
    };
    // Starts at 1 so that the zero below can only come from format setting it.
    size_t leftOut = 1;
    const std::string text = NameRecord::format(entries, 1 << 20, &leftOut);
    EXPECT_EQ(leftOut, 0u);
    std::vector<Entry> back;
    const char* why = nullptr;
    ASSERT_TRUE(NameRecord::parse(text, &back, &why)) << why;
    ASSERT_EQ(back.size(), entries.size());
    for (size_t i = 0; i < back.size(); ++i) {
        EXPECT_EQ(back[i].name, entries[i].name);
        EXPECT_TRUE(back[i].holder == entries[i].holder);
    }
}

TEST(NameRecord, StaysWithinItsBound) {
    std::vector<Entry> entries;
    for (int i = 0; i < 100; ++i) {
        entries.push_back({String16(("name" + std::to_string(i)).c_str()), Holder{0, 1, 1}});
    }
    size_t leftOut = 0;
    const std::string text = NameRecord::format(entries, 1000, &leftOut);
    EXPECT_LE(text.size(), 1000u);
    EXPECT_GT(leftOut, 0u);
    std::vector<Entry> back;
    const char* why = nullptr;
    ASSERT_TRUE(NameRecord::parse(text, &back, &why)) << why;
    // Entries are dropped whole and the end line counts those kept; otherwise the shortened text
    // would not parse.
    EXPECT_EQ(back.size() + leftOut, entries.size());
}

TEST(NameRecord, RefusesAnythingElseWhole) {
    size_t leftOut;
    const std::string good =
            NameRecord::format({{String16("ab"), Holder{0, 7, 9}}}, 1 << 20, &leftOut);
    // An entry line is uid, pid, start and name, with four lower-case hex digits for each UTF-16
    // unit: "ab" is 00610062. The end line gives the number of entries.
    const std::string head = "kestle-directory names 1\n";
    struct Case {
        const char* what;
        std::string text;
    };
    // Cutting 12 bytes from the good text takes "end 1\n" and six bytes of the entry line, so its
    // name stops at 006. The overlong name has 256 units, one more than the longest that reads
    // back above.
    const Case cases[] = {
            {"empty", ""},
            {"another file", "hello\n"},
            {"truncated in a line", good.substr(0, good.size() - 12)},
            {"truncated before the end", good.substr(0, good.find("end"))},
            {"a count that is not the lines'", head + "0 7 9 00610062\nend 2\n"},
            {"no final newline", good.substr(0, good.size() - 1)},
            {"bytes after the end", good + "x"},
            {"odd hex", head + "0 7 9 006100\nend 1\n"},
            {"upper-case hex", head + "0 7 9 006A\nend 1\n"},
            {"pid 0", head + "0 0 9 0061\nend 1\n"},
            {"a leading zero", head + "0 07 9 0061\nend 1\n"},
            {"a negative pid", head + "0 -7 9 0061\nend 1\n"},
            {"a control character", head + "0 7 9 000a\nend 1\n"},
            {"an empty name", head + "0 7 9 \nend 1\n"},
            {"a lone surrogate", head + "0 7 9 d800\nend 1\n"},
            {"twice the same name", head + "0 7 9 0061\n0 8 9 0061\nend 2\n"},
            {"a name too long", head + "0 7 9 " + std::string(256 * 4, '1') + "\nend 1\n"},
            {"a uid too large", head + "4294967295 7 9 0061\nend 1\n"},
            {"two spaces", head + "0  7 9 0061\nend 1\n"},
    };
    for (const Case& c : cases) {
        std::vector<Entry> back;
        const char* why = nullptr;
        EXPECT_FALSE(NameRecord::parse(c.text, &back, &why)) << c.what;
        // Holds even when an earlier line was good, as with the repeated name: no partial list
        // comes out.
        EXPECT_TRUE(back.empty()) << c.what;
        EXPECT_NE(why, nullptr) << c.what;
    }
}

TEST(NameRecord, ProcessHolderNamesThisProcess) {
    Holder self;
    ASSERT_TRUE(processHolder(::getpid(), &self));
    EXPECT_EQ(self.pid, ::getpid());
    EXPECT_EQ(self.uid, ::geteuid());
    EXPECT_GT(self.start, 0u);
    Holder again;
    ASSERT_TRUE(processHolder(::getpid(), &again));
    EXPECT_TRUE(self == again) << "the start time is the process's, not the moment's";
    Holder none;
    EXPECT_FALSE(processHolder(0, &none));
    EXPECT_FALSE(processHolder(-1, &none));
    // On Linux this is above any pid the kernel hands out, so no process can have it.
    EXPECT_FALSE(processHolder(2147483647, &none));
}

}  // namespace
}  // namespace kestle
