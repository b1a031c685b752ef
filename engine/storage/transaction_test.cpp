/*
 * Drives commit, rollback, close and destruction of a database on an in-memory disk and checks
 * both the database's answers and what reached the disk. The disk counts writes, flushes and reads
 * and can be told to fail a given one, so a test takes a count, runs one step and compares, or
 * arms a failure at count plus n. Opening the same disk again shows what survived. Two recorders
 * stand in for cursors and schema hooks, and the error reporting is checked on databases that are
 * not open.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "engine/storage/test_support.h"

using namespace storage_test;

namespace {

// Records what the database tells a linked cursor: how often the transaction ended, and the oids
// written in the order they were reported.
struct RecordingCursor : dbTransactionCursor {
    int ended = 0;
    std::vector<oid_t> written;
    void transactionEnded() override { ++ended; }
    void objectWritten(oid_t oid) override { written.push_back(oid); }
};

// Writes one word per hook call into a single list, so a test can compare which hooks ran and in
// what order. Setting schemaLoads to false makes loadSchema report failure, which an open has to
// pass on.
struct RecordingHooks : dbDatabaseHooks {
    std::vector<std::string> calls;
    bool schemaLoads = true;
    bool loadSchema(dbDatabase&) override {
        calls.push_back("load");
        return schemaLoads;
    }
    void insertDeferred(dbDatabase&) override { calls.push_back("insert"); }
    void dropDeferred(dbDatabase&) override { calls.push_back("drop"); }
    void reloadTables(dbDatabase&) override { calls.push_back("reload"); }
    void closeTables(dbDatabase&) override { calls.push_back("close"); }
};

// The first commit stores an object and sets the baseline; the second has nothing to store. It
// must still do the other half of its work: tell and unlink the cursor and give up the thread's
// lock mode. The transaction counter stays put, unlike after a rollback of real changes.
TEST(Transactions, CommitWithoutChangesWritesNothingButEndsTheTransaction) {
    auto disk = std::make_shared<dbMemoryDisk>();
    auto db = openOn(disk);
    ASSERT_TRUE(db);
    createObject(*db, objectBytes(100, 1));
    ASSERT_TRUE(db->commit());
    const uint32_t writes = disk->writes(), counter = db->txnCounter();
    RecordingCursor cursor;
    db->beginTransaction(lmRead);
    db->linkCursor(&cursor);
    EXPECT_TRUE(db->commit());
    EXPECT_EQ(disk->writes(), writes);
    EXPECT_EQ(cursor.ended, 1);
    EXPECT_FALSE(cursor.isLinked());
    EXPECT_EQ(db->threadMode(), lmNone);
    EXPECT_EQ(db->txnCounter(), counter);
}

// A close writes and flushes only when the session left something on the disk
// to mark clean; either way the file it leaves opens read-only (which refuses a
// file not closed cleanly) with what was committed.
TEST(Transactions, ACloseWritesAndFlushesOnlyAfterTheSessionReachedTheDisk) {
    // The names stand for exact expectations: no write and no flush, one write and no flush, or at
    // least two writes and at least one flush.
    enum Close { writesNothing, writesTheHeader, flushesThenWritesTheHeader };
    const struct {
        const char* session;
        void (*work)(dbDatabase&, oid_t);
        uint32_t committedSeed;
        Close close;
    } cases[] = {
        {"nothing", [](dbDatabase&, oid_t) {}, 1, writesNothing},
        {"a write-mode transaction that changes nothing", [](dbDatabase& db, oid_t) { db.beginTransaction(lmWrite); },
         1, writesNothing},
        {"a change rolled back",
         [](dbDatabase& db, oid_t o) {
             rewriteObject(db, o, objectBytes(100, 2));
             db.rollback();
         },
         1, writesNothing},
        // The commit's pages are flushed; the index pages levelled after it
        // are left to the next writer's commit.
        {"a commit",
         [](dbDatabase& db, oid_t o) {
             rewriteObject(db, o, objectBytes(100, 3));
             ASSERT_TRUE(db.commit());
         },
         3, writesTheHeader},
        // Pages of the rolled-back change may be on the disk: their repair is.
        {"a commit, then a change rolled back",
         [](dbDatabase& db, oid_t o) {
             rewriteObject(db, o, objectBytes(100, 3));
             ASSERT_TRUE(db.commit());
             rewriteObject(db, o, objectBytes(100, 4));
             db.rollback();
         },
         3, flushesThenWritesTheHeader},
    };
    // Every case gets its own disk. The first session creates the object with seed 1 and closes,
    // so the second session, where the work is done, starts from a cleanly closed file.
    for (const auto& c : cases) {
        auto disk = std::make_shared<dbMemoryDisk>();
        oid_t o;
        {
            auto db = openOn(disk);
            ASSERT_TRUE(db);
            o = createObject(*db, objectBytes(100, 1));
            ASSERT_TRUE(db->commit());
            db->close();
        }
        auto db = openOn(disk);
        ASSERT_TRUE(db);
        c.work(*db, o);
        // Counted after the work and before the close, so that writes made by the work's own
        // commit or rollback are not charged to the close.
        const uint32_t writes = disk->writes(), flushes = disk->flushes();
        db->close();
        if (c.close == flushesThenWritesTheHeader) {
            EXPECT_GT(disk->writes(), writes + 1) << c.session << ": the repaired pages, then the header";
            EXPECT_GT(disk->flushes(), flushes) << c.session;
        } else {
            EXPECT_EQ(disk->writes(), writes + (c.close == writesNothing ? 0 : 1)) << c.session;
            EXPECT_EQ(disk->flushes(), flushes) << c.session;
        }
        auto reader = openOn(disk, {}, dbDatabase::dbReadOnly);
        ASSERT_TRUE(reader) << c.session;
        EXPECT_EQ(readObject(*reader, o), objectBytes(100, c.committedSeed)) << c.session;
    }
}

// Compares used size, oid limit, object bytes and allocation with the values taken right after the
// commit, first in the running database and then through a fresh open.
TEST(Transactions, RollbackReturnsToTheCommittedState) {
    auto disk = std::make_shared<dbMemoryDisk>();
    auto db = openOn(disk);
    ASSERT_TRUE(db);
    const auto kept = objectBytes(3000, 1);
    const oid_t keptOid = createObject(*db, kept);
    ASSERT_TRUE(db->commit());
    const uint32_t used = db->committedRoot().usedSize(), limit = db->committedRoot().oidLimit();
    const uint32_t counter = db->txnCounter();
    // New objects of 180,000 bytes in all push the working root past the committed one, and the
    // rewrite touches a committed object, so the rollback has both growth and a changed object to
    // undo.
    for (int i = 0; i < 20; ++i) createObject(*db, objectBytes(9000, 10 + i));
    rewriteObject(*db, keptOid, objectBytes(3000, 2));
    EXPECT_GT(db->workingRoot().usedSize(), used);
    db->rollback();
    EXPECT_EQ(db->workingRoot().usedSize(), used);
    EXPECT_EQ(db->workingRoot().oidLimit(), limit);
    // The counter moves on by one although the data goes back: a rollback of changes counts as a
    // step of its own.
    EXPECT_EQ(db->txnCounter(), counter + 1);
    EXPECT_EQ(readObject(*db, keptOid), kept);
    EXPECT_EQ(db->checkAllocation(), "");
    EXPECT_FALSE(db->isModified());
    db->close();
    // The right side opens the disk before the old object is destroyed, so the old database has to
    // be closed first.
    db = openOn(disk);
    EXPECT_EQ(readObject(*db, keptOid), kept);
}

// A write is reported to both linked cursors, and the rollback ends just the one still linked.
TEST(Transactions, CursorsSeeWritesAndEndWithTheTransaction) {
    auto disk = std::make_shared<dbMemoryDisk>();
    auto db = openOn(disk);
    ASSERT_TRUE(db);
    const oid_t oid = createObject(*db, objectBytes(100, 1));
    RecordingCursor a, b;
    db->linkCursor(&a);
    db->linkCursor(&b);
    {
        // The inner scope matters: the write is reported when the view is destroyed, so the lists
        // are empty inside it and filled right after it.
        dbWriteView view;
        db->rowForWrite(oid, view)[50] = 1;
        EXPECT_TRUE(a.written.empty()) << "not before the view is released";
    }
    EXPECT_EQ(a.written, std::vector<oid_t>{oid});
    EXPECT_EQ(b.written, std::vector<oid_t>{oid});
    // Unlinked before the rollback, b keeps its record of the write but hears nothing of the end.
    db->unlinkCursor(&b);
    db->rollback();
    EXPECT_EQ(a.ended, 1);
    EXPECT_EQ(b.ended, 0);
}

// One open, one commit with a change, one rollback and one close run against a single call list,
// so an extra, absent or misplaced hook call shows as a difference.
TEST(Transactions, HooksAreCalledInTheirPlaces) {
    auto disk = std::make_shared<dbMemoryDisk>();
    // Declared before the database, which keeps a pointer to it, so that it is destroyed after the
    // database.
    RecordingHooks hooks;
    dbDatabase db(dbDatabase::dbAllAccess, 16, 4194304, 2048, 1);
    db.setHooks(&hooks);
    ASSERT_TRUE(db.open(std::make_unique<dbFaultFile>(disk)));
    createObject(db, objectBytes(100, 1));
    db.commit();
    createObject(db, objectBytes(100, 2));
    db.rollback();
    db.close();
    // Close commits, but there is nothing to insert then.
    EXPECT_EQ(hooks.calls, (std::vector<std::string>{"load", "insert", "drop", "reload", "close"}));
    // The same database object is opened again, now with a schema that does not load: the open
    // must return false and leave the database closed.
    hooks.schemaLoads = false;
    hooks.calls.clear();
    EXPECT_FALSE(db.open(std::make_unique<dbFaultFile>(disk)));
    EXPECT_FALSE(db.isOpen());
}

// An error in the middle of a change leaves a half-done transaction: it must
// never be committed.
TEST(Transactions, AnErrorDuringAChangeMakesTheNextCommitRollBack) {
    auto disk = std::make_shared<dbMemoryDisk>();
    // Four frames cannot hold the 30 objects of 2000 bytes, and the reopen below starts with an
    // empty pool, so touching a far object needs a read from the disk.
    auto db = openOn(disk, Settings{4, 4194304, 2048});
    ASSERT_TRUE(db);
    std::vector<oid_t> oids;
    for (int i = 0; i < 30; ++i) oids.push_back(createObject(*db, objectBytes(2000, i)));
    ASSERT_TRUE(db->commit());
    db->close();
    db = openOn(disk, Settings{4, 4194304, 2048});
    ASSERT_TRUE(db);
    const auto committed = readObject(*db, oids[0]);
    // This rewrite succeeds and stays pending. It is the half of the transaction that must not be
    // committed on its own.
    rewriteObject(*db, oids[0], objectBytes(2000, 99));
    // Faults are placed by absolute count, so one more than the reads so far means the very next
    // read, which the rewrite of oids[20] causes.
    disk->failAt(dbMemoryDisk::Op::read, disk->reads() + 1, false);
    testing::internal::CaptureStderr();
    EXPECT_THROW(rewriteObject(*db, oids[20], objectBytes(2000, 98)), dbException);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to read page: Input/output error\n");
    EXPECT_TRUE(db->isTransactionBroken());
    testing::internal::CaptureStderr();
    // Commit does not throw here: it rolls back, says so on stderr, returns false and clears the
    // broken mark, so the next transaction starts afresh.
    EXPECT_FALSE(db->commit());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("rolled back"), std::string::npos);
    EXPECT_FALSE(db->isTransactionBroken());
    EXPECT_EQ(readObject(*db, oids[0]), committed);
    // The database goes on working.
    rewriteObject(*db, oids[1], objectBytes(2000, 97));
    EXPECT_TRUE(db->commit());
    db->close();
    db = openOn(disk);
    EXPECT_EQ(readObject(*db, oids[0]), committed);
    EXPECT_EQ(readObject(*db, oids[1]), objectBytes(2000, 97));
    EXPECT_EQ(db->checkAllocation(), "");
}

// Runs the same commit once without faults to learn how many writes it makes, then repeats it on
// new disks with one chosen write or flush failing. Each failure must give the right message and
// outcome, and a rollback must bring back v1 both in memory and on the disk.
TEST(Transactions, FailedWritesAndFlushesAtCommitLoseNoCommittedData) {
    // The commit under test: v1 committed, then a rewrite and a new object;
    // cleanOpen closes and reopens in between, so the disk says clean. A small
    // commit writes its pages and its header with one flush; a large one
    // (more pages than a header lists) flushes its pages first.
    const auto prepare = [](const std::shared_ptr<dbMemoryDisk>& disk, bool cleanOpen, bool large, oid_t& oid,
                            oid_t& extra) {
        auto db = openOn(disk, Settings{64, 4194304, 2048});
        oid = createObject(*db, objectBytes(5000, 1));
        // EXPECT rather than ASSERT, since this lambda returns a value and a googletest ASSERT
        // needs a function returning void.
        EXPECT_TRUE(db->commit());
        if (cleanOpen) {
            db->close();
            db = openOn(disk, Settings{64, 4194304, 2048});
        }
        rewriteObject(*db, oid, objectBytes(5000, 2));
        extra = createObject(*db, objectBytes(300, 3));
        for (uint32_t i = 0; large && i < 40; ++i) createObject(*db, objectBytes(7000, 10 + i));
        return db;
    };
    // Writes of that commit, the header being the last.
    uint32_t commitWrites[2];
    for (const bool large : {false, true}) {
        auto disk = std::make_shared<dbMemoryDisk>();
        oid_t oid, extra;
        // Measured without the clean reopen, as in the cases that use these counts; after one, the
        // commit would also write the dirty mark and the numbers would shift.
        auto db = prepare(disk, false, large, oid, extra);
        const uint32_t before = disk->writes(), flushes = disk->flushes();
        ASSERT_TRUE(db->commit());
        commitWrites[large] = disk->writes() - before;
        // With two or more writes, the first is a page and not the header, which the "page write"
        // case relies on.
        ASSERT_GE(commitWrites[large], 2u);
        EXPECT_EQ(disk->flushes() - flushes, large ? 2u : 1u) << (large ? "large" : "small");
    }
    // The outcome follows from how far the commit got. A failure at the dirty mark or the pages
    // comes before the new root is written, so nothing was stored; a failure at the final header
    // write or its flush leaves open whether the disk has it.
    struct Case {
        const char* name;
        bool cleanOpen;
        bool large;
        dbMemoryDisk::Op op;
        uint32_t nth;  // counted from the start of the commit
        const char* message;
        dbDatabase::dbCommitOutcome outcome;
    } cases[] = {
        {"dirty mark", true, false, dbMemoryDisk::Op::write, 1, "Failed to write header: Input/output error\n",
         dbDatabase::coNotStored},
        {"dirty mark flush", true, false, dbMemoryDisk::Op::flush, 1, "Failed to write header: Input/output error\n",
         dbDatabase::coNotStored},
        {"page write", false, false, dbMemoryDisk::Op::write, 1, "Failed to write page: Input/output error\n",
         dbDatabase::coNotStored},
        {"header write of a small commit", false, false, dbMemoryDisk::Op::write, commitWrites[0],
         "Failed to flush changes to the disk: Input/output error\n", dbDatabase::coUnknown},
        {"the flush of a small commit", false, false, dbMemoryDisk::Op::flush, 1,
         "Failed to flush changes to the disk: Input/output error\n", dbDatabase::coUnknown},
        {"page flush", false, true, dbMemoryDisk::Op::flush, 1, "Failed to flush pages pool: Input/output error\n",
         dbDatabase::coNotStored},
        {"root switch write", false, true, dbMemoryDisk::Op::write, commitWrites[1],
         "Failed to flush changes to the disk: Input/output error\n", dbDatabase::coUnknown},
        {"root switch flush", false, true, dbMemoryDisk::Op::flush, 2,
         "Failed to flush changes to the disk: Input/output error\n", dbDatabase::coUnknown},
    };
    for (const Case& c : cases) {
        auto disk = std::make_shared<dbMemoryDisk>();
        oid_t oid, extra;
        auto db = prepare(disk, c.cleanOpen, c.large, oid, extra);
        const auto v1 = objectBytes(5000, 1);
        // The disk counts from its creation, so the work of prepare must be added: after 30
        // writes, nth 1 arms write 31.
        const uint32_t base = c.op == dbMemoryDisk::Op::write ? disk->writes() : disk->flushes();
        disk->failAt(c.op, base + c.nth, false);
        testing::internal::CaptureStderr();
        EXPECT_THROW(db->commit(), dbException) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.name;
        EXPECT_EQ(db->lastCommitOutcome(), c.outcome) << c.name;
        // The failed transaction is rolled back (a root switch that may have
        // reached the disk is taken back first); the committed state is intact,
        // on the disk and in the database.
        db->rollback();
        EXPECT_EQ(readObject(*db, oid), v1) << c.name;
        // The new object's oid must be gone either way: back on the free list, or beyond the limit
        // the rollback restored.
        EXPECT_TRUE(db->getEntry(extra) & oiFree || extra >= db->workingRoot().oidLimit()) << c.name;
        EXPECT_EQ(db->checkAllocation(), "") << c.name;
        db->close();
        // The reopened database has an empty pool, so these checks see what is on the disk and not
        // pages kept in memory.
        db = openOn(disk);
        ASSERT_TRUE(db) << c.name;
        EXPECT_EQ(readObject(*db, oid), v1) << c.name;
        EXPECT_EQ(db->checkAllocation(), "") << c.name;
    }
}

// Each row gives a code, its text and argument, the exact stderr output and whether the call
// returns. Syntax and open errors return; the other rows throw with the same code. The argument's
// meaning depends on the code: a position, an index, a byte count, or for file errors an errno,
// where -1 stands for a short transfer. The unknown code 42 prints nothing but still throws.
TEST(Errors, ReportErrorPrintsAndReturnsOrThrowsByCode) {
    struct Case {
        int code;
        const char* message;
        int64_t argument;
        const char* printed;
        bool returns;
    } cases[] = {
        {errQuerySyntax, "Unexpected token", 7, "Unexpected token in position 7\n", true},
        {errArithmetic, "Division by zero", 0, "Division by zero\n", false},
        {errIndexRange, "", 12, "Index 12 is out of range\n", false},
        {errDatabaseOpen, "Failed to read file header", 0, "Failed to read file header\n", true},
        {errFile, "Failed to write page", ENOSPC, "Failed to write page: No space left on device\n", false},
        {errFile, "Failed to read page", -1, "Failed to read page: Transfer less bytes than specified\n", false},
        {errOutOfMemory, "", 4096, "Not enough memory: failed to allocate 4096 bytes\n", false},
        {errDeadlock, "", 0, "Deadlock is caused by upgrading shared locks to exclusive", false},
        {errNullReference, "", 0, "Null object reference is accessed\n", false},
        {errFileLimit, "", 0, "Database file size limit exeeded", false},
        {42, "whatever", 0, "", false},
    };
    dbDatabase db(dbDatabase::dbAllAccess, 16, 4194304, 2048, 1);
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        bool returned = true;
        try {
            db.reportError(c.code, c.message, c.argument);
        } catch (const dbException& e) {
            returned = false;
            EXPECT_EQ(e.getErrCode(), c.code);
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed) << c.code;
        EXPECT_EQ(returned, c.returns) << c.code;
        // The last error is kept whether the call returned or threw, and its text equals what was
        // printed.
        EXPECT_EQ(db.lastErrorCode(), c.code);
        EXPECT_EQ(db.lastErrorText(), c.printed);
    }
}

// Both calls must throw and print; the text expected below is the same message twice, one for
// each.
TEST(Errors, ObjectOperationsOnAClosedDatabaseAreErrors) {
    dbDatabase db(dbDatabase::dbAllAccess, 16, 4194304, 2048, 1);
    testing::internal::CaptureStderr();
    EXPECT_THROW(db.getEntry(dbMetatableOid), dbException);
    EXPECT_THROW(db.newOid(), dbException);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Database is not open: Bad file descriptor\nDatabase is not open: Bad file descriptor\n");
    // Rollback is allowed on a closed database: an exception here would fail the test.
    db.rollback();
}

// Runs twice: once with the uncommitted changes still in the pool, and once with some already
// written to the file, where the next open has to undo them.
TEST(Transactions, DestroyingAnOpenDatabaseCommitsNothing) {
    for (int evictions : {0, 1}) {
        auto disk = std::make_shared<dbMemoryDisk>();
        auto db = openOn(disk, Settings{4, 4194304, 2048});
        ASSERT_TRUE(db);
        const auto kept = objectBytes(200, 1);
        const oid_t keptOid = createObject(*db, kept);
        db->close();
        db = openOn(disk, Settings{4, 4194304, 2048});
        ASSERT_TRUE(db);
        const uint32_t limit = db->workingRoot().oidLimit();
        const uint32_t writesBefore = disk->writes();
        rewriteObject(*db, keptOid, objectBytes(200, 2));
        // Enough pages that the small pool must write some of them out.
        for (int i = 0; i < (evictions ? 20 : 1); ++i) createObject(*db, objectBytes(6000, 10 + i));
        // Proves that the two runs differ as meant: one new object of 6000 bytes causes no write,
        // twenty of them (120,000 bytes) overflow the four frames.
        EXPECT_EQ(disk->writes() > writesBefore, bool(evictions));
        // Destroyed explicitly, without close. Assigning the new database straight away would open
        // the disk while the old one was still alive.
        db.reset();
        db = openOn(disk);
        ASSERT_TRUE(db);
        EXPECT_EQ(db->workingRoot().oidLimit(), limit) << evictions;
        EXPECT_EQ(readObject(*db, keptOid), kept) << evictions;
        EXPECT_EQ(db->checkAllocation(), "") << evictions;
    }
}

// A write view that cannot write its copy back when it is destroyed has lost a
// change: the transaction must not commit.
TEST(Transactions, AWriteViewThatCannotWriteBackBreaksTheTransaction) {
    auto disk = std::make_shared<dbMemoryDisk>();
    auto db = openOn(disk, Settings{4, 4194304, 2048});
    ASSERT_TRUE(db);
    const auto v1 = objectBytes(20000, 1);
    const oid_t big = createObject(*db, v1);
    std::vector<oid_t> others;
    for (int i = 0; i < 6; ++i) others.push_back(createObject(*db, objectBytes(8000, 10 + i)));
    ASSERT_TRUE(db->commit());
    db->close();
    db = openOn(disk, Settings{4, 4194304, 2048});
    ASSERT_TRUE(db);
    testing::internal::CaptureStderr();
    {
        dbWriteView view;
        uint8_t* p = db->rowForWrite(big, view);
        // The view works on a copy, so the flipped byte is in no page of the pool until the
        // destructor writes it back.
        EXPECT_FALSE(view.inPlace());
        p[15000] ^= 0xFF;
        // Six objects of 8000 bytes pass through four frames, so the write-back must read the big
        // object's pages again.
        for (oid_t o : others) readObject(*db, o);  // the object's pages leave the pool
        // Armed last in the scope, so the read that fails is the first one the destructor makes.
        disk->failAt(dbMemoryDisk::Op::read, disk->reads() + 1, true);
    }
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(db->isTransactionBroken());
    // The faults go before the commit, because the rollback it turns into and the checks after it
    // need a working disk.
    disk->clearFaults();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(db->commit());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(readObject(*db, big), v1);
    EXPECT_EQ(db->checkAllocation(), "");
}

}  // namespace
