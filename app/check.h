// The whole-file integrity check of the library file, read only, then the
// check of the program's own tables (app/programtables.h) against the tracks.
#pragma once

#include <functional>
#include <string>

#include "app/session.h"

#include "engine/index/filecheck.h"

// Checks the library file named by explicitPath (or the default library),
// holding a shared lock on it meanwhile: readers run beside the check, a
// writer waits for it, and it waits (as a reader opens) for a writer to end.
// failed: no library file is known, there is none, or another process is
// changing it still after the wait. A damaged file is no error: the report
// says what is wrong.
dbCheckReport checkLibrary(const std::string& explicitPath,
                           int waitMilliseconds = defaultLibraryWaitMilliseconds,
                           const std::function<void()>& onWait = {});
