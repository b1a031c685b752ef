/*
 * Constructs field descriptors and links them into closed sibling rings, where the first field's
 * prev is the last.
 */
#include "engine/records/fielddesc.h"

#include <cstring>

#include "engine/records/nametable.h"

int dbCompareBytes(const void* a, const void* b, size_t size) { return std::memcmp(a, b, size); }

// A new descriptor links to itself, a ring of one, so chain() needs no null checks.
dbFieldDesc::dbFieldDesc(const char* name, uint32_t objectOffset, uint32_t size, uint32_t indexFlags,
                         const char* inverseName, dbFieldDesc* members)
    : next(this),
      prev(this),
      name(dbNameTable::global().intern(name)),
      inverseName(dbNameTable::global().intern(inverseName)),
      storedType(ftStructure),
      objectType(ftStructure),
      indexFlags(indexFlags),
      objectOffset(objectOffset),
      members(members),
      storedSize(size),
      objectSize(size),
      alignment(size),
      objectAlignment(size) {}

dbFieldDesc::dbFieldDesc(const char* name) : dbFieldDesc(name, 0, 0, 0, nullptr, nullptr) {
    attrFlags = faSameLayout;
}

// Splices two whole rings: A-B and C-D become A-B-C-D, with A's prev now D. The rings must be
// separate.
void dbFieldDesc::chain(dbFieldDesc* other) {
    dbFieldDesc* last = prev;
    dbFieldDesc* otherLast = other->prev;
    last->next = other;
    other->prev = last;
    otherLast->next = this;
    prev = otherLast;
}
