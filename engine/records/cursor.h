// Cursors: the way applications reach records of one table.
//
// A dbCursorBase belongs to one table and holds the result of its last
// selection (an oid list, or in whole-table mode the table's record chain), a
// current record (currentOid, 0 for none) and the address of the application
// object into which the current record is unpacked. dbRecordCursor<T> carries
// that object itself.
//
// States: empty (after construction and reset: no selection, currentOid 0,
// not linked) -> selected (select, selectAll, at: the thread's transaction is
// started in the cursor's mode and the cursor is linked into the thread's
// cursor list) -> empty again when the thread's transaction ends (commit or
// rollback reset every linked cursor) or on reset. Selections never outlive
// the transaction that made them.
//
// Lifetime of fetched data: the holder keeps the fetched record (its page
// pinned, or a private copy); strings and same-layout arrays of the object
// point into it until the next fetch, reset or destruction.
//
// Movement rules (selection mode): see dbOidSelection. first/last/next/prev
// return false and leave the cursor where it was when there is nowhere to go;
// with no current record next and prev change nothing.
//
// The database object a cursor has used must outlive the cursor.
//
// Threads: a cursor belongs to the thread that selected through it; every
// call must come from that thread. Errors of page access, allocation and
// locking throw dbException from the storage layer; holders are released on
// the way out.
#pragma once

#include <unordered_set>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/records/selection.h"
#include "engine/records/tabledesc.h"
#include "engine/storage/database.h"

class dbQueryText;  // engine/query
class dbCursorBase;

enum dbCursorType : uint32_t {
    cursorReadOnly = 0,
    cursorWritable = 1,
};

// Query execution lives above this layer; it registers its select here at
// start-up. It must start the transaction, link the cursor and fill its
// selection (or set whole-table mode / position it with at), and returns the
// number of records selected. The cursor has been reset and its kind set.
typedef uint32_t (*dbSelectFunction)(dbCursorBase& cursor, dbQueryText& query, uint32_t kind);
void dbSetSelectFunction(dbSelectFunction select);
dbSelectFunction dbGetSelectFunction();

class dbCursorBase : public dbTransactionCursor {
public:
    static constexpr uint32_t unlimited = 2000000000;

    // database := the table's database (none until it is bound; see reset).
    dbCursorBase(dbTableDesc* table, uint32_t kind, void* object);
    // Resets, frees the duplicate bitmap, releases the holder, leaves the cursor list.
    ~dbCursorBase() override;
    dbCursorBase(const dbCursorBase&) = delete;
    dbCursorBase& operator=(const dbCursorBase&) = delete;

    // Empties the cursor and takes it out of the thread's cursor list.
    void reset();

    // Selects by condition through the registered query execution; then
    // moves to the first record and fetches it. Returns the count.
    // Throws std::logic_error when no query execution is registered.
    uint32_t select(dbQueryText& query, uint32_t kind, void* parameterBase = nullptr);
    uint32_t select(dbQueryText& query) { return select(query, defaultKind); }
    // Every record of the table in chain order, without an oid list.
    uint32_t selectAll(uint32_t kind);
    uint32_t selectAll() { return selectAll(defaultKind); }
    // Stands on record x alone (count 1). An x that names no stored record
    // of a plausible size (free, a page, beyond the index, too small or not
    // unpackable) leaves the cursor selected but empty (count 0).
    void at(oid x);

    // Movements without fetch.
    bool gotoFirst();
    bool gotoLast();
    bool gotoNext();
    bool gotoPrev();
    bool isFirst();
    bool isLast();

    // Reads record currentOid into the holder and unpacks it into the object.
    // Throws dbException (errFile) when the stored record is damaged.
    void fetch();
    // From the current record to the last one of the selection (the chain's
    // end in whole-table mode), makes each record in turn the current one,
    // unpacked into the object, and calls visit: a listing's loop of
    // gotoNext and fetch, with the records read through one dbObjectReader,
    // so records that share pages cost no lock of the page cache each.
    // During visit the object's strings point into the reader's pages.
    // REQUIRES: visit neither moves the cursor nor changes stored data.
    // Afterwards the cursor stands on the last record, fetched; when a read
    // or visit throws, on the record it had reached (none if that one cannot
    // be fetched either). Nothing without a current record.
    void walk(const std::function<void()>& visit);
    void* currentObject() const { return currentOid != 0 ? object : nullptr; }
    oid currentId() const { return currentOid; }
    uint32_t getNumberOfRecords() const { return wholeTable ? chainCount : selection.count(); }

    // Stores the object as the new contents of the current record; nothing
    // without a current record.
    void update();
    // Removes the current record and moves to the next one (or the one before
    // it at the end); nothing without a current record.
    void remove();
    // Removes every selected record (all records of the table in whole-table
    // mode) and resets the cursor.
    void removeAllSelected();

    // --- For query execution ------------------------------------------------
    // Joins the thread's cursor list (starting the transaction in the cursor's mode).
    void link();
    // Appends x to the selection.
    void selectionAdd(oid x) { selection.add(x); }
    // Whole-table mode over the table's current chain.
    void setWholeTable();
    // Stands on the first record of the selection (no fetch); false if empty.
    bool positionFirst() { return gotoFirst(); }

    // dbTransactionCursor
    void transactionEnded() override;
    void objectWritten(oid_t x) override;

    // Called by record removal for the thread's cursors of the table: a
    // cursor standing on x loses its current record, and x leaves its
    // selection (or chain ends), so no later movement reaches a freed record.
    // x 0: every record of the table went.
    void recordRemoved(oid x);

    dbDatabase* database = nullptr;
    dbTableDesc* table;
    uint32_t kind;
    uint32_t defaultKind;
    dbOidSelection selection;
    bool wholeTable = false;
    oid chainFirst = 0;
    oid chainLast = 0;
    uint32_t chainCount = 0;  // records of the chain when wholeTable is set
    // Chain moves made in one direction since the last turn or jump: no chain
    // is longer than the oid limit, so more means a damaged chain (a cycle).
    uint32_t chainSteps = 0;
    int chainDirection = 0;  // +1 next, -1 prev
    oid currentOid = 0;
    void* object;
    uint32_t maxSelection = unlimited;
    dbReadView holder;
    void* argBase = nullptr;
    std::unique_ptr<uint32_t[]> seenBitmap;  // one bit per oid, for query execution
    uint32_t seenWords = 0;
    bool dedupOn = false;
    bool busy = false;  // set while the cursor itself updates or removes its record
    uint32_t limitStart = 0;
    uint32_t limitCount = unlimited;
    uint32_t skipped = 0;

private:
    dbTableDesc* baseTable;                  // the descriptor given at construction
    oid removing = 0;                        // the record remove() is taking away
    std::unordered_set<oid>* removedLog = nullptr;  // records removed during removeAllSelected
    void bindDatabase();
    void beginInKind();
    // The header word of record x at offset (its next or prev link).
    oid chainLink(oid x, uint32_t offset);
    // Counts one chain move in direction; throws errFile past the oid limit.
    void countChainStep(int direction);
    void fetchIfCurrent();
};

// A cursor with its own object of the table's record class T.
template <class T>
class dbRecordCursor : public dbCursorBase {
public:
    explicit dbRecordCursor(dbTableDesc* table, uint32_t kind = cursorReadOnly)
        : dbCursorBase(table, kind, &record) {}
    ~dbRecordCursor() override { reset(); }

    // Each moves and, when it succeeds, fetches; returns the object or null.
    T* first() { return gotoFirst() ? fetched() : nullptr; }
    T* last() { return gotoLast() ? fetched() : nullptr; }
    T* next() { return gotoNext() ? fetched() : nullptr; }
    T* prev() { return gotoPrev() ? fetched() : nullptr; }
    T* current() { return currentOid != 0 ? &record : nullptr; }
    T* operator->() { return &record; }

    T record{};

private:
    T* fetched() {
        fetch();
        return &record;
    }
};
