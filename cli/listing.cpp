// audiolib tracks, find, albums, artists, genres, playlists, show.
#include <memory>
#include <optional>

#include "app/jsontext.h"
#include "app/listing.h"
#include "app/search.h"
#include "cli/command.h"
#include "cli/queryhints.h"

namespace {

// One object serves all the subcommands below. A run uses one subcommand, so the name lists and
// tracks can share words.
struct ListingArgs {
    std::vector<std::string> words;
    std::vector<std::string> search;  // find's words
    // Optional, so that a --search without any word in it differs from no --search at all: the
    // first is refused by listTracks, the second lists by condition alone.
    std::optional<std::string> searchText;  // tracks --search
    int64_t id = 0;
};

// Without search words, every track the condition selects; with them, the
// ones among those in which every word is found.
void listTracks(const Command& c, const std::string& condition, const std::vector<std::string>& search) {
    const std::vector<std::string> words = splitWords(search);
    // Catches search text that holds no word, such as blanks; otherwise the empty word list would
    // select the branch that lists without searching. It is tested before the session opens.
    if (!search.empty() && words.empty()) throwUsage("give at least one word to search for");
    Session s = c.session(LibraryAccess::read);
    TrackPrinter printer(c.json);
    if (words.empty()) {
        forEachTrackRead(s, condition, [&](TrackReader& reader) { printer.add(reader); });
    } else {
        forEachFoundTrack(s, words, condition, [&](TrackReader& reader) { printer.add(reader); });
    }
    printer.finish();
}

// Nothing is written before every row has been read, so a failure prints no
// part of a listing.
void listNames(const Command& c, NameTable table, const std::string& condition) {
    Session s = c.session(LibraryAccess::read);
    if (c.json) {
        std::string text = "[";
        forEachName(s, table, condition, [&](int32_t id, std::string_view name) {
            // A size of 1 means that just the opening bracket is there, so the first record gets
            // no comma. Without any record the result is "[]".
            text += text.size() == 1 ? "{\"Id\":" : ",{\"Id\":";
            appendInt(text, id);
            text += ",\"Name\":";
            appendJsonString(text, name);
            text += '}';
        });
        out(text + "]\n");
        return;
    }
    AlignedTable rows;
    forEachName(s, table, condition, [&](int32_t id, std::string_view name) {
        rows.cell(id);
        rows.cell(name);
        rows.endRow();
    });
    rows.render(out);
}

// JSON output passes the record through as it is; the text form makes one "key: value" row per
// field and aligns them.
void printTrack(const Command& c, int32_t id) {
    Session s = c.session(LibraryAccess::read);
    const ojson t = showTrack(s, id);
    if (c.json) {
        out(dumpJson(t, 2) + "\n");
        return;
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto& [key, value] : t.items()) {
        std::string text;
        if (value.is_string()) {
            text = value.get<std::string>();
        } else if (value.is_array()) {
            // Elements are taken as strings, and one of another type would throw. ["Road","Party"]
            // is shown as "Road, Party".
            for (const auto& e : value) text += (text.empty() ? "" : ", ") + e.get<std::string>();
        } else if (!value.is_null()) {
            // Numbers and booleans show as their JSON text. A null leaves the text empty, but its
            // row still appears, so the key can be seen.
            text = value.dump();
        }
        rows.push_back({key + ":", text});
    }
    out(alignedRows(rows));
}

}  // namespace

void addListingCommands(CLI::App& app, Command& c) {
    auto a = std::make_shared<ListingArgs>();
    CLI::App* tracks = app.add_subcommand("tracks", "list the tracks a condition selects (all without one)");
    tracks->add_option("CONDITION", a->words, "condition; one that begins with '-' goes after --");
    tracks->add_option("--search", a->searchText,
                       "only tracks in which every word of WORDS is found, in any case and accent (as find)")
        ->type_name("WORDS");
    tracks->footer(trackFieldsHelp());
    tracks->callback([&c, a] {
        c.run = [&c, a] {
            // The whole --search text goes in as one element, and splitWords takes it apart there;
            // find passes its arguments through the same way.
            listTracks(c, joinCondition(a->words),
                       a->searchText ? std::vector<std::string>{*a->searchText} : std::vector<std::string>{});
        };
    });

    CLI::App* find = app.add_subcommand(
        "find", "list the tracks in which every word is found (title, artist, album, genre, composer, comments, "
                "file name), in any case and accent");
    find->add_option("WORDS", a->search, "words to find")->required();
    // The empty condition puts no limit on the tracks that are searched.
    find->callback([&c, a] { c.run = [&c, a] { listTracks(c, "", a->search); }; });

    for (NameTable table : {NameTable::albums, NameTable::artists, NameTable::genres, NameTable::playlists}) {
        CLI::App* sub = app.add_subcommand(
            nameTableName(table), std::string("list the ") + nameTableName(table) + " a condition selects (Id, Name)");
        sub->add_option("CONDITION", a->words, "condition on Name; all without one");
        // table is copied into both lambdas, since the loop variable is gone by the time the
        // command runs.
        sub->callback([&c, a, table] { c.run = [&c, a, table] { listNames(c, table, joinCondition(a->words)); }; });
    }

    CLI::App* show = app.add_subcommand("show", "show every field of one track");
    show->add_option("ID", a->id, "track Id")->required()->check(trackIdCheck());
    // The Id is parsed as 64 bits and narrowed here, after trackIdCheck has seen it.
    show->callback([&c, a] { c.run = [&c, a] { printTrack(c, int32_t(a->id)); }; });
}
