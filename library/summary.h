// Whole-library figures read from what they need: the record counts of the
// five tables from their chains, and the tracks' total duration from the
// Duration field of each stored track, never unpacking a whole track.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct LibrarySummary {
    int32_t tracks = 0, albums = 0, artists = 0, genres = 0, playlists = 0;
    int64_t duration = 0;  // milliseconds, the sum over every track
};

// The figures of the open library; empty when none is open or the engine
// reported an error (a damaged record or chain), which is then the last error.
// Leaves no cursor selected.
std::optional<LibrarySummary> librarySummary();

// Bytes of the library file named path (as DBOpen takes it): for a
// configuration ("@" and its file's name), the sum of its segment or stripe
// files. A file that cannot be read counts 0.
uint64_t libraryFileSize(const std::string& path);
