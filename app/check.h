// The whole-file integrity check of the library file, read only.
#pragma once

#include <string>

#include "engine/index/filecheck.h"

// Checks the library file named by explicitPath (or the default library).
// failed: no library file is known, there is none, or another process is
// changing it. A damaged file is no error: the report says what is wrong.
dbCheckReport checkLibrary(const std::string& explicitPath);
