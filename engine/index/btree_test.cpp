// B-tree index on a database in memory: splits, removal across equal keys,
// range walks, purge and drop, and a randomized comparison with a model.
#include "engine/index/btree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/storage/database.h"
#include "testing/fault_file.h"

namespace {

using testing_support::dbFaultFile;
using testing_support::dbMemoryDisk;

// Gives the four key bytes as dbPutU32 lays them out. Callers cast negative keys to uint32_t
// first, so -1 arrives as 0xFFFFFFFF and its sign comes back only when the tree reads the key as
// ftInt4.
std::string le32(uint32_t v) {
    std::string s(4, '\0');
    dbPutU32(s.data(), v);
    return s;
}

// Collects what a walk hands over; refuses after `limit` records.
struct Collector : dbIndexSink {
    std::vector<oid_t> oids;
    size_t limit = SIZE_MAX;
    bool add(oid_t record) override {
        oids.push_back(record);
        // The record is stored before the test, so a limit of 5 yields exactly five oids and the
        // fifth call is the one that returns false. A limit of 0 would still take one record.
        return oids.size() < limit;
    }
};

// Fixture that keeps the disk apart from the database object, so a test can replace the database
// and find the same bytes again. The helpers pass entries and search bounds to dbBTreeIndex and
// read raw page words where a test asserts the layout itself.
class BTreeTest : public ::testing::Test {
protected:
    void SetUp() override { open(); }

    void open(uint32_t poolSize = 256) {
        // The old database must be gone before another one opens on the same disk_. Assigning
        // straight to db_ would build the new object while the old one still exists.
        db_.reset();
        db_ = std::make_unique<dbDatabase>(dbDatabase::dbAllAccess, poolSize, 4194304, 2048, 1);
        // A failed ASSERT leaves only this helper. A failure during SetUp keeps gtest from running
        // the test body, but a test that calls open or reopen itself goes on unless it checks
        // HasFatalFailure.
        ASSERT_TRUE(db_->open(std::make_unique<dbFaultFile>(disk_)));
    }
    void reopen() {
        // Closing first ends the old session in an orderly way. The following open takes the
        // default pool of 256 frames, whatever size the test used before.
        db_->close();
        open();
    }
    dbDatabase& db() { return *db_; }

    // A stored record with the 12-byte header, then `fixed` at offset 12, then a
    // string field's size and offset words and its characters when text is given.
    oid_t makeRecord(const std::string& fixed, const std::string* text = nullptr) {
        std::string body = fixed;
        // With le32(0) and "ABC" the size is 12 + 4 = 16, plus 8 for the two words, 3 characters
        // and a zero: 28 bytes. The string field then starts at offset 16, the key offset the
        // string tests pass.
        uint32_t size = 12 + uint32_t(body.size());
        if (text != nullptr) size += 8 + uint32_t(text->size()) + 1;
        std::vector<uint8_t> bytes(size, 0);
        dbPutU32(bytes.data(), size);
        std::memcpy(bytes.data() + 12, body.data(), body.size());
        if (text != nullptr) {
            uint32_t at = 12 + uint32_t(body.size());
            // The size word counts the terminating zero, which the zero-filled buffer already
            // supplies. For "ABC" it holds 4.
            dbPutU32(bytes.data() + at, uint32_t(text->size()) + 1);
            // The offset is counted from the start of the record, not from the field: a field at
            // 16 points to its characters at 24.
            dbPutU32(bytes.data() + at + 4, at + 8);
            std::memcpy(bytes.data() + at + 8, text->data(), text->size());
        }
        oid_t oid = db().newOid();
        uint32_t pos = db().allocateSpace(size);
        // Position and flag share one word of the object's entry, which is why they are combined
        // here and why the page readers below go through getPosition.
        db().setEntry(oid, pos | oiModified);
        dbWriteView view;
        std::memcpy(view.set(&db().pool(), oid, pos, size), bytes.data(), size);
        return oid;
    }

    // The entry carries its own key, so the oid need not name a stored record. Tests use this to
    // pass made-up oids and to predict the walk from plain arithmetic.
    void insertInt(oid_t tree, int32_t key, oid_t oid) {
        dbBTreeEntry e;
        e.oid = oid;
        e.setFixed(le32(uint32_t(key)).data(), 4);
        dbBTreeIndex::insert(db(), tree, e, nullptr);
    }
    // An entry is identified by key and oid together. The result is false when either part does
    // not match, and the tests rely on that to prove an entry is gone.
    bool removeInt(oid_t tree, int32_t key, oid_t oid) {
        dbBTreeEntry e;
        e.oid = oid;
        e.setFixed(le32(uint32_t(key)).data(), 4);
        return dbBTreeIndex::remove(db(), tree, e, nullptr);
    }
    std::vector<oid_t> all(oid_t tree, bool ascending = true) {
        Collector c;
        if (ascending)
            dbBTreeIndex::traverseAscending(db(), tree, c);
        else
            dbBTreeIndex::traverseDescending(db(), tree, c);
        return c.oids;
    }
    // A null bound leaves that side open. The bounds are passed as bare pointers, so their bytes
    // must live until find returns; a temporary such as le32(7) in the call's argument list lasts
    // just long enough.
    std::vector<oid_t> range(oid_t tree, const void* low, bool lowInclusive, const void* high, bool highInclusive,
                             bool ascending, dbKeyCompare compare = nullptr) {
        Collector c;
        dbIndexSearch s;
        s.cursor = &c;
        s.low = low;
        s.lowInclusive = lowInclusive;
        s.high = high;
        s.highInclusive = highInclusive;
        s.ascending = ascending;
        // The same comparison the tree was filled with must be passed here, since create is not
        // given one. The null default suits trees built without a custom comparison.
        dbBTreeIndex::find(db(), tree, s, compare);
        return c.oids;
    }
    uint32_t pageCount(oid_t page) {
        // The last argument is false for reading and true where a test writes into the page. The
        // pin ends with the function, so no frame stays occupied between calls.
        dbPagePin pin(&db().pool(), db().getPosition(page), false);
        return dbGetU32(pin.page());
    }
    oid_t pageChild(oid_t page, uint32_t i) {
        dbPagePin pin(&db().pool(), db().getPosition(page), false);
        // Slots grow backwards from the end of the page: slot 0 is the last four bytes, slot 1 the
        // four before them. In a leaf the same slots hold record oids. There is no range check, so
        // i must stay within the slots in use.
        return dbGetU32(pin.page() + dbPageSize - 4 - 4 * i);
    }
    uint32_t liveObjects() {
        // Counts what the current transaction sees, tree objects and index pages included, since
        // both take oids. The number means something only as a difference from an earlier count.
        uint32_t n = 0;
        for (oid_t x = dbFirstUserOid; x < db().workingRoot().oidLimit(); x++)
            if (!(db().getEntry(x) & oiFree)) n++;
        return n;
    }

    // Declared before db_ and therefore destroyed after it. Each dbFaultFile also gets a share of
    // it, and its contents outlast any single database object.
    std::shared_ptr<dbMemoryDisk> disk_ = std::make_shared<dbMemoryDisk>();
    std::unique_ptr<dbDatabase> db_;
};

TEST_F(BTreeTest, TheThousandTwentyFourthKeySplitsTheRootLeaf) {
    oid_t tree = dbBTreeIndex::create(db(), ftInt4, 4, false);
    // A new tree has no root page yet, so its height is 0; the first insert makes the root leaf
    // and raises it to 1.
    EXPECT_EQ(dbBTreeIndex::height(db(), tree), 0u);
    for (int32_t k = 0; k < 1023; k++) insertInt(tree, k, 5000 + k);
    ASSERT_EQ(dbBTreeIndex::height(db(), tree), 1u);
    EXPECT_EQ(pageCount(dbBTreeIndex::root(db(), tree)), 1023u);

    insertInt(tree, 1023, 5000 + 1023);
    ASSERT_EQ(dbBTreeIndex::height(db(), tree), 2u);
    oid_t root = dbBTreeIndex::root(db(), tree);
    // One key in an inner page separates two children, so a page with count n uses the child slots
    // 0 to n.
    EXPECT_EQ(pageCount(root), 1u);
    // The full leaf of 1,023 keys divides into 511 and 512. Key 1023 is the largest and joins the
    // right half, making 513; 511 + 513 = 1,024, so every entry is still in a leaf.
    EXPECT_EQ(pageCount(pageChild(root, 0)), 511u);  // the new left page
    EXPECT_EQ(pageCount(pageChild(root, 1)), 513u);  // the old root leaf
    EXPECT_EQ(dbBTreeIndex::check(db(), tree, nullptr), "");
    std::vector<oid_t> expected;
    for (int32_t k = 0; k < 1024; k++) expected.push_back(5000 + k);
    EXPECT_EQ(all(tree), expected);
}

TEST_F(BTreeTest, RemovesTheExactPairAmongEqualKeysSpanningLeaves) {
    oid_t tree = dbBTreeIndex::create(db(), ftInt4, 4, false);
    // 2,500 entries of key 7 fill several leaves; a few other keys around them.
    std::deque<oid_t> sevens;
    for (oid_t i = 0; i < 2500; i++) {
        insertInt(tree, 7, 10000 + i);
        sevens.push_front(10000 + i);  // a new entry goes before the equal ones
    }
    insertInt(tree, 3, 1);
    insertInt(tree, 9, 2);
    dbBTreeStats stats;
    ASSERT_EQ(dbBTreeIndex::check(db(), tree, nullptr, &stats), "");
    // A leaf takes at most 1,023 of these keys, so 2,500 entries need three or more. The victims
    // below can then lie in a first, a middle and a last leaf.
    ASSERT_GE(stats.leafPages, 3u);

    // Absent pairs change nothing: wrong oid, absent key, and a tree with no root.
    EXPECT_FALSE(removeInt(tree, 7, 2));
    EXPECT_FALSE(removeInt(tree, 8, 10000));
    oid_t empty = dbBTreeIndex::create(db(), ftInt4, 4, false);
    EXPECT_FALSE(removeInt(empty, 7, 10000));
    // A removal that finds nothing must not create a root page as a side effect.
    EXPECT_EQ(dbBTreeIndex::height(db(), empty), 0u);

    // Oldest (last leaf), newest (first leaf) and some in between.
    for (oid_t victim : {oid_t(10000), oid_t(12499), oid_t(11234), oid_t(10600), oid_t(11900)}) {
        ASSERT_TRUE(removeInt(tree, 7, victim));
        sevens.erase(std::find(sevens.begin(), sevens.end(), victim));
        // The key still has thousands of entries, so this passes only if the removal compares oids
        // and does not settle for a neighbour with the same key.
        EXPECT_FALSE(removeInt(tree, 7, victim));
    }
    ASSERT_EQ(dbBTreeIndex::check(db(), tree, nullptr), "");
    std::vector<oid_t> expected = {1};
    expected.insert(expected.end(), sevens.begin(), sevens.end());
    expected.push_back(2);
    EXPECT_EQ(all(tree), expected);
    // The search has to follow the run of sevens from leaf to leaf and stop before key 9, without
    // picking up key 3 at the front.
    EXPECT_EQ(range(tree, le32(7).data(), true, le32(7).data(), true, true),
              std::vector<oid_t>(sevens.begin(), sevens.end()));
}

// Equal keys are kept in descending oid order; a tree whose equal keys lie in
// another order (as an older program could leave them) still finds every pair.
TEST_F(BTreeTest, EqualKeysInAnyOrderAreAllFoundForRemoval) {
    oid_t tree = dbBTreeIndex::create(db(), ftInt4, 4, false);
    const uint32_t n = 6000;
    std::mt19937 rng(11);
    std::vector<oid_t> oids(n);
    for (uint32_t k = 0; k < n; k++) oids[k] = 100 + k;
    std::shuffle(oids.begin(), oids.end(), rng);
    for (oid_t o : oids) insertInt(tree, 7, o);
    std::vector<oid_t> descending = all(tree);
    // Read backwards, the oids must ascend, which means the walk itself gives them in descending
    // order even though they were inserted shuffled.
    ASSERT_TRUE(std::is_sorted(descending.rbegin(), descending.rend()));
    // The scrambling below takes each child of the root for a leaf. With a third level it would
    // overwrite child links of inner pages instead of record oids.
    ASSERT_EQ(dbBTreeIndex::height(db(), tree), 2u);

    // Scramble the oids over the leaves.
    const oid_t root = dbBTreeIndex::root(db(), tree);
    std::vector<std::pair<oid_t, uint32_t>> slots;
    // The bound is inclusive because the root has one more child than it has keys.
    for (uint32_t c = 0; c <= pageCount(root); c++) {
        const oid_t leaf = pageChild(root, c);
        for (uint32_t i = 0; i < pageCount(leaf); i++) slots.push_back({leaf, i});
    }
    ASSERT_EQ(slots.size(), n);
    std::shuffle(oids.begin(), oids.end(), rng);
    for (uint32_t k = 0; k < n; k++) {
        dbPagePin pin(&db().pool(), db().getPosition(slots[k].first), true);
        // Only the oid slot changes. Every key is 7, so key order stays intact and the structure
        // check that follows still has to pass, while descending oid order is lost.
        dbPutU32(pin.page() + dbPageSize - 4 - 4 * slots[k].second, oids[k]);
    }
    ASSERT_EQ(dbBTreeIndex::check(db(), tree, nullptr), "");

    // Removal runs in yet another order, so neither the insertion order nor the order now in the
    // pages helps to find the pairs.
    std::shuffle(oids.begin(), oids.end(), rng);
    for (uint32_t k = 0; k < n; k++) {
        ASSERT_TRUE(removeInt(tree, 7, oids[k])) << k;
        // The check reads the whole tree, so it runs only for k = 0, 1000, 2000 and so on, up to
        // 5000.
        if (k % 1000 == 0) {
            ASSERT_EQ(dbBTreeIndex::check(db(), tree, nullptr), "") << k;
        }
    }
    EXPECT_TRUE(all(tree).empty());
    EXPECT_EQ(dbBTreeIndex::check(db(), tree, nullptr), "");
}

TEST_F(BTreeTest, RemovingEveryEntryLeavesAnEmptyLeafRoot) {
    oid_t tree = dbBTreeIndex::create(db(), ftInt4, 4, false);
    const int n = 5000;
    // 5,000 = 97 * 51 + 53, so keys 0 to 52 get 52 records each and the others 51. The shuffled
    // removal therefore constantly meets runs of equal keys.
    for (int k = 0; k < n; k++) insertInt(tree, k % 97, 100 + k);
    ASSERT_GE(dbBTreeIndex::height(db(), tree), 2u);
    // Committing here puts the removals in a transaction of their own, working on pages that are
    // already part of the committed state.
    ASSERT_TRUE(db().commit());
    std::mt19937 rng(3);
    std::vector<int> order(n);
    for (int k = 0; k < n; k++) order[k] = k;
    std::shuffle(order.begin(), order.end(), rng);
    for (int k : order) ASSERT_TRUE(removeInt(tree, k % 97, 100 + k));
    // A tree emptied entry by entry keeps one leaf with no keys, hence height 1. That differs from
    // a new or purged tree, which has no root and height 0.
    EXPECT_EQ(dbBTreeIndex::height(db(), tree), 1u);
    oid_t root = dbBTreeIndex::root(db(), tree);
    ASSERT_NE(root, 0u);
    EXPECT_EQ(pageCount(root), 0u);
    EXPECT_EQ(dbBTreeIndex::check(db(), tree, nullptr), "");
    EXPECT_TRUE(all(tree).empty());
    ASSERT_TRUE(db().commit());
    // The allocation check follows the commit because pages given up by the removals belonged to
    // the committed state until then.
    EXPECT_EQ(db().checkAllocation(), "");
}

TEST_F(BTreeTest, RangeBoundsAndDirections) {
    oid_t tree = dbBTreeIndex::create(db(), ftInt4, 4, false);
    // Keys 1..5, three records each: record 10k + j for key k.
    for (int k = 1; k <= 5; k++)
        for (int j = 0; j < 3; j++) insertInt(tree, k, 10 * k + j);
    auto keysOf = [](const std::vector<oid_t>& oids) {
        std::vector<int> keys;
        // Integer division undoes the numbering of the records: 30, 31 and 32 all give key 3.
        for (oid_t o : oids) keys.push_back(int(o / 10));
        return keys;
    };
    std::string k2 = le32(2), k3 = le32(3), k4 = le32(4);
    // A null low or high is an open side, and its inclusive flag is simply set to false. The keys
    // are listed in ascending order; the loop reverses the descending result before comparing.
    struct Case {
        const char* name;
        const std::string* low;
        bool lowInclusive;
        const std::string* high;
        bool highInclusive;
        std::vector<int> keys;
    } cases[] = {
        {"equal inclusive", &k3, true, &k3, true, {3, 3, 3}},
        {"equal, low exclusive", &k3, false, &k3, true, {}},
        {"equal, high exclusive", &k3, true, &k3, false, {}},
        {"equal, both exclusive", &k3, false, &k3, false, {}},
        {"open", nullptr, false, nullptr, false, {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5}},
        {"from 4", &k4, true, nullptr, false, {4, 4, 4, 5, 5, 5}},
        {"above 4", &k4, false, nullptr, false, {5, 5, 5}},
        {"to 2", nullptr, false, &k2, true, {1, 1, 1, 2, 2, 2}},
        {"below 2", nullptr, false, &k2, false, {1, 1, 1}},
        {"2 to 4 exclusive", &k2, false, &k4, false, {3, 3, 3}},
        {"4 to 2", &k4, true, &k2, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const void* low = c.low ? c.low->data() : nullptr;
        const void* high = c.high ? c.high->data() : nullptr;
        std::vector<oid_t> up = range(tree, low, c.lowInclusive, high, c.highInclusive, true);
        std::vector<oid_t> down = range(tree, low, c.lowInclusive, high, c.highInclusive, false);
        // Compares keys only, so a wrong order among equal keys would pass here. The comparison of
        // both directions below works on oids and covers the descending walk in full.
        EXPECT_EQ(keysOf(up), c.keys);
        std::reverse(down.begin(), down.end());
        EXPECT_EQ(down, up);
    }
}

// Every fixed-size key type, enough entries to split: the walk yields the
// values in numeric order (signed, unsigned or real as the type says), and
// equal-key searches find each value.
TEST_F(BTreeTest, EveryFixedKeyTypeWalksInValueOrder) {
    const double nan = std::nan("");
    struct Case {
        const char* name;
        uint32_t type, size;
    } cases[] = {{"bool", ftBool, 1},   {"int1", ftInt1, 1},   {"int2", ftInt2, 2},
                 {"int4", ftInt4, 4},   {"int8", ftInt8, 8},   {"real4", ftReal4, 4},
                 {"real8", ftReal8, 8}, {"reference", ftReference, 4}, {"raw", ftRawBinary, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Seeding with the type gives each key type its own sequence, repeated identically on
        // every run.
        std::mt19937_64 rng(c.type);
        oid_t tree = dbBTreeIndex::create(db(), c.type, c.size, false);
        // The value of a stored key as the type orders it: a double for the
        // numeric types (exact for these ranges), bytes for raw keys.
        auto value = [&](const uint8_t* k) -> double {
            switch (c.type) {
                case ftBool: return k[0];
                case ftInt1: return int8_t(k[0]);
                case ftInt2: return int16_t(k[0] | (k[1] << 8));
                case ftInt4: return int32_t(dbGetU32(k));
                case ftReference: return dbGetU32(k);
                // A double holds 53 significant bits, so the low 12 bits are shifted out and the
                // remaining 52 convert exactly. Order is preserved, but keys that differ only in
                // those 12 bits count as equal here.
                case ftInt8: return double(int64_t(dbGetU32(k) | (uint64_t(dbGetU32(k + 4)) << 32)) >> 12);
                case ftReal4: return std::bit_cast<float>(dbGetU32(k));
                case ftReal8: return std::bit_cast<double>(dbGetU32(k) | (uint64_t(dbGetU32(k + 4)) << 32));
                // Six bytes fit a double exactly, so different raw keys give different values. The
                // last four bytes are not combined in byte order, so this value serves for
                // equality; the order of raw keys is tested on the strings.
                default: return double((uint64_t(k[0]) << 40) | (uint64_t(k[1]) << 32) | dbGetU32(k + 2));
            }
        };
        std::map<oid_t, std::string> keys;
        for (oid_t i = 0; i < 3000; i++) {
            uint64_t bits = rng();
            std::string k(c.size, '\0');
            for (uint32_t b = 0; b < c.size; b++) k[b] = char(bits >> (8 * b));
            if (c.type == ftBool) k[0] = char(bits & 1);
            // Random bits would include NaNs and infinities. These values run from -125 to 125 in
            // steps of 1/8, which float holds exactly, and 2,001 possible values for 3,000 entries
            // make duplicates certain.
            if (c.type == ftReal4) dbPutU32(k.data(), std::bit_cast<uint32_t>(float(int64_t(bits % 2001) - 1000) / 8));
            if (c.type == ftReal8) {
                // Entries 0, 97, 194 and so on up to 2910 get NaN, 31 in all. The others run from
                // -625 to 625 in steps of 1/16.
                double d = i % 97 == 0 ? nan : double(int64_t(bits % 20001) - 10000) / 16;
                uint64_t u = std::bit_cast<uint64_t>(d);
                dbPutU32(k.data(), uint32_t(u));
                dbPutU32(k.data() + 4, uint32_t(u >> 32));
            }
            if (c.type == ftRawBinary) std::swap(k[2], k[5]);  // byte order is what counts
            dbBTreeEntry e;
            e.oid = 100 + i;
            e.setFixed(k.data(), c.size);
            dbBTreeIndex::insert(db(), tree, e, nullptr);
            keys[e.oid] = k;
        }
        dbBTreeStats stats;
        ASSERT_EQ(dbBTreeIndex::check(db(), tree, nullptr, &stats), "");
        // One leaf would make the order test trivial, so the tree must have split for every key
        // type, one-byte keys included.
        EXPECT_GE(stats.height, 2u);
        std::vector<oid_t> walk = all(tree);
        ASSERT_EQ(walk.size(), keys.size());
        for (size_t i = 1; i < walk.size(); i++) {
            double a = value(reinterpret_cast<const uint8_t*>(keys[walk[i - 1]].data()));
            double b = value(reinterpret_cast<const uint8_t*>(keys[walk[i]].data()));
            if (c.type == ftRawBinary) {
                // The character traits of std::string order bytes as unsigned values, so 0x80
                // comes after 0x7F, as in a bytewise comparison of raw keys.
                ASSERT_LE(keys[walk[i - 1]], keys[walk[i]]) << i;  // std::string compares bytes as char
                continue;
            }
            // NaN keys come last.
            ASSERT_TRUE(std::isnan(b) || (!std::isnan(a) && a <= b)) << i << ": " << a << " then " << b;
        }
        // Oid 100 is entry 0, whose real8 key is NaN, so this probe also tests that a search for
        // NaN finds the NaN entries.
        for (oid_t probe : {oid_t(100), oid_t(1100), oid_t(3099)}) {
            const std::string& k = keys[probe];
            std::vector<oid_t> found = range(tree, k.data(), true, k.data(), true, true);
            EXPECT_NE(std::find(found.begin(), found.end(), probe), found.end());
            double vk = value(reinterpret_cast<const uint8_t*>(k.data()));
            for (oid_t f : found) {
                double vf = value(reinterpret_cast<const uint8_t*>(keys[f].data()));
                // NaN is not equal to itself, so the pair of NaNs needs its own clause.
                EXPECT_TRUE(vf == vk || (std::isnan(vf) && std::isnan(vk))) << vf << " for " << vk;
            }
        }
        dbBTreeIndex::drop(db(), tree);
    }
}

TEST_F(BTreeTest, ConditionFiltersAndARefusingCursorStopsTheWalk) {
    oid_t tree = dbBTreeIndex::create(db(), ftInt4, 4, false);
    for (int k = 0; k < 3000; k++) insertInt(tree, k, 100 + k);
    struct Even : dbIndexCondition {
        // Counts every record offered to the condition, accepted or not, which shows how far the
        // walk really went.
        int tested = 0;
        bool test(oid_t r) override {
            tested++;
            return r % 2 == 0;
        }
    } even;
    Collector c;
    c.limit = 5;
    dbIndexSearch s;
    s.cursor = &c;
    s.condition = &even;
    std::string low = le32(1000);
    s.low = low.data();
    s.lowInclusive = 0;  // from 1001 (record 1101, odd)
    dbBTreeIndex::find(db(), tree, s, nullptr);
    EXPECT_EQ(c.oids, (std::vector<oid_t>{1102, 1104, 1106, 1108, 1110}));
    // Records 1101 to 1110 are tested: five odd ones rejected, five even ones accepted. An
    // eleventh test would mean the walk went on after the cursor refused.
    EXPECT_EQ(even.tested, 10);
    EXPECT_EQ(s.pagesVisited, 2u);  // root and one leaf

    Collector d;
    d.limit = 3;
    dbBTreeIndex::traverseDescending(db(), tree, d);
    // The last key is 2999, stored with record 3099, so the descending walk starts there and ends
    // after the third record.
    EXPECT_EQ(d.oids, (std::vector<oid_t>{3099, 3098, 3097}));
}

TEST_F(BTreeTest, CaseInsensitiveTreeStoresAndSearchesLowerCase) {
    oid_t tree = dbBTreeIndex::create(db(), ftString, 8, true);
    std::string abc = "ABC", other = "abd";
    // The four bytes of le32(0) put the string field at 12 + 4 = 16, the offset given to insert
    // and remove below.
    oid_t r1 = makeRecord(le32(0), &abc);
    oid_t r2 = makeRecord(le32(0), &other);
    dbBTreeIndex::insert(db(), tree, r1, 16, nullptr);
    dbBTreeIndex::insert(db(), tree, r2, 16, nullptr);
    for (const char* probe : {"abc", "ABC", "aBc"}) {
        SCOPED_TRACE(probe);
        // The probes go in as written, so "ABC" and "aBc" match only because the search lowers its
        // bounds as the tree lowers its keys.
        EXPECT_EQ(range(tree, probe, true, probe, true, true), std::vector<oid_t>{r1});
    }
    // The stored key is the lowered one.
    dbPagePin pin(&db().pool(), db().getPosition(dbBTreeIndex::root(db(), tree)), false);
    dbBTreeKeyKind kind(ftString, 8, nullptr);
    dbBTreePage page(pin.page(), kind);
    ASSERT_EQ(page.count(), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(page.key(0).data)), "abc");
    // The pin is given up before the removal, which has to change this same root leaf.
    pin.release();
    // The record still holds "ABC" while the tree holds "abc", so removal by record must lower the
    // key before looking for it.
    EXPECT_TRUE(dbBTreeIndex::remove(db(), tree, r1, 16, nullptr));
    EXPECT_EQ(all(tree), std::vector<oid_t>{r2});

    // A case-sensitive tree keeps the bytes and orders upper case first.
    oid_t exact = dbBTreeIndex::create(db(), ftString, 8, false);
    dbBTreeIndex::insert(db(), exact, r2, 16, nullptr);
    dbBTreeIndex::insert(db(), exact, r1, 16, nullptr);
    // In byte order 'A' (0x41) precedes 'a' (0x61), so r1 leads although it was inserted second.
    EXPECT_EQ(all(exact), (std::vector<oid_t>{r1, r2}));
    EXPECT_TRUE(range(exact, "abc", true, "abc", true, true).empty());
}

TEST_F(BTreeTest, KeysTooLongForAPageAreRefusedAndChangeNothing) {
    oid_t tree = dbBTreeIndex::create(db(), ftString, 8, false);
    // The limit includes the terminating zero: dbBTreeMaxStringKey - 1 characters just fit, and
    // one more is refused.
    std::string longest(dbBTreeMaxStringKey - 1, 'x');
    std::string tooLong(dbBTreeMaxStringKey, 'y');
    oid_t ok = makeRecord(le32(0), &longest);
    oid_t bad = makeRecord(le32(0), &tooLong);
    // The same record goes in five times. Equal pairs are not merged, so the tree must report five
    // entries later.
    for (int i = 0; i < 5; i++) dbBTreeIndex::insert(db(), tree, ok, 16, nullptr);  // splits pages of 3 keys
    ASSERT_TRUE(db().commit());
    ASSERT_EQ(dbBTreeIndex::check(db(), tree, nullptr), "");

    EXPECT_THROW(dbBTreeIndex::insert(db(), tree, bad, 16, nullptr), dbException);
    EXPECT_NE(db().lastErrorText().find("does not fit in an index page"), std::string::npos);
    dbBTreeEntry e;
    // setString reports the excess length with its result instead of throwing, so a caller that
    // builds entries itself has to look at it.
    EXPECT_FALSE(e.setString(tooLong.c_str()));
    // A hand-made entry whose length claims more than a page takes.
    e.oid = 77;
    // Setting the length directly goes around the test in setString, so insert must test the
    // length of a ready-made entry itself.
    e.keyLength = dbBTreeMaxStringKey + 1;
    std::memset(e.key, 'z', sizeof e.key);
    EXPECT_THROW(dbBTreeIndex::insert(db(), tree, e, nullptr), dbException);
    // Nothing was changed, so the transaction still commits.
    EXPECT_FALSE(db().isTransactionBroken());
    EXPECT_EQ(all(tree).size(), 5u);
    EXPECT_EQ(dbBTreeIndex::check(db(), tree, nullptr), "");
    EXPECT_TRUE(db().commit());
}

// Pages of a damaged file are refused with an error instead of leading reads
// or writes outside the page; the checker names the fault.
TEST_F(BTreeTest, DamagedPagesAreRefused) {
    struct Case {
        const char* name;
        uint32_t type;
        uint32_t offset;  // in the first leaf
        uint32_t value;
        const char* fault;
    } cases[] = {
        {"fixed count", ftInt4, 0, 60000, "keys, at most"},
        {"string count", ftString, 0, 5000, "overlap"},
        {"string bytes", ftString, 4, 9000, "overlap"},
        {"slot offset", ftString, 8 + 6, 0xFFF0, "outside the key area"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        oid_t tree = dbBTreeIndex::create(db(), c.type, 4, false);
        std::string text = "key";
        for (int i = 0; i < 2000; i++) {
            dbBTreeEntry e;
            e.oid = 100 + i;
            if (c.type == ftString) {
                text = "key " + std::to_string(i % 300);
                e.setString(text.c_str());
            } else {
                e.setFixed(le32(i % 300).data(), 4);
            }
            dbBTreeIndex::insert(db(), tree, e, nullptr);
        }
        ASSERT_TRUE(db().commit());
        // This slot formula fits the fixed-key layout only. For a string tree the result is
        // replaced below, where the first child's oid is read at offset 8 of the root page.
        oid_t leaf = pageChild(dbBTreeIndex::root(db(), tree), 0);
        if (c.type == ftString) {
            dbPagePin pin(&db().pool(), db().getPosition(dbBTreeIndex::root(db(), tree)), false);
            leaf = dbGetU32(pin.page() + 8);
        }
        {
            // The inner scope releases the write pin before the checker and the search go to the
            // same page.
            dbPagePin pin(&db().pool(), db().getPosition(leaf), true);
            // The slot's offset field is two bytes wide. Storing four bytes here would also
            // overwrite what follows it and damage more than the case names.
            if (c.offset == 8 + 6) {
                pin.page()[c.offset] = uint8_t(c.value);
                pin.page()[c.offset + 1] = uint8_t(c.value >> 8);
            } else {
                dbPutU32(pin.page() + c.offset, c.value);
            }
        }
        EXPECT_NE(dbBTreeIndex::check(db(), tree, nullptr).find(c.fault), std::string::npos)
            << dbBTreeIndex::check(db(), tree, nullptr);
        // Key 1 and "key 1" both sort near the low end, so the search and the insert below descend
        // to the damaged first leaf.
        std::string low = c.type == ftString ? std::string("key 1") : le32(1);
        if (c.offset != 8 + 6) {  // a damaged slot alone reads as an empty key
            EXPECT_THROW(range(tree, low.data(), true, low.data(), true, true), dbException);
        }
        dbBTreeEntry e;
        e.oid = 1;
        if (c.type == ftString)
            e.setString("key 1");
        else
            e.setFixed(le32(1).data(), 4);
        EXPECT_THROW(dbBTreeIndex::insert(db(), tree, e, nullptr), dbException);
        // Clears the failed transaction, so the next case can create, fill and commit a tree of
        // its own.
        db().rollback();
    }
}

TEST_F(BTreeTest, PurgeAndDropFreeEveryPage) {
    const uint32_t before = liveObjects();
    oid_t tree = dbBTreeIndex::create(db(), ftInt8, 8, false);
    for (int k = 0; k < 20000; k++) {
        dbBTreeEntry e;
        e.oid = 100 + k;
        // 7919 and 20011 share no factor, so the 20,000 keys are distinct and arrive scattered:
        // -10000, -2081, 5838, -6254 and so on. They stay between -10000 and 10010, so both signs
        // occur.
        int64_t key = int64_t(k) * 7919 % 20011 - 10000;
        e.setFixed(&key, 8);
        dbBTreeIndex::insert(db(), tree, e, nullptr);
    }
    dbBTreeStats stats;
    ASSERT_EQ(dbBTreeIndex::check(db(), tree, nullptr, &stats), "");
    ASSERT_GE(stats.height, 2u);
    // The 1 is the tree object itself; each page of the tree is one more object.
    EXPECT_EQ(liveObjects(), before + 1 + stats.pages);
    ASSERT_TRUE(db().commit());
    // Taken after the commit, as the ceiling for the file once the same tree has been built a
    // second time.
    const uint32_t usedAfterBuild = db().workingRoot().usedSize();

    // Committed pages: freed when the purge commits.
    dbBTreeIndex::purge(db(), tree);
    EXPECT_EQ(dbBTreeIndex::height(db(), tree), 0u);
    // A purge frees the pages but keeps the tree object, so the same oid can be filled again
    // below.
    EXPECT_EQ(liveObjects(), before + 1);
    EXPECT_TRUE(all(tree).empty());
    ASSERT_TRUE(db().commit());
    EXPECT_EQ(db().checkAllocation(), "");

    // Pages made in this transaction are freed at once; the space is reused, so
    // building the same tree again does not grow the file.
    for (int k = 0; k < 20000; k++) {
        dbBTreeEntry e;
        e.oid = 100 + k;
        int64_t key = int64_t(k) * 7919 % 20011 - 10000;
        e.setFixed(&key, 8);
        dbBTreeIndex::insert(db(), tree, e, nullptr);
    }
    dbBTreeIndex::drop(db(), tree);
    // Unlike the purge, drop frees the tree object as well, which brings the count back to the one
    // taken before create.
    EXPECT_EQ(liveObjects(), before);
    ASSERT_TRUE(db().commit());
    EXPECT_EQ(db().checkAllocation(), "");
    EXPECT_LE(db().workingRoot().usedSize(), usedAfterBuild);
}

// --- Randomized comparison with a model --------------------------------------------

// The model: keys in order, each with its records in descending oid order (the
// order the tree keeps equal keys in).
struct Model {
    // The comparison is a function pointer, so one model type serves every key kind. Keys that
    // compare equal share one deque, and the map keeps the bytes of whichever came first.
    std::map<std::string, std::deque<oid_t>, bool (*)(const std::string&, const std::string&)> entries;
    // Counts records, not distinct keys, to match the number of entries the checker reports.
    size_t size = 0;
    explicit Model(bool (*less)(const std::string&, const std::string&)) : entries(less) {}

    void insert(const std::string& key, oid_t oid) {
        std::deque<oid_t>& oids = entries[key];
        // With std::greater this finds the first smaller oid and inserts before it: 10 put into
        // {12, 9} gives {12, 10, 9}.
        oids.insert(std::upper_bound(oids.begin(), oids.end(), oid, std::greater<oid_t>()), oid);
        size++;
    }
    bool remove(const std::string& key, oid_t oid) {
        auto it = entries.find(key);
        if (it == entries.end()) return false;
        auto at = std::find(it->second.begin(), it->second.end(), oid);
        if (at == it->second.end()) return false;
        it->second.erase(at);
        // A key without records is taken out of the map, so the model holds no trace of it, just
        // as the tree should not.
        if (it->second.empty()) entries.erase(it);
        size--;
        return true;
    }
    // Ascending result of a range; null bounds are open.
    std::vector<oid_t> range(const std::string* low, bool lowInclusive, const std::string* high,
                             bool highInclusive) const {
        std::vector<oid_t> out;
        auto less = entries.key_comp();
        for (auto& [k, oids] : entries) {
            // Skips keys below the bound, and with an exclusive bound also those equal to it: once
            // k is not less than low, "low is not less than k" means equality. A plain scan is
            // used so the model shares no search logic with the tree.
            if (low && (less(k, *low) || (!lowInclusive && !less(*low, k)))) continue;
            if (high && (less(*high, k) || (!highInclusive && !less(k, *high)))) continue;
            out.insert(out.end(), oids.begin(), oids.end());
        }
        return out;
    }
};

struct RandomCase {
    const char* name;
    uint32_t type;
    uint32_t keySize;
    bool foldCase;
    dbKeyCompare compare;
    int steps;
};

// Raw keys ordered by their first 4 bytes read big-endian, descending: a
// comparison unlike the byte-wise default.
int reverseFirstWord(const void* a, const void* b, size_t) {
    auto* x = static_cast<const uint8_t*>(a);
    auto* y = static_cast<const uint8_t*>(b);
    uint32_t u = (x[0] << 24) | (x[1] << 16) | (x[2] << 8) | x[3];
    uint32_t v = (y[0] << 24) | (y[1] << 16) | (y[2] << 8) | y[3];
    // The larger word sorts first: 5 against 3 gives -1. Bytes from the fifth on are ignored, so
    // keys with different bytes can compare equal.
    return u < v ? 1 : (u > v ? -1 : 0);
}

class BTreeRandomTest : public BTreeTest, public ::testing::WithParamInterface<RandomCase> {};

TEST_P(BTreeRandomTest, MatchesAnOrderedModelAfterEveryStep) {
    const RandomCase& rc = GetParam();
    const bool isString = rc.type == ftString;
    // Adding foldCase gives the two string cases different sequences. The seed is fixed and shown
    // in the trace, so a failure can be repeated.
    const uint32_t seed = 20261222u + rc.type * 31 + rc.foldCase;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);

    // The comparison must be a plain function pointer, and only a lambda without captures converts
    // to one. It therefore reaches the test parameter through this static pointer, which must be
    // set before the model compares any keys.
    static const RandomCase* current;
    current = &rc;
    auto less = +[](const std::string& a, const std::string& b) {
        dbBTreeKeyKind kind(current->type, current->keySize, current->compare);
        return kind.compare(reinterpret_cast<const uint8_t*>(a.data()), uint32_t(a.size()),
                            reinterpret_cast<const uint8_t*>(b.data()), uint32_t(b.size())) < 0;
    };
    Model model(less);

    // Keys: integers from a small range (many duplicates); raw keys of
    // keySize bytes (few per page, so the tree grows tall); strings of 0 to
    // 1,100 characters (a few dozen per page at most) in mixed case.
    auto randomKey = [&]() -> std::string {
        // Gives -30 to 30, only 61 keys for thousands of entries, so long runs of equal keys build
        // up.
        if (rc.type == ftInt4) return le32(uint32_t(int32_t(rng() % 61) - 30));
        if (rc.type == ftRawBinary) {
            std::string k(rc.keySize, '\0');
            uint32_t v = rng() % 400;
            // The value goes big-endian into the word the comparison reads: 300 becomes the bytes
            // 0, 0, 1, 44. The random tail makes equal keys differ in their bytes.
            k[2] = char(v >> 8);
            k[3] = char(v);
            for (uint32_t i = 4; i < rc.keySize; i++) k[i] = char(rng());  // ignored by the comparison
            k[0] = k[1] = 0;
            return k;
        }
        // 200 texts, each drawn with random case: equal keys for a
        // case-insensitive tree, mostly distinct ones otherwise.
        uint32_t v = rng() % 200;
        // For v = 7 the length is 1 + 55433 % 1100 = 434; for v = 4 it is 4, and for v = 24 it is
        // 0, the empty string. Short and long keys thus share pages, and splits have to go by
        // bytes rather than by count.
        uint32_t length = v % 5 < 3 ? 1 + (v * 7919) % 1100 : v % 12;
        std::string s;
        for (uint32_t i = 0; i < length; i++) {
            // The letter depends only on v and i, so two draws of the same v differ in case alone.
            // A folding tree must treat them as one key.
            char c = "abc"[(v * 31 + i * i) % 3];
            s += rng() % 2 ? char(std::toupper(c)) : c;
        }
        // The terminating zero becomes part of the std::string, because the tree's string keys
        // count it in their length.
        return std::string(s.c_str(), s.size() + 1);
    };
    auto modelKey = [&](std::string k) {
        // Works on the by-value copy. The caller keeps the original spelling for the record and
        // for the search bounds, which the tree has to fold itself.
        if (rc.foldCase) dbBTreeFoldCase(reinterpret_cast<uint8_t*>(k.data()), uint32_t(k.size()));
        return k;
    };

    oid_t tree = dbBTreeIndex::create(db(), rc.type, rc.keySize, rc.foldCase);
    // Live entries: (key as stored in the record or entry, record oid).
    std::vector<std::pair<std::string, oid_t>> live;
    oid_t nextOid = 5000;
    uint32_t keyOffset = isString ? 16 : 12;

    // An ASSERT in here returns from the lambda only, so the loop tests HasFatalFailure after each
    // call. The model is assumed to be up to date with the tree when this runs.
    auto verify = [&](int step) {
        dbBTreeStats stats;
        std::string fault = dbBTreeIndex::check(db(), tree, rc.compare, &stats);
        ASSERT_EQ(fault, "") << "step " << step;
        ASSERT_EQ(stats.entries, model.size) << "step " << step;
        std::vector<oid_t> expected = model.range(nullptr, false, nullptr, false);
        ASSERT_EQ(all(tree), expected) << "step " << step;
        // The entries with their keys: the same records, keys in order.
        std::vector<oid_t> entries;
        std::string previous;
        bool ordered = true;
        dbBTreeIndex::forEachEntry(db(), tree, [&](const uint8_t* key, uint32_t length, oid_t record) {
            const std::string k(reinterpret_cast<const char*>(key), length);
            // The first entry has no predecessor. Equal neighbours are allowed, so only a key that
            // sorts below the previous one counts as disorder.
            ordered = ordered && (entries.empty() || !less(k, previous));
            previous = k;
            entries.push_back(record);
        });
        ASSERT_EQ(entries, expected) << "step " << step;
        ASSERT_TRUE(ordered) << "step " << step;
        // One random range both ways.
        std::string a = randomKey(), b = randomKey();
        std::string la = modelKey(a), lb = modelKey(b);
        // Ordered by the model's folded keys, and both pairs are swapped together so that the tree
        // and the model get the same range.
        if (less(lb, la)) {
            std::swap(a, b);
            std::swap(la, lb);
        }
        bool li = rng() % 2, hi = rng() % 2;
        bool openLow = rng() % 8 == 0, openHigh = rng() % 8 == 0;
        // The model gets folded bounds and the tree the unfolded ones, so the case-insensitive run
        // also tests folding in the search.
        expected = model.range(openLow ? nullptr : &la, li, openHigh ? nullptr : &lb, hi);
        const void* low = openLow ? nullptr : a.data();
        const void* high = openHigh ? nullptr : b.data();
        std::vector<oid_t> up = range(tree, low, li, high, hi, true, rc.compare);
        ASSERT_EQ(up, expected) << "step " << step;
        std::vector<oid_t> down = range(tree, low, li, high, hi, false, rc.compare);
        std::reverse(down.begin(), down.end());
        ASSERT_EQ(down, expected) << "step " << step;
    };

    for (int step = 0; step < rc.steps; step++) {
        // Grow for the first half, then shrink with the same odds reversed.
        bool growing = step < rc.steps / 2;
        // An empty list forces an insert, so the removal branch always has something to pick. At
        // 70 against 30 the tree gains about 0.4 entries per step in the first half and loses as
        // many in the second.
        bool insert = live.empty() || (rng() % 100 < (growing ? 70u : 30u));
        if (insert) {
            std::string key = randomKey();
            oid_t oid;
            if (isString) {
                // makeRecord adds its own terminating zero, so the one included by randomKey is
                // cut off first.
                std::string text = key.substr(0, key.size() - 1);
                oid = makeRecord(le32(0), &text);
                dbBTreeIndex::insert(db(), tree, oid, keyOffset, rc.compare);
            } else {
                oid = makeRecord(key);
                // Fixed keys enter by either route, read from the record or given as a ready
                // entry. Removal goes by record in both cases, so the two routes must store
                // identical keys.
                if (rng() % 2)
                    dbBTreeIndex::insert(db(), tree, oid, keyOffset, rc.compare);
                else {
                    dbBTreeEntry e;
                    e.oid = oid;
                    e.setFixed(key.data(), uint32_t(key.size()));
                    dbBTreeIndex::insert(db(), tree, e, rc.compare);
                }
            }
            nextOid++;
            model.insert(modelKey(key), oid);
            live.emplace_back(key, oid);
        } else {
            size_t i = rng() % live.size();
            // The pair is copied out, because the next statement overwrites its slot with the last
            // element. Order in live does not matter, so that is cheaper than erasing from the
            // middle.
            auto [key, oid] = live[i];
            live[i] = live.back();
            live.pop_back();
            // The key is taken from the record, which is why records stay in the database after
            // their entry has left the tree.
            ASSERT_TRUE(dbBTreeIndex::remove(db(), tree, oid, keyOffset, rc.compare)) << "step " << step;
            ASSERT_TRUE(model.remove(modelKey(key), oid));
            // The same pair again is not there any more.
            ASSERT_FALSE(dbBTreeIndex::remove(db(), tree, oid, keyOffset, rc.compare));
        }
        verify(step);
        if (HasFatalFailure()) return;
        // The halfway step comes close to the peak size, so this is where a tree too small to have
        // inner pages would show.
        if (step == rc.steps / 2) {
            dbBTreeStats stats;
            dbBTreeIndex::check(db(), tree, rc.compare, &stats);
            RecordProperty("height", int(stats.height));
            EXPECT_GE(stats.height, 2u) << "the test should grow the tree past one level";
        }
    }
    ASSERT_TRUE(db().commit());
    // After the commit the database is closed and opened anew, so the last verification tests what
    // reached the disk and not what the pool still held.
    reopen();
    verify(rc.steps);
    EXPECT_EQ(db().checkAllocation(), "");
}

// Reads and writes that fail half way through changes: each failure throws,
// releases every pin (a pool of 16 frames would run out otherwise), and after
// a rollback the tree is the committed one.
TEST_F(BTreeTest, IoFailuresReleasePinsAndRollbackRestoresTheCommittedTree) {
    open(16);
    oid_t tree = dbBTreeIndex::create(db(), ftInt4, 4, false);
    auto lessInt = +[](const std::string& a, const std::string& b) {
        return int32_t(dbGetU32(a.data())) < int32_t(dbGetU32(b.data()));
    };
    Model committed(lessInt);
    std::vector<std::pair<int32_t, oid_t>> live;
    std::mt19937 rng(99);
    oid_t next = 100;
    // 20,000 entries at no more than 1,023 per leaf need at least 20 leaves, more than the 16
    // frames. The pool has to evict and reload pages, which gives the faults below something to
    // hit.
    for (int i = 0; i < 20000; i++) {
        int32_t k = int32_t(rng() % 5000);
        insertInt(tree, k, next);
        committed.insert(le32(uint32_t(k)), next);
        live.emplace_back(k, next++);
    }
    ASSERT_TRUE(db().commit());
    int failures = 0;
    for (int round = 0; round < 60; round++) {
        SCOPED_TRACE(round);
        bool writes = round % 2 == 1;
        uint32_t base = writes ? disk_->writes() : disk_->reads();
        // The counters run on from earlier rounds, so the fault is placed relative to the present
        // count: one of the next eight reads in even rounds, or writes in odd ones.
        disk_->failAt(writes ? dbMemoryDisk::Op::write : dbMemoryDisk::Op::read, base + 1 + rng() % 8, false);
        // Changes go to copies, which replace the committed model only if the whole round
        // succeeds. The oid counter is not set back, so oids from a failed round are not used
        // again.
        Model working = committed;
        auto workingLive = live;
        bool failed = false;
        try {
            for (int i = 0; i < 400; i++) {
                if (rng() % 2) {
                    int32_t k = int32_t(rng() % 5000);
                    insertInt(tree, k, next);
                    working.insert(le32(uint32_t(k)), next);
                    workingLive.emplace_back(k, next++);
                } else {
                    size_t at = rng() % workingLive.size();
                    auto [k, oid] = workingLive[at];
                    workingLive[at] = workingLive.back();
                    workingLive.pop_back();
                    ASSERT_TRUE(removeInt(tree, k, oid));
                    working.remove(le32(uint32_t(k)), oid);
                }
            }
            // Pages are written when the pool evicts them or at commit.
            if (!db().commit()) failed = true;
        } catch (const dbException& e) {
            EXPECT_EQ(e.getErrCode(), errFile);
            failed = true;
        }
        if (HasFatalFailure()) return;
        if (failed) {
            failures++;
            db().rollback();
        } else {
            committed = working;
            live = workingLive;
        }
        // Runs after successful rounds as well. Following a failure it also needs free frames, so
        // a pin left behind would show up within a few rounds.
        ASSERT_EQ(dbBTreeIndex::check(db(), tree, nullptr), "");
        ASSERT_EQ(all(tree), committed.range(nullptr, false, nullptr, false));
    }
    // Without this the test could pass on rounds in which the planned fault was not reached.
    EXPECT_GT(failures, 20);
    EXPECT_EQ(db().checkAllocation(), "");
}

// A crash at any write of a transaction that changes the tree leaves, after
// recovery, either the committed tree before it or the one after its commit,
// never a mix, and a tree that passes the structure check.
TEST(BTreeCrashTest, RecoveryYieldsTheTreeBeforeOrAfterTheCommit) {
    // One database on a disk of its own. Each open starts from a copy of the given image, so a
    // crash in one run leaves the others untouched.
    struct Run {
        std::shared_ptr<dbMemoryDisk> disk;
        std::unique_ptr<dbDatabase> db;
        void open(std::vector<uint8_t> image) {
            disk = std::make_shared<dbMemoryDisk>(std::move(image));
            // With only 16 frames, changed pages are also written by eviction before the commit,
            // so crashes can fall among those writes too.
            db = std::make_unique<dbDatabase>(dbDatabase::dbAllAccess, 16, 4194304, 2048, 1);
            ASSERT_TRUE(db->open(std::make_unique<dbFaultFile>(disk)));
        }
        std::vector<oid_t> walk(oid_t tree) {
            Collector c;
            dbBTreeIndex::traverseAscending(*db, tree, c);
            return c.oids;
        }
    };
    auto entry = [](int32_t key, oid_t oid) {
        dbBTreeEntry e;
        e.oid = oid;
        e.setFixed(&key, 4);
        return e;
    };
    // The committed state: 3,000 entries.
    Run base;
    base.open({});
    oid_t tree = dbBTreeIndex::create(*base.db, ftInt4, 4, false);
    std::vector<std::pair<int32_t, oid_t>> entries;
    for (oid_t i = 0; i < 3000; i++) {
        // 7 and 1000 share no factor, so each key from 0 to 999 occurs exactly three times; key 0,
        // for example, at i = 0, 1000 and 2000.
        dbBTreeEntry e = entry(int32_t(i * 7 % 1000), 100 + i);
        dbBTreeIndex::insert(*base.db, tree, e, nullptr);
        entries.emplace_back(int32_t(i * 7 % 1000), 100 + i);
    }
    ASSERT_TRUE(base.db->commit());
    std::vector<oid_t> before = base.walk(tree);
    base.db->close();
    const std::vector<uint8_t> image = base.disk->bytes();

    // The transaction: remove two thirds, insert new ones, commit.
    auto workload = [&](dbDatabase& db) {
        for (size_t i = 0; i < entries.size(); i++)
            if (i % 3 != 0) {
                dbBTreeEntry e = entry(entries[i].first, entries[i].second);
                dbBTreeIndex::remove(db, tree, e, nullptr);
            }
        for (oid_t i = 0; i < 1500; i++) {
            dbBTreeEntry e = entry(int32_t(i % 50), 9000 + i);
            dbBTreeIndex::insert(db, tree, e, nullptr);
        }
        // The result is not examined: in a crash run the commit may fail, and only the tree found
        // after recovery decides.
        db.commit();
    };
    Run clean;
    clean.open(image);
    uint32_t startWrites = clean.disk->writes();
    workload(*clean.db);
    std::vector<oid_t> after = clean.walk(tree);
    // Writes made while opening are subtracted, and the count is taken before close, so it covers
    // the workload alone.
    const uint32_t writes = clean.disk->writes() - startWrites;
    clean.db->close();
    ASSERT_GT(writes, 3u);

    int sawBefore = 0, sawAfter = 0;
    // Spreads about 30 crash points over the workload: with 100 writes the step is 3 and n runs 1,
    // 4, 7 up to 100. With fewer than 60 writes each one is tried.
    for (uint32_t n = 1; n <= writes; n += std::max(1u, writes / 30)) {
        for (int mode = 0; mode < 4; mode++) {
            // The two bits of mode give all four combinations; mode 2, for example, is an untorn
            // write with the unflushed ones kept.
            bool torn = mode & 1, keepUnflushed = mode & 2;
            SCOPED_TRACE("crash after write " + std::to_string(n) + (torn ? ", torn" : "") +
                         (keepUnflushed ? ", unflushed writes kept" : ""));
            Run run;
            run.open(image);
            // Counted from the writes this run has already made while opening, to match how the
            // clean run was measured.
            run.disk->crashAfterWrite(run.disk->writes() + n, torn, keepUnflushed);
            try {
                workload(*run.db);
            } catch (const dbException&) {
            }
            // The image is taken before the database object is destroyed, so nothing done during
            // its destruction can affect what recovery finds.
            std::vector<uint8_t> surviving = run.disk->survivingImage();
            run.db.reset();
            Run reopened;
            reopened.open(surviving);
            // Opening the surviving image performs the recovery, so the structure is checked
            // before the walk relies on it.
            ASSERT_EQ(dbBTreeIndex::check(*reopened.db, tree, nullptr), "");
            std::vector<oid_t> now = reopened.walk(tree);
            ASSERT_TRUE(now == before || now == after);
            (now == before ? sawBefore : sawAfter)++;
        }
    }
    // Both outcomes must occur. Seeing only one would mean that the crash points all fell on the
    // same side of the commit.
    EXPECT_GT(sawBefore, 0);
    EXPECT_GT(sawAfter, 0);
}

// The raw case uses keys of 400 bytes so that few fit in a page and the tree splits early. Each
// name becomes part of a test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, BTreeRandomTest,
    ::testing::Values(RandomCase{"int4", ftInt4, 4, false, nullptr, 6000},
                      RandomCase{"raw", ftRawBinary, 400, false, reverseFirstWord, 3000},
                      RandomCase{"string", ftString, 8, false, nullptr, 3000},
                      RandomCase{"stringFoldCase", ftString, 8, true, nullptr, 3000}),
    [](const ::testing::TestParamInfo<RandomCase>& info) { return std::string(info.param.name); });

}  // namespace
