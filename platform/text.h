// UTF-8 <-> UTF-16 conversion for texts crossing the automation boundary.
//
// Both directions accept any input: a malformed sequence (bad lead byte, missing
// or unexpected continuation byte, overlong form, surrogate code point encoded in
// UTF-8, value above U+10FFFF, unpaired surrogate in UTF-16) becomes one U+FFFD
// per offending unit and conversion goes on with the next unit. Nothing throws
// except std::bad_alloc.
#pragma once

#include <string>
#include <string_view>

std::u16string utf8ToUtf16(std::string_view text);
std::string utf16ToUtf8(std::u16string_view text);
