#include "library/folderlist.h"

std::vector<FolderEntry> listFolder(const std::string& folder) { return osListDirectory(folder, "*.*"); }

bool hasExtension(const std::string& name, const char* extension) {
    return osNameMatches(name, std::string("*") + extension);
}
