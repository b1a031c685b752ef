#include "app/check.h"

#include <filesystem>

#include "app/error.h"
#include "app/libraryfile.h"

dbCheckReport checkLibrary(const std::string& explicitPath) {
    const std::optional<std::string> path = libraryFilePath(explicitPath, processEnvironment());
    if (!path) throwFailed("no library file: give --db FILE or set AUDIOLIB_DB (no home folder is known)");
    std::error_code ec;
    // A configuration of segmented or striped files starts with '@'.
    if ((*path)[0] != '@' && !std::filesystem::exists(*path, ec)) throwFailed("there is no library " + *path);
    if (libraryInUse(*path)) {
        throwFailed("the library " + *path +
                    " is in use: another audiolib is changing it; try again when it has finished");
    }
    return dbCheckFile(path->c_str());
}
