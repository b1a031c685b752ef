// JSON text for the program's output and its JSON-lines load, lossless for
// texts that are not UTF-8.
//
// A library text is bytes: a file name from an old collection may hold a
// Latin-1 byte that is no UTF-8. jsonText writes such a byte b as the escape
// \udcXX (the lone unit U+DC00 + b, as platform/text.h maps it, and as other
// systems escape undecodable bytes of names); every valid character is written
// as it is. parseJsonText reads those escapes back into the bytes, so an
// exported track loads with its name byte for byte. Everything else is plain
// JSON; nothing here fails on any byte string.
#pragma once

#include <string>

#include "app/trackfields.h"

// j as JSON text: compact for indent -1, else one member a line indented by indent.
std::string jsonText(const ojson& j, int indent = -1);

// text as a JSON string (quotes included) appended to out, as jsonText writes
// a string.
void appendJsonString(std::string& out, std::string_view text);

// Parses text; throws ojson::parse_error as ojson::parse does.
ojson parseJsonText(const std::string& text);
