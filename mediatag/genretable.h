// The fixed table of genre names, indexed by genre number (0 to 147).
//
// The table is shared by the media-information component (which maps a file's
// genre to its number) and the library (which files a track under the name of
// its number). Entry 99 is "Acoustic " with a trailing blank and entry 140 is
// "Contemporary C": stored libraries hold these names, so they are kept as they are.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

inline constexpr int genreCount = 148;
inline constexpr int16_t genreNone = 255;   // the number for "no genre" or "a genre not in the table"
inline constexpr int genreOther = 12;       // "Other"

extern const std::array<std::string_view, genreCount> genreNames;

// The number of the entry equal to name, byte for byte; genreNone when there is none.
int16_t genreNumberOf(std::string_view name);

// The name a track of genre number is filed under: its table entry, or "Other"
// for a number outside 0 to 147.
std::string_view genreNameOf(int32_t number);
