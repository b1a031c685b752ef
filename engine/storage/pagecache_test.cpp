#include "engine/storage/pagecache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>
#include <unistd.h>

#include "engine/storage/errors.h"
#include "platform/sync.h"
#include "testing/fault_file.h"

using testing_support::dbFaultFile;
using testing_support::dbMemoryDisk;

// Counts heap allocations of the calling thread while enabled. The replaced
// operators pair malloc with free; the compiler cannot see that through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
thread_local bool countingAllocations = false;
thread_local size_t allocationCount = 0;
}  // namespace

void* operator new(size_t n) {
    if (countingAllocations) ++allocationCount;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

constexpr uint32_t P = dbPageSize;

// A disk whose pages 0..n-1 hold their page number in every word.
std::shared_ptr<dbMemoryDisk> numberedDisk(uint32_t pages) {
    std::vector<uint8_t> bytes(size_t(pages) * P);
    for (uint32_t i = 0; i < bytes.size(); i += 4) dbPutU32(&bytes[i], i / P + 1);
    return std::make_shared<dbMemoryDisk>(bytes);
}

struct Cache {
    explicit Cache(std::shared_ptr<dbMemoryDisk> d, uint32_t frames, uint32_t fileEnd) : disk(std::move(d)), file(disk) {
        EXPECT_TRUE(cache.open(&file, nullptr, frames, fileEnd));
    }
    ~Cache() { EXPECT_EQ(cache.checkInvariants(), ""); }
    std::shared_ptr<dbMemoryDisk> disk;
    dbFaultFile file;
    dbPageCache cache;
};

// A close that keeps the buffer hands it to the next open of the same size;
// what its frames held before is never seen again: pages are read afresh (the
// file changed meanwhile), dirty ones were dropped, and one past the end of
// the file reads as zeros.
TEST(PageCache, AReopenOnTheKeptBufferReadsEveryPageAfresh) {
    auto disk = numberedDisk(2);
    dbFaultFile file(disk);
    dbPageCache cache;
    ASSERT_TRUE(cache.open(&file, nullptr, 4, 2 * P));
    const uint8_t* first = cache.find(0);
    cache.unpin(first);
    uint8_t* changed = cache.find(P, true);
    dbPutU32(changed, 99);
    cache.unpin(changed);
    uint8_t* beyond = cache.find(2 * P, true);
    std::fill(beyond, beyond + P, uint8_t(0xAB));
    cache.unpin(beyond);
    cache.close(true);
    const uint32_t seven = 7;
    ASSERT_EQ(disk->write(0, &seven, 4), dbFile::ok);

    ASSERT_TRUE(cache.open(&file, nullptr, 4, 2 * P));
    const uint8_t* again = cache.find(0);
    EXPECT_EQ(again, first) << "the same buffer, its first frame";
    EXPECT_EQ(dbGetU32(again), 7u);
    cache.unpin(again);
    const uint8_t* second = cache.find(P);
    EXPECT_EQ(dbGetU32(second), 2u) << "the dropped change is not read back";
    cache.unpin(second);
    const uint8_t* zeros = cache.find(2 * P);
    EXPECT_TRUE(std::all_of(zeros, zeros + P, [](uint8_t b) { return b == 0; }));
    cache.unpin(zeros);
    EXPECT_EQ(cache.checkInvariants(), "");
    cache.close(true);
    // Another size: a buffer of its own.
    ASSERT_TRUE(cache.open(&file, nullptr, 8, 2 * P));
    const uint8_t* other = cache.find(P);
    EXPECT_EQ(dbGetU32(other), 2u);
    cache.unpin(other);
    cache.close();
}

TEST(PageCache, PagesBeyondTheFileEndAreZerosWithoutARead) {
    Cache c(std::make_shared<dbMemoryDisk>(), 4, 2 * P);
    uint8_t* page = c.cache.find(2 * P, true);
    EXPECT_TRUE(std::all_of(page, page + P, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(c.disk->reads(), 0u);
    page[0] = 7;
    c.cache.unpin(page);
    // Below the end but never written: a short read, which is no error.
    c.cache.unpin(c.cache.find(0));
    EXPECT_EQ(c.disk->reads(), 1u);
    c.cache.flush();
    EXPECT_EQ(c.cache.fileEnd(), 3 * P);
    EXPECT_EQ(c.disk->bytes()[2 * P], 7);
}

TEST(PageCache, EvictsThePageReleasedLongestAgoAndWritesItIfDirty) {
    Cache c(numberedDisk(8), 3, 8 * P);
    uint8_t* a = c.cache.find(0, true);
    uint8_t* b = c.cache.find(P);
    uint8_t* d = c.cache.find(2 * P);
    a[0] = 0xAA;
    c.cache.unpin(a);  // released first: least recently used
    c.cache.unpin(b);
    c.cache.unpin(d);
    c.cache.unpin(c.cache.find(3 * P));
    EXPECT_FALSE(c.cache.isCached(0));
    EXPECT_TRUE(c.cache.isCached(P));
    ASSERT_EQ(c.disk->writes(), 1u);
    EXPECT_EQ(c.disk->writeLog()[0].position, 0u);
    EXPECT_EQ(c.disk->bytes()[0], 0xAA);
    EXPECT_EQ(c.cache.dirtyCount(), 0u);
    // A hit makes a page the most recently used again.
    c.cache.unpin(c.cache.find(P));
    c.cache.unpin(c.cache.find(4 * P));
    EXPECT_TRUE(c.cache.isCached(P));
    EXPECT_FALSE(c.cache.isCached(2 * P));
}

// Frame i caches its page at buffer + (i - 1) pages, so page addresses show
// which frame a miss took.
TEST(PageCache, MissesTakeAGivenBackFrameThenUnusedFramesInOrderThenTheLruTail) {
    auto disk = numberedDisk(8);
    Cache c(disk, 4, 8 * P);
    uint8_t* base = c.cache.find(0);
    disk->failAt(dbMemoryDisk::Op::read, 2, false);  // the read of page 1, in frame 2
    EXPECT_THROW(c.cache.find(P), dbException);
    c.cache.unpin(base);
    struct Case {
        uint32_t page;
        uint32_t frame;
    } cases[] = {
        {2, 2},  // the frame the failed read gave back comes first
        {3, 3},  // then never-used frames, lowest first
        {4, 4},  // every frame now used once
        {5, 1},  // only now a page is evicted: page 0, released longest ago
    };
    for (const Case& k : cases) {
        uint8_t* page = c.cache.find(k.page * P);
        EXPECT_EQ(page, base + size_t(k.frame - 1) * P) << "page " << k.page;
        EXPECT_EQ(dbGetU32(page), k.page + 1) << "page " << k.page;
        c.cache.unpin(page);
        EXPECT_EQ(c.cache.checkInvariants(), "") << "page " << k.page;
    }
    EXPECT_TRUE(c.cache.isCached(2 * P));
    EXPECT_FALSE(c.cache.isCached(0));
}

// Resident pages of this process, 0 when /proc does not say.
size_t residentPages() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    unsigned long size = 0, resident = 0;
    const int n = std::fscanf(f, "%lu %lu", &size, &resident);
    std::fclose(f);
    return n == 2 ? resident : 0;
}

// Reopening a library must not cost in proportion to a large pool: its frame,
// hash and dirty arrays (here 8 MiB, 1 MiB and 2 MiB) stay untouched until used.
TEST(PageCache, ALargePoolOpensWithoutTouchingItsArrays) {
    constexpr uint32_t frames = 1u << 18;  // 2 GiB of page buffer, reserved but not touched
    const size_t pageBytes = size_t(sysconf(_SC_PAGESIZE));
    for (int round = 0; round < 2; ++round) {  // reopen, as a library reopen does
        auto disk = numberedDisk(8);
        const size_t before = residentPages();
        if (before == 0) GTEST_SKIP() << "no resident size in /proc/self/statm";
        Cache c(disk, frames, 8 * P);
        const size_t opened = residentPages();
        EXPECT_LT((opened - std::min(opened, before)) * pageBytes, size_t(1) << 20) << "round " << round;
        for (uint32_t i = 0; i < 8; ++i) c.cache.unpin(c.cache.find(i * P, i % 2 == 0));
        for (uint32_t i = 0; i < 8; ++i) EXPECT_TRUE(c.cache.isCached(i * P));
        EXPECT_EQ(c.cache.dirtyCount(), 4u);
        c.cache.flush();
        EXPECT_EQ(c.disk->writes(), 4u);
    }
}

// The system's cache sits below the pool, so the pool is a modest share of the
// machine and always fits the address space a process may map (a container's
// `ulimit -v` once made every open fail).
TEST(PageCache, TheDefaultPoolFitsTheMachineAndTheAddressSpace) {
    constexpr uint64_t MiB = 1 << 20, GiB = 1 << 30, unlimited = UINT64_MAX;
    struct Case {
        uint64_t physical, addressSpace;
        uint32_t frames;
    } cases[] = {
        {24 * GiB, unlimited, 32768},      // large machine: capped at 256 MiB
        {1 * GiB, unlimited, 2048},        // 1/64 of physical memory
        {0, unlimited, 256},               // unknown memory: the 2 MiB floor
        {24 * GiB, 2048000000, 31250},     // ulimit -v 2000000: an eighth of it
        {24 * GiB, 64 * MiB, 1024},
        {24 * GiB, 1 * MiB, 256},          // never below the floor
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dbPageCache::defaultPoolSize(c.physical, c.addressSpace), c.frames)
            << c.physical << " bytes, " << c.addressSpace << " bytes of address space";
    }
}

TEST(PageCache, EveryFramePinnedIsAnErrorNotACorruption) {
    Cache c(numberedDisk(4), 2, 4 * P);
    uint8_t* a = c.cache.find(0);
    uint8_t* b = c.cache.find(P);
    EXPECT_THROW(c.cache.find(2 * P), dbException);
    c.cache.unpin(a);
    EXPECT_EQ(dbGetU32(c.cache.find(2 * P)), 3u);
    c.cache.unpin(b);
}

TEST(PageCache, TwoThreadsMissingTheSamePageShareOneRead) {
    Cache c(numberedDisk(4), 4, 4 * P);
    osEvent readStarted, releaseRead;
    c.disk->setReadHook([&](uint32_t) {
        readStarted.signal();
        releaseRead.wait();
    });
    uint8_t* first = nullptr;
    uint8_t* second = nullptr;
    std::thread reader([&] { first = c.cache.find(2 * P); });
    readStarted.wait();
    std::thread waiter([&] { second = c.cache.find(2 * P); });
    // The waiter finds the frame being read (or, if it comes late, a cached page);
    // either way there is exactly one read.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    releaseRead.signal();
    reader.join();
    waiter.join();
    EXPECT_EQ(c.disk->reads(), 1u);
    EXPECT_EQ(first, second);
    EXPECT_EQ(dbGetU32(first), 3u);
    c.cache.unpin(first);
    c.cache.unpin(second);
    EXPECT_TRUE(c.cache.isCached(2 * P));
}

TEST(PageCache, FlushWritesInAscendingOrderAndAlwaysForcesTheFile) {
    Cache c(numberedDisk(8), 8, 8 * P);
    for (uint32_t page : {5u, 1u, 7u, 3u, 0u}) {
        uint8_t* p = c.cache.find(page * P, true);
        p[8] = uint8_t(0xA0 + page);
        c.cache.unpin(p);
    }
    c.cache.flush();
    // Adjacent pages 0 and 1 go out as one transfer.
    std::vector<std::pair<uint32_t, uint32_t>> order;
    for (auto& w : c.disk->writeLog()) order.push_back({w.position / P, w.size / P});
    EXPECT_EQ(order, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 2}, {3, 1}, {5, 1}, {7, 1}}));
    for (uint32_t page : {0u, 1u, 3u, 5u, 7u}) {
        const std::vector<uint8_t>& bytes = c.disk->bytes();
        EXPECT_EQ(bytes[page * P + 8], 0xA0 + page) << page;
        EXPECT_EQ(dbGetU32(&bytes[page * P + 12]), page + 1) << page;
    }
    EXPECT_EQ(c.disk->flushes(), 1u);
    EXPECT_EQ(c.cache.dirtyCount(), 0u);
    EXPECT_TRUE(c.cache.isCached(5 * P));
    c.cache.flush();
    EXPECT_EQ(c.disk->flushes(), 2u);
    EXPECT_EQ(c.disk->writes(), 4u);
}

TEST(PageCache, LongRunsOfAdjacentPagesAreCutAtTheRunLimit) {
    const uint32_t pages = 150;
    Cache c(numberedDisk(pages), pages, pages * P);
    for (uint32_t page = 0; page < pages; ++page) {
        if (page == 100) continue;  // a gap ends a run
        c.cache.unpin(c.cache.find(page * P, true));
    }
    c.cache.flush();
    std::vector<std::pair<uint32_t, uint32_t>> order;
    for (auto& w : c.disk->writeLog()) order.push_back({w.position / P, w.size / P});
    EXPECT_EQ(order, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 64}, {64, 36}, {101, 49}}));
    EXPECT_EQ(c.cache.dirtyCount(), 0u);

    // A failed run stays dirty, with every page of it; the runs before it are done.
    for (uint32_t page = 0; page < pages; ++page) {
        uint8_t* p = c.cache.find(page * P, true);
        p[8] = 0x77;
        c.cache.unpin(p);
    }
    c.disk->failAt(dbMemoryDisk::Op::write, c.disk->writes() + 2, false);  // the second run
    EXPECT_THROW(c.cache.flush(), dbException);
    EXPECT_EQ(c.cache.dirtyCount(), pages - 64u);
    EXPECT_EQ(c.cache.checkInvariants(), "");
    c.cache.flush();
    EXPECT_EQ(c.cache.dirtyCount(), 0u);
    const std::vector<uint8_t> bytes = c.disk->bytes();
    for (uint32_t page = 0; page < pages; ++page) EXPECT_EQ(bytes[page * P + 8], 0x77) << page;
}

TEST(PageCache, FileErrorsAreReportedAndLoseNothing) {
    auto disk = numberedDisk(4);
    Cache c(disk, 1, 4 * P);
    disk->failAt(dbMemoryDisk::Op::read, 1, false);
    try {
        c.cache.find(P);
        FAIL() << "read error not reported";
    } catch (const dbException& e) {
        EXPECT_EQ(e.getErrCode(), errFile);
        EXPECT_STREQ(e.what(), "Failed to read page: Input/output error");
    }
    EXPECT_FALSE(c.cache.isCached(P));
    EXPECT_EQ(dbGetU32(c.cache.find(P)), 2u) << "the next find reads again";
    uint8_t* page = c.cache.find(P, true);
    page[100] = 0x55;
    c.cache.unpin(page);
    c.cache.unpin(page);
    disk->failAt(dbMemoryDisk::Op::write, 1, false);
    EXPECT_THROW(c.cache.find(2 * P), dbException) << "the dirty victim cannot be written";
    EXPECT_EQ(c.cache.dirtyCount(), 1u);
    c.cache.flush();
    EXPECT_EQ(disk->bytes()[P + 100], 0x55);
    disk->failAt(dbMemoryDisk::Op::flush, 2, false);
    try {
        c.cache.flush();
        FAIL() << "flush error not reported";
    } catch (const dbException& e) {
        EXPECT_STREQ(e.what(), "Failed to flush pages pool: Input/output error");
    }
}

// Reads the pages in order, each find checked against the numbered disk; the
// number of pages left cached afterwards.
uint32_t readAll(Cache& c, const std::vector<uint32_t>& pages, bool modify = false) {
    for (uint32_t p : pages) {
        uint8_t* page = c.cache.find(p * P, modify);
        EXPECT_EQ(dbGetU32(page), p + 1) << "page " << p;
        EXPECT_EQ(dbGetU32(page + P - 4), p + 1) << "page " << p;
        if (modify) page[8] = 0xEE;
        c.cache.unpin(page);
    }
    uint32_t cached = 0;
    for (uint32_t p = 0; p < 512; ++p) cached += c.cache.isCached(p * P) ? 1 : 0;
    return cached;
}

std::vector<uint32_t> pageRange(uint32_t from, uint32_t to, uint32_t step = 1) {
    std::vector<uint32_t> v;
    for (uint32_t p = from; p < to; p += step) v.push_back(p);
    return v;
}

// A scan reads runs of adjacent pages in one transfer and recycles a few frames
// instead of filling the pool; other access keeps one read per page and stays.
TEST(PageCache, ScansReadRunsIntoFewFramesAndOtherAccessStaysCached) {
    struct Case {
        const char* name;
        std::vector<uint32_t> pages;
        bool modify;
        uint32_t maxReads, maxCached;
    } cases[] = {
        {"sequential scan", pageRange(0, 400), false, 40, 80},
        {"scan with gaps (records over several pages)", pageRange(0, 400, 3), false, 40, 80},
        // Pages changed by a scan must stay until written: never recycled.
        {"changing scan", pageRange(0, 400), true, 40, 400 + 16},
    };
    for (const Case& k : cases) {
        Cache c(numberedDisk(512), 1024, 512 * P);
        EXPECT_LE(readAll(c, k.pages, k.modify), k.maxCached) << k.name;
        EXPECT_LE(c.disk->reads(), k.maxReads) << k.name;
        EXPECT_EQ(c.cache.checkInvariants(), "") << k.name;
        if (k.modify) {
            EXPECT_EQ(c.cache.dirtyCount(), k.pages.size()) << k.name;
            c.cache.flush();
            for (uint32_t p : k.pages) ASSERT_EQ(c.disk->bytes()[p * P + 8], 0xEE) << k.name << " page " << p;
        }
    }
    // Scattered pages: one read each, all kept.
    std::vector<uint32_t> scattered;
    for (uint32_t i = 0; i < 200; ++i) scattered.push_back(i * 157 % 509);
    Cache c(numberedDisk(512), 1024, 512 * P);
    EXPECT_EQ(readAll(c, scattered), 200u);
    EXPECT_EQ(c.disk->reads(), 200u);
    // A file shorter than the cache's end: the scan's runs fall short there,
    // and every page past the bytes reads as zeros, also in recycled frames.
    for (const uint32_t bytes : {100 * P, 100 * P + 4000}) {
        std::vector<uint8_t> image = numberedDisk(101)->bytes();
        image.resize(bytes);
        Cache s(std::make_shared<dbMemoryDisk>(image), 1024, 200 * P);
        for (uint32_t p = 0; p < 200; ++p) {
            const uint8_t* page = s.cache.find(p * P);
            for (uint32_t i = 0; i < P; i += 4) {
                const uint32_t want = size_t(p) * P + i < bytes ? p + 1 : 0;
                ASSERT_EQ(dbGetU32(page + i), want) << "page " << p << " offset " << i;
            }
            s.cache.unpin(page);
        }
    }
    // Runs stop at the end of the file: the pages there read as zeros.
    Cache e(numberedDisk(512), 1024, 100 * P);
    readAll(e, pageRange(0, 100));
    EXPECT_EQ(dbGetU32(e.cache.find(100 * P)), 0u);
    e.cache.unpin(e.cache.find(100 * P));
    e.cache.unpin(e.cache.find(100 * P));
}

// A run read that fails is read again page by page: only a page that cannot be
// read fails, and the pages around it are right.
TEST(PageCache, AFailedRunFailsOnlyThePageThatCannotBeRead) {
    for (const bool fromThenOn : {false, true}) {
        auto disk = numberedDisk(512);
        Cache c(disk, 1024, 512 * P);
        readAll(c, pageRange(0, 20));
        uint32_t next = 20;  // the first page the scan has not read ahead
        while (c.cache.isCached(next * P)) ++next;
        disk->failAt(dbMemoryDisk::Op::read, disk->reads() + 1, fromThenOn);
        if (fromThenOn) {
            EXPECT_THROW(c.cache.find(next * P), dbException);
            EXPECT_FALSE(c.cache.isCached((next + 1) * P)) << "a page whose read failed is not cached";
            disk->clearFaults();
        }
        readAll(c, pageRange(20, 200));
        EXPECT_EQ(c.cache.checkInvariants(), "");
    }
}

TEST(PageCache, CopyMovesWholeWordsAcrossPages) {
    Cache c(numberedDisk(4), 4, 4 * P);
    c.cache.copy(3 * P + 8, P, 5);  // 5 bytes: two words
    uint8_t* d = c.cache.find(3 * P);
    EXPECT_EQ(dbGetU32(d + 8), 2u);
    EXPECT_EQ(dbGetU32(d + 12), 2u);
    EXPECT_EQ(dbGetU32(d + 16), 4u);
    c.cache.unpin(d);
    c.cache.copy(2 * P + P - 8, P - 4, 12);  // both sides cross a page boundary
    uint8_t* a = c.cache.find(2 * P);
    uint8_t* b = c.cache.find(3 * P);
    EXPECT_EQ(dbGetU32(a + P - 8), 1u);
    EXPECT_EQ(dbGetU32(a + P - 4), 2u);
    EXPECT_EQ(dbGetU32(b), 2u);
    c.cache.unpin(a);
    c.cache.unpin(b);
}

TEST(PageCache, ViewsAreInPlaceUpToThePageEndAndCopiedBeyond) {
    Cache c(std::make_shared<dbMemoryDisk>(), 4, 0);
    const uint32_t size = 200;
    struct Case {
        uint32_t position;
        bool inPlace;
    } cases[] = {{P - size, true}, {P - size + 64, false}, {2 * P + 64, true}};
    for (const Case& k : cases) {
        {
            dbWriteView w;
            uint8_t* p = w.set(&c.cache, 0, k.position, size);
            EXPECT_EQ(w.inPlace(), k.inPlace) << k.position;
            dbPutU32(p, size);
            for (uint32_t i = 4; i < size; ++i) p[i] = uint8_t(i + k.position);
        }
        dbReadView r;
        r.set(&c.cache, k.position);
        EXPECT_EQ(r.inPlace(), k.inPlace) << k.position;
        ASSERT_EQ(r.size(), size);
        for (uint32_t i = 4; i < size; ++i) ASSERT_EQ(r.get()[i], uint8_t(i + k.position)) << k.position;
    }
    // One byte over the page end is enough to need a copy.
    dbReadView r;
    {
        dbWriteView w;
        dbPutU32(w.set(&c.cache, 0, P - 64, 65), 65);
    }
    r.set(&c.cache, P - 64);
    EXPECT_FALSE(r.inPlace());
}

TEST(PageCache, FindAndUnpinAllocateNothing) {
    Cache c(numberedDisk(64), 16, 64 * P);
    for (uint32_t i = 0; i < 64; ++i) c.cache.unpin(c.cache.find(i * P));  // warm up
    countingAllocations = true;
    allocationCount = 0;
    for (uint32_t round = 0; round < 4; ++round) {
        for (uint32_t i = 0; i < 64; ++i) c.cache.unpin(c.cache.find(((i * 7) % 64) * P));  // hits and misses
        for (uint32_t i = 0; i < 8; ++i) c.cache.unpin(c.cache.find((100 + i) * P));          // beyond the end
    }
    countingAllocations = false;
    EXPECT_EQ(allocationCount, 0u);
}

}  // namespace
