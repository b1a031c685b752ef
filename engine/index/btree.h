// dbBTreeIndex: the ordered index of one field, stored in the database as a
// 32-byte header object and 8,192-byte page objects (btreepage.h). An entry is
// the pair (key, record oid); equal keys are allowed and a new one goes in front
// of the equal ones.
//
// Tree header (a record of its own oid, stored as the field's treeIndex):
//   offset size field
//   0      12   dbRecordHeader  size 32; next and prev unused (0)
//   12     4    root            root page oid, 0 while the tree is empty
//   16     4    height          page levels: 0 while empty, 1 when the root is a leaf
//   20     4    type            field type code of the key
//   24     4    keySize         the field's storedSize (raw binary keys)
//   28     1    foldCase        1: string keys are kept and searched in lower case
//   29     3    -               0
//
// Every change goes through the database's copy-on-write (rowForWrite,
// newPageObject, releasePageObject) inside the caller's write transaction and a
// dbChangeScope, so an error half way leaves the transaction to be rolled back.
// Pages are pinned only while a step uses them; every pin and view is released
// on every way out (RAII), exceptions included.
//
// Errors: page access and allocation errors come from the database
// (dbException). A key longer than a page can take (see dbBTreeMaxStringKey) is
// refused before anything changes: reported with errArithmetic, whose handler
// prints the message as given, so it throws dbException. A damaged header or
// page, or a record too short to hold its key, is damage: reported with
// errFile (dbDatabase::reportDamage), never as an error of a query.
//
// Threads: changes need the caller's write mode, searches read mode; the tree
// holds no lock of its own. A sink or condition must not change the tree it is
// called from.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/index/btreepage.h"
#include "engine/records/fielddesc.h"
#include "engine/storage/format.h"

class dbDatabase;

namespace dbBTreeHeader {
constexpr uint32_t rootOffset = 12;
constexpr uint32_t heightOffset = 16;
constexpr uint32_t typeOffset = 20;
constexpr uint32_t keySizeOffset = 24;
constexpr uint32_t foldCaseOffset = 28;
constexpr uint32_t size = 32;
static_assert(foldCaseOffset + 4 == size, "header fields and padding fill 32 bytes");
}  // namespace dbBTreeHeader

// Receives the record oids a walk finds, in the walk's order. The selection
// of a cursor plugs in here (with its LIMIT and duplicate checks).
class dbIndexSink {
public:
    virtual ~dbIndexSink() = default;
    // Takes one record; false when the selection is complete: the walk stops at once.
    virtual bool add(oid_t record) = 0;
};

// Receives the entries a walk finds with their keys (in the tree's stored
// form: a string key counts its NUL; lower case in a case-insensitive tree),
// in the walk's order. Takes the place of the cursor when a search names one.
class dbIndexKeySink {
public:
    virtual ~dbIndexKeySink() = default;
    // Takes one entry; false ends the walk at once.
    virtual bool add(const uint8_t* key, uint32_t length, oid_t record) = 0;
};

// A condition tested on each record a walk visits; only passing records reach
// the sink. The compiled query condition plugs in here.
class dbIndexCondition {
public:
    virtual ~dbIndexCondition() = default;
    virtual bool test(oid_t record) = 0;
};

// One range search. Bounds point at a key in its stored form: K bytes
// (little-endian numbers, raw bytes) for fixed-size keys, a NUL-terminated
// string for string keys. A null bound leaves that side open. For a
// case-insensitive tree the string bounds are lowered into the search's own
// buffers; the caller's bounds are never changed, and the tree never frees
// them (keysOwned belongs to the caller that filled the descriptor).
struct dbIndexSearch {
    dbIndexCondition* condition = nullptr;  // or none
    dbIndexSink* cursor = nullptr;          // REQUIRES: this or keys not null for find
    dbIndexKeySink* keys = nullptr;         // when set, receives the entries in place of cursor
    const void* low = nullptr;
    uint32_t lowInclusive = 0;
    const void* high = nullptr;
    uint32_t highInclusive = 0;
    uint32_t pagesVisited = 0;  // incremented for each page entered
    uint8_t ascending = 1;      // 1 ascending, 0 descending
    uint8_t keysOwned = 0;
};

// The key and oid being inserted, removed or moved up. keyLength counts the
// NUL of a string key; for fixed keys it is the key size.
struct dbBTreeEntry {
    oid_t oid = 0;
    uint32_t keyLength = 0;
    uint8_t key[dbBTreeMaxKey];

    // Sets a string key: text up to its NUL, with the NUL. False (entry
    // unchanged) when it is longer than dbBTreeMaxStringKey - 1 characters.
    bool setString(const char* text);
    // Sets a fixed-size key of size bytes. REQUIRES: size <= dbBTreeMaxKey.
    void setFixed(const void* data, uint32_t size);
    dbBTreeKey keyView() const { return {key, keyLength}; }
};

// Facts about one tree, for checks and tests.
struct dbBTreeStats {
    uint32_t height = 0;
    uint64_t entries = 0;
    uint32_t pages = 0;
    uint32_t leafPages = 0;
};

class dbBTreeIndex {
public:
    // Allocates the header of an empty tree (root 0, height 0) and returns its oid.
    // REQUIRES: dbBTreeKeyKind::isSupported(type, keySize); otherwise reported.
    static oid_t create(dbDatabase& db, uint32_t type, uint32_t keySize, bool foldCase);

    // Adds (key of the record, record). The key is read from the stored record at
    // keyOffset (the field's storedOffset): a string's size and offset words, or
    // the key's bytes. keyCompare orders raw binary keys (null: byte-wise).
    static void insert(dbDatabase& db, oid_t tree, oid_t record, uint32_t keyOffset, dbKeyCompare keyCompare);
    // The same for an entry already built. A case-insensitive tree lowers the
    // entry's string key in place.
    static void insert(dbDatabase& db, oid_t tree, dbBTreeEntry& entry, dbKeyCompare keyCompare);

    // Removes the entry (key of the record as stored now, record). Returns false,
    // changing nothing, when the tree holds no such pair.
    static bool remove(dbDatabase& db, oid_t tree, oid_t record, uint32_t keyOffset, dbKeyCompare keyCompare);
    // The same for an entry already built (lowered in place like insert).
    static bool remove(dbDatabase& db, oid_t tree, dbBTreeEntry& entry, dbKeyCompare keyCompare);

    // Visits the records whose keys lie in the search's range in its order, and
    // hands each that passes the condition to the cursor until it refuses.
    static void find(dbDatabase& db, oid_t tree, dbIndexSearch& search, dbKeyCompare keyCompare);
    // Every entry in key order, key included, without reading the records:
    // f(key bytes, key length (a string key's counts its NUL), record). A
    // case-insensitive tree hands its keys in lower case. f must not change
    // the tree.
    static void forEachEntry(dbDatabase& db, oid_t tree,
                             const std::function<void(const uint8_t* key, uint32_t length, oid_t record)>& f);
    // Visits every entry in key order (or reverse), like find without bounds.
    static void traverseAscending(dbDatabase& db, oid_t tree, dbIndexSink& cursor,
                                  dbIndexCondition* condition = nullptr);
    static void traverseDescending(dbDatabase& db, oid_t tree, dbIndexSink& cursor,
                                   dbIndexCondition* condition = nullptr);

    // Frees every page (at once when made in this transaction, else at commit);
    // root and height become 0, the header stays.
    static void purge(dbDatabase& db, oid_t tree);
    // purge, then frees the header and releases its oid.
    static void drop(dbDatabase& db, oid_t tree);

    // Builds the working entry of a record for this tree (lowered for a
    // case-insensitive tree). Reported like insert when the key is too long.
    static void entryOfRecord(dbDatabase& db, oid_t tree, oid_t record, uint32_t keyOffset, dbBTreeEntry& entry);
    // The entries of many records, as entryOfRecord builds them, given to add in
    // the order of records. The records are read through one object reader, so
    // records that share a page cost one page-cache lookup, or by read when
    // given (the bytes of a record, its header first, and their number; it
    // throws what it cannot read). The entry passed to add is valid during the
    // call only.
    using dbRecordBytes = std::function<const uint8_t*(oid_t record, uint32_t& size)>;
    static void entriesOfRecords(dbDatabase& db, oid_t tree, const std::vector<oid_t>& records, uint32_t keyOffset,
                                 const std::function<void(const dbBTreeEntry&)>& add,
                                 const dbRecordBytes& read = nullptr);
    // True when a string key of the given length in bytes (with its NUL) can be
    // indexed; callers check before they change anything.
    static bool stringKeyFits(uint32_t length) { return length >= 1 && length <= dbBTreeMaxStringKey; }

    // Header fields.
    static uint32_t height(dbDatabase& db, oid_t tree);
    static oid_t root(dbDatabase& db, oid_t tree);

    // Checks the whole tree: page layouts, key order, separators, fill bounds,
    // every leaf at the same depth, lower-case keys of a case-insensitive tree.
    // Returns "" or a description of the first fault; fills stats when given.
    static std::string check(dbDatabase& db, oid_t tree, dbKeyCompare keyCompare, dbBTreeStats* stats = nullptr);
};
