// audiolib playlist new, add, remove, show, export, delete.
#include <memory>

#include "app/editing.h"
#include "app/playlists.h"
#include "cli/command.h"

namespace {

struct PlayListArgs {
    std::string name;
    std::vector<int64_t> ids;
    DeleteOptions deleting;
};

}  // namespace

void addPlayListCommands(CLI::App& app, Command& c) {
    auto a = std::make_shared<PlayListArgs>();
    CLI::App* playlist = app.add_subcommand("playlist", "make, change, show and export playlists");
    playlist->require_subcommand(1);
    // Every subcommand takes the playlist's name first; handler runs on an open session.
    auto add = [&](const char* name, const char* help, bool takesIds, LibraryAccess access,
                   std::function<void(Session&)> handler) -> CLI::App* {
        CLI::App* sub = playlist->add_subcommand(name, help);
        sub->add_option("NAME", a->name, "playlist name")->required();
        if (takesIds) sub->add_option("ID", a->ids, "track Ids")->required()->check(trackIdCheck());
        sub->callback([&c, handler, access] {
            c.run = [&c, handler, access] {
                Session s = c.session(access);
                handler(s);
            };
        });
        return sub;
    };
    add("new", "make an empty playlist", false, LibraryAccess::add, [a](Session& s) { newPlayList(s, a->name); });
    add("add", "append tracks to a playlist", true, LibraryAccess::change, [a](Session& s) { addToPlayList(s, a->name, toIds(a->ids)); });
    add("remove", "take tracks out of a playlist (every entry)", true, LibraryAccess::change,
        [a](Session& s) { removeFromPlayList(s, a->name, toIds(a->ids)); });
    add("show", "list the tracks of a playlist", false, LibraryAccess::read, [a, &c](Session& s) {
        TrackPrinter printer(c.json);
        forEachPlayListEntry(s, a->name, [&](const ojson& t) { printer.add(t); });
        printer.finish();
    });
    add("export", "write a playlist as an M3U file to standard output", false, LibraryAccess::read,
        [a](Session& s) { out(playListM3u(s, a->name)); });
    CLI::App* del = add("delete", "delete a playlist (its tracks stay)", false, LibraryAccess::change,
                        [a, &c](Session& s) {
        const std::string what = nameRecordText(NameTable::playlists, a->name);
        printRemoval(c, what, removeName(s, NameTable::playlists, a->name, confirmDelete(a->deleting, what)),
                     a->deleting);
    });
    addDeleteOptions(*del, a->deleting, false);
}
