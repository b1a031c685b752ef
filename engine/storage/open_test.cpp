// Opening files that are not (or no longer) sound databases: each is refused
// with its message and left byte for byte as it was.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "engine/storage/check.h"
#include "engine/storage/test_support.h"
#include "testing/temp_dir.h"

using namespace storage_test;

namespace {

// A file that cannot be opened gives an empty vector, just as an empty file does.
std::vector<uint8_t> slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Truncating lets the cases reuse one path without keeping the tail of a longer predecessor. The
// stream closes on return, so the bytes are in the file before a database opens it.
void spit(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A small closed library with one committed object.
std::vector<uint8_t> validLibrary(const testing_support::TempDir& dir) {
    const std::string path = dir.file("valid.db");
    {
        dbDatabase db(dbDatabase::dbAllAccess, 16, 4194304, 2048, 1);
        // EXPECT rather than ASSERT, since ASSERT returns without a value and this function has to
        // return one.
        EXPECT_TRUE(db.open(path.c_str()));
        createObject(db, objectBytes(500, 1));
        EXPECT_TRUE(db.commit());
        db.close();
    }
    return slurp(path);
}

std::vector<uint8_t> audioBytes() {
    // The data chunk announces 0x1000 = 4096 bytes, which the loop below supplies. The outer size
    // is 0x1024 = 4132: the 36 header bytes that follow it plus those 4096.
    std::vector<uint8_t> b = {'R', 'I', 'F', 'F', 0x24, 0x10, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                              16, 0, 0, 0, 1, 0, 1, 0, 0x44, 0xAC, 0, 0, 0x88, 0x58, 1, 0, 2, 0, 16, 0,
                              'd', 'a', 't', 'a', 0, 0x10, 0, 0};
    for (int i = 0; i < 4096; ++i) b.push_back(uint8_t((i * 37) ^ (i >> 3)));
    return b;
}

// One file that open must refuse. make derives its bytes from the valid library or ignores that
// and builds its own; message is the expected text without the closing newline. accessMode comes
// last and has a default, so only the read-only cases name it.
struct Refusal {
    const char* name;
    std::function<std::vector<uint8_t>(const std::vector<uint8_t>& valid)> make;
    const char* message;
    int accessMode = dbDatabase::dbAllAccess;
};

// The offset counts bytes from the start of the file and is not checked: f must hold at least at +
// 4 bytes.
void patchWord(std::vector<uint8_t>& f, size_t at, uint32_t v) { dbPutU32(&f[at], v); }

TEST(Open, RefusedFilesStayByteIdentical) {
    testing_support::TempDir dir;
    const std::vector<uint8_t> valid = validLibrary(dir);
    // Ends the test before valid[0] could be read from an empty vector, and makes sure that the
    // case cut to 4,096 bytes really is shortened.
    ASSERT_GT(valid.size(), 8192u);
    const size_t root0 = 12;  // the committed root of the valid file is root 0 or 1
    // Word 0 names the root in force, and the patches below must hit that one. Roots take 32 bytes
    // each: with index 1 the fields start at 12 + 32 = 44, so the index position, 4 bytes further,
    // is at 48.
    const size_t committed = root0 + 32 * dbGetU32(&valid[0]);
    const Refusal cases[] = {
        {"root index 2",
         [](auto v) { patchWord(v, 0, 2); return v; }, "Database file was corrupted: invalid root index"},
        {"audio file", [](auto) { return audioBytes(); }, "Database file was corrupted: invalid root index"},
        {"text file",
         [](auto) {
             // The first four letters, read as a number, lie far above 1, the highest root index.
             std::string t = "Artist;Title;Album\nSomeone;Something;Somewhere\n";
             return std::vector<uint8_t>(t.begin(), t.end());
         },
         "Database file was corrupted: invalid root index"},
        {"binary file starting with a zero word",
         [](auto) {
             auto b = audioBytes();
             // Zero is a legal root index, so this file gets past the first check and has to be
             // caught by a later one, hence the other message.
             patchWord(b, 0, 0);
             return b;
         },
         "Header of database file is corrupted"},
        {"used size destroyed",
         [&](auto v) { patchWord(v, committed + 0, 0); return v; }, "Header of database file is corrupted"},
        {"index capacities differ",
         [&](auto v) { patchWord(v, committed + 16, 4096); return v; }, "Header of database file is corrupted"},
        {"bitmap end beyond every bitmap oid",
         [&](auto v) { patchWord(v, committed + 28, 5000); return v; }, "Header of database file is corrupted"},
        {"index position not on a page",
         [&](auto v) { patchWord(v, committed + 4, 8192 + 64); return v; }, "Header of database file is corrupted"},
        // Wiping it would lose every committed object.
        {"initialisation flag cleared in a library with objects",
         [](auto v) { patchWord(v, 8, 0); return v; }, "Header of database file is corrupted"},
        {"shorter than a page",
         [](auto v) { v.resize(4096); return v; }, "Failed to read object index"},
        {"uninitialised, read only", [](auto) { return std::vector<uint8_t>(); },
         "Can not open uninitialized file in read only mode", dbDatabase::dbReadOnly},
        {"dirty, read only",
         [](auto v) { patchWord(v, 4, 1); return v; }, "Can not open dirty file in read only mode",
         dbDatabase::dbReadOnly},
        {"dirty mark of no known state",
         [](auto v) { patchWord(v, 4, 3); return v; }, "Header of database file is corrupted"},
    };
    for (const Refusal& c : cases) {
        const std::string path = dir.file("case.db");
        // The patching lambdas take their vector by value, so valid stays intact for the next
        // case. This copy serves both as the file's content and as the reference afterwards.
        const std::vector<uint8_t> before = c.make(valid);
        spit(path, before);
        dbDatabase db(c.accessMode, 16, 4194304, 2048, 1);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(db.open(path.c_str())) << c.name;
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(printed, std::string(c.message) + "\n") << c.name;
        EXPECT_EQ(db.lastErrorCode(), errDatabaseOpen) << c.name;
        // The stored text ends in the same newline as the printed one, so it is compared with
        // printed and not with message.
        EXPECT_EQ(db.lastErrorText(), printed) << c.name;
        EXPECT_FALSE(db.isOpen());
        // Closing after a refused open must do no harm either. The file is compared after it, so a
        // write made by close would show as well.
        db.close();
        EXPECT_EQ(slurp(path), before) << c.name << ": the file was changed";
    }
}

// The counterpart of the refused library whose flag was cleared: that one had handed out an oid
// for its object, while here there is nothing to lose, so open may start the file afresh.
TEST(Open, OnlyEmptyZeroOrOwnUnfinishedFilesAreInitialised) {
    testing_support::TempDir dir;
    std::vector<uint8_t> unfinished;
    {
        const std::string path = dir.file("fresh.db");
        dbDatabase db(dbDatabase::dbAllAccess, 16, 4194304, 2048, 1);
        EXPECT_TRUE(db.open(path.c_str()));
        db.close();
        unfinished = slurp(path);
    }
    patchWord(unfinished, 8, 0);  // initDone 0, format 2.79, no oid handed out: our own interrupted initialisation
    std::vector<uint8_t> unfinishedBefore = unfinished;
    // The word at byte 80 is the minor format number. The copy was taken after the flag was
    // cleared, so the two images differ in this word alone.
    patchWord(unfinishedBefore, 80, 78);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"empty", {}},
        {"one zero page", std::vector<uint8_t>(8192, 0)},
        {"zero header, more pages", std::vector<uint8_t>(5 * 8192, 0)},
        {"unfinished initialisation", unfinished},
        {"unfinished initialisation of format 2.78", unfinishedBefore},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file("init.db");
        spit(path, c.bytes);
        dbDatabase db(dbDatabase::dbAllAccess, 16, 4194304, 2048, 1);
        // ASSERT, because the checks below need an open database.
        ASSERT_TRUE(db.open(path.c_str())) << c.name;
        // Byte 8 is the flag that was cleared or zero in the input, so 1 shows that the
        // initialisation ran to its end.
        EXPECT_EQ(db.headerField(8), 1u) << c.name;
        EXPECT_EQ(db.workingRoot().oidLimit(), dbFirstUserOid) << c.name << ": a fresh file";
        EXPECT_EQ(readObject(db, dbMetatableOid).size(), dbMetatableRowSize);
        db.close();
    }
}

TEST(Open, CreatesMissingFilesAndOpensReadOnly) {
    testing_support::TempDir dir;
    const std::string path = dir.file("new.db");
    oid_t oid;
    const auto bytes = objectBytes(700, 5);
    {
        // The writer lives in its own block and is closed before the read-only open, which would
        // otherwise be refused because of the lock.
        dbDatabase db(dbDatabase::dbAllAccess, 16, 4194304, 2048, 1);
        ASSERT_TRUE(db.open(path.c_str()));
        oid = createObject(db, bytes);
        db.close();  // close commits
    }
    const auto closed = slurp(path);
    dbDatabase ro(dbDatabase::dbReadOnly, 16, 4194304, 2048, 1);
    ASSERT_TRUE(ro.open(path.c_str()));
    ro.beginTransaction(lmRead);
    EXPECT_EQ(readObject(ro, oid), bytes);
    // Captured so that an error report does not clutter the test output; its text is not checked.
    testing::internal::CaptureStderr();
    EXPECT_THROW(ro.newOid(), dbException) << "no change in a read-only database";
    testing::internal::GetCapturedStderr();
    // Closed before the comparison, so that a write on closing a read-only database would be
    // noticed too.
    ro.close();
    EXPECT_EQ(slurp(path), closed);
}

// A file of format 2.78 knows no stale map: closed cleanly, both index copies
// are level on the disk. It opens for reading and writing as it is, and a
// writer carries it on in the current format.
TEST(Open, AFileOfTheFormatBeforeOpensAndIsCarriedOn) {
    testing_support::TempDir dir;
    const std::string path = dir.file("before.db");
    // Different lengths, so one object read in place of the other cannot pass.
    const auto first = objectBytes(300, 1), second = objectBytes(400, 2);
    oid_t a, b;
    {
        dbDatabase db(dbDatabase::dbAllAccess, 16, 4194304, 2048, 1);
        ASSERT_TRUE(db.open(path.c_str()));
        a = createObject(db, first);
        ASSERT_TRUE(db.commit());
        db.pool().flush();  // the levelled index pages too, as that format's close did
        db.close();
    }
    std::vector<uint8_t> bytes = slurp(path);
    // From here the image is turned back into one of format 2.78: the dirty mark says cleanly
    // closed, the first page is cleared behind the header, where that format keeps nothing, and
    // the minor number is lowered.
    patchWord(bytes, 4, 0);
    std::fill(bytes.begin() + dbFileHeader::size, bytes.begin() + dbPageSize, 0);
    patchWord(bytes, 80, 78);
    spit(path, bytes);
    {
        // The storage checker judges the altered image first. If it were unsound, the failures
        // further down would say nothing about opening an older format.
        dbFile file;
        ASSERT_EQ(file.open(path.c_str(), foReadOnly), dbFile::ok);
        dbStoredImage image;
        dbCheckReport report;
        dbCheckStorage(file, image, report);
        EXPECT_TRUE(report.sound()) << (report.sound() ? "" : report.problems[0].what);
    }
    {
        dbDatabase ro(dbDatabase::dbReadOnly, 16, 4194304, 2048, 1);
        ASSERT_TRUE(ro.open(path.c_str()));
        ro.beginTransaction(lmRead);
        EXPECT_EQ(readObject(ro, a), first);
        ro.close();
        // A read-only open must not upgrade the file, so even the format number stays 78 here.
        EXPECT_EQ(slurp(path), bytes);
    }
    {
        dbDatabase db(dbDatabase::dbAllAccess, 16, 4194304, 2048, 1);
        ASSERT_TRUE(db.open(path.c_str()));
        // The old object is read before anything is written, through the same database that then
        // adds the second one.
        EXPECT_EQ(readObject(db, a), first);
        b = createObject(db, second);
        db.close();
    }
    bytes = slurp(path);
    // A writer's session has raised the number from 78 to the current one; the reopening below
    // shows that both the old and the new object survived this.
    EXPECT_EQ(dbGetU32(&bytes[80]), dbFormatMinor);
    dbDatabase ro(dbDatabase::dbReadOnly, 16, 4194304, 2048, 1);
    ASSERT_TRUE(ro.open(path.c_str()));
    ro.beginTransaction(lmRead);
    EXPECT_EQ(readObject(ro, a), first);
    EXPECT_EQ(readObject(ro, b), second);
}

// The first database stays open to the end and holds the lock. All of them live in this one
// process, so the test needs a lock that also works between two opens of the same process.
TEST(Open, ASecondWriterIsRefusedInsteadOfCorruptingTheFile) {
    testing_support::TempDir dir;
    const std::string path = dir.file("shared.db");
    dbDatabase first(dbDatabase::dbAllAccess, 16, 4194304, 2048, 1);
    ASSERT_TRUE(first.open(path.c_str()));
    const oid_t oid = createObject(first, objectBytes(100, 1));
    ASSERT_TRUE(first.commit());
    const auto before = slurp(path);
    // foTruncate is the dangerous one: the file must not be cut before the lock is won. The byte
    // comparison at the end would reveal it.
    for (int attributes : {0, int(foTruncate), int(foNoBuffering)}) {
        dbDatabase second(dbDatabase::dbAllAccess, 16, 4194304, 2048, 1);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(second.open(path.c_str(), 0, attributes));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Database file is locked by another process\n");
        EXPECT_TRUE(second.openFailedOnLock());
    }
    // A reader is shut out as well while a writer has the file open; here the flag is checked and
    // the printed text dropped.
    dbDatabase reader(dbDatabase::dbReadOnly, 16, 4194304, 2048, 1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(reader.open(path.c_str()));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(reader.openFailedOnLock());
    EXPECT_EQ(slurp(path), before);
    // The refused attempts must not have disturbed the first writer, which still reads its own
    // object.
    EXPECT_EQ(readObject(first, oid), objectBytes(100, 1));
}

TEST(Open, AMissingConfigurationFileIsReported) {
    dbDatabase db(dbDatabase::dbAllAccess, 16, 4194304, 2048, 1);
    testing::internal::CaptureStderr();
    // The leading @ makes open take the rest as the name of a configuration file, so the error
    // concerns that file and not a database.
    EXPECT_FALSE(db.open("@/nonexistent/config"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to open database configuration file\n");
}

}  // namespace
