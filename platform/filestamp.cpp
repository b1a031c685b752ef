/*
 * Turns stat results into stamps that can be compared to see whether a file changed. Both entry
 * points share stampOf, so a stamp from one equals a stamp from the other for an unchanged file.
 */
#include "platform/filestamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

osFileStamp stampOf(const struct stat& st) {
    // Seconds are widened before the multiplication: 2 s and 5 ns give 2000000005.
    return {int64_t(st.st_size), int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, int64_t(st.st_ino)};
}

}  // namespace

int osStampFile(const std::string& path, osFileStamp& stamp) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno;
    stamp = stampOf(st);
    return 0;
}

void osStampFiles(const std::string& folder, const std::vector<std::string>& names, std::vector<osFileStamp>& stamps,
                  std::vector<int>& errors) {
    stamps.assign(names.size(), osFileStamp{});
    errors.assign(names.size(), 0);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Saved at once, since later calls may change errno.
    const int openError = dir < 0 ? errno : 0;
    for (size_t i = 0; i < names.size(); i++) {
        struct stat st {};
        if (dir < 0) {
            errors[i] = openError;
        } else if (::fstatat(dir, names[i].c_str(), &st, 0) != 0) {
            errors[i] = errno;
        } else {
            stamps[i] = stampOf(st);
        }
    }
    if (dir >= 0) ::close(dir);
}
