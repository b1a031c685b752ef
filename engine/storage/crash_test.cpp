// Crash safety: a workload of commits is cut after every single write, with the
// write whole or torn in the middle, and with or without the writes that no
// flush had made durable. Reopening the surviving bytes must give exactly the
// state of the last commit whose header reached the file.
#include <algorithm>
#include <cstdio>

#include "engine/storage/check.h"
#include "engine/storage/test_support.h"

using namespace storage_test;

namespace {

struct Committed {
    uint32_t writes;  // disk writes when the commit returned: its root switch is the last
    uint32_t oidLimit;
    std::map<oid_t, std::vector<uint8_t>> objects;
};

Settings crashSettings() {
    Settings s;
    s.poolSize = 4;  // small enough that index pages are evicted mid-transaction
    s.growthQuantum = 0;  // grow by single bitmap pages
    return s;
}

// Runs the workload; when history is given, records every commit.
void workload(const std::shared_ptr<dbMemoryDisk>& disk, std::vector<Committed>* history) {
    auto db = openOn(disk, crashSettings());
    ASSERT_TRUE(db);
    std::map<oid_t, std::vector<uint8_t>> model;
    uint32_t seed = 1;
    auto record = [&] {
        if (history) history->push_back({disk->writes(), db->workingRoot().oidLimit(), model});
    };
    record();
    auto create = [&](uint32_t size) {
        auto bytes = objectBytes(size, seed++);
        model[createObject(*db, bytes)] = bytes;
    };
    // 1: objects of many sizes, some crossing pages.
    for (uint32_t i = 0; i < 30; ++i) create(16 + (i * 577) % 20000);
    ASSERT_TRUE(db->commit());
    record();
    // 2: rewrite (same size, larger), delete, create.
    {
        std::vector<oid_t> oids;
        for (auto& [oid, bytes] : model) oids.push_back(oid);
        for (size_t i = 0; i < oids.size(); i += 3) {
            auto bytes = objectBytes(uint32_t(model[oids[i]].size() + (i % 2 ? 0 : 3000)), seed++);
            rewriteObject(*db, oids[i], bytes);
            model[oids[i]] = readObject(*db, oids[i]);
        }
        for (size_t i = 1; i < oids.size(); i += 4) {
            deleteObject(*db, oids[i]);
            model.erase(oids[i]);
        }
        for (uint32_t i = 0; i < 10; ++i) create(100 + i * 900);
    }
    ASSERT_TRUE(db->commit());
    record();
    // A clean close and reopen: the next transaction starts on a clean file.
    db->close();
    db = openOn(disk, crashSettings());
    ASSERT_TRUE(db);
    // 3: abandoned.
    for (uint32_t i = 0; i < 8; ++i) {
        auto bytes = objectBytes(5000, seed++);
        createObject(*db, bytes);
    }
    {
        // Changes to committed objects too, so evicted pages hold them.
        auto it = model.begin();
        for (int i = 0; i < 6 && it != model.end(); ++i, ++it) rewriteObject(*db, it->first, objectBytes(uint32_t(it->second.size()), 7777));
    }
    db->rollback();
    // 4: enough new objects to double the object index.
    for (uint32_t i = 0; i < 1100; ++i) create(40);
    ASSERT_TRUE(db->commit());
    record();
    // 5: delete most, rewrite some.
    {
        std::vector<oid_t> oids;
        for (auto& [oid, bytes] : model) oids.push_back(oid);
        for (size_t i = 0; i < oids.size(); ++i) {
            if (i % 5 == 0) {
                auto bytes = objectBytes(uint32_t(model[oids[i]].size()), seed++);
                rewriteObject(*db, oids[i], bytes);
                model[oids[i]] = readObject(*db, oids[i]);
            } else if (i % 5 != 1) {
                deleteObject(*db, oids[i]);
                model.erase(oids[i]);
            }
        }
    }
    ASSERT_TRUE(db->commit());
    record();
    // 6: a large object makes the file grow by a bitmap page.
    {
        auto prefix = objectBytes(4096, seed++);
        const oid_t big = createSparseObject(*db, 4200000, prefix);
        dbPutU32(prefix.data(), 4200000);
        model[big] = prefix;
        create(500);
    }
    ASSERT_TRUE(db->commit());
    record();
    db->close();
}

// The faults the whole-file check finds in the committed state on disk, one a line.
std::string storageProblems(const std::shared_ptr<dbMemoryDisk>& disk) {
    dbFaultFile file(disk);
    dbStoredImage image;
    dbCheckReport report;
    dbCheckStorage(file, image, report);
    std::string text;
    for (const dbCheckProblem& p : report.problems) text += p.where + ": " + p.what + "\n";
    return text;
}

void verify(const std::vector<uint8_t>& image, const Committed& expected, const std::string& label) {
    auto disk = std::make_shared<dbMemoryDisk>(image);
    // Once initialisation completed, the committed state on disk is whole.
    if (image.size() >= dbPageSize && dbGetU32(&image[dbFileHeader::initDoneOffset]) == 1) {
        ASSERT_EQ(storageProblems(disk), "") << label << ": before recovery";
    }
    auto db = openOn(disk, crashSettings());
    ASSERT_TRUE(db) << label;
    ASSERT_EQ(db->workingRoot().oidLimit(), expected.oidLimit) << label;
    for (oid_t oid = dbFirstUserOid; oid < expected.oidLimit; ++oid) {
        auto it = expected.objects.find(oid);
        if (it == expected.objects.end()) {
            ASSERT_TRUE(db->getEntry(oid) & oiFree) << label << " oid " << oid;
        } else if (dbGetU32(it->second.data()) > it->second.size()) {
            ASSERT_EQ(readPrefix(*db, oid, uint32_t(it->second.size())), it->second) << label << " oid " << oid;
        } else {
            ASSERT_EQ(readObject(*db, oid), it->second) << label << " oid " << oid;
        }
    }
    ASSERT_EQ(db->checkAllocation(), "") << label;
    // The recovered database keeps working.
    auto bytes = objectBytes(300, 999);
    const oid_t oid = createObject(*db, bytes);
    ASSERT_TRUE(db->commit());
    db->close();
    ASSERT_EQ(storageProblems(disk), "") << label << ": after recovery and a commit";
    db = openOn(disk, crashSettings());
    ASSERT_TRUE(db) << label;
    ASSERT_EQ(readObject(*db, oid), bytes) << label;
}

}  // namespace

struct Mode {
    bool torn;
    bool keepUnflushed;
};

void crashAfterEveryWrite(Mode mode) {
    std::vector<Committed> history;
    auto clean = std::make_shared<dbMemoryDisk>();
    workload(clean, &history);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const uint32_t totalWrites = clean->writes();
    ASSERT_GT(totalWrites, 20u);
    const auto log = clean->writeLog();
    ASSERT_EQ(log.size(), totalWrites);
    for (uint32_t n = 1; n <= totalWrites; ++n) {
        {
            // Without the unflushed writes the image changes only at flushes.
            if (!mode.keepUnflushed && n > 1 && log[n - 1].flushesBefore == log[n - 2].flushesBefore) continue;
            auto disk = std::make_shared<dbMemoryDisk>();
            disk->crashAfterWrite(n, mode.torn, mode.keepUnflushed);
            workload(disk, nullptr);
            ASSERT_FALSE(::testing::Test::HasFatalFailure());
            ASSERT_TRUE(disk->crashed());
            // The last commit whose root switch is in the surviving image.
            const Committed* expected = &history.front();
            for (const Committed& c : history) {
                if (mode.keepUnflushed ? c.writes <= n : c.writes < n) expected = &c;
            }
            const std::string label = "crash after write " + std::to_string(n) + (mode.torn ? " torn" : "") +
                                      (mode.keepUnflushed ? "" : " flushed only");
            verify(disk->survivingImage(), *expected, label);
            ASSERT_FALSE(::testing::Test::HasFatalFailure()) << label;
        }
    }
}

TEST(CrashSafety, EveryWriteKeptWhole) { crashAfterEveryWrite({false, true}); }
TEST(CrashSafety, EveryWriteTornInTheMiddle) { crashAfterEveryWrite({true, true}); }
TEST(CrashSafety, OnlyFlushedWritesSurvive) { crashAfterEveryWrite({false, false}); }
