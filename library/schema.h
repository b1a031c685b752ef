// The five record classes of the library and their table descriptors.
//
// Four name tables (tblAlbum, tblArtist, tblGenre, tblPlayList) hold records
// that carry one text, Name; the track table tblDetail holds a track's
// technical data and tag texts, references to one album, artist and genre and
// an array of references to playlists. No field has an inverse, so the engine
// keeps no back references and removes nothing by itself: every cascade is done
// by the library objects.
//
// The descriptors are constructed while the module's statics are constructed,
// in the order tblAlbum, tblArtist, tblGenre, tblDetail, tblPlayList, and join
// the engine's list of known tables, so every database this module opens gets
// the five tables.
#pragma once

#include <cstdint>

#include "engine/records/dbarray.h"
#include "engine/records/describe.h"
#include "engine/records/tabledesc.h"

// The record object of a name table: the one text.
struct NameRecord {
    const char* Name;
    static dbFieldDesc* describe();
};

// The record object of tblDetail: the rows of library/trackproperties.inc,
// grouped by kind so the object has no padding between its members; the
// stored order is the table's stored column. Texts point to NUL-terminated
// UTF-8; references are oids (0 for none).
struct DetailRecord {
#define AL_TRACK_NAME(name, dispid, stored, index) oid name;
#include "library/trackproperties.inc"
#define AL_TRACK_LIST(name, stored) dbArray<oid> name;
#include "library/trackproperties.inc"
#define AL_TRACK_INT(name, dispid, stored, index) int32_t name;
#include "library/trackproperties.inc"
#define AL_TRACK_TEXT(name, dispid, stored, index) const char* name;
#include "library/trackproperties.inc"

    static dbFieldDesc* describe();
};

extern dbTableDesc tblAlbum;
extern dbTableDesc tblArtist;
extern dbTableDesc tblGenre;
extern dbTableDesc tblDetail;
extern dbTableDesc tblPlayList;
