// The index layer's implementation of the record layer's index operations:
// B-trees, and rectangle indices (R-trees) for ftRectangle fields.
//
// engine/records sits below this layer, so record maintenance and the schema
// check reach the trees only through the dbIndexOps interface it declares.
// dbRegisterIndexOps() installs the implementation below for the whole process;
// programs call it once at start-up, before the first database opens (tests do
// the same). Calling it again changes nothing.
#pragma once

#include "engine/records/recordops.h"

class dbBTreeIndexOps : public dbIndexOps {
public:
    oid create(dbDatabase& db, const dbFieldDesc& field) override;
    void checkKey(const dbFieldDesc& field, const uint8_t* record, uint32_t size) override;
    void insert(dbDatabase& db, const dbFieldDesc& field, oid tree, oid record) override;
    void remove(dbDatabase& db, const dbFieldDesc& field, oid tree, oid record) override;
    void insertSorted(dbDatabase& db, const dbFieldDesc& field, oid tree, const oid* records, size_t n) override;
    void purge(dbDatabase& db, const dbFieldDesc& field, oid tree) override;
    void drop(dbDatabase& db, uint32_t storedType, oid tree) override;
};

void dbRegisterIndexOps();
