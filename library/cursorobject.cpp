/*
 * Moves, reads and edits the module-wide cursors for the cursor objects, and finds, creates,
 * checks and prunes name records. A call tests that a database is open, then runs its engine work
 * inside a boundary that catches what the engine throws; operations that move or refetch the
 * shared cursor use the variant that also empties it on failure. Name values live in two places:
 * the pending name feeds Insert, while the record object holds the current record and reaches the
 * database through Update. Deleting a name first deals with the tracks that depend on it and then
 * rechecks the pending track's references.
 */
#include "library/cursorobject.h"

#include <vector>

#include "engine/index/btree.h"
#include "engine/records/recordops.h"
#include "platform/text.h"

namespace {

bool isOpen() { return libraryModule().databaseOpen != 0; }


// Whether the cursor's selection holds x (walks the selection, no fetch).
bool selects(dbCursorBase& c, oid x) {
    // Leaves c standing on x, or on its last record when x is absent, so callers pass a local
    // cursor and not a shared one.
    if (!c.gotoFirst()) return false;
    do {
        if (c.currentId() == x) return true;
    } while (c.gotoNext());
    return false;
}

// The oids a cursor selected, in selection order.
std::vector<oid> selectedOids(dbCursorBase& c) {
    // Collecting the oids first lets a caller reposition the same cursor with at, as
    // libraryUnusedNames does, without losing its place in the list.
    std::vector<oid> all;
    if (c.gotoFirst()) {
        do {
            all.push_back(c.currentId());
        } while (c.gotoNext());
    }
    return all;
}

// The reference field of tblDetail that refers to records of table.
const char* trackReferenceCondition(const dbTableDesc& table) {
    // Tables are told apart by the address of their descriptor. Whatever is neither album nor
    // artist falls through to Genre, so tblPlayList must not come here; NameObject::Delete sends
    // playlists to detachPlayList instead.
    if (&table == &tblAlbum) return "Album=";
    if (&table == &tblArtist) return "Artist=";
    return "Genre=";
}

}  // namespace

// --- Helpers ---------------------------------------------------------------------

std::string libraryText(std::u16string_view text) { return utf16ToUtf8(text); }

std::u16string libraryText16(const char* text) { return text != nullptr ? utf8ToUtf16(text) : std::u16string(); }

bool libraryIsLiveRecord(dbTableDesc& table, oid x, std::string* name) {
    // The tests run from cheapest to dearest, and each one makes the next possible: range, index
    // entry, size, unpacking, then the lookup by key.
    if (!isOpen() || x < dbFirstUserOid) return false;
    dbDatabase& db = libraryDatabase;
    db.beginTransaction(lmRead);
    // Must come before getEntry, which needs an x inside the object index. A negative identifier
    // from SetCurrentId turns into a huge oid and is stopped here.
    if (x >= db.workingRoot().oidLimit()) return false;
    const uint32_t entry = db.getEntry(x);
    // An entry is refused when it is marked free, when it describes a page and not a record, or
    // when nothing but flag bits is set.
    if ((entry & (oiFree | oiPageObject)) != 0 || (entry & ~uint32_t(oiFlagsMask)) == 0) return false;
    dbReadView view;
    db.rowForRead(x, view);
    // Anything shorter than the table's fixed part cannot be one of its records, so it is refused
    // before unpack reads it.
    if (view.size() < table.fixedSize) return false;
    // Records do not say which table they belong to; the table's index of its
    // key does. A record of another table of the same size passes the checks
    // above but is not found under its key in this table's index.
    dbQueryText q;
    // A track's key is folder and file name together. This branch returns without writing name,
    // which applies to name tables alone.
    if (&table == &tblDetail) {
        DetailRecord r{};
        if (!table.unpack(&r, view.get(), view.size())) return false;
        const char* folder = r.FolderName != nullptr ? r.FolderName : "";
        const char* file = r.FileName != nullptr ? r.FileName : "";
        q = "FolderName=";
        q.bind(folder).text("and FileName=").bind(file);
        dbRecordCursor<DetailRecord> c(&table);
        c.select(q, cursorReadOnly);
        return selects(c, x);
    }
    NameRecord r{};
    if (!table.unpack(&r, view.get(), view.size())) return false;
    const char* stored = r.Name != nullptr ? r.Name : "";
    q = "Name=";
    q.bind(stored);
    dbRecordCursor<NameRecord> c(&table);
    c.select(q, cursorReadOnly);
    // Names may repeat, so x must be looked for among all matches and not compared with the first.
    // With two records named Rock at oids 2001 and 2005, checking 2005 selects both and the walk
    // finds it second.
    if (!selects(c, x)) return false;
    if (name != nullptr) *name = stored;
    return true;
}

oid libraryFindName(dbTableDesc& table, const std::string& name) {
    dbRecordCursor<NameRecord> c(&table);
    dbQueryText q;
    q = "Name=";
    q.bind(name.c_str());
    c.select(q, cursorReadOnly);
    // select already stands on the first match, so no move is needed; an empty selection has the
    // current id 0.
    return c.currentId();
}

oid libraryFindOrCreateName(dbTableDesc& table, const std::string& name) {
    oid x = libraryFindName(table, name);
    // A repeated name reuses the first record that has it, unlike NameObject::Insert, which adds
    // another record without looking.
    if (x == 0) {
        NameRecord r{name.c_str()};
        dbInsertRecord(libraryDatabase, table, &r);
        x = libraryFindName(table, name);
    }
    return x;
}

std::vector<LibraryNameRecord> libraryUnusedNames(dbTableDesc& table, bool remove) {
    std::vector<LibraryNameRecord> unused;
    dbRecordCursor<NameRecord> names(&table, remove ? cursorWritable : cursorReadOnly);
    names.selectAll();
    // names.at below replaces the selection with a single record, so the loop runs over a list
    // taken beforehand.
    for (oid x : selectedOids(names)) {
        dbRecordCursor<DetailRecord> tracks(&tblDetail);
        dbQueryText byOwner;
        byOwner = trackReferenceCondition(table);
        byOwner.append(qpReference, &x, &table);
        // A nonzero count means at least one track still refers to x, so the name stays.
        if (tracks.select(byOwner, cursorReadOnly) != 0) continue;
        names.at(x);  // which fetches
        unused.push_back({x, names->Name != nullptr ? names->Name : ""});
    }
    // Removal waits until every name has been checked: if a lookup throws in the loop above,
    // nothing has been deleted yet.
    if (remove) {
        for (const LibraryNameRecord& r : unused) {
            names.at(r.id);
            names.remove();
        }
    }
    return unused;
}

void libraryCheckPendingReferences() {
    if (!isOpen()) return;
    DetailRecord& p = libraryModule().pendingTrack.record;
    struct {
        oid DetailRecord::*member;
        dbTableDesc* table;
    } const refs[] = {{&DetailRecord::Album, &tblAlbum}, {&DetailRecord::Artist, &tblArtist},
                      {&DetailRecord::Genre, &tblGenre}};
    for (const auto& r : refs) {
        // Each reference gets a boundary of its own, so an engine error while checking one leaves
        // that one as it was and the others are still checked.
        libraryBoundary([&] {
            if (p.*r.member != 0 && !libraryIsLiveRecord(*r.table, p.*r.member)) p.*r.member = 0;
        });
    }
}

// --- Members every cursor object has -------------------------------------------

void CursorObject::Query(std::u16string_view sqlString) {
    if (!isOpen()) return;
    libraryCursorBoundary(cursor_, [&] {
        // The text is kept in the module's condition_ because query_ is set from its characters
        // and Requery runs query_ again after this call has returned.
        condition_ = libraryText(sqlString);
        query_ = condition_.c_str();
        cursor_.select(query_, cursorWritable);
    });
}

void CursorObject::Requery() {
    if (!isOpen()) return;
    libraryCursorBoundary(cursor_, [&] { cursor_.select(query_, cursorWritable); });
}

void CursorObject::Update() {
    if (!isOpen()) return;
    libraryCursorBoundary(cursor_, [&] { cursor_.update(); });
}

void CursorObject::First() {
    if (!isOpen()) return;
    libraryCursorBoundary(cursor_, [&] {
        // gotoFirst only moves within the selection; fetch is what fills the record object. On an
        // empty selection neither the position nor the record object changes.
        if (cursor_.gotoFirst()) cursor_.fetch();
    });
}

void CursorObject::Last() {
    if (!isOpen()) return;
    libraryCursorBoundary(cursor_, [&] {
        if (cursor_.gotoLast()) cursor_.fetch();
    });
}

void CursorObject::Next() {
    if (!isOpen()) return;
    libraryCursorBoundary(cursor_, [&] {
        // On the last record gotoNext fails and nothing is fetched, so values written to the
        // record object but not yet stored survive the call. A move that succeeds overwrites them.
        if (cursor_.gotoNext()) cursor_.fetch();
    });
}

void CursorObject::Prev() {
    if (!isOpen()) return;
    libraryCursorBoundary(cursor_, [&] {
        if (cursor_.gotoPrev()) cursor_.fetch();
    });
}

std::optional<bool> CursorObject::IsFirst() {
    if (!isOpen()) return std::nullopt;
    // An empty selection stands on its first slot: first, and not last.
    bool result = true;
    // If the engine throws, the starting value of result is returned, which is the answer for an
    // empty selection: first, and not last.
    libraryBoundary([&] { result = cursor_.getNumberOfRecords() == 0 || cursor_.isFirst(); });
    return result;
}

std::optional<bool> CursorObject::IsLast() {
    if (!isOpen()) return std::nullopt;
    bool result = false;
    libraryBoundary([&] { result = cursor_.getNumberOfRecords() != 0 && cursor_.isLast(); });
    return result;
}

std::optional<int32_t> CursorObject::GetRecordCount() {
    if (!isOpen()) return std::nullopt;
    return static_cast<int32_t>(cursor_.getNumberOfRecords());
}

std::optional<int32_t> CursorObject::GetCurrentId() {
    if (!isOpen()) return std::nullopt;
    return static_cast<int32_t>(cursor_.currentId());
}

void CursorObject::forEachSelected(const std::function<void()>& visit) {
    if (!isOpen()) return;
    // An exception from visit also empties the selection, since the boundary resets the cursor
    // after any throw.
    libraryCursorBoundary(cursor_, [&] { cursor_.walk(visit); });
}

void CursorObject::SetCurrentId(int32_t currentId) {
    if (!isOpen() || currentId == 0) return;
    libraryCursorBoundary(cursor_, [&] {
        const oid x = static_cast<oid>(currentId);
        // The identifier comes from the caller and may name a page, a freed object or another
        // table's record, so it is checked before at fetches it.
        if (libraryIsLiveRecord(*cursor_.table, x)) {
            cursor_.at(x);
        } else {
            cursor_.reset();
        }
    });
}

// --- Name objects ------------------------------------------------------------------

void NameObject::Insert() {
    if (!isOpen()) return;
    libraryBoundary([&] {
        // The record only borrows the pending name's characters for the insert. The cursor is not
        // touched, so the plain boundary is enough.
        NameRecord r{state_.pendingName ? state_.pendingName->c_str() : ""};
        dbInsertRecord(libraryDatabase, state_.table, &r);
    });
}

void NameObject::Delete() {
    if (!isOpen()) return;
    libraryCursorBoundary(cursor_, [&] {
        const oid current = cursor_.currentId();
        // This leaves the lambda only: the boundary counts it as success, does not reset the
        // cursor, and the check of the pending references still runs.
        if (current == 0) return;
        // The name as the record object holds it: a Name written since the fetch counts.
        const std::string name = state_.cursor.record.Name != nullptr ? state_.cursor.record.Name : "";
        // Playlists are entries in a track's list, so their tracks stay and lose the entry.
        // Albums, artists and genres take their tracks with them.
        if (&state_.table == &tblPlayList) {
            detachPlayList(name, current);
        } else {
            cascadeTracks(name);
        }
        // Last, so that a failure while handling the tracks leaves the name record in place.
        cursor_.remove();
    });
    // The record just removed may be the one pendingTrack refers to; a later Insert would
    // otherwise carry that reference along.
    libraryCheckPendingReferences();
}

void NameObject::cascadeTracks(const std::string& name) {
    // Every track that refers to a record of this name goes. The tracks are
    // found through the reference index, one name record at a time, so a
    // track whose reference is 0 (it belongs to no name record) is never
    // looked at.
    dbRecordCursor<NameRecord> names(&state_.table);
    dbQueryText byName;
    byName = "Name=";
    byName.bind(name.c_str());
    names.select(byName, cursorReadOnly);
    // With two albums named X at oids 2001 and 2002, deleting 2001 removes the tracks of both,
    // while Delete removes record 2001 alone and 2002 stays without tracks.
    for (oid owner : selectedOids(names)) {
        dbRecordCursor<DetailRecord> tracks(&tblDetail);
        dbQueryText byOwner;
        byOwner = trackReferenceCondition(state_.table);
        byOwner.append(qpReference, &owner, &state_.table);
        if (tracks.select(byOwner, cursorReadOnly) != 0) tracks.removeAllSelected();
    }
}

void NameObject::detachPlayList(const std::string& name, oid playList) {
    dbRecordCursor<DetailRecord> tracks(&tblDetail);
    dbQueryText q;
    q = "exists i:(PlayList[i].Name=";
    q.bind(name.c_str()).text(")");
    // The condition finds tracks by playlist name, so it also selects those that list a namesake;
    // the comparison by oid below decides which entries go.
    const uint32_t n = tracks.select(q, cursorWritable);
    for (uint32_t i = 0; i < n && tracks.currentId() != 0; i++) {
        // The array is copied into storage of its own before elements move:
        // the fetched one lies in the page cache.
        dbArray<oid>& list = tracks.record.PlayList;
        // Runs from the end so that an erase shifts only entries already checked. Removing 5 from
        // 5, 6, 5 erases index 2, keeps index 1 and erases index 0, leaving 6. For an empty list
        // the test fails before any index is used.
        for (uint32_t k = list.size(); k-- > 0;) {
            if (list[k] == playList) list.erase(k);
        }
        tracks.update();
        if (tracks.next() == nullptr) break;
    }
}

std::u16string NameObject::get_Name() { return libraryText16(nameText().c_str()); }

bool NameObject::forEachName(const std::function<void(int32_t id, std::string_view name)>& f) {
    if (!isOpen()) return false;
    bool walked = false;
    libraryBoundary([&] {
        const dbFieldDesc* field = state_.table.findColumn("Name");
        // The throw is caught by the boundary, which reports it, and walked stays false.
        if (field == nullptr || field->treeIndex == 0) throw dbException(errFile, "The Name index is missing");
        libraryDatabase.beginTransaction(lmRead);
        dbBTreeIndex::forEachEntry(libraryDatabase, field->treeIndex, [&](const uint8_t* key, uint32_t length, oid_t x) {
            // A string key holds its NUL.
            const size_t n = length != 0 && key[length - 1] == 0 ? length - 1 : length;
            // The view points at the index key itself, so f must copy a name it wants to keep. A
            // key of 5 bytes holding Rock and its NUL is passed with length 4.
            f(int32_t(x), std::string_view(reinterpret_cast<const char*>(key), n));
        });
        // Reached only when the whole walk succeeded. After a false result f may already have been
        // called for some of the entries.
        walked = true;
    });
    return walked;
}

void NameObject::forEachSelectedName(const std::function<void(int32_t id, std::string_view name)>& f) {
    // cursor_ and state_.cursor are the same cursor, so the id and the name passed to f belong to
    // one record.
    forEachSelected([&] {
        const char* name = state_.cursor.record.Name;
        f(int32_t(cursor_.currentId()), name != nullptr ? std::string_view(name) : std::string_view());
    });
}

std::string NameObject::nameText() {
    if (!isOpen()) return {};
    std::string result;
    libraryBoundary([&] {
        // A current record wins even when its name is null, which reads as empty; the pending name
        // counts only without a current record.
        if (cursor_.currentId() != 0) {
            if (state_.cursor.record.Name != nullptr) result = state_.cursor.record.Name;
        } else if (state_.pendingName) {
            result = *state_.pendingName;
        }
    });
    return result;
}

void NameObject::put_Name(std::u16string_view value) {
    if (!isOpen()) return;
    libraryBoundary([&] {
        std::string text = libraryText(value);
        // Two copies are kept: pendingName for the next Insert, and editedName to own the
        // characters the record object points at until Update stores them. The pointer is taken
        // after the move, once editedName has its final buffer.
        state_.pendingName = text;
        if (cursor_.currentId() != 0) {
            state_.editedName = std::move(text);
            state_.cursor.record.Name = state_.editedName.c_str();
        }
    });
}
