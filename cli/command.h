// What every command group of the program shares: the global options, the
// command chosen, and the output helpers. Each group's file has one function
// that adds its subcommands to the parser; a subcommand's callback stores the
// handler to run in Command::run. A handler calls an operation (app/) and
// prints its result on the standard output stream; an AppError it lets pass
// becomes the exit status and a message (cli/app.cpp).
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/editing.h"
#include "app/session.h"
#include "app/trackfields.h"
#include "cli/alignedtable.h"

struct Command {
    // Global options.
    std::string db;
    bool json = false;
    bool progress = false;  // the standard error stream is a terminal
    // How long to wait while another audiolib holds the library.
    double waitSeconds = defaultLibraryWaitMilliseconds / 1000.0;

    std::function<void()> run;

    // The library the options name, opened at first use for access.
    Session session(LibraryAccess access) const;
    int waitMilliseconds() const;
};

// The command groups, in the order of the help text.
void addImportCommands(CLI::App& app, Command& c);
void addListingCommands(CLI::App& app, Command& c);
void addEditingCommands(CLI::App& app, Command& c);
void addPlayListCommands(CLI::App& app, Command& c);
void addExportLoadCommands(CLI::App& app, Command& c);
void addStatsCommands(CLI::App& app, Command& c);
void addBackupCommands(CLI::App& app, Command& c);
void addRegisterCommands(CLI::App& app, Command& c);
void addServeCommands(CLI::App& app, Command& c);
void addHelpCommands(CLI::App& app, Command& c);

// The command the arguments name: the first that is neither an option nor the
// value of --db or --wait; empty when there is none.
std::string_view commandWord(int argc, char** argv);
// Adds to app the group of commands that holds command, so that a process
// builds the parser of its own command only (every command's options cost
// time at each start); every group when command is none of theirs, as for
// help, a usage error or no command.
void addCommands(CLI::App& app, Command& c, std::string_view command);

// The check of a track Id argument.
CLI::Validator trackIdCheck();
// The words of a condition given as several arguments, joined by spaces.
std::string joinCondition(const std::vector<std::string>& words);
std::vector<int32_t> toIds(const std::vector<int64_t>& ids);

// Says on the standard error stream that the command waits for another audiolib.
void sayWaiting();

// Writes text on the standard output stream as it is.
void out(const std::string& text);
std::string dumpJson(const ojson& j, int indent = -1);
// value in decimal appended to text.
void appendInt(std::string& text, int64_t value);
// Rows of columns laid out as AlignedTable does.
std::string alignedRows(const std::vector<std::vector<std::string>>& rows);

// The options of every delete: --dry-run, and where a delete can take many
// tracks, --yes.
struct DeleteOptions {
    bool dryRun = false;
    bool yes = false;
    bool asks = false;  // a delete that can take many tracks it was not given
};
void addDeleteOptions(CLI::App& sub, DeleteOptions& options, bool canAsk);

// The check a delete of what (e.g. "album 'Unknown'") makes before its
// commit: a dry run declines; a delete of more than one track goes ahead with
// --yes, asks on a terminal, and is a usage error elsewhere.
ProceedCheck confirmDelete(const DeleteOptions& options, const std::string& what);

// What rm, rm-album, rm-artist, rm-genre and playlist delete print; what is
// empty for rm. A delete that was declined prints nothing and fails.
void printRemoval(const Command& c, const std::string& what, const Removal& r, const DeleteOptions& options);
// "album 'X'" and so on.
std::string nameRecordText(NameTable table, const std::string& name);

// Writes tracks as they come: JSON one object a line inside an array, or
// aligned plain lines (which have to wait for the widest cell).
class TrackPrinter {
public:
    explicit TrackPrinter(bool json) : json_(json) {}
    void add(const ojson& t);
    // The reader's current track, read from its stored record where it can.
    void add(TrackReader& reader);
    void finish();

private:
    void addRow(const TrackListingView& v);

    bool json_;
    long count_ = 0;
    AlignedTable table_;
    std::string scratch_;
};
