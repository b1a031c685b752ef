// Crash safety under power loss. A workload of commits runs once on journaled
// memory disks; then, for every write and flush it made, the disks are put back
// to what a power cut right after it may leave (their content at their last
// flush plus none, all, all with the last torn, or seeded random subsets of the
// later writes, see testing/fault_file.h). Reopening must give the state of
// the last commit whose root switch was flushed, or of the commit whose root
// switch was written but not yet flushed; the whole-file check must pass before
// and after recovery, and a further commit and reopen must work. The same runs
// on a striped file, whose segment files lose power together.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>
#include <string_view>

#include "engine/storage/check.h"
#include "engine/storage/multifile.h"
#include "engine/storage/test_support.h"

using namespace storage_test;
using testing_support::dbPowerClock;
using testing_support::dbPowerCut;

namespace {

Settings crashSettings() {
    Settings s;
    s.poolSize = 4;       // small enough that index pages are evicted mid-transaction
    s.growthQuantum = 0;  // grow by single bitmap pages
    return s;
}

// A segment of a striped file on one memory disk.
class MemorySegment : public dbMultiFile::dbFileSegment {
public:
    explicit MemorySegment(std::shared_ptr<dbMemoryDisk> disk) : disk_(std::move(disk)) {}
    uint32_t open(const char*, int) override { return ok; }
    uint32_t write(uint32_t position, const void* buffer, size_t size) override {
        return disk_->write(position, buffer, size);
    }
    uint32_t read(uint32_t position, void* buffer, size_t size) override { return disk_->read(position, buffer, size); }
    uint32_t flush() override { return disk_->flush(); }
    uint32_t close() override { return ok; }

private:
    std::shared_ptr<dbMemoryDisk> disk_;
};

class MemoryRaidFile : public dbRaidFile {
public:
    explicit MemoryRaidFile(std::vector<std::shared_ptr<dbMemoryDisk>> disks)
        : dbRaidFile(4096), disks_(std::move(disks)) {}

protected:
    std::unique_ptr<dbFileSegment> createSegment(size_t i) override { return std::make_unique<MemorySegment>(disks_[i]); }

private:
    std::vector<std::shared_ptr<dbMemoryDisk>> disks_;
};

// The disks a database lives on: one plain file, or three stripes of 4 KB, so
// that every page is written in two calls to two files.
struct Machine {
    std::vector<std::shared_ptr<dbMemoryDisk>> disks;

    static Machine journaled(bool striped) {
        Machine m;
        const dbPowerClock clock = testing_support::makePowerClock();
        for (int i = 0; i < (striped ? 3 : 1); ++i) {
            m.disks.push_back(std::make_shared<dbMemoryDisk>());
            m.disks.back()->startJournal(clock);
        }
        return m;
    }
    std::unique_ptr<dbFile> file() const {
        if (disks.size() == 1) return std::make_unique<dbFaultFile>(disks[0]);
        auto raid = std::make_unique<MemoryRaidFile>(disks);
        std::vector<dbSegmentSpec> specs;
        for (size_t i = 0; i < disks.size(); ++i) specs.push_back({"s" + std::to_string(i), 0, 0});
        EXPECT_EQ(raid->open(specs, 0), dbFile::ok);
        return raid;
    }
    uint32_t now() const { return disks[0]->clockNow(); }
    // What the disks hold after a power cut right after stamp t.
    std::vector<std::vector<uint8_t>> imagesAfterPowerCut(uint32_t t, dbPowerCut cut) const {
        std::vector<std::vector<uint8_t>> images;
        for (size_t i = 0; i < disks.size(); ++i) {
            dbPowerCut own = cut;
            own.seed = cut.seed * 7919 + uint32_t(i);
            images.push_back(disks[i]->imageAfterPowerCut(t, own));
        }
        return images;
    }
    static Machine of(const std::vector<std::vector<uint8_t>>& images) {
        Machine m;
        for (const auto& image : images) m.disks.push_back(std::make_shared<dbMemoryDisk>(image));
        return m;
    }
};

// Notes the clock whenever the header has been written and flushed by a
// commit's root switch (and at close).
class StampedDatabase : public dbDatabase {
public:
    StampedDatabase(const Machine& m, Settings s)
        : dbDatabase(dbAllAccess, s.poolSize, s.growthQuantum, s.indexCapacity, 1), machine_(m) {}
    void pageWritten(uint32_t position, const void*) override {
        if (position == 0) lastHeader = machine_.now();
    }
    uint32_t lastHeader = 0;

private:
    const Machine& machine_;
};

std::unique_ptr<StampedDatabase> openMachine(const Machine& m, uint32_t poolSize = crashSettings().poolSize) {
    Settings s = crashSettings();
    s.poolSize = poolSize;
    auto db = std::make_unique<StampedDatabase>(m, s);
    if (!db->open(m.file())) return nullptr;
    return db;
}

struct Committed {
    uint32_t switched;  // stamp at which the root switch was flushed (0: the initial state)
    uint32_t written;   // stamp of its header write (the part that holds the root record)
    uint32_t oidLimit;
    std::map<oid_t, std::vector<uint8_t>> objects;
};

// Runs the workload and records every commit.
void workload(const Machine& machine, std::vector<Committed>& history) {
    auto db = openMachine(machine);
    ASSERT_TRUE(db);
    std::map<oid_t, std::vector<uint8_t>> model;
    uint32_t seed = 1;
    auto record = [&](uint32_t switched) {
        // The header write is the last write at position 0 before the flush.
        uint32_t written = 0;
        for (const auto& r : machine.disks[0]->journal()) {
            if (!r.flush && r.position == 0 && r.stamp <= switched) written = r.stamp;
        }
        history.push_back({switched, written, db->workingRoot().oidLimit(), model});
    };
    auto commit = [&] {
        ASSERT_TRUE(db->commit());
        record(db->lastHeader);
    };
    record(0);
    auto create = [&](uint32_t size) {
        auto bytes = objectBytes(size, seed++);
        model[createObject(*db, bytes)] = bytes;
    };
    // 1: objects of many sizes, some crossing pages.
    for (uint32_t i = 0; i < 30; ++i) create(16 + (i * 577) % 20000);
    commit();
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
    commit();
    // A close and reopen: the close leaves the index pages the last commit
    // levelled to the next session, whose first commit is the first on a file
    // that says nothing uncommitted is on it. 3: a small change; the pool is
    // large enough that the commit is the first to write a page.
    db->close();
    EXPECT_EQ(dbGetU32(&machine.disks[0]->bytes()[dbFileHeader::dirtyMarkOffset]), 2u);
    db = openMachine(machine, 64);
    ASSERT_TRUE(db);
    {
        const oid_t oid = model.begin()->first;
        auto bytes = objectBytes(uint32_t(model[oid].size()), seed++);
        rewriteObject(*db, oid, bytes);
        model[oid] = readObject(*db, oid);
    }
    commit();
    // The same with evictions in the transaction.
    db->close();
    db = openMachine(machine);
    ASSERT_TRUE(db);
    // First a change abandoned before the session levelled anything: its
    // close flushes the repair and still names the pages left to level.
    for (uint32_t i = 0; i < 3; ++i) createObject(*db, objectBytes(6000, seed++));
    rewriteObject(*db, model.begin()->first, objectBytes(uint32_t(model.begin()->second.size()), 8888));
    db->rollback();
    db->close();
    EXPECT_NE(dbGetU32(&machine.disks[0]->bytes()[dbFileHeader::dirtyMarkOffset]), 1u);
    db = openMachine(machine);
    ASSERT_TRUE(db);
    create(200);
    commit();
    // 4: abandoned.
    for (uint32_t i = 0; i < 8; ++i) {
        auto bytes = objectBytes(5000, seed++);
        createObject(*db, bytes);
    }
    {
        // Changes to committed objects too, so evicted pages hold them.
        auto it = model.begin();
        for (int i = 0; i < 6 && it != model.end(); ++i, ++it)
            rewriteObject(*db, it->first, objectBytes(uint32_t(it->second.size()), 7777));
    }
    db->rollback();
    // A close after the rollback flushes what repairs its evicted pages; the
    // session's commit levelled the working copy, so the file is closed clean.
    db->close();
    EXPECT_EQ(dbGetU32(&machine.disks[0]->bytes()[dbFileHeader::dirtyMarkOffset]), 0u);
    db = openMachine(machine);
    ASSERT_TRUE(db);
    // 5: after the rollback, enough new objects to double the object index.
    for (uint32_t i = 0; i < 1100; ++i) create(40);
    commit();
    // 6: delete most, rewrite some.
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
    commit();
    // 7: a large object makes the file grow by a bitmap page.
    {
        auto prefix = objectBytes(4096, seed++);
        const oid_t big = createSparseObject(*db, 4200000, prefix);
        dbPutU32(prefix.data(), 4200000);
        model[big] = prefix;
        create(500);
    }
    commit();
    db->close();
    auto header = [&] { return machine.disks[0]->bytes(); };
    ASSERT_EQ(dbGetU32(&header()[dbFileHeader::dirtyMarkOffset]), 2u);
    ASSERT_TRUE(dbStaleMap::isStale(header().data(), 1)) << "the last commit changed index page 1";
    // 8: a change to index page 0 alone, abandoned: the close flushes its
    // repair and names page 1, which this session never levelled.
    db = openMachine(machine);
    ASSERT_TRUE(db);
    rewriteObject(*db, model.begin()->first, objectBytes(uint32_t(model.begin()->second.size()), 9999));
    db->rollback();
    db->close();
    ASSERT_EQ(dbGetU32(&header()[dbFileHeader::dirtyMarkOffset]), 2u);
    EXPECT_FALSE(dbStaleMap::isStale(header().data(), 0));
    EXPECT_TRUE(dbStaleMap::isStale(header().data(), 1));
    // 9: the next session's commit levels page 1 with its own pages.
    db = openMachine(machine);
    ASSERT_TRUE(db);
    create(300);
    commit();
    db->close();
}

// Small commits on a pool that never evicts: each writes its pages and its
// header with one flush, most of them over pages the commit before wrote, so
// that a cut between them finds a durable commit listed by the disk's header.
void smallCommits(const Machine& machine, std::vector<Committed>& history) {
    auto db = openMachine(machine, 64);
    ASSERT_TRUE(db);
    std::map<oid_t, std::vector<uint8_t>> model;
    uint32_t seed = 1;
    history.push_back({0, 0, db->workingRoot().oidLimit(), model});
    uint32_t oneFlushCommits = 0;
    auto commit = [&] {
        const uint32_t flushes = machine.disks[0]->flushes();
        ASSERT_TRUE(db->commit());
        oneFlushCommits += machine.disks[0]->flushes() - flushes == 1;
        uint32_t written = 0;
        for (const auto& r : machine.disks[0]->journal()) {
            if (!r.flush && r.position == 0 && r.stamp <= db->lastHeader) written = r.stamp;
        }
        history.push_back({db->lastHeader, written, db->workingRoot().oidLimit(), model});
    };
    for (uint32_t i = 0; i < 12; ++i) {
        const auto bytes = objectBytes(2000 + 450 * i, seed++);
        model[createObject(*db, bytes)] = bytes;
    }
    commit();
    for (int round = 0; round < 2; ++round) {
        for (int k = 0; k < 3; ++k) {
            auto it = std::next(model.begin(), (k * 5 + round) % model.size());
            it->second = objectBytes(uint32_t(it->second.size()), seed++);
            rewriteObject(*db, it->first, it->second);
            commit();
        }
        const auto bytes = objectBytes(200, seed++);
        model[createObject(*db, bytes)] = bytes;
        commit();
        db->close();
        db = openMachine(machine, 64);
        ASSERT_TRUE(db);
    }
    // A table of one record, then an append: the append links the record the
    // commit before listed in place, so the disk must stop listing it first
    // (a lost append leaves that link to recovery, which cuts it).
    auto record = [&] {
        auto bytes = objectBytes(300, seed++);
        dbPutU32(&bytes[4], 0);
        dbPutU32(&bytes[8], 0);
        return bytes;
    };
    std::vector<uint8_t> row(48, 0);
    dbPutU32(row.data(), 48);
    const oid_t table = createObject(*db, row);
    const auto firstBytes = record();
    const oid_t first = createObject(*db, firstBytes);
    model[first] = firstBytes;
    auto setRow = [&](oid_t at, uint32_t offset, oid_t value) {
        dbWriteView view;
        dbPutU32(db->rowForWrite(at, view) + offset, value);
    };
    setRow(table, 40, first);
    setRow(table, 44, first);
    setRow(dbMetatableOid, 40, table);
    setRow(dbMetatableOid, 44, table);
    model[table] = readObject(*db, table);
    commit();
    auto secondBytes = record();
    dbPutU32(&secondBytes[8], first);
    const oid_t second = createObject(*db, secondBytes);
    {
        dbInPlaceObject last = db->modifyInPlace(first);
        dbPutU32(last.get() + 4, second);
    }
    setRow(table, 44, second);
    model[second] = secondBytes;
    model[first] = readObject(*db, first);
    model[table] = readObject(*db, table);
    commit();
    db->close();
    EXPECT_GE(oneFlushCommits, 4u);
}

// The faults the whole-file check finds in the committed state on disk, one a line.
std::string storageProblems(const Machine& m) {
    auto file = m.file();
    dbStoredImage image;
    dbCheckReport report;
    dbCheckStorage(*file, image, report);
    std::string text;
    for (const dbCheckProblem& p : report.problems) text += p.where + ": " + p.what + "\n";
    return text;
}

bool holds(dbDatabase& db, const Committed& state) {
    if (db.workingRoot().oidLimit() != state.oidLimit) return false;
    for (oid_t oid = dbFirstUserOid; oid < state.oidLimit; ++oid) {
        auto it = state.objects.find(oid);
        if (it == state.objects.end()) {
            if (!(db.getEntry(oid) & oiFree)) return false;
        } else if (dbGetU32(it->second.data()) > it->second.size()) {
            if (readPrefix(db, oid, uint32_t(it->second.size())) != it->second) return false;
        } else if (db.getEntry(oid) & oiFree || readObject(db, oid) != it->second) {
            return false;
        }
    }
    return true;
}

// Reopens the machine after a cut at t; its state must be one the cut allows.
// reader: also open the image read-only where the header allows it.
void verify(const Machine& m, const std::vector<Committed>& history, uint32_t t, const std::string& label,
            bool reader) {
    // The last commit whose root switch was flushed by t, and the next one if
    // its header write lies at or before t.
    size_t last = 0;
    while (last + 1 < history.size() && history[last + 1].switched <= t) ++last;
    const bool nextPossible = last + 1 < history.size() && history[last + 1].written <= t;
    const auto header = m.disks[0]->bytes();
    const bool initialised = header.size() >= dbPageSize && dbGetU32(&header[dbFileHeader::initDoneOffset]) == 1;
    if (initialised) {
        ASSERT_EQ(storageProblems(m), "") << label << ": before recovery";
    }
    auto allowed = [&](dbDatabase& db) {
        return holds(db, history[last]) || (nextPossible && holds(db, history[last + 1]));
    };
    if (reader && initialised && dbGetU32(&header[dbFileHeader::dirtyMarkOffset]) != 1) {
        // Nothing uncommitted on the file: a reader opens it as it is, on the
        // committed state, and writes nothing.
        dbDatabase readOnly(dbDatabase::dbReadOnly, crashSettings().poolSize, 0, 2048, 1);
        ASSERT_TRUE(readOnly.open(m.file())) << label << ": read-only";
        readOnly.beginTransaction(lmRead);
        ASSERT_TRUE(allowed(readOnly)) << label << ": read-only, neither commit " << last << " nor the next one";
        readOnly.close();
        ASSERT_EQ(m.disks[0]->bytes(), header) << label << ": the reader wrote";
    }
    auto db = openMachine(m);
    ASSERT_TRUE(db) << label;
    ASSERT_TRUE(allowed(*db)) << label << ": neither commit " << last << " nor the next one";
    ASSERT_EQ(db->checkAllocation(), "") << label;
    // The recovered database keeps working.
    auto bytes = objectBytes(300, 999);
    const oid_t oid = createObject(*db, bytes);
    ASSERT_TRUE(db->commit()) << label;
    db->close();
    ASSERT_EQ(storageProblems(m), "") << label << ": after recovery and a commit";
    db = openMachine(m);
    ASSERT_TRUE(db) << label;
    ASSERT_EQ(readObject(*db, oid), bytes) << label;
}

void powerCutAfterEveryOperation(bool striped,
                                 void (*run)(const Machine&, std::vector<Committed>&) = workload,
                                 size_t commits = 9) {
    const Machine clean = Machine::journaled(striped);
    std::vector<Committed> history;
    run(clean, history);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_EQ(history.size(), commits);
    const uint32_t end = clean.now();
    ASSERT_GT(end, 40u);
    const dbPowerCut cuts[] = {{dbPowerCut::none, 0},   {dbPowerCut::all, 0},    {dbPowerCut::allTornLast, 0},
                               {dbPowerCut::random, 1}, {dbPowerCut::random, 2}, {dbPowerCut::random, 3}};
    const char* const names[] = {"none kept", "all kept", "last torn", "random 1", "random 2", "random 3"};
    for (uint32_t t = 1; t <= end; ++t) {
        std::set<std::vector<std::vector<uint8_t>>> seen;  // cuts that leave the same bytes are verified once
        for (size_t k = 0; k < std::size(cuts); ++k) {
            if (striped && k == 2) continue;  // random subsets tear writes too; fewer cuts keep the run short
            dbPowerCut cut = cuts[k];
            cut.seed = cut.seed * 1000003u + t;
            auto images = clean.imagesAfterPowerCut(t, cut);
            if (seen.count(images) != 0) continue;
            const Machine m = Machine::of(images);
            seen.insert(std::move(images));
            const std::string label = std::string(striped ? "striped, " : "") + "power cut after operation " +
                                      std::to_string(t) + " of " + std::to_string(end) + ", " + names[k];
            verify(m, history, t, label, !striped);  // the striped run keeps to the files' own faults
            ASSERT_FALSE(::testing::Test::HasFatalFailure()) << label;
        }
    }
}

}  // namespace

TEST(CrashSafety, PowerCutAfterEveryWriteAndFlush) { powerCutAfterEveryOperation(false); }
TEST(CrashSafety, PowerCutAfterEveryWriteAndFlushOfAStripedFile) { powerCutAfterEveryOperation(true); }
TEST(CrashSafety, PowerCutAfterEveryWriteAndFlushOfSmallCommits) {
    powerCutAfterEveryOperation(false, smallCommits, 12);
}
