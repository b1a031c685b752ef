#include "app/exportload.h"

#include <set>

#include "app/editing.h"
#include "app/jsontext.h"
#include "app/playlists.h"
#include "platform/text.h"

namespace {

[[noreturn]] void badLine(long line, const std::string& why) {
    throwFailed("line " + std::to_string(line) + ": " + why + "; nothing was loaded");
}

// One JSON line, checked whole before it touches the library.
struct TrackLine {
    ojson values;
    std::vector<std::string> playLists;
};

TrackLine parseTrackLine(const std::string& text, long line) {
    TrackLine t;
    try {
        t.values = parseJsonText(text);
    } catch (const ojson::parse_error& e) {
        std::string what = e.what();
        const size_t bracket = what.find("] ");
        badLine(line, bracket != std::string::npos ? what.substr(bracket + 2) : what);
    }
    if (!t.values.is_object()) badLine(line, "not a JSON object");
    for (const auto& [key, value] : t.values.items()) {
        if (key == "Id") continue;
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
        if (f == nullptr || key != f->key) badLine(line, "unknown field '" + key + "'");
        switch (f->kind) {
        case FieldKind::integer:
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
    return t;
}

// Deletes the tracks of the line's folder and file; returns how many.
long replaceTracksOf(Session& s, const TrackLine& t) {
    const std::string file = t.values.value("FileName", std::string());
    if (file.empty()) return 0;  // tracks added by hand without a file are not one file's
    long n = 0;
    for (int32_t id : trackIdsAt(s, t.values.value("FolderName", std::string()), file)) {
        s.standOnTrack(id);
        s.tracks().Delete();
        s.check();
        n++;
    }
    return n;
}

void insertTrackLine(Session& s, const TrackLine& t) {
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
        case FieldKind::name:
            if (given && it->is_string()) {
                (d.*f.putText)(utf8ToUtf16(it->get<std::string>()));
            } else {
                // A track that refers to no such record: the Detail object has
                // no put for that, so the pending reference is cleared here.
                libraryModule().pendingTrack.record.*f.reference = 0;
            }
            break;
        }
    }
    s.check();
    if (t.playLists.empty()) {
        d.Insert();
        s.check();
        return;
    }
    const std::string folder = t.values.value("FolderName", std::string());
    const std::string file = t.values.value("FileName", std::string());
    const std::set<int32_t> before = trackIdsAt(s, folder, file);
    d.Insert();
    s.check();
    const int32_t id = findInserted(s, folder, file, before);
    if (id == 0) throwFailed("the loaded track cannot be found again; nothing was loaded");
    for (const std::string& name : t.playLists) {
        if (findPlayList(s, name) == 0) createPlayList(s, name);
        s.standOnTrack(id);
        d.InsertToPlayList(utf8ToUtf16(name));
        s.check();
    }
}

}  // namespace

std::string exportLine(const ojson& track) { return jsonText(track); }

long loadTracks(Session& s, std::istream& in, const std::string& source, bool append, long* replaced) {
    return s.change([&] {
        long line = 0, loaded = 0, gone = 0;
        std::string text;
        while (std::getline(in, text)) {
            line++;
            if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
            const TrackLine t = parseTrackLine(text, line);
            if (!append) gone += replaceTracksOf(s, t);
            insertTrackLine(s, t);
            loaded++;
        }
        if (replaced != nullptr) *replaced = gone;
        if (in.bad()) throwFailed("cannot read " + source + "; nothing was loaded");
        return loaded;
    });
}
