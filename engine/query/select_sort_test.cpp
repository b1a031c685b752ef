// ORDER BY with and without LIMIT: the order is total (records equal on every
// key keep the order the strategy delivered them in), so `limit a, b` selects
// exactly positions a to a+b-1 of the unlimited order, whether the records
// were sorted in full, kept to the first a + b by a scan, or merged from the
// shares of a parallel scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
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

struct SortRow {
    const char* Name;
    int32_t Grp;
    double Value;
    int32_t Idx;
    static dbFieldDesc* describe() {
        return dbDescribe<SortRow>()
            .field("Name", &SortRow::Name)
            .field("Grp", &SortRow::Grp)
            .field("Value", &SortRow::Value)
            .field("Idx", &SortRow::Idx, ixOrdered);
    }
};
dbTableDesc sortRowTable("SortRow", nullptr, sizeof(SortRow), &SortRow::describe);

struct Row {
    oid id;
    std::string Name;
    int Grp;
    double Value;
    int Idx;
};

// Names tie often: exact duplicates, and many that share a prefix longer than
// the 8 bytes of the first sort pass. Values include NaN and both zeros.
std::vector<Row> fillRows(dbDatabase& db, int n) {
    std::mt19937 rng(4242);
    static const char* stems[] = {"", "b", "commonprefix-", "commonprefix-x", "ab"};
    static const double values[] = {-1.5, -0.0, 0.0, 0.5, 2.0, std::numeric_limits<double>::quiet_NaN()};
    std::vector<Row> rows;
    for (int i = 0; i < n; i++) {
        Row r;
        r.Name = stems[rng() % 5];
        const int extra = int(rng() % 3);
        for (int k = 0; k < extra; k++) r.Name += char('a' + rng() % 3);
        if (r.Name.empty()) r.Name = "a";
        r.Grp = int(rng() % 4);
        r.Value = values[rng() % 6];
        r.Idx = int(rng() % 10);
        SortRow s{r.Name.c_str(), r.Grp, r.Value, r.Idx};
        r.id = dbInsertRecord(db, sortRowTable, &s);
        rows.push_back(r);
    }
    return rows;
}

std::vector<oid> selectOids(const std::string& text) {
    dbRegisterQueryExecution();
    TextQuery q(text);
    dbRecordCursor<SortRow> c(&sortRowTable);
    const uint32_t n = c.select(q.query);
    std::vector<oid> v;
    if (c.gotoFirst()) {
        do v.push_back(c.currentId());
        while (c.gotoNext());
    }
    EXPECT_EQ(n, v.size()) << text;
    return v;
}

// NaN after every number, -0 equal to 0, as the engine orders reals.
int orderReal(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return int(std::isnan(a)) - int(std::isnan(b));
    return a < b ? -1 : a > b ? 1 : 0;
}

using RowCompare = std::function<int(const Row&, const Row&)>;
struct OrderCase {
    const char* text;
    std::vector<std::pair<RowCompare, bool>> keys;  // comparison, ascending
};

int byName(const Row& a, const Row& b) { return a.Name.compare(b.Name) < 0 ? -1 : a.Name == b.Name ? 0 : 1; }
int byGrp(const Row& a, const Row& b) { return a.Grp < b.Grp ? -1 : a.Grp > b.Grp ? 1 : 0; }
int byValue(const Row& a, const Row& b) { return orderReal(a.Value, b.Value); }

const OrderCase orders[] = {
    {"Name", {{byName, true}}},
    {"Name desc", {{byName, false}}},
    {"Grp", {{byGrp, true}}},
    {"Grp desc, Name", {{byGrp, false}, {byName, true}}},
    {"Value", {{byValue, true}}},
    {"Value desc, Grp", {{byValue, false}, {byGrp, true}}},
    {"Grp * 2 desc", {{byGrp, false}}},  // an expression key, read for each record
};

// The rows in delivery order, sorted stably by the case's keys.
std::vector<oid> modelOrder(std::vector<const Row*> rows, const OrderCase& order) {
    std::stable_sort(rows.begin(), rows.end(), [&](const Row* a, const Row* b) {
        for (const auto& [cmp, ascending] : order.keys) {
            const int c = cmp(*a, *b);
            if (c != 0) return ascending ? c < 0 : c > 0;
        }
        return false;
    });
    std::vector<oid> v;
    for (const Row* r : rows) v.push_back(r->id);
    return v;
}

struct Limit {
    size_t start, count;
};
// Around every boundary the bounded selection has: nothing, one, a few, the
// count reached mid-selection, beyond it, exactly at it, and a start past it.
std::vector<Limit> limitsFor(size_t total) {
    return {{0, 0}, {0, 1}, {0, 10}, {7, 13}, {0, total}, {0, total + 500}, {total - 5, 50}, {total, 5}, {5, 0}};
}

void checkOrders(uint32_t threads) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    TestDatabase t(threads);
    const std::vector<Row> rows = fillRows(*t.db, 2000);
    // Scans (no condition, an unindexed condition), an index search that
    // delivers Idx order (records far from the order of their places in the
    // file, where the sort reads them), and a traversal that delivers chain order.
    struct Source {
        const char* condition;
        std::function<bool(const Row&)> pass;
        const char* suffix;
        bool chainOrder;
    };
    const Source sources[] = {
        {"", [](const Row&) { return true; }, "", true},
        {"Grp <> 2", [](const Row& r) { return r.Grp != 2; }, "", true},
        {"Idx >= 3", [](const Row& r) { return r.Idx >= 3; }, "", false},
        {"Grp <> 1", [](const Row& r) { return r.Grp != 1; }, " start from first follow by next", true},
    };
    std::map<oid, const Row*> byId;
    for (const Row& r : rows) byId[r.id] = &r;
    for (const Source& source : sources) {
        std::vector<const Row*> passing;
        if (source.chainOrder) {
            for (const Row& r : rows) {
                if (source.pass(r)) passing.push_back(&r);
            }
        } else {
            // The index's own order, equal keys included, is the delivery order.
            for (oid x : selectOids(source.condition)) passing.push_back(byId.at(x));
        }
        for (const OrderCase& order : orders) {
            const std::string base = std::string(source.condition) + source.suffix + " order by " + order.text;
            SCOPED_TRACE(base);
            const std::vector<oid> all = selectOids(base);
            const std::vector<oid> model = modelOrder(passing, order);
            EXPECT_EQ(all, model);
            for (const Limit& l : limitsFor(all.size())) {
                const std::string text = base + " limit " + std::to_string(l.start) + ", " + std::to_string(l.count);
                const size_t from = std::min(l.start, all.size());
                const size_t to = std::min(all.size(), from + l.count);
                EXPECT_EQ(selectOids(text), std::vector<oid>(all.begin() + from, all.begin() + to)) << text;
            }
        }
    }
}

TEST(SelectSort, LimitedOrdersAreSlicesOfTheFullOrder) { checkOrders(1); }

TEST(SelectSort, ParallelScansGiveTheSequentialOrder) { checkOrders(4); }

TEST(SelectSort, ScanTakesFieldKeysFromTheRecordInHand) {
    TestDatabase t;
    fillRows(*t.db, 2000);
    struct Case {
        const char* query;
        bool ties;  // records are read again for their full keys
    };
    const Case cases[] = {
        {"order by Grp limit 10", false},
        {"order by Value desc limit 3, 10", false},
        {"order by Name limit 10", true},  // names share prefixes longer than 8 bytes
    };
    for (const Case& c : cases) {
        dbSelectStats() = {};
        EXPECT_EQ(selectOids(c.query).size(), 10u) << c.query;
        const dbSelectStatistics& s = dbSelectStats();
        EXPECT_EQ(s.recordsTested, 2000u) << c.query;
        EXPECT_EQ(s.sortKeysInScan + s.sortKeyReads, 2000u) << c.query;
        EXPECT_LT(s.sortKeyReads * 10, s.sortKeysInScan) << c.query;  // only records that cross a page
        // A tie is read again only where it reaches the first a + b records.
        if (c.ties) {
            EXPECT_GT(s.sortTieReads, 0u) << c.query;
            EXPECT_LT(s.sortTieReads, 2000u) << c.query;
        } else {
            EXPECT_EQ(s.sortTieReads, 0u) << c.query;
        }
    }
}

TEST(SelectSort, EveryRecordTiedAcrossTheBoundary) {
    TestDatabase t;
    // One name longer than 8 bytes for all, so every entry ties in the first
    // pass and the LIMIT boundary falls inside that one run.
    std::vector<oid> chain;
    for (int i = 0; i < 1500; i++) {
        SortRow s{"the same long name", i % 3, 1.0, 0};
        chain.push_back(dbInsertRecord(*t.db, sortRowTable, &s));
    }
    EXPECT_EQ(selectOids("order by Name limit 700, 4"), std::vector<oid>(chain.begin() + 700, chain.begin() + 704));
    EXPECT_EQ(selectOids("order by Name desc limit 3"), std::vector<oid>(chain.begin(), chain.begin() + 3));
    // Second key decides, the first ties: Grp 2 first, in chain order.
    EXPECT_EQ(selectOids("order by Name, Grp desc limit 2"), (std::vector<oid>{chain[2], chain[5]}));
}

}  // namespace
