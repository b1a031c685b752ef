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

// The record object of tblDetail. The member order differs from the stored
// (declaration) order that describe() gives: Album comes first in the record,
// Artist first in the object. Texts point to NUL-terminated UTF-8; references
// are oids (0 for none).
struct DetailRecord {
    oid Artist;
    oid Album;
    oid Genre;
    dbArray<oid> PlayList;
    int32_t AudioType;
    int32_t Frequency;
    int32_t Bitrate;
    int32_t Duration;
    int32_t Size;
    int32_t Samples;
    int32_t Channels;
    int32_t BitsPerSample;
    int32_t FormatTag;
    int32_t Rating;
    int32_t Protected;
    int32_t PlayCount;
    int32_t Year;
    int32_t Track;
    const char* FolderName;
    const char* FileName;
    const char* FormatString;
    const char* Comments;
    const char* Copyright;
    const char* Title;
    const char* URL;
    const char* EncodedBy;
    const char* Composer;
    const char* OriginalArtist;

    static dbFieldDesc* describe();
};

extern dbTableDesc tblAlbum;
extern dbTableDesc tblArtist;
extern dbTableDesc tblGenre;
extern dbTableDesc tblDetail;
extern dbTableDesc tblPlayList;
