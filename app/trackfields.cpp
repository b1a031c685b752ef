#include "app/trackfields.h"

#include <charconv>
#include <cstdio>

#include "platform/text.h"

namespace {

TrackField intField(const char* key, int32_t (Detail::*get)(), void (Detail::*put)(int32_t)) {
    TrackField f{key, FieldKind::integer};
    f.getInt = get;
    f.putInt = put;
    return f;
}

TrackField textField(const char* key, std::u16string (Detail::*get)(), void (Detail::*put)(std::u16string_view)) {
    TrackField f{key, FieldKind::text};
    f.getText = get;
    f.putText = put;
    return f;
}

TrackField nameField(const char* key, std::u16string (Detail::*get)(), void (Detail::*put)(std::u16string_view),
                     oid DetailRecord::*reference) {
    TrackField f = textField(key, get, put);
    f.kind = FieldKind::name;
    f.reference = reference;
    return f;
}

bool sameKey(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The Detail object reads a name through its table on every call; a listing
// reads the references from the track cursor's record object instead and
// names them from a cache, so a long listing stays linear.
const DetailRecord* currentTrackRecord() { return libraryModule().trackCursor.current(); }

}  // namespace

const std::vector<TrackField>& trackFields() {
    static const std::vector<TrackField> fields = {
        nameField("Artist", &Detail::get_Artist, &Detail::put_Artist, &DetailRecord::Artist),
        nameField("Album", &Detail::get_Album, &Detail::put_Album, &DetailRecord::Album),
        nameField("Genre", &Detail::get_Genre, &Detail::put_Genre, &DetailRecord::Genre),
        intField("Year", &Detail::get_Year, &Detail::put_Year),
        textField("Comments", &Detail::get_Comments, &Detail::put_Comments),
        textField("Copyright", &Detail::get_Copyright, &Detail::put_Copyright),
        textField("Title", &Detail::get_Title, &Detail::put_Title),
        textField("URL", &Detail::get_URL, &Detail::put_URL),
        intField("Track", &Detail::get_Track, &Detail::put_Track),
        textField("EncodedBy", &Detail::get_EncodedBy, &Detail::put_EncodedBy),
        textField("Composer", &Detail::get_Composer, &Detail::put_Composer),
        textField("OriginalArtist", &Detail::get_OriginalArtist, &Detail::put_OriginalArtist),
        textField("FolderName", &Detail::get_FolderName, &Detail::put_FolderName),
        textField("FileName", &Detail::get_FileName, &Detail::put_FileName),
        intField("AudioType", &Detail::get_AudioType, &Detail::put_AudioType),
        intField("Frequency", &Detail::get_Frequency, &Detail::put_Frequency),
        intField("Bitrate", &Detail::get_Bitrate, &Detail::put_Bitrate),
        intField("Duration", &Detail::get_Duration, &Detail::put_Duration),
        intField("Size", &Detail::get_Size, &Detail::put_Size),
        intField("Samples", &Detail::get_Samples, &Detail::put_Samples),
        intField("Channels", &Detail::get_Channels, &Detail::put_Channels),
        intField("BitsPerSample", &Detail::get_BitsPerSample, &Detail::put_BitsPerSample),
        intField("FormatTag", &Detail::get_FormatTag, &Detail::put_FormatTag),
        textField("FormatString", &Detail::get_FormatString, &Detail::put_FormatString),
        intField("Rating", &Detail::get_Rating, &Detail::put_Rating),
        intField("Protected", &Detail::get_Protected, &Detail::put_Protected),
        intField("PlayCount", &Detail::get_PlayCount, &Detail::put_PlayCount),
    };
    return fields;
}

const TrackField* findTrackField(std::string_view key) {
    for (const TrackField& f : trackFields()) {
        if (sameKey(f.key, key)) return &f;
    }
    return nullptr;
}

std::optional<int32_t> parseInt32(std::string_view text) {
    // from_chars takes a '-' but no '+'; one leading '+' is allowed, no more signs.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    int32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::string> NameCache::name(oid x) {
    if (x == 0) return std::nullopt;
    auto it = byId_.find(x);
    if (it == byId_.end()) {
        std::optional<std::string> name;
        names_.SetCurrentId(int32_t(x));
        if (names_.GetCurrentId().value_or(0) == int32_t(x)) name = utf16ToUtf8(names_.get_Name());
        it = byId_.emplace(x, std::move(name)).first;
    }
    return it->second;
}

TrackReader::TrackReader(AudioLibrary2& library)
    : library_(library),
      artists_(*library.get_Artist()),
      albums_(*library.get_Album()),
      genres_(*library.get_Genre()),
      playLists_(*library.get_PlayList()) {}

std::vector<oid> TrackReader::currentPlayLists() {
    std::vector<oid> lists;
    if (const DetailRecord* r = currentTrackRecord()) {
        for (uint32_t i = 0; i < r->PlayList.size(); i++) lists.push_back(r->PlayList[i]);
    }
    return lists;
}

ojson TrackReader::current() {
    Detail& d = *library_.get_Detail();
    const DetailRecord* record = currentTrackRecord();
    ojson track;
    track["Id"] = d.GetCurrentId().value_or(0);
    for (const TrackField& f : trackFields()) {
        switch (f.kind) {
        case FieldKind::integer:
            track[f.key] = (d.*f.getInt)();
            break;
        case FieldKind::text:
            track[f.key] = utf16ToUtf8((d.*f.getText)());
            break;
        case FieldKind::name: {
            NameCache& cache = f.reference == &DetailRecord::Artist  ? artists_
                               : f.reference == &DetailRecord::Album ? albums_
                                                                     : genres_;
            std::optional<std::string> n = record != nullptr ? cache.name(record->*f.reference) : std::nullopt;
            track[f.key] = n ? ojson(*n) : ojson(nullptr);
            break;
        }
        }
    }
    ojson lists = ojson::array();
    for (oid x : currentPlayLists()) {
        if (std::optional<std::string> n = playLists_.name(x)) lists.push_back(*n);
    }
    track["PlayList"] = std::move(lists);
    return track;
}

std::string trackPath(const ojson& t) {
    const std::string folder = t["FolderName"].get<std::string>();
    const std::string file = t["FileName"].get<std::string>();
    return folder.empty() ? file : folder + "/" + file;
}

std::string nameOrEmpty(const ojson& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

std::string formatDuration(int64_t milliseconds) {
    if (milliseconds < 0) milliseconds = 0;
    const int64_t seconds = milliseconds / 1000;
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
    return text;
}

std::string queryString(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') quoted += '\'';
        quoted += c;
    }
    quoted += '\'';
    return quoted;
}
