// dbRectIndex: the index of one rectangle field, an R-tree stored as a 20-byte
// header object and 8,192-byte page objects. Every page entry is a rectangle
// and an oid: in a leaf the rectangle of a record and that record, in an inner
// page the bounding box of everything below a child page and that child.
//
// Index header (a record of its own oid, stored as the field's treeIndex):
//   offset size field
//   0      12   dbRecordHeader  size 20; next and prev unused (0)
//   12     4    height          levels: 0 while empty, 1 when the root is a leaf
//   16     4    root            root page oid, 0 while empty
//
// Index page:
//   offset      size field
//   0           4    n          entries, at most 409
//   4 + 20 i    16   rectangle  of entry i: low x, low y, high x, high y (i32)
//   20 + 20 i   4    oid        of entry i: a record, or a child page
// A page taken out of the tree while a removal is in progress holds, at offset
// 8180, the oid of the next page waiting for reinsertion (0 at the end); such a
// page has fewer than 204 entries, so the word lies past its last entry.
//
// Levels count from the leaves: a leaf is level 1, the root level `height`.
// Every page but the root holds 204 to 409 entries; an inner root holds at
// least 2. Inner boxes are exactly the bounding boxes of their children.
//
// Every change goes through the database's copy-on-write (rowForWrite,
// newPageObject, releasePageObject) inside the caller's write transaction and
// a dbChangeScope, so an error half way leaves the transaction to be rolled
// back. Pages are pinned only while a step uses them and released on every way
// out (RAII), exceptions included.
//
// Errors: page access and allocation errors come from the database
// (dbException). A damaged header or page, or a record too short to hold the
// field, is damage: reported with errFile (dbDatabase::reportDamage), which
// throws dbException before anything changes.
//
// Threads: changes need the caller's write mode, searches read mode; the index
// holds no lock of its own. A sink or condition must not change the index it is
// called from.
#pragma once

#include <cstdint>
#include <string>

#include "engine/index/btree.h"
#include "engine/records/fielddesc.h"
#include "engine/storage/format.h"

namespace dbRectIndexHeader {
constexpr uint32_t heightOffset = 12;
constexpr uint32_t rootOffset = 16;
constexpr uint32_t size = 20;
static_assert(rootOffset + 4 == size, "header fields fill 20 bytes");
}  // namespace dbRectIndexHeader

namespace dbRectIndexLayout {
constexpr uint32_t countOffset = 0;
constexpr uint32_t entriesOffset = 4;
constexpr uint32_t entrySize = 20;
constexpr uint32_t oidInEntry = 16;
constexpr uint32_t maxEntries = 409;   // a page holding this many splits on the next insert
constexpr uint32_t minEntries = 204;   // a page below the root left with fewer is reinserted
constexpr uint32_t splitLimit = 206;   // a split group stops choosing freely at this many
constexpr uint32_t reinsertLinkOffset = 8180;
constexpr uint32_t rectangleSize = 16;
static_assert(entriesOffset + maxEntries * entrySize <= dbPageSize, "409 entries fit a page");
static_assert(entriesOffset + minEntries * entrySize <= reinsertLinkOffset,
              "the reinsertion link lies past the entries of a page taken out");
static_assert(2 * minEntries <= maxEntries + 1 && 2 * splitLimit >= maxEntries + 1,
              "a split of 410 candidates leaves two pages of 204 to 206");
}  // namespace dbRectIndexLayout

// Relation kinds of a rectangle search, kept in dbIndexSearch::lowInclusive: a
// leaf entry qualifies when its rectangle ... the query rectangle (both axes,
// closed intervals).
enum dbRectRelation : uint32_t {
    rkEqual = 0,             // equals, all four coordinates
    rkOverlaps = 1,          // overlaps; touching edges overlap
    rkContainsStrictly = 2,  // contains and differs from
    rkContains = 3,          // contains
    rkInsideStrictly = 4,    // lies inside and differs from
    rkInside = 5,            // lies inside
};

// True when entry stands in relation kind to query. A kind above rkInside never qualifies.
bool dbRectQualifies(uint32_t kind, const dbRectangle& entry, const dbRectangle& query);

// Facts about one index, for checks and tests.
struct dbRectIndexStats {
    uint32_t height = 0;
    uint64_t entries = 0;  // leaf entries
    uint32_t pages = 0;
    uint32_t leafPages = 0;
};

class dbRectIndex {
public:
    // Allocates the header of an empty index (height 0, root 0) and returns its oid.
    static oid_t create(dbDatabase& db);

    // Adds the record's rectangle, read from the stored record at fieldOffset
    // (the field's storedOffset).
    static void insert(dbDatabase& db, oid_t index, oid_t record, uint32_t fieldOffset);
    // Removes the entry of the record, searched by the rectangle stored in the
    // record now (before the record changes). Returns false, changing nothing,
    // when the index holds no entry of that record under that rectangle.
    static bool remove(dbDatabase& db, oid_t index, oid_t record, uint32_t fieldOffset);
    // The same with the rectangle given instead of read from the record.
    static void insert(dbDatabase& db, oid_t index, oid_t record, const dbRectangle& rectangle);
    static bool remove(dbDatabase& db, oid_t index, oid_t record, const dbRectangle& rectangle);

    // Hands every record whose rectangle stands in relation search.lowInclusive
    // to the query rectangle at search.low (16 bytes, the stored form) to
    // search.cursor, in page order, after search.condition (if any) passed it.
    // Counts every page entered in search.pagesVisited. Returns false when the
    // cursor refused a record, which ends the search at once.
    // Subtrees are skipped by their boxes: for rkEqual and the contains kinds
    // when the box does not contain the query, for the others when it does not
    // overlap it. That is exact for every entry and query, except that an entry
    // whose low exceeds its high in an axis may lie "inside" a query it does not
    // overlap, and is then not found by rkInside and rkInsideStrictly.
    // A search without cursor or query rectangle hands over nothing.
    static bool find(dbDatabase& db, oid_t index, dbIndexSearch& search);

    // Frees every page (at once when made in this transaction, else at commit);
    // height and root become 0, the header stays.
    static void purge(dbDatabase& db, oid_t index);
    // purge, then frees the header and releases its oid.
    static void drop(dbDatabase& db, oid_t index);

    // Header fields.
    static uint32_t height(dbDatabase& db, oid_t index);
    static oid_t root(dbDatabase& db, oid_t index);

    // Checks the whole index: every page a live page object reached once, entry
    // counts within bounds, every leaf at level 1, every inner box the bounding
    // box of its child's entries, and every leaf entry naming a live record that
    // holds that rectangle at fieldOffset. Returns "" or a description of the
    // first fault; fills stats when given.
    static std::string check(dbDatabase& db, oid_t index, uint32_t fieldOffset, dbRectIndexStats* stats = nullptr);
};
