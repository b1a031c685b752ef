/*
 * Converts text between UTF-8 and UTF-16 so that bytes which are not UTF-8 survive the round trip
 * as lone low surrogates. decodeUtf8 alone decides what is well-formed; conversion, length,
 * validation and prefix cutting ask it, so they agree on where a character ends. When it reports
 * 0, the walking functions either step over one byte or stop. No state is kept between calls.
 */
#include "platform/text.h"

#include <cstdint>

namespace {

constexpr char32_t replacementChar = 0xFFFD;

// Expects a code point up to U+10FFFF and checks nothing itself. U+20AC takes the three-byte
// branch: 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C give E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// U+1F3B5 leaves 0xF3B5 after the subtraction; its upper bits 0x3C and lower ten bits 0x3B5 give
// the pair D83C DFB5.
void appendUtf16(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
    } else {
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 | (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
    }
}

// The length of the well-formed UTF-8 sequence at text[i] and its code point;
// 0 when the bytes there are not one.
size_t decodeUtf8(std::string_view text, size_t i, char32_t& c) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b < 0x80) {
        c = b;
        return 1;
    }
    size_t len;
    // Rejects overlong forms: C0 AF decodes to 0x2F, below the two-byte minimum 0x80.
    char32_t minimum;
    if ((b & 0xE0) == 0xC0) {
        len = 2; c = b & 0x1F; minimum = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        len = 3; c = b & 0x0F; minimum = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        len = 4; c = b & 0x07; minimum = 0x10000;
    } else {
        return 0;  // continuation byte or 0xF8..0xFF as lead
    }
    // Must come before the loop, which reads text[i + 1] to text[i + len - 1] unchecked.
    if (i + len > text.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        const auto cb = static_cast<uint8_t>(text[i + k]);
        if ((cb & 0xC0) != 0x80) return 0;
        c = (c << 6) | (cb & 0x3F);
    }
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    return len;
}

constexpr char16_t escapeBase = 0xDC00;  // a byte b that is not UTF-8 becomes U+DC00 + b (b >= 0x80)

}  // namespace

std::u16string utf8ToUtf16(std::string_view text) {
    std::u16string out;
    // Enough without regrowth: no input byte yields more than one unit (four bytes make two).
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        char32_t c = 0;
        const size_t len = decodeUtf8(text, i, c);
        if (len == 0) {
            out.push_back(static_cast<char16_t>(escapeBase + static_cast<uint8_t>(text[i])));
            // Only the one byte is skipped, so E9 C3 A9 becomes DCE9 and then a proper U+00E9.
            ++i;
        } else {
            appendUtf16(out, c);
            i += len;
        }
    }
    return out;
}

std::string utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size() * 3);
    const size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
        const char16_t u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            // A high surrogate claims the next low one even in the escape range: D800 DC80 is
            // U+10080, not an escaped byte 80.
            if (i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
                const char32_t c = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00);
                appendUtf8(out, c);
                ++i;
            } else {
                appendUtf8(out, replacementChar);
            }
        } else if (u >= escapeBase + 0x80 && u <= 0xDCFF) {
            out.push_back(static_cast<char>(u - escapeBase));
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            appendUtf8(out, replacementChar);
        } else {
            appendUtf8(out, u);
        }
    }
    return out;
}

size_t utf8CharLength(std::string_view text, size_t at) {
    if (at >= text.size()) return 0;
    char32_t c = 0;
    return decodeUtf8(text, at, c);
}

bool isValidUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        char32_t c = 0;
        const size_t len = decodeUtf8(text, i, c);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string_view utf8Prefix(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    size_t i = 0;
    while (i < maxBytes) {
        char32_t c = 0;
        const size_t len = decodeUtf8(text, i, c);
        // decodeUtf8 sees the whole text, not just maxBytes of it, so a sequence crossing the
        // limit is recognised and left out whole.
        const size_t step = len == 0 ? 1 : len;
        if (i + step > maxBytes) break;
        i += step;
    }
    return text.substr(0, i);
}
