#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/storage/objectreader.h"
#include "engine/storage/test_support.h"

using namespace storage_test;

namespace {

// A table row (a record of the Metatable, 48 bytes of fixed part) and one
// record of that table, chained the way the record layer chains them.
struct Chain {
    oid_t tableRow;
    oid_t record;
};

Chain makeChain(dbDatabase& db) {
    Chain c;
    std::vector<uint8_t> row(48, 0);
    dbPutU32(row.data(), 48);
    c.tableRow = createObject(db, row);
    std::vector<uint8_t> record = objectBytes(64, 3);
    dbPutU32(&record[4], 0);
    dbPutU32(&record[8], 0);
    c.record = createObject(db, record);
    {
        dbWriteView view;
        uint8_t* r = db.rowForWrite(c.tableRow, view);
        dbPutU32(r + 40, c.record);  // firstRow
        dbPutU32(r + 44, c.record);  // lastRow
    }
    {
        dbWriteView view;
        uint8_t* meta = db.rowForWrite(dbMetatableOid, view);
        dbPutU32(meta + 40, c.tableRow);
        dbPutU32(meta + 44, c.tableRow);
    }
    return c;
}

// Appending writes the next link of the committed last record in place.
void appendUncommitted(dbDatabase& db, const Chain& c) {
    const oid_t added = createObject(db, objectBytes(64, 4));
    dbInPlaceObject last = db.modifyInPlace(c.record);
    dbPutU32(last.get() + 4, added);
}

uint32_t nextOf(dbDatabase& db, oid_t oid) { return dbGetU32(readObject(db, oid).data() + 4); }

TEST(Recovery, RollbackRepairsTheLinkWrittenInPlace) {
    auto disk = std::make_shared<dbMemoryDisk>();
    auto db = openOn(disk);
    ASSERT_TRUE(db);
    const Chain c = makeChain(*db);
    ASSERT_TRUE(db->commit());
    appendUncommitted(*db, c);
    EXPECT_NE(nextOf(*db, c.record), 0u);
    db->rollback();
    EXPECT_EQ(nextOf(*db, c.record), 0u);
}

TEST(Recovery, OpenAfterACrashRebuildsTheWorkingStateAndRepairsChains) {
    auto disk = std::make_shared<dbMemoryDisk>();
    auto db = openOn(disk);
    ASSERT_TRUE(db);
    const Chain c = makeChain(*db);
    const auto kept = objectBytes(900, 8);
    const oid_t keptOid = createObject(*db, kept);
    ASSERT_TRUE(db->commit());
    const uint32_t limit = db->committedRoot().oidLimit();
    appendUncommitted(*db, c);
    rewriteObject(*db, keptOid, objectBytes(900, 9));
    for (int i = 0; i < 10; ++i) createObject(*db, objectBytes(3000, 20 + i));
    db->pool().flush();  // everything reaches the file, but nothing is committed
    auto crashed = std::make_shared<dbMemoryDisk>(disk->bytes());
    auto recovered = openOn(crashed);
    ASSERT_TRUE(recovered);
    EXPECT_EQ(recovered->headerField(4), 1u) << "dirtyMark";
    EXPECT_EQ(recovered->workingRoot().oidLimit(), limit);
    EXPECT_EQ(readObject(*recovered, keptOid), kept);
    EXPECT_EQ(nextOf(*recovered, c.record), 0u);
    EXPECT_EQ(recovered->checkAllocation(), "");
    recovered->close();
    // The close flushed the repaired link before it said that nothing
    // uncommitted is on the file; the working index copy is left to the next
    // writer, and a reader reads the committed state as it is.
    EXPECT_EQ(crashed->bytes()[4], 2) << "dirtyMark";
    auto reader = openOn(crashed, {}, dbDatabase::dbReadOnly);
    ASSERT_TRUE(reader);
    reader->beginTransaction(lmRead);
    EXPECT_EQ(nextOf(*reader, c.record), 0u);
    EXPECT_EQ(readObject(*reader, keptOid), kept);
}

TEST(Commit, TouchesOnlyTheIndexPagesThatChanged) {
    auto disk = std::make_shared<dbMemoryDisk>();
    auto db = openOn(disk, Settings{64, 4194304, 8192});
    ASSERT_TRUE(db);
    std::vector<oid_t> oids;
    for (int i = 0; i < 7000; ++i) oids.push_back(createObject(*db, objectBytes(16, i)));
    ASSERT_TRUE(db->commit());
    // A small commit last: the close leaves only its index page to level.
    rewriteObject(*db, oids[10], objectBytes(16, 2));
    ASSERT_TRUE(db->commit());
    db->close();
    db = openOn(disk, Settings{64, 4194304, 8192});
    ASSERT_TRUE(db);
    const uint32_t indexA = db->workingRoot().indexPos(), indexB = db->workingRoot().otherIndexPos();
    const uint32_t indexBytes = 4 * db->workingRoot().indexCapacity();
    rewriteObject(*db, oids[5000], objectBytes(16, 1));
    disk->clearWriteLog();
    ASSERT_TRUE(db->commit());
    uint32_t indexPagesWritten = 0;
    for (const auto& w : disk->writeLog()) {
        const bool inIndex = (w.position >= indexA && w.position < indexA + indexBytes) ||
                             (w.position >= indexB && w.position < indexB + indexBytes);
        if (inIndex) indexPagesWritten += w.size / dbPageSize;
    }
    // The changed entry page and page 0, which the last session's commit
    // changed (the bitmap pages' entries lie there too); never the 4 pages
    // the 7,000 entries fill.
    EXPECT_LE(indexPagesWritten, 2u);
    EXPECT_LE(disk->writeLog().size(), 6u);
}

// After a close that left index pages to level, a writer reads every object
// as committed, through getEntry and through a reader that pins index pages,
// before and after a change levels some of them, and after its commit.
TEST(Commit, AWriterAfterACloseReadsTheCommittedStateWhateverIsLevelled) {
    auto disk = std::make_shared<dbMemoryDisk>();
    const Settings settings{8, 4194304, 8192};
    auto db = openOn(disk, settings);
    ASSERT_TRUE(db);
    std::map<oid_t, std::vector<uint8_t>> model;
    for (uint32_t i = 0; i < 5000; ++i) {
        const auto bytes = objectBytes(16 + i % 40, i);
        model[createObject(*db, bytes)] = bytes;
    }
    ASSERT_TRUE(db->commit());
    // Changes on every index page the objects fill: the close leaves them all stale.
    for (auto it = model.begin(); it != model.end(); std::advance(it, 700)) {
        it->second = objectBytes(uint32_t(it->second.size()), 77);
        rewriteObject(*db, it->first, it->second);
        if (std::distance(it, model.end()) <= 700) break;
    }
    ASSERT_TRUE(db->commit());
    db->close();
    ASSERT_EQ(disk->bytes()[4], 2);
    db = openOn(disk, settings);
    ASSERT_TRUE(db);
    auto readsAll = [&](const char* when) {
        dbObjectReader reader(*db);
        for (const auto& [oid, bytes] : model) {
            uint32_t size = 0;
            const uint8_t* p = reader.read(oid, size);
            ASSERT_EQ(std::vector<uint8_t>(p, p + size), bytes) << when << ", oid " << oid;
            ASSERT_EQ(readObject(*db, oid), bytes) << when << ", oid " << oid;
        }
    };
    db->beginTransaction(lmRead);
    readsAll("after the open");
    db->endTransaction();
    const oid_t last = model.rbegin()->first;
    model[last] = objectBytes(uint32_t(model[last].size()), 88);
    rewriteObject(*db, last, model[last]);
    readsAll("after a change");
    ASSERT_TRUE(db->commit());
    db->beginTransaction(lmRead);
    readsAll("after the commit");
    db->endTransaction();
    db->close();
    db = openOn(disk, settings, dbDatabase::dbReadOnly);
    ASSERT_TRUE(db);
    db->beginTransaction(lmRead);
    readsAll("read-only");
}

TEST(Settings, PoolSizeComesFromTheEnvironmentWhenNotGiven) {
    ::setenv("DB_POOL_SIZE", "37", 1);
    dbDatabase db(dbDatabase::dbAllAccess, 0, 4194304, 2048, 0);
    ::unsetenv("DB_POOL_SIZE");
    ASSERT_TRUE(db.open(std::make_unique<dbFaultFile>(std::make_shared<dbMemoryDisk>())));
    EXPECT_EQ(db.pool().poolSize(), 37u);
    EXPECT_GE(db.parallelScanThreads(), 1u);
    EXPECT_LE(db.parallelScanThreads(), 64u);
}

// A clean file says on its disk that it may hold uncommitted pages before the
// first such page reaches it; otherwise a crash would leave a clean-looking file
// whose working index holds changes that were never committed.
TEST(Recovery, TheFirstPageWrittenAfterACleanOpenFollowsADirtyHeader) {
    // Closed level (nothing committed), and closed after a commit with index
    // pages left to level.
    for (const bool commitFirst : {false, true}) {
        auto disk = std::make_shared<dbMemoryDisk>();
        auto db = openOn(disk, Settings{4, 4194304, 2048});
        ASSERT_TRUE(db);
        if (commitFirst) createObject(*db, objectBytes(100, 1));
        db->close();
        ASSERT_EQ(disk->bytes()[4], commitFirst ? 2 : 0);
        db = openOn(disk, Settings{4, 4194304, 2048});
        ASSERT_TRUE(db);
        disk->clearWriteLog();
        const uint32_t flushes = disk->flushes();
        for (int i = 0; i < 10; ++i) createObject(*db, objectBytes(6000, 10 + i));
        const auto log = disk->writeLog();
        ASSERT_GE(log.size(), 2u) << "the small pool wrote pages out";
        EXPECT_EQ(log[0].position, 0u);
        EXPECT_EQ(log[1].flushesBefore, flushes + 1) << "the header was flushed before the first page";
        EXPECT_EQ(disk->bytes()[4], 1);
        // A dirty header names no stale pages: the file is rebuilt whole.
        for (size_t i = dbFileHeader::size; i < dbPageSize; ++i) ASSERT_EQ(disk->bytes()[i], 0) << i;
    }
}

}  // namespace
