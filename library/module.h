// The module-wide state of the library: one set per process, shared by every
// library object and every cursor object.
//
// Constructed while the module's statics are constructed, in this order: the
// engine's process-wide parts that the state below uses (index operations,
// record layer, query execution, query part and node pools, name table),
// libraryDatabase, the five table descriptors (library/schema.h; the cursors
// are built on them), then pendingTrack, the five cursors, the five query objects, databaseOpen and
// the pending names. Destroyed in reverse order. A database still open when
// the process exits is rolled back and closed first: nothing is ever committed
// implicitly, and the file is left closed cleanly.
//
// No lock: the library objects are driven by one thread at a time, the thread
// that opened the database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/query/querytext.h"
#include "engine/records/cursor.h"
#include "engine/storage/database.h"
#include "library/schema.h"

// The library database; settings: read-write, page cache sized by DB_POOL_SIZE
// or from memory, growth quantum 4,194,304 bytes, initial object index of
// 524,288 entries, one thread.
extern dbDatabase libraryDatabase;

// Text members of the track record object, in the order of its table.
enum DetailText : int {
#define AL_TRACK_TEXT(name, dispid, stored, index) dt##name,
#include "library/trackproperties.inc"
    dtCount
};
// The member of DetailRecord that holds text t.
const char* DetailRecord::*detailTextMember(DetailText t);

// Values that the next track Insert stores. Unset texts are null in record and
// have no owned copy; a set text is owned here and record points to it.
struct PendingTrack {
    DetailRecord record{};
    std::optional<std::string> texts[dtCount];

    void setText(DetailText t, std::string value);
    // The text as the record holds it: "" when unset.
    const char* text(DetailText t) const;
};

// Per name class: the pieces a name cursor object works on.
struct NameClassState {
    dbTableDesc& table;
    dbRecordCursor<NameRecord>& cursor;
    dbQueryText& query;
    std::optional<std::string>& pendingName;
    // The condition of the last Query: the query's text part points into it.
    std::string condition;
    // A Name written on the current record lives here until the cursor moves:
    // the record object's Name points to it, never to the pending name.
    std::string editedName;
};

struct LibraryModule {
    LibraryModule();
    ~LibraryModule();
    LibraryModule(const LibraryModule&) = delete;
    LibraryModule& operator=(const LibraryModule&) = delete;

    PendingTrack pendingTrack;

    dbRecordCursor<NameRecord> albumCursor{&tblAlbum};
    dbRecordCursor<NameRecord> artistCursor{&tblArtist};
    dbRecordCursor<DetailRecord> trackCursor{&tblDetail};
    dbRecordCursor<NameRecord> genreCursor{&tblGenre};
    dbRecordCursor<NameRecord> playListCursor{&tblPlayList};

    dbQueryText albumQuery;
    dbQueryText artistQuery;
    dbQueryText trackQuery;
    dbQueryText genreQuery;
    dbQueryText playListQuery;

    int32_t databaseOpen = 0;

    std::optional<std::string> pendingAlbumName;
    std::optional<std::string> pendingArtistName;
    std::optional<std::string> pendingGenreName;
    std::optional<std::string> pendingPlayListName;

    // What the cursor objects keep next to the state above.
    NameClassState album{tblAlbum, albumCursor, albumQuery, pendingAlbumName, {}, {}};
    NameClassState artist{tblArtist, artistCursor, artistQuery, pendingArtistName, {}, {}};
    NameClassState genre{tblGenre, genreCursor, genreQuery, pendingGenreName, {}, {}};
    NameClassState playList{tblPlayList, playListCursor, playListQuery, pendingPlayListName, {}, {}};
    std::string trackCondition;
    // Texts written on the current track, pointed to by trackCursor's record object.
    std::string trackEdits[dtCount];
};

LibraryModule& libraryModule();

// Makes sure an open library is rolled back and closed when the process
// exits, before any static object is destroyed; DBOpen calls it.
void libraryCloseAtExit() noexcept;

// Runs an operation at the library boundary: no exception leaves it. Engine
// errors have been printed by the database already; anything else is printed
// here on the standard error stream.
template <class F>
void libraryBoundary(F&& f) noexcept;

void libraryReportUnexpected(const char* what) noexcept;
// A dbException that did not come through reportError (so was neither printed
// nor recorded) is printed and recorded as the last error here.
void libraryReportEngineError(const dbException& e) noexcept;

template <class F>
void libraryBoundary(F&& f) noexcept {
    try {
        f();
    } catch (const dbException& e) {
        libraryReportEngineError(e);
    } catch (const std::exception& e) {
        libraryReportUnexpected(e.what());
    } catch (...) {
        libraryReportUnexpected("unknown error");
    }
}
