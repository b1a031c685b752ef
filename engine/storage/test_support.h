// Helpers shared by the storage tests: a database on an in-memory fault file,
// and small stored objects whose bytes tell their identity.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/database.h"
#include "testing/fault_file.h"

namespace storage_test {

using testing_support::dbFaultFile;
using testing_support::dbMemoryDisk;

// Settings that keep test files small: the smallest index (2,048 entries) and a
// pool small enough that evictions happen.
struct Settings {
    uint32_t poolSize = 16;
    uint32_t growthQuantum = 4194304;
    uint32_t indexCapacity = 2048;
};

inline std::unique_ptr<dbDatabase> openOn(const std::shared_ptr<dbMemoryDisk>& disk, Settings s = {},
                                          int accessMode = dbDatabase::dbAllAccess) {
    auto db = std::make_unique<dbDatabase>(accessMode, s.poolSize, s.growthQuantum, s.indexCapacity, 1);
    if (!db->open(std::make_unique<dbFaultFile>(disk))) return nullptr;
    return db;
}

// An object of size bytes: its size word, then bytes derived from seed.
inline std::vector<uint8_t> objectBytes(uint32_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    for (uint32_t i = 4; i < size; ++i) bytes[i] = uint8_t((seed * 131 + i * 7) ^ (i >> 8));
    dbPutU32(bytes.data(), size);
    return bytes;
}

inline oid_t createObject(dbDatabase& db, const std::vector<uint8_t>& bytes, dbPlacement placement = {}) {
    const oid_t oid = db.newOid();
    const uint32_t pos = db.allocateSpace(uint32_t(bytes.size()), 0, placement);
    db.setEntry(oid, pos | oiModified);
    dbWriteView view;
    std::memcpy(view.set(&db.pool(), oid, pos, uint32_t(bytes.size())), bytes.data(), bytes.size());
    return oid;
}

// A large object of which only the first prefix bytes are written (the rest
// reads as zeros); keeps big-file tests cheap.
inline oid_t createSparseObject(dbDatabase& db, uint32_t size, const std::vector<uint8_t>& prefix) {
    const oid_t oid = db.newOid();
    const uint32_t pos = db.allocateSpace(size);
    db.setEntry(oid, pos | oiModified);
    dbWriteView view;
    uint8_t* p = view.set(&db.pool(), oid, pos, uint32_t(prefix.size()));
    std::memcpy(p, prefix.data(), prefix.size());
    dbPutU32(p, size);
    return oid;
}

// The first n bytes of an object, without viewing all of it.
inline std::vector<uint8_t> readPrefix(dbDatabase& db, oid_t oid, uint32_t n) {
    std::vector<uint8_t> out;
    uint32_t pos = db.getPosition(oid);
    while (out.size() < n) {
        dbPagePin pin(&db.pool(), pos & ~dbPageMask, false);
        const uint32_t take = std::min<uint32_t>(n - uint32_t(out.size()), dbPageSize - (pos & dbPageMask));
        out.insert(out.end(), pin.page() + (pos & dbPageMask), pin.page() + (pos & dbPageMask) + take);
        pos += take;
    }
    return out;
}

inline void rewriteObject(dbDatabase& db, oid_t oid, const std::vector<uint8_t>& bytes, oid_t table = 0) {
    dbWriteView view;
    uint8_t* p = db.rowForWrite(oid, uint32_t(bytes.size()), view, table);
    std::memcpy(p + 12, bytes.data() + 12, bytes.size() - 12);
    // Keep the stored size word of the record (rowForWrite may keep a larger one).
    std::memcpy(p + 4, bytes.data() + 4, 8);
}

inline std::vector<uint8_t> readObject(dbDatabase& db, oid_t oid) {
    dbReadView view;
    db.rowForRead(oid, view);
    return std::vector<uint8_t>(view.get(), view.get() + view.size());
}

inline void deleteObject(dbDatabase& db, oid_t oid) {
    const uint32_t e = db.getEntry(oid);
    const uint32_t size = (e & oiPageObject) ? dbPageSize : dbGetU32(readPrefix(db, oid, 4).data());
    db.freeObjectSpace(e, size);
    db.releaseOid(oid);
}

}  // namespace storage_test
