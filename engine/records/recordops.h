// Record maintenance: insert, update, remove and remove-all of records, the
// record chain (appendRow, dropRow), deferred index inserts, and the seam to
// the index layer.
//
// Every operation takes the calling thread's transaction in write mode, marks
// the database modified and runs inside a dbChangeScope, so an error that
// interrupts it makes the next commit roll back. Errors are dbExceptions from
// the storage layer; views and buffers are released on the way out.
//
// Order of maintenance: insert packs the record, adds inverse references
// (array elements last to first), then inserts into each index of indexedList
// (reverse flat order). Update maintains only indices whose key changed.
// Remove drops inverse references, removes the index entries with the stored
// keys, frees the row and clears currentOid of the thread's cursors on it.
//
// The index layer sits above this one. It registers a dbIndexOps at start-up
// (engine/index/indexops.h: dbRegisterIndexOps()); an operation that needs an
// index while none is registered throws std::logic_error, so an index can
// never silently fall out of step with its records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/records/tabledesc.h"
#include "engine/storage/database.h"

// Index operations for one field, implemented by the index layer. tree is the
// field's treeIndex. Keys are taken from the stored record (insert, remove):
// remove must be called before the record's key bytes change or go away.
class dbIndexOps {
public:
    virtual ~dbIndexOps();
    // A new empty index for the field (rectangle index for ftRectangle, else a
    // B-tree for storedType/storedSize, case-insensitive with ixFoldCase).
    virtual oid create(dbDatabase& db, const dbFieldDesc& field) = 0;
    // Throws, before anything changes, when the packed record's key of field
    // cannot be indexed (a string too long for a page).
    virtual void checkKey(const dbFieldDesc& field, const uint8_t* record, uint32_t size) = 0;
    virtual void insert(dbDatabase& db, const dbFieldDesc& field, oid tree, oid record) = 0;
    virtual void remove(dbDatabase& db, const dbFieldDesc& field, oid tree, oid record) = 0;
    // Inserts records[0..n) sorted by their keys (the deferred build at commit).
    virtual void insertSorted(dbDatabase& db, const dbFieldDesc& field, oid tree, const oid* records,
                              size_t n) = 0;
    // Removes every entry; the index object stays.
    virtual void purge(dbDatabase& db, const dbFieldDesc& field, oid tree) = 0;
    // Frees the index; storedType tells a rectangle index from a B-tree.
    virtual void drop(dbDatabase& db, uint32_t storedType, oid tree) = 0;
};

void dbSetIndexOps(dbIndexOps* ops);
// The registered operations; throws std::logic_error when none are.
dbIndexOps& dbRequireIndexOps();
bool dbHasIndexOps();

// --- Record operations ------------------------------------------------------

// Inserts the object as a new record of table and returns its oid. With
// deferIndices the record joins table's pending inserts, put into the indices
// (in key order) at commit and forgotten at rollback.
oid dbInsertRecord(dbDatabase& db, dbTableDesc& table, const void* object, bool deferIndices = false);
// Stores object as the new contents of record x of table.
void dbUpdateRecord(dbDatabase& db, oid x, dbTableDesc& table, const void* object);
// Removes record x of table.
void dbRemoveRecord(dbDatabase& db, dbTableDesc& table, oid x);
// Removes every record of table; its indices are emptied but kept.
void dbRemoveAllRecords(dbDatabase& db, dbTableDesc& table);

// Appends a zero-filled record of size bytes (header included) to the chain of
// the table whose Metatable row is tableRow (1 for the Metatable itself, whose
// row is oid 1); desc, when given, mirrors the chain. Returns the new oid.
oid dbAppendRow(dbDatabase& db, oid tableRow, uint32_t size, dbTableDesc* desc);
// Takes record x out of the chain of tableRow and frees it.
void dbDropRow(dbDatabase& db, oid tableRow, oid x, dbTableDesc* desc);

// Checks the record chain of a bound table: prev and next links agree, it
// ends at lastRow, holds nRows records and the Metatable row says the same.
// Returns "" or a description of the first fault.
std::string dbCheckRecordChain(dbDatabase& db, const dbTableDesc& table);

// Reads firstRow, lastRow and nRows of desc from its Metatable row.
void dbReloadTableChain(dbDatabase& db, dbTableDesc& desc);

// Deferred index inserts of every table of db: built at commit, dropped at rollback.
void dbInsertDeferred(dbDatabase& db);
void dbDropDeferred(dbDatabase& db);

// The record layer's hooks (schema load at open, deferred inserts, table
// reload at rollback, unbinding at close), installed as the process-wide
// default hooks of dbDatabase by dbInstallRecordLayer(). Installation is
// idempotent; the record layer installs itself at static initialisation too
// whenever this file's object is linked.
void dbInstallRecordLayer();
