// Test support of the records tests: a model of the index operations and a
// database on a fresh file.
//
// The model keeps each index as a multiset of (key bytes, record) in memory
// and counts the calls; check() compares every index of a table with what a
// rebuild from the stored records gives. It knows nothing of transactions:
// tests that look at it do not roll back indexed changes.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/records/recordops.h"
#include "engine/records/tabledesc.h"
#include "engine/storage/database.h"
#include "testing/temp_dir.h"

namespace records_test {

class ModelIndexOps : public dbIndexOps {
public:
    using entry = std::pair<std::string, oid>;

    void reset() {
        trees.clear();
        clearCalls();
    }
    void clearCalls() {
        counts.clear();
        dropped.clear();
        last = nullptr;
    }
    size_t calls(const std::string& op) const {
        auto it = counts.find(op);
        return it == counts.end() ? 0 : it->second;
    }
    size_t totalCalls() const {
        size_t n = 0;
        for (auto& [op, c] : counts) n += c;
        return n;
    }
    const dbFieldDesc* lastField() const { return last; }

    static std::string keyOf(dbDatabase& db, const dbFieldDesc& f, oid record) {
        dbReadView r;
        db.rowForRead(record, r);
        const uint8_t* at = r.get() + f.storedOffset;
        if (f.storedType == ftString) {
            return std::string(reinterpret_cast<const char*>(r.get() + dbGetU32(at + 4)), dbGetU32(at));
        }
        return std::string(reinterpret_cast<const char*>(at), f.storedSize);
    }

    oid create(dbDatabase& db, const dbFieldDesc& f) override {
        note("create", f);
        const oid x = db.newOid();
        const uint32_t pos = db.allocateSpace(32);
        db.setEntry(x, pos | oiModified);
        dbWriteView v;
        uint8_t* p = v.set(&db.pool(), x, pos, 32);
        std::memset(p, 0, 32);
        dbPutU32(p, 32);
        trees[x];
        return x;
    }
    void checkKey(const dbFieldDesc&, const uint8_t*, uint32_t) override {}
    void insert(dbDatabase& db, const dbFieldDesc& f, oid tree, oid record) override {
        note("insert", f);
        trees[tree].insert({keyOf(db, f, record), record});
    }
    void remove(dbDatabase& db, const dbFieldDesc& f, oid tree, oid record) override {
        note("remove", f);
        auto& t = trees[tree];
        auto it = t.find({keyOf(db, f, record), record});
        if (it != t.end()) t.erase(it);
    }
    void insertSorted(dbDatabase& db, const dbFieldDesc& f, oid tree, const oid* records, size_t n) override {
        note("insertSorted", f);
        for (size_t i = 0; i < n; i++) trees[tree].insert({keyOf(db, f, records[i]), records[i]});
    }
    void purge(dbDatabase&, const dbFieldDesc& f, oid tree) override {
        note("purge", f);
        trees[tree].clear();
    }
    void drop(dbDatabase& db, uint32_t, oid tree) override {
        counts["drop"]++;
        dropped.push_back(tree);
        trees.erase(tree);
        db.freeObjectSpace(db.getEntry(tree), 32);
        db.releaseOid(tree);
    }

    // "" when every index of table equals a rebuild from its records.
    std::string check(dbDatabase& db, const dbTableDesc& table) {
        for (const dbFieldDesc* f = table.indexedList; f != nullptr; f = f->indexedNext) {
            if (f->treeIndex == 0) continue;
            std::multiset<entry> rebuilt;
            for (oid x = table.firstRow; x != 0;) {
                rebuilt.insert({keyOf(db, *f, x), x});
                dbReadView r;
                db.rowForRead(x, r);
                x = dbGetU32(r.get() + dbRecordHeader::nextOffset);
            }
            if (rebuilt != trees[f->treeIndex]) return "index of " + f->pathName + " differs from its records";
        }
        return "";
    }

    std::map<oid, std::multiset<entry>> trees;
    std::vector<oid> dropped;  // trees dropped since clearCalls, in order

private:
    void note(const char* op, const dbFieldDesc& f) {
        counts[op]++;
        last = &f;
    }
    std::map<std::string, size_t> counts;
    const dbFieldDesc* last = nullptr;
};

inline ModelIndexOps& modelOps() {
    static ModelIndexOps ops;
    return ops;
}

// Registers the model before any test runs.
inline const bool modelRegistered = (dbSetIndexOps(&modelOps()), true);

// A database on a new file in a temporary directory, open for writing.
class TestDb {
public:
    explicit TestDb(int accessMode = dbDatabase::dbAllAccess) {
        modelOps().reset();
        open(accessMode);
    }
    ~TestDb() {
        if (db_ && db_->isOpen()) db_->close();
    }
    dbDatabase& db() { return *db_; }
    std::string path() const { return dir_.file("test.db"); }
    // Closes and opens the same file again.
    bool reopen(int accessMode = dbDatabase::dbAllAccess) {
        close();
        return open(accessMode);
    }
    void close() {
        if (db_ && db_->isOpen()) db_->close();
    }
    // Opens the file; expectFailure turns off the check that it succeeds.
    bool open(int accessMode = dbDatabase::dbAllAccess, bool expectFailure = false) {
        db_ = std::make_unique<dbDatabase>(accessMode, 64, 4194304, 2048, 1);
        bool ok = db_->open(path().c_str());
        if (!expectFailure) {
            EXPECT_TRUE(ok) << db_->lastErrorText();
        }
        return ok;
    }

private:
    testing_support::TempDir dir_;
    std::unique_ptr<dbDatabase> db_;
};

}  // namespace records_test
