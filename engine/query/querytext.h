// A query condition as a chain of parts (text fragments and bound parameters),
// with its cached compiled form.
//
// Parts never own what they point to: text fragments and bound variables
// belong to the caller and must stay valid while the query may be compiled or
// evaluated. String literals are copied by the compiler, so after a successful
// compilation only the bound variables are read again; a parameter's current
// value is read at every evaluation.
//
// The query owns its parts (while linked; they go back to the module-wide part
// pool on reset) and its compiled form: the condition tree, the ORDER BY items
// with their expression trees and the FOLLOW BY items.
//
// Building and resetting a query is not locked: the caller must not change a
// query while another thread selects with it. compileLock serialises
// compilation of one query by several selecting threads.
#pragma once

#include <cstdint>
#include <mutex>

#include "engine/query/querynode.h"

class dbTableDesc;
class dbQueryCompiler;

enum dbPartKind : uint32_t {
    qpText = 0,         // NUL-terminated query text
    qpBool = 1,         // one byte, nonzero is true
    qpInt1 = 2,
    qpInt2 = 3,
    qpInt4 = 4,
    qpInt8 = 5,
    qpReal4 = 6,
    qpReal8 = 7,
    qpString = 8,       // the NUL-terminated characters themselves
    qpStringPtr = 9,    // a pointer to NUL-terminated characters
    qpReference = 10,   // a 32-bit oid
    qpRectangle = 11,   // four signed 32-bit coordinates: low x, low y, high x, high y
    qpRefArray = 12,    // an array object: 32-bit count, then a pointer to the oids
    qpRefArrayPtr = 13, // a pointer to such an array object
    qpRawBinary = 14,   // raw bytes, compared with the comparator of the field they meet
};

struct dbQueryPart {
    dbQueryPart* next = nullptr;
    const void* value = nullptr;  // text fragment or address of the bound variable
    uint32_t kind = qpText;       // dbPartKind
    const dbTableDesc* extra = nullptr;  // target table of a reference-typed parameter
};

// The module-wide pool of parts: a free list under one lock. Parts are never
// given back to the heap while the module is loaded.
class dbPartPool {
public:
    static dbPartPool& instance();

    dbQueryPart* allocate();
    // Returns the chain first..last (linked through next) in one step.
    void releaseChain(dbQueryPart* first, dbQueryPart* last);

    dbPartPool(const dbPartPool&) = delete;
    dbPartPool& operator=(const dbPartPool&) = delete;
    ~dbPartPool();

private:
    dbPartPool() = default;
    std::mutex lock_;
    dbQueryPart* freeList_ = nullptr;
};

enum dbStartKind : uint8_t {
    sfNone = 0,
    sfFirst = 1,
    sfLast = 2,
    sfReference = 3,
    sfRefArray = 4,
    sfRefArrayPtr = 5,
};

enum dbFollowFlags : uint8_t {
    flNext = 1,
    flPrevious = 2,
};

class dbQueryText {
public:
    dbQueryText();
    ~dbQueryText();
    dbQueryText(const dbQueryText&) = delete;
    dbQueryText& operator=(const dbQueryText&) = delete;

    // Reset, then one text part for text. The characters must outlive the query's use.
    dbQueryText& operator=(const char* text);
    // Appends a text fragment (its characters must outlive the query's use).
    dbQueryText& text(const char* fragment) { return append(qpText, fragment); }
    // Binds the characters at str as a string parameter: they are read again
    // at every compilation and evaluation, so they must stay valid as well.
    dbQueryText& bind(const char* str) { return append(qpString, str); }

    // General form: one part of the given kind at the tail.
    dbQueryText& append(dbPartKind kind, const void* value, const dbTableDesc* extra = nullptr);

    // Returns every part to the pool and frees the compiled form.
    void reset();
    // Returns the compiled tree and order expressions to the node pool and frees
    // the order and follow items; the parts stay.
    void freeCompiledForm();

    // Compiles for table unless the cached form was made for it, under the
    // compile lock. Returns whether a compiled form for table is present.
    bool compileFor(dbQueryCompiler& compiler, const dbTableDesc* table);

    bool isCompiled() const { return compiledRoot != nullptr; }
    const dbQueryPart* parts() const { return firstPart; }

    dbQueryNode* compiledRoot = nullptr;
    dbOrderItem* orderList = nullptr;
    dbFollowItem* followList = nullptr;  // most recently written first
    const dbTableDesc* compiledFor = nullptr;
    int32_t limitStart = 0;
    int32_t limitCount = 0;
    const int32_t* limitStartParam = nullptr;  // replaces limitStart when set
    const int32_t* limitCountParam = nullptr;  // replaces limitCount when set
    uint8_t limitGiven = 0;
    uint8_t startKind = sfNone;  // dbStartKind
    uint8_t followFlags = 0;     // dbFollowFlags
    const void* startParam = nullptr;

    std::mutex compileLock;

private:
    dbQueryPart* firstPart = nullptr;
    dbQueryPart** tail = &firstPart;
};
