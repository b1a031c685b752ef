// Folding for searches, on the scripts a library holds.
#include <gtest/gtest.h>

#include "app/textfold.h"

namespace {

TEST(SearchFolding, CaseAndAccentsFoldAcrossScripts) {
    const struct {
        const char* text;
        const char* folded;
    } cases[] = {
        {"Night DRIVE", "night drive"},
        {"Été à Paris", "ete a paris"},
        {"ÉTÉ", "ete"},
        {"Crème Brûlée Ñandú", "creme brulee nandu"},
        {"Straße", "strasse"},          // ß folds to two letters: the text grows
        {"İstanbul", "istanbul"},       // İ folds to i + U+0307, whose mark goes
        {"ΣΟΦΊΑ σοφία", "σοφια σοφια"},  // Greek capitals and tonos
        {"Ὀδυσσεύς", "οδυσσευσ"},        // a final sigma folds like any sigma
        {"Чайковский ЁЛКА", "чаиковскии елка"},
        {"東京の夜", "東京の夜"},            // no case, nothing to strip
        {"ＡＢＣ１２", "abc12"},           // full width letters and digits
        {"ﬁne", "fine"},                // the ligature decomposes
        {"", ""},
        {"a\xff" "b", "a\xef\xbf\xbd" "b"},  // an invalid byte becomes U+FFFD
    };
    for (const auto& c : cases) EXPECT_EQ(foldForSearch(c.text), c.folded) << c.text;
}

TEST(SearchFolding, EveryWordMustBePartOfSomeText) {
    const std::vector<std::string> texts = {foldForSearch("Été à Paris"), foldForSearch("Élan Trio"),
                                            foldForSearch("Straße der Lieder"), foldForSearch("東京の夜")};
    const struct {
        std::vector<std::string> words;
        bool matches;
    } cases[] = {
        {{"ete"}, true},
        {{"PARIS", "élan"}, true},       // two words, two texts
        {{"paris", "nowhere"}, false},   // one word missing is no match
        {{"STRASSE"}, true},
        {{"straße"}, true},
        {{"rio"}, true},                 // part of a word
        {{"東京"}, true},
        {{"京都"}, false},
        {{"a p"}, true},                 // a word with a space is matched as it stands
        {{}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SearchWords(c.words).matchesFolded(texts), c.matches) << testing::PrintToString(c.words);
    }
}

}  // namespace
