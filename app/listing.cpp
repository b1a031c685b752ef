/*
 * Runs a condition through the session and hands out what it selects, as track objects or as
 * names. The callback forms do the walking and the vector forms collect through them, so both
 * follow one path: select, walk, then s.check(). Track listings walk the Detail from s.tracks(),
 * name listings the object that nameObject picks for the table.
 */
#include "app/listing.h"

#include <exception>

#include "platform/text.h"

namespace {

// Indexed by the value of NameTable, so the order here must be the enum's: 2 is genres in both.
constexpr const char* tableNames[] = {"albums", "artists", "genres", "playlists"};

}  // namespace

const char* nameTableName(NameTable table) { return tableNames[int(table)]; }

std::string nameTableSingular(NameTable table) {
    const std::string plural = nameTableName(table);
    // Drops the last letter, which works because each name is a plural in s: "genres" gives
    // "genre".
    return plural.substr(0, plural.size() - 1);
}

std::optional<NameTable> findNameTable(std::string_view name) {
    // The bound is the length of tableNames and must grow with it.
    for (int i = 0; i < 4; i++) {
        if (name == tableNames[i]) return NameTable(i);
    }
    return std::nullopt;
}

NameObject& nameObject(Session& s, NameTable table) {
    AudioLibrary2& l = s.library();
    switch (table) {
    case NameTable::albums:
        return *l.get_Album();
    case NameTable::artists:
        return *l.get_Artist();
    case NameTable::genres:
        return *l.get_Genre();
    case NameTable::playlists:
        break;
    }
    return *l.get_PlayList();
}

void forEachTrackRead(Session& s, const std::string& condition, const std::function<void(TrackReader&)>& f) {
    Detail& d = s.tracks();
    if (s.select(d, condition) == 0) return;
    TrackReader reader(s.library());
    // The walk is the library's: what f throws is kept from its boundary, and
    // the rest of the walk skips f.
    std::exception_ptr failure;
    d.forEachSelected([&] {
        if (failure) return;
        try {
            f(reader);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    // An error of f goes first: s.check() is reached only when f threw nothing.
    if (failure) std::rethrow_exception(failure);
    s.check();
}

void forEachTrack(Session& s, const std::string& condition, const std::function<void(const ojson&)>& f) {
    forEachTrackRead(s, condition, [&](TrackReader& reader) { f(reader.current()); });
}

std::vector<ojson> selectTracks(Session& s, const std::string& condition) {
    std::vector<ojson> tracks;
    forEachTrack(s, condition, [&](const ojson& t) { tracks.push_back(t); });
    return tracks;
}

void forEachName(Session& s, NameTable table, const std::string& condition,
                 const std::function<void(int32_t id, std::string_view name)>& f) {
    NameObject& names = nameObject(s, table);
    if (s.select(names, condition) > 0) names.forEachSelectedName(f);
    s.check();
}

std::vector<NameEntry> selectNames(Session& s, NameTable table, const std::string& condition) {
    std::vector<NameEntry> list;
    forEachName(s, table, condition, [&](int32_t id, std::string_view name) { list.push_back({id, std::string(name)}); });
    return list;
}

ojson showTrack(Session& s, int32_t id) {
    s.standOnTrack(id);
    TrackReader reader(s.library());
    ojson t = reader.current();
    s.check();
    return t;
}
