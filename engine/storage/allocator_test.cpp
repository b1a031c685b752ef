#include "engine/storage/test_support.h"

using namespace storage_test;

namespace {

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

}  // namespace
