// Reading the library: the tracks and names a condition selects, one track.
//
// A track is the JSON object app/trackfields.h describes ("Id", every
// property, "PlayList"). Conditions are in the library's query language; an
// empty one selects everything. Errors: AppError (usage for a condition that
// cannot be run, failed for a track that is not there).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/session.h"
#include "app/trackfields.h"

// The four tables of names.
enum class NameTable { albums, artists, genres, playlists };

// "albums", "artists", "genres", "playlists"; singular() gives "album" and so on.
const char* nameTableName(NameTable table);
std::string nameTableSingular(NameTable table);
std::optional<NameTable> findNameTable(std::string_view name);
NameObject& nameObject(Session& s, NameTable table);

struct NameEntry {
    int32_t id = 0;
    std::string name;
    bool operator==(const NameEntry&) const = default;
};

// Calls f for each track the condition selects, in selection order, without
// holding them all.
void forEachTrack(Session& s, const std::string& condition, const std::function<void(const ojson&)>& f);
std::vector<ojson> selectTracks(Session& s, const std::string& condition);
// The same with the reader standing on each track in turn (reader.current(),
// currentListing and the like describe it); what f throws ends the listing
// and is thrown again.
void forEachTrackRead(Session& s, const std::string& condition, const std::function<void(TrackReader&)>& f);

// The records of a name table the condition (on Name) selects.
std::vector<NameEntry> selectNames(Session& s, NameTable table, const std::string& condition);
// Calls f for each of them, in selection order, without holding them all;
// the name is valid during the call only.
void forEachName(Session& s, NameTable table, const std::string& condition,
                 const std::function<void(int32_t id, std::string_view name)>& f);

// Every field of track id.
ojson showTrack(Session& s, int32_t id);
