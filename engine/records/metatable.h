// The Metatable: the table whose rows describe the tables of a database.
//
// Row oid 1 describes the Metatable itself and is written when a database file
// is initialised; its firstRow, lastRow and nRows words chain the rows of all
// other tables, which are records of the Metatable. Every row is laid out as
// below, then fieldCount elements of 44 bytes from offset 48, then the
// strings: the table name, and for each element its name, table name and
// inverse name, each with its NUL. Element strings have element-relative
// offsets.
#pragma once

#include <cstdint>

#include "engine/records/dbarray.h"
#include "engine/records/fielddesc.h"
#include "engine/storage/format.h"

class dbTableDesc;

namespace dbMetaRow {
constexpr uint32_t name = 12;       // string: the table name
constexpr uint32_t fields = 20;     // array: count fieldCount, offset 48
constexpr uint32_t fixedSize = 28;
constexpr uint32_t nRows = 32;
constexpr uint32_t nColumns = 36;
constexpr uint32_t firstRow = 40;
constexpr uint32_t lastRow = 44;
constexpr uint32_t elements = 48;   // start of the elements; also the fixed size of a row
constexpr uint32_t elementSize = 44;
}  // namespace dbMetaRow

// Offsets inside one 44-byte element.
namespace dbMetaField {
constexpr uint32_t name = 0;        // string: the field's path name
constexpr uint32_t tableName = 8;   // string: the referenced table's name, empty if none
constexpr uint32_t inverse = 16;    // string: the inverse field's name, empty if none
constexpr uint32_t type = 24;       // stored type code
constexpr uint32_t offset = 28;     // stored offset
constexpr uint32_t size = 32;       // stored size
constexpr uint32_t hashTable = 36;  // always 0
constexpr uint32_t bTree = 40;      // oid of the field's index, 0 if none
}  // namespace dbMetaField

static_assert(dbMetaField::bTree + 4 == dbMetaRow::elementSize);
static_assert(dbMetaRow::lastRow + 4 == dbMetaRow::elements);

// The record classes of a Metatable row, for unpacking stored rows.
struct dbMetaFieldRow {
    const char* name;
    const char* tableName;
    const char* inverse;
    int32_t type;
    int32_t offset;
    int32_t size;
    oid hashTable;
    oid bTree;
    static dbFieldDesc* describe();
};

struct dbMetaTableRow {
    const char* name;
    dbArray<dbMetaFieldRow> fields;
    int32_t fixedSize;
    int32_t nRows;
    int32_t nColumns;
    oid firstRow;
    oid lastRow;
    static dbFieldDesc* describe();
};

// The Metatable's own descriptor. It is on no list: the Metatable has no row
// in its own chain and is never matched by the schema check.
const dbTableDesc& dbMetatableDesc();

// dbMetatableOid and dbMetatableRowSize (985, header included) are those of
// engine/storage/format.h.
// Stored files carry 5 in the nColumns word of row 1; nothing reads it.
constexpr uint32_t dbMetatableOwnColumns = 5;

// Fills bytes 12..985 of the Metatable's own row (the header is the caller's).
void dbWriteMetatableRow(void* row);
