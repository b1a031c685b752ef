// A writer commits while reader threads read what was committed before, through
// a pool small enough that the threads evict each other's pages.
#include <atomic>
#include <thread>

#include "engine/storage/test_support.h"

using namespace storage_test;

namespace {

// Two reader threads pick random entries from a shared list of object ids and expected bytes and
// compare them with what the database returns, while the main thread creates and commits 60
// batches of five objects. A batch enters the list only after its commit.
TEST(Concurrency, ReadersSeeCommittedObjectsWhileAWriterCommits) {
    auto disk = std::make_shared<dbMemoryDisk>();
    auto db = openOn(disk, Settings{10, 4194304, 2048});
    ASSERT_TRUE(db);
    std::mutex publishedMutex;
    std::vector<std::pair<oid_t, std::vector<uint8_t>>> published;
    std::atomic<bool> done{false};
    std::atomic<uint32_t> reads{0};
    std::atomic<bool> mismatch{false};

    auto reader = [&](uint32_t seed) {
        uint32_t x = seed;
        while (!done) {
            // Copied out under the mutex, so the lock is not held while beginTransaction waits for
            // the writer.
            std::pair<oid_t, std::vector<uint8_t>> item;
            {
                std::lock_guard<std::mutex> guard(publishedMutex);
                if (published.empty()) continue;
                // The shift below drops the generator's low bits, which repeat with short periods.
                x = x * 1103515245 + 12345;
                item = published[(x >> 8) % published.size()];
            }
            db->beginTransaction(lmRead);
            if (readObject(*db, item.first) != item.second) mismatch = true;
            db->endTransaction();
            ++reads;
        }
    };
    std::thread r1(reader, 1), r2(reader, 2);
    for (uint32_t round = 0; round < 60; ++round) {
        std::vector<std::pair<oid_t, std::vector<uint8_t>>> batch;
        for (uint32_t i = 0; i < 5; ++i) {
            // Sizes stay within 500 to 12499: object 124 gives 500 + 12028 % 12000 = 528.
            auto bytes = objectBytes(500 + (round * 5 + i) * 97 % 12000, round * 5 + i);
            batch.emplace_back(createObject(*db, bytes), bytes);
        }
        ASSERT_TRUE(db->commit());
        std::lock_guard<std::mutex> guard(publishedMutex);
        published.insert(published.end(), batch.begin(), batch.end());
    }
    while (reads < 200 && !mismatch) std::this_thread::yield();
    // Must precede the joins, since readers loop until they see it.
    done = true;
    r1.join();
    r2.join();
    EXPECT_FALSE(mismatch);
    EXPECT_EQ(db->pool().checkInvariants(), "");
    EXPECT_EQ(db->checkAllocation(), "");
}

}  // namespace
