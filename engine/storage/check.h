// Whole-file check, storage level: the header and both root records, the
// committed object index copy, the free-oid list, and the space bitmap against
// every live object of the committed state.
//
// The check reads the file straight through a dbFile opened by the caller (read
// only), never through a dbDatabase, so it trusts nothing it has not checked
// and never writes. Every read is bounded by the file's size and every walk by
// the number of oids; memory is the committed index (4 bytes per oid), one
// extent per live object and the bitmap pages (1/512 of the used size).
//
// The result, dbStoredImage, remembers the committed entries and which objects
// passed, so that the record and index levels above read only objects whose
// position and size lie inside the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/storage/file.h"
#include "engine/storage/format.h"

// One fault found by a check: what is wrong, and where (an object, a field).
struct dbCheckProblem {
    std::string what;
    std::string where;
};

struct dbCheckReport {
    std::vector<dbCheckProblem> problems;
    // Facts that are not faults (a file left dirty, levels not checked).
    std::vector<std::string> notes;
    void add(std::string what, std::string where) { problems.push_back({std::move(what), std::move(where)}); }
    bool sound() const { return problems.empty(); }
};

// The committed state of a file as far as the storage check vouched for it.
class dbStoredImage {
public:
    // False when the header or the committed root is too damaged for any object
    // to be trusted: nothing above the storage level can be checked then.
    bool usable() const { return usable_; }
    bool dirty() const { return dirty_; }
    uint32_t fileSize() const { return fileSize_; }
    uint32_t oidLimit() const { return uint32_t(entries_.size()); }
    // Committed entry of x; 0 beyond the limit.
    uint32_t entry(oid_t x) const { return x < entries_.size() ? entries_[x] : 0; }
    // A live record object (not a page object) whose extent lies inside the file.
    bool isRecord(oid_t x) const { return x < kind_.size() && kind_[x] == kindRecord; }
    // A live page object whose page lies inside the file.
    bool isPage(oid_t x) const { return x < kind_.size() && kind_[x] == kindPage; }
    // Number of live objects that passed.
    uint32_t liveObjects() const { return live_; }
    // Reads object x (a record with its header, or a whole page) into out.
    // False when x is neither, or the read fails.
    bool read(oid_t x, std::vector<uint8_t>& out) const;
    // Start of the committed extent of object x (flags stripped).
    uint32_t position(oid_t x) const { return entry(x) & ~uint32_t(oiFlagsMask); }
    // The first headBytes bytes of record x, read with its whole extent in file
    // order by the storage check; nullptr when x is no record or its extent
    // could not be read. Valid as long as the image.
    static constexpr uint32_t headBytes = 12;
    const uint8_t* head(oid_t x) const {
        return isRecord(x) && !unreadable_[x] ? &heads_[size_t(x) * headBytes] : nullptr;
    }

private:
    friend void dbCheckStorage(dbFile& file, dbStoredImage& image, dbCheckReport& report);
    enum : uint8_t { kindNone = 0, kindRecord = 1, kindPage = 2 };
    // The check reads every object once, mostly in file order: whole runs of
    // the file are read at a time and objects are taken from the last one.
    bool readThroughWindow(uint32_t position, void* buffer, size_t size) const;

    dbFile* file_ = nullptr;
    mutable std::vector<uint8_t> window_;
    mutable uint32_t windowStart_ = 0;
    mutable uint32_t windowLength_ = 0;  // 0: nothing read yet
    bool usable_ = false;
    bool dirty_ = false;
    uint32_t fileSize_ = 0;
    uint32_t live_ = 0;
    std::vector<uint32_t> entries_;
    std::vector<uint32_t> sizes_;
    std::vector<uint8_t> kind_;
    std::vector<uint8_t> heads_;       // headBytes per oid
    std::vector<uint8_t> unreadable_;  // 1: a record whose extent failed to read
};

// Whether every page the commit list of header (a dirty header page) names
// holds what its commit wrote; false when one differs or cannot be read. An
// empty list holds.
bool dbCommitListHolds(dbFile& file, const uint8_t* header);

// Checks the storage level of the file and fills image. file must stay open
// as long as image is read. Never throws for a damaged file; every fault is a
// problem of report.
void dbCheckStorage(dbFile& file, dbStoredImage& image, dbCheckReport& report);
