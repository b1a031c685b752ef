// Directory listing with the wildcard patterns the folder import uses.
//
// A pattern is "*.*" or "*" (every entry), "*" followed by a literal ending
// such as "*.mp3" (names that end in it, ASCII letters compared without regard
// to case, so "SONG.MP3" matches), or a literal name compared the same way.
// "." and ".." are never listed: they name the folder itself and its parent.
//
// Entries come in byte order of their names, so a walk over them is the same
// on every run whatever order the file system keeps. An entry is a directory
// only when it is one itself: a symbolic link is never reported as a
// directory, even when it leads to one, so a walk that descends only into
// directories cannot be sent round a loop of links.
//
// Nothing throws except std::bad_alloc.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct osDirEntry {
    std::string name;          // the entry's name within its folder, no separator
    bool isDirectory = false;  // a real directory, not a link to one
};

// The entries of folder whose names match pattern. Empty when folder does not
// exist, is not a directory or cannot be read; then *error (when given) is the
// system's error code, otherwise 0.
std::vector<osDirEntry> osListDirectory(const std::string& folder, const std::string& pattern = "*.*",
                                        int* error = nullptr);

// Whether name matches pattern, as osListDirectory decides it.
bool osNameMatches(const std::string& name, const std::string& pattern);
// Whether name matches the pattern "*" + ending (without building it).
bool osNameEndsWith(std::string_view name, std::string_view ending);
