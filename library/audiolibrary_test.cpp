// The library object and the module-wide state: open, close, commit,
// rollback, what every member does while no library is open, and what two
// library objects share.
#include "library/audiolibrary.h"

#include <gtest/gtest.h>

#include <fstream>
#include <cstdlib>
#include <functional>

#include "library/test_support.h"

namespace {

// An empty optional is how a host tells a closed library from an empty one: GetRecordCount gives 0
// for an open library without a selection, but no value at all here.
TEST(LibraryClosed, EveryMemberDoesNothingAndLeavesOutValuesUnwritten) {
    // The open flag, cursors, conditions and pending values are module-wide and outlive the
    // library object, so a test has to start from a reset. With a database left open, DBOpen would
    // return at once and keep the old file.
    resetLibraryModule();
    AudioLibrary2 lib;
    ASSERT_EQ(libraryModule().databaseOpen, 0);
    Album& album = *lib.get_Album();
    Detail& d = *lib.get_Detail();
    // Raw pointers are enough because lib holds a shared reference to each cursor object until the
    // test ends.
    std::vector<CursorObject*> objects = {lib.get_Artist().get(), &album, lib.get_Genre().get(), &d,
                                          lib.get_PlayList().get()};
    for (CursorObject* o : objects) {
        o->Query(u""), o->Requery(), o->Insert(), o->Update(), o->Delete();
        o->First(), o->Last(), o->Next(), o->Prev(), o->SetCurrentId(1026);
        EXPECT_FALSE(o->IsFirst().has_value());
        EXPECT_FALSE(o->IsLast().has_value());
        EXPECT_FALSE(o->GetRecordCount().has_value());
        EXPECT_FALSE(o->GetCurrentId().has_value());
    }
    for (NameObject* n : std::vector<NameObject*>{lib.get_Artist().get(), &album, lib.get_Genre().get(),
                                                  lib.get_PlayList().get()}) {
        n->put_Name(u"written while closed");
        EXPECT_EQ(n->get_Name(), u"");
    }
    d.put_Title(u"t"), d.put_Year(1999), d.put_Album(u"a"), d.put_Artist(u"b"), d.put_Genre(u"c");
    d.InsertToPlayList(u"p"), d.RemoveFromPlayList(u"p");
    EXPECT_EQ(d.get_Title(), u"");
    EXPECT_EQ(d.get_Year(), 0);
    EXPECT_EQ(d.get_Album(), u"");
    EXPECT_FALSE(lib.InsertFromFile(u"/x/y.mp3").has_value());
    EXPECT_FALSE(lib.InsertFromFolder(u"/x", true).has_value());
    lib.DBCommit(), lib.DBRollback(), lib.DBClose();

    // Nothing reached the pending values either.
    LibraryModule& m = libraryModule();
    // These pending values are module-wide, so a put that got through while closed would outlast
    // this library object and could end up in a record inserted later.
    EXPECT_FALSE(m.pendingAlbumName.has_value());
    EXPECT_FALSE(m.pendingPlayListName.has_value());
    EXPECT_FALSE(m.pendingTrack.texts[dtTitle].has_value());
    EXPECT_EQ(m.pendingTrack.record.Year, 0);
    EXPECT_EQ(m.pendingTrack.record.Album, 0u);
    EXPECT_EQ(m.databaseOpen, 0);
}

TEST(LibraryOpen, CreatesReopensAndNeverSwitchesFiles) {
    resetLibraryModule();
    testing_support::TempDir dir;
    AudioLibrary2 lib;
    // The name mixes two-byte and three-byte UTF-8 characters, so it has to come through the
    // conversion to UTF-16 and back unchanged for the later reopen to find the same file.
    lib.DBOpen(u(dir.file("caf\xc3\xa9 \xe6\x9d\xb1\xe4\xba\xac.db")));
    ASSERT_EQ(libraryModule().databaseOpen, 1);
    lib.get_Album()->put_Name(u"kept");
    lib.get_Album()->Insert();
    lib.DBCommit();
    // A second open, even of another name, changes nothing.
    lib.DBOpen(u(dir.file("other.db")));
    // DBOpen returns on the open flag before it looks at the name, so the second file is never
    // created.
    EXPECT_FALSE(std::ifstream(dir.file("other.db")).good());
    EXPECT_EQ(libraryModule().databaseOpen, 1);
    lib.DBClose();
    EXPECT_EQ(libraryModule().databaseOpen, 0);
    lib.DBClose();  // closed: nothing
    lib.DBOpen(u(dir.file("caf\xc3\xa9 \xe6\x9d\xb1\xe4\xba\xac.db")));
    ASSERT_EQ(libraryModule().databaseOpen, 1);
    // One row shows that the reopen read the committed file; a newly created library would have
    // none.
    EXPECT_EQ(tblAlbum.nRows, 1u);
    lib.DBClose();
}

TEST(LibraryOpen, FileNamesThatDoNotFitAreRefused) {
    resetLibraryModule();
    testing_support::TempDir dir;
    struct Case {
        const char* what;
        std::u16string name;
    };
    // The limit counts UTF-8 bytes, not UTF-16 units. Each step adds two bytes, so a path at 1,022
    // bytes ends at 1,024 and one at 1,023 ends at 1,025, both past the 1,023 allowed.
    std::u16string tooLong = u(dir.path() + "/");
    while (utf16ToUtf8(tooLong).size() < 1024) tooLong += u"\u00e9";  // two bytes each in UTF-8
    // The first two names are turned away by databaseName before the engine sees them; the other
    // two pass its checks and must fail in the engine's open. All four have to report the same
    // error code.
    const Case cases[] = {
        {"1,024 bytes and more", tooLong},
        {"an embedded NUL", u(dir.path()) + std::u16string(u"/a\0b.db", 7)},
        {"an empty name", u""},
        {"a folder that does not exist", u(dir.path() + "/no/such/folder/x.db")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The last error is shared by all library objects, so a code left by the previous case
        // could satisfy the check below.
        AudioLibrary2::clearLastError();
        AudioLibrary2 lib;
        lib.DBOpen(c.name);
        EXPECT_EQ(libraryModule().databaseOpen, 0);
        EXPECT_EQ(AudioLibrary2::lastErrorCode(), errDatabaseOpen);
        EXPECT_FALSE(lib.get_Album()->GetRecordCount().has_value());
    }
    // A name cut at its embedded NUL would have created a file called "a" in the folder.
    EXPECT_FALSE(std::ifstream(dir.file("a")).good());
}

TEST(LibraryExit, AnOpenLibraryIsRolledBackAndClosedCleanlyAtExit) {
    resetLibraryModule();
    testing_support::TempDir dir;
    const std::string path = dir.file("left-open.db");
    // The block runs in a child process. std::exit does not destroy the local lib, and its
    // destructor would leave the database open anyway, so the close has to come from what
    // libraryCloseAtExit arranged when the open succeeded.
    EXPECT_EXIT(
        {
            AudioLibrary2 lib;
            lib.DBOpen(u(path));
            lib.get_Album()->put_Name(u"committed");
            lib.get_Album()->Insert();
            lib.DBCommit();
            lib.get_Album()->put_Name(u"not committed");
            lib.get_Album()->Insert();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // The header's dirty mark (bytes 4..7) is clear: no recovery is needed.
    std::ifstream in(path, std::ios::binary);
    char header[8] = {};
    // Without this assertion a file shorter than eight bytes could leave the zeroed buffer in
    // place and pass for a clear mark.
    ASSERT_TRUE(in.read(header, sizeof header));
    EXPECT_EQ(dbGetU32(header + 4), 0u);
    AudioLibrary2 lib;
    lib.DBOpen(u(path));
    ASSERT_EQ(libraryModule().databaseOpen, 1);
    // Only the committed album is there; two rows would mean that the exit had committed the open
    // transaction.
    EXPECT_EQ(tblAlbum.nRows, 1u);
    lib.DBClose();
}

TEST(LibraryObjects, CursorObjectPropertiesAreStableAndShared) {
    resetLibraryModule();
    AudioLibrary2 lib;
    EXPECT_EQ(lib.get_Detail(), lib.get_Detail());
    // A weak pointer adds no owner, so it expires as soon as the library object lets go of its own
    // reference.
    std::weak_ptr<Detail> held = lib.get_Detail();
    {
        std::shared_ptr<Detail> taken = lib.get_Detail();
        taken.reset();
    }
    EXPECT_FALSE(held.expired());  // the library object still holds it

    testing_support::TempDir dir;
    lib.DBOpen(u(dir.file("shared.db")));
    ASSERT_EQ(libraryModule().databaseOpen, 1);
    // A second library object sees the open database at once.
    AudioLibrary2 second;
    second.get_PlayList()->put_Name(u"from the second");
    second.get_PlayList()->Insert();
    EXPECT_EQ(tblPlayList.nRows, 1u);
    // Closing through one closes it for both.
    second.DBClose();
    // The first object keeps no open flag of its own, so it gives an empty optional as soon as the
    // other has closed the database.
    EXPECT_FALSE(lib.get_PlayList()->GetRecordCount().has_value());
    lib.get_PlayList()->Insert();
    EXPECT_EQ(libraryModule().databaseOpen, 0);
}

class LibraryTransactions : public LibraryFixture {};

TEST_F(LibraryTransactions, CommitAndRollbackResetEveryCursor) {
    REQUIRE_QUERY_EXECUTION();
    // One track with its album, artist and genre, plus the playlist below, gives each of the five
    // cursors exactly one record to select.
    addTrack("one", "A", "B", "C");
    lib->get_PlayList()->put_Name(u"P");
    lib->get_PlayList()->Insert();
    std::vector<CursorObject*> objects = {lib->get_Artist().get(), lib->get_Album().get(), lib->get_Genre().get(),
                                          lib->get_Detail().get(), lib->get_PlayList().get()};
    for (const std::function<void()>& end : std::vector<std::function<void()>>{[&] { lib->DBCommit(); },
                                                                              [&] { lib->DBRollback(); }}) {
        for (CursorObject* o : objects) {
            o->Query(u"");
            EXPECT_EQ(o->GetRecordCount(), 1);
            EXPECT_NE(o->GetCurrentId(), 0);
        }
        end();
        for (CursorObject* o : objects) {
            // Zero rather than an empty optional: the library is still open and only the selection
            // is gone.
            EXPECT_EQ(o->GetRecordCount(), 0);
            EXPECT_EQ(o->GetCurrentId(), 0);
        }
    }
    // The rollback came after the commit: everything is still there.
    EXPECT_EQ(titles(), (std::vector<std::string>{"one"}));
}

TEST_F(LibraryTransactions, CommittedDataSurvivesCloseAndReopenRolledBackDoesNot) {
    REQUIRE_QUERY_EXECUTION();
    addTrack("kept", "A", "B", "C");
    lib->DBCommit();
    // Every name differs from the first track's, so an album left behind by the rollback would
    // show up in the list below.
    addTrack("dropped", "A2", "B2", "C2");
    lib->DBRollback();
    reopen();
    EXPECT_EQ(titles(), (std::vector<std::string>{"kept"}));
    EXPECT_EQ(names(*lib->get_Album()), (std::vector<std::string>{"A"}));
    Detail& d = *lib->get_Detail();
    d.Query(u"");
    EXPECT_EQ(d.get_Album(), u"A");
    EXPECT_EQ(d.get_Artist(), u"B");
    EXPECT_EQ(d.get_Genre(), u"C");
}

TEST_F(LibraryTransactions, ANewLibraryObjectDropsTheConditionsGivenEarlier) {
    REQUIRE_QUERY_EXECUTION();
    Album& a = *lib->get_Album();
    for (const char* n : {"a", "b"}) {
        a.put_Name(u(n));
        a.Insert();
    }
    a.Query(u"Name='a'");
    a.Requery();
    EXPECT_EQ(a.GetRecordCount(), 1);
    // The constructor clears the module-wide conditions, so the filter set through the first
    // object is gone: its Requery goes from one record to two.
    AudioLibrary2 second;
    a.Requery();  // the empty condition now: every record
    EXPECT_EQ(a.GetRecordCount(), 2);
    second.get_Album()->Requery();
    EXPECT_EQ(second.get_Album()->GetRecordCount(), 2);
}

TEST_F(LibraryTransactions, QueryErrorIsToldApartFromAnEmptyResult) {
    REQUIRE_QUERY_EXECUTION();
    Album& a = *lib->get_Album();
    a.Query(u"Name='nobody'");
    EXPECT_EQ(a.GetRecordCount(), 0);
    // The count is 0 for this valid query and for the broken one below; only the error code tells
    // them apart.
    EXPECT_EQ(AudioLibrary2::lastErrorCode(), 0);
    a.Query(u"Name='unterminated");
    EXPECT_EQ(a.GetRecordCount(), 0);
    EXPECT_EQ(AudioLibrary2::lastErrorCode(), errQuerySyntax);
    EXPECT_FALSE(AudioLibrary2::lastErrorText().empty());
    // Requery compiles the same text again, with the same result.
    AudioLibrary2::clearLastError();
    // With the error cleared first, the code checked next can only come from this Requery.
    a.Requery();
    EXPECT_EQ(AudioLibrary2::lastErrorCode(), errQuerySyntax);
}

}  // namespace
