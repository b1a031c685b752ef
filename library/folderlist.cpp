/*
 * Lists folders through the platform layer and counts import candidates, using one listing per
 * folder for both the matching and the descent.
 */
#include "library/folderlist.h"

std::vector<FolderEntry> listFolder(const std::string& folder, int* error) {
    return osListDirectory(folder, "*.*", error);
}

bool hasExtension(const std::string& name, const std::string& extension) { return osNameEndsWith(name, extension); }

long countFolderCandidates(const std::string& folder, bool subFolder, const std::vector<std::string>& extensions) {
    long n = 0;
    const std::vector<FolderEntry> entries = listFolder(folder);
    for (const std::string& extension : extensions) {
        // Adds 0 or 1 per pair; directories whose names match count too.
        for (const FolderEntry& e : entries) n += hasExtension(e.name, extension);
    }
    if (subFolder) {
        for (const FolderEntry& e : entries) {
            if (e.isDirectory) n += countFolderCandidates(folder + "/" + e.name, true, extensions);
        }
    }
    return n;
}
