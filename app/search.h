// Finding tracks by words, the way people type them into a search box: a
// track is found when every word occurs, without regard to case or accents
// (app/textfold.h), as part of one of its texts: title, artist, album,
// genre, composer, comments or file name.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/listing.h"

// The words of texts, split at white space.
std::vector<std::string> splitWords(const std::vector<std::string>& texts);

// Calls f for each track that the condition selects (every track for an
// empty one) and in which every word is found, in the condition's order,
// with the reader standing on it (as forEachTrackRead).
// usage error: no words, or a condition that cannot be run.
void forEachFoundTrack(Session& s, const std::vector<std::string>& words, const std::string& condition,
                       const std::function<void(TrackReader&)>& f);
