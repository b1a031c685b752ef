// The Unicode answers that need ICU, from a module of the program loaded at
// first use (libaudiolib-unicode.so), so that a command whose texts are plain
// ASCII never loads ICU. Callers take the ASCII cases themselves.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Case folding, compatibility decomposition without combining marks, case
// folding again (app/textfold.h). Throws std::runtime_error when the module or
// ICU's data cannot be loaded.
std::string unicodeFold(std::string_view utf8);

// Terminal columns of the text (cli/displaywidth.h); when the module cannot be
// loaded, one column per character.
size_t unicodeDisplayWidth(std::string_view utf8);

// The module's entry points: false / no answer when ICU fails.
extern "C" {
typedef bool (*audiolibUnicodeFoldEntry)(const char* utf8, size_t size, std::string* out);
typedef size_t (*audiolibUnicodeWidthEntry)(const char* utf8, size_t size);
}
