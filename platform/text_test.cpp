/*
 * Checks the text conversions against tables of UTF-8 and UTF-16 pairs, run in both directions,
 * then the replacement of unpaired surrogates, prefix cutting and the output size bound. The
 * malformed rows must also be refused by isValidUtf8, which ties escaping and validation together.
 */
#include "platform/text.h"

#include <algorithm>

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

// Each byte that is not part of a well-formed sequence becomes one lone unit
// U+DC80..U+DCFF, and back: a name in any encoding survives the trip.
TEST(Text, MalformedUtf8IsEscapedAndRoundTrips) {
    const Case cases[] = {
        {"latin-1 e acute", "caf\xe9.mp3", u"caf\xdce9.mp3"},
        {"lone continuation", "a\x80z", u"a\xdc80z"},
        {"truncated at end", "a\xe2\x82", u"a\xdce2\xdc82"},
        {"truncated before ascii", "\xe2\x82z", u"\xdce2\xdc82z"},
        {"overlong slash", "\xc0\xaf", u"\xdcc0\xdcaf"},
        {"encoded surrogate", "\xed\xa0\x80", u"\xdced\xdca0\xdc80"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", u"\xdcf4\xdc90\xdc80\xdc80"},
        {"invalid lead byte", "\xff", u"\xdcff"},
        {"valid after invalid", "\xe9\xc3\xa9", u"\xdce9\u00e9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8ToUtf16(c.utf8), c.utf16) << c.name;
        EXPECT_EQ(utf16ToUtf8(c.utf16), c.utf8) << c.name;
        EXPECT_FALSE(isValidUtf8(c.utf8)) << c.name;
    }
    std::string everyByte;
    // In ascending order no lead byte is followed by a continuation byte, so each of the 128 bytes
    // from 0x80 up is malformed and takes the escape path.
    for (int b = 1; b < 256; b++) everyByte.push_back(static_cast<char>(b));
    EXPECT_EQ(utf16ToUtf8(utf8ToUtf16(everyByte)), everyByte);
}

TEST(Text, UnpairedSurrogatesOutsideTheEscapesBecomeReplacementCharacters) {
    EXPECT_EQ(utf16ToUtf8(std::u16string(u"a\xd800z")), "a\xef\xbf\xbdz");
    EXPECT_EQ(utf16ToUtf8(std::u16string(u"\xdc00")), "\xef\xbf\xbd");
    // U+DC7F is the last unit below the escapes; it would stand for byte 7F, which is ASCII and
    // never escaped.
    EXPECT_EQ(utf16ToUtf8(std::u16string(u"\xdc7f")), "\xef\xbf\xbd");
    EXPECT_EQ(utf16ToUtf8(std::u16string(u"\xd800")), "\xef\xbf\xbd");
}

TEST(Text, PrefixEndsAtACharacterBoundary) {
    const std::string text = "ab\u00e9\u266b\U0001F3B5";  // 1, 1, 2, 3 and 4 bytes
    // Indexed by max: at 3 the two-byte character in bytes 2 and 3 does not fit, so the prefix
    // stays at 2. The last entry covers a limit beyond the 11 bytes.
    const size_t ends[] = {0, 1, 2, 2, 4, 4, 4, 7, 7, 7, 7, 11, 11};
    for (size_t max = 0; max <= text.size() + 1; max++) {
        EXPECT_EQ(utf8Prefix(text, max).size(), ends[std::min(max, sizeof ends / sizeof ends[0] - 1)]) << max;
    }
    EXPECT_EQ(utf8Prefix("\xe9\xe9\xe9", 2), "\xe9\xe9");  // a stray byte is one character
    EXPECT_TRUE(isValidUtf8(text));
}

// A UTF-16 unit never needs more than three bytes: the buffer rule of the
// library objects (3 x units + 1) always suffices.
TEST(Text, NoUnitNeedsMoreThanThreeBytes) {
    std::u16string all;
    // The step of 97 also samples the surrogates; the last high one sampled is followed by a low
    // one, so a pair is covered too.
    for (char32_t u = 1; u < 0x10000; u += 97) all.push_back(char16_t(u));
    EXPECT_LE(utf16ToUtf8(all).size(), all.size() * 3);
}

}  // namespace
