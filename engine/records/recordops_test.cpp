// Record maintenance on real database files. The B-tree lives in a layer
// above, so this executable registers a model of the index operations: it
// records every call and keeps the entries in memory, which is what these
// tests look at (the B-tree itself is exercised by engine/index).
#include "engine/records/recordops.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/records/cursor.h"
#include "engine/records/describe.h"
#include "engine/records/metatable.h"
#include "engine/records/recordops_test_model.h"
#include "engine/records/schema.h"
#include "testing/temp_dir.h"

namespace {

using records_test::modelOps;
using records_test::TestDb;

// Runs the record operations on a fresh database file for each test and checks two things
// afterwards: the stored record chain and the index entries. Song has two indexed fields, year and
// title, while plays has none, so call counts on the index model show which changes touch an
// index. The one songTable is shared by the tests and is bound anew whenever a TestDb opens, so a
// test must open its database before it uses the table. chainOf compares the links in the file
// with the descriptor's counters, and the model's check() compares each index with a rebuild from
// the records.
struct Song {
    int32_t year;
    const char* title;
    int32_t plays;
    static dbFieldDesc* describe() {
        return dbDescribe<Song>()
            .field("year", &Song::year, ixOrdered)
            .field("title", &Song::title, ixOrdered)
            .field("plays", &Song::plays);
    }
};
// Made at namespace scope so that it exists before a TestDb opens: the schema load at open walks
// the static descriptors and binds the ones it finds there.
dbTableDesc songTable("h7Song", nullptr, sizeof(Song), &Song::describe);

dbFieldDesc* fieldOf(dbTableDesc& t, const char* name) { return t.findColumn(name); }

// Follows the next links from firstRow and returns the oids in chain order, which is insertion
// order. A mismatch is recorded but does not stop the walk. An empty table gives an empty vector,
// with prev still 0 to match lastRow.
std::vector<oid> chainOf(dbDatabase& db, const dbTableDesc& t) {
    std::vector<oid> v;
    oid prev = 0;
    for (oid x = t.firstRow; x != 0;) {
        dbReadView r;
        db.rowForRead(x, r);
        EXPECT_EQ(dbGetU32(r.get() + dbRecordHeader::prevOffset), prev);
        v.push_back(x);
        prev = x;
        x = dbGetU32(r.get() + dbRecordHeader::nextOffset);
    }
    EXPECT_EQ(prev, t.lastRow);
    EXPECT_EQ(v.size(), t.nRows);
    return v;
}

// The text is copied into title while the cursor is alive; callers take it from there and use just
// the numbers of the returned Song.
Song readSong(oid x, std::string& title) {
    dbRecordCursor<Song> c(&songTable);
    c.at(x);
    title = c->title;
    return c.record;
}

TEST(RecordOps, InsertUpdateRemoveKeepChainAndIndices) {
    TestDb t;
    dbDatabase& db = t.db();
    modelOps().clearCalls();
    std::vector<oid> ids;
    for (int i = 0; i < 5; i++) {
        std::string title = "song " + std::to_string(i);
        // title owns the characters s points to, so it has to live until the insert has packed
        // them.
        Song s{1990 + i, title.c_str(), i};
        ids.push_back(dbInsertRecord(db, songTable, &s));
    }
    EXPECT_EQ(chainOf(db, songTable), ids);
    EXPECT_EQ(modelOps().calls("insert"), 10u);  // two indexed fields, five records
    EXPECT_EQ(modelOps().check(db, songTable), "");

    // An update that leaves both keys alone touches no index.
    modelOps().clearCalls();
    // Year 1992 is 1990 + 2 and the title is unchanged, so plays going from 2 to 99 is the whole
    // difference.
    Song same{1992, "song 2", 99};
    dbUpdateRecord(db, ids[2], songTable, &same);
    EXPECT_EQ(modelOps().totalCalls(), 0u);
    std::string title;
    EXPECT_EQ(readSong(ids[2], title).plays, 99);

    // Changing one key maintains only that field's index.
    Song retitled{1992, "a much longer title than before", 99};
    dbUpdateRecord(db, ids[2], songTable, &retitled);
    EXPECT_EQ(modelOps().calls("remove"), 1u);
    EXPECT_EQ(modelOps().calls("insert"), 1u);
    EXPECT_EQ(modelOps().lastField(), fieldOf(songTable, "title"));
    EXPECT_EQ(readSong(ids[2], title).year, 1992);
    EXPECT_EQ(title, "a much longer title than before");
    EXPECT_EQ(modelOps().check(db, songTable), "");

    // Remove from the middle, the front and the back.
    for (size_t k : {size_t(2), size_t(0), size_t(4)}) dbRemoveRecord(db, songTable, ids[k]);
    // Removing 2, 0 and 4 covers an inner link, firstRow and lastRow; 1 and 3 must end up as each
    // other's neighbours.
    EXPECT_EQ(chainOf(db, songTable), (std::vector<oid>{ids[1], ids[3]}));
    EXPECT_EQ(modelOps().check(db, songTable), "");
    EXPECT_TRUE(db.commit());
    EXPECT_EQ(db.checkAllocation(), "");
}

TEST(RecordOps, RemoveAllEmptiesTheTableAndItsIndices) {
    TestDb t;
    dbDatabase& db = t.db();
    for (int i = 0; i < 40; i++) {
        // The title is the same for all 40 records, so the entries of that index differ by oid
        // alone.
        Song s{i, "x", i};
        dbInsertRecord(db, songTable, &s);
    }
    EXPECT_TRUE(db.commit());
    dbRemoveAllRecords(db, songTable);
    EXPECT_EQ(songTable.nRows, 0u);
    EXPECT_EQ(songTable.firstRow, 0u);
    EXPECT_EQ(modelOps().check(db, songTable), "");
    Song s{1, "after", 1};
    // An insert after the removal shows that the chain starts again from nothing, with the new
    // record both first and last.
    oid x = dbInsertRecord(db, songTable, &s);
    EXPECT_EQ(chainOf(db, songTable), std::vector<oid>{x});
    EXPECT_TRUE(db.commit());
    EXPECT_EQ(db.checkAllocation(), "");
}

TEST(RecordOps, RollbackRestoresCommittedCountsAndEmptiesCursors) {
    TestDb t;
    dbDatabase& db = t.db();
    for (int i = 0; i < 3; i++) {
        Song s{i, "kept", i};
        dbInsertRecord(db, songTable, &s);
    }
    EXPECT_TRUE(db.commit());
    const std::vector<oid> committed = chainOf(db, songTable);

    for (int i = 0; i < 4; i++) {
        Song s{i, "lost", i};
        dbInsertRecord(db, songTable, &s);
    }
    dbRemoveRecord(db, songTable, committed[1]);
    dbRecordCursor<Song> all(&songTable), one(&songTable, cursorWritable);
    // Three committed records plus four new ones less one removed makes six inside the open
    // transaction.
    EXPECT_EQ(all.selectAll(), 6u);
    // Placed by oid rather than by a selection, so that the rollback is tried on both kinds of
    // cursor.
    one.at(committed[0]);
    ASSERT_NE(all.current(), nullptr);
    db.rollback();
    EXPECT_EQ(songTable.nRows, 3u);
    EXPECT_EQ(chainOf(db, songTable), committed);
    for (dbCursorBase* c : {static_cast<dbCursorBase*>(&all), static_cast<dbCursorBase*>(&one)}) {
        EXPECT_EQ(c->currentObject(), nullptr);
        EXPECT_EQ(c->getNumberOfRecords(), 0u);
        EXPECT_FALSE(c->isLinked());
    }

    // Commit resets them too, also when nothing changed.
    EXPECT_EQ(all.selectAll(), 3u);
    EXPECT_TRUE(db.commit());
    EXPECT_EQ(all.current(), nullptr);
    EXPECT_FALSE(all.isLinked());
}

TEST(RecordOps, DeferredIndexInsertsHappenAtCommitInKeyOrder) {
    TestDb t;
    dbDatabase& db = t.db();
    modelOps().clearCalls();
    std::vector<oid> ids;
    for (int year : {2005, 1999, 2001}) {
        Song s{year, "d", 0};
        ids.push_back(dbInsertRecord(db, songTable, &s, true));
    }
    EXPECT_EQ(modelOps().totalCalls(), 0u);
    // A pending record that is removed again never reaches an index.
    dbRemoveRecord(db, songTable, ids[1]);
    EXPECT_EQ(modelOps().totalCalls(), 0u);
    EXPECT_TRUE(db.commit());
    // One call for each of the two indexed fields, however many records are pending; check() then
    // expects the two records that are left.
    EXPECT_EQ(modelOps().calls("insertSorted"), 2u);
    EXPECT_EQ(modelOps().check(db, songTable), "");

    // Rollback forgets them.
    Song s{1, "gone", 0};
    dbInsertRecord(db, songTable, &s, true);
    db.rollback();
    EXPECT_EQ(songTable.pending, 0);
    Song after{2, "after", 0};
    // A plain insert and commit after the rollback: had the pending list survived, the commit
    // would bring the lost record into the indices and check() would differ.
    dbInsertRecord(db, songTable, &after);
    EXPECT_TRUE(db.commit());
    EXPECT_EQ(modelOps().check(db, songTable), "");
}

TEST(RecordOps, UnboundTableIsRefused) {
    struct Loose {
        int32_t v;
        static dbFieldDesc* describe() { return dbDescribe<Loose>().field("v", &Loose::v); }
    };
    TestDb t;
    dbTableDesc loose("h7Loose", nullptr, sizeof(Loose), &Loose::describe);  // made after the open
    Loose l{1};
    // The schema load had already run when loose was made, so it has no Metatable row to insert
    // under.
    EXPECT_THROW(dbInsertRecord(t.db(), loose, &l), std::logic_error);
}

}  // namespace
