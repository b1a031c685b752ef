// audiolib import.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/importing.h"
#include "cli/command.h"
#include "cli/interrupt.h"
#include "cli/progress.h"

namespace {

struct ImportArgs {
    std::vector<std::string> paths;
    bool recursive = false;
    std::string formats;  // empty: every kind, the classic five first
    int jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
};

// "wav, mp3, mp2, ogg, wma, flac, ..."
std::string kindNames() {
    std::string names;
    for (const AudioKindInfo& kind : audioKinds()) names += (names.empty() ? "" : ", ") + std::string(kind.name);
    return names;
}

std::string leftOutLine(const LeftOut& l) {
    std::string line = std::string("audiolib: left out, ") + leftOutReasonText(l.reason) + ": " + l.path;
    if (l.error != 0) line += std::string(" (") + std::strerror(l.error) + ")";
    return line;
}

// A folder that holds no audio of its own but sub-folders: the user most
// likely meant the tree.
void sayUseRecursive(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        std::error_code ec;
        if (!std::filesystem::is_directory(path, ec)) continue;
        for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
            std::error_code typeError;
            if (entry.is_directory(typeError) && !entry.is_symlink(typeError)) {
                std::fprintf(stderr, "audiolib: %s has no audio files of its own but has sub-folders: "
                                     "use -r to import them too\n", path.c_str());
                break;
            }
        }
    }
}

void importCommand(const Command& c, const ImportArgs& a) {
    ImportOptions options;
    options.recursive = a.recursive;
    options.jobs = a.jobs;
    if (!a.formats.empty()) {
        std::string unknown;
        std::optional<std::vector<std::string>> extensions = extensionsOfList(a.formats, &unknown);
        if (!extensions) throwUsage("--formats: no such format or extension: '" + unknown + "' (" + kindNames() + ")");
        options.extensions = std::move(*extensions);
    }
    const InterruptGuard interrupts;
    Session s = c.session(LibraryAccess::add);
    std::unique_ptr<ImportProgress> progress;
    ImportEvents events;
    events.started = [&](long candidates) { progress = std::make_unique<ImportProgress>(candidates, c.progress); };
    events.done = [&] { progress->tick(); };
    events.leftOut = [&](const LeftOut& l) { progress->say(leftOutLine(l)); };
    ImportSummary summary;
    try {
        summary = importPaths(s, a.paths, options, events);
    } catch (...) {
        progress.reset();
        throw;
    }
    progress.reset();
    if (!a.recursive && summary.imported == 0) sayUseRecursive(a.paths);
    const long leftOut = static_cast<long>(summary.leftOut.size());
    if (c.json) {
        out(dumpJson(ojson{{"imported", summary.imported},
                           {"leftOut", leftOut},
                           {"tracks", summary.tracks},
                           {"albums", summary.albums},
                           {"artists", summary.artists},
                           {"genres", summary.genres}}) +
            "\n");
    } else {
        out("imported " + std::to_string(summary.imported) + (summary.imported == 1 ? " file" : " files") +
            (leftOut > 0 ? ", left out " + std::to_string(leftOut) : "") + "\nlibrary: " +
            std::to_string(summary.tracks) + " tracks, " + std::to_string(summary.albums) + " albums, " +
            std::to_string(summary.artists) + " artists, " + std::to_string(summary.genres) + " genres\n");
    }
}

}  // namespace

void addImportCommands(CLI::App& app, Command& c) {
    auto a = std::make_shared<ImportArgs>();
    CLI::App* import = app.add_subcommand("import", "import audio files and folders (" + kindNames() + ")");
    import->add_option("PATH", a->paths, "audio files and folders; a file named here is imported whatever its name")
        ->required();
    import->add_flag("-r,--recursive", a->recursive, "also import the folders below each folder");
    import->add_option("--formats", a->formats,
                       "the kinds or extensions a folder is searched for, in this order (default: all of them, "
                       "wav,mp3,mp2,ogg,wma first; --formats wav,mp3,mp2,ogg,wma is the classic set)");
    import->add_option("-j,--jobs", a->jobs,
                       "threads that read the files ahead of the import, which stores them in the walk's order "
                       "(default: the number of cores; 1 reads on the importing thread)")
        ->check(CLI::Range(1, 256));
    import->callback([&c, a] { c.run = [&c, a] { importCommand(c, *a); }; });
}
