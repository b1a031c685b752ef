// audiolib playlist new, add, remove, move, show, export, import, delete.
#include <cstdio>
#include <memory>

#include "app/editing.h"
#include "app/playlists.h"
#include "cli/command.h"

namespace {

// Shared by all the playlist subcommands, of which one runs; add and remove both use ids and at.
struct PlayListArgs {
    std::string name;
    std::vector<int64_t> ids;
    DeleteOptions deleting;
    // 0 means that --at was not given, as the option's range starts at 1.
    int32_t at = 0;
    int32_t from = 0;
    int32_t to = 0;
    std::string file;
};

}  // namespace

// Registers the subcommands through one helper, which supplies the name argument and the session,
// so a handler holds just the work itself. As elsewhere, parsing stores the command in c.run and
// the work is done when that is called.
void addPlayListCommands(CLI::App& app, Command& c) {
    auto a = std::make_shared<PlayListArgs>();
    CLI::App* playlist = app.add_subcommand("playlist", "make, change, show, export and import playlists");
    // Without a subcommand there is nothing to run, so the parser refuses a bare "playlist".
    playlist->require_subcommand(1);
    // Every subcommand takes the playlist's name first; handler runs on an open session.
    auto add = [&](const char* name, const char* help, LibraryAccess access, std::function<void(Session&)> handler) {
        CLI::App* sub = playlist->add_subcommand(name, help);
        sub->add_option("NAME", a->name, "playlist name")->required();
        // handler and access are parameters of this helper and must be copied; the handlers in
        // turn hold a copy of the shared_ptr, which keeps the arguments alive until the run.
        sub->callback([&c, handler, access] {
            c.run = [&c, handler, access] {
                // The session stays open while the handler runs and closes when it returns or
                // throws.
                Session s = c.session(access);
                handler(s);
            };
        });
        return sub;
    };
    add("new", "make an empty playlist", LibraryAccess::add, [a](Session& s) { newPlayList(s, a->name); });
    // Without --at the position is passed on as 0, and the tracks go to the end.
    CLI::App* append = add("add", "append tracks to a playlist (or put them in at a position)", LibraryAccess::change,
                           [a](Session& s) { addToPlayList(s, a->name, toIds(a->ids), a->at); });
    append->add_option("ID", a->ids, "track Ids, in the order they are to stand")->required()->check(trackIdCheck());
    append->add_option("--at", a->at, "the position the first track is to stand at (1 is the first)")
        ->check(CLI::Range(1, INT32_MAX));
    CLI::App* remove = add("remove", "take tracks out of a playlist (every entry), or the entry at a position",
                           LibraryAccess::change, [a](Session& s) {
                               // A position takes out that single entry, while Ids take out all
                               // entries of those tracks.
                               if (a->at != 0) {
                                   removePlayListEntry(s, a->name, a->at);
                               } else if (a->ids.empty()) {
                                   // Neither argument is marked as required, because either will
                                   // do; that both are missing is therefore noticed here, when the
                                   // session is already open.
                                   throwUsage("give track Ids or --at POSITION");
                               } else {
                                   removeFromPlayList(s, a->name, toIds(a->ids));
                               }
                           });
    CLI::Option* ids = remove->add_option("ID", a->ids, "track Ids")->check(trackIdCheck());
    CLI::Option* at = remove->add_option("--at", a->at, "the position of the one entry to take out")
                          ->check(CLI::Range(1, INT32_MAX));
    // Giving both is refused while parsing, so the handler's test of the position first can't
    // silently drop Ids.
    ids->excludes(at);
    // Both positions count from 1, which their range checks enforce.
    CLI::App* move = add("move", "move the entry at position FROM so it stands at TO", LibraryAccess::change,
                         [a](Session& s) { movePlayListEntry(s, a->name, a->from, a->to); });
    move->add_option("FROM", a->from, "position of the entry")->required()->check(CLI::Range(1, INT32_MAX));
    move->add_option("TO", a->to, "position it is to stand at")->required()->check(CLI::Range(1, INT32_MAX));
    add("show", "list the tracks of a playlist in order", LibraryAccess::read, [a, &c](Session& s) {
        TrackPrinter printer(c.json);
        forEachPlayListEntry(s, a->name, [&](const ojson& t) { printer.add(t); });
        printer.finish();
    });
    add("export", "write a playlist as an M3U file to standard output", LibraryAccess::read,
        [a](Session& s) { out(playListM3u(s, a->name)); });
    CLI::App* import = add("import", "append the tracks an M3U file names (made when missing)", LibraryAccess::change,
                           [a, &c](Session& s) {
                               const M3uImport r = importM3u(s, a->name, a->file);
                               // Entries without a track go to standard error, so standard output
                               // holds nothing but the result, which with --json lists them as
                               // well. They don't make the command fail.
                               for (const std::string& line : r.unmatched) {
                                   std::fprintf(stderr, "audiolib: no track in the library for %s\n", line.c_str());
                               }
                               // One track added and two entries unmatched read "added 1 track, 2
                               // not found"; the second part is dropped when all were matched.
                               out(c.json ? dumpJson(ojson{{"added", r.added}, {"unmatched", r.unmatched}}) + "\n"
                                          : "added " + std::to_string(r.added) +
                                                (r.added == 1 ? " track" : " tracks") +
                                                (r.unmatched.empty() ? std::string()
                                                                     : ", " + std::to_string(r.unmatched.size()) +
                                                                           " not found") +
                                                "\n");
                           });
    import->add_option("FILE", a->file, "the M3U file")->required();
    // The description is made before the removal, while the playlist still exists, and serves both
    // the confirmation and the report. removeName is an argument of printRemoval, so it has
    // finished before anything is reported; if it throws, no removal is printed.
    CLI::App* del = add("delete", "delete a playlist (its tracks stay)", LibraryAccess::change, [a, &c](Session& s) {
        const std::string what = nameRecordText(NameTable::playlists, a->name);
        printRemoval(c, what, removeName(s, NameTable::playlists, a->name, confirmDelete(a->deleting, what)),
                     a->deleting);
    });
    addDeleteOptions(*del, a->deleting, false);
}
