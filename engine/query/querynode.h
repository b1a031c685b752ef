// Compiled query conditions: the node kinds, expression types, the nodes
// themselves, ORDER BY and FOLLOW BY items, and the module-wide node pool.
//
// A compiled condition is a tree of dbQueryNode records taken from the node
// pool. The number of children of a node is fixed by its kind
// (dbQueryNode::operandCount), so a tree can be freed without knowing how it
// was built. Leaves keep their value in the node itself: literals in
// intValue / realValue / stringValue, parameters the address of the bound
// variable, field loads the field descriptor (and, through a base, the node
// that yields the record or element in operand[0]).
//
// Ownership: a tree belongs to whoever holds its root (normally a dbQueryText).
// A string-literal node owns its copy of the characters (stringValue, allocated
// with new[]); freeing the node frees them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "engine/records/fielddesc.h"

class dbTableDesc;

// Expression types of node values.
enum dbExprType : uint8_t {
    etInteger = 0,    // signed 64-bit
    etBoolean = 1,
    etReal = 2,       // 64-bit floating point
    etString = 3,     // NUL-terminated single-byte characters
    etReference = 4,  // oid, 0 for null
    etRectangle = 5,  // low x, low y, high x, high y (signed 32-bit)
    etArray = 6,
    etRawBinary = 7,
    etLoopIndex = 8,  // an EXISTS loop variable, usable only as an index
    etList = 9,       // parenthesised list, usable only as right operand of IN
    etNoCondition = 10,
};

// Node kinds. The numeric codes are fixed: the field-load kinds follow the
// field type codes, the parameter kinds are 58 + the part kind.
enum dbNodeKind : uint8_t {
    // Field loads through a base (operand[0] yields the record or element).
    qnBaseFieldBool = 0,
    qnBaseFieldInt1,
    qnBaseFieldInt2,
    qnBaseFieldInt4,
    qnBaseFieldInt8,
    qnBaseFieldReal4,
    qnBaseFieldReal8,
    qnBaseFieldString,
    qnBaseFieldReference,
    qnBaseFieldArray,
    qnBaseFieldCallBool,
    qnBaseFieldCallInt1,
    qnBaseFieldCallInt2,
    qnBaseFieldCallInt4,
    qnBaseFieldCallInt8,
    qnBaseFieldCallReal4,
    qnBaseFieldCallReal8,
    qnBaseFieldCallString,
    qnBaseFieldCallReference,
    qnBaseFieldRectangle,
    qnBaseFieldRawBinary,  // 20

    // Field loads from the record being tested (no operands).
    qnFieldBool = 21,
    qnFieldInt1,
    qnFieldInt2,
    qnFieldInt4,
    qnFieldInt8,
    qnFieldReal4,
    qnFieldReal8,
    qnFieldString,
    qnFieldReference,
    qnFieldArray,
    qnFieldCallBool,
    qnFieldCallInt1,
    qnFieldCallInt2,
    qnFieldCallInt4,
    qnFieldCallInt8,
    qnFieldCallReal4,
    qnFieldCallReal8,
    qnFieldCallString,
    qnFieldCallReference,
    qnFieldRectangle,
    qnFieldRawBinary,  // 41

    qnInArrayBool = 42,
    qnInArrayInt1,
    qnInArrayInt2,
    qnInArrayInt4,
    qnInArrayInt8,
    qnInArrayReal4,
    qnInArrayReal8,
    qnInArrayString,
    qnInArrayReference,  // 50
    qnInArrayRectangle = 51,
    qnInString,
    qnOverlaps,

    qnArea = 54,
    qnArrayLength,
    qnStringLength,
    qnElement,  // aux = element size
    qnCharAt,

    qnParamBool = 59,
    qnParamInt1,
    qnParamInt2,
    qnParamInt4,
    qnParamInt8,
    qnParamReal4,
    qnParamReal8,
    qnParamString,
    qnParamStringPtr,
    qnParamReference,
    qnParamRectangle,
    qnParamRefArray,
    qnParamRefArrayPtr,
    qnParamRawBinary,  // 72

    qnTrue = 74,
    qnFalse,
    qnCurrent,
    qnFirst,
    qnLast,
    qnNull,
    qnIntConst,
    qnRealConst,
    qnStringConst,  // 82

    qnOr = 83,
    qnAnd,
    qnNot,
    qnIsNull,

    qnNegInt = 87,
    qnAddInt,
    qnSubInt,
    qnMulInt,
    qnDivInt,
    qnBitAnd,
    qnBitOr,
    qnBitNot,
    qnAbsInt,
    qnPowInt,  // 96

    qnEqInt = 97,
    qnNeInt,
    qnGtInt,
    qnGeInt,
    qnLtInt,
    qnLeInt,
    qnBetweenInt,  // 103

    qnEqRaw = 104,
    qnNeRaw,
    qnGtRaw,
    qnGeRaw,
    qnLtRaw,
    qnLeRaw,
    qnBetweenRaw,  // 110

    qnEqRect = 111,
    qnNeRect,
    qnGtRect,
    qnGeRect,
    qnLtRect,
    qnLeRect,  // 116

    qnNegReal = 117,
    qnAddReal,
    qnSubReal,
    qnMulReal,
    qnDivReal,
    qnAbsReal,
    qnPowReal,
    qnPowRealInt,  // 124

    qnRectUnion = 125,
    qnRectCoord,

    qnEqReal = 127,
    qnNeReal,
    qnGtReal,
    qnGeReal,
    qnLtReal,
    qnLeReal,
    qnBetweenReal,  // 133

    qnEqBool = 134,
    qnNeBool,
    qnEqRef,
    qnNeRef,  // 137

    qnEqString = 138,
    qnNeString,
    qnGtString,
    qnGeString,
    qnLtString,
    qnLeString,
    qnBetweenString,
    qnLike,
    qnLikeEscape,  // 146

    qnUpper = 147,
    qnLower,
    qnIntToRef,
    qnIntToReal,
    qnRealToInt,
    qnIntToString,
    qnRealToString,
    qnConcat,
    qnDeref,  // 155

    qnExists = 156,  // aux = loop variable number
    qnLoopVar,       // aux = loop variable number
    qnList,          // (item, rest of the list or none); never left in a compiled tree

    qnNoCondition = 183,
};

// The relations of a comparison, as offsets from the first kind of each
// comparison family (qnEqInt + relGe is qnGeInt); BETWEEN follows the six in
// the families that have it.
enum dbRelation : uint8_t { relEq = 0, relNe, relGt, relGe, relLt, relLe, relBetween };

// True when a - b is the same for every pair: a member of one family is then
// reached from its partner in the other by adding one offset. The asserts
// below (and beside the other such sums) pin every code that sum relies on.
struct dbCodePair {
    int a, b;
};
constexpr bool dbInStep(std::initializer_list<dbCodePair> pairs) {
    for (const dbCodePair& p : pairs) {
        if (p.a - p.b != pairs.begin()->a - pairs.begin()->b) return false;
    }
    return true;
}

// Field loads: a stored type code up to ftMethodReference is the kind through a
// base, and a direct load is that kind + qnFieldBool; rectangles and raw binary
// fields map by name. A computed field's value type is its code's distance from
// ftMethodBool, read like the stored type at the same distance from ftBool.
static_assert(dbInStep({{qnBaseFieldBool, ftBool}, {qnBaseFieldInt1, ftInt1}, {qnBaseFieldInt2, ftInt2},
                        {qnBaseFieldInt4, ftInt4}, {qnBaseFieldInt8, ftInt8}, {qnBaseFieldReal4, ftReal4},
                        {qnBaseFieldReal8, ftReal8}, {qnBaseFieldString, ftString},
                        {qnBaseFieldReference, ftReference}, {qnBaseFieldArray, ftArray},
                        {qnBaseFieldCallBool, ftMethodBool}, {qnBaseFieldCallInt1, ftMethodInt1},
                        {qnBaseFieldCallInt2, ftMethodInt2}, {qnBaseFieldCallInt4, ftMethodInt4},
                        {qnBaseFieldCallInt8, ftMethodInt8}, {qnBaseFieldCallReal4, ftMethodReal4},
                        {qnBaseFieldCallReal8, ftMethodReal8}, {qnBaseFieldCallString, ftMethodString},
                        {qnBaseFieldCallReference, ftMethodReference}}) &&
              int(qnBaseFieldBool) == int(ftBool));
static_assert(dbInStep({{ftMethodBool, ftBool}, {ftMethodInt1, ftInt1}, {ftMethodInt2, ftInt2},
                        {ftMethodInt4, ftInt4}, {ftMethodInt8, ftInt8}, {ftMethodReal4, ftReal4},
                        {ftMethodReal8, ftReal8}, {ftMethodString, ftString}, {ftMethodReference, ftReference}}));
static_assert(dbInStep({{qnFieldBool, qnBaseFieldBool}, {qnFieldInt1, qnBaseFieldInt1},
                        {qnFieldInt2, qnBaseFieldInt2}, {qnFieldInt4, qnBaseFieldInt4},
                        {qnFieldInt8, qnBaseFieldInt8}, {qnFieldReal4, qnBaseFieldReal4},
                        {qnFieldReal8, qnBaseFieldReal8}, {qnFieldString, qnBaseFieldString},
                        {qnFieldReference, qnBaseFieldReference}, {qnFieldArray, qnBaseFieldArray},
                        {qnFieldCallBool, qnBaseFieldCallBool}, {qnFieldCallInt1, qnBaseFieldCallInt1},
                        {qnFieldCallInt2, qnBaseFieldCallInt2}, {qnFieldCallInt4, qnBaseFieldCallInt4},
                        {qnFieldCallInt8, qnBaseFieldCallInt8}, {qnFieldCallReal4, qnBaseFieldCallReal4},
                        {qnFieldCallReal8, qnBaseFieldCallReal8}, {qnFieldCallString, qnBaseFieldCallString},
                        {qnFieldCallReference, qnBaseFieldCallReference},
                        {qnFieldRectangle, qnBaseFieldRectangle}, {qnFieldRawBinary, qnBaseFieldRawBinary}}));
// IN an array of scalars: qnInArrayBool + the element's stored type code.
static_assert(dbInStep({{qnInArrayBool, ftBool}, {qnInArrayInt1, ftInt1}, {qnInArrayInt2, ftInt2},
                        {qnInArrayInt4, ftInt4}, {qnInArrayInt8, ftInt8}, {qnInArrayReal4, ftReal4},
                        {qnInArrayReal8, ftReal8}, {qnInArrayString, ftString},
                        {qnInArrayReference, ftReference}}));
// Comparison families: first kind + dbRelation.
static_assert(dbInStep({{qnEqInt, relEq}, {qnNeInt, relNe}, {qnGtInt, relGt}, {qnGeInt, relGe},
                        {qnLtInt, relLt}, {qnLeInt, relLe}, {qnBetweenInt, relBetween}}));
static_assert(dbInStep({{qnEqReal, relEq}, {qnNeReal, relNe}, {qnGtReal, relGt}, {qnGeReal, relGe},
                        {qnLtReal, relLt}, {qnLeReal, relLe}, {qnBetweenReal, relBetween}}));
static_assert(dbInStep({{qnEqString, relEq}, {qnNeString, relNe}, {qnGtString, relGt}, {qnGeString, relGe},
                        {qnLtString, relLt}, {qnLeString, relLe}, {qnBetweenString, relBetween}}));
static_assert(dbInStep({{qnEqRaw, relEq}, {qnNeRaw, relNe}, {qnGtRaw, relGt}, {qnGeRaw, relGe},
                        {qnLtRaw, relLt}, {qnLeRaw, relLe}, {qnBetweenRaw, relBetween}}));
static_assert(dbInStep({{qnEqRect, relEq}, {qnNeRect, relNe}, {qnGtRect, relGt}, {qnGeRect, relGe},
                        {qnLtRect, relLt}, {qnLeRect, relLe}}));
static_assert(dbInStep({{qnEqBool, relEq}, {qnNeBool, relNe}}) && dbInStep({{qnEqRef, relEq}, {qnNeRef, relNe}}));
// + - * / of integers and of reals: first kind + the operator's index.
static_assert(dbInStep({{qnAddInt, 0}, {qnSubInt, 1}, {qnMulInt, 2}, {qnDivInt, 3}}) &&
              dbInStep({{qnAddReal, 0}, {qnSubReal, 1}, {qnMulReal, 2}, {qnDivReal, 3}}));

struct dbQueryNode {
    uint8_t kind = 0;  // dbNodeKind
    uint8_t type = 0;  // dbExprType
    // Longest chain of nodes below and including this one; the compiler bounds
    // it so that recursive walks of a tree have a bounded depth.
    uint16_t height = 1;
    // Field offset in the record or element, element size of qnElement,
    // loop-variable number, or byte size of a raw binary comparison. 32 bits,
    // so that no offset or size of a large record is cut short.
    uint32_t aux = 0;
    // Children, as many as operandCount(kind); operand[0] also links free nodes.
    dbQueryNode* operand[3] = {nullptr, nullptr, nullptr};

    // Leaf values.
    int64_t intValue = 0;               // qnIntConst
    double realValue = 0;               // qnRealConst
    char* stringValue = nullptr;        // qnStringConst: owned copy, NUL-terminated
    uint32_t stringSize = 0;            // qnStringConst: bytes including the NUL
    void* paramAddress = nullptr;       // qnParam*: the bound variable
    const dbFieldDesc* field = nullptr; // field loads: the field read
    dbKeyCompare compare = nullptr;     // raw binary comparisons: the field's comparator

    // Number of children of a node of this kind (0 to 3).
    static int operandCount(int kind);
    // "qnAddInt" etc.; "qn?" for codes that are no kind.
    static const char* kindName(int kind);
    static const char* typeName(int type);
};

// One ORDER BY key. Either field is set (a plain field of the selected table)
// or expression is (any other key, evaluated against table's records).
struct dbOrderItem {
    dbOrderItem* next = nullptr;
    const dbFieldDesc* field = nullptr;
    const dbTableDesc* table = nullptr;
    dbQueryNode* expression = nullptr;  // owned
    uint8_t ascending = 1;
};

// One FOLLOW BY field: a reference or array of references into the selected table.
struct dbFollowItem {
    dbFollowItem* next = nullptr;
    const dbFieldDesc* field = nullptr;
};

// The module-wide pool of nodes. Nodes are taken from a free list that is
// refilled one chunk of dbNodePool::chunkSize nodes at a time; freed nodes go
// back to the free list and are never returned to the heap while the module is
// loaded. Every operation takes the pool's lock, so threads may compile and
// free at the same time.
class dbNodePool {
public:
    // A command compiles a condition or two: a chunk of 64 nodes is a few KiB,
    // where a larger one would make the first compile fault in and clear pages
    // that no condition uses.
    static constexpr size_t chunkSize = 64;

    static dbNodePool& instance();

    // A node reset to its defaults. Throws std::bad_alloc when no chunk can be had.
    dbQueryNode* allocate();
    // Returns one node (not its children); frees its string copy.
    void release(dbQueryNode* node);
    // Returns a whole tree: children first, then the node itself.
    void releaseTree(dbQueryNode* root);

    // Nodes handed out and not yet returned (for tests and leak checks).
    size_t inUse() const;
    // Nodes owned by the pool, in use or free.
    size_t capacity() const;

    dbNodePool(const dbNodePool&) = delete;
    dbNodePool& operator=(const dbNodePool&) = delete;
    ~dbNodePool();

private:
    dbNodePool();
    void releaseLocked(dbQueryNode* node);
    void releaseTreeLocked(dbQueryNode* node);

    struct Chunk;
    struct State;
    State* state_ = nullptr;
};

// A readable s-expression of a tree, for tests and debugging, e.g.
//   (qnEqInt (qnFieldInt4 Year) (qnIntConst 1990))
// Field loads print the field's path name, literals their value, parameters
// their kind only. An empty tree prints "()".
std::string dumpQueryNode(const dbQueryNode* node);
