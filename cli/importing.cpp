// audiolib import and audiolib update.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/importing.h"
#include "app/updating.h"
#include "cli/command.h"
#include "cli/interrupt.h"
#include "cli/progress.h"

namespace {

// Filled by the option parser and read by importCommand when the command runs. The initial values
// are what holds for an option the user leaves out.
struct ImportArgs {
    std::vector<std::string> paths;
    bool recursive = false;
    std::string formats;  // empty: every kind, the classic five first
    // hardware_concurrency may return 0 when the number of cores is unknown; the lower bound makes
    // that one thread.
    int jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    bool force = false;
};

// "wav, mp3, mp2, ogg, wma, flac, ..."
std::string kindNames() {
    // The separator goes in front of a name, and the first finds names still empty, so the list
    // neither starts nor ends with a comma.
    std::string names;
    for (const AudioKindInfo& kind : audioKinds()) names += (names.empty() ? "" : ", ") + std::string(kind.name);
    return names;
}

// An error of 0 means there is no system error to tell. Otherwise its text follows in brackets, as
// in "audiolib: left out, folder unreadable: /disk (No such file or directory)". The line has no
// newline; withProgress sees to that.
std::string leftOutLine(const LeftOut& l) {
    std::string line = std::string("audiolib: left out, ") + leftOutReasonText(l.reason) + ": " + l.path;
    if (l.error != 0) line += std::string(" (") + std::strerror(l.error) + ")";
    return line;
}

// A folder that holds no audio of its own but sub-folders: the user most
// likely meant the tree.
void sayUseRecursive(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        // The error_code forms report a failure without throwing: a path that can't be examined
        // counts as no folder, and a folder that can't be opened gives an empty loop. This is a
        // mere hint, so neither case is reported.
        std::error_code ec;
        if (!std::filesystem::is_directory(path, ec)) continue;
        for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
            std::error_code typeError;
            // is_directory follows symbolic links, so a link to a folder passes the first test and
            // needs the second to be ruled out.
            if (entry.is_directory(typeError) && !entry.is_symlink(typeError)) {
                std::fprintf(stderr, "audiolib: %s has no audio files of its own but has sub-folders: "
                                     "use -r to import them too\n", path.c_str());
                // One sub-folder is enough for the hint; stopping here prints it once per path,
                // and the outer loop goes on to the next path.
                break;
            }
        }
    }
}

// Turns the text of --formats into the extensions to search for. An empty text selects all of
// them; an entry that is not known ends the command with a usage error that names it and lists the
// kinds there are. throwUsage has to throw, since the optional is dereferenced right after it.
std::vector<std::string> extensionsOf(const std::string& formats) {
    if (formats.empty()) return allExtensions();
    std::string unknown;
    std::optional<std::vector<std::string>> extensions = extensionsOfList(formats, &unknown);
    if (!extensions) throwUsage("--formats: no such format or extension: '" + unknown + "' (" + kindNames() + ")");
    return std::move(*extensions);
}

// Runs f(events) with a progress line over the files it reads and the files
// it leaves out told above it.
template <class F>
auto withProgress(const Command& c, F&& f) {
    // Stays null until the started event, because the number of candidates is not known before.
    // The callbacks hold references to this and to other locals, so f must not keep events beyond
    // its own call.
    std::unique_ptr<ImportProgress> progress;
    ImportEvents events;
    events.started = [&](long candidates) { progress = std::make_unique<ImportProgress>(candidates, c.progress); };
    // Relies on started having come first: progress is dereferenced without a test, unlike in
    // leftOut.
    events.done = [&] { progress->tick(); };
    // Files can be left out before started has come. Then there is no progress line to protect and
    // the message goes straight to standard error; later it must go through say, which erases the
    // line and draws it again.
    events.leftOut = [&](const LeftOut& l) {
        if (progress) {
            progress->say(leftOutLine(l));
        } else {
            std::fprintf(stderr, "%s\n", leftOutLine(l).c_str());
        }
    };
    // Both ways out destroy the progress first, so the summary or error message that follows does
    // not land on a half-drawn line.
    try {
        auto result = f(events);
        progress.reset();
        return result;
    } catch (...) {
        progress.reset();
        throw;
    }
}

// Closes the text summary of both commands, so it brings its own newline.
std::string libraryLine(int32_t tracks, int32_t albums, int32_t artists, int32_t genres) {
    return "library: " + std::to_string(tracks) + " tracks, " + std::to_string(albums) + " albums, " +
           std::to_string(artists) + " artists, " + std::to_string(genres) + " genres\n";
}

// Sets up the options, runs importPaths under the progress line and prints one summary at the end.
// Files left out don't make the command fail; they are counted here and were named on standard
// error on the way.
void importCommand(const Command& c, const ImportArgs& a) {
    ImportOptions options;
    options.recursive = a.recursive;
    options.jobs = a.jobs;
    options.force = a.force;
    // Comes before the session is opened, so a mistyped --formats ends the command without
    // touching the library.
    options.extensions = extensionsOf(a.formats);
    // Made before the session and therefore destroyed after it: the commit count it starts from is
    // taken before this command can commit, and the handlers stay in place until the session is
    // closed.
    const InterruptGuard interrupts;
    Session s = c.session(LibraryAccess::add);
    const ImportSummary summary =
        withProgress(c, [&](const ImportEvents& events) { return importPaths(s, a.paths, options, events); });
    // Unchanged files count as found too, so importing a known folder again doesn't bring up the
    // hint.
    if (!a.recursive && summary.imported == 0 && summary.unchanged == 0) sayUseRecursive(a.paths);
    const long leftOut = static_cast<long>(summary.leftOut.size());
    // JSON carries each counter even at zero, so a script can rely on the keys; the text form
    // drops the counters that are zero.
    if (c.json) {
        out(dumpJson(ojson{{"imported", summary.imported},
                           {"changed", summary.changed},
                           {"unchanged", summary.unchanged},
                           {"leftOut", leftOut},
                           {"tracks", summary.tracks},
                           {"albums", summary.albums},
                           {"artists", summary.artists},
                           {"genres", summary.genres}}) +
            "\n");
    } else {
        // With 6 imported, 0 changed, 0 unchanged and 2 left out this gives "imported 6 files,
        // left out 2"; with 1 imported and the rest zero, "imported 1 file".
        out("imported " + std::to_string(summary.imported) + (summary.imported == 1 ? " file" : " files") +
            (summary.changed > 0 ? " (" + std::to_string(summary.changed) + " changed)" : "") +
            (summary.unchanged > 0 ? ", unchanged " + std::to_string(summary.unchanged) : "") +
            (leftOut > 0 ? ", left out " + std::to_string(leftOut) : "") + "\n" +
            libraryLine(summary.tracks, summary.albums, summary.artists, summary.genres));
    }
}

// Empty paths are valid here, unlike for import: they stand for the folders the library's tracks
// live in.
struct UpdateArgs {
    std::vector<std::string> paths;
    std::string formats;
    int jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    bool dryRun = false;
};

// Dry run and real run take the same path through updateLibrary; options.dryRun tells them apart
// there, and here it decides on the list of changes and the wording.
void updateCommand(const Command& c, const UpdateArgs& a) {
    UpdateOptions options;
    options.jobs = a.jobs;
    options.dryRun = a.dryRun;
    options.extensions = extensionsOf(a.formats);
    const InterruptGuard interrupts;
    // Change access is requested for a dry run as well.
    Session s = c.session(LibraryAccess::change);
    const UpdateSummary u =
        withProgress(c, [&](const ImportEvents& events) { return updateLibrary(s, a.paths, options, events); });
    const ScanResult& r = u.scan;
    const long leftOut = static_cast<long>(r.leftOut.size());
    if (c.json) {
        ojson j{{"new", r.added},         {"changed", r.changed}, {"moved", r.moved},   {"removed", r.removed},
                {"unchanged", r.unchanged}, {"leftOut", leftOut},   {"dryRun", a.dryRun}, {"tracks", u.tracks},
                {"albums", u.albums},     {"artists", u.artists}, {"genres", u.genres}};
        // Single changes are listed in a dry run; a real run reports the counters alone.
        if (a.dryRun) {
            ojson changes = ojson::array();
            for (const ScanChange& change : r.changes) {
                ojson one{{"change", scanChangeText(change.kind)}, {"Id", change.track}, {"path", change.path}};
                // The key exists for moved tracks alone, so readers of the JSON must not expect it
                // on other changes.
                if (change.kind == ScanChange::moved) one["from"] = change.from;
                changes.push_back(std::move(one));
            }
            j["changes"] = std::move(changes);
        }
        out(dumpJson(j) + "\n");
        return;
    }
    std::string text;
    if (a.dryRun) {
        for (const ScanChange& change : r.changes) {
            // A move reads "old path -> new path" after its kind; other changes show one path, as
            // in "new: /music/sub/new.ogg".
            text += std::string(scanChangeText(change.kind)) + ": " +
                    (change.kind == ScanChange::moved ? change.from + " -> " : std::string()) + change.path + "\n";
        }
    }
    // Counters appear here even at zero, except for the files left out.
    text += std::string(a.dryRun ? "would update (dry run, nothing was changed): " : "updated: ") + "new " +
            std::to_string(r.added) + ", changed " + std::to_string(r.changed) + ", moved " +
            std::to_string(r.moved) + ", removed " + std::to_string(r.removed) + ", unchanged " +
            std::to_string(r.unchanged) + (leftOut > 0 ? ", left out " + std::to_string(leftOut) : "") + "\n" +
            libraryLine(u.tracks, u.albums, u.artists, u.genres);
    out(text);
}

}  // namespace

// Parsing runs nothing: each callback just stores the command in c.run, to be called later. The
// arguments live in a shared_ptr that the lambdas copy, because this function has returned by
// then; c is held by reference and must outlive them.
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
    import->add_flag("--force", a->force,
                     "read every file again, also those unchanged since they were read (a changed file is always "
                     "read again, and its track keeps its Id, Rating, Protected, PlayCount and playlists)");
    import->callback([&c, a] { c.run = [&c, a] { importCommand(c, *a); }; });

    // A separate object from import's, so the options of the two subcommands can't mix.
    auto u = std::make_shared<UpdateArgs>();
    CLI::App* update = app.add_subcommand(
        "update", "bring the library up to date with its folders: import new files, read changed ones again, follow "
                  "moved ones, remove the tracks of deleted ones; unchanged files are not opened");
    update->add_option("PATH", u->paths,
                       "folders (walked with the folders below them) and files to bring up to date (default: the "
                       "folders the library's tracks live in)");
    update->add_flag("-n,--dry-run", u->dryRun, "list what would change, and change nothing");
    update->add_option("--formats", u->formats, "the kinds or extensions a folder is searched for, as for import");
    update->add_option("-j,--jobs", u->jobs, "threads that read the files, as for import")->check(CLI::Range(1, 256));
    update->callback([&c, u] { c.run = [&c, u] { updateCommand(c, *u); }; });
}
