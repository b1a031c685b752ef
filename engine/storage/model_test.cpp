// Random transactions against a std::map model: objects are created, rewritten
// in place, resized, deleted; transactions commit or roll back; the database is
// reopened now and then. After every commit, rollback and reopen the stored
// objects equal the model and the allocation checker finds nothing wrong.
// Placed, the objects belong to three tables and are allocated with their
// table's records, so extents live across commits, rollbacks and growth.
#include <random>

#include "engine/storage/test_support.h"

using namespace storage_test;

namespace {

// Returns the number of bitmap pages the file ended with.
uint32_t runModel(uint32_t seed, Settings settings, int steps, bool placed = false) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
    auto sizeOf = [&] {
        switch (pick(4)) {
            case 0: return 12 + pick(60);
            case 1: return 12 + pick(3000);
            case 2: return 8192u * (1 + pick(3));  // whole pages
            default: return 12 + pick(30000);
        }
    };
    auto disk = std::make_shared<dbMemoryDisk>();
    auto db = openOn(disk, settings);
    EXPECT_TRUE(db);
    if (!db) return 0;
    std::map<oid_t, std::vector<uint8_t>> committed, working;
    std::map<oid_t, oid_t> tableOf;  // placed: each object's table (a key, no stored table)
    oid_t lastOf[3] = {};
    auto placementFor = [&](oid_t table) {
        const oid_t last = lastOf[table - 1];
        return dbPlacement{table, working.count(last) ? last : 0};
    };
    auto check = [&](const std::map<oid_t, std::vector<uint8_t>>& model,
                     const char* when) -> ::testing::AssertionResult {
        for (auto& [oid, bytes] : model) {
            if (readObject(*db, oid) != bytes) return ::testing::AssertionFailure() << when << ": oid " << oid;
        }
        std::string problem = db->checkAllocation();
        if (problem.empty()) problem = db->pool().checkInvariants();
        if (!problem.empty()) return ::testing::AssertionFailure() << when << ": " << problem;
        return ::testing::AssertionSuccess();
    };
    for (int step = 0; step < steps; ++step) {
        const uint32_t op = pick(100);
        if (op < 35 || working.empty()) {
            auto bytes = objectBytes(sizeOf(), rng());
            const oid_t table = placed ? 1 + pick(3) : 0;
            const oid_t oid = createObject(*db, bytes, table ? placementFor(table) : dbPlacement{});
            working[oid] = bytes;
            if (table) {
                tableOf[oid] = table;
                lastOf[table - 1] = oid;
            }
        } else if (op < 60) {
            auto it = std::next(working.begin(), pick(uint32_t(working.size())));
            auto bytes = objectBytes(uint32_t(it->second.size()), rng());
            dbWriteView view;
            uint8_t* p = db->rowForWrite(it->first, view, placed ? tableOf[it->first] : 0);
            std::memcpy(p + 4, bytes.data() + 4, bytes.size() - 4);
            it->second = bytes;
        } else if (op < 75) {
            auto it = std::next(working.begin(), pick(uint32_t(working.size())));
            rewriteObject(*db, it->first, objectBytes(sizeOf(), rng()), placed ? tableOf[it->first] : 0);
            it->second = readObject(*db, it->first);
        } else if (op < 88) {
            auto it = std::next(working.begin(), pick(uint32_t(working.size())));
            deleteObject(*db, it->first);
            working.erase(it);
        } else if (op < 95) {
            EXPECT_TRUE(db->commit());
            committed = working;
            if (auto r = check(committed, "after commit"); !r) return ADD_FAILURE() << r.message(), 0u;
        } else if (op < 98) {
            db->rollback();
            working = committed;
            if (auto r = check(committed, "after rollback"); !r) return ADD_FAILURE() << r.message(), 0u;
        } else {
            EXPECT_TRUE(db->commit());
            committed = working;
            db->close();
            db = openOn(disk, settings);
            if (!db) return ADD_FAILURE() << "reopen failed", 0u;
            if (auto r = check(committed, "after reopen"); !r) return ADD_FAILURE() << r.message(), 0u;
        }
    }
    return db->workingRoot().bitmapEndOid() - dbBitmapOid;
}

TEST(ModelTest, RandomTransactionsMatchTheModel) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        runModel(seed, Settings{8, 4194304, 2048}, 2000);
        if (HasFailure()) return;
    }
}

TEST(ModelTest, SmallGrowthQuantumAndTinyPool) {
    EXPECT_GT(runModel(7, Settings{6, 0, 2048}, 4000), 1u) << "the file grew by bitmap pages";
}

TEST(ModelTest, PlacedTablesMatchTheModel) {
    runModel(4, Settings{8, 4194304, 2048}, 1500, true);
    if (HasFailure()) return;
    EXPECT_GT(runModel(8, Settings{6, 0, 2048}, 3000, true), 1u) << "the file grew by bitmap pages";
}

}  // namespace
