// Record maintenance through the B-tree index operations: after any mix of
// inserts, updates, removes, commits, rollbacks and reopens, every index holds
// exactly what a rebuild from the stored records would give.
#include "engine/index/indexops.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/index/btree.h"
#include "engine/index/rectindex.h"
#include "engine/records/cursor.h"
#include "engine/records/describe.h"
#include "engine/records/schema.h"
#include "testing/temp_dir.h"

namespace {

// Changes rows through the record layer, then checks the outcome in two ways: each index against
// the table's row chain, and the rows themselves against plain C++ values kept by the test. A test
// constructs its table descriptor first and its database wrapper second, so the database closes
// before the descriptor goes away. Commit, rollback and reopen are the points where trees and rows
// could drift apart, so the checks cluster around them. The initializer below installs the index
// operations during static initialization, ahead of any test body that opens a database.
const bool registered = (dbRegisterIndexOps(), true);

struct Tune {
    int32_t year;
    const char* title;
    double score;
    int64_t big;
    int32_t plain;
    static dbFieldDesc* describe() {
        return dbDescribe<Tune>()
            .field("year", &Tune::year, ixOrdered)
            .field("title", &Tune::title, ixOrdered | ixFoldCase)
            .field("score", &Tune::score, ixOrdered)
            .field("big", &Tune::big, ixOrdered)
            .field("plain", &Tune::plain);
    }
};
// Test tables are made inside each test (before its database opens), so that
// they take no part in the databases of the other tests of this executable.
struct TuneTable : dbTableDesc {
    TuneTable() : dbTableDesc("h7Tune", nullptr, sizeof(Tune), &Tune::describe) {}
};

class Db {
public:
    // A failed open is recorded as a test failure inside open(); the result is dropped here
    // because a constructor has nothing to return.
    Db() { open(); }
    ~Db() { close(); }
    dbDatabase& operator*() { return *db_; }
    dbDatabase* operator->() { return db_.get(); }
    // Does nothing on a database that is already closed, so a test may close explicitly and the
    // destructor can still call this again.
    void close() {
        if (db_ && db_->isOpen()) db_->close();
    }
    // Builds a new dbDatabase over the same t.db, which is how a test sees what survived on disk.
    // Call close() first: the new object is constructed before the assignment destroys the old
    // one.
    bool open(int accessMode = dbDatabase::dbAllAccess) {
        db_ = std::make_unique<dbDatabase>(accessMode, 64, 4194304, 2048, 1);
        bool ok = db_->open(dir_.file("t.db").c_str());
        EXPECT_TRUE(ok) << db_->lastErrorText();
        return ok;
    }

private:
    // Declared before db_ so that it is destroyed after it; the directory must outlast the
    // database using a file in it.
    testing_support::TempDir dir_;
    std::unique_ptr<dbDatabase> db_;
};

struct collect : dbIndexSink {
    std::vector<oid> oids;
    bool add(oid_t x) override {
        oids.push_back(x);
        return true;
    }
};

using keyed = std::multiset<std::pair<std::string, oid>>;

// Gives a key in a form that can be tested for equality. A string field stores its length at
// storedOffset and, four bytes on, the position of its characters counted from the start of the
// record. Folding makes "zebra SONG" and "Zebra song" the same key, as they are in a
// case-insensitive tree.
std::string keyOf(dbDatabase& db, const dbFieldDesc& f, oid x) {
    dbReadView r;
    db.rowForRead(x, r);
    const uint8_t* at = r.get() + f.storedOffset;
    if (f.storedType == ftString) {
        std::string s(reinterpret_cast<const char*>(r.get() + dbGetU32(at + 4)));
        if (f.indexFlags & ixFoldCase) {
            for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
        }
        return s;
    }
    // Raw stored bytes are enough for equality, but their order is not numeric order, so nothing
    // may rely on how these strings sort.
    return std::string(reinterpret_cast<const char*>(at), f.storedSize);
}

// "" when every index of t equals a rebuild from its records and passes the
// tree checker.
std::string checkIndices(dbDatabase& db, const dbTableDesc& t) {
    // The row chain is verified first because the loop below follows its links to build the
    // reference side.
    if (std::string chain = dbCheckRecordChain(db, t); !chain.empty()) return chain;
    for (const dbFieldDesc* f = t.indexedList; f != nullptr; f = f->indexedNext) {
        if (f->treeIndex == 0) return f->pathName + " has no index";
        std::string fault = dbBTreeIndex::check(db, f->treeIndex, f->keyCompare);
        if (!fault.empty()) return f->pathName + ": " + fault;
        // Multisets rather than sets, so a record entered twice in a tree shows up as a
        // difference.
        keyed rebuilt, indexed;
        for (oid x = t.firstRow; x != 0;) {
            rebuilt.insert({keyOf(db, *f, x), x});
            dbReadView r;
            db.rowForRead(x, r);
            x = dbGetU32(r.get() + dbRecordHeader::nextOffset);
        }
        collect c;
        dbBTreeIndex::traverseAscending(db, f->treeIndex, c);
        for (oid x : c.oids) indexed.insert({keyOf(db, *f, x), x});
        if (indexed != rebuilt) return f->pathName + ": index differs from a rebuild";
    }
    return "";
}

// Owns its title, whereas Tune holds only a pointer, so values stay usable after the cursor moves
// on. Exact comparison of score is sound here because randomTune yields multiples of 0.25, such as
// 7 / 4.0 - 3 = -1.25.
struct tuneValues {
    int32_t year;
    std::string title;
    double score;
    int64_t big;
    bool operator==(const tuneValues&) const = default;
};

std::map<oid, tuneValues> readTunes(dbTableDesc& tuneTable) {
    std::map<oid, tuneValues> out;
    dbRecordCursor<Tune> c(&tuneTable);
    c.selectAll();
    for (Tune* p = c.first(); p != nullptr; p = c.next()) {
        out[c.currentId()] = {p->year, p->title, p->score, p->big};
    }
    return out;
}

TEST(IndexMaintenance, RandomWorkloadMatchesRebuildThroughRollbackAndReopen) {
    TuneTable tuneTable;
    const unsigned seed = 4242;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    Db db;
    // model follows each operation; committed is its copy at the last commit and is what a
    // rollback must bring back.
    std::map<oid, tuneValues> model, committed;
    auto randomTune = [&] {
        tuneValues v;
        v.year = int32_t(1950 + rng() % 40);  // many duplicates
        static const char* words[] = {"Blue", "blue", "Red", "a", "Zebra song", "zebra SONG", ""};
        v.title = std::string(words[rng() % 7]) + (rng() % 3 ? "" : std::string(rng() % 300, 'x'));
        v.score = double(int(rng() % 50)) / 4 - 3;
        // The five possible values differ only above the low 32 bits, so a comparison that cut
        // keys to 32 bits would take them all as equal.
        v.big = (int64_t(rng() % 5) << 40) - 7;
        return v;
    };
    // An x of 0 inserts and returns the new id; any other x updates that record and returns the
    // same id.
    auto store = [&](const tuneValues& v, oid x) {
        Tune t{v.year, v.title.c_str(), v.score, v.big, 0};
        if (x == 0) return dbInsertRecord(*db, tuneTable, &t);
        dbUpdateRecord(*db, x, tuneTable, &t);
        return x;
    };
    // Needs a non-empty model, since it takes a remainder by its size. The first branch of the
    // loop ensures that by inserting whenever the model is empty.
    auto anyOid = [&] {
        auto it = model.begin();
        std::advance(it, rng() % model.size());
        return it->first;
    };
    for (int step = 0; step < 3000; step++) {
        unsigned op = rng() % 100;
        if (op < 50 || model.empty()) {
            tuneValues v = randomTune();
            model[store(v, 0)] = v;
        } else if (op < 75) {
            oid x = anyOid();
            tuneValues v = model[x];
            if (rng() % 2) v = randomTune();
            else v.big++;  // a key change in one field only
            store(v, x);
            model[x] = v;
        } else if (op < 95) {
            oid x = anyOid();
            dbRemoveRecord(*db, tuneTable, x);
            model.erase(x);
        } else if (op < 98) {
            ASSERT_TRUE(db->commit());
            committed = model;
        } else {
            db->rollback();
            model = committed;
        }
        if (step % 250 == 0) {
            ASSERT_EQ(checkIndices(*db, tuneTable), "") << "step " << step;
        }
    }
    ASSERT_EQ(checkIndices(*db, tuneTable), "");
    ASSERT_EQ(readTunes(tuneTable), model);
    // Drops whatever followed the last commit; the reopen below must then show the same committed
    // state from disk.
    db->rollback();
    ASSERT_EQ(readTunes(tuneTable), committed);
    ASSERT_EQ(checkIndices(*db, tuneTable), "");
    db.close();
    ASSERT_TRUE(db.open());
    EXPECT_EQ(readTunes(tuneTable), committed);
    EXPECT_EQ(checkIndices(*db, tuneTable), "");
    EXPECT_EQ(db->checkAllocation(), "");
}

TEST(IndexMaintenance, DeferredInsertsReachTheTreesAtCommit) {
    TuneTable tuneTable;
    Db db;
    std::vector<oid> ids;
    for (int i = 0; i < 500; i++) {
        // Gives 101 distinct titles over 500 rows, so each repeats four or five times, while the
        // years are all distinct and arrive unsorted: 0, 563, 513 and so on.
        std::string title = "T" + std::to_string((i * 37) % 101);
        Tune t{int32_t((i * 7919) % 613), title.c_str(), i * 0.5, -i, i};
        ids.push_back(dbInsertRecord(*db, tuneTable, &t, true));
    }
    const dbFieldDesc* year = tuneTable.findColumn("year");
    EXPECT_EQ(dbBTreeIndex::root(*db, year->treeIndex), 0u);  // nothing indexed before the commit
    ASSERT_TRUE(db->commit());
    EXPECT_EQ(checkIndices(*db, tuneTable), "");
    Tune lost{1, "lost", 0, 0, 0};
    // A deferred insert that is rolled back must lose both its row and its pending index entries.
    dbInsertRecord(*db, tuneTable, &lost, true);
    db->rollback();
    EXPECT_EQ(tuneTable.nRows, 500u);
    EXPECT_EQ(checkIndices(*db, tuneTable), "");
}

TEST(IndexMaintenance, TooLongKeyIsRefusedBeforeAnythingChanges) {
    TuneTable tuneTable;
    Db db;
    std::string huge(20000, 'k');
    Tune t{1, huge.c_str(), 0, 0, 0};
    EXPECT_THROW(dbInsertRecord(*db, tuneTable, &t), dbException);
    EXPECT_EQ(tuneTable.nRows, 0u);
    // The refusal has to come before the first write, so the transaction must still count as
    // unmodified.
    EXPECT_FALSE(db->isModified());
    Tune ok{1, "short", 0, 0, 0};
    oid x = dbInsertRecord(*db, tuneTable, &ok);
    EXPECT_THROW(dbUpdateRecord(*db, x, tuneTable, &t), dbException);
    EXPECT_TRUE(db->commit());
    EXPECT_EQ(readTunes(tuneTable).at(x).title, "short");
    EXPECT_EQ(checkIndices(*db, tuneTable), "");
}

struct LateV1 {
    int32_t k;
    static dbFieldDesc* describe() { return dbDescribe<LateV1>().field("k", &LateV1::k); }
};
// Same table name and field as LateV1; only the index flag differs, so opening with this
// descriptor has to build the index.
struct LateV2 {
    int32_t k;
    static dbFieldDesc* describe() { return dbDescribe<LateV2>().field("k", &LateV2::k, ixOrdered); }
};

TEST(IndexMaintenance, IndexAddedAtOpenIsFilledFromTheRecords) {
    std::optional<dbTableDesc> v1(std::in_place, "h7Late", nullptr, sizeof(LateV1), &LateV1::describe);
    Db db;
    for (int i = 0; i < 2000; i++) {
        LateV1 r{(i * 31) % 97};
        dbInsertRecord(*db, *v1, &r);
    }
    ASSERT_TRUE(db->commit());
    db.close();
    // The old descriptor goes only after the database is closed, and before another one with the
    // same table name is constructed.
    v1.reset();
    dbTableDesc v2("h7Late", nullptr, sizeof(LateV2), &LateV2::describe);
    ASSERT_TRUE(db.open());
    // A height of at least 2 shows the 2000 entries outgrew a single node.
    EXPECT_GE(dbBTreeIndex::height(*db, v2.findColumn("k")->treeIndex), 2u);
    EXPECT_EQ(checkIndices(*db, v2), "");
    db.close();
    // The index already exists on this open; filling it again would give duplicate entries, which
    // checkIndices reports.
    ASSERT_TRUE(db.open());
    EXPECT_EQ(checkIndices(*db, v2), "");
}

struct Area {
    dbRectangle box;
    int32_t n;
    static dbFieldDesc* describe() { return dbDescribe<Area>().field("box", &Area::box, ixOrdered).field("n", &Area::n); }
};
struct AreaTable : dbTableDesc {
    AreaTable() : dbTableDesc("h7Area", nullptr, sizeof(Area), &Area::describe) {}
};

TEST(IndexMaintenance, RectangleFieldsUseTheRectangleIndex) {
    AreaTable areas;
    Db db;
    const dbFieldDesc* box = areas.findColumn("box");
    ASSERT_NE(box->treeIndex, 0u);
    std::mt19937 rng(99);
    auto randomBox = [&] {
        int32_t x = int32_t(rng() % 1000), y = int32_t(rng() % 1000);
        // Width and height may be 0, so boxes degenerated to a line or a point are covered too.
        return dbRectangle{{x, y, x + int32_t(rng() % 50), y + int32_t(rng() % 50)}};
    };
    std::vector<oid> ids;
    for (int i = 0; i < 1500; i++) {
        Area a{randomBox(), i};
        ids.push_back(dbInsertRecord(*db, areas, &a));
    }
    for (int i = 0; i < 600; i++) {
        Area a{randomBox(), -i};
        dbUpdateRecord(*db, ids[rng() % ids.size()], areas, &a);
    }
    for (int i = 0; i < 500; i++) {
        size_t k = rng() % ids.size();
        dbRemoveRecord(*db, areas, ids[k]);
        // Forgetting the id keeps a later round from removing the same record twice; 1000 of the
        // 1500 remain.
        ids.erase(ids.begin() + k);
    }
    ASSERT_TRUE(db->commit());
    dbRectIndexStats stats;
    // checkIndices reads B-trees, so this index is verified with the rectangle index's own checker
    // and its entry count is compared with the row count.
    EXPECT_EQ(dbRectIndex::check(*db, box->treeIndex, box->storedOffset, &stats), "");
    EXPECT_EQ(stats.entries, areas.nRows);
    EXPECT_GE(dbRectIndex::height(*db, box->treeIndex), 2u);
    dbRemoveAllRecords(*db, areas);
    EXPECT_EQ(dbRectIndex::height(*db, box->treeIndex), 0u);
    ASSERT_TRUE(db->commit());
    EXPECT_EQ(db->checkAllocation(), "");
}

}  // namespace
