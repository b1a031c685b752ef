// dbDatabase: the commit protocol, rollback and the repair of the working state.
//
// What the disk may hold. Between two flushes a drive may keep any subset of
// the writes it was given, in any order, a torn write keeping whole 512-byte
// sectors; only a flush orders them. The protocol therefore never lets one
// write depend on another unless a flush lies between:
//   1. The committed state (committed root, its index copy, every object it
//      names) is never written while it is committed. Pages of the working
//      state go only to the working index copy and to space that is free in the
//      committed state. The one exception, the next link of a table's last
//      record, is repaired whenever the working state is rebuilt.
//   2. Before the first page of a transaction reaches a file whose disk header
//      says that nothing uncommitted is on it (dirtyMark 0 or 2), the dirty
//      mark is written and flushed (beforePageWrite): the next open then
//      rebuilds the working state from the committed one instead of trusting
//      it. "Dirty on disk" means flushed; a header write that has only returned
//      proves nothing. This costs one flush in the first commit of a session
//      that writes and none after.
//   3. A commit writes its pages and flushes them, then writes the header that
//      names the new root and flushes it: the header write is the moment of
//      commit, and whatever subset of it survives, the header fields lie in the
//      page's first sector, so the disk names one root or the other.
//      A small commit (no page written since the last flush before its own,
//      and what its state needs of its pages in at most dbCommitList::capacity
//      extents: the dirty working index pages, each object it placed anew, each
//      record it changed in place) writes its pages and a header that lists
//      the extents with their hashes, then flushes once. An open that finds an
//      extent different takes the other root, which the commit never
//      overwrote (rule 1), and writes and flushes that header before anything
//      else. The extents of a durable commit keep their bytes while its header
//      is the disk's: later transactions write only free space and the other
//      index copy, so rewriting a listed page rewrites the extents' bytes as
//      they are. The one exception, a record changed in place, first writes
//      and flushes a header without the list (modifyInPlace, sayDirtyOnDisk),
//      unless the listed commit is uncertain (rollback names the old root).
//   4. After the header is flushed the old committed index copy is free to be
//      overwritten: it becomes the next working copy, and the index pages the
//      commit changed are copied into it in the cache (levelling). They reach
//      the disk with the next commit's pages; until then they are stale there.
//   5. Close flushes nothing after commits. It writes dirtyMark 2 with the stale
//      map (the pages levelled since the last commit, in the header's first
//      sector) or, when there are none, the clean mark 0. Either says that the
//      committed state is whole and nothing uncommitted is on the file, true
//      since the root switch was flushed; a lost header leaves the dirty mark,
//      and the next open recovers the same committed state. After a rollback
//      or a recovery the file may hold pages of no committed state, so that
//      close first flushes their repairs (the cache's working copy is then
//      level but for its stale pages, which become the map).
//   6. A read-only open of a file marked 0 or 2 reads the committed root and
//      its index copy only. A writing open of a file marked 2 reads the pages
//      the map names from the committed copy (getEntry) until a change levels
//      its page; a commit levels the rest before it writes. A file marked 1 is
//      recovered by a writing open the same way, every page stale, and its
//      record chains repaired; a read-only open refuses it.
// Segmented and striped files flush every segment file, so the same holds for
// each of them.
#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>

#include "engine/storage/database.h"

// --- Header ------------------------------------------------------------------------

void dbDatabase::writeHeader(const char* failureMessage) {
    uint32_t rc;
    {
        std::lock_guard<std::mutex> guard(headerMutex_);
        std::memcpy(diskHeader_, header_, dbPageSize);
        // A written header is durable only once flushed; a clean mark may have
        // reached the disk even when the write failed. Either way the disk can no
        // longer be trusted to say dirty.
        if (dbFileHeader(diskHeader_).dirtyMark() != 1) dirtyOnDisk_ = false;
        rc = file_->write(0, diskHeader_, dbPageSize);
    }
    if (rc != dbFile::ok) reportError(errFile, failureMessage, rc);
}

uint32_t dbDatabase::flushFile() {
    const uint32_t rc = file_->flush();
    if (rc == dbFile::ok) {
        std::lock_guard<std::mutex> guard(headerMutex_);
        if (dbFileHeader(diskHeader_).dirtyMark() == 1) dirtyOnDisk_ = true;
        writesSinceFlush_ = 0;
    }
    return rc;
}

// Before the first page is written to a file that was closed cleanly, the disk
// must say that the file may hold uncommitted pages; otherwise a crash would
// leave a clean-looking file whose working index holds changes never committed.
// With retire, a header that lists its commit's extents stops listing them:
// before one of them changes (a record changed in place), as an open would
// otherwise find the commit incomplete and take the state before it, though it
// is durable. A header whose commit is uncertain (its flush failed) is left to
// rollback, which names the old root.
void dbDatabase::sayDirtyOnDisk(bool retire) {
    uint32_t rc;
    {
        std::lock_guard<std::mutex> guard(headerMutex_);
        const bool listed = dbFileHeader(diskHeader_).dirtyMark() == 1 && dbCommitList::count(diskHeader_) != 0;
        if (dirtyOnDisk_ && !(retire && listed && !headerUncertain_)) return;
        dbFileHeader(diskHeader_).setDirtyMark(1);
        dbCommitList::clear(diskHeader_);  // a dirty file is rebuilt whole; no stale map, no list
        rc = file_->write(0, diskHeader_, dbPageSize);
        if (rc == dbFile::ok) rc = file_->flush();
        if (rc == dbFile::ok) {
            dirtyOnDisk_ = true;
            writesSinceFlush_ = 0;
            return;
        }
    }
    reportError(errFile, "Failed to write header", rc);
}

void dbDatabase::beforePageWrite() {
    sayDirtyOnDisk(false);
    std::lock_guard<std::mutex> guard(headerMutex_);
    writesSinceFlush_ += 1;
}

// Close. The committed state is whole on the disk since its root switch was
// flushed; besides it the file may hold levelled pages of the working index
// copy that no flush has ordered (diskStalePages_) and, after a rollback or a
// recovery, pages of no committed state, whose repairs are in the cache. The
// header written here says which, and needs no flush: a lost one leaves the
// dirty mark, and the next open recovers the same committed state.
void dbDatabase::writeCloseHeader() {
    if (uncommittedOnDisk_) {
        // The repairs reach the disk before a header says that nothing
        // uncommitted is there. Outside a transaction the cached working copy
        // is level but for its stale pages, so after the flush the disk's is too.
        pool_.flush();
        uncommittedOnDisk_ = false;
        diskStalePages_ = staleIndexPages_;
    }
    dbFileHeader h(header_);
    if (diskStalePages_.count == 0) {
        h.setDirtyMark(0);
        dbCommitList::clear(header_);
    } else {
        h.setDirtyMark(2);
        dbStaleMap::write(header_, committedIndexPages(), [&](uint32_t p) { return diskStalePages_.has(p); });
    }
    writeHeader("Failed to write header to the disk");
    pageWritten(0, header_);
}

// --- The working state ------------------------------------------------------------

// Rebuilds the working root and index from the committed ones (a file that was
// not closed cleanly, or a transaction that cannot be trusted). Copies the
// index pages this transaction changed; wholeIndex marks every page stale
// instead, to be read from the committed copy and levelled when changed.
void dbDatabase::restoreFromCommitted(bool wholeIndex) {
    const dbRootRecord c = committedRoot();
    dbRootRecord w = workingRoot();
    const uint32_t pages = committedIndexPages();
    if (wholeIndex || w.indexPos() != c.otherIndexPos()) {
        staleIndexPages_.addBelow(pages);
        diskStalePages_.addBelow(pages);
    } else {
        for (uint32_t p = 0; p < pages; ++p) {
            if (isIndexPageDirty(p)) pool_.copy(c.otherIndexPos() + p * dbPageSize, c.indexPos() + p * dbPageSize, dbPageSize);
        }
    }
    dirtyIndexPages_.clear();
    inPlaceOids_.clear();
    w.setIndexPos(c.otherIndexPos());
    w.setIndexCapacity(c.otherIndexCapacity());
    w.setOtherIndexPos(c.indexPos());
    w.setOtherIndexCapacity(c.indexCapacity());
    w.setOidLimit(c.oidLimit());
    w.setFreeOidHead(c.freeOidHead());
    w.setBitmapEndOid(c.bitmapEndOid());
    w.setUsedSize(c.usedSize());
    workingOidLimit_ = c.oidLimit();
    committedOidLimit_ = c.oidLimit();
}

uint32_t dbDatabase::committedIndexPages() const {
    return (committedRoot().oidLimit() + dbEntriesPerIndexPage - 1) / dbEntriesPerIndexPage;
}

void dbDatabase::levelIndexPage(uint32_t page) {
    const dbRootRecord c = committedRoot();
    // Stale pages belong to the working copy the committed root names as its other one.
    assert(workingRoot().indexPos() == c.otherIndexPos());
    pool_.copy(c.otherIndexPos() + page * dbPageSize, c.indexPos() + page * dbPageSize, dbPageSize);
    staleIndexPages_.remove(page);
}

void dbDatabase::levelStaleIndexPages() {
    for (uint32_t p = 0; staleIndexPages_.count != 0; ++p) {
        if (staleIndexPages_.has(p)) levelIndexPage(p);
    }
}

void dbDatabase::recover() {
    restoreFromCommitted(true);
    repairRecordChains();
}

void dbDatabase::repairRecordChains() {
    // The next link of a table's last record may name a record that was appended
    // in place by a transaction that never committed.
    const uint32_t limit = workingRoot().oidLimit();
    auto valid = [&](oid_t x) {
        if (x == 0 || x >= limit) return false;
        const uint32_t e = getEntry(x);
        return !(e & (oiFree | oiPageObject));
    };
    auto clearNext = [&](oid_t x) {
        if (!valid(x)) return;
        dbInPlaceObject record = modifyInPlace(x);
        if (dbGetU32(record.get() + 4) != 0) dbPutU32(record.get() + 4, 0);
    };
    if (!valid(dbMetatableOid)) return;
    uint32_t firstRow;
    {
        dbReadView meta;
        rowForRead(dbMetatableOid, meta);
        if (meta.size() < 48) return;
        firstRow = dbGetU32(meta.get() + 40);
        const oid_t lastRow = dbGetU32(meta.get() + 44);
        meta.reset();
        clearNext(lastRow);
    }
    uint32_t steps = 0;
    for (oid_t row = firstRow; valid(row) && steps < limit; ++steps) {
        dbReadView view;
        rowForRead(row, view);
        if (view.size() < 48) break;
        const oid_t next = dbGetU32(view.get() + 4);
        const oid_t lastRow = dbGetU32(view.get() + 44);
        view.reset();
        clearNext(lastRow);
        row = next;
    }
}

void dbDatabase::clearModifiedFlags(uint32_t fromPage, uint32_t toPage) {
    const uint32_t base = workingRoot().indexPos();
    for (uint32_t p = fromPage; p < toPage; ++p) {
        dbPagePin pin(&pool_, base + p * dbPageSize, true);
        for (uint32_t i = 0; i < dbEntriesPerIndexPage; ++i) {
            uint8_t* e = pin.page() + 4 * i;
            const uint32_t v = dbGetU32(e);
            if (v & oiModified) dbPutU32(e, v & ~uint32_t(oiModified));
        }
    }
}

// --- Commit phases ------------------------------------------------------------------
//
// Each phase names what a failure inside it leaves and how it is recovered:
//   prepareNextIndexCopy, freeCommittedCopies, clearCommittedFlags,
//   writeWorkingState: only the working state (in the cache, in the working
//     index copy, in space free in the committed state) has changed; the disk
//     still holds the last committed state whole. The transaction is broken;
//     rollback restores the working state from the committed one. Nothing of
//     the transaction is stored.
//   switchRoot: the new header may or may not have reached the disk. The header
//     in memory names the old root again and the header is uncertain: rollback
//     writes and flushes it before anything else may overwrite the other index
//     copy. Whether the transaction is stored is not known until reopening.
//   levelWorkingRoot: the transaction is committed; only the next working state
//     is incomplete. It is rebuilt whole from the new committed state, at once
//     if that works, else by the next rollback.

// Gives a working index that grew in this transaction the copy the next
// transaction will work on, and frees the committed copy at commit.
bool dbDatabase::prepareNextIndexCopy() {
    const dbRootRecord c = committedRoot();
    dbRootRecord w = workingRoot();
    if (w.indexCapacity() <= c.indexCapacity()) return false;
    const uint32_t next = allocateSpace(4 * w.indexCapacity());
    w.setOtherIndexPos(next);
    w.setOtherIndexCapacity(w.indexCapacity());
    shadowBitmapRange(c.indexPos(), 4 * c.indexCapacity());
    freeSpace(c.indexPos(), 4 * c.indexCapacity());
    return true;
}

// The committer keeps read mode while it writes, so readers run alongside; they
// see the state being committed. A new writer waits until the commit ends.
void dbDatabase::admitReaders(dbThreadState* t) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Write mode is exclusive: nobody held a mode to upgrade from.
    assert(waitingUpgraders_ == 0);
    writers_ = 0;
    readers_ += 1;
    committing_ = true;
    currentMode_ = lmRead;
    t->mode_ = lmRead;
    grant();
    checkLockInvariants();
}

// Frees the committed copies of the objects changed in this transaction: every
// entry of a dirty index page below the committed oid limit that differs from
// its committed entry. The bitmap pages were shadowed when the copies were made,
// so this allocates nothing.
void dbDatabase::freeCommittedCopies() {
    const dbRootRecord c = committedRoot();
    const dbRootRecord w = workingRoot();
    std::vector<uint8_t> committedPage(dbPageSize), workingPage(dbPageSize);
    const uint32_t limit = committedOidLimit_;
    const uint32_t pages = (limit + dbEntriesPerIndexPage - 1) / dbEntriesPerIndexPage;
    for (uint32_t p = 0; p < pages; ++p) {
        if (!isIndexPageDirty(p)) continue;
        {
            dbPagePin cp(&pool_, c.indexPos() + p * dbPageSize, false);
            dbPagePin wp(&pool_, w.indexPos() + p * dbPageSize, false);
            std::memcpy(committedPage.data(), cp.page(), dbPageSize);
            std::memcpy(workingPage.data(), wp.page(), dbPageSize);
        }
        const uint32_t n = std::min(dbEntriesPerIndexPage, limit - p * dbEntriesPerIndexPage);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t ce = dbGetU32(&committedPage[4 * i]);
            const uint32_t we = dbGetU32(&workingPage[4 * i]);
            if (ce == we || (ce & oiFree)) continue;
            const uint32_t pos = ce & ~uint32_t(oiFlagsMask);
            uint32_t size = dbPageSize;
            if (!(ce & oiPageObject)) {
                dbPagePin obj(&pool_, pos & ~dbPageMask, false);
                size = dbGetU32(obj.page() + (pos & dbPageMask));
            }
            freeSpace(pos, size);
        }
    }
}

// Clears oiModified in the working index pages this transaction changed and in
// those that hold its new oids: in the committed state nothing is modified.
void dbDatabase::clearCommittedFlags() {
    const uint32_t indexPages = workingRoot().indexCapacity() / dbEntriesPerIndexPage;
    const uint32_t lastOld = committedOidLimit_ / dbEntriesPerIndexPage;
    uint32_t newFrom = UINT32_MAX, newTo = 0;
    if (workingOidLimit_ > committedOidLimit_) {
        newFrom = committedOidLimit_ / dbEntriesPerIndexPage;
        newTo = (workingOidLimit_ - 1) / dbEntriesPerIndexPage + 1;
    }
    const uint32_t end = std::min(std::max(lastOld + 1, newTo), indexPages);
    for (uint32_t p = 0; p < end; ++p) {
        if ((p <= lastOld && isIndexPageDirty(p)) || (p >= newFrom && p < newTo)) clearModifiedFlags(p, p + 1);
    }
}

// What the state a commit makes needs of the pages it wrote: the dirty pages
// of the working index copy, every object whose entry the commit changed (its
// new place), and the records it changed in place. False when they are more
// than a header lists, or a dirty page holds none of them (a write this
// accounting does not know: the commit flushes its pages first instead).
bool dbDatabase::collectCommitExtents(std::vector<std::pair<uint32_t, uint32_t>>& extents) {
    const dbRootRecord c = committedRoot();
    const dbRootRecord w = workingRoot();
    std::vector<uint32_t> dirty;
    pool_.forEachDirty([&](uint32_t position, const uint8_t*) { dirty.push_back(position); });
    auto add = [&](uint32_t position, uint32_t length) {
        if (extents.size() >= dbCommitList::capacity) return false;
        extents.emplace_back(position, length);
        return true;
    };
    auto objectLength = [&](uint32_t entry) {
        if (entry & oiPageObject) return dbPageSize;
        const uint32_t pos = entry & ~uint32_t(oiFlagsMask);
        dbPagePin pin(&pool_, pos & ~dbPageMask, false);
        return dbGetU32(pin.page() + (pos & dbPageMask));
    };
    const uint64_t indexStart = w.indexPos(), indexEnd = indexStart + 4 * uint64_t(w.indexCapacity());
    for (uint32_t d : dirty) {
        if (d >= indexStart && d < indexEnd && !add(d, dbPageSize)) return false;
    }
    const uint32_t pages = (workingOidLimit_ + dbEntriesPerIndexPage - 1) / dbEntriesPerIndexPage;
    const uint32_t firstNew = committedOidLimit_ / dbEntriesPerIndexPage;
    std::vector<uint8_t> workingPage(dbPageSize), committedPage(dbPageSize);
    for (uint32_t p = 0; p < pages; ++p) {
        const bool holdsNew = workingOidLimit_ > committedOidLimit_ && p >= firstNew;
        if (!isIndexPageDirty(p) && !holdsNew) continue;
        {
            dbPagePin wp(&pool_, w.indexPos() + p * dbPageSize, false);
            std::memcpy(workingPage.data(), wp.page(), dbPageSize);
        }
        const uint32_t first = p * dbEntriesPerIndexPage;
        if (first < committedOidLimit_) {
            dbPagePin cp(&pool_, c.indexPos() + p * dbPageSize, false);
            std::memcpy(committedPage.data(), cp.page(), dbPageSize);
        }
        const uint32_t n = std::min(dbEntriesPerIndexPage, workingOidLimit_ - first);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t we = dbGetU32(&workingPage[4 * i]);
            const uint32_t ce = first + i < committedOidLimit_ ? dbGetU32(&committedPage[4 * i]) : oiFree;
            if (we == ce || (we & oiFree)) continue;
            if (!add(we & ~uint32_t(oiFlagsMask), objectLength(we))) return false;
        }
    }
    for (oid_t x : inPlaceOids_) {
        const uint32_t e = getEntry(x);
        if ((e & oiFree) || x >= committedOidLimit_ || e != getCommittedEntry(x)) continue;  // moved: its new place is listed
        if (!add(e & ~uint32_t(oiFlagsMask), objectLength(e))) return false;
    }
    for (uint32_t d : dirty) {
        const bool held = std::any_of(extents.begin(), extents.end(), [&](const std::pair<uint32_t, uint32_t>& x) {
            return d < uint64_t(x.first) + x.second && uint64_t(d) + dbPageSize > x.first;
        });
        if (!held) return false;
    }
    return true;
}

// Writes every page of the working state, the dirty mark first when the disk
// says clean. A commit that wrote no page since the last flush but at its end,
// and whose extents a header can list, lists them with their hashes in the
// header it writes next, and pages and header reach the disk with one flush.
// Any other commit flushes its pages here.
void dbDatabase::writeWorkingState() {
    sayDirtyOnDisk(false);
    dbCommitList::clear(header_);
    bool oneFlush;
    {
        std::lock_guard<std::mutex> guard(headerMutex_);
        oneFlush = writesSinceFlush_ == 0;
    }
    std::vector<std::pair<uint32_t, uint32_t>> extents;
    if (!oneFlush || !collectCommitExtents(extents)) {
        pool_.flush();
        std::lock_guard<std::mutex> guard(headerMutex_);
        writesSinceFlush_ = 0;
        return;
    }
    try {
        // In write mode nothing changes the bytes between their hashes and their writes.
        for (const auto& [position, length] : extents) {
            dbHasher h;
            for (uint32_t at = position; at < uint64_t(position) + length;) {
                const uint32_t page = at & ~dbPageMask;
                const uint32_t n = uint32_t(std::min<uint64_t>(page + dbPageSize, uint64_t(position) + length) - at);
                dbPagePin pin(&pool_, page, false);
                h.add(pin.page() + (at - page), n);
                at += n;
            }
            dbCommitList::add(header_, position, length, h.value());
        }
        pool_.flush(false);
    } catch (...) {
        dbCommitList::clear(header_);
        throw;
    }
}

// The moment of commit: the header that names the working root as committed is
// written and flushed.
void dbDatabase::switchRoot(uint32_t oldRoot) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        dbFileHeader(header_).setCurrentRoot(1 - oldRoot);
        // Another process that holds the file open tells a new commit by the header.
        dbFileHeader(header_).setCommitCount(dbFileHeader(header_).commitCount() + 1);
    }
    writeHeader("Failed to flush changes to the disk");
    const uint32_t rc = flushFile();
    if (rc != dbFile::ok) reportError(errFile, "Failed to flush changes to the disk", rc);
    dbCommitList::clear(header_);  // the disk's header keeps it; later headers list their own
    inPlaceOids_.clear();
    pageWritten(0, header_);
}

// Brings the new working root (the old committed one) level with the new
// committed root, copying only the index pages this transaction changed, or the
// whole index when its copies moved.
void dbDatabase::levelWorkingRoot(uint32_t oldRoot, bool indexMoved) {
    // Readers still use the root just committed as their working root until
    // currentRoot_ switches; the new working root is the old committed one.
    const dbRootRecord nc = dbFileHeader(header_).root(1 - oldRoot);
    dbRootRecord nw = dbFileHeader(header_).root(oldRoot);
    nw.setUsedSize(nc.usedSize());
    nw.setFreeOidHead(nc.freeOidHead());
    nw.setBitmapEndOid(nc.bitmapEndOid());
    nw.setOidLimit(workingOidLimit_);
    // The new working copy is the old committed one, whole on the disk; what
    // is copied into it here reaches the disk with the next commit's pages.
    const uint32_t pages = (workingOidLimit_ + dbEntriesPerIndexPage - 1) / dbEntriesPerIndexPage;
    diskStalePages_.clear();
    if (indexMoved) {
        nw.setIndexPos(nc.otherIndexPos());
        nw.setIndexCapacity(nc.otherIndexCapacity());
        nw.setOtherIndexPos(nc.indexPos());
        nw.setOtherIndexCapacity(nc.indexCapacity());
        pool_.copy(nw.indexPos(), nc.indexPos(), workingOidLimit_ * 4);
        diskStalePages_.addBelow(pages);
    } else {
        const uint32_t firstNew = committedOidLimit_ / dbEntriesPerIndexPage;
        for (uint32_t p = 0; p < pages; ++p) {
            const bool holdsNew = workingOidLimit_ != committedOidLimit_ && p >= firstNew;
            if (isIndexPageDirty(p) || holdsNew) {
                pool_.copy(nw.indexPos() + p * dbPageSize, nc.indexPos() + p * dbPageSize, dbPageSize);
                diskStalePages_.add(p);
            }
        }
    }
    dirtyIndexPages_.clear();
}

// --- Commit and rollback -------------------------------------------------------------

bool dbDatabase::commit() {
    dbThreadState* t = threadState();
    if (t == nullptr) return true;
    if (broken_ && t->mode_ != lmNone && opened_) {
        std::fputs("Transaction was interrupted by an error: it is rolled back instead of committed\n", stderr);
        commitOutcome_ = coNotStored;
        rollback();
        return false;
    }
    if (opened_ && t->mode_ == lmWrite && modified_) {
        trimExtents();
        hooks().insertDeferred(*this);
    }
    bool needed;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        needed = opened_ && modified_ && !committing_ && t->mode_ == lmWrite;
    }
    commitOutcome_ = coCommitted;
    if (!needed) {
        if (t->mode_ != lmNone) endTransaction(t);
        return true;
    }
    enum class Phase { workingState, switchRoot, levelWorking } phase = Phase::workingState;
    const uint32_t oldRoot = currentRoot_;
    try {
        // The working copy becomes the committed one: no page of it may still
        // wait for its levelling.
        levelStaleIndexPages();
        const bool indexMoved = prepareNextIndexCopy();
        admitReaders(t);
        freeCommittedCopies();
        clearCommittedFlags();
        writeWorkingState();
        phase = Phase::switchRoot;
        switchRoot(oldRoot);
        // Every page written since the last switch belongs to the state just committed.
        uncommittedOnDisk_ = false;
        phase = Phase::levelWorking;
        levelWorkingRoot(oldRoot, indexMoved);
    } catch (...) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            committing_ = false;
            if (phase == Phase::switchRoot) {
                headerUncertain_ = true;
                dbFileHeader(header_).setCurrentRoot(oldRoot);
                dbCommitList::clear(header_);
            } else if (phase == Phase::levelWorking) {
                currentRoot_ = 1 - oldRoot;
                modified_ = false;
                txnCounter_ += 1;
            }
        }
        // Selections made in the transaction do not outlive it; the thread keeps
        // its mode for the rollback that must follow.
        resetCursors(t);
        if (phase != Phase::levelWorking) {
            broken_ = true;
            commitOutcome_ = phase == Phase::switchRoot ? coUnknown : coNotStored;
            throw;
        }
        // Stored. The next working state is rebuilt whole, in write mode so
        // that no reader sees it half done; if even that fails, the next
        // rollback does it.
        commitOutcome_ = coCommitted;
        fullRestore_ = true;
        broken_ = true;
        try {
            beginTransaction(lmWrite);
            restoreFromCommitted(true);
            fullRestore_ = false;
            broken_ = false;
        } catch (const dbException&) {
        }
        endTransaction(t);
        return true;
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        currentRoot_ = 1 - oldRoot;
        modified_ = false;
        committing_ = false;
        txnCounter_ += 1;
    }
    endTransaction(t);
    return true;
}

void dbDatabase::rollback() {
    dbThreadState* t = threadState();
    if (opened_) hooks().dropDeferred(*this);
    if (t == nullptr) return;
    // The transaction ends however the restore goes: its cursors must not keep
    // pages pinned past it.
    struct EndTransaction {
        dbDatabase* db;
        dbThreadState* t;
        ~EndTransaction() { db->endTransaction(t); }
    } end{this, t};
    if (!opened_ || !(modified_ || broken_)) return;
    // A failed commit leaves its thread in read mode; restoring needs write mode.
    if (t->mode_ != lmWrite && broken_ && t->mode_ != lmNone) beginTransaction(lmWrite);
    if (t->mode_ != lmWrite) return;
    if (headerUncertain_) {
        // Say again on the disk which root is committed before any page of the
        // other copy can be overwritten.
        writeHeader("Failed to write header");
        const uint32_t rc = flushFile();
        if (rc != dbFile::ok) reportError(errFile, "Failed to write header", rc);
        headerUncertain_ = false;
    }
    restoreFromCommitted(fullRestore_);
    fullRestore_ = false;
    recordCursor_ = Cursor{};
    pageCursor_ = Cursor{};
    extents_.clear();
    pendingAllocations_.clear();
    {
        std::lock_guard<std::mutex> guard(mutex_);
        modified_ = false;
        txnCounter_ += 1;
    }
    broken_ = false;
    repairRecordChains();
    hooks().reloadTables(*this);
    // Repairing and reloading went through the change scopes, which mark the
    // database modified; what they did is the committed state again.
    std::lock_guard<std::mutex> guard(mutex_);
    modified_ = false;
}
