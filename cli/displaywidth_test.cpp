// Display widths of table cells, on the scripts a library holds.
#include <gtest/gtest.h>

#include "cli/displaywidth.h"

namespace {

TEST(DisplayWidth, WideCombiningAndInvisibleCharacters) {
    const struct {
        const char* text;
        size_t width;
    } cases[] = {
        {"abc", 3},
        {"Été", 3},
        {"E\xcc\x81t\xc3\xa9", 3},  // E + combining acute, t, é
        {"東京の夜", 8},
        {"ＡＢ", 4},
        {"한국어", 6},
        {"Ronds de fumée ♫", 16},  // ♫ is narrow
        {"a\xe2\x80\x8d" "b", 2},   // zero-width joiner
        {"a\xff", 2},
        {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(displayWidth(c.text), c.width) << c.text;
    EXPECT_EQ(padToWidth("東京", 6), "東京  ");
    EXPECT_EQ(padToWidth("東京", 3), "東京");
}

}  // namespace
