// The layout of a new file with the library's settings, read back from the
// file itself.
#include <gtest/gtest.h>

#include <fstream>

#include "engine/storage/database.h"
#include "testing/temp_dir.h"

namespace {

std::vector<uint8_t> slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

uint32_t word(const std::vector<uint8_t>& file, size_t at) { return dbGetU32(&file.at(at)); }

std::string cString(const std::vector<uint8_t>& file, size_t at) {
    return std::string(reinterpret_cast<const char*>(&file.at(at)));
}

TEST(Layout, NewLibraryFile) {
    testing_support::TempDir dir;
    const std::string path = dir.file("library.db");
    dbDatabase db(dbDatabase::dbAllAccess, 0, 4194304, 524288, 1);
    ASSERT_TRUE(db.open(path.c_str(), 0, foNoBuffering));
    const std::vector<uint8_t> f = slurp(path);

    // Header.
    EXPECT_EQ(word(f, 0), 0u) << "currentRoot";
    EXPECT_EQ(word(f, 4), 1u) << "dirtyMark while open";
    EXPECT_EQ(word(f, 8), 1u) << "initDone";
    EXPECT_EQ(word(f, 76), 2u);
    EXPECT_EQ(word(f, 80), 80u);
    const uint32_t index0 = 8192, index1 = 2105344, bitmap0 = 4202496, bitmap1 = 4210688;
    const uint32_t metatableRow = 4218880;
    for (int r = 0; r < 2; ++r) {
        const size_t root = 12 + 32 * r;
        EXPECT_EQ(word(f, root + 4), r == 0 ? index0 : index1) << "indexPos of root " << r;
        EXPECT_EQ(word(f, root + 8), r == 0 ? index1 : index0) << "otherIndexPos of root " << r;
        EXPECT_EQ(word(f, root + 12), 524288u);
        EXPECT_EQ(word(f, root + 16), 524288u);
        EXPECT_EQ(word(f, root + 20), 1026u) << "oidLimit";
        EXPECT_EQ(word(f, root + 24), 0u) << "freeOidHead";
        EXPECT_EQ(word(f, root + 28), 4u) << "bitmapEndOid: two bitmap pages";
        // The layout ends at 4,218,880; the Metatable's own row, the first
        // object allocated, lies right after it and is inside the used size.
        EXPECT_EQ(word(f, root + 0), metatableRow + 1024) << "usedSize";
    }
    for (size_t i = 84; i < 8192; ++i) ASSERT_EQ(f[i], 0) << "header page byte " << i;

    // Both index copies: the null oid, the Metatable row, two bitmap pages, the
    // bitmap oids not created yet, nothing else; no oiModified left.
    for (uint32_t base : {index0, index1}) {
        EXPECT_EQ(word(f, base + 0), 4u);
        EXPECT_EQ(word(f, base + 4), metatableRow);
        EXPECT_EQ(word(f, base + 8), bitmap0 | oiPageObject);
        EXPECT_EQ(word(f, base + 12), bitmap1 | oiPageObject);
        for (uint32_t oid = 4; oid < 1026; ++oid) ASSERT_EQ(word(f, base + 4 * oid), 4u) << oid;
        for (uint32_t oid = 1026; oid < 2048; ++oid) ASSERT_EQ(word(f, base + 4 * oid), 0u) << oid;
    }

    // Bitmap: everything up to the end of the bitmap pages in use (8,240 bytes
    // of bits), then the 16 quanta of the Metatable row.
    for (uint32_t i = 0; i < 8192; ++i) ASSERT_EQ(f[bitmap0 + i], 0xFF) << i;
    for (uint32_t i = 0; i < 8192; ++i) ASSERT_EQ(f[bitmap1 + i], i < 48 + 2 ? 0xFF : 0) << i;

    // The Metatable's own row.
    std::vector<uint8_t> expected(dbMetatableRowSize);
    dbWriteMetatableOwnRow(expected.data());
    ASSERT_GE(f.size(), metatableRow + 985);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), f.begin() + metatableRow));
    const size_t row = metatableRow;
    EXPECT_EQ(word(f, row + 0), 985u);
    EXPECT_EQ(word(f, row + 12), 10u);
    EXPECT_EQ(cString(f, row + word(f, row + 16)), "Metatable");
    EXPECT_EQ(word(f, row + 16), 752u);
    EXPECT_EQ(word(f, row + 20), 16u);
    EXPECT_EQ(word(f, row + 24), 48u);
    EXPECT_EQ(word(f, row + 28), 48u) << "fixedSize";
    EXPECT_EQ(word(f, row + 36), 5u) << "nColumns";
    struct Element {
        const char* name;
        uint32_t type, size, offset;
    };
    const Element elements[] = {
        {"name", 7, 8, 12},          {"fields", 9, 8, 20},          {"fields[]", 19, 44, 0},
        {"fields[].name", 7, 8, 0},  {"fields[].tableName", 7, 8, 8}, {"fields[].inverse", 7, 8, 16},
        {"fields[].type", 3, 4, 24}, {"fields[].offset", 3, 4, 28}, {"fields[].size", 3, 4, 32},
        {"fields[].hashTable", 8, 4, 36}, {"fields[].bTree", 8, 4, 40}, {"fixedSize", 3, 4, 28},
        {"nRows", 3, 4, 32},         {"nColumns", 3, 4, 36},        {"firstRow", 8, 4, 40},
        {"lastRow", 8, 4, 44},
    };
    size_t stringEnd = row + 762;
    for (uint32_t i = 0; i < 16; ++i) {
        const size_t e = row + 48 + 44 * i;
        EXPECT_EQ(cString(f, e + word(f, e + 4)), elements[i].name) << i;
        EXPECT_EQ(word(f, e + 0), std::strlen(elements[i].name) + 1) << i;
        EXPECT_EQ(word(f, e + 8), 1u) << "empty table name " << i;
        EXPECT_EQ(f[e + word(f, e + 12)], 0) << i;
        EXPECT_EQ(word(f, e + 16), 1u) << "empty inverse name " << i;
        EXPECT_EQ(word(f, e + 24), elements[i].type) << i;
        EXPECT_EQ(word(f, e + 28), elements[i].offset) << i;
        EXPECT_EQ(word(f, e + 32), elements[i].size) << i;
        EXPECT_EQ(word(f, e + 36), 0u);
        EXPECT_EQ(word(f, e + 40), 0u);
        EXPECT_EQ(e + word(f, e + 4), stringEnd) << "strings follow in order " << i;
        stringEnd += std::strlen(elements[i].name) + 3;
    }
    EXPECT_EQ(stringEnd, row + 985);

    // A clean close clears dirtyMark; a reopen then needs no recovery and an
    // open and close without changes leave the file as it was.
    db.close();
    const std::vector<uint8_t> closed = slurp(path);
    EXPECT_EQ(word(closed, 4), 0u);
    EXPECT_EQ(word(closed, 8), 1u);
    ASSERT_TRUE(db.open(path.c_str()));
    EXPECT_EQ(db.getEntry(dbMetatableOid), metatableRow);
    db.close();
    EXPECT_EQ(slurp(path), closed);
}

}  // namespace
