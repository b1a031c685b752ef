// Selections that read their records in another order than the one they
// deliver them in: a sorted, limited selection whose first records come from
// the index of its ORDER BY field gives exactly what sorting the selection
// gives, ties included (the twin table holds the same rows without indexes on
// the order fields, so its selects always sort); a walk that tests its
// records in the order of their places in the file, or a scan before the
// walk of an index, gives what testing each record along the walk gives.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/query/execution_test_support.h"
#include "engine/query/select.h"
#include "engine/records/cursor.h"
#include "engine/records/describe.h"

namespace {

using execution_test::TestDatabase;
using execution_test::TextQuery;

struct OrderRow {
    const char* Key;
    int32_t Num;
    double Val;
    int32_t Tag;  // the indexed condition field of both tables
    int32_t Grp;  // never indexed
    int32_t Seq;  // insertion number: names a row across the two tables
    int64_t Big;
    int16_t Small;
};

template <int Flags>
dbFieldDesc* describeRow() {
    return dbDescribe<OrderRow>()
        .field("Key", &OrderRow::Key, Flags)
        .field("Num", &OrderRow::Num, Flags)
        .field("Val", &OrderRow::Val, Flags)
        .field("Tag", &OrderRow::Tag, ixOrdered)
        .field("Grp", &OrderRow::Grp)
        .field("Seq", &OrderRow::Seq)
        .field("Big", &OrderRow::Big, Flags)
        .field("Small", &OrderRow::Small, Flags);
}
dbTableDesc indexedTable("OrderIndexed", nullptr, sizeof(OrderRow), &describeRow<ixOrdered>);
dbTableDesc plainTable("OrderPlain", nullptr, sizeof(OrderRow), &describeRow<0>);

constexpr int rowCount = 2000;

// Keys tie often, exactly and in their first 8 bytes, and include the empty
// string; numbers tie; reals include both zeros and NaN. Every tenth row has
// Tag 5 and a key after all the others: found at the far end of an ascending
// walk.
void fill(dbDatabase& db) {
    std::mt19937 rng(77);
    static const char* stems[] = {"", "b", "commonprefix-", "commonprefix-x", "ab", "B"};
    static const double values[] = {-1.5, -0.0, 0.0, 2.0, std::numeric_limits<double>::quiet_NaN()};
    std::vector<std::string> keys;
    for (int i = 0; i < rowCount; i++) {
        std::string key = stems[rng() % 6];
        const int extra = int(rng() % 3);
        for (int k = 0; k < extra; k++) key += char('a' + rng() % 3);
        int tag = rng() % 10 < 6 ? 0 : 1 + int(rng() % 4);
        if (i % 10 == 0) {
            key = "zzz-last-" + std::to_string(rng() % 4);
            tag = 5;
        }
        keys.push_back(key);
        const int64_t big = (int64_t(rng() % 7) - 3) << 40;
        OrderRow r{keys.back().c_str(), int32_t(rng() % 21) - 10, values[rng() % 5], tag, int32_t(rng() % 3), i, big,
                   int16_t(int(rng() % 9) * 1000 - 4000)};
        dbInsertRecord(db, indexedTable, &r);
        dbInsertRecord(db, plainTable, &r);
    }
}

// The Seq of each selected row, in selection order.
std::vector<int> select(dbTableDesc& table, const std::string& text) {
    dbRegisterQueryExecution();
    TextQuery q(text);
    dbRecordCursor<OrderRow> c(&table);
    const uint32_t n = c.select(q.query);
    std::vector<int> v;
    if (c.gotoFirst()) {
        do v.push_back(c->Seq);
        while (c.gotoNext());
    }
    EXPECT_EQ(n, v.size()) << text;
    return v;
}

TEST(OrderWalk, GivesTheSortsRowsAndTies) {
    TestDatabase t;
    fill(*t.db);
    const char* conditions[] = {
        "Tag = 0",                  // most rows
        "Tag = 1",                  // a tenth
        "Tag between 1 and 3",      // a range
        "Tag = 0 and Grp = 1",      // an index search filtered
        "Tag = 1 or Tag = 4",       // two ranges
        "Tag = 5",                  // rows at the far end of the order
        "Tag = 9",                  // nothing
    };
    const char* orders[] = {"Key",      "Key desc", "Num",  "Num desc",      "Val",     "Val desc",
                            "Big desc", "Small",    "Big, Key", "Key, Num desc", "Num, Key"};
    const char* limits[] = {"", " limit 0", " limit 1", " limit 10", " limit 3, 10", " limit 5000", " limit 1990, 20"};
    dbSelectStats() = {};
    for (const char* condition : conditions) {
        for (const char* order : orders) {
            for (const char* limit : limits) {
                const std::string text = std::string(condition) + " order by " + order + limit;
                EXPECT_EQ(select(indexedTable, text), select(plainTable, text)) << text;
            }
        }
    }
    EXPECT_GT(dbSelectStats().orderIndexWalks, 100u);  // the table ran the walk, not only the sort
}

TEST(OrderWalk, ChosenWhereFewOfManyRecordsAreWanted) {
    TestDatabase t;
    fill(*t.db);
    struct Case {
        const char* query;
        bool walk;
    };
    const Case cases[] = {
        {"Tag = 0 order by Key limit 10", true},
        {"Tag = 1 order by Num desc limit 3, 10", true},
        {"Tag = 0 order by Big desc, Key limit 10", true},
        {"Tag = 0 order by Small limit 10", true},
        {"Tag = 0 order by Key", true},              // most of the table, all wanted: the whole tree
        {"Tag = 1 order by Key", false},             // a tenth, all wanted
        {"Tag = 1 order by Key limit 1000", false},  // LIMIT beyond the matches
        {"Tag = 1 order by Grp limit 10", false},    // no index on the order field
        {"Tag = 5 order by Key limit 10", false},    // walked until it cost a sort, then sorted
        {"Tag = 5 order by Key desc limit 10", true},
    };
    for (const Case& c : cases) {
        dbSelectStats() = {};
        EXPECT_EQ(select(indexedTable, c.query), select(plainTable, c.query)) << c.query;
        // Counted over both selects: the twin always sorts.
        EXPECT_EQ(dbSelectStats().orderIndexWalks, c.walk ? 1u : 0u) << c.query;
    }
}

// A condition no index answers, ordered by an indexed field: with LIMIT each
// record is tested along the index until enough pass; without, the table is
// scanned for the passing records and the index walked for their order. Both
// give the records in the index's order, ties included, so the unlimited
// order is the one LIMIT slices.
TEST(OrderWalk, ScanThenIndexOrderEqualsTestingAlongTheIndex) {
    TestDatabase t;
    fill(*t.db);
    const char* conditions[] = {"Grp = 1", "Grp <> 1 and Seq > 500", "Key like '%a%'", "Grp = 7",
                                "10 / (Grp - 1) > 2"};  // a division by zero on some records
    const char* orders[] = {"Key", "Key desc", "Num", "Val desc", "Big"};
    for (const char* condition : conditions) {
        for (const char* order : orders) {
            const std::string text = std::string(condition) + " order by " + order;
            dbSelectStats() = {};
            const std::vector<int> scanned = select(indexedTable, text);
            EXPECT_EQ(dbSelectStats().sequentialScans, 1u) << text;
            dbSelectStats() = {};
            EXPECT_EQ(scanned, select(indexedTable, text + " limit 0, 100000")) << text;
            EXPECT_EQ(dbSelectStats().sequentialScans, 0u) << text;
        }
    }
}

// An index walk with a part of the condition left to test: where the
// selection takes every record, the walk's records are tested in the order of
// their places; with LIMIT, one by one in the walk's order until it is full.
// The same records in the same order either way.
TEST(OrderWalk, FilterInPlaceOrderKeepsTheWalksOrder) {
    TestDatabase t;
    fill(*t.db);
    const char* conditions[] = {
        "Tag = 0 and Grp = 1",                // the index of Tag, Grp tested
        "Grp = 1 and Tag between 1 and 4",    // Grp first: the later conjunct's index
        "Key like 'commonprefix-%a'",         // a prefix range, the pattern tested
        "Tag = 0 and 10 / (Grp - 1) > 2",     // a division by zero on some records
    };
    for (const char* condition : conditions) {
        dbSelectStats() = {};
        const std::vector<int> all = select(indexedTable, condition);
        EXPECT_GT(dbSelectStats().indexSearches, 0u) << condition;
        EXPECT_EQ(all, select(indexedTable, std::string(condition) + " limit 0, 100000")) << condition;
    }
}

}  // namespace
