// What the program adds to a query error: the nearest field name for a slip,
// and the caret under the position for a terminal.
#include "cli/queryhints.h"

#include <gtest/gtest.h>

namespace {

QueryProblem problem(const std::string& condition, int position) {
    return {condition, "Field not found in position " + std::to_string(position), position};
}

TEST(QueryHints, AFieldNotFoundSuggestsTheNearestName) {
    const struct {
        const char* condition;
        int position;
        const char* hint;  // part of the hint
    } cases[] = {
        {"Yaer = 1", 0, "there is no field Yaer: did you mean Year?"},
        {"Year = 1 and Titel = 'x'", 13, "did you mean Title?"},
        {"Durration > 1000", 0, "did you mean Duration?"},
        {"OrignalArtst = 'x'", 0, "did you mean OriginalArtist?"},  // two edits in a long name
        {"Album.Nmae = 'x'", 6, "did you mean Name?"},
        {"Album.Year = 1", 6, "audiolib help query"},  // a name record has no Year
        {"Frobnicate = 1", 0, "audiolib help query"},
        {"Yr = 1", 0, "audiolib help query"},  // two edits in a short name are no slip
    };
    for (const auto& c : cases) {
        const std::string hint = queryHint(problem(c.condition, c.position));
        EXPECT_NE(hint.find(c.hint), std::string::npos) << c.condition << ": " << hint;
    }
}

TEST(QueryHints, TheCaretStandsUnderThePosition) {
    EXPECT_EQ(queryCaret(problem("Yaer = 1", 0)), "  Yaer = 1\n  ^\n");
    EXPECT_EQ(queryCaret(problem("Year = 1 and Foo = 2", 13)), "  Year = 1 and Foo = 2\n               ^\n");
    // Columns, not bytes: each of the two wide characters takes two.
    const std::string wide = "Title = '東京' and Yaer = 1";
    EXPECT_EQ(queryCaret(problem(wide, int(wide.find("Yaer")))),
              "  " + wide + "\n  " + std::string(19, ' ') + "^\n");
    // Past the end (an unterminated literal), and no position at all.
    EXPECT_EQ(queryCaret(problem("Title = 'abc", 12)), "  Title = 'abc\n              ^\n");
    EXPECT_EQ(queryCaret(problem("Title = 'abc", -1)), "");
}

}  // namespace
