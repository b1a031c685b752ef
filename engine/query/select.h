// Query execution: the select operation behind dbCursorBase::select.
//
// dbSelect compiles the query for the cursor's table on first use (under the
// query's compile lock, with the calling thread's compiler), starts the
// thread's transaction in the cursor's mode, links the cursor and fills its
// selection. Strategies, in the order they are tried:
//   START FROM / FOLLOW BY traversal; the whole table without an oid list
//   (empty condition, no ORDER BY, no LIMIT); `current = p`; a B-tree search
//   for the condition (ranges, LIKE prefixes, OR, AND by intersection or as a
//   filter, a later conjunct's index when the first has none, fields reached
//   through references); an ordered walk of the index of the single ORDER BY
//   field, testing each record (without LIMIT: a scan finds the passing
//   records first, then the walk reads no record; the same records in the
//   same order); a scan of the record chain, in parallel when the database
//   has more than one thread and the table at least 1,000 records (same
//   result as the sequential scan, also in order).
// A selection from a B-tree search that still needs its ORDER BY takes its
// first records from the index of the first ORDER BY field when that costs
// less than reading every selected record for its key (orderwalk.h).
// ORDER BY and LIMIT are applied last unless the strategy delivered the
// records in order and counted them: LIMIT is counted while walking only
// when there is no ORDER BY or its single key is the walked field, and only
// by the selection being built, never by the temporary selections of an AND
// or a join. Every strategy selects a record at most once.
// The ORDER BY order is total: records equal on every key keep the order the
// strategy delivered them in (chain order for a scan or its parallel shares),
// so `limit a, b` is exactly that slice of the unlimited order. A sort under
// LIMIT keeps only the first a + b entries, and a scan takes each record's
// sort key while it tests the record (selectsort.h). Other selections read
// their records' keys in the order of the records' places in the file.
//
// Returns the number of records selected. A query that does not compile
// selects nothing (the compiler reported why). A run-time error of the
// condition (errArithmetic, errIndexRange, errNullReference) has been reported
// and ends the select with nothing selected; other engine errors (file,
// memory, locking) propagate as dbException with the cursor left empty.
//
// dbRegisterQueryExecution installs dbSelect as the cursors' select function
// (dbSetSelectFunction). Programs call it once at start-up; it also runs at
// static initialisation whenever this object file is linked. Idempotent.
#pragma once

#include <cstdint>

#include "engine/query/querytext.h"
#include "engine/records/cursor.h"

uint32_t dbSelect(dbCursorBase& cursor, dbQueryText& query, uint32_t kind);
void dbRegisterQueryExecution();

// What the selects of the calling thread did, for tests and tuning. Counters
// only grow; reset them by assigning {}.
struct dbSelectStatistics {
    uint64_t recordsTested = 0;    // evaluations of a condition on a record
    uint64_t indexSearches = 0;    // B-tree range walks and ordered walks
    uint64_t pagesVisited = 0;     // B-tree pages entered by range walks
    uint64_t sortKeyReads = 0;     // records read (or keys evaluated) to build the 8-byte sort keys
    uint64_t sortKeysInScan = 0;   // 8-byte sort keys taken from records a scan had in hand
    uint64_t sortTieReads = 0;     // records read again to order runs of tied keys
    uint64_t parallelScans = 0;
    uint64_t sequentialScans = 0;
    uint64_t traversals = 0;       // START FROM walks
    uint64_t orderIndexWalks = 0;  // sorted selections whose first records came from the order field's index
};
dbSelectStatistics& dbSelectStats();
