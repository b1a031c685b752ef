// The committed-state copy: a file of songs and singers with indices, changed
// by removals and updates so that free space is left behind, is copied while
// it is open read-only. The copy passes the whole-file check, holds every
// object under its oid with the same bytes, finds the same records through its
// indices, takes changes afterwards, and is smaller than the original.
#include "engine/storage/backup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/index/btree.h"
#include "engine/index/filecheck.h"
#include "engine/index/indexops.h"
#include "engine/records/cursor.h"
#include "engine/records/describe.h"
#include "engine/records/recordops.h"
#include "testing/temp_dir.h"

namespace {

const bool registered = (dbRegisterIndexOps(), true);

dbTableDesc* artistTable = nullptr;

struct Artist {
    const char* name;
    static dbFieldDesc* describe() { return dbDescribe<Artist>().field("name", &Artist::name, ixOrdered | ixFoldCase); }
};
struct Piece {
    const char* title;
    int32_t year;
    oid artist;
    static dbFieldDesc* describe() {
        return dbDescribe<Piece>()
            .field("title", &Piece::title, ixOrdered)
            .field("year", &Piece::year, ixOrdered)
            .ref("artist", &Piece::artist, artistTable, ixOrdered);
    }
};

struct Tables {
    dbTableDesc artists{"bkArtist", nullptr, sizeof(Artist), &Artist::describe};
    std::unique_ptr<dbTableDesc> pieces;
    Tables() {
        artistTable = &artists;
        pieces = std::make_unique<dbTableDesc>("bkPiece", nullptr, sizeof(Piece), &Piece::describe);
    }
};

std::unique_ptr<dbDatabase> newDatabase(int access) { return std::make_unique<dbDatabase>(access, 64, 4194304, 2048, 1); }

// Every object of the committed state by oid (empty for a free oid).
std::vector<std::vector<uint8_t>> objects(dbDatabase& db) {
    db.beginTransaction(lmRead);
    std::vector<std::vector<uint8_t>> all(db.workingRoot().oidLimit());
    for (oid_t x = 1; x < all.size(); ++x) {
        if (x > dbMetatableOid && x < dbFirstUserOid) continue;
        if (db.getEntry(x) & oiFree) continue;
        dbReadView view;
        db.rowForRead(x, view);
        all[x].assign(view.get(), view.get() + view.size());
    }
    db.endTransaction();
    return all;
}

struct collect : dbIndexSink {
    std::vector<oid_t> oids;
    bool add(oid_t x) override {
        oids.push_back(x);
        return true;
    }
};

std::vector<oid_t> titlesInOrder(dbDatabase& db, dbTableDesc& pieces) {
    collect c;
    db.beginTransaction(lmRead);
    dbBTreeIndex::traverseAscending(db, pieces.findColumn("title")->treeIndex, c);
    db.endTransaction();
    return c.oids;
}

TEST(Backup, CopyOfAChangedFileChecksCleanAndHoldsTheSameObjects) {
    testing_support::TempDir dir;
    const std::string path = dir.file("lib.db"), copy = dir.file("copy.db");
    Tables t;
    {
        auto db = newDatabase(dbDatabase::dbAllAccess);
        ASSERT_TRUE(db->open(path.c_str())) << db->lastErrorText();
        std::vector<oid> artists, pieces;
        for (int i = 0; i < 30; ++i) {
            std::string name = "Artist " + std::to_string(i);
            Artist a{name.c_str()};
            artists.push_back(dbInsertRecord(*db, t.artists, &a));
        }
        for (uint32_t i = 0; i < 3000; ++i) {
            char title[80];
            snprintf(title, sizeof title, "Piece %05u with a title long enough to fill index pages", (i * 7919) % 10007);
            Piece p{title, int32_t(1950 + i % 70), artists[i % 30]};
            pieces.push_back(dbInsertRecord(*db, *t.pieces, &p));
        }
        ASSERT_TRUE(db->commit());
        // Remove a third in several commits, leaving shadow copies behind as free space.
        for (uint32_t round = 0; round < 4; ++round) {
            for (uint32_t i = round; i < pieces.size(); i += 12) dbRemoveRecord(*db, *t.pieces, pieces[i]);
            ASSERT_TRUE(db->commit());
        }
        db->close();
    }
    const auto before = std::filesystem::file_size(path);
    std::vector<std::vector<uint8_t>> original;
    std::vector<oid_t> originalOrder;
    {
        auto db = newDatabase(dbDatabase::dbReadOnly);
        ASSERT_TRUE(db->open(path.c_str())) << db->lastErrorText();
        original = objects(*db);
        originalOrder = titlesInOrder(*db, *t.pieces);
        uint64_t reported = 0;
        const dbCopyResult r = dbBackupDatabase(*db, copy, [&](uint64_t done, uint64_t) { reported = done; });
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_EQ(r.size, std::filesystem::file_size(copy));
        EXPECT_GT(reported, 2000u);
        db->close();
    }
    EXPECT_FALSE(std::filesystem::exists(dbCopyTemporaryName(copy)));
    EXPECT_LT(std::filesystem::file_size(copy), before);

    const dbCheckReport report = dbCheckFile(copy.c_str());
    for (const auto& p : report.problems) ADD_FAILURE() << dbDescribeProblem(p);
    EXPECT_TRUE(report.sound());

    auto db = newDatabase(dbDatabase::dbAllAccess);
    ASSERT_TRUE(db->open(copy.c_str())) << db->lastErrorText();
    EXPECT_EQ(objects(*db), original);
    EXPECT_EQ(titlesInOrder(*db, *t.pieces), originalOrder);
    EXPECT_EQ(t.pieces->nRows, originalOrder.size());
    // The copy takes new records and reuses the free oids of the original.
    Piece p{"A new piece", 2001, 0};
    const oid added = dbInsertRecord(*db, *t.pieces, &p);
    EXPECT_TRUE(original.size() > added && original[added].empty()) << added;
    ASSERT_TRUE(db->commit());
    db->close();
    EXPECT_TRUE(dbCheckFile(copy.c_str()).sound());
}

}  // namespace
