// audiolib check: the whole-file integrity check of the library file.
#pragma once

#include <string>

// Checks the library file named by explicitPath (or the default library) read
// only: prints one line per problem ("where: what") and a last verdict line on
// the standard output, or one JSON object with json. Notes (levels that could
// not be checked) go to the standard error stream. Returns exitOk when the
// file is sound, exitFailed when it is not or cannot be read.
int checkLibraryCommand(const std::string& explicitPath, bool json);
