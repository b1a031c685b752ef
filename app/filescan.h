// Bringing the library's tracks in line with files on disk, opening only the
// files that changed: what `import` and `update` share.
//
// Each file met is compared with the state stored when it was last read
// (app/programtables.h): a file whose size, modification time and inode equal
// the stored ones is not opened. A new file is read into a new track; a
// changed one is read again into its own track, which keeps its id and what
// its user gave it (Rating, Protected, PlayCount, playlists). A track without
// a stored state (a library written before the states, or by a host) has its
// file read again, once.
//
// With removeGone (update) the scan also finds the tracks of files that are
// no longer there, under the folders it walked and could read: a file that
// turns up elsewhere in the walk with the same inode and size, or with the
// same size, modification time and audio (moved to another file system, where
// it got a new inode), keeps its track under its new name; the others'
// tracks are removed. A folder that cannot be read, or a walked folder that
// is not there (a missing mount is not an empty folder), loses nothing.
//
// Works in the session's transaction and leaves committing to its caller
// (finishScan).
// May throw AppError (the engine failed).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/importing.h"

struct ScanTarget {
    std::string path;  // a normal path (normalPath)
    bool folder;       // walked as the folder import walks; a file is taken whatever its name
};

// The targets of paths named by a user, in their order: each must exist
// (failed "no such file or folder: PATH" otherwise).
std::vector<ScanTarget> scanTargets(const std::vector<std::string>& paths);

struct ScanRequest {
    std::vector<ScanTarget> targets;  // in this order
    bool recursive = false;
    std::vector<std::string> extensions = allExtensions();
    int jobs = 1;  // as ImportOptions::jobs
    bool force = false;       // read every file, changed or not
    bool removeGone = false;  // find moved files and remove the tracks of gone ones
};

struct ScanChange {
    enum Kind { added, changed, moved, removed };
    Kind kind;
    int32_t track = 0;
    std::string path;  // the file (for moved: its new name)
    std::string from;  // moved: the old name
};

struct ScanResult {
    long added = 0, changed = 0, moved = 0, removed = 0;
    // Met and found as stored: not opened, or read again with nothing new.
    long unchanged = 0;
    std::vector<ScanChange> changes;  // in the order they were made
    std::vector<LeftOut> leftOut;     // in the order they were met
    bool wrote = false;               // anything was written (a state, a track): there is something to commit
};

// events.started gets the number of files that will be read, events.done is
// called after each of them.
ScanResult scanFiles(Session& s, const ScanRequest& request, const ImportEvents& events = {});

// Commits what the scan wrote, and what the session's open repaired; a scan
// that wrote nothing ends its transaction without a commit. Rolls back when
// the commit throws, and rethrows.
void finishScan(Session& s, const ScanResult& result);

// "new", "changed", "moved", "removed".
const char* scanChangeText(ScanChange::Kind kind);
