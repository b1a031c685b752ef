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
};

void exportCommand(const Command& c, const std::string& condition) {
    Session s = c.session(LibraryAccess::read);
    forEachTrack(s, condition, [](const ojson& t) { out(exportLine(t) + "\n"); });
}

void loadCommand(const Command& c, const std::string& source) {
    std::ifstream file;
    std::istream* in = &std::cin;
    if (source != "-") {
        file.open(source);
        if (!file) throwFailed("cannot read " + source);
        in = &file;
    }
    Session s = c.session(LibraryAccess::add);
    const long loaded = loadTracks(s, *in, source);
    out(c.json ? dumpJson(ojson{{"loaded", loaded}}) + "\n"
               : "loaded " + std::to_string(loaded) + (loaded == 1 ? " track\n" : " tracks\n"));
}

}  // namespace

void addExportLoadCommands(CLI::App& app, Command& c) {
    auto a = std::make_shared<ExportLoadArgs>();
    CLI::App* exp = app.add_subcommand("export", "write the tracks a condition selects as JSON lines");
    exp->add_option("CONDITION", a->words, "condition; all tracks without one");
    exp->callback([&c, a] { c.run = [&c, a] { exportCommand(c, joinCondition(a->words)); }; });

    CLI::App* load = app.add_subcommand("load", "add the tracks of JSON lines (as export writes them)");
    load->add_option("FILE", a->source, "file of JSON lines, - for standard input")->required();
    load->callback([&c, a] { c.run = [&c, a] { loadCommand(c, a->source); }; });
}
