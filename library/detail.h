// The track cursor object: browses and edits tracks (tblDetail) through the
// module-wide trackCursor, trackQuery and pendingTrack.
//
// Every property write stores its value in pendingTrack (what the next Insert
// stores) and, while the cursor has a current record, in that record's object
// as well (stored by a following Update). Reads take the current record, else
// pendingTrack. Artist, Album and Genre are read and written by name: a put
// looks the name up in its table and creates it when missing.
//
// While no database is open, getters return 0 or the empty string and every
// other member does nothing; the common members behave as CursorObject says.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "library/cursorobject.h"

class Detail : public CursorObject {
public:
    Detail();

    // Adds a track from pendingTrack. A name table that is empty first gets
    // its default record ("Unknown" album and artist, "Other" genre), which
    // pendingTrack then refers to and whose name becomes the class's pending
    // name. References that name no live record are stored as 0; texts never
    // set are stored empty; the playlist list is stored empty.
    void Insert() override;
    // Removes the current track only.
    void Delete() override;
    // Forgets every value put for the next Insert (a host's helper, not part
    // of the object's interface): a host that inserts many tracks in one
    // process starts each from nothing, as a process of its own would.
    void ClearPending();

    // Appends the first playlist of that name (the empty name means "Unknown")
    // to the current track's list and stores the track; nothing when no
    // playlist has that name or there is no current track.
    void InsertToPlayList(std::u16string_view playList);
    // Removes every entry of the first playlist of that name from the current
    // track's list and stores the track.
    void RemoveFromPlayList(std::u16string_view playList);

    // The properties of library/trackproperties.inc: a name property reads
    // and writes the name of the record it refers to.
#define AL_TRACK_NAME(name, dispid, stored, index) \
    std::u16string get_##name();                   \
    void put_##name(std::u16string_view v);
#define AL_TRACK_INT(name, dispid, stored, index) \
    int32_t get_##name();                         \
    void put_##name(int32_t v);
#define AL_TRACK_TEXT(name, dispid, stored, index) \
    std::u16string get_##name();                   \
    void put_##name(std::u16string_view v);
#include "library/trackproperties.inc"

private:
    int32_t getInt(int32_t DetailRecord::*member);
    void putInt(int32_t DetailRecord::*member, int32_t v);
    std::u16string getText(DetailText t);
    void putText(DetailText t, std::u16string_view v);
    std::u16string getName(oid DetailRecord::*member, dbTableDesc& table, std::optional<std::string>& fallback);
    void putName(oid DetailRecord::*member, dbTableDesc& table, std::u16string_view v);
    // The first playlist named name ("Unknown" for the empty name), or 0.
    oid findPlayList(std::u16string_view name);
};

// The body of Detail::Insert, for the library's own bulk paths: stores the
// pending track with playLists as its playlist array and returns its oid.
// referencesLive: the caller vouches that the pending references name live
// records (ids it found or made in this transaction), so none is looked up.
// Throws dbException; callers hold the library boundary.
oid libraryInsertPendingTrack(const std::vector<oid>& playLists, bool referencesLive = false);
