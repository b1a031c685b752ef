// Bringing the library up to date with its folders: new files imported,
// changed ones read again into their own tracks, moved ones followed, the
// tracks of deleted ones removed, unchanged ones not opened (app/filescan.h).
//
// Paths are checked before the library is touched (failed: "no such file or
// folder"); without paths, the folders the library's tracks live in are
// walked, and one of them that is not there (a missing mount) is told and
// loses nothing. One transaction: committed at the end, or rolled back for a
// dry run, which tells what an update would change.
#pragma once

#include <string>
#include <vector>

#include "app/filescan.h"

struct UpdateOptions {
    std::vector<std::string> extensions = allExtensions();
    int jobs = 1;
    bool dryRun = false;
};

struct UpdateSummary {
    ScanResult scan;
    std::vector<std::string> folders;  // the folders walked
    // The library after the update (or, for a dry run, as it would be).
    int32_t tracks = 0, albums = 0, artists = 0, genres = 0;
};

UpdateSummary updateLibrary(Session& s, const std::vector<std::string>& paths, const UpdateOptions& options = {},
                            const ImportEvents& events = {});

// The outermost of the folders tracks live in (a folder below another is
// walked with it), in byte order; only absolute ones.
std::vector<std::string> trackFolders(Session& s);
