// Importing audio files and folders into the library.
//
// Every path is checked before the library is touched (failed: "no such file
// or folder"); folders are imported by the library's folder import, files one
// by one. The whole import commits once at its end.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/session.h"

// What an import tells while it runs, on the library's thread. Any may be empty.
struct ImportEvents {
    // Before the first file: how many files the paths hold that may be imported.
    std::function<void(long candidates)> started;
    // After every track the import inserted.
    std::function<void()> imported;
    // A file given by name that is no audio file (the import goes on).
    std::function<void(const std::string& path)> notImported;
};

struct ImportSummary {
    long imported = 0;
    std::vector<std::string> notImported;  // files given by name that are no audio files
    // The library after the import.
    int32_t tracks = 0, albums = 0, artists = 0, genres = 0;
};

ImportSummary importPaths(Session& s, const std::vector<std::string>& paths, bool recursive,
                          const ImportEvents& events = {});

// Files of folder (and, when recursive, of the folders below) whose names the
// folder import takes.
long countImportCandidates(const std::string& folder, bool recursive);

// An absolute, lexically normal form without a trailing slash, so one file is
// stored under one name however it was given.
std::string normalPath(const std::string& path);
