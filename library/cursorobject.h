// The cursor objects: thin fronts over the module-wide cursors and query
// objects (library/module.h). They hold no state of their own, so every
// instance of a class works on the same selection, current record and pending
// values.
//
// CursorObject carries the members every cursor object shares. While no
// library database is open every member does nothing; members with an out
// value then return an empty optional (the value is not written). No exception
// leaves a member: engine errors are printed by the database and the member
// returns as if it had done nothing more.
//
// Texts come in as UTF-16 (a null string is the empty string) and are stored
// as UTF-8; texts go out as UTF-16.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/query/querytext.h"
#include "engine/records/cursor.h"
#include "library/module.h"

class CursorObject {
public:
    virtual ~CursorObject() = default;
    CursorObject(const CursorObject&) = delete;
    CursorObject& operator=(const CursorObject&) = delete;

    // Selects with the condition (the empty condition selects every record)
    // and stands on the first selected record. A condition that does not
    // compile selects nothing.
    void Query(std::u16string_view sqlString);
    // Runs the condition of the last Query again (the empty one before any).
    void Requery();
    virtual void Insert() = 0;
    // Stores the record object as the current record; nothing without one.
    void Update();
    virtual void Delete() = 0;
    void First();
    void Last();
    void Next();
    void Prev();
    std::optional<bool> IsFirst();
    std::optional<bool> IsLast();
    std::optional<int32_t> GetRecordCount();
    // The oid of the current record, 0 when there is none.
    std::optional<int32_t> GetCurrentId();
    // Makes the selection that one record. An identifier that is not a live
    // record of the class's table leaves an empty selection; 0 does nothing.
    void SetCurrentId(int32_t currentId);
    // From the current record to the last selected one, stands on each in
    // turn and calls visit (a host's helper for a listing of many records:
    // one walk reads them for less than Next after Next). The cursor then
    // stands on the last record. REQUIRES: visit neither moves this class's
    // cursor nor changes stored data; what it throws is reported like an
    // engine error and ends the walk.
    void forEachSelected(const std::function<void()>& visit);

protected:
    CursorObject(dbCursorBase& cursor, dbQueryText& query, std::string& condition)
        : cursor_(cursor), query_(query), condition_(condition) {}

    dbCursorBase& cursor_;
    dbQueryText& query_;
    std::string& condition_;
};

// The four name classes.
class NameObject : public CursorObject {
public:
    // Adds a record named by the pending name (the empty name when none),
    // without looking for one of that name; the selection does not change.
    void Insert() override;
    // Removes the current record, and first what hangs on its name: the tracks
    // of every album (artist, genre) of that name, or, for a playlist, its
    // entries in the tracks that list a playlist of that name.
    void Delete() override;
    // The current record's name, else the pending name; "" while closed.
    std::u16string get_Name();
    // The same name as stored, in UTF-8 (a host's helper, not part of the
    // object's interface: a listing of many names skips the trip through UTF-16).
    std::string nameText();
    // Calls f with every record of the class's table and its name, read from
    // the table's Name index alone, in name order (a host's helper for
    // naming many records at once: a record is live exactly when the index
    // holds it). False, with the error reported, when the walk failed.
    bool forEachName(const std::function<void(int32_t id, std::string_view name)>& f);
    // forEachSelected with each record's id and stored name (UTF-8; the view
    // is valid during the call only).
    void forEachSelectedName(const std::function<void(int32_t id, std::string_view name)>& f);
    // Sets the pending name and, with a current record, its name (stored by Update).
    void put_Name(std::u16string_view value);

protected:
    explicit NameObject(NameClassState& state)
        : CursorObject(state.cursor, state.query, state.condition), state_(state) {}

private:
    void cascadeTracks(const std::string& name);
    void detachPlayList(const std::string& name, oid playList);

    NameClassState& state_;
};

class Genre : public NameObject {
public:
    Genre() : NameObject(libraryModule().genre) {}
};
class Album : public NameObject {
public:
    Album() : NameObject(libraryModule().album) {}
};
class Artist : public NameObject {
public:
    Artist() : NameObject(libraryModule().artist) {}
};
class PlayList : public NameObject {
public:
    PlayList() : NameObject(libraryModule().playList) {}
};

// --- Helpers shared with the track object and the imports --------------------

// libraryBoundary for an operation that moves or refetches cursor: one that
// fails half way (a damaged record, a file error) may leave the record object
// partly filled from a record it no longer holds, so the cursor is emptied and
// nothing reads that object.
template <class F>
void libraryCursorBoundary(dbCursorBase& cursor, F&& f) noexcept {
    bool failed = true;
    libraryBoundary([&] {
        f();
        failed = false;
    });
    if (failed) libraryBoundary([&] { cursor.reset(); });
}

// These throw what the engine throws (dbException, std::bad_alloc); callers run
// them inside libraryBoundary. REQUIRES: a library database is open, except
// for the text conversions.

// The text in UTF-8, and back.
std::string libraryText(std::u16string_view text);
std::u16string libraryText16(const char* text);

// True when x is a live record of table in the open database: a record object
// inside the object index, large enough for the table's records, whose record
// unpacks, and which the table's own index finds under its key. With name,
// the record's Name (name tables only) is stored there.
bool libraryIsLiveRecord(dbTableDesc& table, oid x, std::string* name = nullptr);

// The first record of a name table with that name, or 0.
oid libraryFindName(dbTableDesc& table, const std::string& name);
// The first record with that name, inserting one when there is none.
oid libraryFindOrCreateName(dbTableDesc& table, const std::string& name);

// Zeroes pendingTrack's album, artist and genre references that no longer
// name a live record of their table.
void libraryCheckPendingReferences();

// The records of tblAlbum, tblArtist or tblGenre that no track refers to, in
// chain order, with their names; each is looked up in the track table's
// index of its reference field. With remove they are deleted too, each
// record alone: NameObject::Delete would take the tracks of every record of
// the same name with it.
struct LibraryNameRecord {
    oid id = 0;
    std::string name;
};
std::vector<LibraryNameRecord> libraryUnusedNames(dbTableDesc& table, bool remove);
