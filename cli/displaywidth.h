// The width of UTF-8 text in the columns of a terminal: wide East Asian
// characters take two columns, combining marks, format characters (such as
// the zero-width joiner) and control characters none, everything else one.
// An invalid byte counts as one column (a terminal shows a replacement).
#pragma once

#include <string>
#include <string_view>

size_t displayWidth(std::string_view utf8);

// text followed by spaces up to width columns; text itself when wider.
std::string padToWidth(const std::string& text, size_t width);
