// Playlists: make one, put tracks in it (at the end or at a position), move
// or take out entries, read its entries in order, write it as M3U and read
// one. A name names the first playlist of that name (the one the track object
// joins). Deleting one is removeName (app/editing.h). Positions count from 1.
// A track may stand in a playlist more than once. The order lives in the
// program's own table (app/programtables.h), changed in the same commit as
// the tracks' PlayList arrays.
//
// usage error: an empty name; failed: no playlist of that name, a track that
// is not there, a playlist that exists already (newPlayList), a position
// outside the playlist.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/listing.h"

void newPlayList(Session& s, const std::string& name);
// Puts the tracks in, in the order given, so the first stands at position at
// (0: appended at the end; at most the count plus one).
void addToPlayList(Session& s, const std::string& name, const std::vector<int32_t>& ids, int32_t at = 0);
// Takes every entry of each track out.
void removeFromPlayList(Session& s, const std::string& name, const std::vector<int32_t>& ids);
// Takes out the one entry at position.
void removePlayListEntry(Session& s, const std::string& name, int32_t position);
// Moves the entry at from so it stands at to.
void movePlayListEntry(Session& s, const std::string& name, int32_t from, int32_t to);

// Reads an M3U file into the playlist (made when missing), appending each
// track found by its path: a relative path is taken from the M3U file's
// folder. Lines that name no track of the library are returned, in order.
// failed: the file cannot be read.
struct M3uImport {
    int32_t added = 0;
    std::vector<std::string> unmatched;
};
M3uImport importM3u(Session& s, const std::string& name, const std::string& m3uPath);

// The track Ids of the playlist in order.
std::vector<int32_t> playListTrackIds(Session& s, const std::string& name);
// Calls f for each entry of the playlist, in order: a track listed twice
// comes twice.
void forEachPlayListEntry(Session& s, const std::string& name, const std::function<void(const ojson&)>& f);
std::vector<ojson> playListTracks(Session& s, const std::string& name);
// The playlist as an extended M3U text.
std::string playListM3u(Session& s, const std::string& name);

// The first playlist of that name, or 0; creates one (not committed).
int32_t findPlayList(Session& s, const std::string& name);
void createPlayList(Session& s, const std::string& name);
