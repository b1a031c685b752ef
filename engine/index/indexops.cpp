#include "engine/index/indexops.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/index/btree.h"
#include "engine/index/rectindex.h"
#include "engine/storage/database.h"

namespace {

bool isRectangle(const dbFieldDesc& field) { return field.storedType == ftRectangle; }

}  // namespace

oid dbBTreeIndexOps::create(dbDatabase& db, const dbFieldDesc& field) {
    if (isRectangle(field)) return dbRectIndex::create(db);
    return dbBTreeIndex::create(db, field.storedType, field.storedSize, (field.indexFlags & ixFoldCase) != 0);
}

void dbBTreeIndexOps::checkKey(const dbFieldDesc& field, const uint8_t* record, uint32_t size) {
    if (field.storedType != ftString || field.storedOffset + 8 > size) return;
    const uint32_t length = dbGetU32(record + field.storedOffset);
    if (!dbBTreeIndex::stringKeyFits(length)) {
        throw dbException(errArithmetic, std::string("String key of field ") + field.pathName +
                                             " is too long for its index");
    }
}

void dbBTreeIndexOps::insert(dbDatabase& db, const dbFieldDesc& field, oid tree, oid record) {
    if (isRectangle(field)) return dbRectIndex::insert(db, tree, record, field.storedOffset);
    dbBTreeIndex::insert(db, tree, record, field.storedOffset, field.keyCompare);
}

void dbBTreeIndexOps::remove(dbDatabase& db, const dbFieldDesc& field, oid tree, oid record) {
    if (isRectangle(field)) {
        dbRectIndex::remove(db, tree, record, field.storedOffset);
        return;
    }
    dbBTreeIndex::remove(db, tree, record, field.storedOffset, field.keyCompare);
}

void dbBTreeIndexOps::insertSorted(dbDatabase& db, const dbFieldDesc& field, oid tree, const oid* records,
                                   size_t n) {
    if (isRectangle(field)) {
        // An R-tree has no key order to exploit: one insert per record.
        for (size_t i = 0; i < n; i++) dbRectIndex::insert(db, tree, records[i], field.storedOffset);
        return;
    }
    // Entries are built one at a time (lowered for a case-insensitive tree)
    // and kept as their key bytes only: an entry has room for the longest
    // key, which for thousands of records is far more memory than their keys.
    // They are inserted in key order; equal keys keep the order they were given in.
    struct Key {
        oid record;
        size_t offset;  // in bytes
        uint32_t length;
    };
    std::vector<Key> keys;
    keys.reserve(n);
    std::vector<uint8_t> bytes;
    auto entry = std::make_unique<dbBTreeEntry>();
    for (size_t i = 0; i < n; i++) {
        dbBTreeIndex::entryOfRecord(db, tree, records[i], field.storedOffset, *entry);
        keys.push_back({entry->oid, bytes.size(), entry->keyLength});
        bytes.insert(bytes.end(), entry->key, entry->key + entry->keyLength);
    }
    const dbBTreeKeyKind kind(field.storedType, field.storedSize, field.keyCompare);
    std::stable_sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
        return kind.compare(bytes.data() + a.offset, a.length, bytes.data() + b.offset, b.length) < 0;
    });
    for (const Key& k : keys) {
        entry->oid = k.record;
        entry->keyLength = k.length;
        std::memcpy(entry->key, bytes.data() + k.offset, k.length);
        dbBTreeIndex::insert(db, tree, *entry, field.keyCompare);
    }
}

void dbBTreeIndexOps::purge(dbDatabase& db, const dbFieldDesc& field, oid tree) {
    if (isRectangle(field)) return dbRectIndex::purge(db, tree);
    dbBTreeIndex::purge(db, tree);
}

void dbBTreeIndexOps::drop(dbDatabase& db, uint32_t storedType, oid tree) {
    if (storedType == ftRectangle) return dbRectIndex::drop(db, tree);
    dbBTreeIndex::drop(db, tree);
}

namespace {
dbBTreeIndexOps btreeOps;
}

void dbRegisterIndexOps() { dbSetIndexOps(&btreeOps); }
