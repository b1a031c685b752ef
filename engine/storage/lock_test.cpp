// The three transaction modes with real threads. No assertion depends on
// timing: a thread that must wait is checked to have not passed before the
// thread it waits for lets it go, and to have passed after.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "engine/storage/database.h"
#include "platform/sync.h"

namespace {

struct Locks : ::testing::Test {
    dbDatabase db{dbDatabase::dbAllAccess, 16, 4194304, 2048, 1};

    // Waits until n threads are queued for a mode.
    void waitForQueue(uint32_t n) {
        while (db.queuedThreads() < n) std::this_thread::yield();
    }
};

TEST_F(Locks, ReadersShareTheDatabase) {
    std::latch bothReading(2);
    auto reader = [&] {
        db.beginTransaction(lmRead);
        bothReading.arrive_and_wait();  // neither can get here alone
        db.endTransaction();
    };
    std::thread a(reader), b(reader);
    a.join();
    b.join();
}

// A reader that is in shares the database with an updater that comes after it;
// a second updater waits for the first.
TEST_F(Locks, UpdateModeSharesWithReadersButNotWithAnotherUpdater) {
    osEvent readerIn, readerMayEnd, firstIn, releaseFirst;
    std::atomic<bool> secondHasIt{false};
    std::thread reader([&] {
        db.beginTransaction(lmRead);
        readerIn.signal();
        readerMayEnd.wait();
        db.endTransaction();
    });
    readerIn.wait();
    std::thread first([&] {
        db.beginTransaction(lmUpdate);  // does not wait for the reader
        firstIn.signal();
        releaseFirst.wait();
        db.endTransaction();
    });
    firstIn.wait();
    readerMayEnd.signal();
    reader.join();
    std::thread second([&] {
        db.beginTransaction(lmUpdate);
        secondHasIt = true;
        db.endTransaction();
    });
    waitForQueue(1);
    EXPECT_FALSE(secondHasIt);
    releaseFirst.signal();
    first.join();
    second.join();
    EXPECT_TRUE(secondHasIt);
}

TEST_F(Locks, AWriterWaitsForReaders) {
    osEvent readerMayEnd, readerIn;
    std::atomic<bool> writerHasIt{false};
    std::thread reader([&] {
        db.beginTransaction(lmRead);
        readerIn.signal();
        readerMayEnd.wait();
        EXPECT_FALSE(writerHasIt);
        db.endTransaction();
    });
    readerIn.wait();
    std::thread writer([&] {
        db.beginTransaction(lmWrite);
        writerHasIt = true;
        db.endTransaction();
    });
    waitForQueue(1);
    readerMayEnd.signal();
    reader.join();
    writer.join();
    EXPECT_TRUE(writerHasIt);
}

TEST_F(Locks, AnUpgradeWaitsForTheSecondReader) {
    osEvent readerIn, readerMayEnd;
    std::atomic<bool> upgraded{false};
    std::thread reader([&] {
        db.beginTransaction(lmRead);
        readerIn.signal();
        readerMayEnd.wait();
        EXPECT_FALSE(upgraded);
        db.endTransaction();
    });
    readerIn.wait();
    std::thread updater([&] {
        db.beginTransaction(lmUpdate);
        db.beginTransaction(lmWrite);  // waits: another reader is in
        upgraded = true;
        EXPECT_EQ(db.threadMode(), lmWrite);
        db.endTransaction();
    });
    waitForQueue(1);
    readerMayEnd.signal();
    reader.join();
    updater.join();
    EXPECT_TRUE(upgraded);
}

TEST_F(Locks, AnUpdaterAloneIsRaisedToWriteAtOnce) {
    db.beginTransaction(lmUpdate);
    db.beginTransaction(lmWrite);
    EXPECT_EQ(db.threadMode(), lmWrite);
    db.endTransaction();
    EXPECT_EQ(db.threadMode(), lmNone);
}

TEST_F(Locks, TwoUpgradersAreADeadlockReportedInsteadOfAHang) {
    osEvent bothIn, firstMayEnd;
    std::atomic<int> in{0};
    std::thread first([&] {
        db.beginTransaction(lmRead);
        if (++in == 2) bothIn.signal();
        bothIn.wait();
        db.beginTransaction(lmWrite);  // granted once the second gives up its read mode
        EXPECT_EQ(db.threadMode(), lmWrite);
        db.endTransaction();
    });
    std::thread second([&] {
        db.beginTransaction(lmRead);
        if (++in == 2) bothIn.signal();
        bothIn.wait();
        waitForQueue(1);
        testing::internal::CaptureStderr();
        try {
            db.beginTransaction(lmWrite);
            ADD_FAILURE() << "no deadlock reported";
        } catch (const dbException& e) {
            EXPECT_EQ(e.getErrCode(), errDeadlock);
        }
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(db.threadMode(), lmRead);
        db.endTransaction();
    });
    first.join();
    second.join();
}

}  // namespace
