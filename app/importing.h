// Importing audio files and folders into the library.
//
// Every path is checked before the library is touched (failed: "no such file
// or folder"); folders are walked as the library's folder import walks them,
// with the extensions chosen (by default every kind the media component
// reads: the classic five first), files named by path whatever their
// extension. A file already in the library and unchanged since it was read is
// not opened; a changed one is read again into its own track, which keeps its
// id and what its user gave it (app/filescan.h). Every file the import leaves
// out is told, with the reason. The whole import commits once at its end.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/session.h"
#include "mediatag/audiokinds.h"

struct ImportOptions {
    bool recursive = false;
    // Tried in each folder, in this order ("*" + extension).
    std::vector<std::string> extensions = allExtensions();
    // Worker threads that read the files' media information ahead of the
    // library's thread, which inserts the tracks in the walk's order: the
    // library made, ids included, is the one a single thread makes. 1: the
    // library's own folder import, reading on the library's thread.
    int jobs = 1;
    // Read every file again, changed or not.
    bool force = false;
};

// A file or folder the import left out, and why.
struct LeftOut {
    enum Reason { notAudio, damaged, unreadable, nameTooLong, folderUnreadable };
    Reason reason;
    std::string path;  // the name's bytes (UTF-8, or whatever the file system holds)
    int error = 0;     // the system's error code for folderUnreadable
};

// "not audio", "damaged", "unreadable", "name too long", "folder unreadable".
const char* leftOutReasonText(LeftOut::Reason reason);

// What an import tells while it runs, on the library's thread. Any may be empty.
struct ImportEvents {
    // Before the first file: how many files the paths hold that may be imported.
    std::function<void(long candidates)> started;
    // After every candidate file, imported or left out.
    std::function<void()> done;
    // A file or folder left out (after done, for a file).
    std::function<void(const LeftOut&)> leftOut;
};

struct ImportSummary {
    long imported = 0;   // files read into tracks: new ones and changed ones
    long changed = 0;    // of those, files read again into their own tracks
    long unchanged = 0;  // files in the library as they are on disk
    std::vector<LeftOut> leftOut;  // in the order the import met them
    // The library after the import.
    int32_t tracks = 0, albums = 0, artists = 0, genres = 0;
};

ImportSummary importPaths(Session& s, const std::vector<std::string>& paths, const ImportOptions& options = {},
                          const ImportEvents& events = {});

// An absolute, lexically normal form without a trailing slash, so one file is
// stored under one name however it was given.
std::string normalPath(const std::string& path);
