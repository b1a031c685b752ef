/*
 * Checks the synchronisation primitives with real threads and the page allocator with direct
 * reads. No test sleeps to force an order, so each must hold whichever thread runs first.
 */
#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/memory.h"

namespace {

TEST(Sync, ManualResetEventWakesEveryWaiterAndStaysSignalled) {
    osEvent event;
    std::atomic<int> woken{0};
    std::vector<osThread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] {
        event.wait();
        woken++;
    });
    // May run before some threads reach wait. They still pass, because the event stays signalled.
    event.signal();
    for (auto& t : threads) t.join();
    EXPECT_EQ(woken.load(), 4);
    event.wait();  // still signalled
    event.reset();
    EXPECT_FALSE(event.isSignalled());
}

TEST(Sync, SemaphoreCountsSignals) {
    osSemaphore sem;
    std::atomic<int> passed{0};
    std::vector<osThread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&] {
        sem.wait();
        passed++;
    });
    // Three units for three waiters: a lost unit would leave one thread blocked and its join would
    // hang.
    sem.signal(3);
    for (auto& t : threads) t.join();
    EXPECT_EQ(passed.load(), 3);
}

TEST(Sync, ThreadSlotsAreSeparatePerSlotAndThread) {
    osThreadSlot a, b;
    int x = 1, y = 2;
    a.set(&x);
    b.set(&y);
    // Starts non-null, so the null seen at the end must come from the other thread's get.
    void* seenByOther = &x;
    osThread([&] { seenByOther = a.get(); }).join();
    EXPECT_EQ(a.get(), &x);
    EXPECT_EQ(b.get(), &y);
    EXPECT_EQ(seenByOther, nullptr);
}

TEST(Memory, PagesAreAlignedAndZeroFilled) {
    const size_t size = 3 * 8192;
    auto* p = static_cast<unsigned char*>(allocatePages(size));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
    // The odd step samples different offsets within each page.
    for (size_t i = 0; i < size; i += 511) EXPECT_EQ(p[i], 0);
    freePages(p, size);
    EXPECT_GT(physicalMemorySize(), 0u);
    EXPECT_GE(processorCount(), 1u);
}

}  // namespace
