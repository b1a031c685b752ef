#include <algorithm>
#include <iterator>
#include <set>

#include "engine/storage/test_support.h"

using namespace storage_test;

namespace {

constexpr uint32_t roundUp(uint32_t v, uint32_t m) { return (v + m - 1) / m * m; }

// In the small test file the layout ends at 32,768 and the Metatable row takes
// the next 1,024 bytes.
constexpr uint32_t firstFree = 33792;

TEST(Allocation, SizesModesAndCursor) {
    struct Case {
        uint32_t size;
        uint32_t expectedSpan;  // distance to the next record-mode allocation
        bool pageAligned;
    } cases[] = {
        {1, 64, false},
        {64, 64, false},
        {65, 128, false},
        {8193, 8256, false},
        {8192, 0, true},
        {3 * 8192, 0, true},
    };
    for (const Case& c : cases) {
        auto disk = std::make_shared<dbMemoryDisk>();
        auto db = openOn(disk);
        ASSERT_TRUE(db);
        const uint32_t a = db->allocateSpace(c.size);
        if (c.pageAligned) {
            EXPECT_EQ(a % dbPageSize, 0u) << c.size;
            EXPECT_GE(a, firstFree) << c.size;
        } else {
            EXPECT_EQ(a, firstFree) << c.size;
            EXPECT_EQ(db->allocateSpace(1) - a, c.expectedSpan) << c.size;
        }
        db->rollback();
    }
}

TEST(Allocation, SpaceFreedBehindTheCursorIsFoundAgain) {
    auto disk = std::make_shared<dbMemoryDisk>();
    auto db = openOn(disk);
    ASSERT_TRUE(db);
    const uint32_t a = db->allocateSpace(1000);
    const uint32_t b = db->allocateSpace(1000);
    EXPECT_EQ(b, a + 1024);
    db->freeSpace(a, 1000);
    EXPECT_EQ(db->allocateSpace(1000), a);
    // Whole pages freed behind the page cursor, likewise.
    const uint32_t p = db->allocateSpace(2 * dbPageSize);
    db->allocateSpace(dbPageSize);
    db->freeSpace(p, 2 * dbPageSize);
    EXPECT_EQ(db->allocateSpace(2 * dbPageSize), p);
}

TEST(Allocation, SmallRequestTakesTheFirstLongestRunOfAByte) {
    auto disk = std::make_shared<dbMemoryDisk>();
    auto db = openOn(disk);
    ASSERT_TRUE(db);
    // Eight single quanta fill one bitmap byte; free bits 0, 4, 5, 6 of it.
    std::vector<uint32_t> q;
    for (int i = 0; i < 16; ++i) q.push_back(db->allocateSpace(64));
    ASSERT_EQ(q[0] % 512, 0u) << "starts on a bitmap byte";
    for (int bit : {0, 4, 5, 6}) db->freeSpace(q[bit], 64);
    // Three quanta: the low run (bit 0) is too short, the run at bit 4 fits.
    EXPECT_EQ(db->allocateSpace(192), q[4]);
    EXPECT_EQ(db->checkAllocation().find("bitmap marks"), 0u) << "space of freed quanta is not owned by objects";
}

TEST(Allocation, GrowthAddsBitmapPages) {
    auto disk = std::make_shared<dbMemoryDisk>();
    auto db = openOn(disk);
    ASSERT_TRUE(db);
    const uint32_t size = 5 * 1024 * 1024 + 64;  // record mode: not a whole number of pages
    auto prefix = objectBytes(4096, 1);
    const oid_t oid = createSparseObject(*db, size, prefix);
    // The free run at the end of the only bitmap page (quanta 528 to 65,535)
    // starts the object; the rest (16,913 quanta) lies in the new range, which
    // gets ceil(5 MB / (4 MB - 8 KB)) = 2 new bitmap pages right after it, at
    // the next multiple of 128 quanta.
    const uint32_t B = (65536 + 17024) * 64;
    EXPECT_EQ(db->getPosition(oid), firstFree);
    EXPECT_EQ(db->workingRoot().bitmapEndOid(), 5u);
    EXPECT_EQ(db->getEntry(3), B | oiPageObject | oiModified);
    EXPECT_EQ(db->getEntry(4), (B + 8192) | oiPageObject | oiModified);
    // The file ends after the new bitmap pages and the working copy of the first
    // bitmap page, which had to be copied to mark the object's first part.
    EXPECT_EQ(db->getPosition(dbBitmapOid), B + 2 * 8192);
    EXPECT_EQ(db->workingRoot().usedSize(), B + 3 * 8192);
    ASSERT_TRUE(db->commit());
    EXPECT_EQ(db->checkAllocation(), "");
    db->close();
    db = openOn(disk);
    ASSERT_TRUE(db);
    EXPECT_EQ(readPrefix(*db, oid, 4096), (dbPutU32(prefix.data(), size), prefix));
    EXPECT_EQ(db->checkAllocation(), "");
}

TEST(Allocation, NoBitmapPageLeftReportsOutOfMemory) {
    auto disk = std::make_shared<dbMemoryDisk>();
    auto db = openOn(disk);
    ASSERT_TRUE(db);
    // A state with all 1,024 bitmap pages, every one full.
    const oid_t full = db->newPageObject();
    {
        dbWriteView view;
        std::memset(db->rowForWrite(full, view), 0xFF, dbPageSize);
    }
    const uint32_t fullPage = db->getEntry(full);
    for (oid_t p = dbBitmapOid; p < dbFirstUserOid; ++p) db->setEntry(p, fullPage);
    db->workingRoot().setBitmapEndOid(dbFirstUserOid);
    testing::internal::CaptureStderr();
    try {
        db->allocateSpace(100);
        FAIL() << "no error";
    } catch (const dbException& e) {
        EXPECT_EQ(e.getErrCode(), errOutOfMemory);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Not enough memory: failed to allocate 128 bytes\n");
    EXPECT_TRUE(db->isTransactionBroken());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(db->commit()) << "a broken transaction is rolled back";
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(db->workingRoot().bitmapEndOid(), 3u);
    EXPECT_EQ(db->checkAllocation(), "");
}

TEST(ObjectIndex, OidsAreReusedLastFreedFirstAndTheIndexDoubles) {
    auto disk = std::make_shared<dbMemoryDisk>();
    auto db = openOn(disk);
    ASSERT_TRUE(db);
    const oid_t a = db->newOid();
    EXPECT_EQ(a, dbFirstUserOid);
    const oid_t b = db->newOid();
    db->setEntry(a, db->allocateSpace(64) | oiModified);
    db->setEntry(b, db->allocateSpace(64) | oiModified);
    db->freeSpace(db->getPosition(a), 64);
    db->freeSpace(db->getPosition(b), 64);
    db->releaseOid(a);
    db->releaseOid(b);
    EXPECT_EQ(db->newOid(), b);
    EXPECT_EQ(db->newOid(), a);
    // The 2,048-entry index doubles when it is full.
    std::vector<std::pair<oid_t, std::vector<uint8_t>>> objects;
    while (db->workingRoot().oidLimit() < 2048) {
        auto bytes = objectBytes(24, uint32_t(objects.size()));
        objects.emplace_back(createObject(*db, bytes), bytes);
    }
    EXPECT_EQ(db->workingRoot().indexCapacity(), 2048u);
    auto bytes = objectBytes(24, 9999);
    objects.emplace_back(createObject(*db, bytes), bytes);
    EXPECT_EQ(objects.back().first, 2048u);
    EXPECT_EQ(db->workingRoot().indexCapacity(), 4096u);
    ASSERT_TRUE(db->commit());
    EXPECT_EQ(db->checkAllocation(), "");
    db->close();
    db = openOn(disk);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->workingRoot().indexCapacity(), 4096u);
    for (auto& [oid, bytes] : objects) ASSERT_EQ(readObject(*db, oid), bytes) << oid;
    EXPECT_EQ(db->checkAllocation(), "");
}

TEST(ObjectIndex, CopyOnWriteKeepsCommittedObjectsUntilCommit) {
    auto disk = std::make_shared<dbMemoryDisk>();
    auto db = openOn(disk);
    ASSERT_TRUE(db);
    auto v1 = objectBytes(300, 1);
    const oid_t oid = createObject(*db, v1);
    ASSERT_TRUE(db->commit());
    const uint32_t committed = db->getPosition(oid);
    {
        dbWriteView view;
        uint8_t* p = db->rowForWrite(oid, view);
        EXPECT_NE(db->getPosition(oid), committed) << "first change copies";
        EXPECT_EQ(dbGetU32(p), 300u);
        p[20] = 0x5A;
    }
    const uint32_t copy = db->getPosition(oid);
    {
        dbWriteView view;
        db->rowForWrite(oid, view)[21] = 0x5B;
        EXPECT_EQ(db->getPosition(oid), copy) << "later changes use the copy";
        // A new size within the same 64-byte multiple keeps the place and the larger size.
        uint8_t* p = db->rowForWrite(oid, 310, view);
        EXPECT_EQ(db->getPosition(oid), copy);
        EXPECT_EQ(dbGetU32(p), 310u);
        p = db->rowForWrite(oid, 200, view);
        EXPECT_EQ(dbGetU32(p), 310u) << "shrinking keeps the larger size";
        EXPECT_EQ(db->getPosition(oid), copy);
        p = db->rowForWrite(oid, 500, view);
        EXPECT_NE(db->getPosition(oid), copy) << "growing past the quanta moves it";
        EXPECT_EQ(dbGetU32(p), 500u);
    }
    // The committed bytes are untouched until commit.
    {
        dbPagePin pin(&db->pool(), committed & ~dbPageMask, false);
        EXPECT_TRUE(std::equal(v1.begin(), v1.end(), pin.page() + (committed & dbPageMask)));
    }
    ASSERT_TRUE(db->commit());
    EXPECT_EQ(db->checkAllocation(), "");
    // The committed copy's space is free again.
    EXPECT_EQ(db->allocateSpace(300), committed);
}

TEST(ObjectIndex, PageObjectsAreWholePagesCopiedOnWrite) {
    auto disk = std::make_shared<dbMemoryDisk>();
    auto db = openOn(disk);
    ASSERT_TRUE(db);
    const oid_t page = db->newPageObject();
    EXPECT_EQ(db->getPosition(page) % dbPageSize, 0u);
    {
        dbWriteView view;
        std::memset(db->rowForWrite(page, view), 0x11, dbPageSize);
    }
    ASSERT_TRUE(db->commit());
    const uint32_t committed = db->getPosition(page);
    {
        dbWriteView view;
        uint8_t* p = db->rowForWrite(page, view);
        EXPECT_TRUE(view.inPlace());
        EXPECT_EQ(p[8191], 0x11) << "the copy has the committed contents";
        p[0] = 0x22;
    }
    EXPECT_NE(db->getPosition(page), committed);
    dbReadView view;
    db->rowForRead(page, view);
    EXPECT_EQ(view.size(), dbPageSize);
    EXPECT_TRUE(view.inPlace());
    EXPECT_EQ(view.get()[0], 0x22);
    view.reset();
    ASSERT_TRUE(db->commit());
    EXPECT_EQ(db->checkAllocation(), "");
    db->releasePageObject(page);
    ASSERT_TRUE(db->commit());
    EXPECT_TRUE(db->getEntry(page) & oiFree);
    EXPECT_EQ(db->checkAllocation(), "");
}

// The only free space is one page at the end of the bitmap. A small request
// takes its start; marking it needs a copy of the (committed) bitmap page,
// which finds no whole page left and makes the file grow from inside the small
// request. The copy must not land on the small request, whose bits are not set yet.
TEST(Allocation, GrowthInsideAnAllocationDoesNotReuseItsSpace) {
    auto disk = std::make_shared<dbMemoryDisk>();
    auto db = openOn(disk);
    ASSERT_TRUE(db);
    {
        // Test fixture: every quantum but the last 128 of the first bitmap page in use.
        dbPagePin bitmap(&db->pool(), db->getPosition(dbBitmapOid), true);
        std::memset(bitmap.page(), 0xFF, dbPageSize - 16);
    }
    const uint32_t tail = dbBytesPerBitmapPage - dbPageSize;
    const uint32_t small = db->allocateSpace(100);
    EXPECT_EQ(small, tail);
    const uint32_t copy = db->getPosition(dbBitmapOid);
    EXPECT_TRUE(copy >= small + 128 || copy + dbPageSize <= small) << "bitmap copy at " << copy;
    EXPECT_GT(db->workingRoot().bitmapEndOid(), 3u);
    db->rollback();
}

// Records of two tables allocated in turn, with unplaced records and page
// objects in between: each table's records fill pages of their own, densely.
TEST(Placement, EachTablesRecordsFillPagesOfTheirOwn) {
    auto disk = std::make_shared<dbMemoryDisk>();
    auto db = openOn(disk);
    ASSERT_TRUE(db);
    constexpr oid_t tableA = 5001, tableB = 5002;
    std::map<oid_t, std::set<uint32_t>> pages;  // table (0: unplaced, 1: page objects) -> pages
    oid_t lastA = 0, lastB = 0;
    auto pagesOf = [&](oid_t x) {
        const uint32_t pos = db->getPosition(x);
        const uint32_t size = (db->getEntry(x) & oiPageObject) ? dbPageSize : dbGetU32(readPrefix(*db, x, 4).data());
        std::set<uint32_t> out;
        for (uint32_t p = pos / dbPageSize; p <= (pos + size - 1) / dbPageSize; ++p) out.insert(p);
        return out;
    };
    std::map<oid_t, oid_t> tableOf;
    std::vector<oid_t> idsA;
    for (uint32_t i = 0; i < 200; ++i) {
        lastA = createObject(*db, objectBytes(300, i), {tableA, lastA});
        idsA.push_back(lastA);
        lastB = createObject(*db, objectBytes(200, i), {tableB, lastB});
        tableOf[lastA] = tableA;
        tableOf[lastB] = tableB;
        tableOf[createObject(*db, objectBytes(100, i))] = 0;
        if (i % 10 == 0) tableOf[db->newPageObject()] = 1;
    }
    ASSERT_TRUE(db->commit());
    for (auto& [x, table] : tableOf) {
        for (uint32_t p : pagesOf(x)) pages[table].insert(p);
    }
    auto shared = [&](oid_t a, oid_t b) {
        std::vector<uint32_t> both;
        std::set_intersection(pages[a].begin(), pages[a].end(), pages[b].begin(), pages[b].end(),
                              std::back_inserter(both));
        return both.size();
    };
    EXPECT_EQ(shared(tableA, tableB), 0u);
    EXPECT_EQ(shared(tableA, 1), 0u);
    EXPECT_EQ(shared(tableB, 1), 0u);
    // Unplaced records take only the room a table's records left at the end of
    // a used-up extent (four extents: 1, 2, 4 and 8 pages).
    EXPECT_LE(shared(tableA, 0), 3u);
    EXPECT_EQ(shared(tableB, 0), 0u) << "256-byte records leave no room";
    // 200 records of 320 bytes are 7.8 pages; of 256 bytes, 6.25.
    EXPECT_LE(pages[tableA].size(), 9u);
    EXPECT_LE(pages[tableB].size(), 7u);
    EXPECT_EQ(db->checkAllocation(), "");

    // A copy goes into its own page when that has room: the space of a record
    // deleted there, free since the commit.
    const oid_t victim = idsA[100], neighbour = idsA[101];
    ASSERT_EQ(db->getPosition(victim) / dbPageSize, db->getPosition(neighbour) / dbPageSize);
    const uint32_t hole = db->getPosition(victim);
    deleteObject(*db, victim);
    ASSERT_TRUE(db->commit());
    {
        dbWriteView view;
        db->rowForWrite(neighbour, view, tableA);
    }
    EXPECT_EQ(db->getPosition(neighbour), hole);
    // Space freed in the table's current extent is taken by its next record.
    const oid_t fresh = createObject(*db, objectBytes(300, 7), {tableA, lastA});
    const uint32_t freed = db->getPosition(fresh);
    deleteObject(*db, fresh);
    EXPECT_EQ(db->getPosition(createObject(*db, objectBytes(300, 8), {tableA, lastA})), freed);
    ASSERT_TRUE(db->commit());
    EXPECT_EQ(db->checkAllocation(), "");
}

// Free space in single pages and one run of 16: a table's extents take the
// single pages first and leave the run whole for an object that needs it.
TEST(Placement, ExtentsTakeFreePagesInOrderAndLeaveLongRunsWhole) {
    auto disk = std::make_shared<dbMemoryDisk>();
    auto db = openOn(disk);
    ASSERT_TRUE(db);
    std::vector<oid_t> pages;
    std::vector<uint32_t> at;
    for (int i = 0; i < 40; ++i) pages.push_back(db->newPageObject());
    ASSERT_TRUE(db->commit());
    for (oid_t x : pages) at.push_back(db->getPosition(x) / dbPageSize);
    const uint32_t run = at[20] * dbPageSize;
    for (int i = 0; i < 16; ++i) ASSERT_EQ(at[20 + i], at[20] + i);
    for (int i = 0; i < 40; ++i) {
        if (i == 1 || i == 3 || i == 5 || (i >= 20 && i < 36)) db->releasePageObject(pages[i]);
    }
    ASSERT_TRUE(db->commit());
    // 25 records of 320 bytes fill a page.
    oid_t last = 0;
    std::set<uint32_t> used;
    for (uint32_t i = 0; i < 75; ++i) {
        last = createObject(*db, objectBytes(300, i), {5001, last});
        used.insert(db->getPosition(last) / dbPageSize);
    }
    // Pages 1, 3 and 5 of the 40 are free, and so is the page of the bitmap
    // copy the last commit replaced: three of them take the records.
    EXPECT_EQ(used.size(), 3u);
    EXPECT_LT(*used.rbegin(), at[20]) << "no record in the run";
    const uint32_t size = db->workingRoot().usedSize();
    EXPECT_EQ(db->allocateSpace(16 * dbPageSize), run);
    EXPECT_EQ(db->workingRoot().usedSize(), size);
}

// A table's extent holds whole pages that no record has taken yet; commit gives
// them back, so page objects take them before any page past them.
TEST(Placement, CommitGivesBackTheUnusedPagesOfAnExtent) {
    auto disk = std::make_shared<dbMemoryDisk>();
    auto db = openOn(disk);
    ASSERT_TRUE(db);
    oid_t last = 0;
    // 25 records fill the first extent (one page), 15 the first page of the second (two pages).
    for (uint32_t i = 0; i < 40; ++i) last = createObject(*db, objectBytes(300, i), {5001, last});
    const uint32_t unused = roundUp(db->getPosition(last) + 320, dbPageSize);
    auto taken = [&] {
        for (oid_t x = 1; x < db->workingRoot().oidLimit(); ++x) {
            if (!(db->getEntry(x) & oiFree) && db->getPosition(x) == unused) return true;
        }
        return false;
    };
    EXPECT_GT(db->getPosition(db->newPageObject()), unused) << "held for the table";
    EXPECT_FALSE(taken());
    ASSERT_TRUE(db->commit());
    // Two page objects: the first takes the page the commit freed (the old
    // bitmap copy); the copy of the bitmap page they change needs one more.
    db->newPageObject();
    db->newPageObject();
    EXPECT_TRUE(taken());
    ASSERT_TRUE(db->commit());
    EXPECT_EQ(db->checkAllocation(), "");
}

}  // namespace
