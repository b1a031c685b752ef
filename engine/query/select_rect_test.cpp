// Rectangle comparisons in selects: answered through the rectangle index of an
// indexed field, with the same records as the scan of an unindexed twin table
// holding the same rectangles, and with far fewer pages entered.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/index/rectindex.h"
#include "engine/query/execution_test_support.h"
#include "engine/query/select.h"
#include "engine/records/cursor.h"
#include "engine/records/describe.h"

namespace {

using execution_test::TestDatabase;

struct Plot {
    dbRectangle box;
    int32_t tag;
    static dbFieldDesc* describe() {
        return dbDescribe<Plot>().field("box", &Plot::box, ixOrdered).field("tag", &Plot::tag, ixOrdered);
    }
};

struct PlainPlot {
    dbRectangle box;
    int32_t tag;
    static dbFieldDesc* describe() {
        return dbDescribe<PlainPlot>().field("box", &PlainPlot::box).field("tag", &PlainPlot::tag);
    }
};

// The tags a select of `text` followed by the bound rectangle (and, when
// given, more text) selects from table, sorted.
template <class T>
std::vector<int32_t> tagsOf(dbTableDesc& table, const char* text, const dbRectangle& q, const char* after = nullptr) {
    dbQueryText query;
    query = text;
    query.append(qpRectangle, &q);
    if (after != nullptr) query.append(qpText, after);
    dbRecordCursor<T> c(&table);
    c.select(query);
    std::vector<int32_t> tags;
    for (T* r = c.first(); r != nullptr; r = c.next()) tags.push_back(r->tag);
    std::sort(tags.begin(), tags.end());
    return tags;
}

class SelectRectangles : public ::testing::Test {
protected:
    void SetUp() override {
        dbRegisterQueryExecution();
        // Parcels of a map, stored row by row with some jitter: neighbours in
        // the plane are mostly neighbours in time.
        std::mt19937 rng(1311);
        for (int32_t i = 0; i < 3000; i++) {
            int32_t x = i % 60 * 33 + int32_t(rng() % 20), y = i / 60 * 40 + int32_t(rng() % 20);
            int32_t w = rng() % 10 == 0 ? 0 : int32_t(rng() % 40), h = int32_t(rng() % 40);
            dbRectangle r{{x, y, x + w, y + h}};
            if (i % 50 == 7) r = boxes.front();  // some identical rectangles
            boxes.push_back(r);
            Plot p{r, i};
            dbInsertRecord(*t.db, plotTable, &p);
            PlainPlot q{r, i};
            dbInsertRecord(*t.db, plainPlotTable, &q);
        }
    }
    // The tables exist only while a test runs (made before its database opens),
    // so the other tests' databases do not get them.
    dbTableDesc plotTable{"h11Plot", nullptr, sizeof(Plot), &Plot::describe};
    dbTableDesc plainPlotTable{"h11PlainPlot", nullptr, sizeof(PlainPlot), &PlainPlot::describe};
    TestDatabase t;
    std::vector<dbRectangle> boxes;
};

TEST_F(SelectRectangles, EveryRelationMatchesTheScan) {
    const char* relations[] = {"box = ", "box overlaps ", "box > ", "box >= ", "box < ", "box <= ", "box in "};
    const dbRectangle queries[] = {
        boxes.front(),                  // held by many records
        boxes[1234],                    // held by one
        {{500, 500, 700, 650}},         // a region
        {{1000, 1000, 1000, 1000}},     // a point
        {{-10, -10, 2100, 2100}},       // everything
        {{3000, 3000, 3100, 3100}},     // nothing
    };
    for (const char* rel : relations)
        for (const dbRectangle& q : queries) {
            SCOPED_TRACE(std::string(rel) + " [" + std::to_string(q.boundary[0]) + "," + std::to_string(q.boundary[1]) +
                         " " + std::to_string(q.boundary[2]) + "," + std::to_string(q.boundary[3]) + "]");
            dbSelectStats() = {};
            std::vector<int32_t> viaIndex = tagsOf<Plot>(plotTable, rel, q);
            EXPECT_EQ(dbSelectStats().indexSearches, 1u);
            EXPECT_EQ(dbSelectStats().recordsTested, 0u);
            EXPECT_EQ(viaIndex, tagsOf<PlainPlot>(plainPlotTable, rel, q));
        }
    // The rest of a condition filters what the index hands over.
    const dbRectangle region{{0, 0, 1000, 1000}};
    EXPECT_EQ(tagsOf<Plot>(plotTable, "box overlaps ", region, " and tag < 500"),
              tagsOf<PlainPlot>(plainPlotTable, "box overlaps ", region, " and tag < 500"));
    EXPECT_EQ(tagsOf<Plot>(plotTable, "box <> ", region), tagsOf<PlainPlot>(plainPlotTable, "box <> ", region));
}

TEST_F(SelectRectangles, ASmallRegionEntersFewPages) {
    const dbFieldDesc* box = plotTable.findColumn("box");
    dbRectIndexStats stats;
    ASSERT_EQ(dbRectIndex::check(*t.db, box->treeIndex, box->storedOffset, &stats), "");
    ASSERT_GE(stats.height, 2u);
    // The pages a scan of the unindexed twin reads: every page holding one of its records.
    std::set<uint32_t> scanPages;
    for (oid x = plainPlotTable.firstRow; x != 0;) {
        scanPages.insert(t.db->getPosition(x) / dbPageSize);
        dbReadView r;
        t.db->rowForRead(x, r);
        x = dbGetU32(r.get() + dbRecordHeader::nextOffset);
    }

    const dbRectangle q{{900, 900, 930, 930}};
    dbSelectStats() = {};
    std::vector<int32_t> viaIndex = tagsOf<Plot>(plotTable, "box overlaps ", q);
    const uint64_t pages = dbSelectStats().pagesVisited;
    ASSERT_FALSE(viaIndex.empty());
    dbSelectStats() = {};
    EXPECT_EQ(viaIndex, tagsOf<PlainPlot>(plainPlotTable, "box overlaps ", q));
    EXPECT_EQ(dbSelectStats().recordsTested, 3000u);  // the scan tests every record
    // The twin's 3,000 records fill 24 pages of their own.
    EXPECT_LT(pages * 3, scanPages.size()) << pages << " index pages, " << scanPages.size() << " scanned";
}

}  // namespace
