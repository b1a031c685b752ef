// The committed-state copy: a file of songs and singers with indices, changed
// by removals and updates so that free space is left behind, is copied while
// it is open read-only. The copy passes the whole-file check, holds every
// object under its oid with the same bytes, finds the same records through its
// indices, takes changes afterwards, and is smaller than the original.
//
// Power cuts: a compaction (the copy renamed over the library) and a backup
// (the copy renamed over an older copy) run once in a journaled memory folder;
// then, after every write, flush, rename and folder flush, the folder is put
// back to what a power cut may leave and written to a real folder. The
// library and the target must each hold their old or their new content,
// check clean, and the next compaction or backup must run.
#include "engine/storage/backup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "engine/index/btree.h"
#include "engine/index/filecheck.h"
#include "engine/index/indexops.h"
#include "engine/records/cursor.h"
#include "engine/records/describe.h"
#include "engine/records/recordops.h"
#include "testing/fault_folder.h"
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

// Artists and pieces, a quarter of the pieces removed afterwards so that the
// file holds free space. Returns through db, left open.
void fill(dbDatabase& db, Tables& t, uint32_t count) {
    std::vector<oid> artists, pieces;
    for (int i = 0; i < 30; ++i) {
        std::string name = "Artist " + std::to_string(i);
        Artist a{name.c_str()};
        artists.push_back(dbInsertRecord(db, t.artists, &a));
    }
    for (uint32_t i = 0; i < count; ++i) {
        char title[80];
        snprintf(title, sizeof title, "Piece %05u with a title long enough to fill index pages", (i * 7919) % 10007);
        Piece p{title, int32_t(1950 + i % 70), artists[i % 30]};
        pieces.push_back(dbInsertRecord(db, *t.pieces, &p));
    }
    ASSERT_TRUE(db.commit());
    // Removals in several commits leave shadow copies behind as free space.
    for (uint32_t round = 0; round < 4; ++round) {
        for (uint32_t i = round; i < pieces.size(); i += 12) dbRemoveRecord(db, *t.pieces, pieces[i]);
        ASSERT_TRUE(db.commit());
    }
}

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
        fill(*db, t, 3000);
        ASSERT_FALSE(HasFatalFailure());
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

using testing_support::dbMemoryDisk;
using testing_support::dbMemoryFolder;
using testing_support::dbPowerCut;
using Objects = std::vector<std::vector<uint8_t>>;

// A library file on a memory disk whose content so far is durable (the clean
// mark of its close included).
std::shared_ptr<dbMemoryDisk> libraryDisk(Tables& t, uint32_t count) {
    auto disk = std::make_shared<dbMemoryDisk>();
    auto db = newDatabase(dbDatabase::dbAllAccess);
    EXPECT_TRUE(db->open(std::make_unique<testing_support::dbFaultFile>(disk)));
    fill(*db, t, count);
    db->close();
    disk->flush();
    return disk;
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

Objects objectsOf(const std::string& path, int access) {
    auto db = newDatabase(access);
    if (!db->open(path.c_str())) return {};
    Objects all = objects(*db);
    db->close();
    return all;
}

Objects objectsOf(const std::vector<uint8_t>& image) {
    auto db = newDatabase(dbDatabase::dbReadOnly);
    if (!db->open(std::make_unique<testing_support::dbFaultFile>(std::make_shared<dbMemoryDisk>(image)))) return {};
    Objects all = objects(*db);
    db->close();
    return all;
}

std::string problemsOf(const std::string& path) {
    std::string text;
    for (const auto& p : dbCheckFile(path.c_str()).problems) text += dbDescribeProblem(p) + "\n";
    return text;
}

// One run of a copy in a memory folder that holds the library "lib.db" and
// whatever else the case placed there; the copy goes to target.
struct CopyRun {
    const char* label;
    const char* target;
    int access;  // how the library is held: a backup reads, a compaction writes
    std::vector<std::string> leftovers;  // files placed beside the library first, with bytes of no database
};

void powerCutAtEveryStep(const CopyRun& run) {
    SCOPED_TRACE(run.label);
    Tables t;
    const auto clock = testing_support::makePowerClock();
    dbMemoryFolder folder(clock);
    auto lib = libraryDisk(t, 400);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const Objects before = objectsOf(lib->bytes());
    ASSERT_FALSE(before.empty());
    lib->startJournal(clock);
    folder.place("lib.db", lib);
    Objects oldTarget;  // what the target held before (empty: nothing)
    if (std::string(run.target) != "lib.db") {
        // An older copy, of fewer pieces, under the target's name.
        auto older = libraryDisk(t, 200);
        older->startJournal(clock);
        folder.place(run.target, older);
        oldTarget = objectsOf(older->bytes());
    }
    for (const std::string& name : run.leftovers) {
        auto junk = std::make_shared<dbMemoryDisk>(std::vector<uint8_t>(5000, 0x5a));
        junk->startJournal(clock);
        folder.place(name, junk);
    }
    uint32_t returned = 0;  // the stamp at which the copy said it was done
    uint64_t copySize = 0;
    {
        auto db = newDatabase(run.access);
        ASSERT_TRUE(db->open(std::make_unique<testing_support::dbFaultFile>(lib)));
        const dbCopyResult r = dbBackupDatabase(*db, run.target, {}, &folder);
        ASSERT_TRUE(r.ok()) << r.message;
        returned = *clock;
        copySize = r.size;
        db->close();
    }
    const uint32_t end = *clock;
    const dbPowerCut cuts[] = {{dbPowerCut::none, 0},   {dbPowerCut::all, 0},    {dbPowerCut::allTornLast, 0},
                               {dbPowerCut::random, 1}, {dbPowerCut::random, 2}, {dbPowerCut::random, 3}};
    uint32_t verified = 0;
    for (uint32_t at = 1; at <= end; ++at) {
        std::set<std::map<std::string, std::vector<uint8_t>>> seen;  // cuts that leave the same folder are verified once
        for (size_t kept = 0; kept <= folder.pendingAt(at); ++kept) {
            for (dbPowerCut cut : cuts) {
                cut.seed = cut.seed * 1000003u + at;
                auto image = folder.imageAfterPowerCut(at, kept, cut);
                if (!seen.insert(image).second) continue;
                ++verified;
                const std::string label = "cut after step " + std::to_string(at) + " of " + std::to_string(end) +
                                          ", " + std::to_string(kept) + " folder changes kept, content kept " +
                                          std::to_string(int(cut.keep)) + " seed " + std::to_string(cut.seed);
                testing_support::TempDir cutDir;
                for (const auto& [name, bytes] : image) writeFile(cutDir.file(name), bytes);
                const std::string path = cutDir.file("lib.db"), target = cutDir.file(run.target);
                // Once the copy said it was done, a cut keeps it.
                if (at >= returned) {
                    ASSERT_EQ(image[run.target].size(), copySize) << label << ": the copy was lost";
                }
                // The library opens (recovered when it was held for writing) to its content.
                ASSERT_EQ(objectsOf(path, dbDatabase::dbAllAccess), before) << label;
                ASSERT_EQ(problemsOf(path), "") << label;
                if (target != path) {
                    const Objects now = objectsOf(target, dbDatabase::dbReadOnly);
                    ASSERT_TRUE(now == before || now == oldTarget) << label << ": the target holds neither copy";
                    ASSERT_EQ(problemsOf(target), "") << label;
                }
                // The next run is not stopped by what the cut left.
                auto db = newDatabase(run.access);
                ASSERT_TRUE(db->open(path.c_str())) << label;
                const dbCopyResult r = dbBackupDatabase(*db, target);
                ASSERT_TRUE(r.ok()) << label << ": " << r.message;
                db->close();
                ASSERT_EQ(objectsOf(target, dbDatabase::dbReadOnly), before) << label;
                ASSERT_EQ(problemsOf(target), "") << label;
                ASSERT_FALSE(std::filesystem::exists(dbCopyTemporaryName(target))) << label;
            }
        }
    }
    EXPECT_GT(verified, end) << "every step is cut more than one way";
}

TEST(Backup, PowerCutAtEveryStep) {
    const CopyRun runs[] = {
        {"compaction", "lib.db", dbDatabase::dbAllAccess, {}},
        {"compaction beside a leftover", "lib.db", dbDatabase::dbAllAccess, {"lib.db.partial"}},
        {"backup over an older copy", "copy.db", dbDatabase::dbReadOnly, {}},
    };
    for (const CopyRun& run : runs) {
        powerCutAtEveryStep(run);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

}  // namespace
