// Several openers of one file: read-only opens per open, the file lock a
// long-running holder drops and takes again, how it tells another opener's
// commit, and a failed create that leaves no file behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "engine/storage/test_support.h"
#include "testing/temp_dir.h"

using namespace storage_test;

namespace {

constexpr int readOnly = foNoBuffering | foReadOnly;

dbDatabase* make() { return new dbDatabase(dbDatabase::dbAllAccess, 16, 4194304, 2048, 1); }

TEST(Sharing, ReadOnlyOpensOfAWritableDatabaseShareTheFileAndChangeNothing) {
    testing_support::TempDir dir;
    const std::string path = dir.file("lib.db");
    const auto bytes = objectBytes(300, 7);
    oid_t oid;
    {
        std::unique_ptr<dbDatabase> w(make());
        ASSERT_TRUE(w->open(path.c_str()));
        oid = createObject(*w, bytes);
        w->close();
    }
    std::unique_ptr<dbDatabase> a(make()), b(make());
    ASSERT_TRUE(a->open(path.c_str(), 0, readOnly));
    ASSERT_TRUE(b->open(path.c_str(), 0, readOnly)) << "readers side by side";
    EXPECT_EQ(a->accessMode(), dbDatabase::dbReadOnly);
    a->beginTransaction(lmRead);
    EXPECT_EQ(readObject(*a, oid), bytes);
    testing::internal::CaptureStderr();
    EXPECT_THROW(a->newOid(), dbException);
    testing::internal::GetCapturedStderr();
    a->rollback();

    std::unique_ptr<dbDatabase> w(make());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(w->open(path.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Database file is locked by another process\n");
    EXPECT_TRUE(w->openFailedOnLock());
    a->close();
    b->close();
    ASSERT_TRUE(w->open(path.c_str())) << "the readers are gone";
    EXPECT_EQ(w->accessMode(), dbDatabase::dbAllAccess) << "read-only was that open's, not the database's";
    w->close();

    // A missing file is no lock held, and a read-only open makes none.
    std::unique_ptr<dbDatabase> r(make());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(r->open(dir.file("missing.db").c_str(), 0, readOnly));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to create database file\n");
    EXPECT_FALSE(r->openFailedOnLock());
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing.db")));
}

TEST(Sharing, AReadOnlyOpenOfAFileLeftDirtySaysItNeedsAWriteAndAQuietOneSaysNothing) {
    testing_support::TempDir dir;
    const std::string path = dir.file("lib.db");
    {
        std::unique_ptr<dbDatabase> w(make());
        ASSERT_TRUE(w->open(path.c_str()));
        createObject(*w, objectBytes(100, 1));
        ASSERT_TRUE(w->commit());
        createObject(*w, objectBytes(100, 2));
        w->pool().flush();  // the uncommitted pages reach the file: it is marked dirty
        // Destroyed without close, as a process that dies.
    }
    std::unique_ptr<dbDatabase> r(make());
    r->setQuiet(true);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(r->open(path.c_str(), 0, readOnly));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(r->lastErrorText(), "Can not open dirty file in read only mode\n");
    EXPECT_TRUE(r->openNeedsWrite());
    EXPECT_FALSE(r->openFailedOnLock());
    r->setQuiet(false);
    ASSERT_TRUE(r->open(path.c_str())) << "a read-write open recovers it";
    EXPECT_FALSE(r->openNeedsWrite());
    r->close();
    ASSERT_TRUE(r->open(path.c_str(), 0, readOnly));
    r->close();
}

// A holder that lets go of its lock between requests tells from the header
// whether someone committed meanwhile, even when the roots alone would look as
// before (two commits that only rewrote an object).
TEST(Sharing, AHolderTellsEveryCommitOfAnotherOpenerByTheHeader) {
    testing_support::TempDir dir;
    const std::string path = dir.file("lib.db");
    oid_t oid;
    {
        std::unique_ptr<dbDatabase> w(make());
        ASSERT_TRUE(w->open(path.c_str()));
        oid = createObject(*w, objectBytes(200, 1));
        w->close();
    }
    std::unique_ptr<dbDatabase> holder(make());
    ASSERT_TRUE(holder->open(path.c_str(), 0, readOnly));
    EXPECT_FALSE(holder->changedOnDisk());
    std::unique_ptr<dbDatabase> w(make());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(w->open(path.c_str())) << "the holder's shared lock keeps writers out";
    testing::internal::GetCapturedStderr();

    ASSERT_EQ(holder->lockFile(osUnlocked), 0u);
    EXPECT_FALSE(holder->changedOnDisk()) << "letting go changes nothing";
    ASSERT_TRUE(w->open(path.c_str()));
    EXPECT_EQ(holder->lockFile(osSharedLock), uint32_t(EWOULDBLOCK)) << "the writer's turn";
    const uint32_t before = w->headerField(dbFileHeader::commitCountOffset);
    for (uint32_t seed : {2u, 3u}) {
        rewriteObject(*w, oid, objectBytes(200, seed));
        ASSERT_TRUE(w->commit());
    }
    EXPECT_EQ(w->headerField(dbFileHeader::commitCountOffset), before + 2);
    w->close();
    ASSERT_EQ(holder->lockFile(osSharedLock), 0u);
    EXPECT_TRUE(holder->changedOnDisk());
    holder->close();
    ASSERT_TRUE(holder->open(path.c_str(), 0, readOnly));
    holder->beginTransaction(lmRead);
    EXPECT_EQ(readObject(*holder, oid), objectBytes(200, 3));
    EXPECT_FALSE(holder->changedOnDisk());
    holder->close();
}

// A library over several files says a held lock as one file does, whichever
// segment is held.
TEST(Sharing, ALockedSegmentedFileIsToldAsLocked) {
    testing_support::TempDir dir;
    const std::string config = dir.file("lib.cfg");
    std::ofstream(config) << "part1.db 600\npart2.db\n";
    const std::string name = "@" + config;
    std::unique_ptr<dbDatabase> w(make()), second(make());
    ASSERT_TRUE(w->open(name.c_str()));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(second->open(name.c_str(), 0, readOnly));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Database file is locked by another process\n");
    EXPECT_TRUE(second->openFailedOnLock());
    w->close();
    ASSERT_TRUE(second->open(name.c_str(), 0, readOnly));
    second->close();
}

// The page pool cannot be had: the new file this open made is gone again, and
// a file that was there before stays as it was.
TEST(Sharing, ACreateThatFailsRemovesTheFileItMade) {
    testing_support::TempDir dir;
    const std::string path = dir.file("new.db");
    // More frames than any machine can map.
    dbDatabase huge(dbDatabase::dbAllAccess, 0x7FFFFFFFu, 4194304, 2048, 1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(huge.open(path.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to allocate page pool\n");
    EXPECT_FALSE(std::filesystem::exists(path));

    {
        std::unique_ptr<dbDatabase> w(make());
        ASSERT_TRUE(w->open(path.c_str()));
        w->close();
    }
    const auto size = std::filesystem::file_size(path);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(huge.open(path.c_str()));
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(std::filesystem::file_size(path), size);
}

}  // namespace
