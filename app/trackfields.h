// The track properties as the program shows and takes them: the rows of
// library/trackproperties.inc, in the order of the Detail object's interface,
// with their kind.
//
// The JSON form of a track is an object with "Id", then every property by its
// name ("Artist", "Album", "Genre" as names, null for a track that refers to no
// such record), then "PlayList" (the names of its playlists in joining order).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "library/audiolibrary.h"

using ojson = nlohmann::ordered_json;

enum class FieldKind { integer, text, name };

struct TrackField {
    const char* key;
    FieldKind kind;
    int32_t (Detail::*getInt)() = nullptr;
    void (Detail::*putInt)(int32_t) = nullptr;
    std::u16string (Detail::*getText)() = nullptr;
    void (Detail::*putText)(std::u16string_view) = nullptr;
    oid DetailRecord::*reference = nullptr;           // name fields: the reference
    int32_t DetailRecord::*number = nullptr;          // integer fields: the stored member
    const char* DetailRecord::*text = nullptr;        // text fields: the stored member (UTF-8 bytes)
    NameObject& (*names)(AudioLibrary2&) = nullptr;   // and the cursor object of its table
};

const std::vector<TrackField>& trackFields();
// The field of that key, without regard to ASCII case; null when none.
const TrackField* findTrackField(std::string_view key);

// A base-10 32-bit integer, the whole text (an optional sign, digits); empty otherwise.
std::optional<int32_t> parseInt32(std::string_view text);

// Names of the records of one name table by oid, each read once through its
// cursor object (which it moves).
class NameCache {
public:
    explicit NameCache(NameObject& names) : names_(names) {}
    // The name of record x; none when x is 0 or names no record. The view
    // stays valid as long as the cache.
    std::optional<std::string_view> name(oid x);

private:
    // Distinct records asked for one by one before the cache reads the whole
    // table's names from its index, once (a walk of a few pages costs about
    // what this many single lookups do).
    static constexpr int wholeTableAfter = 64;

    void readWholeTable();
    // The slot of x in slots_: its own, or the empty one where it would go.
    size_t slotOf(oid x) const;

    NameObject& names_;
    std::unordered_map<oid, std::optional<std::string>> byId_;  // asked one by one
    int asked_ = 0;
    bool whole_ = false;  // the table below holds every live record
    // Every record's name, one after another in texts_, ends_[k] closing
    // name k; slots_ is an open-addressed table of (oid, k + 1), 0 empty.
    std::string texts_;
    std::vector<uint32_t> ends_;
    std::vector<std::pair<oid, uint32_t>> slots_;
    int shift_ = 60;
};

// The columns a track listing shows, viewed in the current track's stored
// record and the name caches: valid until the track cursor moves. A name the
// track does not have is empty.
struct TrackListingView {
    int32_t id = 0;
    std::string_view artist, album, title;
    int32_t year = 0;
    int32_t duration = 0;  // milliseconds
    std::string_view folder, file;
};

// Everything needed to describe tracks of one library object.
class TrackReader {
public:
    explicit TrackReader(AudioLibrary2& library);

    // The current track's listing columns; false when the Detail object has
    // no stored record to view (current() then describes the track).
    bool currentListing(TrackListingView& view);
    // Field k of trackFields() of the current track, viewed as currentListing
    // does: a text field's stored text, a name field's name (none when the
    // track has none). REQUIRES: the Detail object stands on a stored
    // record, as every track of forEachTrackRead does.
    std::optional<std::string_view> currentText(size_t k);
    // The record a name field k refers to (0 for none); REQUIRES as above.
    oid currentReference(size_t k);
    // The current track of the Detail object as JSON; REQUIRES: it has one.
    ojson current();
    // The same object appended to out as compact JSON text, byte for byte
    // what jsonText(current()) gives, with members (already JSON text, each
    // led by a comma, or empty) written before its closing brace.
    void appendCurrentJson(std::string& out, std::string_view members = {});
    // The current track's playlists (oids, in joining order).
    std::vector<oid> currentPlayLists();
    // The names of those playlists that name a record, as current() lists them.
    std::vector<std::string> currentPlayListNames();

private:
    AudioLibrary2& library_;
    std::vector<std::optional<NameCache>> names_;  // by field of trackFields(), for name fields
    NameCache playLists_;
};

// A track's path as the listings and M3U show it: FolderName/FileName.
std::string trackPath(const ojson& track);
// A name field's value: the name, or empty for a track with none.
std::string nameOrEmpty(const ojson& value);

// Track duration in milliseconds as m:ss (minutes may exceed 59).
std::string formatDuration(int64_t milliseconds);
void appendDuration(std::string& out, int64_t milliseconds);

// A string literal of the query language for text (quotes doubled).
std::string queryString(std::string_view text);
