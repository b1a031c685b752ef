// Playlists: make one, append tracks to it or take them out, read its
// entries, write it as M3U. A name names the first playlist of that name (the
// one the track object joins). Deleting one is removeName (app/editing.h).
//
// usage error: an empty name; failed: no playlist of that name, a track that
// is not there, a playlist that exists already (newPlayList).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/listing.h"

void newPlayList(Session& s, const std::string& name);
void addToPlayList(Session& s, const std::string& name, const std::vector<int32_t>& ids);
// Takes every entry of each track out.
void removeFromPlayList(Session& s, const std::string& name, const std::vector<int32_t>& ids);

// Calls f for each entry of the playlist, in track order: a track listed
// twice comes twice.
void forEachPlayListEntry(Session& s, const std::string& name, const std::function<void(const ojson&)>& f);
std::vector<ojson> playListTracks(Session& s, const std::string& name);
// The playlist as an extended M3U text.
std::string playListM3u(Session& s, const std::string& name);

// The first playlist of that name, or 0; creates one (not committed).
int32_t findPlayList(Session& s, const std::string& name);
void createPlayList(Session& s, const std::string& name);
