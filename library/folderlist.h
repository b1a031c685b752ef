// Directory listing for the folder import, over the platform's listing
// (platform/dirlist.h), so the import reaches the file system only through it.
#pragma once

#include <string>
#include <vector>

#include "platform/dirlist.h"

using FolderEntry = osDirEntry;

// The entries of folder other than "." and "..", in byte order of their
// names; empty when the folder cannot be read (then *error, when given, is the
// system's error code, otherwise 0). isDirectory is false for a symbolic
// link, so a walk that descends only into directories cannot be made endless
// by a link.
std::vector<FolderEntry> listFolder(const std::string& folder, int* error = nullptr);

// True when name ends in extension (".mp3"), without regard to ASCII case:
// the match of the pattern "*" + extension.
bool hasExtension(const std::string& name, const std::string& extension);

// How many candidates the folder import finds in folder (and, with subFolder,
// below it) for these extensions: each entry once per extension it ends in,
// as the import passes it once per pattern.
long countFolderCandidates(const std::string& folder, bool subFolder, const std::vector<std::string>& extensions);
