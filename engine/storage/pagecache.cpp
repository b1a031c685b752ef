// Page cache states and transitions.
//
// A frame is unused (at or above the mark unusedFrames_: all zero, in no list),
// free (given back after a failed read: on the free-frame list, not in the hash),
// or holds a page (in its hash chain). A frame that holds a page is pinned
// (accessCount > 0, in no list) or unpinned (in the LRU list, most recently
// released at the head). A miss takes a free frame, else the lowest unused one,
// else the LRU tail, so frames are used in the order 1, 2, ..., poolSize.
//   unused -> pinned         find miss raises the mark
//   free -> pinned           find miss takes it from the free list
//   unpinned -> pinned       find hit, or find miss evicting the LRU tail
//   pinned -> unpinned       last unpin
//   pinned -> free           last unpin of a frame whose read failed
// psReading is set while the page is being read without the lock; threads that
// find it then wait on a wait slot attached to the frame. psDirty frames are in
// the dirty list at dirtyIndex.
#include "engine/storage/pagecache.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>

#include "engine/storage/database.h"
#include "engine/storage/errors.h"
#include "engine/storage/file.h"
#include "platform/memory.h"
#include "platform/sync.h"

namespace {
constexpr uint32_t minHashSize = 16384;
constexpr uint32_t initialWaitSlots = 8;
constexpr size_t smallPoolBytes = size_t(4) << 20;
}  // namespace

dbPageCache::dbPageCache() = default;

dbPageCache::~dbPageCache() { close(); }

uint32_t dbPageCache::defaultPoolSize(uint64_t physical, uint64_t addressSpace) {
    // The system's file cache keeps the file between processes, so the pool holds
    // what one process works on: 1/64 of physical memory, within 2 MiB and 256 MiB,
    // and never more than an eighth of the address space the process may map.
    uint64_t bytes = std::clamp<uint64_t>(physical / 64, minPoolPages * uint64_t(dbPageSize),
                                          maxPoolPages * uint64_t(dbPageSize));
    bytes = std::min(bytes, addressSpace / 8);
    return uint32_t(std::max<uint64_t>(bytes / dbPageSize, minPoolPages));
}

bool dbPageCache::open(dbFile* file, dbDatabase* database, uint32_t poolSize, uint32_t fileEnd) {
    uint8_t* kept = keptBuffer_;
    const size_t keptSize = keptBufferSize_;
    keptBuffer_ = nullptr;
    keptBufferSize_ = 0;
    close();
    if (poolSize == 0) poolSize = defaultPoolSize(physicalMemorySize(), addressSpaceLimit());
    const size_t size = size_t(poolSize) * dbPageSize;
    // Every frame's bytes are read or zeroed when it takes a page, so a kept
    // buffer's old bytes are never seen.
    uint8_t* buffer = kept != nullptr && keptSize == size ? kept : nullptr;
    if (buffer == nullptr) {
        freePages(kept, keptSize);
        buffer = static_cast<uint8_t*>(allocatePages(size));
        if (buffer == nullptr) return false;
        // Frames are taken lowest first, so the buffer fills densely from its start.
        // Large pages only past the first megabytes: a short command touches a few
        // pages and should not be handed 2 MiB for each.
        if (size > smallPoolBytes) adviseDenseUse(buffer + smallPoolBytes, size - smallPoolBytes);
    }
    uint32_t hashSize = minHashSize;
    if (poolSize > minHashSize) {
        hashSize = 1;
        while (hashSize < poolSize) hashSize <<= 1;
    }
    // Zero is the state every array starts in: frames unused with state 0, hash
    // chains empty. While a flush runs, entries of frames that were evicted and
    // reused stay in the dirty list until it ends, so a frame may appear twice.
    bool allocated = frames_.allocate(size_t(poolSize) + 1) && hash_.allocate(hashSize) &&
                     dirty_.allocate(size_t(poolSize) * 2);
    if (allocated) {
        try {
            slots_.clear();
            slots_.resize(initialWaitSlots);
            for (uint32_t i = 1; i < initialWaitSlots; ++i) {
                slots_[i].event = std::make_unique<osEvent>();
                slots_[i].useCount = i + 1 < initialWaitSlots ? i + 1 : 0;
            }
        } catch (...) {
            allocated = false;
        }
    }
    if (!allocated) {
        freePages(buffer, size);
        frames_.release();
        hash_.release();
        dirty_.release();
        slots_.clear();
        return false;
    }
    freeSlots_ = 1;
    hashMask_ = hashSize - 1;
    freeFrames_ = 0;
    unusedFrames_ = 1;
    file_ = file;
    database_ = database;
    poolSize_ = poolSize;
    buffer_ = buffer;
    bufferSize_ = size;
    fileEnd_ = fileEnd;
    dirtyCount_ = 0;
    flushing_ = false;
    // A small pool keeps runs and the ring small, so a scan never crowds out
    // the pages everything else needs.
    readRunPages_ = std::min(maxReadRunPages, poolSize / 8);
    scanRingFrames_ = readRunPages_ < 2 ? 0 : std::min(maxScanRingFrames, poolSize / 4);
    ring_.fill(0);
    ringNext_ = 0;
    streams_[0] = streams_[1] = Stream{};
    readStagingBusy_ = false;
    return true;
}

void dbPageCache::close(bool keepBuffer) {
    // munmap only has work for the pages that were touched.
    freePages(keptBuffer_, keptBufferSize_);
    keptBuffer_ = nullptr;
    keptBufferSize_ = 0;
    if (keepBuffer) {
        keptBuffer_ = buffer_;
        keptBufferSize_ = bufferSize_;
    } else if (buffer_ != nullptr) {
        freePages(buffer_, bufferSize_);
    }
    buffer_ = nullptr;
    bufferSize_ = 0;
    frames_.release();
    hash_.release();
    dirty_.release();
    staging_.release();
    readStaging_.release();
    slots_.clear();
    poolSize_ = 0;
    dirtyCount_ = 0;
    freeFrames_ = 0;
    unusedFrames_ = 0;
    file_ = nullptr;
}

uint32_t dbPageCache::fileEnd() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return fileEnd_;
}

uint32_t dbPageCache::dirtyCount() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return dirtyCount_;
}

bool dbPageCache::isCached(uint32_t position) const {
    std::lock_guard<std::mutex> guard(mutex_);
    if (buffer_ == nullptr) return false;
    for (uint32_t i = hash_[(position >> dbPageBits) & hashMask_]; i != 0; i = frames_[i].collision) {
        if (frames_[i].position == position && !(frames_[i].state & psReadFailed)) return true;
    }
    return false;
}

std::string dbPageCache::checkInvariants() const {
    std::lock_guard<std::mutex> guard(mutex_);
    if (buffer_ == nullptr) return "";
    if (unusedFrames_ < 1 || unusedFrames_ > poolSize_ + 1) return "unused-frame mark out of range";
    // Only frames below the unused mark may appear in any list.
    const auto used = [this](uint32_t i) { return i < unusedFrames_; };
    std::vector<uint8_t> where(unusedFrames_, 0);  // 1 hashed, 2 in LRU, 4 free
    for (uint32_t h = 0; h < hash_.size(); ++h) {
        for (uint32_t i = hash_[h]; i != 0; i = frames_[i].collision) {
            if (!used(i)) return "unused frame " + std::to_string(i) + " hashed";
            if (where[i] & 1) return "frame " + std::to_string(i) + " hashed twice";
            where[i] |= 1;
            if (((frames_[i].position >> dbPageBits) & hashMask_) != h) return "frame in the wrong chain";
        }
    }
    uint32_t steps = 0;
    for (uint32_t i = frames_[0].next; i != 0; i = frames_[i].next) {
        if (++steps > poolSize_) return "LRU list has a cycle";
        if (!used(i)) return "unused frame " + std::to_string(i) + " in the LRU list";
        where[i] |= 2;
        if (frames_[frames_[i].next].prev != i) return "LRU links disagree";
        if (frames_[i].accessCount != 0) return "pinned frame in the LRU list";
    }
    steps = 0;
    for (uint32_t i = freeFrames_; i != 0; i = frames_[i].next) {
        if (++steps > poolSize_) return "free list has a cycle";
        if (!used(i)) return "unused frame " + std::to_string(i) + " in the free list";
        where[i] |= 4;
    }
    for (uint32_t i = 1; i < unusedFrames_; ++i) {
        const Frame& f = frames_[i];
        if (where[i] & 4) {
            if (where[i] != 4) return "free frame " + std::to_string(i) + " also in use";
            continue;
        }
        if (!(where[i] & 1) && !(f.state & psReadFailed)) return "frame " + std::to_string(i) + " lost";
        if ((f.accessCount == 0) != bool(where[i] & 2)) return "frame " + std::to_string(i) + " pin and LRU disagree";
        if ((f.state & psDirty) && (f.dirtyIndex >= dirtyCount_ || dirty_[f.dirtyIndex] != i)) {
            return "dirty frame " + std::to_string(i) + " not in the dirty list";
        }
    }
    for (uint32_t k = 0; k < dirtyCount_; ++k) {
        if (!used(dirty_[k])) return "unused frame in the dirty list";
        if (!(frames_[dirty_[k]].state & psDirty)) return "clean frame in the dirty list";
    }
    return "";
}

uint32_t dbPageCache::frameOf(const uint8_t* address) const {
    assert(address >= buffer_ && address < buffer_ + bufferSize_);
    return uint32_t((address - buffer_) / dbPageSize) + 1;
}

uint8_t* dbPageCache::pageOf(uint32_t frame) const { return buffer_ + size_t(frame - 1) * dbPageSize; }

void dbPageCache::lruUnlink(uint32_t i) {
    Frame& f = frames_[i];
    frames_[f.prev].next = f.next;
    frames_[f.next].prev = f.prev;
    f.next = f.prev = 0;
}

void dbPageCache::lruPushHead(uint32_t i) {
    Frame& f = frames_[i];
    f.next = frames_[0].next;
    f.prev = 0;
    frames_[frames_[0].next].prev = i;
    frames_[0].next = i;
}

void dbPageCache::hashUnlink(uint32_t i) {
    uint32_t* link = &hash_[(frames_[i].position >> dbPageBits) & hashMask_];
    while (*link != 0) {
        if (*link == i) {
            *link = frames_[i].collision;
            frames_[i].collision = 0;
            return;
        }
        link = &frames_[*link].collision;
    }
}

void dbPageCache::addDirty(uint32_t i) {
    Frame& f = frames_[i];
    if (f.state & psDirty) return;
    f.state |= psDirty;
    f.dirtyIndex = dirtyCount_;
    dirty_[dirtyCount_++] = i;
}

void dbPageCache::removeDirty(uint32_t i) {
    Frame& f = frames_[i];
    const uint32_t last = dirty_[--dirtyCount_];
    dirty_[f.dirtyIndex] = last;
    frames_[last].dirtyIndex = f.dirtyIndex;
    f.state &= ~psDirty;
}

void dbPageCache::releasePin(uint32_t i) {
    Frame& f = frames_[i];
    assert(f.accessCount > 0);
    if (--f.accessCount == 0) {
        if (f.state & psReadFailed) {
            f.state = 0;
            f.next = freeFrames_;
            freeFrames_ = i;
        } else {
            lruPushHead(i);
        }
    }
}

[[noreturn]] void dbPageCache::fail(int code, const char* message, uint32_t result) {
    if (database_ != nullptr) {
        database_->reportError(code, message, static_cast<int64_t>(result));
    }
    char text[256];
    dbFile::getErrorText(result, text, sizeof text);
    throw dbException(code, std::string(message) + ": " + text);
}

uint16_t dbPageCache::takeWaitSlot() {
    if (freeSlots_ == 0) {
        // Double the table; existing slots keep their events and indices.
        const uint32_t old = uint32_t(slots_.size());
        const uint32_t grown = std::min<uint32_t>(old * 2, 65535);
        if (grown <= old) throw dbException(errOutOfMemory, "Too many threads wait for pages");
        slots_.resize(grown);
        for (uint32_t i = old; i < grown; ++i) {
            slots_[i].event = std::make_unique<osEvent>();
            slots_[i].useCount = i + 1 < grown ? i + 1 : 0;
        }
        freeSlots_ = old;
    }
    const uint32_t s = freeSlots_;
    freeSlots_ = slots_[s].useCount;
    slots_[s].event->reset();
    slots_[s].useCount = 0;
    slots_[s].waiters = 0;
    return static_cast<uint16_t>(s);
}

void dbPageCache::waitForRead(std::unique_lock<std::mutex>& lock, uint32_t i) {
    Frame& f = frames_[i];
    if (f.waitSlot == 0) {
        f.waitSlot = takeWaitSlot();
        f.state |= psWaited;
    }
    const uint16_t s = f.waitSlot;
    slots_[s].useCount += 1;
    slots_[s].waiters += 1;
    osEvent* event = slots_[s].event.get();
    lock.unlock();
    event->wait();
    lock.lock();
    slots_[s].waiters -= 1;
    if (--slots_[s].useCount == 0) {
        slots_[s].useCount = freeSlots_;
        freeSlots_ = s;
        frames_[i].waitSlot = 0;
    }
}

void dbPageCache::writePage(uint32_t i) {
    Frame& f = frames_[i];
    const uint8_t* page = pageOf(i);
    if (database_ != nullptr) database_->beforePageWrite();
    const uint32_t rc = file_->write(f.position, page, dbPageSize);
    if (rc != dbFile::ok) fail(errFile, "Failed to write page", rc);
    if (database_ != nullptr) database_->pageWritten(f.position, page);
}

void dbPageCache::writeRun(const uint32_t* frames, uint32_t count) {
    if (count == 1 || (!staging_.allocated() && !staging_.allocate(size_t(flushRunPages) * dbPageSize))) {
        for (uint32_t k = 0; k < count; ++k) writePage(frames[k]);
        return;
    }
    // The frames are scattered over the pool; one aligned buffer makes them one transfer.
    uint8_t* staging = staging_.data();
    for (uint32_t k = 0; k < count; ++k) std::memcpy(staging + size_t(k) * dbPageSize, pageOf(frames[k]), dbPageSize);
    const uint32_t position = frames_[frames[0]].position;
    if (database_ != nullptr) database_->beforePageWrite();
    const uint32_t rc = file_->write(position, staging, size_t(count) * dbPageSize);
    if (rc != dbFile::ok) fail(errFile, "Failed to write page", rc);
    if (database_ != nullptr) {
        for (uint32_t k = 0; k < count; ++k) database_->pageWritten(position + k * dbPageSize, pageOf(frames[k]));
    }
}

uint8_t* dbPageCache::find(uint32_t position, bool modify) {
    assert((position & dbPageMask) == 0);
    // The engine used while its database is closed: an error, not a wild access.
    if (buffer_ == nullptr) fail(errFile, "Failed to read page", 9 /* EBADF */);
    const uint32_t h = (position >> dbPageBits) & hashMask_;
    std::unique_lock<std::mutex> lock(mutex_);
    for (uint32_t i = hash_[h]; i != 0; i = frames_[i].collision) {
        Frame& f = frames_[i];
        if (f.position != position) continue;
        if (f.accessCount++ == 0) {
            lruUnlink(i);
        } else if (f.state & psReading) {
            waitForRead(lock, i);
            if (frames_[i].state & psReadFailed) {
                const uint32_t rc = frames_[i].readResult;
                releasePin(i);
                lock.unlock();
                fail(errFile, "Failed to read page", rc);
            }
        }
        if (modify) addDirty(i);
        return pageOf(i);
    }

    const int stream = noteMiss(position);
    const bool scan = stream >= 0 && streams_[stream].streak >= scanStreak;
    const uint32_t i = takeFrame(lock, scan, false);
    Frame& f = frames_[i];
    f.accessCount = 1;
    f.state = scan ? psScan : 0;
    f.position = position;
    f.waitSlot = 0;
    f.collision = hash_[h];
    hash_[h] = i;
    if (modify) addDirty(i);
    uint8_t* page = pageOf(i);
    if (position >= fileEnd_) {
        std::memset(page, 0, dbPageSize);
        if (stream >= 0) streams_[stream].end = position + dbPageSize;
        return page;
    }
    f.state |= psReading;
    // A scan reads the pages after this one in the same transfer, into frames
    // that cost no write: those not cached yet, up to the run limit.
    uint32_t run[maxReadRunPages];
    run[0] = i;
    uint32_t count = 1;
    if (scan && !readStagingBusy_ && (readStaging_.allocated() || readStaging_.allocate(size_t(maxReadRunPages) * dbPageSize))) {
        while (count < readRunPages_) {
            const uint32_t next = position + count * dbPageSize;
            if (next >= fileEnd_ || cachedFrame(next) != 0) break;
            const uint32_t j = takeFrame(lock, true, true);
            if (j == 0) break;
            Frame& g = frames_[j];
            g.accessCount = 1;
            g.state = psScan | psReading;
            g.position = next;
            g.waitSlot = 0;
            uint32_t& chain = hash_[(next >> dbPageBits) & hashMask_];
            g.collision = chain;
            chain = j;
            run[count++] = j;
        }
        if (count > 1) readStagingBusy_ = true;
    }
    if (stream >= 0) streams_[stream].end = position + count * dbPageSize;
    lock.unlock();
    uint32_t results[maxReadRunPages];
    readRun(run, count, position, results);
    lock.lock();
    if (count > 1) readStagingBusy_ = false;
    for (uint32_t k = 0; k < count; ++k) finishRead(run[k], results[k]);
    for (uint32_t k = 1; k < count; ++k) releasePin(run[k]);
    if (results[0] != dbFile::ok) {
        releasePin(i);
        lock.unlock();
        fail(errFile, "Failed to read page", results[0]);
    }
    return page;
}

uint32_t dbPageCache::cachedFrame(uint32_t position) const {
    for (uint32_t i = hash_[(position >> dbPageBits) & hashMask_]; i != 0; i = frames_[i].collision) {
        if (frames_[i].position == position) return i;
    }
    return 0;
}

int dbPageCache::noteMiss(uint32_t position) {
    for (int s = 0; s < 2; ++s) {
        Stream& stream = streams_[s];
        if (position >= stream.end && position - stream.end <= scanGapPages * dbPageSize) {
            // Capped a little above the scan mark, so a few other misses in
            // between do not end a scan.
            if (stream.streak < scanStreak + 2) ++stream.streak;
            return s;
        }
    }
    // A miss elsewhere starts a new stream in place of the weaker one and wears
    // the stronger one down: random reads never add up to a scan.
    const int weaker = streams_[1].streak <= streams_[0].streak ? 1 : 0;
    Stream& stronger = streams_[1 - weaker];
    if (stronger.streak > 0) --stronger.streak;
    streams_[weaker].end = position + dbPageSize;
    streams_[weaker].streak = 0;
    return -1;
}

uint32_t dbPageCache::takeFrame(std::unique_lock<std::mutex>& lock, bool scan, bool cleanOnly) {
    uint32_t* slot = nullptr;
    if (scan && scanRingFrames_ != 0) {
        // The scan ring: a scan's pages are read once, so it recycles its own
        // few frames instead of filling the pool with them.
        slot = &ring_[ringNext_];
        ringNext_ = (ringNext_ + 1) % scanRingFrames_;
        const uint32_t r = *slot;
        if (r != 0 && (frames_[r].state & (psScan | psDirty)) == psScan) {
            if (frames_[r].accessCount == 0) {
                hashUnlink(r);
                lruUnlink(r);
                return r;
            }
            // Pinned a while (a reader holds the page): the slot keeps its
            // frame for the next round, so the ring's frames stay the ones
            // it took side by side, and this page takes another frame.
            slot = nullptr;
        }
    }
    uint32_t i = freeFrames_;
    if (i != 0) {
        freeFrames_ = frames_[i].next;
    } else if (unusedFrames_ <= poolSize_) {
        // Never used: the frame is still all zero, so it needs no unlinking.
        i = unusedFrames_++;
    } else {
        i = frames_[0].prev;
        if (i == 0 || (cleanOnly && (frames_[i].state & psDirty))) {
            if (cleanOnly) return 0;
            // Every frame is pinned: the pool is too small for the pages in use.
            lock.unlock();
            if (database_ != nullptr) database_->reportError(errOutOfMemory, "Page pool exhausted", dbPageSize);
            throw dbException(errOutOfMemory, "Not enough memory: failed to allocate 8192 bytes");
        }
        Frame& victim = frames_[i];
        if (victim.state & psDirty) {
            // Written under the lock; on failure the victim stays cached and dirty.
            writePage(i);
            if (!flushing_) removeDirty(i);
            else victim.state &= ~psDirty;
            if (victim.position >= fileEnd_) fileEnd_ = victim.position + dbPageSize;
        }
        hashUnlink(i);
        lruUnlink(i);
    }
    if (slot != nullptr) *slot = i;
    return i;
}

void dbPageCache::readRun(const uint32_t* frames, uint32_t count, uint32_t position, uint32_t* results) {
    if (count > 1) {
        // Frames taken one after another lie side by side in the pool (the
        // scan ring keeps the frames it first took so): a run of such frames
        // is read straight into them, one transfer each; a run broken into
        // many pieces goes through the staging buffer and a copy.
        uint32_t pieces = 1;
        for (uint32_t k = 1; k < count; ++k) pieces += frames[k] == frames[k - 1] + 1 ? 0 : 1;
        // A short read fills only a prefix, whose extent the file does not
        // tell; at the end of the file (runs stop before fileEnd_, so hardly
        // ever) each page is read again on its own below.
        bool done = true;
        if (pieces <= maxDirectPieces) {
            for (uint32_t k = 0; k < count && done;) {
                uint32_t n = 1;
                while (k + n < count && frames[k + n] == frames[k] + n) ++n;
                done = file_->read(position + k * dbPageSize, pageOf(frames[k]), size_t(n) * dbPageSize) == dbFile::ok;
                k += n;
            }
        } else {
            uint8_t* staging = readStaging_.data();
            done = file_->read(position, staging, size_t(count) * dbPageSize) == dbFile::ok;
            for (uint32_t k = 0; k < count && done; ++k) {
                std::memcpy(pageOf(frames[k]), staging + size_t(k) * dbPageSize, dbPageSize);
            }
        }
        if (done) {
            for (uint32_t k = 0; k < count; ++k) results[k] = dbFile::ok;
            return;
        }
        // The run failed or fell short: each page on its own, so one bad page
        // fails only the reads that need it.
    }
    for (uint32_t k = 0; k < count; ++k) {
        // A short read fills only a prefix; the rest must read as zeros, not
        // as what the frame held before.
        uint8_t* page = pageOf(frames[k]);
        std::memset(page, 0, dbPageSize);
        const uint32_t rc = file_->read(position + k * dbPageSize, page, dbPageSize);
        results[k] = rc == dbFile::eof ? dbFile::ok : rc;
    }
}

void dbPageCache::finishRead(uint32_t i, uint32_t rc) {
    Frame& g = frames_[i];
    if (g.state & psWaited) slots_[g.waitSlot].event->signal();
    g.state &= ~(psReading | psWaited);
    if (rc == dbFile::ok) return;
    g.state |= psReadFailed;
    g.readResult = rc;
    if (g.state & psDirty) {
        if (!flushing_) removeDirty(i);
        else g.state &= ~psDirty;  // the flush's compaction drops the entry
    }
    hashUnlink(i);
}

void dbPageCache::unpin(const uint8_t* page) {
    const uint32_t i = frameOf(page);
    std::lock_guard<std::mutex> guard(mutex_);
    releasePin(i);
}

void dbPageCache::modify(const uint8_t* page) {
    const uint32_t i = frameOf(page);
    std::lock_guard<std::mutex> guard(mutex_);
    addDirty(i);
}

// Leaves each dirty frame in the list once, at its dirtyIndex, and drops clean
// ones (a flush leaves entries of written and of evicted frames behind).
void dbPageCache::compactDirty() {
    constexpr uint32_t unseen = 0xFFFFFFFFu;
    for (uint32_t k = 0; k < dirtyCount_; ++k) frames_[dirty_[k]].dirtyIndex = unseen;
    uint32_t kept = 0;
    for (uint32_t k = 0; k < dirtyCount_; ++k) {
        const uint32_t i = dirty_[k];
        if ((frames_[i].state & psDirty) && frames_[i].dirtyIndex == unseen) {
            frames_[i].dirtyIndex = kept;
            dirty_[kept++] = i;
        }
    }
    dirtyCount_ = kept;
}

void dbPageCache::flush(bool sync) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (dirtyCount_ != 0) {
        flushing_ = true;
        std::sort(dirty_.data(), dirty_.data() + dirtyCount_,
                  [this](uint32_t a, uint32_t b) { return frames_[a].position < frames_[b].position; });
        const uint32_t n = dirtyCount_;
        uint32_t done = 0, run = 0;
        try {
            while (done < n) {
                // A run of dirty pages at consecutive positions goes to the file in
                // one transfer; its frames stay pinned until the transfer is over.
                // An entry whose frame is no longer dirty (listed twice) is skipped.
                if (!(frames_[dirty_[done]].state & psDirty)) {
                    ++done;
                    continue;
                }
                run = 0;
                uint32_t next = frames_[dirty_[done]].position;
                while (done + run < n && run < flushRunPages) {
                    const uint32_t i = dirty_[done + run];
                    Frame& f = frames_[i];
                    if (f.position != next || !(f.state & psDirty)) break;
                    if (f.accessCount++ == 0) lruUnlink(i);
                    next += dbPageSize;
                    ++run;
                }
                lock.unlock();
                try {
                    writeRun(&dirty_[done], run);
                } catch (...) {
                    lock.lock();
                    throw;
                }
                lock.lock();
                for (uint32_t k = 0; k < run; ++k) {
                    const uint32_t i = dirty_[done + k];
                    frames_[i].state &= ~psDirty;
                    if (frames_[i].position >= fileEnd_) fileEnd_ = frames_[i].position + dbPageSize;
                    releasePin(i);
                }
                done += run;
                run = 0;
            }
        } catch (...) {
            // Keep every frame that is still dirty in the list, so nothing is lost.
            for (uint32_t k = 0; k < run; ++k) releasePin(dirty_[done + k]);
            compactDirty();
            flushing_ = false;
            throw;
        }
        // Pages dirtied meanwhile (appended behind the sorted part) stay listed.
        compactDirty();
        flushing_ = false;
    }
    lock.unlock();
    if (!sync) return;
    const uint32_t rc = file_->flush();
    if (rc != dbFile::ok) fail(errFile, "Failed to flush pages pool", rc);
}

void dbPageCache::copy(uint32_t destination, uint32_t source, uint32_t size) {
    uint32_t words = (size + 3) / 4;
    if (words == 0) return;
    uint32_t dstOffset = destination & dbPageMask;
    uint32_t srcOffset = source & dbPageMask;
    uint32_t dstPage = destination - dstOffset;
    uint32_t srcPage = source - srcOffset;
    dbPagePin dst(this, dstPage, true);
    dbPagePin src(this, srcPage, false);
    while (words > 0) {
        // Move as many words as both pages allow, then advance the page that ended.
        uint32_t n = std::min({words, (dbPageSize - dstOffset) / 4, (dbPageSize - srcOffset) / 4});
        std::memmove(dst.page() + dstOffset, src.page() + srcOffset, size_t(n) * 4);
        words -= n;
        dstOffset += n * 4;
        srcOffset += n * 4;
        if (words == 0) break;
        if (dstOffset >= dbPageSize) {
            dst.release();
            dstPage += dbPageSize;
            dstOffset = 0;
            dst = dbPagePin(this, dstPage, true);
        }
        if (srcOffset >= dbPageSize) {
            src.release();
            srcPage += dbPageSize;
            srcOffset = 0;
            src = dbPagePin(this, srcPage, false);
        }
    }
}

// --- Views -------------------------------------------------------------------

bool dbReadView::set(dbPageCache* cache, uint32_t position, uint32_t end) {
    reset();
    cache_ = cache;
    const uint32_t offset = position & dbPageMask;
    uint32_t pagePos = position - offset;
    dbPagePin pin(cache, pagePos, false);
    const uint32_t size = dbGetU32(pin.page() + offset);
    if (size < 4 || uint64_t(position) + size > end) return false;
    size_ = size;
    if (offset + size <= dbPageSize) {
        page_ = pin.detach();
        data_ = page_ + offset;
        return true;
    }
    auto copy = std::make_unique<uint8_t[]>(size);
    uint32_t n = dbPageSize - offset;
    std::memcpy(copy.get(), pin.page() + offset, n);
    pin.release();
    for (uint32_t done = n; done < size; done += n) {
        pagePos += dbPageSize;
        dbPagePin next(cache, pagePos, false);
        n = std::min(dbPageSize, size - done);
        std::memcpy(copy.get() + done, next.page(), n);
    }
    copy_ = std::move(copy);
    data_ = copy_.get();
    return true;
}

void dbReadView::setPage(dbPageCache* cache, uint32_t position) {
    reset();
    cache_ = cache;
    page_ = cache->find(position & ~dbPageMask, false);
    data_ = page_;
    size_ = dbPageSize;
}

void dbReadView::reset() {
    if (page_ != nullptr) {
        cache_->unpin(page_);
        page_ = nullptr;
    }
    copy_.reset();
    data_ = nullptr;
}

dbWriteView::~dbWriteView() {
    try {
        reset();
    } catch (...) {
        // The error has been reported; what this view held is lost, so the
        // transaction must not be committed.
        if (cache_ != nullptr && cache_->database() != nullptr) cache_->database()->markTransactionBroken();
    }
}

uint8_t* dbWriteView::set(dbPageCache* cache, oid_t oid, uint32_t position, uint32_t size) {
    reset();
    cache_ = cache;
    const uint32_t offset = position & dbPageMask;
    uint32_t pagePos = position - offset;
    dbPagePin pin(cache, pagePos, true);
    if (offset + size <= dbPageSize) {
        page_ = pin.detach();
        data_ = page_ + offset;
        oid_ = oid;
        return data_;
    }
    auto copy = std::make_unique<uint8_t[]>(size);
    uint32_t n = dbPageSize - offset;
    std::memcpy(copy.get(), pin.page() + offset, n);
    pin.release();
    for (uint32_t done = n; done < size; done += n) {
        pagePos += dbPageSize;
        dbPagePin next(cache, pagePos, false);
        n = std::min(dbPageSize, size - done);
        std::memcpy(copy.get() + done, next.page(), n);
    }
    copy_ = std::move(copy);
    position_ = position;
    size_ = size;
    data_ = copy_.get();
    oid_ = oid;
    return data_;
}

void dbWriteView::writeBack() {
    const uint32_t offset = position_ & dbPageMask;
    uint32_t pagePos = position_ - offset;
    uint32_t done = 0;
    uint32_t at = offset;
    while (done < size_) {
        dbPagePin pin(cache_, pagePos, true);
        const uint32_t n = std::min(dbPageSize - at, size_ - done);
        std::memcpy(pin.page() + at, copy_.get() + done, n);
        done += n;
        at = 0;
        pagePos += dbPageSize;
    }
}

void dbWriteView::reset() {
    if (data_ == nullptr) return;
    const oid_t oid = oid_;
    if (page_ != nullptr) {
        cache_->unpin(page_);
        page_ = nullptr;
    } else {
        // Drop the copy even when writing it back fails.
        struct Drop {
            dbWriteView* v;
            ~Drop() { v->copy_.reset(); }
        } drop{this};
        writeBack();
    }
    data_ = nullptr;
    oid_ = 0;
    if (oid != 0 && cache_->database() != nullptr) cache_->database()->objectWritten(oid);
}
