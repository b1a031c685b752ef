// The guide to the query language (docs/query.md), built into the program so
// `audiolib help query` prints the guide of the program's own version.
#pragma once

#include <string_view>

std::string_view queryGuideText();
