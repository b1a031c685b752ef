// The host's open beside other processes: read-only or read-write, no file
// made unless asked, and a held file told by who holds it, after waiting.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "library/test_support.h"
#include "platform/file.h"

namespace {

// Starts and ends each test with the module reset, because the open database and the pending
// values belong to the process: a library left open by one test would still be open in the next.
class OpenLibrary : public ::testing::Test {
protected:
    void SetUp() override { resetLibraryModule(); }
    void TearDown() override { resetLibraryModule(); }

    testing_support::TempDir dir;
    // Stays below dir, since members are initialised in order of declaration and this one asks dir
    // for its file name.
    std::string path = dir.file("library.db");

    // Opens through an object that is gone on return. The database stays open all the same, as its
    // state is in the module, so a test can check it afterwards and the next reset closes it. Each
    // call replaces stderrText.
    LibraryOpenResult open(LibraryOpenOptions options) {
        AudioLibrary2 lib;
        testing::internal::CaptureStderr();
        const LibraryOpenResult r = lib.openLibrary(u(path), options);
        stderrText = testing::internal::GetCapturedStderr();
        return r;
    }
    static LibraryOpenOptions readOnly(int waitMilliseconds = 0) {
        LibraryOpenOptions o;
        o.readOnly = true;
        o.waitMilliseconds = waitMilliseconds;
        return o;
    }
    static LibraryOpenOptions readWrite(bool create, int waitMilliseconds = 0) {
        LibraryOpenOptions o;
        o.create = create;
        o.waitMilliseconds = waitMilliseconds;
        return o;
    }
    // The ASSERT in here leaves only this helper, not the test that called it. The commit comes
    // before the close so that the track is in the file when a test opens it again.
    void makeLibraryWithOneTrack() {
        AudioLibrary2 lib;
        ASSERT_EQ(lib.openLibrary(u(path), readWrite(true)), LibraryOpenResult::opened);
        lib.get_Detail()->put_Title(u"one");
        lib.get_Detail()->Insert();
        lib.DBCommit();
        lib.DBClose();
    }
    std::string stderrText;
};

TEST_F(OpenLibrary, OnlyAnOpenThatMayCreateMakesAFile) {
    struct Case {
        const char* name;
        LibraryOpenOptions options;
        LibraryOpenResult result;
    };
    const Case cases[] = {
        {"read-only", readOnly(), LibraryOpenResult::missing},
        {"read-write without create", readWrite(false), LibraryOpenResult::missing},
        {"read-write with create", readWrite(true), LibraryOpenResult::opened},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetLibraryModule();
        // Follows the reset, which closes a library that may still have this file open, and gives
        // each case a start without a file.
        std::filesystem::remove(path);
        EXPECT_EQ(open(c.options), c.result);
        EXPECT_EQ(stderrText, "");
        // The file must exist, and the database be open, in the one case that expects opened;
        // after the two missing results neither may be true.
        EXPECT_EQ(std::filesystem::exists(path), c.result == LibraryOpenResult::opened);
        EXPECT_EQ(AudioLibrary2::isDatabaseOpen(), c.result == LibraryOpenResult::opened);
    }
}

TEST_F(OpenLibrary, AReadOnlyOpenReadsAndChangesNothing) {
    makeLibraryWithOneTrack();
    // Time and size are taken once the writer has closed the file and compared after the read-only
    // library has closed too, so a write made during the close would also show.
    const auto before = std::filesystem::last_write_time(path);
    const auto size = std::filesystem::file_size(path);
    AudioLibrary2 lib;
    ASSERT_EQ(lib.openLibrary(u(path), readOnly()), LibraryOpenResult::opened);
    Detail& d = *lib.get_Detail();
    d.Query(u"");
    // An empty count becomes 0 here and fails the comparison with 1.
    EXPECT_EQ(d.GetRecordCount().value_or(0), 1);
    EXPECT_EQ(s(d.get_Title()), "one");
    // The refused change may print engine messages; they are captured and dropped, as only the
    // error code matters here.
    testing::internal::CaptureStderr();
    d.put_Title(u"two");
    d.Insert();
    lib.DBCommit();
    testing::internal::GetCapturedStderr();
    EXPECT_NE(AudioLibrary2::lastErrorCode(), 0) << "a change is refused";
    lib.DBClose();
    EXPECT_EQ(std::filesystem::last_write_time(path), before);
    EXPECT_EQ(std::filesystem::file_size(path), size);
}

// Another process's locks, as an open file of this process holds them.
TEST_F(OpenLibrary, AHeldFileIsToldByItsHolderWithoutAnEngineMessage) {
    makeLibraryWithOneTrack();
    struct Case {
        const char* name;
        // True opens the holder read-only, which leaves room for another reader but not for a
        // writer; false opens it for writing, which keeps both out.
        bool holderReads;
        LibraryOpenOptions options;
        LibraryOpenResult result;
    };
    const Case cases[] = {
        {"reader meets a writer", false, readOnly(), LibraryOpenResult::heldByWriter},
        {"writer meets a writer", false, readWrite(true), LibraryOpenResult::heldByWriter},
        {"writer meets readers", true, readWrite(true), LibraryOpenResult::heldByReaders},
        {"reader beside readers", true, readOnly(), LibraryOpenResult::opened},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetLibraryModule();
        // Lives for one pass only, so the file is let go before the next case opens its own
        // holder. The reset above has already closed the library that an earlier case may have
        // opened.
        osFile holder;
        osFile::OpenOptions o;
        o.readOnly = c.holderReads;
        ASSERT_EQ(holder.open(path.c_str(), o), 0u);
        EXPECT_EQ(open(c.options), c.result);
        // Holds for the refused opens as well: the result alone tells the caller who has the file.
        EXPECT_EQ(stderrText, "");
    }
}

// The holder lets go after 100 ms while the open may wait 5000 ms, so the open must succeed in its
// waiting time. The wait ends well before the full second after which onWait would be called, so
// told stays false.
TEST_F(OpenLibrary, AWaitingOpenTakesItsTurnWhenTheHolderLetsGo) {
    makeLibraryWithOneTrack();
    for (const bool readOnlyOpen : {true, false}) {
        SCOPED_TRACE(readOnlyOpen ? "reader" : "writer");
        resetLibraryModule();
        // Held by pointer so that the thread can let go of the file with reset while the open
        // below is waiting.
        auto holder = std::make_unique<osFile>();
        // Checked before the thread starts: a failed ASSERT returns at once, and returning past a
        // thread not yet joined would end the process.
        ASSERT_EQ(holder->open(path.c_str(), {}), 0u);
        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            holder.reset();
        });
        bool told = false;
        LibraryOpenOptions options = readOnlyOpen ? readOnly(5000) : readWrite(false, 5000);
        options.onWait = [&] { told = true; };
        // An EXPECT, so that a failure still reaches the join below.
        EXPECT_EQ(open(options), LibraryOpenResult::opened);
        // Must come before the pass ends, as the thread works on this pass's holder by reference.
        release.join();
        EXPECT_FALSE(told) << "told only after a second";
        EXPECT_EQ(stderrText, "");
    }
}

}  // namespace
