/*
 * Checks that entered keywords come back from the name table with their own codes, that only the
 * lower-case spelling is reserved, and that other words stay ordinary names.
 */
#include "engine/query/keywords.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace {

TEST(Keywords, ReturnTheirCodesAndOnlyInLowerCase) {
    dbNameTable table;
    enterQueryKeywords(table);
    enterQueryKeywords(table);  // a second set-up changes nothing
    std::set<int> codes;
    for (unsigned i = 0; i < dbKeywordCount; i++) {
        std::string text = dbKeywords[i].text;
        // lookup redirects the pointer it is given to the table's text, so it gets a variable of
        // its own.
        const char* name = text.c_str();
        EXPECT_EQ(table.lookup(name, tknName, true), dbKeywords[i].code) << text;
        EXPECT_EQ(name, dbKeywords[i].text) << "keywords are entered without copying";
        codes.insert(dbKeywords[i].code);

        std::transform(text.begin(), text.end(), text.begin(), ::toupper);
        const char* upper = text.c_str();
        EXPECT_EQ(table.lookup(upper, tknName, true), tknName) << text;
    }
    // No duplicates, a least code of 1 and a greatest of tknLastKeyword together mean the codes
    // fill 1 to 38.
    EXPECT_EQ(codes.size(), dbKeywordCount);
    EXPECT_EQ(*codes.begin(), 1);
    EXPECT_EQ(*codes.rbegin(), tknLastKeyword);
    for (const char* word : {"next", "previous", "Name"}) {
        const char* name = word;
        EXPECT_EQ(table.lookup(name, tknName, true), tknName) << word;
    }
}

}  // namespace
