#include "engine/records/cursor.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <vector>

#include "engine/records/recordops.h"
#include "engine/records/schema.h"
#include "engine/storage/objectreader.h"

namespace {
std::atomic<dbSelectFunction> selectFunction{nullptr};
}

void dbSetSelectFunction(dbSelectFunction select) { selectFunction.store(select); }
dbSelectFunction dbGetSelectFunction() { return selectFunction.load(); }

dbCursorBase::dbCursorBase(dbTableDesc* t, uint32_t k, void* obj)
    : table(t), kind(k), defaultKind(k), object(obj), baseTable(t) {
    if (t->database != nullptr && t->database != dbTableDesc::cloneEachDatabase()) database = t->database;
}

dbCursorBase::~dbCursorBase() {
    reset();
    seenBitmap.reset();
    seenWords = 0;
}

void dbCursorBase::bindDatabase() {
    // Only baseTable is looked at: a clone the cursor used may be gone with
    // the close of its database.
    dbDatabase* own = baseTable->database == dbTableDesc::cloneEachDatabase() ? nullptr : baseTable->database;
    if (database == nullptr) database = own;
    table = baseTable;
    if (database != nullptr && own != database) {
        // Bound elsewhere, cloned per database, or not bound (yet): this
        // database's descriptor of the same table, if it has one.
        if (dbTableDesc* mine = dbFindBoundTable(*database, baseTable->name)) table = mine;
    }
}

void dbCursorBase::reset() {
    bindDatabase();
    if (isLinked() && database != nullptr) database->unlinkCursor(this);
    selection.reset();
    dedupOn = false;
    wholeTable = false;
    busy = false;
    chainFirst = chainLast = 0;
    chainCount = 0;
    currentOid = 0;
    holder.reset();
    limitStart = 0;
    skipped = 0;
    limitCount = unlimited;
}

void dbCursorBase::transactionEnded() { reset(); }

void dbCursorBase::beginInKind() {
    if (database == nullptr) throw std::logic_error(std::string("table ") + table->name + " is not bound to a database");
    database->beginTransaction(kind == cursorWritable ? lmUpdate : lmRead);
}

void dbCursorBase::link() {
    bindDatabase();
    beginInKind();
    if (!isLinked()) database->linkCursor(this);
}

uint32_t dbCursorBase::select(dbQueryText& query, uint32_t k, void* parameterBase) {
    dbSelectFunction run = selectFunction.load();
    if (run == nullptr) throw std::logic_error("no query execution registered");
    argBase = parameterBase;
    kind = k;
    reset();
    struct clearArg {
        dbCursorBase* c;
        ~clearArg() { c->argBase = nullptr; }
    } clear{this};
    uint32_t n = run(*this, query, k);
    argBase = nullptr;
    if (gotoFirst()) fetch();
    return n;
}

void dbCursorBase::setWholeTable() {
    wholeTable = true;
    chainFirst = table->firstRow;
    chainLast = table->lastRow;
    chainCount = table->nRows;
}

uint32_t dbCursorBase::selectAll(uint32_t k) {
    kind = k;
    reset();
    link();
    setWholeTable();
    if (gotoFirst()) fetch();
    return chainCount;
}

void dbCursorBase::at(oid x) {
    reset();
    link();
    // The oid may come from outside (a client's record id): one that names no
    // record of a plausible size leaves the cursor empty instead of reading
    // whatever lies at its position.
    if (x < dbFirstUserOid || x >= database->workingRoot().oidLimit()) return;
    const uint32_t entry = database->getEntry(x);
    if (entry & (oiFree | oiPageObject)) return;
    {
        dbReadView r;
        database->rowForRead(x, r);
        if (r.size() < table->fixedSize) return;
    }
    currentOid = x;
    selection.add(x);
    selection.first();
    if (object == nullptr) return;
    database->rowForRead(x, holder);
    if (!table->unpack(object, holder.get(), holder.size())) {
        holder.reset();
        reset();
        link();
    }
}

oid dbCursorBase::chainLink(oid x, uint32_t offset) {
    dbReadView r;
    database->rowForRead(x, r);
    return dbGetU32(r.get() + offset);
}

void dbCursorBase::countChainStep(int direction) {
    if (direction != chainDirection) {
        chainDirection = direction;
        chainSteps = 0;
    }
    if (++chainSteps > database->workingRoot().oidLimit()) {
        throw dbException(errFile, std::string("Record chain of table ") + table->name + " is damaged: it runs in a cycle");
    }
}

bool dbCursorBase::gotoFirst() {
    chainDirection = 0;
    if (wholeTable) {
        if (chainFirst == 0) return false;
        currentOid = chainFirst;
        return true;
    }
    if (!selection.first()) return false;
    currentOid = selection.currentOid();
    return true;
}

bool dbCursorBase::gotoLast() {
    chainDirection = 0;
    if (wholeTable) {
        if (chainLast == 0) return false;
        currentOid = chainLast;
        return true;
    }
    if (!selection.last()) return false;
    currentOid = selection.currentOid();
    return true;
}

bool dbCursorBase::gotoNext() {
    if (currentOid == 0) return false;
    if (wholeTable) {
        oid n = chainLink(currentOid, dbRecordHeader::nextOffset);
        if (n == 0) return false;
        countChainStep(1);
        currentOid = n;
        return true;
    }
    if (!selection.next()) return false;
    currentOid = selection.currentOid();
    return true;
}

bool dbCursorBase::gotoPrev() {
    if (currentOid == 0) return false;
    if (wholeTable) {
        oid p = chainLink(currentOid, dbRecordHeader::prevOffset);
        if (p == 0) return false;
        countChainStep(-1);
        currentOid = p;
        return true;
    }
    if (!selection.prev()) return false;
    currentOid = selection.currentOid();
    return true;
}

bool dbCursorBase::isFirst() {
    if (wholeTable) return currentOid != 0 && chainLink(currentOid, dbRecordHeader::prevOffset) == 0;
    return selection.isFirst();
}

bool dbCursorBase::isLast() {
    if (wholeTable) return currentOid != 0 && chainLink(currentOid, dbRecordHeader::nextOffset) == 0;
    return selection.isLast();
}

void dbCursorBase::fetch() {
    if (currentOid == 0 || object == nullptr) return;
    database->rowForRead(currentOid, holder);
    if (!table->unpack(object, holder.get(), holder.size())) {
        throw dbException(errFile, std::string("Stored record of table ") + table->name + " is damaged");
    }
}

void dbCursorBase::walk(const std::function<void()>& visit) {
    if (currentOid == 0 || object == nullptr) return;
    // On the way out the object points into the holder again, never into
    // the reader's released pages.
    struct Settle {
        dbCursorBase* c;
        bool done = false;
        ~Settle() {
            if (done) return;
            try {
                c->fetchIfCurrent();
            } catch (...) {
                c->holder.reset();
                c->currentOid = 0;
            }
        }
    } settle{this};
    dbObjectReader reader(*database);
    chainDirection = 0;
    for (;;) {
        uint32_t size = 0;
        const uint8_t* rec = reader.read(currentOid, size);
        if (!table->unpack(object, rec, size)) {
            throw dbException(errFile, std::string("Stored record of table ") + table->name + " is damaged");
        }
        const oid next = wholeTable ? dbGetU32(rec + dbRecordHeader::nextOffset) : 0;
        visit();
        if (wholeTable) {
            if (next == 0) break;
            countChainStep(1);
            currentOid = next;
        } else {
            if (!selection.next()) break;
            currentOid = selection.currentOid();
        }
    }
    reader.release();
    settle.done = true;
    fetch();
}

void dbCursorBase::fetchIfCurrent() {
    if (currentOid != 0) fetch();
}

void dbCursorBase::objectWritten(oid_t x) {
    if (x != currentOid || busy || object == nullptr) return;
    // Called while a write view is released, possibly from its destructor:
    // nothing may leave here. A record that cannot be fetched again (the
    // error has been reported) leaves the cursor without a current record.
    try {
        fetch();
    } catch (...) {
        holder.reset();
        currentOid = 0;
    }
}

void dbCursorBase::update() {
    if (currentOid == 0) return;
    struct busyScope {
        dbCursorBase* c;
        explicit busyScope(dbCursorBase* cur) : c(cur) { c->busy = true; }
        ~busyScope() { c->busy = false; }
    };
    {
        busyScope b(this);
        dbUpdateRecord(*database, currentOid, *table, object);
    }
    // The object now equals the record; fetching again points its strings
    // into the new record, so they do not depend on a copy that may have been
    // freed when the record moved.
    fetch();
}

void dbCursorBase::remove() {
    if (currentOid == 0) return;
    const oid gone = currentOid;
    busy = true;
    removing = gone;
    struct clearBusy {
        dbCursorBase* c;
        ~clearBusy() {
            c->busy = false;
            c->removing = 0;
        }
    } clear{this};
    if (wholeTable) {
        const oid next = chainLink(gone, dbRecordHeader::nextOffset);
        const oid prev = chainLink(gone, dbRecordHeader::prevOffset);
        if (next != 0) {
            currentOid = next;
            if (chainFirst == gone) chainFirst = next;
        } else if (prev != 0) {
            currentOid = prev;
            chainLast = prev;
        } else {
            chainFirst = chainLast = currentOid = 0;
        }
        if (chainCount != 0) chainCount--;
    } else {
        currentOid = selection.removeCurrent();
    }
    dbRemoveRecord(*database, *table, gone);
    fetchIfCurrent();
}

void dbCursorBase::removeAllSelected() {
    if (wholeTable) {
        dbDatabase& db = *database;
        dbTableDesc& t = *table;
        reset();
        dbRemoveAllRecords(db, t);
        return;
    }
    if (selection.count() == 0) {
        if (currentOid != 0) {
            const oid gone = currentOid;
            currentOid = 0;
            dbRemoveRecord(*database, *table, gone);
        }
        return;
    }
    currentOid = 0;
    std::vector<oid> all(selection.count());
    selection.copyTo(all.data());
    selection.reset();
    dbDatabase& db = *database;
    dbTableDesc& t = *table;
    std::unordered_set<oid> gone;  // removed meanwhile by cascades; their oids may be reused
    busy = true;
    removedLog = &gone;
    struct clearBusy {
        dbCursorBase* c;
        ~clearBusy() {
            c->busy = false;
            c->removedLog = nullptr;
        }
    } clear{this};
    for (oid x : all) {
        if (gone.count(x) == 0) dbRemoveRecord(db, t, x);
    }
    reset();
}

void dbCursorBase::recordRemoved(oid x) {
    if (x == 0) {
        // Every record of the table went.
        selection.reset();
        chainFirst = chainLast = currentOid = 0;
        chainCount = 0;
        return;
    }
    if (currentOid == x) currentOid = 0;
    if (removedLog != nullptr) removedLog->insert(x);
    if (x == removing) return;  // this cursor has moved off it already
    if (wholeTable) {
        // The chain ends follow the table, which the removal has just updated.
        if (chainFirst == x || chainLast == x) {
            chainFirst = table->firstRow;
            chainLast = table->lastRow;
        }
        if (chainCount != 0) chainCount--;
        return;
    }
    // x leaves the selection so that no later movement can reach a freed record.
    std::vector<oid> keep;
    bool found = false;
    selection.forEach([&](oid y) {
        if (y == x) {
            found = true;
        } else {
            keep.push_back(y);
        }
    });
    if (!found) return;
    const oid stand = currentOid;
    selection.reset();
    for (oid y : keep) selection.add(y);
    // Back to the record the cursor stood on, if it still stands on one.
    if (stand != 0 && selection.first()) {
        while (selection.currentOid() != stand && selection.next()) {
        }
    }
}
