/*
 * Hands out the nodes of query trees from a pool and turns such trees into text. The pool carves
 * nodes from chunks, recycles released ones through a free list, and returns memory to the heap
 * only when it is destroyed; one mutex guards its lists and counters. operandCount is the shared
 * key to a tree's shape: both releasing and dumping use it to decide how many operands to follow.
 * A kind whose count is wrong there is therefore released and printed wrongly too.
 */
#include "engine/query/querynode.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "engine/records/fielddesc.h"

// A chunk is chunkSize nodes plus the link that chains the chunks, so the pool
// can free them all when the module unloads.
struct dbNodePool::Chunk {
    Chunk* next;
    // Chunks are neither moved nor freed before the pool goes, so a node's address stays valid for
    // the pool's lifetime.
    dbQueryNode nodes[chunkSize];
};

// The lists and counters change together under lock. The free list holds capacity - inUse nodes,
// provided that each node is released once.
struct dbNodePool::State {
    mutable std::mutex lock;
    dbQueryNode* freeList = nullptr;  // linked through operand[0]
    Chunk* chunks = nullptr;
    size_t inUse = 0;
    size_t capacity = 0;
};

// No chunk is allocated here; the first allocate call finds the free list empty and adds one.
dbNodePool::dbNodePool() : state_(new State) {}

dbNodePool& dbNodePool::instance() {
    static dbNodePool pool;
    return pool;
}

// Deleting a chunk takes its nodes with it, including any still in use, so no node pointer may be
// used afterwards. next is read before its chunk is deleted.
dbNodePool::~dbNodePool() {
    Chunk* c = state_->chunks;
    while (c != nullptr) {
        Chunk* next = c->next;
        delete c;
        c = next;
    }
    delete state_;
}

// Takes the head of the free list, or adds a chunk when the list is empty. The node comes back
// reset to a default dbQueryNode, which also clears the free-list link left in operand[0].
dbQueryNode* dbNodePool::allocate() {
    std::lock_guard<std::mutex> guard(state_->lock);
    dbQueryNode* node = state_->freeList;
    if (node != nullptr) {
        state_->freeList = node->operand[0];
    } else {
        // The allocation comes before any change to the state, so if it throws, lists and counters
        // are as they were.
        Chunk* c = new Chunk;
        c->next = state_->chunks;
        state_->chunks = c;
        state_->capacity += chunkSize;
        // The first chunkSize - 1 nodes go on the free list, the last is handed out.
        for (size_t i = 0; i + 1 < chunkSize; i++) {
            c->nodes[i].operand[0] = state_->freeList;
            // Each node is pushed on the head, so later calls hand the chunk out from
            // nodes[chunkSize - 2] down to nodes[0].
            state_->freeList = &c->nodes[i];
        }
        node = &c->nodes[chunkSize - 1];
    }
    state_->inUse++;
    *node = dbQueryNode();
    return node;
}

// The caller holds the lock. The node owns stringValue, which must come from new[] or be null.
// operand[0] becomes the free-list link, so the first operand can't be reached through the node
// after this.
void dbNodePool::releaseLocked(dbQueryNode* node) {
    delete[] node->stringValue;
    node->stringValue = nullptr;
    node->operand[0] = state_->freeList;
    state_->freeList = node;
    state_->inUse--;
}

// Releases operands before their parent, because releaseLocked overwrites operand[0]. A node must
// hang under one parent only: a shared one would enter the free list twice. Recursion goes as deep
// as the tree.
void dbNodePool::releaseTreeLocked(dbQueryNode* node) {
    if (node == nullptr) return;
    int n = dbQueryNode::operandCount(node->kind);
    for (int i = 0; i < n; i++) releaseTreeLocked(node->operand[i]);
    releaseLocked(node);
}

// Releases this node alone; its operands stay in use and remain the caller's to release.
void dbNodePool::release(dbQueryNode* node) {
    if (node == nullptr) return;
    std::lock_guard<std::mutex> guard(state_->lock);
    releaseLocked(node);
}

// Takes the lock once for the whole tree. The recursion runs in the Locked helper because a
// std::mutex can't be locked again by the thread that holds it.
void dbNodePool::releaseTree(dbQueryNode* root) {
    if (root == nullptr) return;
    std::lock_guard<std::mutex> guard(state_->lock);
    releaseTreeLocked(root);
}

size_t dbNodePool::inUse() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->inUse;
}

// Counts nodes in all chunks, free or not. It grows by chunkSize at a time and releasing nodes
// doesn't lower it.
size_t dbNodePool::capacity() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->capacity;
}

// Tells how many entries of operand a kind uses. The range tests rely on the order of the
// enumerators, so a kind inserted inside a range takes that range's count, and reordering the
// enumerators can change results silently.
int dbQueryNode::operandCount(int kind) {
    if (kind >= qnBaseFieldBool && kind <= qnBaseFieldRawBinary) return 1;
    if (kind >= qnFieldBool && kind <= qnFieldRawBinary) return 0;
    if (kind >= qnInArrayBool && kind <= qnOverlaps) return 2;
    if (kind >= qnParamBool && kind <= qnParamRawBinary) return 0;
    if (kind >= qnTrue && kind <= qnStringConst) return 0;
    switch (kind) {
    case qnArea:
    case qnArrayLength:
    case qnStringLength:
    case qnNot:
    case qnIsNull:
    case qnNegInt:
    case qnBitNot:
    case qnAbsInt:
    case qnNegReal:
    case qnAbsReal:
    case qnUpper:
    case qnLower:
    case qnIntToRef:
    case qnIntToReal:
    case qnRealToInt:
    case qnIntToString:
    case qnRealToString:
    case qnDeref:
    case qnExists:
        return 1;
    case qnBetweenInt:
    case qnBetweenRaw:
    case qnBetweenReal:
    case qnBetweenString:
    case qnLikeEscape:
        return 3;
    case qnLoopVar:
    case qnNoCondition:
        return 0;
    default:
        break;
    }
    if ((kind >= qnElement && kind <= qnCharAt) || (kind >= qnOr && kind <= qnAnd) ||
        (kind >= qnAddInt && kind <= qnBitOr) || kind == qnPowInt ||
        (kind >= qnEqInt && kind <= qnLeInt) || (kind >= qnEqRaw && kind <= qnLeRaw) ||
        (kind >= qnEqRect && kind <= qnLeRect) || (kind >= qnAddReal && kind <= qnDivReal) ||
        kind == qnPowReal || kind == qnPowRealInt || kind == qnRectUnion || kind == qnRectCoord ||
        (kind >= qnEqReal && kind <= qnLeReal) || (kind >= qnEqBool && kind <= qnNeRef) ||
        (kind >= qnEqString && kind <= qnLeString) || kind == qnLike || kind == qnConcat ||
        kind == qnList)
        return 2;
    // A kind matched nowhere above counts as a leaf: releaseTree would leave its operands in use
    // and a dump would omit them.
    return 0;
}

namespace {

struct KindName {
    int kind;
    const char* name;
};

// Builds value and text from the same enumerator, so a name can't drift from its code.
#define KN(k) {k, #k}
const KindName kindNames[] = {
    KN(qnBaseFieldBool), KN(qnBaseFieldInt1), KN(qnBaseFieldInt2), KN(qnBaseFieldInt4),
    KN(qnBaseFieldInt8), KN(qnBaseFieldReal4), KN(qnBaseFieldReal8), KN(qnBaseFieldString),
    KN(qnBaseFieldReference), KN(qnBaseFieldArray), KN(qnBaseFieldCallBool),
    KN(qnBaseFieldCallInt1), KN(qnBaseFieldCallInt2), KN(qnBaseFieldCallInt4),
    KN(qnBaseFieldCallInt8), KN(qnBaseFieldCallReal4), KN(qnBaseFieldCallReal8),
    KN(qnBaseFieldCallString), KN(qnBaseFieldCallReference), KN(qnBaseFieldRectangle),
    KN(qnBaseFieldRawBinary), KN(qnFieldBool), KN(qnFieldInt1), KN(qnFieldInt2), KN(qnFieldInt4),
    KN(qnFieldInt8), KN(qnFieldReal4), KN(qnFieldReal8), KN(qnFieldString), KN(qnFieldReference),
    KN(qnFieldArray), KN(qnFieldCallBool), KN(qnFieldCallInt1), KN(qnFieldCallInt2),
    KN(qnFieldCallInt4), KN(qnFieldCallInt8), KN(qnFieldCallReal4), KN(qnFieldCallReal8),
    KN(qnFieldCallString), KN(qnFieldCallReference), KN(qnFieldRectangle), KN(qnFieldRawBinary),
    KN(qnInArrayBool), KN(qnInArrayInt1), KN(qnInArrayInt2), KN(qnInArrayInt4), KN(qnInArrayInt8),
    KN(qnInArrayReal4), KN(qnInArrayReal8), KN(qnInArrayString), KN(qnInArrayReference),
    KN(qnInArrayRectangle), KN(qnInString), KN(qnOverlaps), KN(qnArea), KN(qnArrayLength),
    KN(qnStringLength), KN(qnElement), KN(qnCharAt), KN(qnParamBool), KN(qnParamInt1),
    KN(qnParamInt2), KN(qnParamInt4), KN(qnParamInt8), KN(qnParamReal4), KN(qnParamReal8),
    KN(qnParamString), KN(qnParamStringPtr), KN(qnParamReference), KN(qnParamRectangle),
    KN(qnParamRefArray), KN(qnParamRefArrayPtr), KN(qnParamRawBinary), KN(qnTrue), KN(qnFalse),
    KN(qnCurrent), KN(qnFirst), KN(qnLast), KN(qnNull), KN(qnIntConst), KN(qnRealConst),
    KN(qnStringConst), KN(qnOr), KN(qnAnd), KN(qnNot), KN(qnIsNull), KN(qnNegInt), KN(qnAddInt),
    KN(qnSubInt), KN(qnMulInt), KN(qnDivInt), KN(qnBitAnd), KN(qnBitOr), KN(qnBitNot),
    KN(qnAbsInt), KN(qnPowInt), KN(qnEqInt), KN(qnNeInt), KN(qnGtInt), KN(qnGeInt), KN(qnLtInt),
    KN(qnLeInt), KN(qnBetweenInt), KN(qnEqRaw), KN(qnNeRaw), KN(qnGtRaw), KN(qnGeRaw),
    KN(qnLtRaw), KN(qnLeRaw), KN(qnBetweenRaw), KN(qnEqRect), KN(qnNeRect), KN(qnGtRect),
    KN(qnGeRect), KN(qnLtRect), KN(qnLeRect), KN(qnNegReal), KN(qnAddReal), KN(qnSubReal),
    KN(qnMulReal), KN(qnDivReal), KN(qnAbsReal), KN(qnPowReal), KN(qnPowRealInt),
    KN(qnRectUnion), KN(qnRectCoord), KN(qnEqReal), KN(qnNeReal), KN(qnGtReal), KN(qnGeReal),
    KN(qnLtReal), KN(qnLeReal), KN(qnBetweenReal), KN(qnEqBool), KN(qnNeBool), KN(qnEqRef),
    KN(qnNeRef), KN(qnEqString), KN(qnNeString), KN(qnGtString), KN(qnGeString),
    KN(qnLtString), KN(qnLeString), KN(qnBetweenString), KN(qnLike), KN(qnLikeEscape),
    KN(qnUpper), KN(qnLower), KN(qnIntToRef), KN(qnIntToReal), KN(qnRealToInt),
    KN(qnIntToString), KN(qnRealToString), KN(qnConcat), KN(qnDeref), KN(qnExists),
    KN(qnLoopVar), KN(qnList), KN(qnNoCondition),
};
#undef KN

// Writes a node as its kind, its own value if it has one, then its operands, all in parentheses.
// Adding 1 and 2 gives (qnAddInt (qnIntConst 1) (qnIntConst 2)); a null operand shows as ().
void dumpInto(std::string& out, const dbQueryNode* node) {
    if (node == nullptr) {
        out += "()";
        return;
    }
    char buf[64];
    out += '(';
    out += dbQueryNode::kindName(node->kind);
    int kind = node->kind;
    if ((kind >= qnBaseFieldBool && kind <= qnFieldRawBinary) && node->field != nullptr) {
        out += ' ';
        out += node->field->pathName;
    } else if (kind == qnIntConst) {
        snprintf(buf, sizeof buf, " %" PRId64, node->intValue);
        out += buf;
    } else if (kind == qnRealConst) {
        // This 17-digit form stays in place when no shorter one compares equal, as with NaN, which
        // is unequal even to itself.
        snprintf(buf, sizeof buf, " %.17g", node->realValue);
        // Shortest form that reads back the same value, so dumps stay readable.
        for (int precision = 1; precision <= 17; precision++) {
            char shortBuf[64];
            snprintf(shortBuf, sizeof shortBuf, " %.*g", precision, node->realValue);
            // For 0.25, one digit does not read back as the same value, but two digits do, so the
            // loop stops at precision 2. strtod skips the leading space.
            if (strtod(shortBuf, nullptr) == node->realValue) {
                snprintf(buf, sizeof buf, "%s", shortBuf);
                break;
            }
        }
        out += buf;
    } else if (kind == qnStringConst) {
        out += " '";
        for (const char* p = node->stringValue; p != nullptr && *p != '\0'; p++) {
            // A quote inside the text is doubled, so it's prints as 'it''s'. A null stringValue
            // prints as an empty pair of quotes.
            if (*p == '\'') out += '\'';
            out += *p;
        }
        out += '\'';
    } else if (kind == qnExists || kind == qnLoopVar || kind == qnElement) {
        snprintf(buf, sizeof buf, " %u", node->aux);
        out += buf;
    }
    int n = dbQueryNode::operandCount(kind);
    for (int i = 0; i < n; i++) {
        out += ' ';
        dumpInto(out, node->operand[i]);
    }
    out += ')';
}

}  // namespace

// The first call fills a table indexed by kind, so the order of kindNames doesn't matter, but each
// kind listed there must lie within 0 to 255. Codes outside that range or without a name give
// "qn?".
const char* dbQueryNode::kindName(int kind) {
    static const char* byCode[256] = {};
    static std::once_flag once;
    std::call_once(once, [] {
        for (const KindName& k : kindNames) byCode[k.kind] = k.name;
    });
    if (kind < 0 || kind > 255 || byCode[kind] == nullptr) return "qn?";
    return byCode[kind];
}

// The position in names is the type code, so the list must follow the order of the et codes: 3
// gives "etString". Codes outside 0 to 10 give "et?".
const char* dbQueryNode::typeName(int type) {
    static const char* const names[] = {
        "etInteger", "etBoolean", "etReal", "etString", "etReference", "etRectangle",
        "etArray", "etRawBinary", "etLoopIndex", "etList", "etNoCondition",
    };
    if (type < 0 || type >= int(sizeof names / sizeof names[0])) return "et?";
    return names[type];
}

// A null root is accepted and gives "()".
std::string dumpQueryNode(const dbQueryNode* node) {
    std::string out;
    dumpInto(out, node);
    return out;
}
