// UTF-8 <-> UTF-16 conversion for texts and file names crossing the automation
// boundary.
//
// Conversion is lossless for every byte string, so a file name that is not
// UTF-8 (a Latin-1 byte from an old collection) still names its file after a
// trip through UTF-16 and back:
//   UTF-8 -> UTF-16  each byte of a malformed sequence (bad lead byte, missing
//                    or unexpected continuation byte, overlong form, surrogate
//                    code point encoded in UTF-8, value above U+10FFFF) becomes
//                    the lone unit U+DC00 + byte (U+DC80 to U+DCFF), and
//                    conversion goes on with the next byte;
//   UTF-16 -> UTF-8  a lone unit U+DC80 to U+DCFF becomes its byte again; any
//                    other unpaired surrogate becomes U+FFFD.
// Valid UTF-8 and well-formed UTF-16 convert as usual. Nothing throws except
// std::bad_alloc.
#pragma once

#include <string>
#include <string_view>

std::u16string utf8ToUtf16(std::string_view text);
std::string utf16ToUtf8(std::u16string_view text);

// The length in bytes of the well-formed UTF-8 character at text[at]; 0 when
// the bytes there are not one (or at is past the end).
size_t utf8CharLength(std::string_view text, size_t at);

// True when text is well-formed UTF-8 (what utf8ToUtf16 converts without escapes).
bool isValidUtf8(std::string_view text);

// The longest prefix of text (valid UTF-8 or not) of at most maxBytes bytes
// that does not end inside a well-formed multi-byte sequence.
std::string_view utf8Prefix(std::string_view text, size_t maxBytes);
