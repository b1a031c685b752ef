// audiolib export, load.
#include <fstream>
#include <iostream>
#include <memory>

#include "app/exportload.h"
#include "app/listing.h"
#include "cli/command.h"

namespace {

struct ExportLoadArgs {
    std::vector<std::string> words;
    std::string source;
    bool append = false;
};

// Prints each line as it is produced, so lines already written stay written if a later one fails.
// The output is JSON lines with or without --json.
void exportCommand(const Command& c, const std::string& condition) {
    Session s = c.session(LibraryAccess::read);
    forEachExportLine(s, condition, [](const std::string& line) { out(line + "\n"); });
}

void loadCommand(const Command& c, const std::string& source, bool append) {
    std::ifstream file;
    std::istream* in = &std::cin;
    // Only a bare "-" means standard input; a file of that name can still be given as "./-". The
    // stream is opened before the session, so an unreadable file fails without touching the
    // library.
    if (source != "-") {
        file.open(source);
        if (!file) throwFailed("cannot read " + source);
        in = &file;
    }
    Session s = c.session(LibraryAccess::add);
    long replaced = 0;
    const long loaded = loadTracks(s, *in, source, append, &replaced);
    if (c.json) {
        out(dumpJson(ojson{{"loaded", loaded}, {"replaced", replaced}}) + "\n");
        return;
    }
    // With loaded 1 and replaced 2 this prints "loaded 1 track, replacing 2 tracks"; with replaced
    // 0 the second part is left out.
    out("loaded " + std::to_string(loaded) + (loaded == 1 ? " track" : " tracks") +
        (replaced > 0 ? ", replacing " + std::to_string(replaced) + (replaced == 1 ? " track" : " tracks") : "") +
        "\n");
}

}  // namespace

void addExportLoadCommands(CLI::App& app, Command& c) {
    auto a = std::make_shared<ExportLoadArgs>();
    CLI::App* exp = app.add_subcommand("export", "write the tracks a condition selects as JSON lines");
    // Takes several words, so an unquoted Year = 1 arrives as three arguments and is joined again
    // when the handler runs.
    exp->add_option("CONDITION", a->words, "condition; all tracks without one");
    exp->callback([&c, a] { c.run = [&c, a] { exportCommand(c, joinCondition(a->words)); }; });

    CLI::App* load = app.add_subcommand("load", "add the tracks of JSON lines (as export writes them); a track of the same file is replaced");
    load->add_option("FILE", a->source, "file of JSON lines, - for standard input")->required();
    load->add_flag("--append", a->append,
                   "add every line as a new track (without it, a line replaces the tracks of its folder and file)");
    load->callback([&c, a] { c.run = [&c, a] { loadCommand(c, a->source, a->append); }; });
}
