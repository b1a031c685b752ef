// dbDatabase: the engine's handle on one database file.
//
// It opens (creating, validating or recovering) the file, runs transactions under
// a three-mode lock shared by the threads of the process, commits by switching
// the header's root record, rolls back to the committed state, and reports engine
// errors. The object operations (object index, copy-on-write, space allocation)
// are its members too.
//
// Errors: reportError prints the message on the standard error stream and
// returns for errQuerySyntax and errDatabaseOpen; every other code throws
// dbException (engine/storage/errors.h). An error that does not return while
// the transaction is changing stored data leaves that transaction unusable: the
// next commit rolls it back instead and says so on the standard error stream.
//
// Threads: each thread that calls the engine has a context (dbThreadState),
// created by attach() or on its first transaction. Transaction modes only rise
// within a transaction and are dropped by commit, rollback or endTransaction.
// Object operations that change stored data take write mode (lmWrite) for the
// calling thread when it does not hold it (waiting for other threads as needed)
// and mark the database modified; reads expect at least read mode. Two threads
// that both hold a shared mode and both ask for write mode would wait for each
// other: the second one gets errDeadlock instead.
//
// Destroying an open database commits nothing (close() commits).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/storage/errors.h"
#include "engine/storage/file.h"
#include "engine/storage/format.h"
#include "engine/storage/pagecache.h"
#include "platform/sync.h"

class dbDatabase;
class dbThreadState;
class dbTableDesc;  // engine/records; the database only keeps the list head

// Transaction (lock) modes.
enum dbLockMode : int {
    lmNone = 0,
    lmRead = 1,    // shared
    lmUpdate = 2,  // shared with readers, held by at most one thread
    lmWrite = 3,   // exclusive; every change of stored data takes it
};

// A cursor linked into a thread's transaction. The database calls it back; the
// cursor object itself lives in engine/records.
class dbTransactionCursor {
public:
    virtual ~dbTransactionCursor();
    // The transaction of the cursor's thread ended (commit or rollback): the
    // cursor has already been unlinked and must reset itself.
    virtual void transactionEnded() = 0;
    // A write view on object oid was released by the cursor's thread: a cursor
    // standing on it fetches it again.
    virtual void objectWritten(oid_t oid) = 0;
    bool isLinked() const { return owner_ != nullptr; }
    // The next cursor of the same thread's transaction, or null.
    dbTransactionCursor* nextInTransaction() const { return next_; }

private:
    friend class dbDatabase;
    dbThreadState* owner_ = nullptr;
    dbTransactionCursor* next_ = nullptr;
    dbTransactionCursor* prev_ = nullptr;
};

// Per-thread data that upper layers keep in a thread's context (the query
// compiler of the thread). Destroyed with the context.
class dbThreadExtension {
public:
    virtual ~dbThreadExtension();
};

// The context of one thread that uses a database.
class dbThreadState {
public:
    dbThreadState();
    ~dbThreadState();
    dbThreadState(const dbThreadState&) = delete;
    dbThreadState& operator=(const dbThreadState&) = delete;

    dbLockMode mode() const { return mode_; }
    // The cursors of the thread's transaction, most recently linked first.
    dbTransactionCursor* firstCursor() const { return cursors_; }
    // The thread's query compiler (owned).
    std::unique_ptr<dbThreadExtension> compiler;

private:
    friend class dbDatabase;
    friend class dbChangeScope;
    dbLockMode mode_ = lmNone;
    dbLockMode requested_ = lmNone;
    dbThreadState* nextInQueue_ = nullptr;
    bool granted_ = false;
    int changeDepth_ = 0;  // nesting of dbChangeScope on this thread
    osEvent event_;
    dbTransactionCursor* cursors_ = nullptr;
};

// Places where the record layer plugs in. Every method has a do-nothing default.
// A database uses the hooks given with setHooks, else the process-wide default
// hooks (setDefaultHooks), else these defaults.
class dbDatabaseHooks {
public:
    virtual ~dbDatabaseHooks();
    // Open, after the file and its recovery: bind tables and check the stored
    // schema. false fails the open (the hook reports its own error).
    virtual bool loadSchema(dbDatabase& db);
    // Commit, first step: insert the records whose index maintenance was deferred.
    virtual void insertDeferred(dbDatabase& db);
    // Rollback, first step: drop the deferred index insertions.
    virtual void dropDeferred(dbDatabase& db);
    // Rollback, after the committed state is restored and record chains repaired:
    // reload firstRow, lastRow and nRows of every bound table from its row.
    virtual void reloadTables(dbDatabase& db);
    // Close, after the last commit: unbind the tables from the database.
    virtual void closeTables(dbDatabase& db);
};

// Marks a change of stored data in progress: takes write mode for the calling
// thread when it does not hold it, and marks the database modified. If an exception leaves the scope, or
// an error that does not return is reported inside it, the transaction becomes
// unusable and the next commit rolls it back.
class dbChangeScope {
public:
    explicit dbChangeScope(dbDatabase& db);
    ~dbChangeScope();
    dbChangeScope(const dbChangeScope&) = delete;
    dbChangeScope& operator=(const dbChangeScope&) = delete;

private:
    dbDatabase& db_;
    int exceptionsAtEntry_;
};

// An object pinned in its page for a change in place; move-only.
class dbInPlaceObject {
public:
    dbInPlaceObject() = default;
    dbInPlaceObject(dbPagePin pin, uint8_t* object) : pin_(std::move(pin)), object_(object) {}
    uint8_t* get() const { return object_; }
    void release() {
        pin_.release();
        object_ = nullptr;
    }

private:
    dbPagePin pin_;
    uint8_t* object_ = nullptr;
};

// Where a record would best go: with the other records of table (the Metatable
// row of its table), in the page of object near when that has room. Records of
// one table fill pages of their own (an extent, a run of whole pages the table
// takes from the free space, the longer the more it fills), so a scan of a
// table reads its pages and few others. Placement is policy kept in memory
// only: the file records no extents, and a file reopened places anew.
struct dbPlacement {
    oid_t table = 0;  // 0: no table; the record goes where space is found first
    oid_t near = 0;   // 0 or a record of the same table
};

class dbDatabase {
public:
    enum dbAccessType { dbReadOnly = 0, dbAllAccess = 1 };
    static constexpr uint32_t defaultGrowthQuantum = 4194304;
    static constexpr uint32_t defaultInitialIndexCapacity = 524288;

    // poolSize 0: DB_POOL_SIZE from the environment, else sized by the page
    // cache from the machine (dbPageCache::defaultPoolSize). threadCount 0: the number of processors; at most 64.
    dbDatabase(int accessMode = dbAllAccess, uint32_t poolSize = 0, uint32_t growthQuantum = defaultGrowthQuantum,
               uint32_t initialIndexCapacity = defaultInitialIndexCapacity, uint32_t threadCount = 1);

    // Commits the closing thread's transaction, marks the file closed and
    // closes it. Does nothing when not open. The page pool's memory stays for
    // the next open of this database (destruction frees it).
    virtual void close();
    // Prints the message for code on the standard error stream and records it as
    // the last error; returns for errQuerySyntax and errDatabaseOpen, throws
    // dbException otherwise.
    virtual void reportError(int code, const char* message, int64_t argument);
    // Reports damage found in the file: errFile without a system error code
    // (a failed transfer carries the system's). Prints message, records it
    // and throws dbException(errFile).
    [[noreturn]] void reportDamage(const std::string& message);
    // Releases everything. An open database is not committed or closed cleanly:
    // its uncommitted changes are lost and the file is recovered when reopened.
    virtual ~dbDatabase();
    // Called after each page and after the header has been written to the file.
    virtual void pageWritten(uint32_t position, const void* page);

    // Opens or creates the file; false on failure (reported as errDatabaseOpen).
    // commitDelay must be 0 (delayed commits are not supported). attributes
    // (dbFileAttributes): by default the file is read and written through the
    // system's cache, and commits are made durable by flushing the file;
    // foNoBuffering asks for transfers that bypass it. With foReadOnly (or a
    // read-only database) this open is read-only: the file must exist and is
    // shared with other readers. A file this open created is removed again
    // when the open fails.
    bool open(const char* fileName, int64_t commitDelay = 0, int attributes = 0);
    // Opens on a file object already opened by the caller (test files, other
    // file kinds). The database owns it from now on, also when open fails.
    bool open(std::unique_ptr<dbFile> file, int64_t commitDelay = 0);
    bool isOpen() const { return opened_; }
    // Why the last open failed, where a host can do something about it:
    // another process holds the file's lock ("Database file is locked by
    // another process"), or a read-only open met a file that must be written
    // first (not closed cleanly, or its stored tables must be added or
    // changed), which a read-write open does.
    bool openFailedOnLock() const { return openFailedOnLock_; }
    bool openNeedsWrite() const { return openNeedsWrite_; }
    // Called by the schema load when a read-only open fails for want of writes.
    void markOpenNeedsWrite() { openNeedsWrite_ = true; }

    // Changes the whole-file lock of the open file (between transactions of a
    // long-running holder); without waiting, EWOULDBLOCK when others' locks
    // conflict. REQUIRES: open, no transaction changing stored data.
    uint32_t lockFile(osLockMode mode);
    // True when the file's header differs from the one this database last read
    // or wrote: another process has committed (every commit changes the header)
    // or the file was replaced. Reads page 0; errors count as changed.
    bool changedOnDisk();
    // Makes the calling thread's changes durable and ends its transaction.
    // Returns false when the transaction was unusable and was rolled back instead.
    // Throws dbException when writing failed; lastCommitOutcome() then says
    // whether anything of the transaction may be stored. After a failure the
    // thread's cursors are reset and it must roll back (or close).
    bool commit();
    enum dbCommitOutcome {
        coCommitted,  // stored (or nothing to store)
        coNotStored,  // the file holds the state before the transaction
        coUnknown,    // the header naming the new state may or may not be on the disk: reopening shows which
    };
    // What the last commit() left on the disk.
    dbCommitOutcome lastCommitOutcome() const { return commitOutcome_; }
    // Returns to the committed state and ends the calling thread's transaction.
    void rollback();
    // Raises the calling thread's mode to mode (attaching it when needed),
    // waiting for other threads as the modes require.
    void beginTransaction(dbLockMode mode);
    // Releases the thread's mode and resets its cursors (no commit, no rollback).
    void endTransaction(dbThreadState* thread);
    void endTransaction();
    // Gives the calling thread a context if it has none, and returns it.
    dbThreadState* attach();
    // Commits and removes the calling thread's context.
    void detach();
    // The calling thread's context, or null.
    dbThreadState* threadState() const;
    dbLockMode threadMode() const;

    // Cursors of the calling thread's transaction.
    void linkCursor(dbTransactionCursor* cursor);
    void unlinkCursor(dbTransactionCursor* cursor);
    // Tells the calling thread's cursors that a write view on oid was released.
    void objectWritten(oid_t oid);

    // Every change of stored data sets this after taking write mode.
    // REQUIRES: the calling thread holds write mode.
    void markModified();
    bool isModified() const { return modified_; }
    // Set when an error interrupted a change; commit then rolls back.
    bool isTransactionBroken() const { return broken_; }
    void markTransactionBroken();
    uint32_t txnCounter() const { return txnCounter_; }

    // --- Object operations (write mode unless stated) --------------------------
    // Entry of oid in the working index (read mode suffices).
    uint32_t getEntry(oid_t oid);
    // Where in the file the working index's entry of oid lies (oid below the
    // working index's capacity): in the working index copy, or in the
    // committed copy while the working copy's page is stale (not yet levelled
    // after an open). Readers of the working index take positions from here.
    uint32_t entryPosition(oid_t oid) const {
        const bool stale = staleIndexPages_.count != 0 && staleIndexPages_.has(oid >> dbEntriesPerIndexPageBits);
        return (stale ? committedRoot() : workingRoot()).indexPos() + oid * 4;
    }
    // Sets the entry of oid in the working index and marks its index page dirty.
    void setEntry(oid_t oid, uint32_t entry);
    // Position of oid's object (entry without flags; read mode suffices).
    uint32_t getPosition(oid_t oid) { return getEntry(oid) & ~uint32_t(oiFlagsMask); }
    // Position of page object oid, for reads of a page named by another stored
    // object; throws errFile naming what when the entry is no live page object
    // inside the used part of the file.
    uint32_t pagePosition(oid_t oid, const char* what);
    // Makes the stored object oid readable through view (read mode suffices); a
    // page object is viewed as its whole page.
    void rowForRead(oid_t oid, dbReadView& view);
    // What an object-index entry e names, checked against used, the used part
    // of the file: entries come from the file, and one that leads outside it is
    // damage, never followed. A record's size word is checked where it is read.
    enum class dbEntryPlace { damaged, page, record };
    static dbEntryPlace placeOf(uint32_t e, uint32_t used) {
        const uint32_t pos = e & ~uint32_t(oiFlagsMask);
        if ((e & oiFree) || pos < dbPageSize || pos >= used) return dbEntryPlace::damaged;
        if (!(e & oiPageObject)) return dbEntryPlace::record;
        return pos % dbPageSize == 0 && uint64_t(pos) + dbPageSize <= used ? dbEntryPlace::page
                                                                           : dbEntryPlace::damaged;
    }
    // Throws errFile for object oid whose entry or size word leads outside the file.
    [[noreturn]] static void objectDamaged(oid_t oid);
    // Makes the object writable with its size unchanged (copy-on-write).
    // table: the Metatable row of the record's table, 0 when it has none; a copy
    // is placed with that table's records (dbPlacement).
    uint8_t* rowForWrite(oid_t oid, dbWriteView& view, oid_t table = 0);
    // Makes the record writable with a new size; keeps its next and prev links
    // and sets its size word; the rest is the caller's to fill.
    uint8_t* rowForWrite(oid_t oid, uint32_t newSize, dbWriteView& view, oid_t table = 0);
    // Pins the object's page for modify without copy-on-write; the pin ends with
    // the returned handle. Only for changes that recovery repairs (chain links).
    dbInPlaceObject modifyInPlace(oid_t oid);
    oid_t newOid();
    void releaseOid(oid_t oid);
    // Allocates size bytes and returns their position; with oid != 0 it also
    // moves that object there (copy and redirect its entry with oiModified).
    // placement says where a record would best go; it never changes what is
    // stored, only where.
    uint32_t allocateSpace(uint32_t size, oid_t oid = 0, dbPlacement placement = {});
    void freeSpace(uint32_t position, uint32_t size);
    // Frees space of an object: at once when entry carries oiModified, otherwise
    // at commit (its bitmap pages are shadowed now so that commit allocates nothing).
    void freeObjectSpace(uint32_t entry, uint32_t size);
    void shadowBitmapRange(uint32_t position, uint32_t size);
    oid_t newPageObject();
    void releasePageObject(oid_t oid);
    void growFile(uint32_t end);

    // --- Hooks and the table list ------------------------------------------------
    void setHooks(dbDatabaseHooks* hooks) { hooks_ = hooks; }
    static void setDefaultHooks(dbDatabaseHooks* hooks);
    dbDatabaseHooks& hooks() const;
    dbTableDesc* tables = nullptr;  // head of the bound tables, linked by the record layer

    // --- Errors ----------------------------------------------------------------
    int lastErrorCode() const;
    // The full text last printed by reportError, with its newline.
    std::string lastErrorText() const;
    // True when the last error is damage of the file (reportDamage, or an
    // errFile noted without a system error code).
    bool lastErrorIsDamage() const;
    // Records an error that was raised by throwing dbException directly, so a
    // host sees it as one reportError printed; neither prints nor throws.
    void noteError(int code, const std::string& text);
    void clearLastError();
    // While quiet, reportError records the error but prints nothing: for a
    // host that retries or explains an open itself.
    void setQuiet(bool quiet) { quiet_ = quiet; }

    // --- State for checks and tests ------------------------------------------
    dbPageCache& pool() { return pool_; }
    uint32_t currentRoot() const { return currentRoot_; }
    // Copies of the header fields as they are in memory.
    uint32_t headerField(size_t offset) const { return dbGetU32(header_ + offset); }
    dbRootRecord workingRoot() const { return dbFileHeader(header_).root(1 - currentRoot_); }
    dbRootRecord committedRoot() const { return dbFileHeader(header_).root(currentRoot_); }
    uint32_t indexCapacitySetting() const { return initialIndexCapacity_; }
    uint32_t parallelScanThreads() const { return parallelScanThreads_; }
    // dbReadOnly while the database is open read-only (by setting or by the
    // open's attributes), else the setting.
    int accessMode() const { return readOnly_ ? int(dbReadOnly) : accessMode_; }
    // Threads waiting in the lock queue.
    uint32_t queuedThreads() const;
    // Checks the allocation: every live object inside usedSize, marked in the
    // bitmap, no two objects overlapping. Returns "" or a description.
    std::string checkAllocation();

private:
    friend class dbChangeScope;
    friend class dbPageCache;
    friend class dbWriteView;

    struct Cursor {
        oid_t page = dbBitmapOid;
        uint32_t offset = 0;
    };
    // A table's current extent [start, end) (bytes, whole pages; empty when
    // start == end) and where the next search in it starts. Other allocations
    // leave the free space of an extent alone while it is current.
    struct Extent {
        oid_t table = 0;
        uint32_t start = 0, end = 0, next = 0;
        uint32_t pages = 0;    // length of the last extent asked for, in pages
        uint32_t lastUse = 0;  // for reusing the least recently used slot
    };
    // A set of index pages, one bit a page.
    struct IndexPageSet {
        std::vector<uint8_t> bits;
        uint32_t count = 0;
        bool has(uint32_t page) const { return (page >> 3) < bits.size() && ((bits[page >> 3] >> (page & 7)) & 1); }
        void add(uint32_t page) {
            if ((page >> 3) >= bits.size()) bits.resize((page >> 3) + 1, 0);
            if (has(page)) return;
            bits[page >> 3] |= uint8_t(1u << (page & 7));
            count += 1;
        }
        void remove(uint32_t page) {
            if (!has(page)) return;
            bits[page >> 3] &= uint8_t(~(1u << (page & 7)));
            count -= 1;
        }
        void addBelow(uint32_t pages) {
            for (uint32_t p = 0; p < pages; ++p) add(p);
        }
        void clear() {
            bits.clear();
            count = 0;
        }
    };

    bool openFile(std::unique_ptr<dbFile> file);
    bool fail(const char* message, bool closePool);
    bool initializeFile();
    void recover();
    void repairRecordChains();
    // Writes the header in memory to page 0; throws errFile with failureMessage.
    void writeHeader(const char* failureMessage);
    // Flushes the file; once that succeeds a dirty header written before is on the disk.
    uint32_t flushFile();
    void beforePageWrite();
    // Writes and flushes a dirty header when the disk says clean, or (retire)
    // when it lists the last commit's pages; the list is dropped either way.
    void sayDirtyOnDisk(bool retire);
    // The phases of commit (engine/storage/commit.cpp).
    bool prepareNextIndexCopy();
    void admitReaders(dbThreadState* t);
    void freeCommittedCopies();
    void clearCommittedFlags();
    void writeWorkingState();
    bool collectCommitExtents(std::vector<std::pair<uint32_t, uint32_t>>& extents);
    void switchRoot(uint32_t oldRoot);
    void levelWorkingRoot(uint32_t oldRoot, bool indexMoved);
    void clearModifiedFlags(uint32_t fromPage, uint32_t toPage);
    void markIndexPageDirty(oid_t oid);
    bool isIndexPageDirty(uint32_t page) const;
    uint32_t getCommittedEntry(oid_t oid);
    uint8_t* writeBitmapPage(oid_t oid, dbWriteView& view);
    void setBits(uint32_t quantum, uint32_t count);
    uint32_t allocateByGrowth(uint32_t size, oid_t oid, uint32_t carry);
    static constexpr uint64_t noRun = UINT64_MAX;
    uint64_t findRun(uint32_t n, bool pageMode, Cursor& cursor, const Extent* own, uint32_t& endCarry);
    uint64_t findFreeIn(uint32_t from, uint32_t to, uint32_t n, const Extent* own);
    uint32_t allocatePlaced(uint32_t size, oid_t oid, dbPlacement placement);
    uint32_t claimSpace(uint64_t quantum, uint32_t size, oid_t oid);
    Extent& extentOf(oid_t table);
    // End of the first extent other than own that [position, position + size)
    // overlaps, or 0.
    uint32_t reservedEnd(uint32_t position, uint32_t size, const Extent* own) const;
    // Gives the whole pages no table has used yet at the end of the extents back
    // to every allocation (commit: what a transaction did not fill is not held
    // for the next one).
    void trimExtents();
    void trimExtent(Extent& x);
    // True when the page at position is free, pending for nobody and in no
    // extent but own.
    bool pageIsFree(uint32_t position, const Extent* own);
    void moveObject(oid_t oid, uint32_t position, uint32_t size);
    bool overlapsPending(uint32_t position, uint32_t size) const;
    void requireOpen();
    void requireWrite();
    void restoreFromCommitted(bool wholeIndex);
    // Index pages the committed oid limit spans.
    uint32_t committedIndexPages() const;
    // Brings a stale page (or every stale page) of the working index copy level
    // with the committed copy, in the cache.
    void levelIndexPage(uint32_t page);
    void levelStaleIndexPages();
    // Writes the header a close leaves: clean when the working index copy on
    // the disk is level, else dirtyMark 2 with the pages that may not be.
    void writeCloseHeader();
    void grant();
    void checkLockInvariants() const;
    void waitInQueue(std::unique_lock<std::mutex>& lock, dbThreadState* t, dbLockMode mode, bool upgrader);
    void resetCursors(dbThreadState* t);
    void discardContext(dbThreadState* t);

    // Settings.
    int accessMode_;
    uint32_t poolSizeSetting_;
    uint32_t growthQuantum_;
    uint32_t initialIndexCapacity_;
    uint32_t parallelScanThreads_;

    bool readOnly_ = false;  // this open is read-only
    bool openFailedOnLock_ = false;
    bool openNeedsWrite_ = false;
    std::atomic<bool> quiet_{false};

    // File and cache.
    std::unique_ptr<dbFile> file_;
    dbPageCache pool_;
    uint8_t* header_ = nullptr;      // 8,192-byte page-aligned block: page 0 in memory
    uint8_t* diskHeader_ = nullptr;  // page 0 as last written to the file
    std::mutex headerMutex_;         // guards diskHeader_ and dirtyOnDisk_
    bool dirtyOnDisk_ = false;       // a header with the dirty mark was written and flushed since the last clean one
    uint32_t writesSinceFlush_ = 0;  // page writes since the last flush (under headerMutex_); may count too many
    uint32_t currentRoot_ = 0;

    // Allocation state.
    // One bit per index page, up to the highest page marked since the last
    // clear: a process that changes little never touches a bitmap sized for the
    // largest index.
    std::vector<uint8_t> dirtyIndexPages_;
    // Pages of the working index copy whose cached content is not level with
    // the committed copy (after an open that did not find it level, or a
    // rebuild): getEntry reads them from the committed copy, a change levels
    // its page first, and a commit levels all of them before it writes.
    // Changed only in write mode. Always within diskStalePages_.
    IndexPageSet staleIndexPages_;
    // Pages of the working index copy whose content on the disk may differ
    // from the committed copy: what a close names in the stale map.
    IndexPageSet diskStalePages_;
    // Since the last commit's root switch, pages of no committed state may
    // have reached the file (a rolled-back or recovered transaction's, a
    // chain link written in place): a close must flush the repaired ones.
    bool uncommittedOnDisk_ = false;
    // Records this transaction changed in place (modifyInPlace).
    std::vector<oid_t> inPlaceOids_;
    std::vector<int32_t> availableSpace_;   // per bitmap page oid
    Cursor recordCursor_;
    Cursor pageCursor_;
    static constexpr uint32_t maxExtents = 16;
    static constexpr uint32_t maxExtentPages = 128;
    // A table that placed nothing during this many placed allocations of others
    // gives its extent's unused pages back when another table takes an extent.
    static constexpr uint32_t idleAllocations = 4096;
    static constexpr uint32_t maxPlacedSize = dbPageSize / 2;  // larger records go where space is found first
    std::vector<Extent> extents_;  // at most maxExtents, one per table placed lately
    uint32_t extentClock_ = 0;
    std::vector<std::pair<uint32_t, uint32_t>> pendingAllocations_;
    uint32_t workingOidLimit_ = 0;
    uint32_t committedOidLimit_ = 0;

    // Transaction state, guarded by mutex_.
    mutable std::mutex mutex_;
    bool opened_ = false;
    bool modified_ = false;
    bool committing_ = false;
    std::atomic<bool> broken_{false};
    uint32_t txnCounter_ = 0;
    dbLockMode currentMode_ = lmNone;
    dbThreadState* queueHead_ = nullptr;
    dbThreadState* queueTail_ = nullptr;
    uint32_t waitingUpgraders_ = 0;
    uint32_t readers_ = 0;
    uint32_t writers_ = 0;
    std::atomic<bool> headerUncertain_{false};  // a commit's root switch failed: the disk may hold either root
    bool fullRestore_ = false;      // the working index must be rebuilt whole from the committed one
    // Written at every thread's commit, a reader's end of its transaction
    // included, so threads that end their reads at once write it together.
    std::atomic<dbCommitOutcome> commitOutcome_{coCommitted};

    // Thread contexts.
    std::mutex contextsMutex_;
    std::vector<std::unique_ptr<dbThreadState>> contexts_;
    osThreadSlot threadSlot_;

    dbDatabaseHooks* hooks_ = nullptr;

    mutable std::mutex errorMutex_;
    int lastErrorCode_ = 0;
    std::string lastErrorText_;
    bool lastErrorIsDamage_ = false;
};
