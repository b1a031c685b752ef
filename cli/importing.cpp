// audiolib import.
#include <memory>

#include "app/importing.h"
#include "cli/command.h"
#include "cli/progress.h"

namespace {

struct ImportArgs {
    std::vector<std::string> paths;
    bool recursive = false;
};

void importCommand(const Command& c, const ImportArgs& a) {
    Session s = c.session(LibraryAccess::add);
    std::unique_ptr<ImportProgress> progress;
    ImportEvents events;
    events.started = [&](long candidates) { progress = std::make_unique<ImportProgress>(candidates, c.progress); };
    events.imported = [&] { progress->tick(); };
    events.notImported = [&](const std::string& path) {
        progress->finish();
        std::fprintf(stderr, "audiolib: not imported, not an audio file: %s\n", path.c_str());
    };
    ImportSummary summary;
    try {
        summary = importPaths(s, a.paths, a.recursive, events);
    } catch (...) {
        progress.reset();
        throw;
    }
    progress.reset();
    if (c.json) {
        out(dumpJson(ojson{{"imported", summary.imported},
                           {"tracks", summary.tracks},
                           {"albums", summary.albums},
                           {"artists", summary.artists},
                           {"genres", summary.genres}}) +
            "\n");
    } else {
        out("imported " + std::to_string(summary.imported) + (summary.imported == 1 ? " file\n" : " files\n") +
            "library: " + std::to_string(summary.tracks) + " tracks, " + std::to_string(summary.albums) +
            " albums, " + std::to_string(summary.artists) + " artists, " + std::to_string(summary.genres) +
            " genres\n");
    }
}

}  // namespace

void addImportCommands(CLI::App& app, Command& c) {
    auto a = std::make_shared<ImportArgs>();
    CLI::App* import = app.add_subcommand("import", "import audio files and folders (wav, mp3, mp2, ogg, wma)");
    import->add_option("PATH", a->paths, "audio files and folders")->required();
    import->add_flag("-r,--recursive", a->recursive, "also import the folders below each folder");
    import->callback([&c, a] { c.run = [&c, a] { importCommand(c, *a); }; });
}
