/*
 * Folds texts to a comparable form, by a short path for pure ASCII and by unicodeFold for the
 * rest, and looks for folded words as plain substrings.
 */
#include "app/textfold.h"

#include "app/unicode.h"

namespace {

bool isAscii(std::string_view text) {
    // Read as unsigned, since a signed char would make bytes from 0x80 up negative and let them
    // pass as ASCII.
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

// Most texts of a library are plain ASCII, where folding is lower-casing and
// decomposition changes nothing.
std::string foldAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

std::string foldForSearch(std::string_view utf8) {
    if (isAscii(utf8)) return foldAscii(utf8);
    return unicodeFold(utf8);
}

SearchWords::SearchWords(const std::vector<std::string>& words) {
    for (const std::string& w : words) folded_.push_back(foldForSearch(w));
}

bool SearchWords::matchesFolded(const std::vector<std::string>& foldedTexts) const {
    for (const std::string& word : folded_) {
        bool found = false;
        // Each word searches all texts afresh, so different words may be found in different texts.
        for (const std::string& text : foldedTexts) {
            if (text.find(word) != std::string::npos) {
                found = true;
                break;
            }
        }
        if (!found) return false;
    }
    return true;
}
