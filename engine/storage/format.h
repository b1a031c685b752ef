// On-disk format of a database file: page and position arithmetic, the file
// header with its two root records, object index entries, and the space bitmap.
// All stored words are little-endian u32 and are read and written only through
// the accessors below.
//
// dbFileHeader, the first 88 bytes of page 0, then the stale map (the rest of
// the page is zero):
//   offset size field
//   0      4    currentRoot   0 or 1: the root record of the committed state
//   4      4    dirtyMark     0: closed cleanly, the working root and index copy
//                             are level with the committed ones;
//                             1: the file may hold uncommitted changes;
//                             2: closed after a commit: the committed state is
//                             whole and nothing uncommitted is on the file, but
//                             pages of the working index copy that the stale
//                             map names may differ from the committed copy
//   8      4    initDone      1 once a new file has been fully initialised
//   12     32   root[0]       dbRootRecord
//   44     32   root[1]       dbRootRecord
//   76     4    formatMajor   2
//   80     4    formatMinor   80 (78: files made before dirtyMark 2 and the
//                             stale map, 79: before the commit list; they
//                             read the same)
//   84     4    commitCount   commits so far, wrapping; 0 in files made before
//                             it was kept. Other processes holding the file
//                             tell a commit by it when the roots alone would
//                             look the same again.
//
//   88     4    staleGroup    with dirtyMark 2: index pages per bit of the map;
//                             0: every page is stale. Zero otherwise.
//   92     416  staleMap      bit k (least significant first) set: working index
//                             pages k * staleGroup .. (k + 1) * staleGroup - 1
//                             may be stale; pages past the map are stale too.
//   88     4    commitPages   with dirtyMark 1: how many extents the last commit
//                             wrote after the last flush before its header (0:
//                             it flushed its pages before it wrote the header)
//   92     16n  commitList    what the state it names needs of them: position
//                             (u32), length (u32) and hash (u64) of each object
//                             and index page it wrote; an open that finds one
//                             different takes the other root as committed
// The header and the map or list lie in the first 512-byte sector, which a
// torn write keeps or loses whole, so a header read back names its own.
//
// dbRootRecord (32 bytes):
//   0 usedSize  4 indexPos  8 otherIndexPos  12 indexCapacity
//   16 otherIndexCapacity  20 oidLimit  24 freeOidHead  28 bitmapEndOid
//
// Object index entry (u32): position (a multiple of 64) | flags in bits 0..2.
// The entry of oid x lies at indexPos + 4x; index page x >> 11 holds it.
//
// Space bitmap: one bit per 64-byte quantum, least significant bit first;
// bitmap page k (oid 2 + k) describes the 4 MB from k * 4,194,304.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

typedef uint32_t oid_t;

constexpr uint32_t dbPageSize = 8192;
constexpr uint32_t dbPageBits = 13;
constexpr uint32_t dbPageMask = dbPageSize - 1;
constexpr uint32_t dbAllocationQuantum = 64;
constexpr uint32_t dbAllocationQuantumBits = 6;

constexpr uint32_t dbEntriesPerIndexPage = dbPageSize / 4;  // 2,048
constexpr uint32_t dbEntriesPerIndexPageBits = 11;

constexpr oid_t dbNullOid = 0;
constexpr oid_t dbMetatableOid = 1;
constexpr oid_t dbBitmapOid = 2;              // bitmap page k is oid 2 + k
constexpr uint32_t dbBitmapPages = 1024;      // most bitmap pages a file can have
constexpr oid_t dbFirstUserOid = dbBitmapOid + dbBitmapPages;  // 1,026

constexpr uint32_t dbQuantaPerBitmapPage = dbPageSize * 8;  // 65,536
constexpr uint32_t dbBytesPerBitmapPage = dbQuantaPerBitmapPage * dbAllocationQuantum;  // 4 MB
constexpr uint32_t dbBitmapPageBits = 22;
// What one new bitmap page adds to the file besides itself: 4 MB - 8 KB.
constexpr uint32_t dbBitmapPageNetSpace = dbBytesPerBitmapPage - dbPageSize;

constexpr uint32_t dbFormatMajor = 2;
constexpr uint32_t dbFormatMinor = 80;
constexpr uint32_t dbOldestFormatMinor = 78;

// Object index entry flags.
enum dbObjectFlags : uint32_t {
    oiPageObject = 1,  // one whole page, no record header
    oiModified = 2,    // created or copied in the current transaction
    oiFree = 4,        // free oid: the entry holds (next free oid << 3) | oiFree
    oiFlagsMask = 7,
};

inline uint32_t dbGetU32(const void* at) {
    const auto* p = static_cast<const uint8_t*>(at);
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void dbPutU32(void* at, uint32_t value) {
    auto* p = static_cast<uint8_t*>(at);
    p[0] = uint8_t(value);
    p[1] = uint8_t(value >> 8);
    p[2] = uint8_t(value >> 16);
    p[3] = uint8_t(value >> 24);
}

// View of one 32-byte root record inside the header block.
class dbRootRecord {
public:
    static constexpr size_t size = 32;
    enum Offset : size_t {
        usedSizeOffset = 0,
        indexPosOffset = 4,
        otherIndexPosOffset = 8,
        indexCapacityOffset = 12,
        otherIndexCapacityOffset = 16,
        oidLimitOffset = 20,
        freeOidHeadOffset = 24,
        bitmapEndOidOffset = 28,
    };
    static_assert(bitmapEndOidOffset + 4 == size, "root record fields fill 32 bytes");

    explicit dbRootRecord(uint8_t* at) : p_(at) {}

    uint32_t usedSize() const { return dbGetU32(p_ + usedSizeOffset); }
    uint32_t indexPos() const { return dbGetU32(p_ + indexPosOffset); }
    uint32_t otherIndexPos() const { return dbGetU32(p_ + otherIndexPosOffset); }
    uint32_t indexCapacity() const { return dbGetU32(p_ + indexCapacityOffset); }
    uint32_t otherIndexCapacity() const { return dbGetU32(p_ + otherIndexCapacityOffset); }
    uint32_t oidLimit() const { return dbGetU32(p_ + oidLimitOffset); }
    uint32_t freeOidHead() const { return dbGetU32(p_ + freeOidHeadOffset); }
    uint32_t bitmapEndOid() const { return dbGetU32(p_ + bitmapEndOidOffset); }

    void setUsedSize(uint32_t v) { dbPutU32(p_ + usedSizeOffset, v); }
    void setIndexPos(uint32_t v) { dbPutU32(p_ + indexPosOffset, v); }
    void setOtherIndexPos(uint32_t v) { dbPutU32(p_ + otherIndexPosOffset, v); }
    void setIndexCapacity(uint32_t v) { dbPutU32(p_ + indexCapacityOffset, v); }
    void setOtherIndexCapacity(uint32_t v) { dbPutU32(p_ + otherIndexCapacityOffset, v); }
    void setOidLimit(uint32_t v) { dbPutU32(p_ + oidLimitOffset, v); }
    void setFreeOidHead(uint32_t v) { dbPutU32(p_ + freeOidHeadOffset, v); }
    void setBitmapEndOid(uint32_t v) { dbPutU32(p_ + bitmapEndOidOffset, v); }

    void copyFrom(const dbRootRecord& other) { std::memmove(p_, other.p_, size); }

private:
    uint8_t* p_;
};

// View of the header fields at the start of page 0.
class dbFileHeader {
public:
    static constexpr size_t size = 88;
    enum Offset : size_t {
        currentRootOffset = 0,
        dirtyMarkOffset = 4,
        initDoneOffset = 8,
        root0Offset = 12,
        root1Offset = 44,
        formatMajorOffset = 76,
        formatMinorOffset = 80,
        commitCountOffset = 84,
    };
    static_assert(root1Offset == root0Offset + dbRootRecord::size, "roots follow each other");
    static_assert(formatMajorOffset == root1Offset + dbRootRecord::size, "format follows the roots");
    static_assert(commitCountOffset == formatMinorOffset + 4, "the commit count follows the format");
    static_assert(commitCountOffset + 4 == size, "header fields fill 88 bytes");

    explicit dbFileHeader(uint8_t* page) : p_(page) {}

    uint32_t currentRoot() const { return dbGetU32(p_ + currentRootOffset); }
    uint32_t dirtyMark() const { return dbGetU32(p_ + dirtyMarkOffset); }
    uint32_t initDone() const { return dbGetU32(p_ + initDoneOffset); }
    uint32_t formatMajor() const { return dbGetU32(p_ + formatMajorOffset); }
    uint32_t formatMinor() const { return dbGetU32(p_ + formatMinorOffset); }
    uint32_t commitCount() const { return dbGetU32(p_ + commitCountOffset); }
    void setCommitCount(uint32_t v) { dbPutU32(p_ + commitCountOffset, v); }
    void setCurrentRoot(uint32_t v) { dbPutU32(p_ + currentRootOffset, v); }
    void setDirtyMark(uint32_t v) { dbPutU32(p_ + dirtyMarkOffset, v); }
    void setInitDone(uint32_t v) { dbPutU32(p_ + initDoneOffset, v); }
    void setFormatMajor(uint32_t v) { dbPutU32(p_ + formatMajorOffset, v); }
    void setFormatMinor(uint32_t v) { dbPutU32(p_ + formatMinorOffset, v); }

    // REQUIRES: i is 0 or 1.
    dbRootRecord root(uint32_t i) const { return dbRootRecord(p_ + root0Offset + i * dbRootRecord::size); }

private:
    uint8_t* p_;
};

// The stale map of a header page (see above): which pages of the working
// index copy may differ from the committed copy after a close with dirtyMark 2.
class dbStaleMap {
public:
    static constexpr size_t groupOffset = dbFileHeader::size;
    static constexpr size_t mapOffset = groupOffset + 4;
    static constexpr uint32_t bits = 416 * 8;
    static constexpr size_t end = mapOffset + bits / 8;
    static_assert(end <= 512, "the stale map lies in the header's first sector");

    // pages: the number of index pages in use; stale(p) for p < pages says
    // whether page p is stale. Pages are grouped so that the map covers them.
    template <class Stale>
    static void write(uint8_t* header, uint32_t pages, Stale stale) {
        clear(header);
        const uint32_t group = pages <= bits ? 1 : (pages + bits - 1) / bits;
        dbPutU32(header + groupOffset, group);
        for (uint32_t p = 0; p < pages; ++p) {
            if (stale(p)) header[mapOffset + (p / group) / 8] |= uint8_t(1u << ((p / group) & 7));
        }
    }
    static void writeAllStale(uint8_t* header) { clear(header); }
    static bool isStale(const uint8_t* header, uint32_t page) {
        const uint32_t group = dbGetU32(header + groupOffset);
        if (group == 0 || page / group >= bits) return true;
        const uint32_t k = page / group;
        return (header[mapOffset + k / 8] >> (k & 7)) & 1;
    }
    static void clear(uint8_t* header) { std::memset(header + groupOffset, 0, end - groupOffset); }
};

// The commit list of a dirty header page (see above).
class dbCommitList {
public:
    static constexpr size_t countOffset = dbFileHeader::size;
    static constexpr size_t listOffset = countOffset + 4;
    static constexpr size_t entrySize = 16;
    static constexpr uint32_t capacity = uint32_t((512 - listOffset) / entrySize);  // 26

    static uint32_t count(const uint8_t* header) { return dbGetU32(header + countOffset); }
    static uint32_t position(const uint8_t* header, uint32_t i) { return dbGetU32(at(header, i)); }
    static uint32_t length(const uint8_t* header, uint32_t i) { return dbGetU32(at(header, i) + 4); }
    static uint64_t hash(const uint8_t* header, uint32_t i) {
        return uint64_t(dbGetU32(at(header, i) + 8)) | (uint64_t(dbGetU32(at(header, i) + 12)) << 32);
    }
    // REQUIRES: fewer than capacity entries; entries are added in order from 0.
    static void add(uint8_t* header, uint32_t position, uint32_t length, uint64_t hash) {
        const uint32_t i = count(header);
        uint8_t* e = header + listOffset + i * entrySize;
        dbPutU32(e, position);
        dbPutU32(e + 4, length);
        dbPutU32(e + 8, uint32_t(hash));
        dbPutU32(e + 12, uint32_t(hash >> 32));
        dbPutU32(header + countOffset, i + 1);
    }
    // Whether [position, position + length) meets an extent of the list.
    static bool meets(const uint8_t* header, uint32_t position, uint32_t length) {
        const uint32_t n = count(header) <= capacity ? count(header) : 0;
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t start = dbCommitList::position(header, i), end = start + dbCommitList::length(header, i);
            if (position < end && uint64_t(position) + length > start) return true;
        }
        return false;
    }
    static void clear(uint8_t* header) { std::memset(header + countOffset, 0, 512 - countOffset); }
    static size_t end(const uint8_t* header) { return listOffset + size_t(count(header)) * entrySize; }

private:
    static const uint8_t* at(const uint8_t* header, uint32_t i) { return header + listOffset + i * entrySize; }
};

// A 64-bit hash of bytes given in pieces, for the commit list: four lanes of
// multiply and rotate over 32-byte blocks, folded at the end.
class dbHasher {
public:
    void add(const uint8_t* bytes, size_t size);
    uint64_t value();

private:
    void block(const uint8_t* b);
    uint64_t lane_[4] = {0x9E3779B185EBCA87ull, 0xC2B2AE3D27D4EB4Full, 0x5BD1E9955BD1E995ull, 0x165667B19E3779F9ull};
    uint8_t carry_[32] = {};
    size_t carried_ = 0;
    uint64_t total_ = 0;
};

// The Metatable's own row (oid 1), written when a file is initialised.
constexpr uint32_t dbMetatableRowSize = 985;
// Fills row (dbMetatableRowSize bytes) with the Metatable's own row: a record
// header of size 985, next 0, prev 0, the fixed part, 16 field elements and
// their strings.
void dbWriteMetatableOwnRow(uint8_t* row);
