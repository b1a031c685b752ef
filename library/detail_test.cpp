// The track cursor object: properties, Insert with its default names, name
// puts, playlists, and tracks that go away under the cursor.
#include "library/detail.h"

#include <gtest/gtest.h>

#include <functional>

#include "library/test_support.h"

namespace {

using Names = std::vector<std::string>;

// The helpers all work on module-wide state: d() stands for one track cursor and one pending track
// for the whole of a test. A value put early therefore still reaches a later Insert, and several
// tests below depend on that.
class TrackObject : public LibraryFixture {
protected:
    Detail& d() { return *lib->get_Detail(); }
    // Reads the module's cursor record directly, as Detail has no getter for the playlist array.
    // The copy keeps the expectation independent of later cursor moves.
    std::vector<oid> playListsOfCurrent() {
        std::vector<oid> l;
        for (oid x : libraryModule().trackCursor.record.PlayList) l.push_back(x);
        return l;
    }
    // Moves the shared playlist cursor as a side effect, and yields 0 when nothing is current. The
    // name goes into the query text as it stands, so it must hold no quote.
    oid playList(const char* name) {
        PlayList& p = *lib->get_PlayList();
        p.Query(u(std::string("Name='") + name + "'"));
        return oid(p.GetCurrentId().value_or(0));
    }
};

// Checks that the defaults are made only for empty name tables, and that the pending track refers
// to them afterwards.
TEST_F(TrackObject, InsertOnAnEmptyLibraryCreatesTheDefaultNamesOnce) {
    REQUIRE_QUERY_EXECUTION();
    d().Insert();
    EXPECT_EQ(names(*lib->get_Album()), Names{"Unknown"});
    EXPECT_EQ(names(*lib->get_Artist()), Names{"Unknown"});
    EXPECT_EQ(names(*lib->get_Genre()), Names{"Other"});
    d().Insert();  // a second, identical track; no further name records
    EXPECT_EQ(names(*lib->get_Album()), Names{"Unknown"});
    EXPECT_EQ(names(*lib->get_Genre()), Names{"Other"});

    // No album matches, so nothing is current and get_Name falls back to the class's pending name.
    // Insert set that name when it made the default record; the test never puts one.
    lib->get_Album()->Query(u"Name='none'");
    EXPECT_EQ(lib->get_Album()->get_Name(), u"Unknown");  // the pending album name

    d().Query(u"Album.Name='Unknown' and Artist.Name='Unknown' and Genre.Name='Other'");
    // The query reaches the names through the references, so a count of 2 proves that both tracks
    // refer to the default records and neither stored 0.
    ASSERT_EQ(d().GetRecordCount(), 2);
    for (int i = 0; i < 2; i++, d().Next()) {
        EXPECT_EQ(d().get_Album(), u"Unknown");
        EXPECT_EQ(d().get_Genre(), u"Other");
        EXPECT_EQ(d().get_Title(), u"");
        EXPECT_EQ(d().get_FolderName(), u"");
        EXPECT_EQ(d().get_Year(), 0);
        EXPECT_EQ(d().get_PlayCount(), 0);
        EXPECT_TRUE(playListsOfCurrent().empty());
    }
}

// A name put creates its record at once, before any Insert, which is why the names can be checked
// before a track exists.
TEST_F(TrackObject, NamePutsFindOrCreateOnce) {
    REQUIRE_QUERY_EXECUTION();
    d().put_Artist(u"New");
    d().put_Artist(u"New");
    d().put_Album(u"");  // the empty name is a name too
    // The second put of the same name found the first one's record, so the table holds one "New"
    // and not two.
    EXPECT_EQ(names(*lib->get_Artist()), Names{"New"});
    EXPECT_EQ(names(*lib->get_Album()), Names{""});
    d().Insert();  // the artist table has a record now: no default artist
    EXPECT_EQ(names(*lib->get_Artist()), Names{"New"});
    // Genre was the one table still empty at Insert, so it alone got its default. The album table
    // already held the record with the empty name.
    EXPECT_EQ(names(*lib->get_Genre()), Names{"Other"});
    d().Query(u"Artist.Name='New'");
    EXPECT_EQ(d().GetRecordCount(), 1);
}

// Each put writes twice: into the current record, which Update stores, and into the pending track,
// which a later Insert stores. The test follows both copies.
TEST_F(TrackObject, PutsOnTheCurrentTrackAreStoredByUpdateAndReachTheNextInsert) {
    REQUIRE_QUERY_EXECUTION();
    addTrack("first", "A", "B", "Rock");
    d().Query(u"");
    d().put_Genre(u"Jazz");
    d().put_Rating(5);
    d().put_Comments(u"edited");
    EXPECT_EQ(d().get_Genre(), u"Jazz");
    d().Update();
    // Querying afresh reads the stored record, so the values below come from the database and not
    // from the object that was edited.
    d().Query(u"Genre.Name='Jazz'");
    ASSERT_EQ(d().GetRecordCount(), 1);
    EXPECT_EQ(d().get_Rating(), 5);
    EXPECT_EQ(d().get_Comments(), u"edited");
    EXPECT_EQ(d().get_Title(), u"first");
    d().Query(u"");
    // Selecting a record by its own id must keep it current and leave a selection of exactly one.
    d().SetCurrentId(d().GetCurrentId().value_or(0));
    EXPECT_EQ(d().GetRecordCount(), 1);
    EXPECT_EQ(d().get_Title(), u"first");
    // The pending track took the same values: the next Insert stores them.
    d().Query(u"Title='-none-'");
    EXPECT_EQ(d().get_Genre(), u"Jazz");
    d().Insert();
    // The title was not put again after addTrack, so the second "first" is the title still pending
    // from there, stored together with the edited genre and rating.
    EXPECT_EQ(titles("Genre.Name='Jazz' and Rating=5"), (Names{"first", "first"}));
}

// Without Update, an edit lives only in the cursor's copy of the record, and moving away replaces
// that copy.
TEST_F(TrackObject, MovingDropsUnstoredPutsButNotThePendingValues) {
    REQUIRE_QUERY_EXECUTION();
    addTrack("one");
    addTrack("two");
    d().Query(u"order by Title");
    d().put_Title(u"written");
    // Stepping away and back reads "one" from the database again, so "written" is lost for this
    // record.
    d().Next();
    d().Prev();
    EXPECT_EQ(d().get_Title(), u"one");
    d().Query(u"Title='-none-'");
    // With an empty selection the getter reads the pending track, which the moves did not touch.
    EXPECT_EQ(d().get_Title(), u"written");
}

// Name records outlive the last track that refers to them: album, artist and genre all stay after
// the delete.
TEST_F(TrackObject, DeleteRemovesTheTrackOnly) {
    REQUIRE_QUERY_EXECUTION();
    addTrack("gone", "A", "B", "C");
    d().Query(u"");
    d().Delete();
    EXPECT_EQ(d().GetRecordCount(), 0);
    EXPECT_EQ(titles(), Names{});
    EXPECT_EQ(names(*lib->get_Album()), Names{"A"});
    EXPECT_EQ(names(*lib->get_Artist()), Names{"B"});
    EXPECT_EQ(names(*lib->get_Genre()), Names{"C"});
}

// Follows the playlist array through joining, removal, rollback and growth. The commit in the
// middle is the state that the rollback must bring back.
TEST_F(TrackObject, JoinAndLeavePlayLists) {
    REQUIRE_QUERY_EXECUTION();
    addTrack("t");
    d().Query(u"");
    d().InsertToPlayList(u"P");  // no playlist of that name: nothing, none created
    EXPECT_TRUE(playListsOfCurrent().empty());
    EXPECT_EQ(names(*lib->get_PlayList()), Names{});

    PlayList& p = *lib->get_PlayList();
    p.put_Name(u"P");
    p.Insert();
    p.put_Name(u"Unknown");
    p.Insert();
    // Both oids are taken now because the array holds oids, not names, and the comparisons below
    // need them.
    const oid pOid = playList("P");
    const oid unknown = playList("Unknown");
    d().Query(u"");
    d().InsertToPlayList(u"P");
    d().InsertToPlayList(u"P");
    d().InsertToPlayList(u"");  // the empty name means "Unknown"
    // The array keeps the order of joining and does not drop duplicates: two joins to "P" give two
    // entries.
    EXPECT_EQ(playListsOfCurrent(), (std::vector<oid>{pOid, pOid, unknown}));
    // The track is listed once although two of its entries match, since the condition asks whether
    // some index i exists.
    EXPECT_EQ(titles("exists i:(PlayList[i].Name='P')"), Names{"t"});
    lib->DBCommit();

    d().Query(u"");
    d().RemoveFromPlayList(u"P");
    // One call removed both "P" entries and left the other playlist's entry in place.
    EXPECT_EQ(playListsOfCurrent(), (std::vector<oid>{unknown}));
    EXPECT_EQ(titles("exists i:(PlayList[i].Name='P')"), Names{});
    // The removal worked on a copy: rolling back finds the committed array whole.
    lib->DBRollback();
    d().Query(u"");
    EXPECT_EQ(playListsOfCurrent(), (std::vector<oid>{pOid, pOid, unknown}));
    d().RemoveFromPlayList(u"nothing of that name");
    EXPECT_EQ(playListsOfCurrent(), (std::vector<oid>{pOid, pOid, unknown}));
    // Many joins grow the array past its first storage.
    for (int i = 0; i < 40; i++) d().InsertToPlayList(u"Unknown");
    // The 3 entries restored by the rollback plus 40 joins make 43.
    EXPECT_EQ(playListsOfCurrent().size(), 43u);
    d().RemoveFromPlayList(u"Unknown");
    // Removing "Unknown" takes out 41 entries, the original one and the 40 added, and the two "P"
    // entries keep their places.
    EXPECT_EQ(playListsOfCurrent(), (std::vector<oid>{pOid, pOid}));
}

// Deleting an album also deletes its tracks, here two of the three that the track cursor has
// selected, one of them current.
TEST_F(TrackObject, TrackRemovedElsewhereLeavesNoCurrentRecord) {
    REQUIRE_QUERY_EXECUTION();
    addTrack("a1", "A");
    addTrack("b1", "B");
    addTrack("a2", "A");
    PlayList& p = *lib->get_PlayList();
    p.put_Name(u"P");
    p.Insert();
    d().Query(u"order by Title");
    d().InsertToPlayList(u"P");  // a1 is current
    Album& album = *lib->get_Album();
    album.Query(u"Name='A'");
    album.Delete();  // removes a1 and a2 under the track cursor
    // The id is 0 although the selection is not empty: the cursor does not slide on to a neighbour
    // when its current record is removed. Of the three selected tracks only b1 still counts.
    EXPECT_EQ(d().GetCurrentId(), 0);
    EXPECT_EQ(d().GetRecordCount(), 1);
    // Members that need a current track do nothing; reads fall back to the pending track.
    d().put_Title(u"pending");
    d().Update();
    d().Delete();
    d().InsertToPlayList(u"P");
    d().RemoveFromPlayList(u"P");
    EXPECT_EQ(d().get_Title(), u"pending");
    // Navigation reaches only what is left.
    d().First();
    EXPECT_EQ(d().get_Title(), u"b1");
    // Next on the last record stays there, so b1 remains current and the selection does not become
    // empty.
    d().Next();
    EXPECT_EQ(d().get_Title(), u"b1");
    EXPECT_EQ(titles(), Names{"b1"});
}

// A name put makes its record inside the open transaction. After a rollback the pending track
// still holds that record's oid, and Insert must store 0 rather than a dangling reference. Each
// name property is tried in turn.
TEST_F(TrackObject, ReferencesLeftOverFromARollbackAreStoredAsZero) {
    REQUIRE_QUERY_EXECUTION();
    addTrack("committed", "A", "B", "C");
    lib->DBCommit();
    // One name property: how to put it, how to read it, and the query condition that finds tracks
    // whose reference was stored as 0.
    struct Case {
        const char* what;
        std::function<void()> put;
        std::function<std::u16string()> get;
        const char* condition;
    };
    const Case cases[] = {
        {"album", [&] { d().put_Album(u"rolled back"); }, [&] { return d().get_Album(); }, "Album is null"},
        {"artist", [&] { d().put_Artist(u"rolled back"); }, [&] { return d().get_Artist(); }, "Artist is null"},
        {"genre", [&] { d().put_Genre(u"rolled back"); }, [&] { return d().get_Genre(); }, "Genre is null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Leaves no current track, so the put changes the pending track alone and the getter reads
        // it back from there.
        d().Query(u"Title='-none-'");
        c.put();
        EXPECT_EQ(c.get(), u"rolled back");
        lib->DBRollback();  // the new name record is gone
        d().Query(u"Title='-none-'");
        // The pending oid no longer names a live record, so the getter must not return the name
        // that was rolled back.
        EXPECT_NE(c.get(), u"rolled back");
        d().put_Title(u"after rollback");
        d().Insert();
        EXPECT_EQ(titles(c.condition), Names{"after rollback"});
        // Undoes this round's track, so the next case again starts with the committed one alone
        // and its title query finds a single match.
        lib->DBRollback();
    }
}

// The pending track belongs to the module, not to a file, so its references survive closing one
// library and opening another. An oid from the first file must not be followed in the second, even
// where some record now has that number.
TEST_F(TrackObject, ReferencesIntoAnotherFileAreStoredAsZero) {
    REQUIRE_QUERY_EXECUTION();
    addTrack("in the first file", "A", "B", "C");
    lib->DBCommit();
    lib->DBClose();
    lib->DBOpen(u(dir.file("second.db")));
    ASSERT_EQ(libraryModule().databaseOpen, 1);
    // The first new records of this file take the oids that the album, artist
    // and genre had in the first file, each in another table.
    Genre& g = *lib->get_Genre();
    Album& a = *lib->get_Album();
    Artist& r = *lib->get_Artist();
    // The order genre, album, artist matters: with album first, the old oids would fall on records
    // of the right tables and the check would prove nothing.
    for (NameObject* o : std::vector<NameObject*>{&g, &a, &r}) {
        o->put_Name(u"here");
        o->Insert();
    }
    d().Query(u"Title='-none-'");
    EXPECT_EQ(d().get_Album(), u"here");  // the pending album name: the old oid is not followed
    d().put_Title(u"in the second file");
    d().Insert();
    EXPECT_EQ(titles("Album is null and Artist is null and Genre is null"), Names{"in the second file"});
}

// A record whose text offsets lead outside it must be refused both when the cursor steps onto it
// and when it is selected by id.
TEST_F(TrackObject, DamagedTrackRecordIsRefusedAndNeverRead) {
    REQUIRE_QUERY_EXECUTION();
    addTrack("good");
    addTrack("damaged");
    d().Query(u"Title='damaged'");
    const oid x = oid(d().GetCurrentId().value_or(0));
    // Moves off the record before the put, so "pending" goes only into the pending track, and the
    // damaged record is read afresh later.
    d().Query(u"Title='-none-'");
    d().put_Title(u"pending");
    {
        // The Title's offset word of the stored record points far outside it.
        dbChangeScope change(libraryDatabase);
        dbWriteView view;
        uint8_t* record = libraryDatabase.rowForWrite(x, view);
        dbPutU32(record + 124 + 4, 0x7fffff00);
    }
    d().Query(u"");  // whole table: stands on "good"
    ASSERT_EQ(d().get_Title(), u"good");
    d().Next();  // the damaged record cannot be unpacked
    // The whole selection is dropped, not just the bad record, so the count is 0 and reads fall
    // back to the pending track.
    EXPECT_EQ(d().GetRecordCount(), 0);
    EXPECT_EQ(d().GetCurrentId(), 0);
    EXPECT_EQ(d().get_Title(), u"pending");
    d().SetCurrentId(int32_t(x));
    EXPECT_EQ(d().GetCurrentId(), 0);
    EXPECT_EQ(d().get_Title(), u"pending");
}

// Gives each property its own value, so that two properties mixed up in storage, getter or query
// show as a mismatch.
TEST_F(TrackObject, EveryPropertyRoundTrips) {
    REQUIRE_QUERY_EXECUTION();
    using TextGet = std::u16string (Detail::*)();
    using TextPut = void (Detail::*)(std::u16string_view);
    using IntGet = int32_t (Detail::*)();
    using IntPut = void (Detail::*)(int32_t);
    // A text or name property with its accessors as member pointers. The field is the query path,
    // so name properties need ".Name" after the reference.
    struct Text {
        const char* field;
        TextGet get;
        TextPut put;
    };
    struct Int {
        const char* field;
        IntGet get;
        IntPut put;
    };
    const Text texts[] = {
        {"Comments", &Detail::get_Comments, &Detail::put_Comments},
        {"Copyright", &Detail::get_Copyright, &Detail::put_Copyright},
        {"Title", &Detail::get_Title, &Detail::put_Title},
        {"URL", &Detail::get_URL, &Detail::put_URL},
        {"EncodedBy", &Detail::get_EncodedBy, &Detail::put_EncodedBy},
        {"Composer", &Detail::get_Composer, &Detail::put_Composer},
        {"OriginalArtist", &Detail::get_OriginalArtist, &Detail::put_OriginalArtist},
        {"FolderName", &Detail::get_FolderName, &Detail::put_FolderName},
        {"FileName", &Detail::get_FileName, &Detail::put_FileName},
        {"FormatString", &Detail::get_FormatString, &Detail::put_FormatString},
        {"Artist.Name", &Detail::get_Artist, &Detail::put_Artist},
        {"Album.Name", &Detail::get_Album, &Detail::put_Album},
        {"Genre.Name", &Detail::get_Genre, &Detail::put_Genre},
    };
    const Int ints[] = {
        {"Year", &Detail::get_Year, &Detail::put_Year},
        {"Track", &Detail::get_Track, &Detail::put_Track},
        {"AudioType", &Detail::get_AudioType, &Detail::put_AudioType},
        {"Frequency", &Detail::get_Frequency, &Detail::put_Frequency},
        {"Bitrate", &Detail::get_Bitrate, &Detail::put_Bitrate},
        {"Duration", &Detail::get_Duration, &Detail::put_Duration},
        {"Size", &Detail::get_Size, &Detail::put_Size},
        {"Samples", &Detail::get_Samples, &Detail::put_Samples},
        {"Channels", &Detail::get_Channels, &Detail::put_Channels},
        {"BitsPerSample", &Detail::get_BitsPerSample, &Detail::put_BitsPerSample},
        {"FormatTag", &Detail::get_FormatTag, &Detail::put_FormatTag},
        {"Rating", &Detail::get_Rating, &Detail::put_Rating},
        {"Protected", &Detail::get_Protected, &Detail::put_Protected},
        {"PlayCount", &Detail::get_PlayCount, &Detail::put_PlayCount},
    };
    // é, ø, 東京 and an emoji (a surrogate pair in UTF-16), different per field.
    const auto textFor = [](size_t i) {
        // Returns UTF-8. The number at the end makes the texts distinct: index 0 ends in "#0",
        // index 14 in "#14".
        return std::string("\xc3\xa9\xc3\xb8 \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x8e\xb5 #") + std::to_string(i);
    };
    Detail& t = d();
    t.Query(u"Title='-none-'");
    for (size_t i = 0; i < std::size(texts); i++) {
        const Text& x = texts[i];
        (t.*x.put)(u(textFor(i)));
        EXPECT_EQ(s((t.*x.get)()), textFor(i)) << x.field;  // the pending track
    }
    // The values run -7, 993, 1993 and so on up to 12993 for the fourteenth property, so a
    // negative number is stored too. For i = 0 the unsigned subtraction wraps, and the cast brings
    // it back to -7.
    for (size_t i = 0; i < std::size(ints); i++) {
        const Int& x = ints[i];
        (t.*x.put)(int32_t(i * 1000 - 7));
    }
    t.Insert();
    lib->DBCommit();
    // From here on the values can only come from the file, not from the pending track or cached
    // records.
    reopen();
    for (size_t i = 0; i < std::size(texts); i++) {
        SCOPED_TRACE(texts[i].field);
        // Finds the one track by each text field in turn, then reads every text from it, which
        // checks the query path and the getters together.
        t.Query(u(std::string(texts[i].field) + "='" + textFor(i) + "'"));
        ASSERT_EQ(t.GetRecordCount(), 1);
        for (size_t k = 0; k < std::size(texts); k++) {
            const Text& x = texts[k];
            EXPECT_EQ(s((t.*x.get)()), textFor(k));
        }
    }
    for (size_t i = 0; i < std::size(ints); i++) {
        const Int& x = ints[i];
        SCOPED_TRACE(x.field);
        t.Query(u(std::string(x.field) + "=" + std::to_string(int32_t(i * 1000 - 7))));
        ASSERT_EQ(t.GetRecordCount(), 1);
        EXPECT_EQ((t.*x.get)(), int32_t(i * 1000 - 7));
    }
    // A written text on the current record is stored by Update.
    t.Query(u"");
    t.put_Title(u"\xd83d\xde00 \u6771");
    t.Update();
    t.Query(u(std::string("Title='") + "\xf0\x9f\x98\x80 \xe6\x9d\xb1" + "'"));
    EXPECT_EQ(t.get_Title(), u"\xd83d\xde00 \u6771");
}

}  // namespace
