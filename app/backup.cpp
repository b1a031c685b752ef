#include "app/backup.h"

#include <filesystem>

#include "app/error.h"
#include "library/module.h"

namespace {

uint64_t fileSize(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : uint64_t(size);
}

void requireOneFile(const std::string& path, const char* what) {
    if (!path.empty() && path[0] == '@') throwFailed(std::string(what) + " works on a library of one file, not a configuration of several");
}

CopySizes copyTo(Session& s, const std::string& target, const dbCopyProgress& progress) {
    s.library();  // opens the library and takes its lock
    CopySizes sizes;
    sizes.before = fileSize(s.path());
    const dbCopyResult r = dbBackupDatabase(libraryDatabase, target, progress);
    s.check();
    if (!r.ok()) throwFailed(r.message);
    sizes.after = r.size;
    return sizes;
}

}  // namespace

CopySizes backupLibrary(Session& s, const std::string& target, const dbCopyProgress& progress) {
    requireOneFile(s.path(), "backup");
    std::error_code ec;
    if (std::filesystem::equivalent(s.path(), target, ec)) throwUsage("the backup cannot replace the library itself");
    if (target.empty()) throwUsage("the backup needs a file name");
    return copyTo(s, target, progress);
}

CopySizes compactLibrary(Session& s, const dbCopyProgress& progress) {
    requireOneFile(s.path(), "compact");
    // The writing open repairs the program's tables after another program's
    // change; committed first, the repair is part of the copy instead of
    // leaving changes that stop it.
    s.library();
    s.commit();
    // The rename replaces the file while this process holds it exclusively:
    // openers waiting for it find the new file once they hold its lock. A
    // library reached through a symbolic link is replaced where it lies: a
    // rename over the link would put the copy in the link's place and leave
    // the file it names as it was.
    std::error_code ec;
    const std::filesystem::path file = std::filesystem::canonical(s.path(), ec);
    return copyTo(s, ec ? s.path() : file.string(), progress);
}
