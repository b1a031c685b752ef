#include "app/check.h"

#include <cerrno>
#include <filesystem>

#include "app/error.h"
#include "app/libraryfile.h"
#include "app/programtables.h"
#include "app/session.h"
#include "library/module.h"
#include "library/lockwait.h"
#include "platform/file.h"

dbCheckReport checkLibrary(const std::string& explicitPath, int waitMilliseconds, const std::function<void()>& onWait) {
    const std::optional<std::string> path = libraryFilePath(explicitPath, processEnvironment());
    if (!path) throwFailed("no library file: give --db FILE or set AUDIOLIB_DB (no home folder is known)");
    std::error_code ec;
    // A configuration of segmented or striped files starts with '@'.
    const bool oneFile = (*path)[0] != '@';
    if (oneFile && !std::filesystem::exists(*path, ec)) throwFailed(noLibraryMessage(*path));
    // The check reads the file's bytes as they are: no writer may change them meanwhile.
    osFile shared;
    if (oneFile) {
        osFile::OpenOptions readOnly;
        readOnly.readOnly = true;
        LibraryLockWait wait(waitMilliseconds, onWait);
        for (;;) {
            const uint32_t rc = shared.open(path->c_str(), readOnly);
            if (rc == 0) break;
            if (rc == uint32_t(ENOENT)) throwFailed(noLibraryMessage(*path));
            if (rc != uint32_t(EWOULDBLOCK)) break;  // the check itself says what it cannot read
            if (!wait.pause()) throwFailed(libraryInUseMessage(*path, false));
        }
    }
    dbCheckReport report = dbCheckFile(path->c_str());
    // The program's own tables are checked against the library's records,
    // which the levels above have vouched for.
    if (report.sound() && oneFile) {
        Session s(*path, LibraryAccess::read, waitMilliseconds, onWait);
        s.library();
        try {
            for (dbCheckProblem& p : checkProgramTables()) report.problems.push_back(std::move(p));
        } catch (const dbException& e) {
            libraryReportEngineError(e);
            report.problems.push_back({"the program's tables cannot be read", "tblPlayListEntry"});
        }
    }
    return report;
}
