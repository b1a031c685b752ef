/*
 * Keeps a table's stored records, their doubly linked chain, the inverse references and the index
 * entries in step when records are inserted, updated or removed. The four record operations check
 * that the table is bound, open a writeScope and then change rows through the database. Head, tail
 * and count of the chain live in the table's Metatable row and are mirrored into the descriptor
 * after each change. Index work goes through a registered dbIndexOps; an insert may instead put
 * its oid on the table's pending list, which dbInsertDeferred later hands to the indices as one
 * batch. A static hooks object connects the database's callbacks to these functions.
 */
#include "engine/records/recordops.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "engine/records/cursor.h"
#include "engine/records/inverse.h"
#include "engine/records/metatable.h"
#include "engine/records/schema.h"
#include "engine/records/selection.h"

namespace {

std::atomic<dbIndexOps*> indexOps{nullptr};

// The comma expression starts the write transaction before the change scope is constructed, and
// the database is marked modified only once both have succeeded.
struct writeScope {
    explicit writeScope(dbDatabase& db) : scope((db.beginTransaction(lmWrite), db)) { db.markModified(); }
    dbChangeScope scope;
};

// The record operations call this first, so a descriptor of another database, or one without a
// Metatable row (descRow 0), is refused before anything changes.
void requireBound(dbDatabase& db, const dbTableDesc& table) {
    if (table.database != &db || table.descRow == 0) {
        throw std::logic_error(std::string("table ") + table.name + " is not bound to this database");
    }
}

struct chainWords {
    uint32_t nRows;
    oid firstRow;
    oid lastRow;
};

chainWords readChain(const uint8_t* row) {
    return {dbGetU32(row + dbMetaRow::nRows), dbGetU32(row + dbMetaRow::firstRow), dbGetU32(row + dbMetaRow::lastRow)};
}

// Must follow each change of the row's chain words, or dbCheckRecordChain reports a difference. A
// null desc is allowed for callers that know only the row's oid.
void mirror(dbTableDesc* desc, const uint8_t* row) {
    if (desc == nullptr) return;
    chainWords c = readChain(row);
    desc->nRows = c.nRows;
    desc->firstRow = c.firstRow;
    desc->lastRow = c.lastRow;
}

// Walks the whole list, so each call costs time in proportion to the deferred inserts. With the
// pending flag clear the answer is false, whatever the list still holds.
bool isPending(const dbTableDesc& table, oid x) {
    if (!table.pending || table.pendingInserts == nullptr) return false;
    bool found = false;
    table.pendingInserts->forEach([&](oid y) { found |= y == x; });
    return found;
}

// Takes x out of table's pending inserts.
void forgetPending(dbTableDesc& table, oid x) {
    // The selection is emptied and refilled with the other oids. The caller has to make sure that
    // the list exists, as dbRemoveRecord does by asking isPending first.
    dbOidSelection* s = table.pendingInserts;
    std::vector<oid> keep;
    keep.reserve(s->count());
    s->forEach([&](oid y) {
        if (y != x) keep.push_back(y);
    });
    s->reset();
    for (oid y : keep) s->add(y);
}

// Calls f(cursor) for every record cursor of the calling thread's transaction.
template <class F>
void forEachThreadCursor(dbDatabase& db, F&& f) {
    dbThreadState* t = db.threadState();
    if (t == nullptr) return;
    for (dbTransactionCursor* c = t->firstCursor(); c != nullptr;) {
        // The successor is read before f runs, so the walk does not depend on what f does to c.
        // Cursors that are not a dbCursorBase are passed over.
        dbTransactionCursor* next = c->nextInTransaction();
        if (auto* rc = dynamic_cast<dbCursorBase*>(c)) f(*rc);
        c = next;
    }
}

// Compares the key of an indexed field in two packed records of one layout.
bool keyChanged(const dbFieldDesc& f, const uint8_t* a, uint32_t aSize, const uint8_t* b) {
    const uint8_t* x = a + f.storedOffset;
    const uint8_t* y = b + f.storedOffset;
    switch (f.storedType) {
    case ftReal4: {
        float u, v;
        std::memcpy(&u, x, 4);
        std::memcpy(&v, y, 4);
        // Values are compared, not bytes: 0.0 and -0.0 count as the same key, while a NaN differs
        // even from itself and so always counts as changed.
        return !(u == v);
    }
    case ftReal8: {
        double u, v;
        std::memcpy(&u, x, 8);
        std::memcpy(&v, y, 8);
        return !(u == v);
    }
    case ftString: {
        // A stored string is a length followed by an offset from the start of the record, which is
        // why the text is found from a and b rather than from x and y.
        uint32_t n = dbGetU32(x);
        if (n != dbGetU32(y)) return true;
        uint32_t xo = dbGetU32(x + 4);
        // The sum is formed in 64 bits: offset 0xFFFFFFF0 plus length 32 would wrap to 16 in 32
        // bits and pass the check. Only the old record is checked; dbUpdateRecord has just packed
        // the other one.
        if (uint64_t(xo) + n > aSize) return true;  // damaged old key: reindex
        return std::memcmp(a + xo, b + dbGetU32(y + 4), n) != 0;
    }
    case ftArray:
    case ftStructure:
        // Such fields never report a change, so dbUpdateRecord leaves their index entries alone.
        return false;
    default:
        return std::memcmp(x, y, f.storedSize) != 0;
    }
}

// Turns the difference between the old and new references of field f in record x into drops and
// adds of inverse entries. Zero is a null reference and has no inverse entry. A single reference
// is compared directly, an array without ixCascade slot by slot, and an array with it regardless
// of order.
void updateInverse(dbDatabase& db, const dbFieldDesc& f, oid x, const std::vector<oid>& oldRefs,
                   const std::vector<oid>& newRefs) {
    if (f.storedType == ftReference) {
        if (oldRefs[0] != newRefs[0]) {
            if (oldRefs[0] != 0) dbDropInverseReference(db, f, x, oldRefs[0]);
            if (newRefs[0] != 0) dbAddInverseReference(db, f, x, newRefs[0]);
        }
        return;
    }
    if (!(f.indexFlags & ixCascade)) {
        // Slots are compared by position, so a swap from {5, 7} to {7, 5} drops and adds both
        // references. Slots past the common length are pure drops or pure adds.
        size_t common = std::min(oldRefs.size(), newRefs.size());
        for (size_t i = 0; i < common; i++) {
            if (oldRefs[i] != newRefs[i]) {
                if (oldRefs[i] != 0) dbDropInverseReference(db, f, x, oldRefs[i]);
                if (newRefs[i] != 0) dbAddInverseReference(db, f, x, newRefs[i]);
            }
        }
        for (size_t i = common; i < oldRefs.size(); i++) {
            if (oldRefs[i] != 0) dbDropInverseReference(db, f, x, oldRefs[i]);
        }
        for (size_t i = common; i < newRefs.size(); i++) {
            if (newRefs[i] != 0) dbAddInverseReference(db, f, x, newRefs[i]);
        }
        return;
    }
    // As multisets: reordering never removes anything, and a reference held
    // twice keeps both of its inverse entries until both are gone.
    std::vector<oid> unmatchedNew(newRefs);
    std::vector<oid> gone;
    // Each old reference uses up one equal new one. With old {5, 5, 7} and new {7, 5}, the first 5
    // and the 7 find a match and the second 5 goes to gone, so exactly one entry for 5 is dropped
    // and nothing is added.
    for (oid o : oldRefs) {
        auto it = std::find(unmatchedNew.begin(), unmatchedNew.end(), o);
        if (it != unmatchedNew.end()) {
            unmatchedNew.erase(it);
        } else if (o != 0) {
            gone.push_back(o);
        }
    }
    for (oid o : gone) dbDropInverseReference(db, f, x, o);
    for (oid n : unmatchedNew) {
        if (n != 0) dbAddInverseReference(db, f, x, n);
    }
}

// Changes nothing, so it can run before the transaction begins. A field with treeIndex 0 has no
// index and is skipped here and in the other loops, so tables without indices work with no
// dbIndexOps registered.
void checkKeys(const dbTableDesc& table, const uint8_t* record, uint32_t size) {
    for (const dbFieldDesc* f = table.indexedList; f != nullptr; f = f->indexedNext) {
        if (f->treeIndex != 0) dbRequireIndexOps().checkKey(*f, record, size);
    }
}

void addInverseOfNew(dbDatabase& db, const dbTableDesc& table, oid x) {
    if (table.inverseList == nullptr) return;
    // The references of all fields are collected first and the read view is closed, so no pointer
    // into the stored record is in use while dbAddInverseReference changes the database.
    std::vector<std::pair<const dbFieldDesc*, std::vector<oid>>> all;
    {
        dbReadView r;
        db.rowForRead(x, r);
        for (const dbFieldDesc* f = table.inverseList; f != nullptr; f = f->inverseNext) {
            all.emplace_back(f, dbStoredReferences(*f, r.get(), r.size()));
        }
    }
    for (auto& [f, refs] : all) {
        for (auto it = refs.rbegin(); it != refs.rend(); ++it) {
            if (*it != 0) dbAddInverseReference(db, *f, x, *it);
        }
    }
}

}  // namespace

dbIndexOps::~dbIndexOps() = default;

void dbSetIndexOps(dbIndexOps* ops) { indexOps.store(ops); }
bool dbHasIndexOps() { return indexOps.load() != nullptr; }
dbIndexOps& dbRequireIndexOps() {
    dbIndexOps* ops = indexOps.load();
    if (ops == nullptr) throw std::logic_error("no index operations registered (call dbRegisterIndexOps)");
    return *ops;
}

// Adds a zero-filled record of size bytes at the end of the chain and returns its oid. Only the
// header is set; the caller writes the body. desc may be null, in which case only the Metatable
// row is updated. Needs a write transaction already begun by the caller.
oid dbAppendRow(dbDatabase& db, oid tableRow, uint32_t size, dbTableDesc* desc) {
    const oid x = db.newOid();
    // With the table's other records, after its last one where there is room.
    const uint32_t pos = db.allocateSpace(size, 0, {tableRow, desc != nullptr ? desc->lastRow : 0});
    db.setEntry(x, pos | oiModified);
    dbWriteView metaView;
    uint8_t* meta = db.rowForWrite(tableRow, metaView);
    // A copy of the words as they were, so c.lastRow still names the old tail below. With 3 rows
    // and last record 12, a new record 20 gets prev 12, record 12 gets next 20, and the row then
    // holds count 4 and last 20.
    const chainWords c = readChain(meta);
    {
        dbWriteView v;
        uint8_t* rec = v.set(&db.pool(), x, pos, size);
        std::memset(rec, 0, size);
        dbPutU32(rec + dbRecordHeader::sizeOffset, size);
        dbPutU32(rec + dbRecordHeader::nextOffset, 0);
        dbPutU32(rec + dbRecordHeader::prevOffset, c.lastRow);
    }
    if (c.lastRow != 0) {
        // In place: the committed last record's link to an uncommitted one is
        // reset by the chain repair after a rollback or crash.
        dbInPlaceObject last = db.modifyInPlace(c.lastRow);
        dbPutU32(last.get() + dbRecordHeader::nextOffset, x);
    } else {
        // An empty chain has no tail to link from, so the new record becomes the first as well as
        // the last.
        dbPutU32(meta + dbMetaRow::firstRow, x);
    }
    dbPutU32(meta + dbMetaRow::nRows, c.nRows + 1);
    dbPutU32(meta + dbMetaRow::lastRow, x);
    mirror(desc, meta);
    return x;
}

// Unlinks x from the chain and frees its space and oid. Inverse references, index entries and
// cursors are left to the caller, who must deal with the first two while the record can still be
// read.
void dbDropRow(dbDatabase& db, oid tableRow, oid x, dbTableDesc* desc) {
    dbWriteView metaView;
    uint8_t* meta = db.rowForWrite(tableRow, metaView);
    uint32_t size;
    oid next, prev;
    {
        // Size and links are copied out because the record's neighbours are rewritten and its
        // space is freed below.
        dbReadView r;
        db.rowForRead(x, r);
        size = dbGetU32(r.get() + dbRecordHeader::sizeOffset);
        next = dbGetU32(r.get() + dbRecordHeader::nextOffset);
        prev = dbGetU32(r.get() + dbRecordHeader::prevOffset);
    }
    const chainWords c = readChain(meta);
    dbPutU32(meta + dbMetaRow::nRows, c.nRows - 1);
    if (prev != 0) {
        dbWriteView w;
        dbPutU32(db.rowForWrite(prev, w, tableRow) + dbRecordHeader::nextOffset, next);
    } else {
        dbPutU32(meta + dbMetaRow::firstRow, next);
    }
    // In a chain 4, 5, 6, dropping 5 sets next of 4 to 6 and prev of 6 to 4. For a sole record
    // both links are 0, so firstRow and lastRow both become 0.
    if (next != 0) {
        dbWriteView w;
        dbPutU32(db.rowForWrite(next, w, tableRow) + dbRecordHeader::prevOffset, prev);
    } else {
        dbPutU32(meta + dbMetaRow::lastRow, prev);
    }
    // Comes after the unlinking, when no neighbour or table row names x any more. The entry gives
    // the position to free, so it is read before the oid is released.
    db.freeObjectSpace(db.getEntry(x), size);
    mirror(desc, meta);
    db.releaseOid(x);
}

// Returns an empty string when the chain is consistent, otherwise a text naming the first mismatch
// found. It compares the descriptor with the stored row, then walks the chain forward and checks
// each back link on the way.
std::string dbCheckRecordChain(dbDatabase& db, const dbTableDesc& table) {
    chainWords row;
    {
        dbReadView r;
        db.rowForRead(table.descRow, r);
        row = readChain(r.get());
    }
    if (row.nRows != table.nRows || row.firstRow != table.firstRow || row.lastRow != table.lastRow) {
        return std::string(table.name) + ": descriptor and Metatable row differ";
    }
    const uint32_t limit = db.workingRoot().oidLimit();
    oid prev = 0;
    uint32_t n = 0;
    for (oid x = table.firstRow; x != 0; n++) {
        // The bound also ends the walk when damaged links form a loop.
        if (n >= table.nRows) return std::string(table.name) + ": chain longer than nRows";
        // The oid is checked against the limit before its entry is read, and a free or page object
        // is reported instead of being read as a record.
        if (x >= limit || (db.getEntry(x) & (oiFree | oiPageObject))) {
            return std::string(table.name) + ": chain reaches a dead object";
        }
        dbReadView r;
        db.rowForRead(x, r);
        if (r.size() < table.fixedSize) return std::string(table.name) + ": record shorter than its fixed part";
        if (dbGetU32(r.get() + dbRecordHeader::prevOffset) != prev) return std::string(table.name) + ": prev link broken";
        prev = x;
        x = dbGetU32(r.get() + dbRecordHeader::nextOffset);
    }
    if (n != table.nRows) return std::string(table.name) + ": chain shorter than nRows";
    if (prev != table.lastRow) return std::string(table.name) + ": chain does not end at lastRow";
    return "";
}

void dbReloadTableChain(dbDatabase& db, dbTableDesc& desc) {
    // A table that is not bound has no row to read from, so its descriptor stays as it is.
    if (desc.descRow == 0) return;
    dbReadView r;
    db.rowForRead(desc.descRow, r);
    mirror(&desc, r.get());
}

oid dbInsertRecord(dbDatabase& db, dbTableDesc& table, const void* object, bool deferIndices) {
    requireBound(db, table);
    // Packed and checked first, so a key no index can take changes nothing.
    const uint32_t size = table.packedSize(object);
    std::vector<uint8_t> packed(size);
    table.pack(packed.data(), object);
    checkKeys(table, packed.data(), size);
    writeScope w(db);
    const oid x = dbAppendRow(db, table.descRow, size, &table);
    {
        dbWriteView v;
        uint8_t* rec = db.rowForWrite(x, v);
        // The header is skipped on both sides: dbAppendRow has already stored the size and the
        // chain links there, and the packed copy must not overwrite them.
        std::memcpy(rec + dbRecordHeader::size, packed.data() + dbRecordHeader::size, size - dbRecordHeader::size);
    }
    addInverseOfNew(db, table, x);
    if (deferIndices) {
        if (table.pendingInserts == nullptr) table.pendingInserts = new dbOidSelection;
        // The list is kept between batches, so the first deferred insert of a new batch empties it
        // before raising the flag.
        if (!table.pending) {
            table.pendingInserts->reset();
            table.pending = 1;
        }
        table.pendingInserts->add(x);
        return x;
    }
    for (dbFieldDesc* f = table.indexedList; f != nullptr; f = f->indexedNext) {
        if (f->treeIndex != 0) dbRequireIndexOps().insert(db, *f, f->treeIndex, x);
    }
    return x;
}

void dbUpdateRecord(dbDatabase& db, oid x, dbTableDesc& table, const void* object) {
    requireBound(db, table);
    const uint32_t newSize = table.packedSize(object);
    std::vector<uint8_t> packed(newSize);
    table.pack(packed.data(), object);
    checkKeys(table, packed.data(), newSize);
    writeScope w(db);
    // The old record is copied out because its keys and references are still compared after the
    // read view has closed.
    std::vector<uint8_t> old;
    {
        dbReadView r;
        db.rowForRead(x, r);
        old.assign(r.get(), r.get() + r.size());
    }
    if (old.size() < table.fixedSize) throw dbException(errFile, "Stored record is damaged");
    dbPutU32(packed.data(), newSize);

    // Which keys change. A pending record is not in the indices yet: commit
    // inserts it with whatever key it has then.
    std::vector<dbFieldDesc*> changed;
    // Clears the flags when an exception leaves the function midway, so faKeyChanged does not stay
    // set in the shared field descriptors. It refers to changed and so covers fields added later.
    struct clearFlags {
        std::vector<dbFieldDesc*>& fields;
        ~clearFlags() {
            for (dbFieldDesc* f : fields) f->attrFlags &= ~uint32_t(faKeyChanged);
        }
    } clear{changed};
    if (!isPending(table, x)) {
        for (dbFieldDesc* f = table.indexedList; f != nullptr; f = f->indexedNext) {
            if ((f->indexFlags & ixNoKeyCheck) || f->treeIndex == 0) continue;
            if (keyChanged(*f, old.data(), uint32_t(old.size()), packed.data())) {
                f->attrFlags |= faKeyChanged;
                changed.push_back(f);
            }
        }
    }
    {
        dbUpdatingNote note(db, x);
        for (const dbFieldDesc* f = table.inverseList; f != nullptr; f = f->inverseNext) {
            updateInverse(db, *f, x, dbStoredReferences(*f, old.data(), uint32_t(old.size())),
                          dbStoredReferences(*f, packed.data(), newSize));
        }
    }
    // remove and insert are given the oid but no key. The old entries are therefore taken out
    // while the stored record still has its old keys, and the new ones are entered after the new
    // bytes are in place.
    for (dbFieldDesc* f : changed) dbRequireIndexOps().remove(db, *f, f->treeIndex, x);
    {
        dbWriteView v;
        uint8_t* rec = db.rowForWrite(x, newSize, v, table.descRow);
        // Only the body is replaced, so the record keeps its next and prev links and its place in
        // the chain.
        std::memcpy(rec + dbRecordHeader::size, packed.data() + dbRecordHeader::size, newSize - dbRecordHeader::size);
    }
    for (dbFieldDesc* f : changed) {
        dbRequireIndexOps().insert(db, *f, f->treeIndex, x);
        f->attrFlags &= ~uint32_t(faKeyChanged);
    }
}

void dbRemoveRecord(dbDatabase& db, dbTableDesc& table, oid x) {
    requireBound(db, table);
    writeScope w(db);
    {
        std::vector<uint8_t> rec;
        {
            dbReadView r;
            db.rowForRead(x, r);
            rec.assign(r.get(), r.get() + r.size());
        }
        // Works on a copy of the record, so no read view is open while other records are changed.
        // This has to precede dbDropRow, after which x no longer exists.
        dbDropInverseReferences(db, table, x, rec.data());
    }
    // A pending record has not reached the indices, so taking it off the list is enough. Left
    // there, its oid would be handed to the indices by dbInsertDeferred after the record is gone.
    if (isPending(table, x)) {
        forgetPending(table, x);
    } else {
        for (dbFieldDesc* f = table.indexedList; f != nullptr; f = f->indexedNext) {
            if (f->treeIndex != 0) dbRequireIndexOps().remove(db, *f, f->treeIndex, x);
        }
    }
    dbDropRow(db, table.descRow, x, &table);
    // Cursors are told last, when the chain no longer contains x. Only those of the calling
    // thread's transaction are reached.
    forEachThreadCursor(db, [x, &table](dbCursorBase& c) {
        if (c.table == &table || c.currentOid == x) c.recordRemoved(x);
    });
}

void dbRemoveAllRecords(dbDatabase& db, dbTableDesc& table) {
    requireBound(db, table);
    writeScope w(db);
    oid first;
    {
        dbWriteView metaView;
        uint8_t* meta = db.rowForWrite(table.descRow, metaView);
        // The head is saved before the row is cleared, as it is the only way into the chain for
        // the loop below.
        first = readChain(meta).firstRow;
        dbPutU32(meta + dbMetaRow::nRows, 0);
        dbPutU32(meta + dbMetaRow::firstRow, 0);
        dbPutU32(meta + dbMetaRow::lastRow, 0);
        mirror(&table, meta);
    }
    {
        // Drops into records of this table are skipped: they all go.
        dbRemovingNote clearing(db, 0, &table);
        for (oid x = first; x != 0;) {
            std::vector<uint8_t> rec;
            {
                dbReadView r;
                db.rowForRead(x, r);
                rec.assign(r.get(), r.get() + r.size());
            }
            // The link is taken from the copy, since x is freed before the loop moves on.
            const oid next = dbGetU32(rec.data() + dbRecordHeader::nextOffset);
            dbDropInverseReferences(db, table, x, rec.data());
            db.freeObjectSpace(db.getEntry(x), dbGetU32(rec.data()));
            db.releaseOid(x);
            x = next;
        }
    }
    if (table.pendingInserts != nullptr) table.pendingInserts->reset();
    table.pending = 0;
    for (dbFieldDesc* f = table.indexedList; f != nullptr; f = f->indexedNext) {
        // Each index is emptied as a whole instead of removing the records' keys one by one.
        if (f->treeIndex != 0) dbRequireIndexOps().purge(db, *f, f->treeIndex);
    }
    forEachThreadCursor(db, [&table](dbCursorBase& c) {
        // Zero is passed in place of an oid because no single record is meant.
        if (c.table == &table) c.recordRemoved(0);
    });
}

// Enters the pending records of each table into its indices. The list and flag are cleared only
// after every index has taken the batch, so an exception leaves them as they were.
void dbInsertDeferred(dbDatabase& db) {
    for (dbTableDesc* t = db.tables; t != nullptr; t = t->nextInDatabase) {
        if (!t->pending || t->pendingInserts == nullptr) continue;
        std::vector<oid> oids(t->pendingInserts->count());
        t->pendingInserts->copyTo(oids.data());
        // An empty list, as after removing the only pending record, starts no write transaction.
        if (!oids.empty()) {
            writeScope w(db);
            for (dbFieldDesc* f = t->indexedList; f != nullptr; f = f->indexedNext) {
                if (f->treeIndex != 0) dbRequireIndexOps().insertSorted(db, *f, f->treeIndex, oids.data(), oids.size());
            }
        }
        t->pendingInserts->reset();
        t->pending = 0;
    }
}

// Forgets the pending inserts without touching any index, which is enough because their keys were
// never entered there.
void dbDropDeferred(dbDatabase& db) {
    for (dbTableDesc* t = db.tables; t != nullptr; t = t->nextInDatabase) {
        if (t->pendingInserts != nullptr) t->pendingInserts->reset();
        t->pending = 0;
    }
}

namespace {

class dbRecordHooks : public dbDatabaseHooks {
public:
    bool loadSchema(dbDatabase& db) override { return dbLoadSchema(db); }
    void insertDeferred(dbDatabase& db) override { dbInsertDeferred(db); }
    void dropDeferred(dbDatabase& db) override { dbDropDeferred(db); }
    void reloadTables(dbDatabase& db) override {
        for (dbTableDesc* t = db.tables; t != nullptr; t = t->nextInDatabase) dbReloadTableChain(db, *t);
    }
    void closeTables(dbDatabase& db) override { dbUnbindTables(db); }
};

dbRecordHooks recordHooks;

// Its constructor installs the hooks during static initialization. recordHooks is defined above it
// in the same file and is therefore constructed first.
struct installAtStart {
    installAtStart() { dbInstallRecordLayer(); }
} installer;

}  // namespace

void dbInstallRecordLayer() { dbDatabase::setDefaultHooks(&recordHooks); }
