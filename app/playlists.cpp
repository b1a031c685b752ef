#include "app/playlists.h"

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

void changePlayList(Session& s, const std::string& name, const std::vector<int32_t>& ids, bool add) {
    checkPlayListName(name);
    s.change([&] {
        requirePlayList(s, name);
        for (int32_t id : ids) {
            s.standOnTrack(id);
            if (add) {
                s.tracks().InsertToPlayList(utf8ToUtf16(name));
            } else {
                s.tracks().RemoveFromPlayList(utf8ToUtf16(name));
            }
            s.check();
        }
    });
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

void addToPlayList(Session& s, const std::string& name, const std::vector<int32_t>& ids) {
    changePlayList(s, name, ids, true);
}

void removeFromPlayList(Session& s, const std::string& name, const std::vector<int32_t>& ids) {
    changePlayList(s, name, ids, false);
}

void forEachPlayListEntry(Session& s, const std::string& name, const std::function<void(const ojson&)>& f) {
    checkPlayListName(name);
    const int32_t list = requirePlayList(s, name);
    Detail& d = s.tracks();
    const int32_t count = s.select(d, "exists i: (PlayList[i].Name = " + queryString(name) + ")");
    TrackReader reader(s.library());
    for (int32_t i = 0; i < count; i++) {
        const ojson t = reader.current();
        for (oid x : reader.currentPlayLists()) {
            if (x == oid(list)) f(t);
        }
        d.Next();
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
        m3u += "#EXTINF:" + std::to_string(t["Duration"].get<int32_t>() / 1000) + "," + nameOrEmpty(t["Artist"]) +
               " - " + t["Title"].get<std::string>() + "\n" + trackPath(t) + "\n";
    });
    return m3u;
}
