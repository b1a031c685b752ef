#include "app/textfold.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <stdexcept>

namespace {

bool isAscii(std::string_view text) {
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

const icu::Normalizer2& decomposition() {
    static const icu::Normalizer2* nfkd = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* n = icu::Normalizer2::getNFKDInstance(status);
        if (U_FAILURE(status) || n == nullptr) throw std::runtime_error("the Unicode data of ICU cannot be loaded");
        return n;
    }();
    return *nfkd;
}

}  // namespace

std::string foldForSearch(std::string_view utf8) {
    if (isAscii(utf8)) return foldAscii(utf8);
    icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    // Folding first turns İ into i and U+0307, whose mark then goes with the
    // other marks; the second folding catches what decomposition uncovers
    // (a compatibility character such as ℌ decomposes to a capital).
    text.foldCase(U_FOLD_CASE_DEFAULT);
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString decomposed = decomposition().normalize(text, status);
    if (U_FAILURE(status)) throw std::runtime_error("a text cannot be decomposed for searching");
    icu::UnicodeString bare;
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        i += U16_LENGTH(c);
        const int8_t type = u_charType(c);
        if (type != U_NON_SPACING_MARK && type != U_ENCLOSING_MARK) bare.append(c);
    }
    bare.foldCase(U_FOLD_CASE_DEFAULT);
    std::string out;
    bare.toUTF8String(out);
    return out;
}

SearchWords::SearchWords(const std::vector<std::string>& words) {
    for (const std::string& w : words) folded_.push_back(foldForSearch(w));
}

bool SearchWords::matchesFolded(const std::vector<std::string>& foldedTexts) const {
    for (const std::string& word : folded_) {
        bool found = false;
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
