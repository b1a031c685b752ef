// libaudiolib-unicode.so: the program's use of ICU, behind two C entry points
// (app/unicode.h). Only they are exported.
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstddef>
#include <string>

#include "app/unicode.h"

namespace {

const icu::Normalizer2* decomposition() {
    static const icu::Normalizer2* nfkd = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* n = icu::Normalizer2::getNFKDInstance(status);
        return U_FAILURE(status) ? nullptr : n;
    }();
    return nfkd;
}

size_t codePointWidth(UChar32 c) {
    if (c < 0) return 1;
    if (c < 0x7F) return c >= 0x20 ? 1 : 0;
    switch (u_charType(c)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_FORMAT_CHAR:
    case U_CONTROL_CHAR:
        return 0;
    default:
        break;
    }
    // Hangul medial vowels and final consonants join the syllable before them.
    if (c >= 0x1160 && c <= 0x11FF) return 0;
    const auto eaw = static_cast<UEastAsianWidth>(u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH));
    return eaw == U_EA_WIDE || eaw == U_EA_FULLWIDTH ? 2 : 1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) bool audiolibUnicodeFold(const char* utf8, size_t size,
                                                                           std::string* out) {
    try {
        const icu::Normalizer2* nfkd = decomposition();
        if (nfkd == nullptr) return false;
        icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8, static_cast<int32_t>(size)));
        // Folding first turns İ into i and U+0307, whose mark then goes with the
        // other marks; the second folding catches what decomposition uncovers
        // (a compatibility character such as ℌ decomposes to a capital).
        text.foldCase(U_FOLD_CASE_DEFAULT);
        UErrorCode status = U_ZERO_ERROR;
        const icu::UnicodeString decomposed = nfkd->normalize(text, status);
        if (U_FAILURE(status)) return false;
        icu::UnicodeString bare;
        for (int32_t i = 0; i < decomposed.length();) {
            const UChar32 c = decomposed.char32At(i);
            i += U16_LENGTH(c);
            const int8_t type = u_charType(c);
            if (type != U_NON_SPACING_MARK && type != U_ENCLOSING_MARK) bare.append(c);
        }
        bare.foldCase(U_FOLD_CASE_DEFAULT);
        out->clear();
        bare.toUTF8String(*out);
        return true;
    } catch (...) {
        return false;
    }
}

extern "C" __attribute__((visibility("default"))) size_t audiolibUnicodeWidth(const char* utf8, size_t size) {
    size_t width = 0;
    const auto* s = reinterpret_cast<const uint8_t*>(utf8);
    const int32_t length = static_cast<int32_t>(size);
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        width += codePointWidth(c);
    }
    return width;
}
