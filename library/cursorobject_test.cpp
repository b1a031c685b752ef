// The name cursor objects: selecting, moving, reading and writing Name,
// inserting, and the deletes with what hangs on the deleted name.
#include "library/cursorobject.h"

#include <gtest/gtest.h>

#include <functional>

#include "library/test_support.h"

namespace {

using Names = std::vector<std::string>;

class NameObjects : public LibraryFixture {
protected:
    template <class Object>
    void insertNamed(Object& o, const char* name) {
        o.put_Name(u(name));
        o.Insert();
    }
    // The current record of o after selecting the records named name (the first of them).
    template <class Object>
    oid select(Object& o, const std::string& condition) {
        o.Query(u(condition));
        return oid(o.GetCurrentId().value_or(0));
    }
};

TEST_F(NameObjects, InsertQueryAndMove) {
    REQUIRE_QUERY_EXECUTION();
    Genre& g = *lib->get_Genre();
    // A fresh object answers Requery with every record.
    insertNamed(g, "Rock");
    insertNamed(g, "Jazz");
    insertNamed(g, "Rock");  // no lookup: a second record of the same name
    EXPECT_EQ(g.GetRecordCount(), 0);  // not seen before the next selection
    g.Requery();
    EXPECT_EQ(g.GetRecordCount(), 3);
    EXPECT_EQ(names(g), (Names{"Rock", "Jazz", "Rock"}));
    EXPECT_EQ(names(g, "Name='Rock'").size(), 2u);
    EXPECT_EQ(names(g, "Name='Pop'"), Names{});

    g.Query(u"");
    g.Last();
    EXPECT_EQ(g.IsLast(), true);
    g.Next();  // stays on the last record
    EXPECT_EQ(s(g.get_Name()), "Rock");
    EXPECT_EQ(g.IsLast(), true);
    g.First();
    g.Prev();
    EXPECT_EQ(g.IsFirst(), true);
    EXPECT_EQ(s(g.get_Name()), "Rock");
}

TEST_F(NameObjects, FirstAndLastOnEmptyAndSingleSelections) {
    REQUIRE_QUERY_EXECUTION();
    Artist& a = *lib->get_Artist();
    struct Case {
        const char* what;
        std::function<void()> select;
        bool first, last;
        int32_t count;
    };
    const Case cases[] = {
        {"before any selection", [] {}, true, false, 0},
        {"every record of an empty table", [&] { a.Query(u""); }, true, false, 0},
        {"a condition that selects nothing", [&] { a.Query(u"Name='x'"); }, true, false, 0},
        {"one record by condition", [&] { insertNamed(a, "x"), a.Query(u"Name='x'"); }, true, true, 1},
        {"one record as the whole table", [&] { a.Query(u""); }, true, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.select();
        EXPECT_EQ(a.IsFirst(), c.first);
        EXPECT_EQ(a.IsLast(), c.last);
        EXPECT_EQ(a.GetRecordCount(), c.count);
    }
}

TEST_F(NameObjects, WrittenNameIsPendingUntilUpdate) {
    REQUIRE_QUERY_EXECUTION();
    Album& a = *lib->get_Album();
    insertNamed(a, "one");
    insertNamed(a, "two");
    a.Query(u"");
    a.put_Name(u"changed");
    EXPECT_EQ(a.get_Name(), u"changed");
    a.Next();
    a.Prev();
    EXPECT_EQ(a.get_Name(), u"one");  // moving fetched the stored record again
    a.Query(u"Name='nothing'");
    EXPECT_EQ(a.get_Name(), u"changed");  // no current record: the pending name
    a.Query(u"Name='one'");
    a.put_Name(u("\xc3\xa9t\xc3\xa9 \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x8e\xb5"));
    a.Update();
    EXPECT_EQ(names(a, "Name='\xc3\xa9t\xc3\xa9 \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x8e\xb5'"),
              (Names{"\xc3\xa9t\xc3\xa9 \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x8e\xb5"}));
    EXPECT_EQ(s(a.get_Name()), "\xc3\xa9t\xc3\xa9 \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x8e\xb5");
    // Insert stores the pending name.
    a.Insert();
    EXPECT_EQ(names(a).size(), 3u);
}

TEST_F(NameObjects, TwoObjectsOfAClassShareOneCursor) {
    REQUIRE_QUERY_EXECUTION();
    Album first;
    Album second;
    insertNamed(first, "a");
    insertNamed(first, "b");
    first.Query(u"");
    EXPECT_EQ(second.get_Name(), u"a");
    second.Next();
    EXPECT_EQ(first.get_Name(), u"b");
    EXPECT_EQ(first.GetCurrentId(), second.GetCurrentId());
}

TEST_F(NameObjects, SetCurrentIdTakesOnlyLiveRecordsOfItsTable) {
    REQUIRE_QUERY_EXECUTION();
    Album& a = *lib->get_Album();
    insertNamed(a, "a");
    insertNamed(a, "b");
    addTrack("a track whose record is larger than an album's", "a");
    a.Query(u"Name='b'");
    const int32_t b = a.GetCurrentId().value_or(0);
    a.Query(u"");
    a.SetCurrentId(b);
    EXPECT_EQ(a.GetRecordCount(), 1);
    EXPECT_EQ(a.get_Name(), u"b");
    a.SetCurrentId(a.GetCurrentId().value_or(0));
    EXPECT_EQ(a.GetRecordCount(), 1);
    EXPECT_EQ(a.GetCurrentId(), b);
    a.SetCurrentId(0);  // nothing happens
    EXPECT_EQ(a.GetCurrentId(), b);

    Detail& d = *lib->get_Detail();
    d.Query(u"");
    const int32_t track = d.GetCurrentId().value_or(0);
    insertNamed(a, "c");
    a.Query(u"Name='c'");
    const int32_t freed = a.GetCurrentId().value_or(0);
    a.Delete();
    struct Case {
        const char* what;
        int32_t id;
    };
    const Case cases[] = {
        {"the Metatable's row", 1},
        {"a bitmap page", 2},
        {"the last bitmap page", 1025},
        {"a track", track},
        {"a deleted record", freed},
        {"the Name index of tblAlbum", int32_t(tblAlbum.flatFirst->treeIndex)},
        {"out of range", 0x7fffffff},
        {"negative", -5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        a.Query(u"");
        a.SetCurrentId(c.id);
        EXPECT_EQ(a.GetRecordCount(), 0);
        EXPECT_EQ(a.GetCurrentId(), 0);
        EXPECT_EQ(a.get_Name(), u"c");  // the pending name: no record was read
    }
}

TEST_F(NameObjects, DeleteMovesToTheNeighbour) {
    REQUIRE_QUERY_EXECUTION();
    PlayList& p = *lib->get_PlayList();
    for (const char* n : {"a", "b", "c"}) insertNamed(p, n);
    p.Query(u"");
    p.Next();
    p.Delete();  // b: stands on c
    EXPECT_EQ(p.get_Name(), u"c");
    p.Delete();  // c was the last: stands on a
    EXPECT_EQ(p.get_Name(), u"a");
    EXPECT_EQ(p.GetRecordCount(), 1);
    p.Delete();
    EXPECT_EQ(p.GetRecordCount(), 0);
    EXPECT_EQ(p.GetCurrentId(), 0);
    p.Delete();  // empty: nothing
    EXPECT_EQ(names(p), Names{});
}

// Album, Artist and Genre delete the tracks of every record of the deleted
// name; a track whose reference is 0 belongs to none and stays.
TEST_F(NameObjects, DeleteRemovesTheTracksOfEveryRecordOfThatName) {
    REQUIRE_QUERY_EXECUTION();
    struct Class {
        const char* what;
        NameObject* object;
        oid DetailRecord::*reference;
    };
    Detail& d = *lib->get_Detail();
    const Class classes[] = {
        {"album", lib->get_Album().get(), &DetailRecord::Album},
        {"artist", lib->get_Artist().get(), &DetailRecord::Artist},
        {"genre", lib->get_Genre().get(), &DetailRecord::Genre},
    };
    for (const Class& c : classes) {
        SCOPED_TRACE(c.what);
        resetLibraryModule();
        lib->DBOpen(u(dir.file(std::string(c.what) + ".db")));
        NameObject& o = *c.object;
        // Two records named X (the second through Insert, which does not look
        // up), one named Y; the table is not empty, so a track inserted with
        // the reference never written refers to nothing.
        insertNamed(o, "X");
        insertNamed(o, "X");
        insertNamed(o, "Y");
        o.Query(u"");
        std::vector<oid> ids;
        o.First();
        for (int i = 0; i < 3; i++, o.Next()) ids.push_back(oid(o.GetCurrentId().value_or(0)));
        d.Query(u"Title='-'");
        d.put_Title(u"no reference");
        d.Insert();
        for (int i = 0; i < 3; i++) {
            d.put_Title(u(std::string("track of ") + std::to_string(i)));
            libraryModule().pendingTrack.record.*c.reference = ids[i];
            d.Insert();
        }
        o.SetCurrentId(int32_t(ids[0]));
        o.Delete();
        EXPECT_EQ(titles(), (Names{"no reference", "track of 2"}));
        EXPECT_EQ(names(o), (Names{"X", "Y"}));
        o.Query(u"Name='X'");
        EXPECT_EQ(oid(o.GetCurrentId().value_or(0)), ids[1]);  // the other X stays
        lib->DBRollback();
        lib->DBClose();
    }
}

TEST_F(NameObjects, DeleteAfterRenamingFollowsTheNewName) {
    REQUIRE_QUERY_EXECUTION();
    addTrack("of X", "X");
    addTrack("of Y", "Y");
    Album& a = *lib->get_Album();
    a.Query(u"Name='X'");
    a.put_Name(u"Y");  // not stored
    a.Delete();
    // The tracks of albums named Y went, then the current record (X).
    EXPECT_EQ(titles(), (Names{"of X"}));
    EXPECT_EQ(names(a), (Names{"Y"}));
    // The track of the deleted album refers to no live album: its name is not read.
    Detail& d = *lib->get_Detail();
    d.Query(u"");
    EXPECT_EQ(s(d.get_Album()), "Y");  // the pending album name
}

TEST_F(NameObjects, PlayListDeleteDetachesEveryOccurrence) {
    REQUIRE_QUERY_EXECUTION();
    PlayList& p = *lib->get_PlayList();
    const auto idOf = [&](const char* name) {
        p.Query(u(std::string("Name='") + name + "'"));
        return oid(p.GetCurrentId().value_or(0));
    };
    insertNamed(p, "P");
    const oid original = idOf("P");
    insertNamed(p, "Q");
    insertNamed(p, "R");
    const oid q = idOf("Q");
    const oid other = idOf("R");
    Detail& d = *lib->get_Detail();
    addTrack("both");
    addTrack("other P");
    addTrack("only Q");
    d.Query(u"Title='both'");
    d.InsertToPlayList(u"P"), d.InsertToPlayList(u"Q"), d.InsertToPlayList(u"P");
    d.Query(u"Title='other P'");
    d.InsertToPlayList(u"R");
    d.Query(u"Title='only Q'");
    d.InsertToPlayList(u"Q");
    // R becomes a second playlist named P.
    p.Query(u"Name='R'");
    p.put_Name(u"P");
    p.Update();
    lib->DBCommit();
    const auto listOf = [&](const char* title) {
        d.Query(u(std::string("Title='") + title + "'"));
        std::vector<oid> l;
        for (oid x : libraryModule().trackCursor.record.PlayList) l.push_back(x);
        return l;
    };
    ASSERT_EQ(listOf("both"), (std::vector<oid>{original, q, original}));

    p.Query(u"");
    p.SetCurrentId(int32_t(original));
    p.Delete();
    EXPECT_EQ(listOf("both"), (std::vector<oid>{q}));
    EXPECT_EQ(listOf("other P"), (std::vector<oid>{other}));  // lists a P, but not this one
    EXPECT_EQ(listOf("only Q"), (std::vector<oid>{q}));
    EXPECT_EQ(names(p), (Names{"Q", "P"}));
    // The committed arrays are untouched by what the delete did.
    lib->DBRollback();
    EXPECT_EQ(listOf("both"), (std::vector<oid>{original, q, original}));
}

}  // namespace
