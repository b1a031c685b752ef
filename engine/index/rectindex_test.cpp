// Rectangle index on real database files: split and fill bounds, the six
// relation kinds, removal with reinsertion and root collapse, purge and drop,
// the structure checker, and a randomized comparison with a brute-force list
// through commits, a rollback and a reopen.
#include "engine/index/rectindex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/index/indexops.h"
#include "engine/records/describe.h"
#include "engine/records/recordops.h"
#include "engine/records/tabledesc.h"
#include "engine/storage/database.h"
#include "testing/temp_dir.h"

namespace {

// The comma operator runs the registration for its effect and yields true for the constant. At
// namespace scope this happens during static initialization, so it is done before gtest runs a
// test that opens a database.
const bool opsRegistered = (dbRegisterIndexOps(), true);

// box is described without ixOrdered, unlike in IndexedShape further down, so the tests on this
// table create the index themselves and keep it in step by hand through add, move and erase.
struct Shape {
    int32_t tag;
    dbRectangle box;
    static dbFieldDesc* describe() {
        return dbDescribe<Shape>().field("tag", &Shape::tag).field("box", &Shape::box);
    }
};
// Test tables are made by each test (before its database opens), so that they
// take no part in the databases of the other tests of this executable.
struct ShapeTable : dbTableDesc {
    ShapeTable() : dbTableDesc("h11Shape", nullptr, sizeof(Shape), &Shape::describe) {}
};

// Takes low x, low y, high x, high y, the order of dbRectangle::boundary. Low and high are not put
// in order, because some tests need rectangles whose low exceeds their high.
dbRectangle rect(int32_t lx, int32_t ly, int32_t hx, int32_t hy) { return {{lx, ly, hx, hy}}; }

std::string show(const dbRectangle& r) {
    return "[" + std::to_string(r.boundary[0]) + "," + std::to_string(r.boundary[1]) + " " +
           std::to_string(r.boundary[2]) + "," + std::to_string(r.boundary[3]) + "]";
}

// The relations written out from their definitions, for the brute-force answers.
bool modelRelation(uint32_t kind, const dbRectangle& e, const dbRectangle& q) {
    // a is the entry and b the query; elements 0 and 1 are the lows, 2 and 3 the highs. Entry
    // [10,0 20,30] against query [10,10 20,20]: 10 <= 10, 0 <= 10, 20 >= 20 and 30 >= 20, so it
    // contains the query, and as the two differ it answers kinds 2 and 3, and also 1.
    const int32_t *a = e.boundary, *b = q.boundary;
    bool equal = a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3];
    bool eContainsQ = a[0] <= b[0] && a[1] <= b[1] && a[2] >= b[2] && a[3] >= b[3];
    bool qContainsE = b[0] <= a[0] && b[1] <= a[1] && b[2] >= a[2] && b[3] >= a[3];
    bool overlap = a[0] <= b[2] && b[0] <= a[2] && a[1] <= b[3] && b[1] <= a[3];
    switch (kind) {
        case 0: return equal;
        case 1: return overlap;
        case 2: return eContainsQ && !equal;
        case 3: return eContainsQ;
        case 4: return qContainsE && !equal;
        case 5: return qContainsE;
    }
    // An unknown kind matches nothing, the same rule that dbRectQualifies keeps for kinds above
    // rkInside.
    return false;
}

// Collects what a search hands over; refuses once it holds `limit` records.
struct Collector : dbIndexSink {
    std::vector<oid_t> oids;
    size_t limit = SIZE_MAX;
    bool add(oid_t record) override {
        oids.push_back(record);
        // The record is stored before the count is compared, so the refusing call keeps its record
        // too: with a limit of 7 the seventh call returns false and oids holds exactly 7.
        return oids.size() < limit;
    }
};

// Fixture with one database file and one index per test. model_ holds the expected content: add,
// move and erase change record, index and model together, and a test then compares find, which
// asks the index, with brute, which scans the model. The index is known by its oid in index_ and
// is not entered in the field's treeIndex here.
class RectIndexTest : public ::testing::Test {
protected:
    void SetUp() override {
        open();
        // The empty header is committed at once, so a rollback later in a test goes back to a
        // valid empty index at the latest and index_ keeps naming it.
        index_ = dbRectIndex::create(db());
        ASSERT_TRUE(db().commit());
    }
    void TearDown() override {
        if (db_ && db_->isOpen()) db_->close();
    }

    void open() {
        db_ = std::make_unique<dbDatabase>(dbDatabase::dbAllAccess, 1024, 4194304, 4096, 1);
        ASSERT_TRUE(db_->open(dir_.file("rect.db").c_str())) << db_->lastErrorText();
        // The offset is looked up after each successful open, because insert, remove and check all
        // need it to find the rectangle inside a stored record.
        field_ = shapeTable.findColumn("box")->storedOffset;
    }
    // index_ is kept as it is: an oid names the same object in the file after a reopen, provided
    // the changes were committed before.
    void reopen() {
        db_->close();
        open();
    }
    dbDatabase& db() { return *db_; }

    // Record operations with the index kept in step, as record maintenance does.
    oid_t add(const dbRectangle& r) {
        Shape s{int32_t(model_.size()), r};
        // The record must be stored before the index insert, which takes no rectangle here but
        // reads it from the stored record at field_.
        oid_t x = dbInsertRecord(db(), shapeTable, &s);
        dbRectIndex::insert(db(), index_, x, field_);
        model_[x] = r;
        return x;
    }
    // The order matters: remove looks the entry up by the rectangle the record holds now, so it
    // has to run before the update. After the update it would search under the new rectangle, miss
    // the old entry and return false. The insert has to follow the update for the same reason.
    void move(oid_t x, const dbRectangle& r) {
        EXPECT_TRUE(dbRectIndex::remove(db(), index_, x, field_));
        Shape s{0, r};
        dbUpdateRecord(db(), x, shapeTable, &s);
        dbRectIndex::insert(db(), index_, x, field_);
        model_[x] = r;
    }
    void erase(oid_t x) {
        // The index entry goes first, because remove reads the rectangle from the record, which
        // must therefore still exist.
        EXPECT_TRUE(dbRectIndex::remove(db(), index_, x, field_));
        dbRemoveRecord(db(), shapeTable, x);
        model_.erase(x);
    }

    // Runs one search through the index and returns the oids sorted, since the index hands them
    // over in page order. The search must return true because the collector's default limit never
    // refuses a record. When pages is given it receives the number of pages entered.
    std::vector<oid_t> find(uint32_t kind, const dbRectangle& q, uint32_t* pages = nullptr) {
        Collector c;
        dbIndexSearch s;
        s.cursor = &c;
        s.low = q.boundary;
        s.lowInclusive = kind;
        EXPECT_TRUE(dbRectIndex::find(db(), index_, s));
        if (pages != nullptr) *pages = s.pagesVisited;
        std::sort(c.oids.begin(), c.oids.end());
        return c.oids;
    }
    std::vector<oid_t> brute(uint32_t kind, const dbRectangle& q) const {
        std::vector<oid_t> v;
        // The map is walked in ascending oid order, so the result is already sorted and compares
        // directly with that of find.
        for (auto& [x, r] : model_)
            if (modelRelation(kind, r, q)) v.push_back(x);
        return v;
    }
    std::string check(dbRectIndexStats* stats = nullptr) { return dbRectIndex::check(db(), index_, field_, stats); }

    // The entries of a page, read straight from it.
    std::vector<std::pair<dbRectangle, oid_t>> pageEntries(oid_t page) {
        // The page stays pinned until the function returns, and the entries are copied out.
        // Callers can therefore go on erasing records while they walk the returned list, although
        // the page itself changes underneath.
        dbPagePin pin(&db().pool(), db().getPosition(page), false);
        const uint8_t* p = pin.page();
        std::vector<std::pair<dbRectangle, oid_t>> v(dbGetU32(p));
        for (size_t i = 0; i < v.size(); i++) {
            // Entry i starts 4 + 20 i bytes into the page: entry 2 at byte 44, with its four
            // coordinates at 44, 48, 52 and 56 and its oid at 60.
            const uint8_t* at = p + 4 + 20 * i;
            for (int k = 0; k < 4; k++) v[i].first.boundary[k] = int32_t(dbGetU32(at + 4 * k));
            v[i].second = dbGetU32(at + 16);
        }
        return v;
    }
    bool isLive(oid_t x) { return (db().getEntry(x) & oiFree) == 0; }

    ShapeTable shapeTable;  // outlives the database
    testing_support::TempDir dir_;
    // Declared after shapeTable and dir_, and so destroyed before both: the database object is
    // gone before its directory and its table descriptor.
    std::unique_ptr<dbDatabase> db_;
    oid_t index_ = 0;
    uint32_t field_ = 0;
    std::map<oid_t, dbRectangle> model_;
};

// --- Insert and split ----------------------------------------------------------------

TEST_F(RectIndexTest, TheFourHundredTenthEntrySplitsTheLeafRoot) {
    struct Case {
        const char* name;
        dbRectangle (*make)(int i);
    };
    // Each make turns the running number into a rectangle. In the grid, i = 47 gives column 7 and
    // row 2, so [70,20 75,25]: squares of side 5 at a distance of 10, which never touch.
    const Case cases[] = {
        {"grid of small squares", [](int i) { return rect(i % 20 * 10, i / 20 * 10, i % 20 * 10 + 5, i / 20 * 10 + 5); }},
        // Equal rectangles waste a negative area when paired; large ones so much
        // that no pair beats any fixed floor, and the seeds must still be found.
        {"identical large rectangles", [](int) { return rect(-50000, -50000, 50000, 50000); }},
        {"identical points", [](int) { return rect(7, 7, 7, 7); }},
        {"nested rectangles", [](int i) { return rect(-i, -i, i, i); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Brings the index back to height 0, so that each case fills a leaf root from nothing. It
        // also drops the entries left from the case before, whose records are already removed.
        dbRectIndex::purge(db(), index_);
        model_.clear();
        for (int i = 0; i < 409; i++) add(c.make(i));
        EXPECT_EQ(dbRectIndex::height(db(), index_), 1u);
        EXPECT_EQ(pageEntries(dbRectIndex::root(db(), index_)).size(), 409u);
        add(c.make(409));
        dbRectIndexStats stats;
        ASSERT_EQ(check(&stats), "");
        EXPECT_EQ(stats.height, 2u);
        EXPECT_EQ(stats.entries, 410u);
        auto root = pageEntries(dbRectIndex::root(db(), index_));
        ASSERT_EQ(root.size(), 2u);
        // The 410 entries divide into two leaves, and a group stops growing freely at 206, which
        // leaves at least 410 - 206 = 204 for the other. That is just the minimum a page below the
        // root must hold.
        size_t a = pageEntries(root[0].second).size(), b = pageEntries(root[1].second).size();
        EXPECT_EQ(a + b, 410u);
        EXPECT_GE(std::min(a, b), 204u);
        EXPECT_LE(std::max(a, b), 206u);
        EXPECT_EQ(find(rkOverlaps, rect(INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX)), brute(rkOverlaps, rect(INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX)));
        // The records are removed without their index entries. The next case purges the index
        // before using it, and after the last case no search follows, just the allocation check.
        for (auto& [x, r] : model_) dbRemoveRecord(db(), shapeTable, x);
    }
    EXPECT_TRUE(db().commit());
    EXPECT_EQ(db().checkAllocation(), "");
}

TEST_F(RectIndexTest, RectanglesSpanningTheWholeCoordinateRangeSplitSoundly) {
    // Sides of up to 2^32 - 1: areas that a 32-bit product would wrap.
    std::mt19937 rng(11);
    std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
    for (int i = 0; i < 1500; i++) {
        int32_t a = any(rng), b = any(rng), c = any(rng), d = any(rng);
        // min and max put each axis in order, so none of these rectangles is inverted. The largest
        // possible area, (2^32 - 1) squared, is beyond a signed 64-bit integer as well, not just a
        // 32-bit one.
        add(rect(std::min(a, b), std::min(c, d), std::max(a, b), std::max(c, d)));
    }
    // The one rectangle sure to have sides of 2^32 - 1. It gives the index an entry equal to the
    // second query below, so that rkEqual has an answer there.
    add(rect(INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX));
    ASSERT_EQ(check(), "");
    for (uint32_t kind = 0; kind <= 5; kind++)
        for (const dbRectangle& q : {rect(0, 0, 0, 0), rect(INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX),
                                     rect(-1000000, -5, 1000000, 5)})
            EXPECT_EQ(find(kind, q), brute(kind, q)) << "kind " << kind << " query " << show(q);
}

// --- Relation kinds ------------------------------------------------------------------

TEST_F(RectIndexTest, RelationKindsAgainstOneQuery) {
    const dbRectangle q = rect(10, 10, 20, 20);
    struct Named {
        const char* name;
        dbRectangle r;
    };
    const Named shapes[] = {
        {"same", rect(10, 10, 20, 20)},
        {"edgeRight", rect(20, 10, 30, 20)},     // shares the edge x = 20
        {"corner", rect(20, 20, 25, 25)},        // shares one point
        {"around", rect(0, 0, 30, 30)},
        {"aroundOnEdge", rect(10, 0, 20, 30)},   // contains q, equal in x
        {"inner", rect(12, 12, 18, 18)},
        {"innerOnEdge", rect(10, 10, 15, 20)},   // inside q, touching three sides
        {"point", rect(15, 15, 15, 15)},
        {"partial", rect(15, 15, 25, 25)},
        {"apart", rect(21, 21, 30, 30)},
        {"below", rect(10, 0, 20, 9)},
    };
    std::map<oid_t, std::string> names;
    for (const Named& s : shapes) names[add(s.r)] = s.name;
    // Filler far away, so that the answers come through inner pages too.
    for (int i = 0; i < 1200; i++) add(rect(1000 + i % 40 * 3, 1000 + i / 40 * 3, 1001 + i % 40 * 3, 1001 + i / 40 * 3));
    ASSERT_GE(dbRectIndex::height(db(), index_), 2u);

    // Indexed by the relation kind, 0 to 5. "apart" and "below" stand in no set: the first begins
    // at 21, past the query's high of 20, and the second ends at y = 9, short of its low of 10.
    const std::set<std::string> expected[] = {
        {"same"},
        {"same", "edgeRight", "corner", "around", "aroundOnEdge", "inner", "innerOnEdge", "point", "partial"},
        {"around", "aroundOnEdge"},
        {"same", "around", "aroundOnEdge"},
        {"inner", "innerOnEdge", "point"},
        {"same", "inner", "innerOnEdge", "point"},
    };
    for (uint32_t kind = 0; kind <= 5; kind++) {
        std::set<std::string> got;
        for (oid_t x : find(kind, q)) got.insert(names.count(x) ? names[x] : "filler");
        EXPECT_EQ(got, expected[kind]) << "kind " << kind;
    }
    EXPECT_TRUE(find(6, q).empty());
}

TEST_F(RectIndexTest, ContainmentOfAQueryWhoseLowExceedsItsHighMatchesTheRelation) {
    // q's low (50) lies above its high (48). [49,49 60,60] contains it by the
    // definition the evaluator uses (lows not above q's lows, highs not below
    // q's highs), but a leaf holding only such rectangles has a box whose low
    // (49) lies above q's high: it does not overlap q.
    const dbRectangle q = rect(50, 50, 48, 48);
    for (int i = 0; i < 400; i++) add(rect(49, 49, 60, 60));
    // The far group brings the total to 800, more than one leaf holds, so the search has to choose
    // subtrees by their boxes. Skipping by overlap would lose the near group: 49 <= 48 is false,
    // although 49 <= 50 and 60 >= 48 make each of them contain the query.
    for (int i = 0; i < 400; i++) add(rect(5000 + i, 5000, 5001 + i, 5001));
    ASSERT_EQ(check(), "");
    ASSERT_GE(dbRectIndex::height(db(), index_), 2u);
    ASSERT_EQ(brute(rkContains, q).size(), 400u);
    for (uint32_t kind : {rkEqual, rkContainsStrictly, rkContains})
        EXPECT_EQ(find(kind, q), brute(kind, q)) << "kind " << kind;
}

TEST_F(RectIndexTest, InvertedRectanglesAreFoundByEqualityOverlapAndContainmentAndRemoved) {
    // Entries whose low exceeds their high in an axis: boxes still bound their
    // lows from below and their highs from above, which is all that equality,
    // overlap and containment of the query need.
    std::mt19937 rng(4);
    std::vector<oid_t> inverted;
    for (int i = 0; i < 1200; i++) {
        int32_t x = int32_t(rng() % 500), y = int32_t(rng() % 500), w = int32_t(rng() % 30), h = int32_t(rng() % 30);
        // Every third rectangle is turned round in x alone: low x is x + w and high x is x. With w
        // = 0 it stays an ordinary one of zero width.
        if (i % 3 == 0)
            inverted.push_back(add(rect(x + w, y, x, y + h)));
        else
            add(rect(x, y, x + w, y + h));
    }
    ASSERT_EQ(check(), "");
    ASSERT_GE(dbRectIndex::height(db(), index_), 2u);
    for (int i = 0; i < 30; i++) {
        int32_t x = int32_t(rng() % 500), y = int32_t(rng() % 500);
        // Even rounds query with the rectangle of an inverted entry itself, so that equality has
        // at least one answer; odd rounds use an ordinary square.
        const dbRectangle q = i % 2 ? rect(x, y, x + 40, y + 40) : model_[inverted[size_t(i)]];
        // The two inside kinds are left out because the index may miss inverted entries there. In
        // x, an entry from 30 to 10 lies inside a query from 15 to 25 (15 <= 30 and 25 >= 10) but
        // does not overlap it (30 <= 25 is false), so its subtree may be skipped.
        for (uint32_t kind : {rkEqual, rkOverlaps, rkContainsStrictly, rkContains})
            ASSERT_EQ(find(kind, q), brute(kind, q)) << "kind " << kind << " query " << show(q);
    }
    for (oid_t x : inverted) erase(x);
    dbRectIndexStats stats;
    ASSERT_EQ(check(&stats), "");
    EXPECT_EQ(stats.entries, model_.size());
}

TEST_F(RectIndexTest, RefusalEndsTheSearchAndTheConditionFilters) {
    for (int i = 0; i < 1000; i++) add(rect(i, 0, i + 1, 1));
    struct EvenOnly : dbIndexCondition {
        bool test(oid_t x) override { return x % 2 == 0; }
    } even;
    Collector c;
    c.limit = 7;
    dbIndexSearch s;
    s.cursor = &c;
    s.condition = &even;
    dbRectangle q = rect(0, 0, 2000, 1);
    s.low = q.boundary;
    s.lowInclusive = rkOverlaps;
    // False because the collector refused its seventh record. The condition is asked before the
    // cursor, so records with an odd oid do not count towards the 7, and a count of exactly 7
    // shows that nothing came after the refusal.
    EXPECT_FALSE(dbRectIndex::find(db(), index_, s));
    EXPECT_EQ(c.oids.size(), 7u);
    for (oid_t x : c.oids) EXPECT_EQ(x % 2, 0u);
}

TEST_F(RectIndexTest, ASmallQueryVisitsFewPages) {
    for (int i = 0; i < 6000; i++) add(rect(i % 80 * 10, i / 80 * 10, i % 80 * 10 + 4, i / 80 * 10 + 4));
    dbRectIndexStats stats;
    ASSERT_EQ(check(&stats), "");
    uint32_t pages = 0;
    const dbRectangle q = rect(300, 300, 325, 325);
    EXPECT_EQ(find(rkOverlaps, q, &pages), brute(rkOverlaps, q));
    // Squares start at multiples of 10 and are 4 wide. The query from 300 to 325 meets those at
    // 300, 310 and 320 in each axis, 3 times 3, while the one at 290 ends at 294.
    EXPECT_EQ(brute(rkOverlaps, q).size(), 9u);
    // The search must enter fewer than a quarter of all pages. Multiplying instead of dividing
    // avoids losing the remainder.
    EXPECT_LT(pages * 4, stats.pages) << pages << " of " << stats.pages;
}

// --- Remove ----------------------------------------------------------------------------

TEST_F(RectIndexTest, ALeafLeftWith203EntriesIsReinsertedAndFreed) {
    std::vector<oid_t> ids;
    for (int i = 0; i < 1000; i++) ids.push_back(add(rect(i % 50 * 10, i / 50 * 10, i % 50 * 10 + 5, i / 50 * 10 + 5)));
    dbRectIndexStats stats;
    ASSERT_EQ(check(&stats), "");
    ASSERT_EQ(stats.height, 2u);
    // 1000 entries need at least three leaves of 409. With three, the root still has two children
    // after one leaf is taken out, so it does not collapse and the test sees the reinsertion
    // alone.
    ASSERT_GE(stats.leafPages, 3u);
    EXPECT_TRUE(db().commit());

    // Empty the smallest leaf down to 203.
    auto root = pageEntries(dbRectIndex::root(db(), index_));
    auto smallest = std::min_element(root.begin(), root.end(), [&](auto& a, auto& b) {
        return pageEntries(a.second).size() < pageEntries(b.second).size();
    });
    const oid_t leaf = smallest->second;
    auto entries = pageEntries(leaf);
    // entries.size() - i is what the leaf still holds before this step. With 250 entries the loop
    // erases numbers 0 to 45 and stops at 204, the lowest count allowed; number 250 - 204 = 46 is
    // then the next one not yet erased, and removing it takes the leaf to 203.
    for (size_t i = 0; entries.size() - i > 204; i++) erase(entries[i].second);
    EXPECT_EQ(pageEntries(leaf).size(), 204u);
    ASSERT_EQ(check(), "");
    erase(entries[entries.size() - 204].second);

    ASSERT_EQ(check(&stats), "");
    EXPECT_FALSE(isLive(leaf));
    for (auto& [r, x] : pageEntries(dbRectIndex::root(db(), index_))) EXPECT_NE(x, leaf);
    EXPECT_EQ(stats.entries, model_.size());
    for (auto& [x, r] : model_) {
        auto found = find(rkEqual, r);
        EXPECT_TRUE(std::binary_search(found.begin(), found.end(), x)) << "record " << x << " at " << show(r);
    }
    EXPECT_TRUE(db().commit());
    EXPECT_EQ(db().checkAllocation(), "");
}

TEST_F(RectIndexTest, RemovingDownCollapsesTheRootAndEmptiesIt) {
    std::vector<oid_t> ids;
    // 410 is the smallest number of entries that splits the leaf root, so the tree has height 2
    // with two leaves.
    for (int i = 0; i < 410; i++) ids.push_back(add(rect(i, i, i + 3, i + 3)));
    ASSERT_EQ(dbRectIndex::height(db(), index_), 2u);
    const oid_t oldRoot = dbRectIndex::root(db(), index_);
    EXPECT_TRUE(db().commit());

    // Two leaves of 204 to 206: the first removal that leaves one below 204
    // reinserts it into the other and the root keeps one entry.
    size_t removed = 0;
    while (dbRectIndex::height(db(), index_) == 2) {
        erase(ids[removed++]);
        ASSERT_EQ(check(), "") << "after " << removed << " removals";
    }
    // Two leaves within bounds need 408 entries together. After three removals 407 are left, so by
    // then one leaf must have fallen below 204, whichever leaves the removals hit.
    EXPECT_LE(removed, 3u);
    EXPECT_FALSE(isLive(oldRoot));
    // The remaining leaf has become the root and has taken in the reinserted entries. At least one
    // record is gone by then, so they number at most 409 and fit one page without a new split.
    EXPECT_EQ(pageEntries(dbRectIndex::root(db(), index_)).size(), 410 - removed);

    while (removed < ids.size()) erase(ids[removed++]);
    dbRectIndexStats stats;
    ASSERT_EQ(check(&stats), "");
    EXPECT_EQ(stats.height, 1u);  // an empty leaf root stays
    EXPECT_EQ(stats.entries, 0u);
    EXPECT_TRUE(find(rkOverlaps, rect(INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX)).empty());
    oid_t again = add(rect(1, 1, 2, 2));
    EXPECT_EQ(find(rkEqual, rect(1, 1, 2, 2)), std::vector<oid_t>{again});
    EXPECT_TRUE(db().commit());
    EXPECT_EQ(db().checkAllocation(), "");
}

TEST_F(RectIndexTest, RemovingWhatIsNotIndexedChangesNothing) {
    oid_t stray;
    {
        Shape s{0, rect(1, 1, 2, 2)};
        // Stored in the table but neither indexed nor entered in model_, so the index knows
        // nothing of this oid.
        stray = dbInsertRecord(db(), shapeTable, &s);
    }
    EXPECT_FALSE(dbRectIndex::remove(db(), index_, stray, field_));  // empty index
    for (int i = 0; i < 500; i++) add(rect(i, 0, i + 1, 1));
    EXPECT_TRUE(db().commit());
    // Not indexed at all, and indexed but searched under another rectangle.
    EXPECT_FALSE(dbRectIndex::remove(db(), index_, stray, field_));
    // Uses the overload that takes the rectangle. The record is indexed, but under another
    // rectangle, and an entry counts as found only when both match.
    EXPECT_FALSE(dbRectIndex::remove(db(), index_, model_.begin()->first, rect(-5, -5, -4, -4)));
    dbRectIndexStats stats;
    ASSERT_EQ(check(&stats), "");
    EXPECT_EQ(stats.entries, 500u);
}

TEST_F(RectIndexTest, AnInnerPageLeftWith203EntriesIsReinsertedAtItsLevel) {
    // A strip of squares added left to right: each split leaves a page of
    // about 205 behind, so about 84,000 entries give a third level.
    std::vector<oid_t> ids;
    // The third level appears when the root needs a 410th child: about 410 times 205 entries. The
    // height is looked at after each thousand inserts, and the limit of 200,000 ends the test if
    // the tree fails to grow.
    while (dbRectIndex::height(db(), index_) < 3) {
        for (int k = 0; k < 1000; k++) {
            int32_t x = int32_t(ids.size()) * 2;
            ids.push_back(add(rect(x, 0, x + 1, 1)));
        }
        ASSERT_LT(ids.size(), 200000u);
    }
    dbRectIndexStats stats;
    ASSERT_EQ(check(&stats), "");
    EXPECT_TRUE(db().commit());
    std::vector<oid_t> levelTwo;
    for (auto& [r, x] : pageEntries(dbRectIndex::root(db(), index_))) levelTwo.push_back(x);
    ASSERT_EQ(levelTwo.size(), 2u);

    // Removing from the left drains the leaves of the first level-2 page one by
    // one into their neighbours, until that page falls below 204 children: it
    // is reinserted with its leaves into the other one, and the root collapses.
    size_t removed = 0;
    while (dbRectIndex::height(db(), index_) == 3) {
        // Bounds the loop, so that a tree that never collapses fails the test instead of running
        // on until no record is left.
        ASSERT_LT(removed, 5000u);
        erase(ids[removed++]);
    }
    ASSERT_EQ(check(&stats), "");
    EXPECT_EQ(stats.height, 2u);
    EXPECT_EQ(stats.entries, model_.size());
    EXPECT_FALSE(isLive(levelTwo[0]) && isLive(levelTwo[1]));
    // The first query covers the emptied stretch and reaches 10 past it, where six squares remain,
    // from 2 * removed to 2 * removed + 10. The second lies in the middle of the strip and meets
    // the two squares at 100000 and 100002.
    for (const dbRectangle& q : {rect(0, 0, 2 * int32_t(removed) + 10, 1), rect(100000, 0, 100003, 1)})
        for (uint32_t kind = 0; kind <= 5; kind++) EXPECT_EQ(find(kind, q), brute(kind, q)) << "kind " << kind;
    EXPECT_TRUE(db().commit());
    EXPECT_EQ(db().checkAllocation(), "");
}

// --- Purge, drop, damage ----------------------------------------------------------------

TEST_F(RectIndexTest, PurgeAndDropFreeEverything) {
    for (int i = 0; i < 3000; i++) add(rect(i % 60, i / 60, i % 60 + 2, i / 60 + 2));
    // Committed first, so that the purge below meets pages of an earlier transaction, which are
    // freed at commit. The refill and drop further down take the other way, with pages made and
    // freed in one transaction.
    EXPECT_TRUE(db().commit());
    dbRectIndexStats before;
    ASSERT_EQ(check(&before), "");
    ASSERT_GE(before.height, 2u);
    const oid_t oldRoot = dbRectIndex::root(db(), index_);

    dbRectIndex::purge(db(), index_);
    EXPECT_EQ(dbRectIndex::height(db(), index_), 0u);
    EXPECT_EQ(dbRectIndex::root(db(), index_), 0u);
    EXPECT_FALSE(isLive(oldRoot));
    EXPECT_TRUE(find(rkOverlaps, rect(INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX)).empty());
    EXPECT_TRUE(db().commit());
    EXPECT_EQ(db().checkAllocation(), "");

    // Refilled after the purge, then dropped in the same transaction.
    for (auto& [x, r] : model_) dbRectIndex::insert(db(), index_, x, field_);
    ASSERT_EQ(check(), "");
    dbRectIndex::drop(db(), index_);
    EXPECT_FALSE(isLive(index_));
    EXPECT_TRUE(db().commit());
    EXPECT_EQ(db().checkAllocation(), "");
}

TEST_F(RectIndexTest, TheCheckerFindsAlteredBoxesAndRectangles) {
    for (int i = 0; i < 800; i++) add(rect(i % 40, i / 40, i % 40 + 1, i / 40 + 1));
    ASSERT_EQ(check(), "");
    EXPECT_TRUE(db().commit());
    const oid_t root = dbRectIndex::root(db(), index_);
    const oid_t leaf = pageEntries(root)[0].second;
    // Offset in the leaf of the high x of an entry that is not the leaf's largest.
    uint32_t innerHighX = 0;
    {
        auto entries = pageEntries(leaf);
        int32_t most = INT32_MIN;
        for (auto& [r, x] : entries) most = std::max(most, r.boundary[2]);
        // Looks for an entry whose high x is below the leaf's largest. Raising it by one leaves
        // the leaf's bounding box as it was, so the checker can complain only about the record.
        // High x lies 8 bytes into the entry: entry 3 gives 4 + 60 + 8 = 72. Zero can mean "none
        // yet" because the smallest real offset is 12.
        for (size_t i = 0; i < entries.size() && innerHighX == 0; i++)
            if (entries[i].first.boundary[2] < most) innerHighX = uint32_t(4 + 20 * i + 8);
        ASSERT_NE(innerHighX, 0u);
    }
    struct Case {
        const char* name;
        oid_t page;
        uint32_t offset;
        uint32_t (*change)(uint32_t);
        const char* expected;
    };
    // Each case alters one 4-byte word. Offset 4 + 8 in the root is high x of its first entry, the
    // box of the leaf chosen above; offset 0 is the entry count; 4 + 16 is the oid of the first
    // entry.
    const Case cases[] = {
        {"inner box grown", root, 4 + 8, [](uint32_t v) { return v + 1; }, "is not the bounding box"},
        {"leaf rectangle differs from its record", leaf, innerHighX, [](uint32_t v) { return v + 1; },
         "holds another rectangle"},
        {"leaf count too low", leaf, 0, [](uint32_t) { return 100u; }, "fewer than 204"},
        {"leaf entry names a page", leaf, 4 + 16, [](uint32_t) { return uint32_t(dbBitmapOid); }, "no record"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The view lives in its own block, so it is gone before the check reads the page and
            // before the rollback.
            dbWriteView view;
            uint8_t* p = db().rowForWrite(c.page, view);
            dbPutU32(p + c.offset, c.change(dbGetU32(p + c.offset)));
        }
        EXPECT_NE(check().find(c.expected), std::string::npos) << check();
        // Takes back the altered word alone, because everything else was committed before the
        // loop. Each case thus starts from a sound index, as the check after it confirms.
        db().rollback();
        EXPECT_EQ(check(), "");
    }
}

TEST_F(RectIndexTest, ADamagedPageIsReportedNotRead) {
    for (int i = 0; i < 10; i++) add(rect(i, i, i, i));
    {
        dbWriteView view;
        // Sets the entry count, the first word of the page, to 5000. At 20 bytes each these
        // entries would reach far past the 8,192 bytes of the page, so search and insert must
        // throw before they walk them.
        dbPutU32(db().rowForWrite(dbRectIndex::root(db(), index_), view), 5000);
    }
    EXPECT_THROW(find(rkOverlaps, rect(0, 0, 9, 9)), dbException);
    EXPECT_THROW(dbRectIndex::insert(db(), index_, model_.begin()->first, field_), dbException);
    EXPECT_NE(check().find("5000"), std::string::npos);
    // Nothing was committed since SetUp, so this discards the ten records and their entries along
    // with the altered count.
    db().rollback();
}

// --- The open-time index check ------------------------------------------------------------

struct PlainShape {
    int32_t tag;
    dbRectangle box;
    static dbFieldDesc* describe() {
        return dbDescribe<PlainShape>().field("tag", &PlainShape::tag).field("box", &PlainShape::box);
    }
};
// A changed table: only then does a field that no longer asks for the index lose it.
struct WiderShape {
    int32_t tag;
    dbRectangle box;
    int32_t extra;
    static dbFieldDesc* describe() {
        return dbDescribe<WiderShape>()
            .field("tag", &WiderShape::tag)
            .field("box", &WiderShape::box)
            .field("extra", &WiderShape::extra);
    }
};
// The same fields as PlainShape; the difference is the ixOrdered flag on box, which asks for the
// index.
struct IndexedShape {
    int32_t tag;
    dbRectangle box;
    static dbFieldDesc* describe() {
        return dbDescribe<IndexedShape>().field("tag", &IndexedShape::tag).field("box", &IndexedShape::box, ixOrdered);
    }
};

TEST(RectIndexAtOpen, AFieldThatGainsTheIndexIsFilledAndOneThatLosesItIsDropped) {
    testing_support::TempDir dir;
    auto open = [&] {
        auto db = std::make_unique<dbDatabase>(dbDatabase::dbAllAccess, 1024, 4194304, 4096, 1);
        EXPECT_TRUE(db->open(dir.file("late.db").c_str())) << db->lastErrorText();
        return db;
    };
    std::map<oid_t, dbRectangle> boxes;
    {
        // All three descriptors carry the same table name, so each open meets the table left by
        // the one before under a new description. Each is declared before its database and so
        // outlives it.
        dbTableDesc v1("h11Late", nullptr, sizeof(PlainShape), &PlainShape::describe);
        auto db = open();
        for (int32_t i = 0; i < 1500; i++) {
            PlainShape s{i, rect(i % 40 * 7, i / 40 * 7, i % 40 * 7 + 9, i / 40 * 7 + 9)};
            boxes[dbInsertRecord(*db, v1, &s)] = s.box;
        }
        ASSERT_TRUE(db->commit());
        db->close();
    }
    // Kept outside the blocks, because the last one has to look up this oid after the descriptor
    // that held it is gone.
    oid_t index;
    {
        dbTableDesc v2("h11Late", nullptr, sizeof(IndexedShape), &IndexedShape::describe);
        auto db = open();
        const dbFieldDesc* box = v2.findColumn("box");
        // The test makes no insert call of its own: the open has created the index, filled it from
        // the 1500 stored records and entered its oid in the descriptor.
        index = box->treeIndex;
        ASSERT_NE(index, 0u);
        dbRectIndexStats stats;
        ASSERT_EQ(dbRectIndex::check(*db, index, box->storedOffset, &stats), "");
        EXPECT_EQ(stats.entries, boxes.size());
        EXPECT_GE(stats.height, 2u);
        const dbRectangle q = rect(50, 50, 60, 60);
        Collector c;
        dbIndexSearch s;
        s.cursor = &c;
        s.low = q.boundary;
        s.lowInclusive = rkOverlaps;
        dbRectIndex::find(*db, index, s);
        std::sort(c.oids.begin(), c.oids.end());
        std::vector<oid_t> want;
        for (auto& [x, r] : boxes)
            if (modelRelation(rkOverlaps, r, q)) want.push_back(x);
        EXPECT_EQ(c.oids, want);
        db->close();
    }
    {
        dbTableDesc v3("h11Late", nullptr, sizeof(WiderShape), &WiderShape::describe);
        auto db = open();
        EXPECT_EQ(v3.findColumn("box")->treeIndex, 0u);
        EXPECT_EQ(v3.nRows, boxes.size());
        // Losing the index frees its header too, while the row count above shows that the records
        // survived the change of table.
        EXPECT_NE(db->getEntry(index) & oiFree, 0u);
        EXPECT_EQ(db->checkAllocation(), "");
        db->close();
    }
}

// --- Randomized ------------------------------------------------------------------------------

TEST_F(RectIndexTest, RandomChangesAgreeWithBruteForce) {
    // A new seed for each run. The trace prints it on failure; putting that number here repeats
    // the run.
    const uint32_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // rng() % 100 lies in 0 to 99, so coin(10) is true for the ten values 0 to 9.
    auto coin = [&](int percent) { return int(rng() % 100) < percent; };
    auto randomRect = [&]() {
        // Mostly small and crowded, some large, some of zero area, some repeats.
        if (!model_.empty() && coin(10)) {
            auto it = model_.begin();
            std::advance(it, rng() % model_.size());
            return it->second;
        }
        int32_t x = int32_t(rng() % 1000), y = int32_t(rng() % 1000);
        int32_t w = coin(10) ? int32_t(rng() % 400) : int32_t(rng() % 30);
        int32_t h = coin(10) ? int32_t(rng() % 400) : int32_t(rng() % 30);
        if (coin(10)) w = 0;
        if (coin(10)) h = 0;
        return rect(x, y, x + w, y + h);
    };
    // Needs a model that is not empty, since a modulo by zero is undefined. The operation loop
    // keeps to this by adding a record whenever the model is empty.
    auto pick = [&]() {
        auto it = model_.begin();
        std::advance(it, rng() % model_.size());
        return it->first;
    };
    // A failed ASSERT returns from this lambda alone, not from the test. The batch loop therefore
    // asks HasFatalFailure after calling it, so that it does not go on with a broken index.
    auto verify = [&](const std::string& when) {
        SCOPED_TRACE(when);
        dbRectIndexStats stats;
        ASSERT_EQ(check(&stats), "");
        ASSERT_EQ(stats.entries, model_.size());
        for (int i = 0; i < 8; i++) {
            dbRectangle q = i == 0 && !model_.empty() ? model_.begin()->second : randomRect();
            for (uint32_t kind = 0; kind <= 5; kind++)
                ASSERT_EQ(find(kind, q), brute(kind, q)) << "kind " << kind << " query " << show(q);
        }
    };

    std::map<oid_t, dbRectangle> committed;
    for (int batch = 0; batch < 24; batch++) {
        // Grow, shrink far enough for the root to collapse, grow again: percent
        // of inserts and of updates, the rest are removals.
        const int insertPercent = batch < 8 ? 70 : batch < 14 ? 5 : 50;
        const int updatePercent = batch < 8 ? 15 : batch < 14 ? 25 : 25;
        for (int op = 0; op < 400; op++) {
            // One draw chooses the operation: with 70 and 15 percent, 0 to 69 inserts, 70 to 84
            // moves and 85 to 99 erases.
            int r = int(rng() % 100);
            if (model_.empty() || r < insertPercent)
                add(randomRect());
            else if (r < insertPercent + updatePercent)
                move(pick(), randomRect());
            else
                erase(pick());
        }
        verify("batch " + std::to_string(batch));
        if (::testing::Test::HasFatalFailure()) return;
        if (batch % 4 == 3) {
            // Batch 19 falls on a commit step, and the last commit was after batch 15, so the
            // rollback undoes batches 16 to 19 together. The model has to go back to the copy
            // taken at that commit, or it would expect records that no longer exist.
            if (batch == 19) {
                // A batch thrown away: the committed index must be intact.
                db().rollback();
                model_ = committed;
                verify("after rollback");
            } else {
                ASSERT_TRUE(db().commit());
                committed = model_;
            }
            ASSERT_EQ(db().checkAllocation(), "");
        }
    }
    ASSERT_TRUE(db().commit());
    reopen();
    verify("after reopen");
}

}  // namespace

