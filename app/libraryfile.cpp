/*
 * Settles which library file to use, reads the environment that choice depends on, creates the
 * file's folder, and words the messages for a missing or busy library. The path comes from the
 * explicit argument first, then from the environment map the caller passes in. Choosing a path
 * touches no disk; only makeLibraryFolder does.
 */
#include "app/libraryfile.h"

#include <filesystem>
#include <system_error>

extern char** environ;

namespace {

std::string lookup(const std::map<std::string, std::string>& env, const char* name) {
    auto it = env.find(name);
    return it != env.end() ? it->second : std::string();
}

}  // namespace

std::optional<std::string> libraryFilePath(const std::string& explicitPath,
                                           const std::map<std::string, std::string>& env) {
    if (!explicitPath.empty()) return explicitPath;
    // lookup gives an empty string for a missing name, so a variable set to nothing counts as
    // unset and the next place is tried.
    if (std::string db = lookup(env, "AUDIOLIB_DB"); !db.empty()) return db;
    if (std::string data = lookup(env, "XDG_DATA_HOME"); !data.empty()) return data + "/audiolib/library.db";
    if (std::string home = lookup(env, "HOME"); !home.empty()) return home + "/.local/share/audiolib/library.db";
    return std::nullopt;
}

std::map<std::string, std::string> processEnvironment() {
    std::map<std::string, std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; e++) {
        const std::string entry = *e;
        const size_t eq = entry.find('=');
        // Splits at the first '=', so A=b=c gives A the value b=c; emplace keeps the first of
        // duplicate names.
        if (eq != std::string::npos) env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return env;
}

bool makeLibraryFolder(const std::string& file) {
    const std::filesystem::path folder = std::filesystem::path(file).parent_path();
    // A bare file name has no parent folder, so there is nothing to create.
    if (folder.empty()) return true;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return !ec && std::filesystem::is_directory(folder, ec);
}

std::string noLibraryMessage(const std::string& file) {
    return "there is no library at " + file + "; import creates one";
}

std::string libraryInUseMessage(const std::string& file, bool heldByReaders) {
    return "the library " + file + " is in use: another audiolib is " + (heldByReaders ? "reading" : "changing") +
           " it; try again when it has finished";
}
