// Directory listing for the folder import, over the platform's listing
// (platform/dirlist.h), so the import reaches the file system only through it.
#pragma once

#include <string>
#include <vector>

#include "platform/dirlist.h"

using FolderEntry = osDirEntry;

// The entries of folder other than "." and "..", in byte order of their
// names; empty when the folder cannot be read. isDirectory is false for a
// symbolic link, so a walk that descends only into directories cannot be made
// endless by a link.
std::vector<FolderEntry> listFolder(const std::string& folder);

// True when name ends in extension (".mp3"), without regard to ASCII case:
// the match of the pattern "*" + extension.
bool hasExtension(const std::string& name, const char* extension);
