#include "platform/text.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
};

TEST(Text, ValidTextRoundTrips) {
    const Case cases[] = {
        {"empty", "", u""},
        {"ascii", "Rock & Roll", u"Rock & Roll"},
        {"two-byte", "Motörhead", u"Mot\u00f6rhead"},
        {"three-byte", "\xe2\x82\xac 5", u"\u20ac 5"},
        {"surrogate pair", "\xf0\x9f\x8e\xb5", u"\xd83c\xdfb5"},
        {"embedded NUL", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8ToUtf16(c.utf8), c.utf16) << c.name;
        EXPECT_EQ(utf16ToUtf8(c.utf16), c.utf8) << c.name;
    }
}

TEST(Text, MalformedUtf8BecomesReplacementCharacters) {
    const Case cases[] = {
        {"lone continuation", "a\x80z", u"a\ufffdz"},
        {"truncated at end", "a\xe2\x82", u"a\ufffd"},
        {"truncated before ascii", "\xe2\x82z", u"\ufffdz"},
        {"overlong slash", "\xc0\xaf", u"\ufffd"},
        {"encoded surrogate", "\xed\xa0\x80", u"\ufffd"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", u"\ufffd"},
        {"invalid lead byte", "\xff", u"\ufffd"},
    };
    for (const Case& c : cases) EXPECT_EQ(utf8ToUtf16(c.utf8), c.utf16) << c.name;
}

TEST(Text, UnpairedSurrogatesBecomeReplacementCharacters) {
    EXPECT_EQ(utf16ToUtf8(std::u16string(u"a\xd800z")), "a\xef\xbf\xbdz");
    EXPECT_EQ(utf16ToUtf8(std::u16string(u"\xdc00")), "\xef\xbf\xbd");
    EXPECT_EQ(utf16ToUtf8(std::u16string(u"\xd800")), "\xef\xbf\xbd");
}

// A UTF-16 unit never needs more than three bytes: the buffer rule of the
// library objects (3 x units + 1) always suffices.
TEST(Text, NoUnitNeedsMoreThanThreeBytes) {
    std::u16string all;
    for (char32_t u = 1; u < 0x10000; u += 97) all.push_back(char16_t(u));
    EXPECT_LE(utf16ToUtf8(all).size(), all.size() * 3);
}

}  // namespace
