/*
 * Lays out the Metatable's self-describing row byte by byte and computes the 64-bit hash used by
 * the commit list. The row writer walks a constant field table with one cursor, putting fixed-size
 * elements in front and their strings behind them. The hasher is fed through add, which cuts the
 * input into 32-byte blocks and holds any remainder between calls, and value folds the lanes into
 * the result.
 */
#include "engine/storage/format.h"

#include <algorithm>

namespace {

struct MetatableField {
    const char* name;
    uint32_t type;
    uint32_t offset;
    uint32_t size;
};

// The Metatable's own description, in flat order.
constexpr MetatableField metatableFields[] = {
    {"name", 7, 12, 8},
    {"fields", 9, 20, 8},
    {"fields[]", 19, 0, 44},
    {"fields[].name", 7, 0, 8},
    {"fields[].tableName", 7, 8, 8},
    {"fields[].inverse", 7, 16, 8},
    {"fields[].type", 3, 24, 4},
    {"fields[].offset", 3, 28, 4},
    {"fields[].size", 3, 32, 4},
    {"fields[].hashTable", 8, 36, 4},
    {"fields[].bTree", 8, 40, 4},
    {"fixedSize", 3, 28, 4},
    {"nRows", 3, 32, 4},
    {"nColumns", 3, 36, 4},
    {"firstRow", 8, 40, 4},
    {"lastRow", 8, 44, 4},
};
constexpr uint32_t metatableFieldCount = sizeof metatableFields / sizeof metatableFields[0];

// Row layout: header (12), name string (8), fields array (8), fixedSize, nRows,
// nColumns, firstRow, lastRow (4 each), then 44-byte elements from offset 48,
// then the strings.
constexpr uint32_t rowElementsOffset = 48;
constexpr uint32_t elementSize = 44;

}  // namespace

void dbWriteMetatableOwnRow(uint8_t* row) {
    std::memset(row, 0, dbMetatableRowSize);
    // Strings start at 48 + 16 * 44 = 752. The table name takes 10 bytes and the field strings
    // 223, ending at 985, so a change to the field table must be matched in dbMetatableRowSize.
    uint32_t pos = rowElementsOffset + elementSize * metatableFieldCount;
    dbPutU32(row + 0, dbMetatableRowSize);  // size
    dbPutU32(row + 4, 0);                   // next
    dbPutU32(row + 8, 0);                   // prev
    const char tableName[] = "Metatable";
    dbPutU32(row + 12, sizeof tableName);   // string size, NUL included
    dbPutU32(row + 16, pos);                // offset from the row's start
    std::memcpy(row + pos, tableName, sizeof tableName);
    pos += sizeof tableName;
    dbPutU32(row + 20, metatableFieldCount);
    dbPutU32(row + 24, rowElementsOffset);
    dbPutU32(row + 28, 48);  // fixedSize
    dbPutU32(row + 32, 0);   // nRows
    dbPutU32(row + 36, 5);   // nColumns
    dbPutU32(row + 40, 0);   // firstRow
    dbPutU32(row + 44, 0);   // lastRow
    for (uint32_t i = 0; i < metatableFieldCount; ++i) {
        const uint32_t element = rowElementsOffset + i * elementSize;
        uint8_t* e = row + element;
        const size_t nameSize = std::strlen(metatableFields[i].name) + 1;
        // String offsets inside an element are relative to the element.
        dbPutU32(e + 0, static_cast<uint32_t>(nameSize));
        // For the first element, at 48, the name lies at 762, so 714 is stored.
        dbPutU32(e + 4, pos - element);
        std::memcpy(row + pos, metatableFields[i].name, nameSize);
        pos += static_cast<uint32_t>(nameSize);
        // An empty string still occupies one byte, its NUL, so its size is 1 and the cursor moves
        // on.
        dbPutU32(e + 8, 1);  // empty table name
        dbPutU32(e + 12, pos - element);
        row[pos++] = 0;
        dbPutU32(e + 16, 1);  // empty inverse name
        dbPutU32(e + 20, pos - element);
        row[pos++] = 0;
        dbPutU32(e + 24, metatableFields[i].type);
        dbPutU32(e + 28, metatableFields[i].offset);
        dbPutU32(e + 32, metatableFields[i].size);
        dbPutU32(e + 36, 0);  // hashTable
        dbPutU32(e + 40, 0);  // bTree
    }
}

void dbHasher::block(const uint8_t* b) {
    constexpr uint64_t k1 = 0x9E3779B185EBCA87ull, k2 = 0xC2B2AE3D27D4EB4Full;
    for (int l = 0; l < 4; ++l) {
        const uint8_t* at = b + 8 * l;
        // Assembling the word from little-endian halves keeps the stored hash independent of the
        // host's byte order.
        const uint64_t w = uint64_t(dbGetU32(at)) | (uint64_t(dbGetU32(at + 4)) << 32);
        lane_[l] += w * k2;
        lane_[l] = (lane_[l] << 31) | (lane_[l] >> 33);
        lane_[l] *= k1;
    }
}

void dbHasher::add(const uint8_t* bytes, size_t size) {
    total_ += size;
    if (carried_ != 0) {
        const size_t take = std::min(size, sizeof carry_ - carried_);
        std::memcpy(carry_ + carried_, bytes, take);
        carried_ += take;
        bytes += take;
        size -= take;
        // Falling through with a part-filled carry would reset carried_ to 0 and lose those bytes.
        if (carried_ < sizeof carry_) return;
        block(carry_);
        carried_ = 0;
    }
    // How the input is split does not matter: two 20-byte pieces give one full block and 8 carried
    // bytes, as one 40-byte piece does.
    for (; size >= 32; bytes += 32, size -= 32) block(bytes);
    std::memcpy(carry_, bytes, size);
    carried_ = size;
}

uint64_t dbHasher::value() {
    constexpr uint64_t k1 = 0x9E3779B185EBCA87ull, k2 = 0xC2B2AE3D27D4EB4Full;
    if (carried_ != 0) {
        // Padding is mixed into the lanes, so call this only after the last add.
        std::memset(carry_ + carried_, 0, sizeof carry_ - carried_);
        block(carry_);
        carried_ = 0;
    }
    // The length tells apart inputs that zero padding makes equal, such as one zero byte and two.
    uint64_t h = total_ * k1;
    for (int l = 0; l < 4; ++l) {
        h ^= lane_[l] * (l % 2 ? k1 : k2);
        h = ((h << 27) | (h >> 37)) * k1;
    }
    h ^= h >> 33;
    h *= k2;
    h ^= h >> 29;
    return h;
}
