// Cursors on a database file: selections, whole-table walks, removal through
// the cursor and through others, refresh after writes.
#include "engine/records/cursor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/records/describe.h"
#include "engine/records/recordops.h"
#include "engine/records/recordops_test_model.h"

namespace {

using records_test::TestDb;

// The tests drive cursors against a fresh TestDb each, with records whose n equals their insertion
// position, so a list of n values shows which records a cursor reached and in what order.
// insertItems fills the table and returns the oids. A cursor is then filled by selectOids (oid
// list), selectAll (whole chain), at (one record) or select (a registered function). The helper
// walk reads the result back from the start, whereas the cursor's own walk method starts where the
// cursor stands.
struct Item {
    int32_t n;
    const char* name;
    static dbFieldDesc* describe() { return dbDescribe<Item>().field("n", &Item::n).field("name", &Item::name); }
};
dbTableDesc itemTable("h7Item", nullptr, sizeof(Item), &Item::describe);

// ids[i] is the oid of the record with n == i; later tests index by that.
std::vector<oid> insertItems(dbDatabase& db, int n) {
    std::vector<oid> ids;
    for (int i = 0; i < n; i++) {
        std::string name = "item" + std::to_string(i);
        Item it{i, name.c_str()};
        ids.push_back(dbInsertRecord(db, itemTable, &it));
    }
    return ids;
}

// Selects the given records through the query-execution entry points.
void selectOids(dbCursorBase& c, const std::vector<oid>& ids) {
    // reset comes first because it unlinks the cursor and drops the old selection; link then binds
    // the database and starts the transaction. positionFirst only sets the current oid, so the
    // object is filled by the separate fetch.
    c.reset();
    c.link();
    for (oid x : ids) c.selectionAdd(x);
    if (c.positionFirst()) c.fetch();
}

// Restarts with first, so the cursor's earlier position does not matter. The failing next at the
// end does not move it, so it is left on the last record.
std::vector<int> walk(dbRecordCursor<Item>& c) {
    std::vector<int> v;
    for (Item* p = c.first(); p != nullptr; p = c.next()) v.push_back(p->n);
    return v;
}

TEST(Cursor, WholeTableWalkAndEnds) {
    TestDb t;
    insertItems(t.db(), 4);
    dbRecordCursor<Item> c(&itemTable);
    EXPECT_EQ(c.selectAll(), 4u);
    ASSERT_NE(c.current(), nullptr);
    EXPECT_EQ(c->n, 0);
    EXPECT_STREQ(c->name, "item0");
    EXPECT_TRUE(c.isFirst());
    // The prev link is 0, so gotoPrev returns before changing currentOid, and no fetch touches the
    // object.
    EXPECT_EQ(c.prev(), nullptr);
    EXPECT_EQ(c->n, 0);
    EXPECT_EQ(walk(c), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_TRUE(c.isLast());
    EXPECT_EQ(c.next(), nullptr);  // stays on the last
    EXPECT_EQ(c->n, 3);
    EXPECT_EQ(c.prev()->n, 2);
    EXPECT_EQ(c.last()->n, 3);

    dbRecordCursor<Item> empty(&itemTable);
    dbRemoveAllRecords(t.db(), itemTable);
    EXPECT_EQ(empty.selectAll(), 0u);
    EXPECT_EQ(empty.first(), nullptr);
    EXPECT_EQ(empty.last(), nullptr);
    EXPECT_FALSE(empty.isFirst());
    EXPECT_FALSE(empty.isLast());
}

TEST(Cursor, RemoveMovesOnInSelectionAndChain) {
    TestDb t;
    std::vector<oid> ids = insertItems(t.db(), 20);
    dbRecordCursor<Item> c(&itemTable, cursorWritable);
    selectOids(c, ids);  // 16 in the first segment, 4 in the next
    for (int i = 0; i < 15; i++) c.next();
    ASSERT_EQ(c->n, 15);
    c.remove();  // last slot of the first segment: the one before it
    EXPECT_EQ(c->n, 14);
    // 15 has left the selection, so the step from 14 crosses into the second segment and lands on
    // 16.
    EXPECT_EQ(c.next()->n, 16);
    c.last();
    c.remove();  // the very last: the one before
    EXPECT_EQ(c->n, 18);
    EXPECT_EQ(c.getNumberOfRecords(), 18u);
    EXPECT_EQ(itemTable.nRows, 18u);

    dbRecordCursor<Item> w(&itemTable, cursorWritable);
    w.selectAll();
    w.remove();  // the first record: the next becomes first
    EXPECT_EQ(w->n, 1);
    EXPECT_TRUE(w.isFirst());
    // 19 went through c and 0 through w, so the chain now runs from 1 to 18; removing 18 leaves 17
    // at the end.
    w.last();
    w.remove();  // the last: the previous becomes last
    EXPECT_EQ(w->n, 17);
    EXPECT_TRUE(w.isLast());
    EXPECT_EQ(walk(w).size(), 16u);
    // 18 less two removals. remove lowers chainCount itself, and recordRemoved returns early for
    // the oid held in removing, so each removal counts once.
    EXPECT_EQ(w.getNumberOfRecords(), 16u);
}

TEST(Cursor, RecordRemovedElsewhereLeavesNoCurrentAndIsNeverReachedAgain) {
    TestDb t;
    std::vector<oid> ids = insertItems(t.db(), 3);
    dbRecordCursor<Item> a(&itemTable), b(&itemTable, cursorWritable);
    selectOids(a, ids);
    a.next();
    ASSERT_EQ(a->n, 1);
    b.at(ids[1]);
    b.remove();
    EXPECT_EQ(b.current(), nullptr);
    EXPECT_EQ(a.current(), nullptr);
    // With no current oid, next and prev fail even though a still selects records 0 and 2; first
    // gives it a position again.
    EXPECT_EQ(a.next(), nullptr);
    EXPECT_EQ(a.prev(), nullptr);
    EXPECT_EQ(walk(a), (std::vector<int>{0, 2}));

    dbRecordCursor<Item> whole(&itemTable);
    whole.selectAll();
    // whole began its chain at this record. recordRemoved takes the new ends from the table
    // descriptor, so the walk below starts at record 2 and not at the freed one.
    dbRemoveRecord(t.db(), itemTable, ids[0]);
    EXPECT_EQ(whole.current(), nullptr);
    EXPECT_EQ(walk(whole), (std::vector<int>{2}));
}

TEST(Cursor, RemoveAllSelectedAndRemoveWithoutCurrent) {
    TestDb t;
    std::vector<oid> ids = insertItems(t.db(), 6);
    dbRecordCursor<Item> c(&itemTable, cursorWritable);
    c.remove();  // nothing selected: nothing happens
    // Returns before using the database, since there is neither a selection nor a current record.
    c.removeAllSelected();
    EXPECT_EQ(itemTable.nRows, 6u);
    selectOids(c, {ids[1], ids[3], ids[4]});
    c.removeAllSelected();
    EXPECT_EQ(c.current(), nullptr);
    EXPECT_EQ(c.getNumberOfRecords(), 0u);
    dbRecordCursor<Item> rest(&itemTable, cursorWritable);
    rest.selectAll();
    EXPECT_EQ(walk(rest), (std::vector<int>{0, 2, 5}));
    // Whole-table mode takes the other branch: the cursor resets itself, then the table is emptied
    // in one call.
    rest.removeAllSelected();
    EXPECT_EQ(itemTable.nRows, 0u);
    EXPECT_TRUE(t.db().commit());
    EXPECT_EQ(t.db().checkAllocation(), "");
}

TEST(Cursor, UpdateAndRefreshOfOtherCursors) {
    TestDb t;
    std::vector<oid> ids = insertItems(t.db(), 2);
    dbRecordCursor<Item> editor(&itemTable, cursorWritable), viewer(&itemTable);
    editor.at(ids[0]);
    viewer.at(ids[0]);
    std::string longer(500, 'z');  // the record must grow and move
    editor->name = longer.c_str();
    editor->n = 77;
    // editor is busy during the write and ignores the notice, then fetches for itself. viewer gets
    // its new values through objectWritten, without a call of its own.
    editor.update();
    EXPECT_EQ(viewer->n, 77);
    EXPECT_EQ(std::string(viewer->name), longer);
    EXPECT_EQ(std::string(editor->name), longer);
    // Written through the record operations instead of a cursor.
    Item other{5, "five"};
    // Neither cursor is busy this time, so both are refreshed through objectWritten.
    dbUpdateRecord(t.db(), ids[0], itemTable, &other);
    EXPECT_EQ(viewer->n, 5);
    EXPECT_STREQ(editor->name, "five");
    // The end of the transaction resets linked cursors, so viewer must select again with at.
    EXPECT_TRUE(t.db().commit());
    EXPECT_EQ(viewer.current(), nullptr);
    viewer.at(ids[0]);
    EXPECT_STREQ(viewer->name, "five");
}

TEST(Cursor, AtRefusesOidsThatNameNoRecord) {
    TestDb t;
    std::vector<oid> ids = insertItems(t.db(), 2);
    dbRemoveRecord(t.db(), itemTable, ids[1]);
    const oid tree = t.db().newPageObject();  // a page object, not a record
    dbRecordCursor<Item> c(&itemTable);
    // The freed record and the page object are refused by their entry flags; 1, 2 and the huge
    // value aim at the range test that runs before the entry is read.
    for (oid bad : {oid(1), oid(2), ids[1], tree, oid(0x7FFFFFF0)}) {
        c.at(bad);
        EXPECT_EQ(c.current(), nullptr) << bad;
        EXPECT_EQ(c.getNumberOfRecords(), 0u) << bad;
    }
    c.at(ids[0]);
    ASSERT_NE(c.current(), nullptr);
    EXPECT_EQ(c.getNumberOfRecords(), 1u);
    EXPECT_STREQ(c->name, "item0");
}

// Stands in for query execution: selects every second record of the chain.
void* seenArgBase = nullptr;
// Keeps the contract of dbSelectFunction: link, fill the selection, return the count. It does not
// position the cursor, as select does that afterwards. argBase is noted here because select clears
// it before returning.
uint32_t everySecond(dbCursorBase& c, dbQueryText&, uint32_t kind) {
    seenArgBase = c.argBase;
    EXPECT_EQ(c.kind, kind);
    EXPECT_EQ(c.getNumberOfRecords(), 0u);  // reset before the run
    c.link();
    bool take = true;
    // take flips after the body has moved x on, so of five records the first, third and fifth are
    // added.
    for (oid x = c.table->firstRow; x != 0; take = !take) {
        if (take) c.selectionAdd(x);
        dbReadView r;
        c.database->rowForRead(x, r);
        x = dbGetU32(r.get() + dbRecordHeader::nextOffset);
    }
    return c.selection.count();
}

TEST(Cursor, SelectRunsTheRegisteredQueryExecution) {
    TestDb t;
    insertItems(t.db(), 5);
    dbSelectFunction before = dbGetSelectFunction();
    dbSetSelectFunction(&everySecond);
    // The registered function is global to the program; the destructor puts the old one back even
    // when a failed ASSERT leaves the test early.
    struct restore {
        dbSelectFunction f;
        ~restore() { dbSetSelectFunction(f); }
    } r{before};
    dbRecordCursor<Item> c(&itemTable, cursorWritable);
    alignas(16) unsigned char notAQuery[64] = {};
    int params = 0;
    // cursorReadOnly differs from the cursor's writable default, so the check in everySecond shows
    // that the kind passed in wins.
    EXPECT_EQ(c.select(reinterpret_cast<dbQueryText&>(notAQuery), cursorReadOnly, &params), 3u);
    EXPECT_EQ(seenArgBase, &params);
    EXPECT_EQ(c.argBase, nullptr);
    ASSERT_NE(c.current(), nullptr);  // the first selected record is fetched
    EXPECT_EQ(c->n, 0);
    EXPECT_EQ(walk(c), (std::vector<int>{0, 2, 4}));
    EXPECT_TRUE(c.isLinked());
    EXPECT_TRUE(t.db().commit());
    EXPECT_FALSE(c.isLinked());
}

// walk visits what a loop of next would, from where the cursor stands, with
// records that cross page boundaries among them, and leaves the cursor on the
// last one with its object pointing into the holder.
TEST(Cursor, WalkVisitsWhatNextWouldAndStandsOnTheLast) {
    TestDb t;
    std::vector<oid> ids;
    std::vector<std::string> names;
    for (int i = 0; i < 40; i++) {
        // Every fifth name is longer than a page.
        names.push_back(i % 5 == 3 ? std::string(9000 + i, char('a' + i % 26)) : "item" + std::to_string(i));
        Item it{i, names.back().c_str()};
        ids.push_back(dbInsertRecord(t.db(), itemTable, &it));
    }
    struct Case {
        bool wholeTable;
        int skip;  // nexts before the walk
        std::vector<int> expected;
    };
    std::vector<int> all, odd, oddTail;
    for (int i = 0; i < 40; i++) all.push_back(i);
    for (int i = 1; i < 40; i += 2) odd.push_back(i);
    // Three nexts from 1 pass 3 and 5 and stand on 7, the fourth odd number.
    oddTail.assign(odd.begin() + 3, odd.end());
    const Case cases[] = {
        {true, 0, all},
        {true, 37, {37, 38, 39}},
        {true, 39, {39}},
        {false, 0, odd},
        {false, 3, oddTail},
    };
    for (const Case& k : cases) {
        dbRecordCursor<Item> c(&itemTable);
        if (k.wholeTable) {
            c.selectAll();
        } else {
            std::vector<oid> some;
            for (int i : odd) some.push_back(ids[size_t(i)]);
            selectOids(c, some);
        }
        for (int i = 0; i < k.skip; i++) ASSERT_NE(c.next(), nullptr);
        std::vector<int> seen;
        c.walk([&] {
            // A failed ASSERT here leaves only the lambda, so the walk goes on.
            ASSERT_EQ(c.currentId(), ids[size_t(c->n)]);
            EXPECT_EQ(c->name, names[size_t(c->n)]);
            seen.push_back(c->n);
        });
        EXPECT_EQ(seen, k.expected) << k.wholeTable << " " << k.skip;
        ASSERT_NE(c.current(), nullptr);
        EXPECT_EQ(c->n, k.expected.back());
        // The reader has released its pages by now, so the name must come from the final fetch
        // into the holder.
        EXPECT_EQ(c->name, names[size_t(c->n)]);
        EXPECT_EQ(c.next(), nullptr);
        // The neighbour of 39 is 38 in the chain but 37 among the odd records.
        EXPECT_EQ(c.prev()->n, k.expected.back() - (k.wholeTable ? 1 : 2));
    }

    // A visit that throws leaves the cursor on the record it was visiting, fetched.
    dbRecordCursor<Item> c(&itemTable);
    c.selectAll();
    // walk advances currentOid only after visit returns, so the throw leaves it at 13, and the
    // guard in walk fetches that record again. Its name is one of the long ones (13 % 5 == 3).
    EXPECT_THROW(c.walk([&] {
        if (c->n == 13) throw std::runtime_error("stop");
    }),
                 std::runtime_error);
    ASSERT_NE(c.current(), nullptr);
    EXPECT_EQ(c->n, 13);
    EXPECT_EQ(c->name, names[13]);
    EXPECT_EQ(c.next()->n, 14);
}

TEST(Cursor, SelectWithoutQueryExecutionIsRefused) {
    dbRecordCursor<Item> c(&itemTable);
    // Checked only when nothing is registered. No database is needed, because select tests for the
    // function before it resets or links the cursor.
    if (dbGetSelectFunction() == nullptr) {
        alignas(16) unsigned char notAQuery[64] = {};  // never looked at
        EXPECT_THROW(c.select(reinterpret_cast<dbQueryText&>(notAQuery)), std::logic_error);
    }
}

}  // namespace
