/*
 * Checks the stored form of table rows from three sides: the Metatable descriptor's layout against
 * a literal table, its own row against the one a new file gets, and an ordinary table's row byte
 * offset by byte offset. Rows are written from descriptors into filled buffers, compared, and read
 * back through the Metatable's descriptor. The last test puts made-up values into a global
 * descriptor and resets them at its end.
 */
#include "engine/records/metatable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/records/describe.h"
#include "engine/records/tabledesc.h"
#include "engine/storage/database.h"
#include "engine/storage/format.h"
#include "engine/storage/pagecache.h"
#include "testing/temp_dir.h"

namespace {

// Reads a string field, a size word followed by an offset word, and checks that the size includes
// the NUL. The offset counts from relativeTo, while field counts from row.
std::string stringAt(const unsigned char* row, uint32_t field, uint32_t relativeTo) {
    const uint32_t size = dbGetU32(row + field);
    const uint32_t offset = dbGetU32(row + field + 4);
    const char* s = reinterpret_cast<const char*>(row + relativeTo + offset);
    EXPECT_EQ(std::strlen(s) + 1, size);
    return s;
}

TEST(Metatable, OwnDescriptorHasTheStoredLayout) {
    // Listed in flat order, an array being followed by its element and the element's members.
    // Offsets start again at 0 inside an element, which is why fields[].name and fields[] both
    // have 0.
    struct {
        const char* name;
        uint32_t type, size, offset;
    } expected[] = {
        {"name", 7, 8, 12},
        {"fields", 9, 8, 20},
        {"fields[]", 19, 44, 0},
        {"fields[].name", 7, 8, 0},
        {"fields[].tableName", 7, 8, 8},
        {"fields[].inverse", 7, 8, 16},
        {"fields[].type", 3, 4, 24},
        {"fields[].offset", 3, 4, 28},
        {"fields[].size", 3, 4, 32},
        {"fields[].hashTable", 8, 4, 36},
        {"fields[].bTree", 8, 4, 40},
        {"fixedSize", 3, 4, 28},
        {"nRows", 3, 4, 32},
        {"nColumns", 3, 4, 36},
        {"firstRow", 8, 4, 40},
        {"lastRow", 8, 4, 44},
    };
    const dbTableDesc& meta = dbMetatableDesc();
    EXPECT_STREQ(meta.name, "Metatable");
    EXPECT_EQ(meta.fixedSize, 48u);
    // 7 top-level fields, the array element fields[], and its 8 members.
    EXPECT_EQ(meta.fieldCount, 16u);
    size_t i = 0;
    for (const dbFieldDesc* f = meta.flatFirst; f != nullptr; f = f->flatNext, i++) {
        // Stops before indexing past the table if the descriptor has too many fields; the count
        // after the loop catches too few.
        ASSERT_LT(i, std::size(expected));
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(f->pathName, expected[i].name);
        EXPECT_EQ(f->storedType, expected[i].type);
        EXPECT_EQ(f->storedSize, expected[i].size);
        EXPECT_EQ(f->storedOffset, expected[i].offset);
    }
    EXPECT_EQ(i, std::size(expected));
    // 48 fixed bytes, 16 elements of 44 and 233 bytes of strings make 985.
    EXPECT_EQ(meta.tableRowSize(), dbMetatableRowSize);
}

TEST(Metatable, OwnRowEqualsTheRowAFileIsInitialisedWith) {
    // Filled with 0xEE so that a byte the writer leaves out stands out against the other row,
    // whose buffer starts as zeros.
    std::vector<unsigned char> ours(dbMetatableRowSize, 0xEE);
    dbWriteMetatableRow(ours.data());
    std::vector<unsigned char> initial(dbMetatableRowSize);
    dbWriteMetatableOwnRow(initial.data());
    // The header belongs to whoever allocates the row; everything after it must match.
    EXPECT_EQ(std::vector<unsigned char>(ours.begin() + 12, ours.end()),
              std::vector<unsigned char>(initial.begin() + 12, initial.end()));

    EXPECT_EQ(stringAt(ours.data(), dbMetaRow::name, 0), "Metatable");
    EXPECT_EQ(dbGetU32(&ours[dbMetaRow::name + 4]), 48u + 44u * 16u);
    EXPECT_EQ(dbGetU32(&ours[dbMetaRow::fields]), 16u);
    EXPECT_EQ(dbGetU32(&ours[dbMetaRow::fields + 4]), 48u);
    EXPECT_EQ(dbGetU32(&ours[dbMetaRow::fixedSize]), 48u);
    EXPECT_EQ(dbGetU32(&ours[dbMetaRow::nRows]), 0u);
    EXPECT_EQ(dbGetU32(&ours[dbMetaRow::nColumns]), dbMetatableOwnColumns);
    // The last byte written is the NUL of the last inverse name.
    EXPECT_EQ(ours.back(), 0);
}

TEST(Metatable, NewFileHoldsTheOwnRowThatTheDescriptorBuilds) {
    testing_support::TempDir dir;
    dbDatabaseHooks storageOnly;  // no schema load: the file keeps only its initial row
    dbDatabase db(dbDatabase::dbAllAccess, 64, dbDatabase::defaultGrowthQuantum, 1024);
    db.setHooks(&storageOnly);
    ASSERT_TRUE(db.open(dir.file("meta.db").c_str(), 0, 0));
    db.beginTransaction(lmRead);
    {
        // The enclosing block ends the view before the database is closed.
        dbReadView view;
        db.rowForRead(dbMetatableOid, view);
        ASSERT_NE(view.get(), nullptr);
        ASSERT_EQ(view.size(), dbMetatableRowSize);
        const std::vector<unsigned char> stored(view.get(), view.get() + dbMetatableRowSize);
        EXPECT_EQ(dbGetU32(&stored[4]), 0u);
        EXPECT_EQ(dbGetU32(&stored[8]), 0u);
        // Takes the 12 header bytes from the file, since dbWriteMetatableRow leaves them to its
        // caller; the whole row can then be compared.
        std::vector<unsigned char> ours(stored.begin(), stored.begin() + 12);
        ours.resize(dbMetatableRowSize);
        dbWriteMetatableRow(ours.data());
        EXPECT_EQ(ours, stored);

        dbMetaTableRow row{};
        ASSERT_TRUE(dbMetatableDesc().unpack(&row, view.get(), view.size()));
        EXPECT_STREQ(row.name, "Metatable");
        ASSERT_EQ(row.fields.size(), 16u);
        size_t i = 0;
        for (const dbFieldDesc* f = dbMetatableDesc().flatFirst; f != nullptr; f = f->flatNext, i++) {
            EXPECT_EQ(row.fields[i].name, f->pathName);
            // Empty even for the reference fields such as firstRow, because they are described
            // with a null table.
            EXPECT_STREQ(row.fields[i].tableName, "");
            EXPECT_EQ(uint32_t(row.fields[i].offset), f->storedOffset);
        }
    }
    db.close();
}

// A small class with references, an inverse and an array of references, to
// check a table's row byte by byte.
struct Owner;
// Owned::describe needs the address of this descriptor, which is defined after both structs.
extern dbTableDesc ownerTable;

struct Owned {
    const char* label;
    dbArray<oid> owners;
    oid main;
    static dbFieldDesc* describe() {
        return dbDescribe<Owned>()
            .field("label", &Owned::label, ixOrdered)
            .ref("owners", &Owned::owners, &ownerTable, 0, "items")
            .ref("main", &Owned::main, &ownerTable);
    }
};

struct Owner {
    const char* n;
    static dbFieldDesc* describe() { return dbDescribe<Owner>().field("n", &Owner::n); }
};

dbTableDesc ownedTable("Owned", nullptr, sizeof(Owned), &Owned::describe);
dbTableDesc ownerTable("OwnerTable", nullptr, sizeof(Owner), &Owner::describe);

TEST(Metatable, TableRowIsByteExact) {
    // No database is opened here: the chain ends, row count and index oid are invented values that
    // must turn up in the written row.
    ownedTable.firstRow = 2001;
    ownedTable.lastRow = 2009;
    ownedTable.nRows = 5;
    ownedTable.flatFirst->treeIndex = 3003;  // as if "label" had its B-tree

    // Fields: label, owners, owners[], main.
    ASSERT_EQ(ownedTable.fieldCount, 4u);
    // Adds up to 48 + 176 + 6 + 8 + 14 + 21 + 17 = 290. An empty table or inverse name still takes
    // one byte for its NUL.
    const uint32_t expectedSize = 48 + 44 * 4 + (5 + 1)   // "Owned"
                                  + (5 + 0 + 0 + 3)         // label
                                  + (6 + 0 + 5 + 3)         // owners, inverse "items"
                                  + (8 + 10 + 0 + 3)        // owners[] -> OwnerTable
                                  + (4 + 10 + 0 + 3);       // main -> OwnerTable
    ASSERT_EQ(ownedTable.tableRowSize(), expectedSize);

    // The 8 extra bytes are a guard that shows whether the writer runs past the computed size.
    std::vector<unsigned char> row(expectedSize + 8, 0xEE);
    ownedTable.writeTableRow(row.data());
    EXPECT_EQ(row[expectedSize], 0xEE) << "row written past its size";
    const unsigned char* r = row.data();
    EXPECT_EQ(dbGetU32(r + 20), 4u);
    EXPECT_EQ(dbGetU32(r + 24), 48u);
    EXPECT_EQ(dbGetU32(r + 28), ownedTable.fixedSize);
    EXPECT_EQ(dbGetU32(r + 32), 5u);
    // Counts label, owners and main; the element owners[] is in fieldCount but is not a column.
    EXPECT_EQ(dbGetU32(r + 36), 3u);
    EXPECT_EQ(dbGetU32(r + 40), 2001u);
    EXPECT_EQ(dbGetU32(r + 44), 2009u);

    // The strings follow the elements in order: table name, then per field
    // its name, table name and inverse name, packed without gaps.
    uint32_t pos = 48 + 44 * 4;
    EXPECT_EQ(dbGetU32(r + 16), pos);
    EXPECT_EQ(stringAt(r, 12, 0), "Owned");
    pos += 6;
    struct {
        const char *name, *table, *inverse;
        uint32_t type, offset, size, bTree;
    } expected[] = {
        {"label", "", "", ftString, 12, 8, 3003},
        {"owners", "", "items", ftArray, 20, 8, 0},
        {"owners[]", "OwnerTable", "", ftReference, 0, 4, 0},
        {"main", "OwnerTable", "", ftReference, 28, 4, 0},
    };
    for (uint32_t i = 0; i < 4; i++) {
        SCOPED_TRACE(expected[i].name);
        const uint32_t element = 48 + 44 * i;
        const char* texts[] = {expected[i].name, expected[i].table, expected[i].inverse};
        for (uint32_t k = 0; k < 3; k++) {
            // For label, pos is 230 and the element starts at 48, so its name has offset 182; for
            // owners the values are 238 and 92, giving 146.
            EXPECT_EQ(dbGetU32(r + element + 8 * k + 4), pos - element) << "offsets are element-relative";
            EXPECT_EQ(stringAt(r + element, 8 * k, 0), texts[k]);
            pos += static_cast<uint32_t>(std::strlen(texts[k]) + 1);
        }
        EXPECT_EQ(dbGetU32(r + element + 24), expected[i].type);
        EXPECT_EQ(dbGetU32(r + element + 28), expected[i].offset);
        EXPECT_EQ(dbGetU32(r + element + 32), expected[i].size);
        EXPECT_EQ(dbGetU32(r + element + 36), 0u);
        EXPECT_EQ(dbGetU32(r + element + 40), expected[i].bTree);
    }
    // The walk over all strings must end exactly at the row's size, so there is neither a gap nor
    // a tail.
    EXPECT_EQ(pos, expectedSize);

    // The Metatable's own descriptor reads the row back.
    dbMetaTableRow back{};
    ASSERT_TRUE(dbMetatableDesc().unpack(&back, r, expectedSize));
    EXPECT_STREQ(back.name, "Owned");
    EXPECT_EQ(back.nColumns, 3);
    ASSERT_EQ(back.fields.size(), 4u);
    EXPECT_STREQ(back.fields[1].inverse, "items");
    EXPECT_STREQ(back.fields[2].tableName, "OwnerTable");
    EXPECT_EQ(back.fields[0].bTree, 3003u);

    // The descriptor is global and outlives this test, so the invented values are cleared for
    // whatever uses it next.
    ownedTable.firstRow = ownedTable.lastRow = ownedTable.nRows = 0;
    ownedTable.flatFirst->treeIndex = 0;
}

}  // namespace
