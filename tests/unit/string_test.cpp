// UTF-8 and UTF-16 conversion, statuses and the text streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "kestle/Status.h"
#include "kestle/String16.h"
#include "kestle/String8.h"
#include "kestle/TextOutput.h"

namespace kestle {
namespace {

// Converts text both ways between UTF-8 and UTF-16, then checks which characters are shown
// unchanged, how status codes read, and how the text streams treat failed writes and full pipes.
// The conversion tests run tables of literals through String16 and toUtf8, with a std::u16string
// copy of the result to compare. The stream tests write to real descriptors and so depend on Linux
// for /dev/full.
std::u16string units(const String16& s) {
    return std::u16string(s.view());
}

TEST(StringTest, DecodesUtf8AndReplacesEachInvalidSequence) {
    const struct {
        const char* what;
        const char* utf8;
        // A sequence cut short gives one U+FFFD for the bytes that fitted so far, so E2 82 becomes
        // one. In E0 80 AF the 80 is too low to follow E0, so E0 is replaced alone, then 80 and AF
        // as strays: three.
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
    // A null pointer gives an empty string.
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

// The one rule for what a terminal shows as it is, at the edges of every
// range it refuses.
TEST(StringTest, CharactersShownAsTheyAre) {
    const struct {
        char32_t first, last;  // a range the rule refuses
    } refused[] = {
            {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x034F, 0x034F},
            {0x061C, 0x061C},   {0x115F, 0x1160},   {0x17B4, 0x17B5},   {0x180B, 0x180F},
            {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x206F},   {0x3164, 0x3164},
            {0xD800, 0xDFFF},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},
            {0xFFF0, 0xFFFB},   {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
            {0xE0000, 0xE0FFF},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(testing::Message() << std::hex << static_cast<uint32_t>(r.first) << "-"
                                        << static_cast<uint32_t>(r.last));
        EXPECT_FALSE(isShownAsIs(r.first));
        EXPECT_FALSE(isShownAsIs(r.last));
        // The neighbours must be shown, so two ranges that touch have to be written as one. For
        // 007F to 009F these are 007E and 00A0. Zero has no neighbour below: 0 - 1 would wrap to
        // 0xFFFFFFFF.
        EXPECT_TRUE(r.first == 0 || isShownAsIs(r.first - 1));
        EXPECT_TRUE(isShownAsIs(r.last + 1));
    }
    EXPECT_TRUE(isShownAsIs(U'a'));
    EXPECT_TRUE(isShownAsIs(0x10FFFF));
}

// Characters one at a time: a pair is one, an unpaired surrogate itself.
TEST(StringTest, CodePoints) {
    // Seven units make six characters, since U+1F600 is stored as D83D DE00. The final D83D has
    // nothing after it, so the lookup must not read past the end.
    const String16 text(std::u16string(u"a\U0001F600") + u'\xd800' + u"b" + u'\xdc00' + u'\xd83d');
    std::vector<char32_t> seen;
    for (size_t i = 0; i < text.size();) {
        // The call moves i on by one unit or, for a pair, two; the loop has no other step.
        seen.push_back(text.codePointAt(&i));
    }
    EXPECT_EQ(seen, (std::vector<char32_t>{U'a', 0x1F600, 0xD800, U'b', 0xDC00, 0xD83D}));
}

TEST(StringTest, StatusTexts) {
    EXPECT_STREQ(statusText(DEAD_PEER), "dead peer");
    EXPECT_STREQ(statusText(TOO_LARGE), "too large");
    // A code without a text of its own is shown by its number, whatever the sign.
    EXPECT_STREQ(statusText(-1000), "status -1000");
    EXPECT_STREQ(statusText(42), "status 42");
}

TEST(StringTest, TextOutputWritesNumbersAndText) {
    StringTextOutput out;
    out << "Found " << 0u << " and " << 4294967295u << String8("!");
    EXPECT_EQ(out.text(), "Found 0 and 4294967295!");
}

// A write that fails is remembered, and nothing is written after it.
TEST(StringTest, TextOutputRemembersTheFirstWriteError) {
    int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        // The inner block destroys both streams before their descriptor is closed.
        FdTextOutput out(fd, true);
        out << "lost";
        EXPECT_EQ(out.error(), 0) << "still in the buffer";
        out.flush();
        EXPECT_EQ(out.error(), ENOSPC);
        out << "also lost";
        out.flush();
        EXPECT_EQ(out.error(), ENOSPC);
        out.clearError();
        EXPECT_EQ(out.error(), 0);

        // Without buffering the error is there right after the write, with no flush.
        FdTextOutput unbuffered(fd, false);
        unbuffered << "x";
        EXPECT_EQ(unbuffered.error(), ENOSPC);
    }
    ::close(fd);
}

// A descriptor left non-blocking is waited on: a pipe that fills up is no
// failure, and every byte arrives.
TEST(StringTest, TextOutputWaitsOnANonBlockingDescriptor) {
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK), 0);
    const std::string text(1 << 20, 'k');  // many times what the pipe holds
    std::string received;
    std::thread reader([&] {
        // Only the reading end is made blocking, so an empty pipe does not end the loop early with
        // EAGAIN. The writing end has its own flags and stays non-blocking.
        int flags = ::fcntl(pipeFds[0], F_GETFL);
        ::fcntl(pipeFds[0], F_SETFL, flags & ~O_NONBLOCK);
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) {
            received.append(buffer, static_cast<size_t>(n));
        }
    });
    {
        FdTextOutput out(pipeFds[1], true);
        out << text.c_str();
        out.flush();
        // An ASSERT here could return while the thread is still joinable, which would end the
        // whole process.
        EXPECT_EQ(out.error(), 0);
    }
    ::close(pipeFds[1]);
    // The reader stops when read returns 0, which needs the writing end closed first; otherwise
    // this join would wait forever. After it, received can be read without a lock.
    reader.join();
    ::close(pipeFds[0]);
    EXPECT_EQ(received.size(), text.size());
}

}  // namespace
}  // namespace kestle
