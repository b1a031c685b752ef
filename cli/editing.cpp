// audiolib set, add, rm, rm-album, rm-artist, rm-genre, tidy.
#include <memory>

#include "app/editing.h"
#include "app/tidy.h"
#include "cli/command.h"

namespace {

// The parsed values of the editing commands, shared through one shared_ptr so they outlive the
// function that registers the options. Some fields serve several commands: set and add both fill
// assignments, and rm-album, rm-artist and rm-genre all fill name and deletingName. That holds up
// because c.run keeps just one handler.
struct EditingArgs {
    int64_t id = 0;
    std::vector<int64_t> ids;
    std::vector<std::string> assignments;
    std::string name;
    DeleteOptions deletingTracks, deletingName, tidying;
};

void printTidied(const Command& c, const std::vector<TidiedName>& removed, bool dryRun) {
    if (c.json) {
        // Created up front so that a kind with nothing removed prints as an empty list instead of
        // a missing key.
        ojson j{{"albums", ojson::array()}, {"artists", ojson::array()}, {"genres", ojson::array()}};
        for (const TidiedName& t : removed) {
            j[nameTableName(t.table)].push_back(ojson{{"Id", t.record.id}, {"Name", t.record.name}});
        }
        // Present only on a dry run; its absence means the records were removed.
        if (dryRun) j["dryRun"] = true;
        out(dumpJson(j) + "\n");
        return;
    }
    if (removed.empty()) {
        out("nothing to remove: every album, artist and genre has tracks\n");
        return;
    }
    std::string text;
    for (const TidiedName& t : removed) {
        text += (dryRun ? "would remove " : "removed ") + nameRecordText(t.table, t.record.name) + "\n";
    }
    out(text);
}

void printAdded(const Command& c, int32_t id) {
    out(c.json ? dumpJson(ojson{{"Id", id}}) + "\n" : std::to_string(id) + "\n");
}

}  // namespace

// Works in two stages: parsing fills the shared arguments and stores a handler, and the library is
// opened only when that handler runs. The handlers hold c by reference, so it must outlive the
// parser and c.run.
void addEditingCommands(CLI::App& app, Command& c) {
    auto a = std::make_shared<EditingArgs>();
    CLI::App* set = app.add_subcommand("set", "change fields of a track (Artist, Album, Genre by name)");
    set->add_option("ID", a->id, "track Id")->required()->check(trackIdCheck());
    set->add_option("FIELD=VALUE", a->assignments, "e.g. Title=Intro Year=1999 Genre=Jazz")->required();
    set->callback([&c, a] {
        c.run = [&c, a] {
            // Parsed before the session opens, so an assignment that is refused here never gets as
            // far as the library.
            const std::vector<Assignment> assignments = parseAssignments(a->assignments);
            Session s = c.session(LibraryAccess::change);
            setTrack(s, int32_t(a->id), assignments);
        };
    });

    CLI::App* add = app.add_subcommand("add", "add a track by hand and print its Id");
    add->add_option("FIELD=VALUE", a->assignments, "e.g. Title=Intro Artist=Someone FileName=intro.mp3")->required();
    add->callback([&c, a] {
        c.run = [&c, a] {
            const std::vector<Assignment> assignments = parseAssignments(a->assignments);
            Session s = c.session(LibraryAccess::add);
            printAdded(c, addTrack(s, assignments));
        };
    });

    CLI::App* rm = app.add_subcommand("rm", "delete tracks");
    rm->add_option("ID", a->ids, "track Ids")->required()->check(trackIdCheck());
    addDeleteOptions(*rm, a->deletingTracks, false);
    rm->callback([&c, a] {
        c.run = [&c, a] {
            Session s = c.session(LibraryAccess::change);
            // The check from confirmDelete is passed into the delete, so a dry run takes the same
            // path and is declined just before the commit.
            printRemoval(c, "", removeTracks(s, toIds(a->ids), confirmDelete(a->deletingTracks, "")),
                         a->deletingTracks);
        };
    });

    // The handlers capture table by value, because the loop variable is gone by the time one runs.
    for (NameTable table : {NameTable::albums, NameTable::artists, NameTable::genres}) {
        const std::string singular = nameTableSingular(table);
        CLI::App* sub =
            app.add_subcommand("rm-" + singular, "delete the " + singular + " of that name and its tracks");
        sub->add_option("NAME", a->name, singular + " name")->required();
        addDeleteOptions(*sub, a->deletingName, true);
        sub->footer("Says how many tracks it takes; on a terminal it asks before it takes more than one, "
                    "elsewhere it needs --yes for that.");
        sub->callback([&c, a, table] {
            c.run = [&c, a, table] {
                Session s = c.session(LibraryAccess::change);
                // One text, such as "album 'X'", serves both the question before the delete and
                // the report after it.
                const std::string what = nameRecordText(table, a->name);
                printRemoval(c, what, removeName(s, table, a->name, confirmDelete(a->deletingName, what)),
                             a->deletingName);
            };
        });
    }

    CLI::App* tidy =
        app.add_subcommand("tidy", "remove the albums, artists and genres that no track uses (playlists stay)");
    addDeleteOptions(*tidy, a->tidying, false);
    tidy->callback([&c, a] {
        c.run = [&c, a] {
            // A dry run only needs to read, unlike the deletes above, which open for change even
            // then. The same flag goes to tidyNames, so access and action agree.
            Session s = c.session(a->tidying.dryRun ? LibraryAccess::read : LibraryAccess::change);
            printTidied(c, tidyNames(s, a->tidying.dryRun), a->tidying.dryRun);
        };
    });
}
