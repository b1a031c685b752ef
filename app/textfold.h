// Texts made comparable for searching by words: Unicode case folding, then
// compatibility decomposition with every combining mark dropped, so "Été",
// "ete" and "ÉTÉ" fold alike, "Straße" folds like "strasse", "İstanbul" like
// "istanbul", "ΣΟΦΊΑ" like "σοφια" and a full-width "ＡＢＣ" like "abc". The
// folded text is UTF-8 and may be longer or shorter than the original.
// Invalid UTF-8 folds to U+FFFD in its place. Nothing here throws but
// std::bad_alloc.
#pragma once

#include <string>
#include <string_view>
#include <vector>

std::string foldForSearch(std::string_view utf8);

// Words a user typed, each folded once; a text set matches when every word
// occurs in some text of the set (texts folded with foldForSearch).
class SearchWords {
public:
    explicit SearchWords(const std::vector<std::string>& words);
    // True when every word is part of some text; true for no words.
    bool matchesFolded(const std::vector<std::string>& foldedTexts) const;
    const std::vector<std::string>& folded() const { return folded_; }

private:
    std::vector<std::string> folded_;
};
