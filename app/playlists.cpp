/*
 * Keeps each playlist in two places in step: the PlayList arrays of its tracks and a stored list
 * of track ids in order. Editing functions pass changeOrder a callback that alters the id list,
 * and the arrays where membership changes, before the list is stored. Both must name each track
 * equally often, or the next read drops or appends entries to match the arrays. importM3u takes
 * the same steps itself, as changeOrder throws for a missing playlist.
 */
#include "app/playlists.h"

#include <filesystem>
#include <fstream>
#include <set>

#include "app/editing.h"
#include "app/programtables.h"
#include "library/module.h"
#include "platform/text.h"

namespace {

void checkPlayListName(const std::string& name) {
    if (name.empty()) throwUsage("a playlist name cannot be empty");
}

int32_t requirePlayList(Session& s, const std::string& name) {
    const int32_t id = findPlayList(s, name);
    if (id == 0) throwFailed("no playlist named '" + name + "'");
    return id;
}

// The order of list as the engine's errors allow reading it.
std::vector<int32_t> orderOf(Session& s, int32_t list) {
    std::vector<int32_t> order;
    try {
        order = playListOrder(list);
    } catch (const dbException& e) {
        // The exception stops here with order still empty; without the s.check() below, a failed
        // read would pass for an empty playlist.
        libraryReportEngineError(e);
    }
    s.check();
    return order;
}

void storeOrder(Session& s, int32_t list, const std::vector<int32_t>& order) {
    try {
        storePlayListOrder(list, order);
    } catch (const dbException& e) {
        libraryReportEngineError(e);
    }
    s.check();
}

// last is the highest position allowed: with 3 entries an insertion passes 4, the other edits 3.
// Testing position < 1 first keeps negative numbers out of the cast to size_t.
void checkPosition(const std::string& name, int32_t position, size_t count, size_t last) {
    if (position < 1 || size_t(position) > last) {
        throwFailed("position " + std::to_string(position) + " is outside playlist '" + name + "' (" +
                    (count == 0 ? std::string("it is empty") : "1 to " + std::to_string(last)) + ")");
    }
}

// Runs f on the order of the named playlist and stores what it leaves, in one commit.
template <class F>
void changeOrder(Session& s, const std::string& name, F&& f) {
    checkPlayListName(name);
    s.change([&] {
        const int32_t list = requirePlayList(s, name);
        // Read before f touches the arrays: the order is reconciled with them, so a track joined
        // earlier would already be appended here and f would add it again.
        std::vector<int32_t> order = orderOf(s, list);
        f(order);
        storeOrder(s, list, order);
    });
}

// Adds one occurrence to the track's array only; the caller must put the id into its order once
// for each call.
void joinPlayList(Session& s, const std::string& name, int32_t id) {
    s.standOnTrack(id);
    s.tracks().InsertToPlayList(utf8ToUtf16(name));
    s.check();
}

// The track at path (folder and file name as stored), or 0.
int32_t trackAtPath(Session& s, const std::filesystem::path& path) {
    const std::string folder = path.parent_path().string();
    const std::set<int32_t> ids = trackIdsAt(s, folder, path.filename().string());
    // The set is sorted, so the lowest id wins when several tracks share the path.
    return ids.empty() ? 0 : *ids.begin();
}

}  // namespace

int32_t findPlayList(Session& s, const std::string& name) {
    const std::vector<int32_t> ids = s.selectIds(*s.library().get_PlayList(), "Name = " + queryString(name));
    return ids.empty() ? 0 : ids.front();
}

void createPlayList(Session& s, const std::string& name) {
    PlayList& p = *s.library().get_PlayList();
    p.put_Name(utf8ToUtf16(name));
    p.Insert();
    s.check();
}

void newPlayList(Session& s, const std::string& name) {
    checkPlayListName(name);
    s.change([&] {
        if (findPlayList(s, name) != 0) throwFailed("a playlist named '" + name + "' exists already");
        createPlayList(s, name);
    });
}

void addToPlayList(Session& s, const std::string& name, const std::vector<int32_t>& ids, int32_t at) {
    changeOrder(s, name, [&](std::vector<int32_t>& order) {
        if (at != 0) checkPosition(name, at, order.size(), order.size() + 1);
        // With order 7, 8, 9, at 2 and ids 5, 6, where is 1 and the result is 7, 5, 6, 8, 9.
        const size_t where = at == 0 ? order.size() : size_t(at - 1);
        for (int32_t id : ids) joinPlayList(s, name, id);
        order.insert(order.begin() + ptrdiff_t(where), ids.begin(), ids.end());
    });
}

void removeFromPlayList(Session& s, const std::string& name, const std::vector<int32_t>& ids) {
    changeOrder(s, name, [&](std::vector<int32_t>& order) {
        for (int32_t id : ids) {
            s.standOnTrack(id);
            s.tracks().RemoveFromPlayList(utf8ToUtf16(name));
            s.check();
            std::erase(order, id);
        }
    });
}

void removePlayListEntry(Session& s, const std::string& name, int32_t position) {
    changeOrder(s, name, [&](std::vector<int32_t>& order) {
        checkPosition(name, position, order.size(), order.size());
        const int32_t id = order[size_t(position - 1)];
        order.erase(order.begin() + (position - 1));
        // The array can only lose every entry of the playlist: the others come back.
        s.standOnTrack(id);
        s.tracks().RemoveFromPlayList(utf8ToUtf16(name));
        s.check();
        // For 7, 8, 7 and position 1, order is now 8, 7: one 7 remains, so the track joins once
        // and the counts agree again.
        for (int32_t other : order) {
            if (other == id) joinPlayList(s, name, id);
        }
    });
}

void movePlayListEntry(Session& s, const std::string& name, int32_t from, int32_t to) {
    changeOrder(s, name, [&](std::vector<int32_t>& order) {
        checkPosition(name, from, order.size(), order.size());
        checkPosition(name, to, order.size(), order.size());
        const int32_t id = order[size_t(from - 1)];
        order.erase(order.begin() + (from - 1));
        // to counts in the finished order: moving 1 to 3 in 5, 6, 7, 8 first leaves 6, 7, 8, then
        // gives 6, 7, 5, 8. The arrays stay untouched, as no track's count changes.
        order.insert(order.begin() + (to - 1), id);
    });
}

M3uImport importM3u(Session& s, const std::string& name, const std::string& m3uPath) {
    checkPlayListName(name);
    std::ifstream in(m3uPath, std::ios::binary);
    if (!in) throwFailed("cannot read " + m3uPath);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Left in, the UTF-8 mark would hide a leading # and the first line would be taken for a
        // path.
        if (lines.empty() && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
        lines.push_back(line);
    }
    // getline also ends the loop on a read error; throwing here comes before the playlist is
    // created.
    if (in.bad()) throwFailed("cannot read " + m3uPath);
    const std::filesystem::path base = std::filesystem::path(m3uPath).parent_path();
    M3uImport result;
    s.change([&] {
        if (findPlayList(s, name) == 0) createPlayList(s, name);
        const int32_t list = requirePlayList(s, name);
        std::vector<int32_t> order = orderOf(s, list);
        for (const std::string& line : lines) {
            if (line.empty() || line[0] == '#') continue;
            const std::filesystem::path given(line);
            // The line ../a/b.mp3 in /music/lists/x.m3u becomes /music/a/b.mp3, by text alone,
            // without following links.
            const std::filesystem::path path = (given.is_absolute() ? given : base / given).lexically_normal();
            int32_t id = trackAtPath(s, path);
            std::error_code ec;
            // The path is still relative when m3uPath was; it is tried as it stands, then based on
            // the current directory.
            if (id == 0 && !path.is_absolute()) {
                const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
                if (!ec) id = trackAtPath(s, absolute.lexically_normal());
            }
            if (id == 0) {
                result.unmatched.push_back(line);
                continue;
            }
            joinPlayList(s, name, id);
            order.push_back(id);
            result.added++;
        }
        storeOrder(s, list, order);
    });
    return result;
}

std::vector<int32_t> playListTrackIds(Session& s, const std::string& name) {
    checkPlayListName(name);
    return orderOf(s, requirePlayList(s, name));
}

void forEachPlayListEntry(Session& s, const std::string& name, const std::function<void(const ojson&)>& f) {
    const std::vector<int32_t> ids = playListTrackIds(s, name);
    TrackReader reader(s.library());
    for (int32_t id : ids) {
        // reader.current() takes no id, so the session must stand on the entry's track first.
        s.standOnTrack(id);
        f(reader.current());
    }
    s.check();
}

std::vector<ojson> playListTracks(Session& s, const std::string& name) {
    std::vector<ojson> tracks;
    forEachPlayListEntry(s, name, [&](const ojson& t) { tracks.push_back(t); });
    return tracks;
}

std::string playListM3u(Session& s, const std::string& name) {
    std::string m3u = "#EXTM3U\n";
    forEachPlayListEntry(s, name, [&](const ojson& t) {
        // Integer division drops the remainder: a Duration of 215999 is written as 215.
        m3u += "#EXTINF:" + std::to_string(t["Duration"].get<int32_t>() / 1000) + "," + nameOrEmpty(t["Artist"]) +
               " - " + t["Title"].get<std::string>() + "\n" + trackPath(t) + "\n";
    });
    return m3u;
}
