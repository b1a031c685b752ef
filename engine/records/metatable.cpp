/*
 * Describes the rows of the Metatable with the same field descriptors as other tables, so that
 * table rows can be written and unpacked by the general code. The two describe functions feed one
 * shared descriptor, from which the Metatable's own row is also written.
 */
#include "engine/records/metatable.h"

#include "engine/records/describe.h"
#include "engine/records/tabledesc.h"

dbFieldDesc* dbMetaFieldRow::describe() {
    return dbDescribe<dbMetaFieldRow>()
        .field("name", &dbMetaFieldRow::name)
        .field("tableName", &dbMetaFieldRow::tableName)
        .field("inverse", &dbMetaFieldRow::inverse)
        .field("type", &dbMetaFieldRow::type)
        .field("offset", &dbMetaFieldRow::offset)
        .field("size", &dbMetaFieldRow::size)
        .ref("hashTable", &dbMetaFieldRow::hashTable, nullptr)
        .ref("bTree", &dbMetaFieldRow::bTree, nullptr);
}

dbFieldDesc* dbMetaTableRow::describe() {
    return dbDescribe<dbMetaTableRow>()
        .field("name", &dbMetaTableRow::name)
        .field("fields", &dbMetaTableRow::fields)
        .field("fixedSize", &dbMetaTableRow::fixedSize)
        .field("nRows", &dbMetaTableRow::nRows)
        .field("nColumns", &dbMetaTableRow::nColumns)
        .ref("firstRow", &dbMetaTableRow::firstRow, nullptr)
        .ref("lastRow", &dbMetaTableRow::lastRow, nullptr);
}

const dbTableDesc& dbMetatableDesc() {
    // Built on the first call, then shared by reference.
    static const dbTableDesc metatable(dbTableDesc::unlisted{}, "Metatable", sizeof(dbMetaTableRow),
                                       &dbMetaTableRow::describe);
    return metatable;
}

void dbWriteMetatableRow(void* row) {
    dbMetatableDesc().writeTableRow(row);
    // Must follow writeTableRow, which fills this word with the descriptor's own count, 7
    // top-level fields here.
    dbPutU32(static_cast<unsigned char*>(row) + dbMetaRow::nColumns, dbMetatableOwnColumns);
}
