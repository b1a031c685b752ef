// Directory listing for the folder import. (The one place of the library that
// reaches the operating system directly: the platform layer has no listing.)
#pragma once

#include <string>
#include <vector>

struct FolderEntry {
    std::string name;
    // A real directory; a symbolic link is never one, so a walk that descends
    // only into these cannot be made endless by a link.
    bool isDirectory = false;
};

// The entries of folder other than "." and "..", in byte order of their
// names; empty when the folder cannot be read.
std::vector<FolderEntry> listFolder(const std::string& folder);

// True when name ends in extension (".mp3"), without regard to ASCII case.
bool hasExtension(const std::string& name, const char* extension);
