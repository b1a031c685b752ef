// Test files that stand in for the database file.
//
// dbMemoryDisk is the storage behind one or more dbFaultFile objects: its bytes
// as the system sees them, the bytes that a flush has made durable, counters of
// every transfer and flush, and the faults to inject:
// - fail the Nth read, write or flush (1-based), once or from then on;
// - crash after the Nth write: that write is kept (whole, or only its first
//   half when torn) and every later write is dropped. The surviving image is
//   either every write up to the crash (keepUnflushed) or only what the last
//   flush before the crash made durable.
// A test keeps a std::shared_ptr to the disk, gives the database a dbFaultFile
// on it, and after a crash opens a new database on a copy of survivingImage().
//
// The power-loss model: a disk keeps a journal of its writes and flushes, each
// stamped by a clock that disks of one machine share (the segments of a
// striped file lose power together). imageAfterPowerCut(t, cut) is what the
// disk holds when the power fails right after the operation stamped t: its
// content at its last flush up to t, plus a subset of the writes it was given
// since (a drive reorders its volatile cache; only a flush orders writes):
// none, all, all with the last one torn, or a seeded random subset in which
// one kept write may be torn. Torn writes keep a whole number of 512-byte
// sectors. One clean run of a workload thus gives every crash point.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/storage/file.h"

namespace testing_support {

struct dbWriteRecord {
    uint32_t position;
    uint32_t size;
    uint32_t flushesBefore;  // flushes done before this write
};

// Stamps operations of the disks that share it: 1, 2, 3, ...
using dbPowerClock = std::shared_ptr<uint32_t>;
inline dbPowerClock makePowerClock() { return std::make_shared<uint32_t>(0); }

struct dbPowerCut {
    enum Keep { none, all, allTornLast, random } keep = all;
    uint32_t seed = 0;  // for random: picks the subset and the torn write
};

class dbMemoryDisk {
public:
    enum class Op { read, write, flush };

    dbMemoryDisk() = default;
    explicit dbMemoryDisk(std::vector<uint8_t> bytes) : current_(bytes), durable_(std::move(bytes)) {}

    // Fails the nth operation of kind op with result code (an errno value).
    void failAt(Op op, uint32_t n, bool fromThenOn, uint32_t code = 5 /* EIO */);
    void clearFaults();
    void crashAfterWrite(uint32_t n, bool torn, bool keepUnflushed);
    bool crashed() const;
    std::vector<uint8_t> survivingImage() const;

    std::vector<uint8_t> bytes() const;
    uint32_t reads() const;
    uint32_t writes() const;
    uint32_t flushes() const;
    std::vector<dbWriteRecord> writeLog() const;
    void clearWriteLog();

    // Journals every later write (with its bytes) and flush, stamped by clock
    // (shared with other disks, or a clock of its own when null); the content
    // the disk has made durable so far is the journal's base.
    void startJournal(dbPowerClock clock = nullptr);
    // The stamp of the last journaled operation of any disk on the clock.
    uint32_t clockNow() const;
    // This disk's journaled operations, in order (without the bytes written).
    struct dbJournalRecord {
        uint32_t stamp;
        bool flush;
        uint32_t position;
        uint32_t size;
    };
    std::vector<dbJournalRecord> journal() const;
    // What the disk holds after a power cut right after stamp t.
    std::vector<uint8_t> imageAfterPowerCut(uint32_t t, const dbPowerCut& cut) const;

    // Called before every read, outside the disk's lock (tests use it to hold a
    // read back while another thread asks for the same page).
    void setReadHook(std::function<void(uint32_t position)> hook);

    uint32_t read(uint32_t position, void* buffer, size_t size);
    uint32_t write(uint32_t position, const void* buffer, size_t size);
    uint32_t flush();
    uint32_t setSize(uint32_t size);

private:
    struct Fault {
        Op op;
        uint32_t n;
        bool fromThenOn;
        uint32_t code;
    };
    bool shouldFail(Op op, uint32_t count, uint32_t& code) const;
    static void apply(std::vector<uint8_t>& image, uint32_t position, const void* buffer, size_t size);

    mutable std::mutex mutex_;
    std::vector<uint8_t> current_;
    std::vector<uint8_t> durable_;  // as of the last flush
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> unflushed_;  // writes since then, in order
    std::vector<uint8_t> crashImage_;
    std::vector<Fault> faults_;
    std::function<void(uint32_t)> readHook_;
    std::vector<dbWriteRecord> log_;
    struct JournalEntry {
        uint32_t stamp;
        bool flush;
        uint32_t position;
        std::vector<uint8_t> bytes;
    };
    bool journaling_ = false;
    dbPowerClock clock_;
    std::vector<uint8_t> journalBase_;
    std::vector<JournalEntry> journal_;
    uint32_t reads_ = 0, writes_ = 0, flushes_ = 0;
    uint32_t crashAfter_ = 0;
    bool torn_ = false;
    bool keepUnflushed_ = true;
    bool crashed_ = false;
};

class dbFaultFile : public dbFile {
public:
    explicit dbFaultFile(std::shared_ptr<dbMemoryDisk> disk) : disk_(std::move(disk)) {}

    uint32_t write(uint32_t position, const void* buffer, size_t size) override;
    uint32_t read(uint32_t position, void* buffer, size_t size) override;
    uint32_t flush() override;
    uint32_t close() override;
    uint32_t setSize(uint32_t size) override;

    dbMemoryDisk& disk() { return *disk_; }

private:
    std::shared_ptr<dbMemoryDisk> disk_;
    bool closed_ = false;
};

}  // namespace testing_support
