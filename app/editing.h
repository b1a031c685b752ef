// Changing tracks and names: set fields of a track, add a track by hand,
// delete tracks, delete a name record with its tracks.
//
// Each changing operation commits at its end or, when it throws AppError,
// leaves the library as it was.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/listing.h"

// One field and the value to write, checked against the field's kind.
struct Assignment {
    const TrackField* field = nullptr;
    std::string text;
    int32_t number = 0;  // integer fields
};

// key (any ASCII case) and its value as text. usage error: an unknown field,
// Id or PlayList (not settable), a value that is no 32-bit integer for an
// integer field.
Assignment makeAssignment(const std::string& key, std::string value);
// "FIELD=VALUE" texts, all checked before anything is changed.
std::vector<Assignment> parseAssignments(const std::vector<std::string>& args);

void setTrack(Session& s, int32_t id, const std::vector<Assignment>& assignments);
// Adds a track with those fields (the others empty) and returns its Id.
int32_t addTrack(Session& s, const std::vector<Assignment>& assignments);
struct Removal {
    int32_t records = 0;  // name records deleted
    int32_t tracks = 0;   // tracks deleted (with them)
    bool done = true;     // false when proceed declined: nothing was deleted
};
// Asked once a delete has been made in the transaction, with what it took:
// true commits it, false rolls it all back (a dry run, a user who said no).
using ProceedCheck = std::function<bool(const Removal&)>;

// Deletes every track of ids; failed (and nothing deleted) when one is not there.
Removal removeTracks(Session& s, const std::vector<int32_t>& ids, const ProceedCheck& proceed = {});

// Deletes the records of table named name, and (but for playlists) their
// tracks; failed when there is none.
Removal removeName(Session& s, NameTable table, const std::string& name, const ProceedCheck& proceed = {});

// Deletes track id, with the stored state of its file. REQUIRES: a change
// in progress (the caller commits).
void deleteTrack(Session& s, int32_t id);
// Stores the state of the file a track just added names, when there is such
// a file (an update then opens it only once it changes).
void storeFileStateOf(Session& s, int32_t id, const std::string& folder, const std::string& file);

// Inserting a track and finding it again: the track that the last Insert
// added is the one matching (folder, file) that was not there before.
std::set<int32_t> trackIdsAt(Session& s, const std::string& folder, const std::string& file);
int32_t findInserted(Session& s, const std::string& folder, const std::string& file, const std::set<int32_t>& before);
