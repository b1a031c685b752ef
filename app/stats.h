// Counts, size and total duration of the library.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "app/session.h"

struct LibraryStats {
    int32_t tracks = 0, albums = 0, artists = 0, genres = 0, playlists = 0;
    uint64_t fileSize = 0;  // bytes of the library file (of all its files for a configuration)
    int64_t duration = 0;   // milliseconds, all tracks
};

LibraryStats libraryStats(Session& s);

// How the tracks spread: per genre name ("" for a track with none) and per
// year (0 for a track with none).
struct TrackSpread {
    std::map<std::string, int32_t> perGenre;
    std::map<int32_t, int32_t> perYear;
};

TrackSpread trackSpread(Session& s);
