// dbBTreePage: the layout of one 8,192-byte B-tree page and the operations that
// work inside one page (search, insert and remove of one entry, loading a page
// into a sequence of entries and storing a sequence back). Nothing here touches
// a database: the functions work on plain page buffers, so the tree code in
// btree.cpp decides which pages are read, copied on write, allocated or freed.
//
// Every page starts with
//   offset size field
//   0      4    n            keys in the page
//   4      4    stringBytes  string pages: bytes taken by key strings; else 0
// A leaf holds n entries (key, record oid). An inner page holds n keys and n + 1
// child oids; child i holds keys in [key i - 1, key i] (equal keys may continue
// into the next child), child n the keys from key n - 1 up.
//
// Fixed-size keys (K bytes): key i at 8 + i * K, oid i at 8188 - 4 * i. A leaf
// holds at most M = 8184 / (K + 4) entries, an inner page at most M - 1 keys.
//
// String keys: slot i at 8 + 8 * i is (oid u32, key length u16 with the NUL, key
// offset u16 relative to offset 8). Key bytes are packed without gaps from the
// end of the page: together they occupy [8184 - stringBytes, 8184) relative to
// offset 8. An inner page has n + 1 slots; the last carries only a child oid
// (length 0, offset 0). Keys compare as unsigned bytes up to their NUL.
//
// All words are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/records/fielddesc.h"
#include "engine/storage/format.h"

namespace dbBTreeLayout {
constexpr uint32_t countOffset = 0;
constexpr uint32_t stringBytesOffset = 4;
constexpr uint32_t dataOffset = 8;
constexpr uint32_t dataSize = dbPageSize - dataOffset;  // 8,184
constexpr uint32_t lastOidOffset = dbPageSize - 4;      // oid 0 of a fixed-key page
constexpr uint32_t slotSize = 8;
constexpr uint32_t halfPage = dataSize / 2;  // 4,092: a page using less underflows
static_assert(dataOffset + dataSize == dbPageSize, "header and data fill the page");
}  // namespace dbBTreeLayout

// Longest string key, in bytes with its NUL, and largest fixed key size. They are
// chosen so that any three entries fit in one page: every split and merge then
// leaves pages that fit, and every inner page keeps at least one key.
constexpr uint32_t dbBTreeMaxStringKey = 2048;
constexpr uint32_t dbBTreeMaxFixedKey = dbBTreeLayout::dataSize / 4 - 4;  // 2,042: M >= 4
constexpr uint32_t dbBTreeMaxKey = dbBTreeMaxStringKey;
static_assert(dbBTreeMaxFixedKey <= dbBTreeMaxKey, "working entries hold every key");
static_assert(3 * (dbBTreeMaxStringKey + dbBTreeLayout::slotSize) + dbBTreeLayout::slotSize <=
                  dbBTreeLayout::dataSize,
              "three longest entries fit in one page");

// How the keys of one tree are laid out and compared.
class dbBTreeKeyKind {
public:
    // type: a field type code; keySize: the field's storedSize (raw binary);
    // compare: raw binary comparison (null means byte-wise).
    // REQUIRES: isSupported(type, keySize).
    dbBTreeKeyKind(uint32_t type, uint32_t keySize, dbKeyCompare compare);

    // Types a B-tree can index, with a key size that leaves room for the splits.
    static bool isSupported(uint32_t type, uint32_t keySize);
    // Key size of a fixed-size type (keySize for raw binary), 0 for strings.
    static uint32_t fixedSizeOf(uint32_t type, uint32_t keySize);

    uint32_t type() const { return type_; }
    bool isString() const { return string_; }
    uint32_t keySize() const { return keySize_; }  // K; 0 for strings
    uint32_t maxEntries() const { return maxEntries_; }  // M; 0 for strings

    // <0, 0, >0. Fixed keys ignore the lengths; string keys are length bytes
    // ending in their NUL.
    int compare(const uint8_t* a, uint32_t aLength, const uint8_t* b, uint32_t bLength) const;

private:
    uint32_t type_;
    uint32_t keySize_;
    uint32_t maxEntries_;
    bool string_;
    dbKeyCompare raw_;
};

// A key as stored or searched: bytes and length (strings: with the NUL).
struct dbBTreeKey {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
};

// An ordered run of entries taken out of one or more pages. keys[i] with
// oids[i]; an inner sequence has one more oid than keys (the last child).
class dbBTreeSequence {
public:
    uint32_t size() const { return uint32_t(offsets_.size()); }
    dbBTreeKey key(uint32_t i) const { return {bytes_.data() + offsets_[i], lengths_[i]}; }
    uint32_t keyLength(uint32_t i) const { return lengths_[i]; }
    std::vector<oid_t> oids;

    void clear();
    void reserve(uint32_t keys, uint32_t bytes);
    void append(dbBTreeKey key);  // the oid is appended to oids by the caller
    void insert(uint32_t i, dbBTreeKey key);
    void erase(uint32_t i);
    void replace(uint32_t i, dbBTreeKey key);

private:
    std::vector<uint8_t> bytes_;
    std::vector<uint32_t> offsets_;
    std::vector<uint32_t> lengths_;
};

// View of one page buffer of dbPageSize bytes.
class dbBTreePage {
public:
    dbBTreePage(uint8_t* page, const dbBTreeKeyKind& kind) : p_(page), kind_(&kind) {}

    uint8_t* data() const { return p_; }
    uint32_t count() const { return dbGetU32(p_ + dbBTreeLayout::countOffset); }
    uint32_t stringBytes() const { return dbGetU32(p_ + dbBTreeLayout::stringBytesOffset); }
    dbBTreeKey key(uint32_t i) const;
    // Record oid of entry i (leaf) or child i (inner page, i <= count()).
    oid_t oidAt(uint32_t i) const;
    void setOidAt(uint32_t i, oid_t value);

    // Makes the page an empty page (n 0, stringBytes 0).
    void clear();
    // First position whose key is not less than key (count() if none).
    uint32_t lowerBound(dbBTreeKey key) const;
    // First position whose key is greater than key (count() if none).
    uint32_t upperBound(dbBTreeKey key) const;

    // True when one more entry with a key of keyLength bytes fits.
    bool hasRoom(bool inner, uint32_t keyLength) const;
    // Bytes the page uses: fixed keys (entries or children) * (K + 4); string
    // pages stringBytes + 8 per slot.
    uint32_t usedBytes(bool inner) const;
    // The page uses less than half a page.
    bool underflows(bool inner) const;

    // Inserts key with oid at position i: in an inner page the oid becomes child
    // i and the old child i moves to i + 1. REQUIRES: hasRoom(inner, key.length).
    void insertAt(bool inner, uint32_t i, dbBTreeKey key, oid_t oid);
    // Removes key i with oid i (child i in an inner page).
    void removeAt(bool inner, uint32_t i);
    // Replaces key i of a page; false (and nothing changed) when it does not fit.
    bool replaceKey(bool inner, uint32_t i, dbBTreeKey key);

    // Appends the page's keys and oids to seq.
    void load(bool inner, dbBTreeSequence& seq) const;
    // Makes the page hold keys [from, to) of seq with oids [from, to) (leaf) or
    // [from, to] (inner). REQUIRES: fits(kind, inner, seq, from, to).
    void store(bool inner, const dbBTreeSequence& seq, uint32_t from, uint32_t to);

    // Structural check of one page on its own (counts, slot and key areas, NULs);
    // "" or a description.
    std::string checkLayout(bool inner) const;
    // Quick check that every access the operations above make stays inside the
    // page: counts and stringBytes in range, and with slots also every key of a
    // string page inside the key area. A page read from a damaged file fails it.
    bool isSane(bool slots) const;

private:
    uint8_t* fixedKey(uint32_t i) const { return p_ + dbBTreeLayout::dataOffset + i * kind_->keySize(); }
    uint8_t* slot(uint32_t i) const { return p_ + dbBTreeLayout::dataOffset + i * dbBTreeLayout::slotSize; }
    void setCount(uint32_t n) { dbPutU32(p_ + dbBTreeLayout::countOffset, n); }
    void setStringBytes(uint32_t n) { dbPutU32(p_ + dbBTreeLayout::stringBytesOffset, n); }
    // Removes the key bytes of slot i (of slots) from the packed key area; the
    // slot stays, with length 0.
    void dropKeyBytes(uint32_t i, uint32_t slots);
    // Places key bytes in front of the packed key area; returns their offset.
    uint32_t placeKeyBytes(dbBTreeKey key);

    uint8_t* p_;
    const dbBTreeKeyKind* kind_;
};

// Bytes keys [from, to) of seq (and their oids) would use in one page.
uint32_t dbBTreeBytes(const dbBTreeKeyKind& kind, bool inner, const dbBTreeSequence& seq, uint32_t from,
                      uint32_t to);
bool dbBTreeFits(const dbBTreeKeyKind& kind, bool inner, const dbBTreeSequence& seq, uint32_t from, uint32_t to);

// Where an overfull sequence is split: the new left page takes keys [0, b) and
// the old page the rest. A leaf's separator is key b - 1, which stays in the
// left page; an inner page's separator is key b, which leaves both pages.
uint32_t dbBTreeSplitPoint(const dbBTreeKeyKind& kind, bool inner, const dbBTreeSequence& seq);

// Joining two siblings: the sequence is left ++ right for leaves, left ++
// separator ++ right for inner pages, and leftKeys the number of keys of the
// left page in it (for inner pages the separator is key leftKeys). Returns true
// when the two fit in one page.
bool dbBTreeCanMerge(const dbBTreeKeyKind& kind, bool inner, const dbBTreeSequence& seq, uint32_t leftKeys);
// The new boundary when entries move between siblings so that both are about
// half full; underflowLeft tells which of the two pages underflowed. Returns
// leftKeys when nothing can move.
uint32_t dbBTreeRedistributionPoint(const dbBTreeKeyKind& kind, bool inner, const dbBTreeSequence& seq,
                                    uint32_t leftKeys, bool underflowLeft);

// Lowers a string key in place with the C library's lower-case mapping.
void dbBTreeFoldCase(uint8_t* key, uint32_t length);
