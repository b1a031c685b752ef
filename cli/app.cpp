/*
 * Takes one audiolib command from argv to an exit status. commandWord() picks out the likely
 * command before the real parse, so that addCommands() can register just its group. After the
 * parse c.run does the work, and what it throws becomes a message on stderr and a failing status.
 * Output is flushed and checked last, since a failed write must also fail the command.
 */
#include "cli/app.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <string_view>

#include "cli/command.h"
#include "cli/queryhints.h"

#ifndef AUDIOLIB_VERSION
#define AUDIOLIB_VERSION "1.0.0"
#endif

namespace {

// Prints why the command failed; returns its exit status. An empty message
// means the command has said everything already.
int report(const AppError& e) {
    if (e.what()[0] != '\0') std::fprintf(stderr, "audiolib: %s\n", e.what());
    if (e.isQueryError()) {
        // The engine's own line has been printed; a person at a terminal also sees where.
        if (::isatty(STDERR_FILENO) == 1) std::fputs(queryCaret(e.query()).c_str(), stderr);
        // The hint goes out even when stderr is not a terminal, unlike the caret above.
        std::fprintf(stderr, "audiolib: %s\n", queryHint(e.query()).c_str());
    }
    switch (e.code()) {
    case AppErrorCode::usage:
        return exitUsage;
    case AppErrorCode::damage:
    case AppErrorCode::failed:
        break;
    }
    return exitFailed;
}

using AddCommands = void (*)(CLI::App&, Command&);

// The command groups in the order of the help text, with the commands each adds.
const struct {
    AddCommands add;
    // These names serve only the lookup in addCommands(). A command missing here still works,
    // because an unmatched word registers every group; one listed under the wrong group would be
    // unknown to the parser.
    std::initializer_list<std::string_view> commands;
} commandGroups[] = {
    {addImportCommands, {"import", "update"}},
    {addListingCommands, {"tracks", "find", "albums", "artists", "genres", "playlists", "show"}},
    {addEditingCommands, {"set", "add", "rm", "rm-album", "rm-artist", "rm-genre", "tidy"}},
    {addPlayListCommands, {"playlist"}},
    {addExportLoadCommands, {"export", "load"}},
    {addStatsCommands, {"stats", "check"}},
    {addBackupCommands, {"backup", "compact"}},
    {addRegisterCommands, {"register", "unregister"}},
    {addServeCommands, {"serve"}},
    // help shows every command: it is no group's alone.
    {addHelpCommands, {}},
};

}  // namespace

// Finds the first argument that is neither an option nor an option's value: "--db my.db --json
// tracks" gives "tracks". An empty result means no command was found.
std::string_view commandWord(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        // Every global option that takes a separate value must be named here, or its value would
        // be taken for the command. The form --db=my.db is one argument and is skipped as an
        // option below.
        if (a == "--db" || a == "--wait") {
            ++i;  // its value
        } else if (a == "--") {
            return {};
        } else if (a.empty() || a[0] != '-') {
            return a;
        }
    }
    return {};
}

void addCommands(CLI::App& app, Command& c, std::string_view command) {
    for (const auto& group : commandGroups) {
        for (std::string_view name : group.commands) {
            if (name == command) return group.add(app, c);
        }
    }
    // No group has the word, as with a typo or a bare --help, so all are added and the help and
    // error texts can cover every command.
    for (const auto& group : commandGroups) group.add(app, c);
}

int runAudiolib(int argc, char** argv) {
    CLI::App app{"Keeps a music library in one database file: imports audio files and folder trees, lists and "
                 "queries tracks, albums, artists, genres and playlists, and edits them.\n"
                 "Conditions are written in the library's query language, e.g. "
                 "\"Genre.Name = 'Rock' order by Title\"; audiolib help query describes the language, and "
                 "audiolib find WORDS finds tracks by words in any case and accent.",
                 "audiolib"};
    app.set_version_flag("--version", std::string("audiolib ") + AUDIOLIB_VERSION);
    app.require_subcommand(1);
    // Lets global options follow the command, as in "audiolib tracks --json". Subcommands inherit
    // this setting when they are created, so it must come before addCommands().
    app.fallthrough();

    // The options write straight into c through references, so it has to outlive both the parse
    // and c.run.
    Command c;
    app.add_option("--db", c.db,
                   "library file (default: $AUDIOLIB_DB, else $XDG_DATA_HOME/audiolib/library.db, else "
                   "~/.local/share/audiolib/library.db)");
    app.add_flag("--json", c.json, "write results as JSON");
    app.add_option("--wait", c.waitSeconds,
                   "seconds to wait while another audiolib changes the library (or, for a change, reads it); 0 "
                   "fails at once")
        ->check(CLI::Range(0.0, 86400.0))
        ->capture_default_str();
    // The version alone needs no command's parser.
    if (!(argc == 2 && std::string_view(argv[1]) == "--version")) addCommands(app, c, commandWord(argc, argv));

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        // Help and version requests end here. Success derives from ParseError, so its handler must
        // stay first, or these would return exitUsage.
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Called for the message it prints; the library's own error code is dropped in favour of
        // exitUsage.
        app.exit(e);
        return exitUsage;
    }
    c.progress = ::isatty(STDERR_FILENO) == 1;
    // Stays exitUsage when the parse succeeds but leaves c.run unset.
    int status = exitUsage;
    try {
        if (c.run) {
            c.run();
            status = exitOk;
        }
    } catch (const AppError& e) {
        status = report(e);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "audiolib: %s\n", e.what());
        status = exitFailed;
    }
    // Buffered output may fail only when it is written out, for instance on a full disk, so the
    // flush must come before ferror().
    std::fflush(stdout);
    if (std::ferror(stdout)) {
        std::fprintf(stderr, "audiolib: cannot write the results\n");
        // An earlier failure keeps its own status.
        if (status == exitOk) status = exitFailed;
    }
    return status;
}
