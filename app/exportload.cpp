/*
 * Writes tracks as JSON lines and loads such lines back, keeping the order of tracks within
 * playlists. An export reads all playlist orders once, then adds each track's positions to its
 * line. A load is a single Session change: each line is parsed and checked whole, the tracks of
 * the same file are deleted unless appending, and the new track is inserted while its playlist
 * entries are collected. The collected entries are put in order only after the last line. All
 * lines share one loader and the session's one track object, so each line has to set every field
 * anew.
 */
#include "app/exportload.h"

#include <algorithm>
#include <climits>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

#include "app/editing.h"
#include "app/jsontext.h"
#include "app/listing.h"
#include "app/playlists.h"
#include "app/programtables.h"
#include "library/trackloader.h"
#include "platform/text.h"

namespace {

// The promise that nothing was loaded holds because this is thrown inside the change of
// loadTracks, which is undone as a whole.
[[noreturn]] void badLine(long line, const std::string& why) {
    throwFailed("line " + std::to_string(line) + ": " + why + "; nothing was loaded");
}

// One JSON line, checked whole before it touches the library.
struct TrackLine {
    ojson values;
    std::vector<std::string> playLists;
    std::vector<int32_t> positions;  // parallel to playLists, or empty
};

// One loaded entry of a playlist: where the line put it, and which line it was.
struct LoadedEntry {
    // INT32_MAX when the line gave no positions, which sorts the entry behind those with smaller
    // ones.
    int32_t position;
    long line;
    int32_t track;
    int32_t playList;
};

TrackLine parseTrackLine(const std::string& text, long line) {
    TrackLine t;
    try {
        t.values = parseJsonText(text);
    } catch (const ojson::parse_error& e) {
        // The JSON library's message starts with a tag such as "[json.exception.parse_error.101]
        // "; only the text after it is useful to the reader.
        std::string what = e.what();
        const size_t bracket = what.find("] ");
        badLine(line, bracket != std::string::npos ? what.substr(bracket + 2) : what);
    }
    if (!t.values.is_object()) badLine(line, "not a JSON object");
    for (const auto& [key, value] : t.values.items()) {
        if (key == "Id") continue;
        if (key == "PlayListPosition") {
            if (!value.is_array()) badLine(line, "PlayListPosition is not an array of positions");
            for (const auto& e : value) {
                // The type is tested first because get throws on a value that is no number. An
                // unsigned value too large for int64_t turns negative in the conversion and fails
                // the lower bound.
                if (!e.is_number_integer() || e.get<int64_t>() < 1 || e.get<int64_t>() > INT32_MAX) {
                    badLine(line, "PlayListPosition is not an array of positions");
                }
                t.positions.push_back(e.get<int32_t>());
            }
            continue;
        }
        if (key == "PlayList") {
            if (!value.is_array()) badLine(line, "PlayList is not an array of names");
            for (const auto& e : value) {
                if (!e.is_string() || e.get<std::string>().empty()) {
                    badLine(line, "PlayList is not an array of names");
                }
                t.playLists.push_back(e.get<std::string>());
            }
            continue;
        }
        const TrackField* f = findTrackField(key);
        // findTrackField accepts any ASCII case, but insertTrackLine looks values up by the exact
        // key. A line with "artist" would pass and then load with an empty Artist, so the spelling
        // must match.
        if (f == nullptr || key != f->key) badLine(line, "unknown field '" + key + "'");
        switch (f->kind) {
        case FieldKind::integer:
            // The unsigned test catches what the signed range cannot: 18446744073709551615
            // converts to -1 as int64_t, which would pass as a valid integer.
            if (!value.is_number_integer() || value.get<int64_t>() < INT32_MIN || value.get<int64_t>() > INT32_MAX ||
                (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(INT32_MAX))) {
                badLine(line, "field " + key + " is not a 32-bit integer");
            }
            break;
        case FieldKind::text:
            if (!value.is_string()) badLine(line, "field " + key + " is not a string");
            break;
        case FieldKind::name:
            if (!value.is_string() && !value.is_null()) badLine(line, "field " + key + " is not a name or null");
            break;
        }
    }
    // Compared after the loop, since the two keys may come in either order. An empty position
    // array counts as none given; two names with one position are refused.
    if (!t.positions.empty() && t.positions.size() != t.playLists.size()) {
        badLine(line, "PlayListPosition does not give one position for each PlayList name");
    }
    return t;
}

// Deletes the tracks of the line's folder and file; returns how many.
long replaceTracksOf(Session& s, LibraryTrackLoader& loader, const TrackLine& t) {
    const std::string file = t.values.value("FileName", std::string());
    if (file.empty()) return 0;  // tracks added by hand without a file are not one file's
    s.library();  // opened, so the loader answers from the file
    const std::vector<oid> ids = loader.tracksAt(t.values.value("FolderName", std::string()), file);
    // Checked before the deletions, so that Ids from a failed lookup are not acted on.
    s.check();
    for (oid id : ids) deleteTrack(s, int32_t(id));
    return long(ids.size());
}

void insertTrackLine(Session& s, LibraryTrackLoader& loader, const TrackLine& t, long line,
                     std::map<std::string, std::vector<LoadedEntry>>& loaded) {
    Detail& d = s.tracks();
    d.ClearPending();
    // Every field is written, so nothing of the line before carries over.
    for (const TrackField& f : trackFields()) {
        const auto it = t.values.find(f.key);
        const bool given = it != t.values.end();
        switch (f.kind) {
        case FieldKind::integer:
            (d.*f.putInt)(given ? it->get<int32_t>() : 0);
            break;
        case FieldKind::text:
            (d.*f.putText)(given ? utf8ToUtf16(it->get<std::string>()) : std::u16string());
            break;
        // A missing key is handled like null, so the name set for the previous line is cleared.
        case FieldKind::name:
            // null: a track that refers to no such record.
            loader.setName(f.reference, given && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt);
            break;
        }
    }
    s.check();
    std::vector<oid> lists;
    // The loader fills lists with playlist Ids, read below as parallel to t.playLists; an entry
    // without one gets 0.
    const int32_t id = int32_t(loader.insert(t.playLists, &lists));
    s.check();
    // The loaded track stands for its file as the file is now, when it is there.
    storeFileStateOf(s, id, t.values.value("FolderName", std::string()), t.values.value("FileName", std::string()));
    for (size_t i = 0; i < t.playLists.size(); i++) {
        loaded[t.playLists[i]].push_back(
            {t.positions.empty() ? INT32_MAX : t.positions[i], line, id, i < lists.size() ? int32_t(lists[i]) : 0});
    }
}

// The loaded tracks (new, so standing only where this load put them) move
// after the playlist's other entries, in the order their lines asked for.
// The orders are read and stored once for all playlists of the load.
void orderLoadedEntries(Session& s, std::map<std::string, std::vector<LoadedEntry>>& loaded) {
    if (loaded.empty()) return;
    try {
        const PlayListOrders before = playListOrders();
        PlayListOrders changed;
        for (auto& [name, entries] : loaded) {
            // Entries are grouped by playlist name, so the first one's Id serves for the whole
            // group.
            const int32_t list = entries.front().playList;
            std::set<int32_t> tracks;
            for (const LoadedEntry& e : entries) tracks.insert(e.track);
            const auto known = before.find(list);
            std::vector<int32_t>& order = changed[list];
            if (known != before.end()) order = known->second;
            // Loaded tracks already in the stored order are taken out before being appended, or
            // they would be listed twice.
            std::erase_if(order, [&](int32_t id) { return tracks.count(id) != 0; });
            // Positions only rank the loaded tracks among themselves; they are not final places.
            // With a stored order of 5, 9, 12, 13, where 12 was loaded with position 2 and 13 with
            // position 1, the result is 5, 9, 13, 12. The stable sort keeps the order of a name
            // repeated within one line.
            std::stable_sort(entries.begin(), entries.end(), [](const LoadedEntry& a, const LoadedEntry& b) {
                return std::tie(a.position, a.line) < std::tie(b.position, b.line);
            });
            for (const LoadedEntry& e : entries) order.push_back(e.track);
        }
        storePlayListOrders(changed);
    } catch (const dbException& e) {
        // The exception is reported and goes no further, so the check after the block runs on both
        // paths.
        libraryReportEngineError(e);
    }
    s.check();
}

}  // namespace

std::string exportLine(const ojson& track) { return jsonText(track); }

void forEachExportLine(Session& s, const std::string& condition, const std::function<void(const std::string&)>& f) {
    // A name names the first playlist of that name, as everywhere.
    std::map<std::string, int32_t> lists;
    // try_emplace keeps the first Id when several playlists share a name.
    for (const NameEntry& e : selectNames(s, NameTable::playlists, "")) lists.try_emplace(e.name, e.id);
    // (playlist, track) -> positions, keyed by playlist << 32 | track
    std::unordered_map<uint64_t, std::vector<int32_t>> positions;
    // Both halves pass through uint32_t so that a negative Id cannot spread its sign bits into the
    // other half. List 2 and track 5 give 8589934597.
    const auto key = [](int32_t list, int32_t track) { return uint64_t(uint32_t(list)) << 32 | uint32_t(track); };
    PlayListOrders orders;
    try {
        orders = playListOrders();
    } catch (const dbException& e) {
        libraryReportEngineError(e);
    }
    s.check();
    for (const auto& [list, order] : orders) {
        // Positions count from 1, and a track listed repeatedly collects them in ascending order:
        // the order 7, 9, 7 gives track 7 the positions 1 and 3.
        for (size_t i = 0; i < order.size(); i++) positions[key(list, order[i])].push_back(int32_t(i + 1));
    }
    Detail& d = s.tracks();
    // Both buffers are reused for every track, so f must copy the line if it needs it after
    // returning.
    std::string line, at;
    forEachTrackRead(s, condition, [&](TrackReader& reader) {
        const int32_t id = d.GetCurrentId().value_or(0);
        at.clear();
        std::map<std::string, size_t> seen;
        for (const std::string& name : reader.currentPlayListNames()) {
            const auto list = lists.find(name);
            const auto p = list != lists.end() ? positions.find(key(list->second, id)) : positions.end();
            // The first occurrence of a name on this track takes the first position, the second
            // occurrence the next, and so on.
            const size_t k = seen[name]++;
            // One name without a position drops the whole array, because parseTrackLine accepts
            // positions only when there is one for each name.
            if (p == positions.end() || k >= p->second.size()) {
                at.clear();  // a name of two playlists: no order to give
                break;
            }
            // Builds a fragment like ,"PlayListPosition":[1,3] whose leading comma joins it to the
            // members before it.
            at += at.empty() ? ",\"PlayListPosition\":[" : ",";
            at += std::to_string(p->second[k]);
        }
        if (!at.empty()) at += ']';
        line.clear();
        reader.appendCurrentJson(line, at);
        f(line);
    });
}

long loadTracks(Session& s, std::istream& in, const std::string& source, bool append, long* replaced) {
    return s.change([&] {
        long line = 0, loaded = 0, gone = 0;
        std::string text;
        std::map<std::string, std::vector<LoadedEntry>> entries;
        LibraryTrackLoader loader(!append);
        while (std::getline(in, text)) {
            // Counted before blank lines are skipped, so messages give the line's number in the
            // input.
            line++;
            if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
            const TrackLine t = parseTrackLine(text, line);
            // Has to come before the insert: afterwards the lookup by folder and file would find
            // the new track too and delete it.
            if (!append) gone += replaceTracksOf(s, loader, t);
            insertTrackLine(s, loader, t, line, entries);
            loaded++;
        }
        // Set before the last steps that can fail, so the count means something only when the
        // function returns normally.
        if (replaced != nullptr) *replaced = gone;
        // getline ends the loop alike at the end of the input and on a read error; bad() tells
        // them apart, and the throw keeps a partly read input from being committed.
        if (in.bad()) throwFailed("cannot read " + source + "; nothing was loaded");
        orderLoadedEntries(s, entries);
        return loaded;
    });
}
