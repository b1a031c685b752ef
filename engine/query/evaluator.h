// dbQueryEvaluator: runs a compiled condition or ORDER BY key expression
// (querynode.h) against one stored record.
//
// Records, and the records reached through references, are read in place in
// their pinned page when they lie within one page; a record that crosses a
// page is copied into a temporary. Temporaries (copied records, conversions,
// concatenations, case mappings) come from the context's 65,536-byte scratch
// area, released in stack order; larger ones from the heap. Every pin and heap
// block a value holds is on the context's held list and is released when the
// value is consumed, when an EXISTS iteration ends, or when the evaluation ends
// (also by an exception), so nothing stays pinned or allocated afterwards.
//
// Run-time errors (division by zero, bad powers, an index out of range, a null
// or dangling reference, a damaged record) release everything held, are
// reported to the database's reportError and end the evaluation by throwing
// dbException, also when a reportError override returns.
//
// Threads: a context belongs to one evaluation on one thread. Compiled trees,
// bound variables and table descriptors are only read, so several threads may
// evaluate the same tree at once, each with its own context. The calling
// thread must hold at least read mode on the database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/query/querynode.h"
#include "engine/records/tabledesc.h"
#include "engine/storage/database.h"

// A computed field's accessor (valueMethod of its descriptor): writes the value
// of record (header first) into result, in the field's value type; a string
// result is a `char*` allocated with new[], which the evaluator frees.
typedef void (*dbFieldMethod)(const void* record, void* result);

enum dbValueStorage : uint8_t {
    svBorrowed = 0,  // literal, parameter, or bytes inside a record held elsewhere
    svScratch = 1,   // in the context's scratch area; handle = scratch used before it
    svHeap = 2,      // heap block on the held list; handle = its held-list id
    svPinned = 3,    // inside a pinned page on the held list; handle = its held-list id
};

struct dbEvalValue {
    uint8_t type = etInteger;  // dbExprType; records and elements are carried as etArray-free pointers
    uint8_t storage = svBorrowed;
    int64_t intValue = 0;   // integers, booleans (0, 1), references (oid)
    double realValue = 0;
    int32_t rect[4] = {0, 0, 0, 0};
    const uint8_t* ptr = nullptr;  // string characters, array elements, raw bytes, record or element
    uint32_t size = 0;             // string: bytes with the NUL; array: elements; record: bytes
    uint32_t elementSize = 0;      // arrays
    uint32_t handle = 0;
    // Extent of the stored record that ptr lies in, for bounds checks of the
    // offsets read from it; both null for memory of the caller (parameters).
    const uint8_t* recordStart = nullptr;
    const uint8_t* recordEnd = nullptr;
};

class dbEvalContext;

class dbQueryEvaluator {
public:
    static constexpr uint32_t scratchSize = 65536;
    static constexpr int maxLoopFrames = 3;

    // Whether condition holds for record x of table. A qnNoCondition tree (or
    // none) holds for every record. When next is given it receives the next oid
    // of x's record chain (read from the record's header while it is loaded).
    static bool test(dbDatabase& db, const dbQueryNode* condition, oid x, const dbTableDesc* table,
                     const void* argBase = nullptr, oid* next = nullptr);
    // The same for record x whose stored bytes (record header first, size
    // word included) the caller holds in memory for the whole call.
    static bool testRecord(dbDatabase& db, const dbQueryNode* condition, oid x, const uint8_t* record,
                           const dbTableDesc* table, const void* argBase = nullptr);
    // The value of a numeric, boolean or reference key expression for record x:
    // type etInteger (also for booleans), etReal or etReference.
    static dbEvalValue keyValue(dbDatabase& db, const dbQueryNode* expression, oid x, const dbTableDesc* table,
                                const void* argBase = nullptr);
    // Evaluates a string key expression for record x, copies at most size bytes
    // of it into buffer (the rest of the buffer filled with NULs, so the copy
    // has no NUL when the string is as long as the buffer or longer) and
    // returns the string's length.
    static size_t keyString(dbDatabase& db, const dbQueryNode* expression, oid x, const dbTableDesc* table,
                            char* buffer, size_t size, const void* argBase = nullptr);
    // The whole string of a string key expression for record x.
    static std::string keyText(dbDatabase& db, const dbQueryNode* expression, oid x, const dbTableDesc* table,
                               const void* argBase = nullptr);
};

// LIKE matching as the evaluator does it; escape < 0 for none. Exposed for
// the index search, which filters candidates of a prefix range with it.
bool dbLikeMatch(const char* string, const char* pattern, int escape);
