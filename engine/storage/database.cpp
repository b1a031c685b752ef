// dbDatabase: open, close, transactions, locking, errors.
//
// Database states:
//   constructed --open--> open, no transaction
//   open, no transaction --beginTransaction(read/update)--> read or update mode
//   any --beginTransaction(write)--> write mode (changes of stored data)
//   write mode --commit--> committing (the committer holds read mode) --> open
//   write mode --rollback--> open
//   open --close--> closed
// A transaction that an error interrupted while it changed stored data is
// broken: the next commit rolls it back, and rollback restores the committed
// state. A commit whose root switch failed leaves the header uncertain: the
// next rollback writes the old root again before it touches anything else.
//
// Lock block invariants (under mutex_): currentMode_ is lmWrite iff writers_ is
// 1 (then readers_ is 0); lmUpdate means one of the readers_ holds update mode;
// lmNone means readers_ == writers_ == 0.
#include "engine/storage/database.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/storage/check.h"
#include "engine/storage/multifile.h"
#include "platform/memory.h"

namespace {

dbDatabaseHooks defaultHooksObject;
dbDatabaseHooks* processHooks = nullptr;

constexpr uint32_t roundUp(uint32_t v, uint32_t m) { return (v + m - 1) / m * m; }

}  // namespace

// --- Small classes ---------------------------------------------------------------

dbTransactionCursor::~dbTransactionCursor() = default;
dbThreadExtension::~dbThreadExtension() = default;
dbThreadState::dbThreadState() = default;
dbThreadState::~dbThreadState() = default;

dbDatabaseHooks::~dbDatabaseHooks() = default;
bool dbDatabaseHooks::loadSchema(dbDatabase&) { return true; }
void dbDatabaseHooks::insertDeferred(dbDatabase&) {}
void dbDatabaseHooks::dropDeferred(dbDatabase&) {}
void dbDatabaseHooks::reloadTables(dbDatabase&) {}
void dbDatabaseHooks::closeTables(dbDatabase&) {}

dbChangeScope::dbChangeScope(dbDatabase& db) : db_(db), exceptionsAtEntry_(std::uncaught_exceptions()) {
    db.requireWrite();
    db.threadState()->changeDepth_ += 1;
}

dbChangeScope::~dbChangeScope() {
    dbThreadState* t = db_.threadState();
    if (t != nullptr) t->changeDepth_ -= 1;
    if (std::uncaught_exceptions() > exceptionsAtEntry_) db_.markTransactionBroken();
}

void dbDatabase::setDefaultHooks(dbDatabaseHooks* hooks) { processHooks = hooks; }

dbDatabaseHooks& dbDatabase::hooks() const {
    if (hooks_ != nullptr) return *hooks_;
    if (processHooks != nullptr) return *processHooks;
    return defaultHooksObject;
}

// --- Construction --------------------------------------------------------------

dbDatabase::dbDatabase(int accessMode, uint32_t poolSize, uint32_t growthQuantum, uint32_t initialIndexCapacity,
                       uint32_t threadCount)
    : accessMode_(accessMode),
      poolSizeSetting_(poolSize),
      growthQuantum_(growthQuantum),
      initialIndexCapacity_(initialIndexCapacity),
      parallelScanThreads_(threadCount) {
    if (poolSizeSetting_ == 0) {
        if (const char* env = std::getenv("DB_POOL_SIZE")) {
            poolSizeSetting_ = uint32_t(std::strtoul(env, nullptr, 10));
        }
    }
    if (parallelScanThreads_ == 0) parallelScanThreads_ = processorCount();
    if (parallelScanThreads_ > 64) parallelScanThreads_ = 64;
    availableSpace_.assign(dbFirstUserOid, 0x7FFFFFFF);
    header_ = static_cast<uint8_t*>(allocatePages(dbPageSize));
    diskHeader_ = static_cast<uint8_t*>(allocatePages(dbPageSize));
    if (header_ == nullptr || diskHeader_ == nullptr) throw std::bad_alloc();
}

// Destroying an open database commits nothing: what was not committed is
// lost, and a file whose disk header says it may hold uncommitted pages is
// recovered at its next open.
dbDatabase::~dbDatabase() {
    if (opened_) {
        try {
            hooks().closeTables(*this);
        } catch (...) {
        }
    }
    pool_.close();
    file_.reset();
    freePages(header_, dbPageSize);
    freePages(diskHeader_, dbPageSize);
}

void dbDatabase::pageWritten(uint32_t, const void*) {}

// --- Errors --------------------------------------------------------------------

void dbDatabase::reportError(int code, const char* message, int64_t argument) {
    char text[1024];
    text[0] = '\0';
    switch (code) {
        case errQuerySyntax:
            std::snprintf(text, sizeof text, "%s in position %lld\n", message, static_cast<long long>(argument));
            break;
        case errArithmetic:
        case errDatabaseOpen:
            std::snprintf(text, sizeof text, "%s\n", message);
            break;
        case errIndexRange:
            std::snprintf(text, sizeof text, "Index %lld is out of range\n", static_cast<long long>(argument));
            break;
        case errFile: {
            if (argument == 0) {  // damage: no system error to tell
                std::snprintf(text, sizeof text, "%s\n", message);
                break;
            }
            char reason[257];
            dbFile::getErrorText(uint32_t(argument), reason, sizeof reason);
            std::snprintf(text, sizeof text, "%s: %s\n", message, reason);
            break;
        }
        case errOutOfMemory:
            std::snprintf(text, sizeof text, "Not enough memory: failed to allocate %lld bytes\n",
                          static_cast<long long>(argument));
            break;
        case errDeadlock:
            std::snprintf(text, sizeof text, "Deadlock is caused by upgrading shared locks to exclusive");
            break;
        case errNullReference:
            std::snprintf(text, sizeof text, "Null object reference is accessed\n");
            break;
        case errFileLimit:
            std::snprintf(text, sizeof text, "Database file size limit exeeded");
            break;
        default:
            break;
    }
    if (text[0] != '\0' && !quiet_) std::fputs(text, stderr);
    {
        std::lock_guard<std::mutex> guard(errorMutex_);
        lastErrorCode_ = code;
        lastErrorText_ = text;
        lastErrorIsDamage_ = code == errFile && argument == 0;
    }
    if (code == errQuerySyntax || code == errDatabaseOpen) return;
    dbThreadState* t = threadState();
    if (t != nullptr && t->changeDepth_ > 0) markTransactionBroken();
    std::string what = text;
    if (!what.empty() && what.back() == '\n') what.pop_back();
    throw dbException(code, what);
}

int dbDatabase::lastErrorCode() const {
    std::lock_guard<std::mutex> guard(errorMutex_);
    return lastErrorCode_;
}

std::string dbDatabase::lastErrorText() const {
    std::lock_guard<std::mutex> guard(errorMutex_);
    return lastErrorText_;
}

void dbDatabase::reportDamage(const std::string& message) {
    reportError(errFile, message.c_str(), 0);
    throw dbException(errFile, message);  // for an override of reportError that returns
}

bool dbDatabase::lastErrorIsDamage() const {
    std::lock_guard<std::mutex> guard(errorMutex_);
    return lastErrorIsDamage_;
}

void dbDatabase::noteError(int code, const std::string& text) {
    std::lock_guard<std::mutex> guard(errorMutex_);
    lastErrorCode_ = code;
    lastErrorText_ = text + "\n";
    lastErrorIsDamage_ = code == errFile;
}

void dbDatabase::clearLastError() {
    std::lock_guard<std::mutex> guard(errorMutex_);
    lastErrorCode_ = 0;
    lastErrorText_.clear();
    lastErrorIsDamage_ = false;
}

void dbDatabase::markTransactionBroken() { broken_ = true; }

// Only the thread that holds write mode sets modified_, and commit and rollback
// clear it on that same thread, so its own unlocked test cannot race with a
// write; the write takes the lock because any thread's commit reads the flag
// under it to decide whether it has work.
void dbDatabase::markModified() {
    if (modified_) return;
    std::lock_guard<std::mutex> guard(mutex_);
    modified_ = true;
    uncommittedOnDisk_ = true;  // its pages may reach the file before it commits
}

// --- Thread contexts and cursors ---------------------------------------------------

dbThreadState* dbDatabase::threadState() const { return static_cast<dbThreadState*>(threadSlot_.get()); }

dbLockMode dbDatabase::threadMode() const {
    const dbThreadState* t = threadState();
    return t ? t->mode_ : lmNone;
}

dbThreadState* dbDatabase::attach() {
    auto* t = static_cast<dbThreadState*>(threadSlot_.get());
    if (t != nullptr) return t;
    auto context = std::make_unique<dbThreadState>();
    t = context.get();
    {
        std::lock_guard<std::mutex> guard(contextsMutex_);
        contexts_.push_back(std::move(context));
    }
    threadSlot_.set(t);
    return t;
}

void dbDatabase::detach() {
    dbThreadState* t = threadState();
    if (t == nullptr) return;
    // The context goes also when the commit fails.
    struct Discard {
        dbDatabase* db;
        dbThreadState* t;
        ~Discard() { db->discardContext(t); }
    } discard{this, t};
    if (opened_) commit();
}

// Ends the transaction of the calling thread's context t (its cursors let go of
// their pages) and destroys the context.
void dbDatabase::discardContext(dbThreadState* t) {
    endTransaction(t);
    threadSlot_.set(nullptr);
    std::lock_guard<std::mutex> guard(contextsMutex_);
    contexts_.erase(std::remove_if(contexts_.begin(), contexts_.end(),
                                   [t](const std::unique_ptr<dbThreadState>& c) { return c.get() == t; }),
                    contexts_.end());
}

void dbDatabase::linkCursor(dbTransactionCursor* cursor) {
    dbThreadState* t = attach();
    if (cursor->owner_ == t) return;
    unlinkCursor(cursor);
    cursor->owner_ = t;
    cursor->prev_ = nullptr;
    cursor->next_ = t->cursors_;
    if (t->cursors_ != nullptr) t->cursors_->prev_ = cursor;
    t->cursors_ = cursor;
}

void dbDatabase::unlinkCursor(dbTransactionCursor* cursor) {
    dbThreadState* t = cursor->owner_;
    if (t == nullptr) return;
    if (cursor->prev_ != nullptr) cursor->prev_->next_ = cursor->next_;
    else t->cursors_ = cursor->next_;
    if (cursor->next_ != nullptr) cursor->next_->prev_ = cursor->prev_;
    cursor->owner_ = nullptr;
    cursor->next_ = cursor->prev_ = nullptr;
}

void dbDatabase::resetCursors(dbThreadState* t) {
    while (t->cursors_ != nullptr) {
        dbTransactionCursor* c = t->cursors_;
        unlinkCursor(c);
        c->transactionEnded();
    }
}

void dbDatabase::objectWritten(oid_t oid) {
    dbThreadState* t = threadState();
    if (t == nullptr) return;
    for (dbTransactionCursor* c = t->cursors_; c != nullptr;) {
        dbTransactionCursor* next = c->next_;
        c->objectWritten(oid);
        c = next;
    }
}

// --- Locking -------------------------------------------------------------------------

void dbDatabase::waitInQueue(std::unique_lock<std::mutex>& lock, dbThreadState* t, dbLockMode mode, bool upgrader) {
    if (upgrader) waitingUpgraders_ += 1;
    t->requested_ = mode;
    t->granted_ = false;
    t->nextInQueue_ = nullptr;
    if (queueTail_ != nullptr) queueTail_->nextInQueue_ = t;
    else queueHead_ = t;
    queueTail_ = t;
    t->event_.reset();
    while (!t->granted_) {
        lock.unlock();
        t->event_.wait();
        lock.lock();
        if (!t->granted_) t->event_.reset();
    }
}

void dbDatabase::beginTransaction(dbLockMode mode) {
    dbThreadState* t = attach();
    std::unique_lock<std::mutex> lock(mutex_);
    if (t->mode_ < mode) {
        if (mode == lmRead || mode == lmUpdate) {
            if (currentMode_ < lmUpdate && queueHead_ == nullptr) {
                currentMode_ = mode;
                if (t->mode_ == lmNone) readers_ += 1;
            } else {
                waitInQueue(lock, t, mode, t->mode_ != lmNone);
            }
        } else if (t->mode_ == lmNone) {
            if (currentMode_ == lmNone) {
                currentMode_ = lmWrite;
                writers_ = 1;
            } else {
                waitInQueue(lock, t, mode, false);
            }
        } else if (readers_ == 1) {
            currentMode_ = lmWrite;
            writers_ = 1;
            readers_ = 0;
        } else {
            // Another thread holding a shared mode already waits to upgrade; it
            // waits for us and we would wait for it.
            if (waitingUpgraders_ > 0) {
                lock.unlock();
                reportError(errDeadlock, "Deadlock", 0);
            }
            waitInQueue(lock, t, mode, true);
        }
        t->mode_ = mode;
        checkLockInvariants();
    }
    if (mode == lmWrite) {
        // Only the writer uses the limits; a reader admitted during a commit must
        // not change them under the committer.
        const uint32_t c = currentRoot_;
        workingOidLimit_ = dbFileHeader(header_).root(1 - c).oidLimit();
        committedOidLimit_ = dbFileHeader(header_).root(c).oidLimit();
        dbFileHeader(header_).setDirtyMark(1);
    }
}

// Under mutex_: the lock block agrees with itself.
void dbDatabase::checkLockInvariants() const {
    assert(writers_ <= 1);
    assert((currentMode_ == lmWrite) == (writers_ == 1));
    assert(currentMode_ != lmWrite || readers_ == 0);
    assert((currentMode_ == lmNone) == (readers_ == 0 && writers_ == 0));
    assert((queueHead_ == nullptr) == (queueTail_ == nullptr));
}

// Called under mutex_ after a thread released or lowered its mode.
void dbDatabase::grant() {
    if (readers_ == 1 && waitingUpgraders_ > 0) {
        for (dbThreadState *prev = nullptr, *q = queueHead_; q != nullptr; prev = q, q = q->nextInQueue_) {
            if (q->mode_ == lmNone) continue;
            if (prev) prev->nextInQueue_ = q->nextInQueue_;
            else queueHead_ = q->nextInQueue_;
            if (queueTail_ == q) queueTail_ = prev;
            waitingUpgraders_ -= 1;
            currentMode_ = q->requested_;
            if (q->requested_ == lmWrite) {
                writers_ = 1;
                readers_ = 0;
            }
            q->granted_ = true;
            q->event_.signal();
            return;
        }
    }
    while (queueHead_ != nullptr) {
        dbThreadState* q = queueHead_;
        if (currentMode_ != lmNone && currentMode_ != lmRead) break;
        if (currentMode_ == lmRead && q->requested_ == lmWrite) break;
        queueHead_ = q->nextInQueue_;
        if (queueHead_ == nullptr) queueTail_ = nullptr;
        const bool upgrader = q->mode_ != lmNone;
        if (upgrader) waitingUpgraders_ -= 1;
        q->granted_ = true;
        if (q->requested_ == lmWrite) {
            currentMode_ = lmWrite;
            writers_ = 1;
            readers_ = 0;
            q->event_.signal();
            break;
        }
        if (!upgrader) readers_ += 1;
        q->event_.signal();
        if (q->requested_ == lmUpdate) {
            currentMode_ = lmUpdate;
            break;
        }
        currentMode_ = lmRead;
    }
}

void dbDatabase::endTransaction(dbThreadState* t) {
    resetCursors(t);
    if (t->mode_ == lmNone) return;
    std::lock_guard<std::mutex> guard(mutex_);
    if (t->mode_ == lmWrite) {
        writers_ = 0;
        currentMode_ = lmNone;
    } else {
        readers_ -= 1;
        if (readers_ == 0) currentMode_ = lmNone;
        else if (t->mode_ == lmUpdate) currentMode_ = lmRead;
    }
    t->mode_ = lmNone;
    grant();
    checkLockInvariants();
}

uint32_t dbDatabase::queuedThreads() const {
    std::lock_guard<std::mutex> guard(mutex_);
    uint32_t n = 0;
    for (const dbThreadState* q = queueHead_; q != nullptr; q = q->nextInQueue_) ++n;
    return n;
}

void dbDatabase::endTransaction() {
    dbThreadState* t = threadState();
    if (t != nullptr) endTransaction(t);
}

// --- Open --------------------------------------------------------------------------

bool dbDatabase::fail(const char* message, bool closePool) {
    if (closePool) pool_.close();
    if (file_) {
        file_->removeIfCreated();
        (void)file_->close();
    }
    file_.reset();
    readOnly_ = false;
    reportError(errDatabaseOpen, message, 0);
    return false;
}

bool dbDatabase::open(const char* fileName, int64_t commitDelay, int attributes) {
    (void)commitDelay;
    if (opened_) {
        reportError(errDatabaseOpen, "Database is already opened", 0);
        return false;
    }
    attach();
    openFailedOnLock_ = openNeedsWrite_ = false;
    readOnly_ = accessMode_ == dbReadOnly || (attributes & foReadOnly) != 0;
    if (readOnly_) attributes |= foReadOnly;
    if (fileName == nullptr || fileName[0] == '\0') return fail("Failed to create database file", false);
    if (fileName[0] == '@') {
        const char* message = "Failed to open database configuration file";
        std::unique_ptr<dbFile> file = dbOpenConfiguredFile(fileName + 1, attributes, &message);
        if (!file) {
            openFailedOnLock_ = std::strcmp(message, dbLockedMessage) == 0;
            return fail(message, false);
        }
        return openFile(std::move(file));
    }
    auto file = std::make_unique<dbFile>();
    const uint32_t rc = file->open(fileName, attributes);
    if (rc == uint32_t(EWOULDBLOCK)) {
        // Not a failure to make the file: it is there and another process has it.
        openFailedOnLock_ = true;
        return fail(dbLockedMessage, false);
    }
    if (rc != dbFile::ok) return fail("Failed to create database file", false);
    return openFile(std::move(file));
}

bool dbDatabase::open(std::unique_ptr<dbFile> file, int64_t commitDelay) {
    (void)commitDelay;
    if (opened_) {
        reportError(errDatabaseOpen, "Database is already opened", 0);
        return false;
    }
    attach();
    openFailedOnLock_ = openNeedsWrite_ = false;
    readOnly_ = accessMode_ == dbReadOnly;
    if (!file) return fail("Failed to create database file", false);
    return openFile(std::move(file));
}

namespace {

// The committed root of an initialised file must describe a layout this engine
// can have written; anything else is damage and is refused before it is used.
bool rootIsSound(const dbRootRecord& r) {
    const uint64_t used = r.usedSize();
    return r.indexCapacity() != 0 && r.indexCapacity() % dbEntriesPerIndexPage == 0 &&
           r.otherIndexCapacity() != 0 && r.otherIndexCapacity() % dbEntriesPerIndexPage == 0 &&
           r.indexPos() % dbPageSize == 0 && r.otherIndexPos() % dbPageSize == 0 && r.indexPos() != 0 &&
           r.otherIndexPos() != 0 && r.indexPos() + uint64_t(r.indexCapacity()) * 4 <= used &&
           r.otherIndexPos() + uint64_t(r.otherIndexCapacity()) * 4 <= used &&
           r.bitmapEndOid() <= dbFirstUserOid && r.freeOidHead() < r.oidLimit() &&
           (used + dbBytesPerBitmapPage - 1) / dbBytesPerBitmapPage <= r.bitmapEndOid() - dbBitmapOid;
}

}  // namespace

bool dbDatabase::openFile(std::unique_ptr<dbFile> file) {
    file_ = std::move(file);
    opened_ = false;
    modified_ = false;
    committing_ = false;
    broken_ = false;
    headerUncertain_ = false;
    fullRestore_ = false;
    tables = nullptr;
    dirtyIndexPages_.clear();
    staleIndexPages_.clear();
    diskStalePages_.clear();
    uncommittedOnDisk_ = false;
    std::fill(availableSpace_.begin(), availableSpace_.end(), 0x7FFFFFFF);
    recordCursor_ = Cursor{};
    pageCursor_ = Cursor{};
    extents_.clear();
    pendingAllocations_.clear();
    txnCounter_ = 1;

    std::memset(header_, 0, dbPageSize);
    const uint32_t rc = file_->read(0, header_, dbPageSize);
    if (rc != dbFile::ok && rc != dbFile::eof) return fail("Failed to read file header", false);
    const bool shortRead = rc == dbFile::eof;
    std::memcpy(diskHeader_, header_, dbPageSize);
    dbFileHeader h(header_);
    if (h.currentRoot() > 1) return fail("Database file was corrupted: invalid root index", false);
    // A dirty header that lists its commit's pages names that commit only if
    // they all reached the disk; else the state before it is the committed
    // one, and the disk must say so before anything else is written.
    bool lastCommitLost = false;
    if (h.initDone() == 1 && h.dirtyMark() == 1 && dbCommitList::count(header_) != 0) {
        if (dbCommitList::count(header_) > dbCommitList::capacity) return fail("Header of database file is corrupted", false);
        if (!readOnly_ && !dbCommitListHolds(*file_, header_)) {
            h.setCurrentRoot(1 - h.currentRoot());
            lastCommitLost = true;
        }
        dbCommitList::clear(header_);  // diskHeader_ keeps it until a header replaces it
    }

    const dbRootRecord c = h.root(h.currentRoot());
    const bool initialised = h.initDone() == 1 && h.dirtyMark() <= 2 && c.usedSize() > c.indexPos() &&
                             c.usedSize() > c.otherIndexPos() &&
                             uint64_t(c.usedSize()) > 4 * (uint64_t(c.indexCapacity()) + c.otherIndexCapacity()) &&
                             c.oidLimit() <= c.indexCapacity() && c.oidLimit() >= dbFirstUserOid &&
                             c.bitmapEndOid() > 2;
    if (!initialised) {
        bool allZero = true;
        for (uint32_t i = 0; i < dbPageSize && allZero; ++i) allZero = header_[i] == 0;
        // An interrupted initialisation never hands out an oid, so roots that
        // have handed out user oids belong to a library whose flag was damaged.
        const bool ownUnfinished = h.initDone() == 0 && h.dirtyMark() <= 1 && h.formatMajor() == dbFormatMajor &&
                                   h.formatMinor() >= dbOldestFormatMinor && h.formatMinor() <= dbFormatMinor &&
                                   h.root(0).oidLimit() <= dbFirstUserOid &&
                                   h.root(1).oidLimit() <= dbFirstUserOid;
        // Anything else is a file given by mistake or a damaged library:
        // initialising it would destroy its contents.
        if (!allZero && !ownUnfinished) return fail("Header of database file is corrupted", false);
        if (readOnly_) return fail("Can not open uninitialized file in read only mode", false);
        if (!initializeFile()) return false;
    } else {
        currentRoot_ = h.currentRoot();
        if (c.indexCapacity() != c.otherIndexCapacity() || !rootIsSound(c) ||
            (h.dirtyMark() == 0 && !rootIsSound(h.root(1 - currentRoot_)))) {
            return fail("Header of database file is corrupted", false);
        }
        if (shortRead) return fail("Failed to read object index", false);
        if (!pool_.open(file_.get(), this, poolSizeSetting_, c.usedSize())) {
            return fail("Failed to allocate page pool", false);
        }
        dirtyOnDisk_ = h.dirtyMark() == 1;
        if (h.dirtyMark() == 1) {
            if (readOnly_) {
                openNeedsWrite_ = true;
                return fail("Can not open dirty file in read only mode", true);
            }
            try {
                if (lastCommitLost) {
                    writeHeader("Failed to write header");
                    const uint32_t rc = flushFile();
                    if (rc != dbFile::ok) throw dbException(errFile, "flush");
                }
                beginTransaction(lmWrite);
                recover();
                endTransaction();
            } catch (const dbException&) {
                endTransaction();
                return fail("Failed to read object index", true);
            }
            // The recovery's repairs are in the cache; the file may still
            // hold what they repair.
            uncommittedOnDisk_ = true;
        } else if (readOnly_) {
            // A reader works on the committed state, which is whole on the
            // disk however the last writer left its working copy.
            h.root(1 - currentRoot_).copyFrom(c);
        } else if (h.dirtyMark() == 2) {
            // Closed after a commit: the committed state is whole; the pages
            // of the working index copy the map names are read from the
            // committed copy until the next change or commit levels them.
            restoreFromCommitted(false);
            for (uint32_t p = 0; p < committedIndexPages(); ++p) {
                if (dbStaleMap::isStale(header_, p)) {
                    staleIndexPages_.add(p);
                    diskStalePages_.add(p);
                }
            }
        }
        dbStaleMap::clear(header_);
        if (!readOnly_) h.setFormatMinor(dbFormatMinor);
    }
    modified_ = false;
    broken_ = false;
    opened_ = true;
    bool loaded = false;
    try {
        loaded = hooks().loadSchema(*this);
    } catch (const dbException&) {
        loaded = false;
    }
    if (!loaded) {
        endTransaction();
        opened_ = false;
        pool_.close();
        file_->removeIfCreated();
        (void)file_->close();
        file_.reset();
        readOnly_ = false;
        return false;
    }
    return true;
}

bool dbDatabase::initializeFile() {
    const uint32_t I = roundUp(std::max(initialIndexCapacity_, dbFirstUserOid), dbEntriesPerIndexPage);
    std::memset(header_, 0, dbPageSize);
    dbFileHeader h(header_);
    dbRootRecord r0 = h.root(0), r1 = h.root(1);
    r0.setIndexPos(dbPageSize);
    r1.setIndexPos(dbPageSize + 4 * I);
    r0.setOtherIndexPos(dbPageSize + 4 * I);
    r1.setOtherIndexPos(dbPageSize);
    for (dbRootRecord* r : {&r0, &r1}) {
        r->setIndexCapacity(I);
        r->setOtherIndexCapacity(I);
        r->setOidLimit(dbFirstUserOid);
        r->setFreeOidHead(0);
    }
    h.setCurrentRoot(0);
    h.setFormatMajor(dbFormatMajor);
    h.setFormatMinor(dbFormatMinor);
    currentRoot_ = 0;

    const uint32_t U = dbPageSize + 8 * I;
    const uint32_t k = (U + dbBitmapPageNetSpace - 1) / dbBitmapPageNetSpace;
    const uint32_t used = U + dbPageSize * k;
    {
        const size_t size = size_t(dbPageSize) * k;
        uint8_t* bitmap = static_cast<uint8_t*>(allocatePages(size));
        if (bitmap == nullptr) return fail("Failed to allocate page pool", false);
        std::memset(bitmap, 0xFF, used / 512);
        const uint32_t rc = file_->write(U, bitmap, size);
        freePages(bitmap, size);
        if (rc != dbFile::ok) return fail("Failed to write to the file", false);
    }
    for (dbRootRecord* r : {&r0, &r1}) {
        r->setBitmapEndOid(dbBitmapOid + k);
        r->setUsedSize(used);
    }
    {
        uint8_t* index = static_cast<uint8_t*>(allocatePages(dbPageSize));
        if (index == nullptr) return fail("Failed to allocate page pool", false);
        dbPutU32(index + 0, oiFree);
        dbPutU32(index + 4, 0);
        for (uint32_t i = 0; i < k; ++i) dbPutU32(index + 4 * (2 + i), (U + dbPageSize * i) | oiPageObject | oiModified);
        for (uint32_t i = 2 + k; i < dbFirstUserOid; ++i) dbPutU32(index + 4 * i, oiFree);
        const uint32_t rc = file_->write(r1.indexPos(), index, dbPageSize);
        freePages(index, dbPageSize);
        if (rc != dbFile::ok) return fail("Failed to write index to the file", false);
    }
    committedOidLimit_ = 0;
    workingOidLimit_ = dbFirstUserOid;
    if (!pool_.open(file_.get(), this, poolSizeSetting_, used)) return fail("Failed to allocate page pool", false);
    dirtyOnDisk_ = true;  // nothing on the file is committed yet
    try {
        beginTransaction(lmWrite);
        {
            const uint32_t pos = allocateSpace(dbMetatableRowSize);
            setEntry(dbMetatableOid, pos | oiModified);
            dbWriteView view;
            dbWriteMetatableOwnRow(view.set(&pool_, 0, pos, dbMetatableRowSize));
        }
        // Everything written so far becomes the committed state.
        const uint32_t end = r1.indexPos() + 4 * r1.bitmapEndOid();
        for (uint32_t page = r1.indexPos(); page < end; page += dbPageSize) {
            dbPagePin pin(&pool_, page, true);
            for (uint32_t i = 0; i < dbEntriesPerIndexPage; ++i) {
                uint8_t* e = pin.page() + 4 * i;
                dbPutU32(e, dbGetU32(e) & ~uint32_t(oiModified));
            }
        }
        pool_.copy(r0.indexPos(), r1.indexPos(), workingOidLimit_ * 4);
        h.setDirtyMark(1);
        r0.setUsedSize(r1.usedSize());
    } catch (const dbException&) {
        endTransaction();
        return fail("Failed to write to the file", true);
    }
    try {
        writeHeader("Failed to write to the file");
    } catch (const dbException&) {
        endTransaction();
        return fail("Failed to write to the file", true);
    }
    try {
        pool_.flush();
        h.setInitDone(1);
        writeHeader("Failed to complete file initialization");
        const uint32_t rc = file_->flush();
        if (rc != dbFile::ok) throw dbException(errFile, "flush");
    } catch (const dbException&) {
        endTransaction();
        return fail("Failed to complete file initialization", true);
    }
    dirtyIndexPages_.clear();
    uncommittedOnDisk_ = false;  // everything written is flushed, and both index copies are level
    recordCursor_ = Cursor{};
    pageCursor_ = Cursor{};
    extents_.clear();
    std::fill(availableSpace_.begin(), availableSpace_.end(), 0x7FFFFFFF);
    endTransaction();
    return true;
}

// --- Close -------------------------------------------------------------------------

void dbDatabase::close() {
    if (!opened_) return;
    bool clean = true;
    if (dbThreadState* t = threadState()) {
        try {
            commit();
        } catch (const dbException&) {
            clean = false;  // reported; the file stays marked dirty and is recovered at its next open
            try {
                rollback();
            } catch (const dbException&) {
            }
        }
        discardContext(t);
    }
    {
        // Other threads' contexts stay allocated (their slots may still point at
        // them) but hold nothing any more; their cursors let go of their pages
        // before the cache goes.
        std::lock_guard<std::mutex> guard(contextsMutex_);
        for (auto& c : contexts_) {
            c->mode_ = lmNone;
            resetCursors(c.get());
        }
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        currentMode_ = lmNone;
        readers_ = writers_ = waitingUpgraders_ = 0;
        queueHead_ = queueTail_ = nullptr;
    }
    opened_ = false;
    // A disk header that says clean (0 or 2) was read at open or written by
    // the last close, and nothing has reached the file since: every page
    // write and every commit writes the dirty mark first. The file is then
    // already what this close would make of it, so a session that committed
    // nothing and wrote no page costs no write and no flush; its unwritten
    // pages (a rolled-back working state, levelled index pages) are not
    // needed by the next open.
    bool diskSaysDirty;
    {
        std::lock_guard<std::mutex> guard(headerMutex_);
        diskSaysDirty = dbFileHeader(diskHeader_).dirtyMark() == 1;
    }
    if (clean && !broken_ && !readOnly_ && diskSaysDirty) {
        try {
            writeCloseHeader();
        } catch (const dbException&) {
        }
    }
    try {
        hooks().closeTables(*this);
    } catch (const dbException&) {
    }
    tables = nullptr;
    pool_.close(true);  // its memory serves the next open; destruction frees it
    if (file_) (void)file_->close();
    file_.reset();
    readOnly_ = false;
}

// --- Sharing the file with other processes -------------------------------------

uint32_t dbDatabase::lockFile(osLockMode mode) {
    if (!opened_ || !file_) return uint32_t(EBADF);
    return file_->lock(mode);
}

bool dbDatabase::changedOnDisk() {
    if (!opened_ || !file_) return true;
    uint8_t* page = static_cast<uint8_t*>(allocatePages(dbPageSize));
    if (page == nullptr) return true;
    const uint32_t rc = file_->read(0, page, dbPageSize);
    bool changed;
    {
        std::lock_guard<std::mutex> guard(headerMutex_);
        changed = rc != dbFile::ok || std::memcmp(page, diskHeader_, dbFileHeader::size) != 0;
    }
    freePages(page, dbPageSize);
    return changed;
}
