// dbPageCache: a fixed pool of 8,192-byte page frames over one dbFile, shared by
// all threads of the process. It pins pages for the engine, keeps modified pages
// until they are flushed, and writes them back in ascending position order.
// dbReadView and dbWriteView make one stored object that may cross page
// boundaries readable or writable: in place when it fits its page, through a
// heap copy otherwise.
//
// Errors of the file go to the database's reportError as errFile ("Failed to
// read page", "Failed to write page", "Failed to flush pages pool") and do not
// return (dbException). A cache opened without a database throws the
// dbException itself. A short read is no error: the page reads as zeros.
//
// Every find is paired with one unpin (dbPagePin does it). A page address stays
// valid while it is pinned. find and unpin allocate nothing; eviction takes the
// tail of the LRU list, and only once every frame has been used. open and close
// cost O(frames used), not O(poolSize): a large pool that is reopened often is
// cheap.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/storage/format.h"
#include "platform/memory.h"

class dbDatabase;
class dbFile;
class osEvent;

class dbPageCache {
public:
    dbPageCache();
    ~dbPageCache();
    dbPageCache(const dbPageCache&) = delete;
    dbPageCache& operator=(const dbPageCache&) = delete;

    // Sizes the pool (poolSize 0: defaultPoolSize of this machine and process) and
    // allocates every array and the buffer. fileEnd: pages at or beyond it are never read. database may
    // be null (errors then throw directly). Returns false when the buffer cannot
    // be allocated.
    bool open(dbFile* file, dbDatabase* database, uint32_t poolSize, uint32_t fileEnd);
    // Frames of a pool sized by the machine: physical memory and the address
    // space the process may map, both in bytes (UINT64_MAX: no limit).
    static uint32_t defaultPoolSize(uint64_t physical, uint64_t addressSpace);
    static constexpr uint32_t minPoolPages = 256;
    static constexpr uint32_t maxPoolPages = 32768;
    // Releases everything; writes nothing (flush first). keepBuffer keeps the
    // page buffer mapped for the next open of the same pool size, whose frames
    // then land on memory the process has already touched: unmapping a buffer
    // a long session filled costs milliseconds. An open of another size, a
    // close without keepBuffer and destruction free it.
    void close(bool keepBuffer = false);
    bool isOpen() const { return buffer_ != nullptr; }

    // Pins the page at position (a multiple of 8,192) and returns its 8,192
    // bytes; modify also marks it dirty.
    uint8_t* find(uint32_t position, bool modify = false);
    // Releases one pin of a page address returned by find (any address inside
    // the page is accepted).
    void unpin(const uint8_t* page);
    // Marks a page the caller has pinned as dirty.
    void modify(const uint8_t* page);
    // Writes every dirty page in ascending position order, then flushes the file
    // (also when nothing was dirty); without sync the flush of the file is the
    // caller's.
    void flush(bool sync = true);
    // Calls visit(position, page) for every dirty page, under the cache's lock:
    // visit must not use the cache.
    template <class Visit>
    void forEachDirty(Visit visit) const {
        std::lock_guard<std::mutex> guard(mutex_);
        for (uint32_t k = 0; k < dirtyCount_; ++k) {
            const Frame& f = frames_[dirty_[k]];
            if (f.state & psDirty) visit(f.position, pageOf(dirty_[k]));
        }
    }
    // Copies size bytes, rounded up to whole 32-bit words, from source to
    // destination through the cache.
    void copy(uint32_t destination, uint32_t source, uint32_t size);

    uint32_t poolSize() const { return poolSize_; }
    uint32_t fileEnd() const;
    dbFile* file() const { return file_; }
    dbDatabase* database() const { return database_; }
    // Number of dirty pages (for tests and checks).
    uint32_t dirtyCount() const;
    // True when the page is in the cache (for tests); does not pin.
    bool isCached(uint32_t position) const;
    // Checks the frame invariants (hash chains, LRU and free lists, dirty list,
    // pins); returns "" or a description of the first violation.
    std::string checkInvariants() const;

private:
    struct Frame {
        uint32_t next;
        uint32_t prev;
        uint32_t collision;
        uint32_t accessCount;
        uint32_t position;
        uint32_t dirtyIndex;
        uint32_t readResult;  // result code of a failed read while psReadFailed
        uint16_t waitSlot;
        uint8_t state;
    };
    struct WaitSlot {
        std::unique_ptr<osEvent> event;
        uint32_t waiters = 0;
        uint32_t useCount = 0;  // doubles as the free-list link while free
    };
    enum : uint8_t {
        psDirty = 1,
        psReading = 2,
        psWaited = 4,
        psReadFailed = 8,  // the read failed: the frame leaves the hash and is freed at its last unpin
        psScan = 16,       // read by a sequential scan: the frame may be recycled by the scan ring
    };
    // A sequence of misses at ascending, nearby positions.
    struct Stream {
        uint32_t end = 0;  // position after the last page read for it
        uint32_t streak = 0;
    };

    // Takes a frame for a page that is not cached (free, never used, the scan
    // ring's next one for a scan, else the LRU tail, written first when dirty).
    // cleanOnly: 0 instead of writing or failing.
    uint32_t takeFrame(std::unique_lock<std::mutex>& lock, bool scan, bool cleanOnly);
    // Matches a miss to a stream of sequential misses; its index, or -1.
    int noteMiss(uint32_t position);
    uint32_t cachedFrame(uint32_t position) const;
    // Reads the pages of count frames at consecutive positions from position,
    // in one transfer when count > 1; a result code per frame. No lock held.
    void readRun(const uint32_t* frames, uint32_t count, uint32_t position, uint32_t* results);
    // Ends the read of frame i (lock held): wakes its waiters; a failed read
    // leaves the hash and the dirty list.
    void finishRead(uint32_t i, uint32_t rc);
    uint32_t frameOf(const uint8_t* address) const;
    uint8_t* pageOf(uint32_t frame) const;
    void lruUnlink(uint32_t frame);
    void lruPushHead(uint32_t frame);
    void hashUnlink(uint32_t frame);
    void addDirty(uint32_t frame);
    void removeDirty(uint32_t frame);
    void compactDirty();
    void releasePin(uint32_t frame);
    uint16_t takeWaitSlot();
    void waitForRead(std::unique_lock<std::mutex>& lock, uint32_t frame);
    [[noreturn]] void fail(int code, const char* message, uint32_t result);
    void writePage(uint32_t frame);
    // Writes the pages of count frames at consecutive positions, the first at
    // frames[0]'s position, in one transfer when the staging buffer is there.
    void writeRun(const uint32_t* frames, uint32_t count);
    // Longest run of a flush written in one transfer.
    static constexpr uint32_t flushRunPages = 64;

    dbFile* file_ = nullptr;
    dbDatabase* database_ = nullptr;
    uint32_t poolSize_ = 0;
    uint8_t* buffer_ = nullptr;
    size_t bufferSize_ = 0;
    uint8_t* keptBuffer_ = nullptr;  // from a close that kept it
    size_t keptBufferSize_ = 0;
    // The frame, hash and dirty arrays are sized by poolSize but come from lazily
    // zeroed pages, and frames are handed out from the high-water mark
    // unusedFrames_, so open and close cost what was used, not the pool's size.
    osPageArray<Frame> frames_;
    osPageArray<uint32_t> hash_;
    uint32_t hashMask_ = 0;
    uint32_t freeFrames_ = 0;    // frames given back (a failed read); taken before unused ones
    uint32_t unusedFrames_ = 0;  // frames unusedFrames_..poolSize were never used: all zero, in no list
    uint32_t fileEnd_ = 0;
    osPageArray<uint32_t> dirty_;
    uint32_t dirtyCount_ = 0;
    bool flushing_ = false;
    osPageArray<uint8_t> staging_;  // flushRunPages pages, taken at the first run of a flush
    // Sequential reads: after scanStreak misses of a stream, each miss reads up
    // to readRunPages_ pages in one transfer into frames of the scan ring.
    static constexpr uint32_t maxReadRunPages = 16;
    // Pieces of adjacent frames a run is read into directly, one transfer each.
    static constexpr uint32_t maxDirectPieces = 3;
    static constexpr uint32_t maxScanRingFrames = 64;
    static constexpr uint32_t scanStreak = 3;
    static constexpr uint32_t scanGapPages = 8;  // a stream's next miss lies at most this far past its end
    uint32_t readRunPages_ = 0;
    uint32_t scanRingFrames_ = 0;
    std::array<uint32_t, maxScanRingFrames> ring_{};
    uint32_t ringNext_ = 0;
    Stream streams_[2];
    osPageArray<uint8_t> readStaging_;  // one run; one reader at a time uses it
    bool readStagingBusy_ = false;
    std::vector<WaitSlot> slots_;
    uint32_t freeSlots_ = 0;
    mutable std::mutex mutex_;
};

// A pin on one page; move-only, releases the pin when destroyed.
class dbPagePin {
public:
    dbPagePin() = default;
    dbPagePin(dbPageCache* cache, uint32_t position, bool modify)
        : cache_(cache), page_(cache->find(position, modify)) {}
    ~dbPagePin() { release(); }
    dbPagePin(dbPagePin&& other) noexcept : cache_(other.cache_), page_(other.page_) { other.page_ = nullptr; }
    dbPagePin& operator=(dbPagePin&& other) noexcept {
        if (this != &other) {
            release();
            cache_ = other.cache_;
            page_ = other.page_;
            other.page_ = nullptr;
        }
        return *this;
    }
    dbPagePin(const dbPagePin&) = delete;
    dbPagePin& operator=(const dbPagePin&) = delete;

    uint8_t* page() const { return page_; }
    explicit operator bool() const { return page_ != nullptr; }
    // Gives up the handle without unpinning: the caller now owns the pin.
    uint8_t* detach() {
        uint8_t* p = page_;
        page_ = nullptr;
        return p;
    }
    void release() {
        if (page_ != nullptr) {
            cache_->unpin(page_);
            page_ = nullptr;
        }
    }

private:
    dbPageCache* cache_ = nullptr;
    uint8_t* page_ = nullptr;
};

// Read view of one stored object; the object begins with its size word.
// The bytes stay valid until the view is set again, reset or destroyed.
class dbReadView {
public:
    dbReadView() = default;
    ~dbReadView() { reset(); }
    dbReadView(const dbReadView&) = delete;
    dbReadView& operator=(const dbReadView&) = delete;

    // Makes the object at position readable through get().
    void set(dbPageCache* cache, uint32_t position) { (void)set(cache, position, 0xFFFFFFFFu); }
    // The same for an object that must end at or before end (the used size of
    // the file): false, with the view empty, when its size word is smaller than
    // a size word or leads past end, so a damaged size is never followed.
    [[nodiscard]] bool set(dbPageCache* cache, uint32_t position, uint32_t end);
    // Makes the whole page at position (a page object, which has no size word)
    // readable in place; size() is then 8,192.
    void setPage(dbPageCache* cache, uint32_t position);
    void reset();
    const uint8_t* get() const { return data_; }
    // The object's size, 0 when nothing is viewed.
    uint32_t size() const { return data_ ? size_ : 0; }
    // True when the bytes lie in the cached page (no heap copy).
    bool inPlace() const { return page_ != nullptr; }

private:
    dbPageCache* cache_ = nullptr;
    uint8_t* page_ = nullptr;
    const uint8_t* data_ = nullptr;
    uint32_t size_ = 0;
    std::unique_ptr<uint8_t[]> copy_;
};

// Write view of size bytes at position. reset() writes a heap copy back (and
// may throw like find); then, when oid is not 0, the calling thread's cursors
// standing on oid refetch it. The destructor resets too; if writing back fails
// there, the error has been reported and the transaction is marked unusable.
class dbWriteView {
public:
    dbWriteView() = default;
    ~dbWriteView();
    dbWriteView(const dbWriteView&) = delete;
    dbWriteView& operator=(const dbWriteView&) = delete;

    uint8_t* set(dbPageCache* cache, oid_t oid, uint32_t position, uint32_t size);
    void reset();
    uint8_t* get() const { return data_; }
    bool inPlace() const { return page_ != nullptr; }
    oid_t oid() const { return oid_; }

private:
    void writeBack();

    dbPageCache* cache_ = nullptr;
    uint8_t* page_ = nullptr;
    uint8_t* data_ = nullptr;
    uint32_t position_ = 0;
    uint32_t size_ = 0;
    oid_t oid_ = 0;
    std::unique_ptr<uint8_t[]> copy_;
};
