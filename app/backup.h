// Copies of the library file: a backup beside other readers, and the
// compaction that replaces the library by its copy.
//
// Both copy the last committed state through the engine (engine/storage/
// backup.h): every record keeps its Id, and the copy holds no free space.
// The copy is made under a temporary name and renamed into place only once
// it is flushed, so a crash leaves the old file or the new one; a leftover
// temporary file is replaced by the next run.
#pragma once

#include <cstdint>
#include <string>

#include "app/session.h"
#include "engine/storage/backup.h"

struct CopySizes {
    uint64_t before = 0;  // bytes of the library file
    uint64_t after = 0;   // bytes of the copy
};

// Copies the library (opened read-only: other readers may hold it; a writer
// makes it wait, or fail as in use) to target, replacing target.
// REQUIRES: s was made with LibraryAccess::read.
CopySizes backupLibrary(Session& s, const std::string& target, const dbCopyProgress& progress = {});

// Replaces the library by its copy while holding it exclusively.
// REQUIRES: s was made with LibraryAccess::change.
CopySizes compactLibrary(Session& s, const dbCopyProgress& progress = {});
