// The schema check at open: every table descriptor of the module-wide list is
// matched with its Metatable row. An unchanged table is bound without touching
// a record; a new one gets a row; a changed one gets its row rewritten and, when
// the stored layout changed, every record converted. Then the set of indices is
// brought in line with the fields' index flags (created indices are filled from
// the records), clones get their references retargeted and inverse fields are
// resolved. Everything runs in one transaction that ends with a commit.
//
// A descriptor whose database is dbTableDesc::cloneEachDatabase() is never
// bound itself: each database gets its own clone, owned by this layer until
// the database closes (dbUnbindTables).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/records/tabledesc.h"
#include "engine/storage/database.h"

// The whole check; false fails the open (the error has been reported).
bool dbLoadSchema(dbDatabase& db);

// What the last schema load of the calling thread did: descriptors checked
// and Metatable rows looked at while searching for them.
struct dbSchemaLoadStats {
    uint32_t tables = 0;
    uint32_t rowsLooked = 0;
};
const dbSchemaLoadStats& dbLastSchemaLoadStats();

// Unbinds every table of db (close): descRow 0, clones destroyed, others
// detached unless fixed to db.
void dbUnbindTables(dbDatabase& db);

// The descriptor of table name bound to db, or null.
dbTableDesc* dbFindBoundTable(dbDatabase& db, const char* name);

// Record conversion to the descriptor's layout from the stored one described
// by each field's prevType/prevOffset/prevSize. oldSize bounds every offset
// read from the old record; a damaged one throws dbException(errDatabaseOpen).
uint32_t dbConvertedSize(const dbFieldDesc* topFields, const uint8_t* oldRecord, uint32_t oldSize,
                         uint32_t fixedSize);
// newRecord has dbConvertedSize bytes; its header is left alone. Returns the
// end of the variable part.
uint32_t dbConvert(const dbFieldDesc* topFields, uint8_t* newRecord, const uint8_t* oldRecord, uint32_t oldSize,
                   uint32_t fixedSize);

// One element of a stored Metatable row.
struct dbStoredField {
    std::string name;
    std::string tableName;
    std::string inverse;
    uint32_t type;
    uint32_t offset;
    uint32_t size;
    oid bTree;
};
struct dbStoredTable {
    std::string name;
    uint32_t fixedSize;
    uint32_t nRows;
    uint32_t nColumns;
    oid firstRow;
    oid lastRow;
    std::vector<dbStoredField> fields;
};
// Parses a Metatable row of size bytes; throws dbException(errDatabaseOpen) if damaged.
dbStoredTable dbParseTableRow(const uint8_t* row, uint32_t size);
// Sets prevType/prevOffset/prevSize of every field of table from stored
// (matched by path name; ftUnknown when absent). Returns whether the stored
// layout is compatible (records need no conversion).
bool dbMatchStoredLayout(dbTableDesc& table, const dbStoredTable& stored);
