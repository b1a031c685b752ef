#include "platform/dirlist.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

char foldAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool equalFolded(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (foldAscii(a[i]) != foldAscii(b[i])) return false;
    }
    return true;
}

}  // namespace

bool osNameEndsWith(std::string_view name, std::string_view ending) {
    const size_t n = ending.size();
    return name.size() >= n && equalFolded(name.data() + name.size() - n, ending.data(), n);
}

bool osNameMatches(const std::string& name, const std::string& pattern) {
    if (pattern == "*" || pattern == "*.*") return true;
    if (!pattern.empty() && pattern[0] == '*') return osNameEndsWith(name, std::string_view(pattern).substr(1));
    return name.size() == pattern.size() && equalFolded(name.data(), pattern.data(), name.size());
}

std::vector<osDirEntry> osListDirectory(const std::string& folder, const std::string& pattern, int* error) {
    std::vector<osDirEntry> entries;
    if (error != nullptr) *error = 0;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        if (error != nullptr) *error = errno;
        return entries;
    }
    // readdir yields nullptr both at the end and on an error; either way the
    // entries read so far are all there is to list.
    while (const dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (!osNameMatches(e->d_name, pattern)) continue;
        osDirEntry entry;
        entry.name = e->d_name;
        if (e->d_type == DT_DIR) {
            entry.isDirectory = true;
        } else if (e->d_type == DT_UNKNOWN) {
            // Some file systems do not fill d_type; lstat, not stat, so a link stays a link.
            struct stat st;
            const std::string path = folder + "/" + entry.name;
            entry.isDirectory = lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        entries.push_back(std::move(entry));
    }
    closedir(dir);
    std::sort(entries.begin(), entries.end(),
              [](const osDirEntry& a, const osDirEntry& b) { return a.name < b.name; });
    return entries;
}
