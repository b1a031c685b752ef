// Synchronisation primitives beyond std::mutex: a manual-reset event, a counting
// semaphore, a thread, and a thread-local slot of one object (one per database).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

// Stays signalled until reset; wait returns at once while it is signalled, and
// signal wakes every waiter.
class osEvent {
public:
    osEvent() = default;
    osEvent(const osEvent&) = delete;
    osEvent& operator=(const osEvent&) = delete;

    void signal();
    void reset();
    void wait();
    bool isSignalled();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool signalled_ = false;
};

class osSemaphore {
public:
    explicit osSemaphore(uint32_t initial = 0) : count_(initial) {}
    osSemaphore(const osSemaphore&) = delete;
    osSemaphore& operator=(const osSemaphore&) = delete;

    void signal(uint32_t n = 1);
    void wait();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    uint32_t count_;
};

// A joinable thread; the destructor joins it.
class osThread {
public:
    osThread() = default;
    explicit osThread(std::function<void()> body) : thread_(std::move(body)) {}
    ~osThread() { join(); }
    osThread(osThread&&) = default;
    osThread& operator=(osThread&&) = default;

    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
};

// One value per thread, separate for each slot object. A slot must outlive every
// thread that stored a value in it; values are not destroyed by the slot.
class osThreadSlot {
public:
    osThreadSlot();
    ~osThreadSlot();
    osThreadSlot(const osThreadSlot&) = delete;
    osThreadSlot& operator=(const osThreadSlot&) = delete;

    void* get() const;
    void set(void* value);

private:
    unsigned key_;
};
