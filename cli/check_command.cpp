/*
 * Resolves the library path, turns away a missing or busy file, then has dbCheckFile examine the
 * file and prints its report. The early refusals write to the standard error stream and return
 * exitFailed, so the standard output stays empty for them. One report drives the text form, the
 * JSON form and the exit status, which is therefore the same with or without json.
 */
#include "cli/check_command.h"

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "cli/app.h"
#include "cli/libraryfile.h"
#include "engine/index/filecheck.h"

int checkLibraryCommand(const std::string& explicitPath, bool json) {
    const std::optional<std::string> path = libraryFilePath(explicitPath, processEnvironment());
    if (!path) {
        std::fprintf(stderr,
                     "audiolib: no library file: give --db FILE or set AUDIOLIB_DB (no home folder is known)\n");
        return exitFailed;
    }
    // With an error code exists() does not throw; a path that cannot be examined counts as absent.
    std::error_code ec;
    // A configuration of segmented or striped files starts with '@'.
    if ((*path)[0] != '@' && !std::filesystem::exists(*path, ec)) {
        std::fprintf(stderr, "audiolib: there is no library %s\n", path->c_str());
        return exitFailed;
    }
    // Asked before the check, so that a library being changed is reported as busy and not as
    // unsound.
    if (libraryInUse(*path)) {
        std::fprintf(
            stderr,
            "audiolib: the library %s is in use: another audiolib is changing it; try again when it has finished\n",
            path->c_str());
        return exitFailed;
    }
    const dbCheckReport report = dbCheckFile(path->c_str());
    for (const std::string& note : report.notes) std::fprintf(stderr, "audiolib: note: %s\n", note.c_str());
    if (json) {
        nlohmann::ordered_json j;
        j["sound"] = report.sound();
        j["problems"] = nlohmann::ordered_json::array();
        for (const dbCheckProblem& p : report.problems) j["problems"].push_back({{"where", p.where}, {"what", p.what}});
        j["notes"] = report.notes;
        // Texts that are not valid UTF-8 would make dump throw; the replace handler puts a
        // substitute character there instead.
        const std::string text = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
        std::fwrite(text.data(), 1, text.size(), stdout);
    } else {
        for (const dbCheckProblem& p : report.problems) std::printf("%s\n", dbDescribeProblem(p).c_str());
        if (report.sound()) {
            std::printf("sound\n");
        } else {
            std::printf("not sound: %zu problem%s\n", report.problems.size(), report.problems.size() == 1 ? "" : "s");
        }
    }
    return report.sound() ? exitOk : exitFailed;
}
