// Inverse references: a reference (or array of references) field with an
// inverse name keeps, in the referenced record, a field that points back.
//
// add(field, from, to): record to's inverseField gets from (a reference is
// overwritten, an array grows by one; arrays are appended in place while the
// record has room and otherwise get room for twice their length).
// drop(field, from, to): the reference back is taken out (the last occurrence
// in an array); with ixCascade a record whose inverse field then holds no
// other reference is removed.
//
// Drops are skipped for the record being updated (its own inverse fields are
// rewritten by the update) and for records being removed or whose table is
// being emptied, which is how removals that cascade back terminate. That state
// belongs to the writing thread (one writer at a time per database).
//
// All operations need write mode; the caller holds it and a dbChangeScope.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/records/tabledesc.h"
#include "engine/storage/database.h"

void dbAddInverseReference(dbDatabase& db, const dbFieldDesc& field, oid from, oid to);
void dbDropInverseReference(dbDatabase& db, const dbFieldDesc& field, oid from, oid to);
// Drops every inverse reference that record x (stored bytes record) holds.
void dbDropInverseReferences(dbDatabase& db, const dbTableDesc& table, oid x, const uint8_t* record);

// The references a reference or array-of-references field holds in a stored
// record, in element order.
std::vector<oid> dbStoredReferences(const dbFieldDesc& field, const uint8_t* record, uint32_t recordSize);

// Scoped notes of the writing thread.
class dbUpdatingNote {
public:
    dbUpdatingNote(dbDatabase& db, oid x);
    ~dbUpdatingNote();
    dbUpdatingNote(const dbUpdatingNote&) = delete;
    dbUpdatingNote& operator=(const dbUpdatingNote&) = delete;

private:
    dbDatabase* prevDb_;
    oid prev_;
};

class dbRemovingNote {
public:
    // A record being removed; or (x 0) every record of table being removed.
    dbRemovingNote(dbDatabase& db, oid x, const dbTableDesc* table = nullptr);
    ~dbRemovingNote();
    dbRemovingNote(const dbRemovingNote&) = delete;
    dbRemovingNote& operator=(const dbRemovingNote&) = delete;
};

// Size needed by every variable part of the record except skip's, packed
// tightly from fixedSize, and where the last of those parts as stored now
// ends (0 if there is none). Exposed for tests and the checkers.
struct dbVarLayout {
    uint32_t end;
    uint32_t highestOther;  // end of the stored other variable data, relative to the record
};
dbVarLayout dbMeasureOtherVarParts(const dbTableDesc& table, const uint8_t* record, uint32_t recordSize,
                                   const dbFieldDesc* skip);
