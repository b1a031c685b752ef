// The layout of the plain listings.
#include "cli/alignedtable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/command.h"

namespace {

TEST(AlignedTable, PadsEveryColumnButARowsLastAndEndsLinesWithoutBlanks) {
    using Rows = std::vector<std::vector<std::string>>;
    const struct {
        Rows rows;
        const char* text;
    } cases[] = {
        {{}, ""},
        {{{"7", "a"}, {"1234", "bb"}}, "7     a\n1234  bb\n"},
        // A short row's last cell counts for its column's width all the same.
        {{{"1", "xyz"}, {"22", "b", "c"}}, "1   xyz\n22  b    c\n"},
        // Blanks that end a line go, the padding before an empty last cell too.
        {{{"1", "tail  "}, {"10", ""}, {"  ", ""}}, "1   tail\n10\n\n"},
        // Widths are display columns: a wide character takes two.
        {{{"東京", "x"}, {"abc", "y"}, {"é", "z"}}, "東京  x\nabc   y\né     z\n"},
        {{{"only"}}, "only\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(alignedRows(c.rows), c.text);
        // The output in small pieces gives the same.
        AlignedTable t;
        for (const auto& row : c.rows) {
            for (const std::string& cell : row) t.cell(cell);
            t.endRow();
        }
        std::string pieces;
        t.render([&](const std::string& piece) { pieces += piece; }, 4);
        EXPECT_EQ(pieces, c.text);
    }
    // A cell viewed in nothing (a track without a name) is an empty one;
    // numbers go in decimal.
    AlignedTable t;
    t.cell(std::string_view());
    t.cell(int64_t(-12));
    t.endRow();
    t.cell("abc");
    t.cell(int64_t(7));
    t.endRow();
    EXPECT_EQ(t.text(), "     -12\nabc  7\n");
}

}  // namespace
