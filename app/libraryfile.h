// Where the library file lives, and what the program says when it is not to be had.
#pragma once

#include <map>
#include <optional>
#include <string>

// The library file to use: explicit when given, else $AUDIOLIB_DB, else
// $XDG_DATA_HOME/audiolib/library.db, else ~/.local/share/audiolib/library.db.
// Empty variables count as unset. env is the environment to read (tests pass
// their own); empty when no home folder is known.
std::optional<std::string> libraryFilePath(const std::string& explicitPath,
                                           const std::map<std::string, std::string>& env);
// The process environment as libraryFilePath reads it.
std::map<std::string, std::string> processEnvironment();

// Makes the folder that will hold file, with its parents; false when it cannot.
bool makeLibraryFolder(const std::string& file);

// The messages for a library file that is not there, and for one that another
// process holds ("the library PATH is in use: another audiolib is changing
// it; ..."), by who holds it.
std::string noLibraryMessage(const std::string& file);
std::string libraryInUseMessage(const std::string& file, bool heldByReaders);
