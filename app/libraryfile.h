// Where the library file lives, and whether another process holds it.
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

// True when file exists and another open file description holds a lock on it
// that a shared lock cannot join: a process has the library open for writing.
bool libraryInUse(const std::string& file);
