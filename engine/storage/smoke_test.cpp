/*
 * Checks the plain life of a database on an in-memory disk: create, commit, close, reopen, with a
 * map of the expected bytes compared before and after.
 */
#include "engine/storage/test_support.h"

using namespace storage_test;

TEST(Smoke, CreateCommitReopen) {
    auto disk = std::make_shared<dbMemoryDisk>();
    std::map<oid_t, std::vector<uint8_t>> model;
    {
        auto db = openOn(disk);
        ASSERT_TRUE(db);
        EXPECT_EQ(db->checkAllocation(), "");
        for (uint32_t i = 0; i < 50; ++i) {
            // Sizes run from 100 bytes (i = 0) to 1913 (i = 49).
            auto bytes = objectBytes(100 + i * 37, i);
            model[createObject(*db, bytes)] = bytes;
        }
        EXPECT_TRUE(db->commit());
        EXPECT_EQ(db->checkAllocation(), "");
        for (auto& [oid, bytes] : model) EXPECT_EQ(readObject(*db, oid), bytes);
        db->close();
    }
    auto db = openOn(disk);
    ASSERT_TRUE(db);
    for (auto& [oid, bytes] : model) EXPECT_EQ(readObject(*db, oid), bytes);
    EXPECT_EQ(db->checkAllocation(), "");
}
