#include "app/readahead.h"

#include <algorithm>

#include "mediatag/loader.h"
#include "platform/text.h"

// Hand-over without a lock on the fast path. Each of the two waits pairs a
// flag or count that the waiting side raises under mutex_ before it checks
// its condition with a value the other side changes before it looks at that
// flag (all sequentially consistent): either the waiter sees the change or
// the changer sees the waiter and wakes it under mutex_, so no wake is lost.
// The importing thread wakes every waiting worker before it waits itself, and
// the worker holding the index it waits for always has room, so the two never
// wait on each other.

ReadAhead::ReadAhead(const std::vector<std::string>& names, int jobs, size_t window)
    : names_(names), window_(window), refill_(std::max<size_t>(1, window / 4)), slots_(new Slot[window]) {
    for (int i = 0; i < jobs; i++) workers_.emplace_back([this] { work(); });
}

ReadAhead::~ReadAhead() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    room_.notify_all();
    for (std::thread& t : workers_) t.join();
}

bool ReadAhead::waitForRoom(size_t i) {
    // Index i goes where i - window_ was, which is free once released.
    if (i < released_.load() + window_) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    roomWaiters_++;
    while (!stop_ && i >= released_.load() + window_) room_.wait(lock);
    roomWaiters_--;
    return !stop_;
}

void ReadAhead::work() {
    std::unique_ptr<IMediaTagReader> reader = makeLoadedMediaTagReader();
    reader->Configure(1);
    while (!stop_) {
        const size_t i = next_++;
        if (i >= names_.size() || !waitForRoom(i)) return;
        Slot& slot = slots_[i % window_];
        try {
            slot.snapshot.read(*reader, utf8ToUtf16(names_[i]));
        } catch (...) {
            slot.snapshot = MediaSnapshot();  // out of memory: the file counts as not read
        }
        slot.holds = i;
        if (takerWaits_) {
            std::lock_guard<std::mutex> lock(mutex_);
            ready_.notify_one();
        }
    }
}

MediaSnapshot& ReadAhead::take(size_t i) {
    released_ = i;
    if (roomWaiters_ > 0 && i % refill_ == 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        room_.notify_all();
    }
    Slot& slot = slots_[i % window_];
    if (slot.holds != i) {
        std::unique_lock<std::mutex> lock(mutex_);
        takerWaits_ = true;
        room_.notify_all();
        while (slot.holds != i) ready_.wait(lock);
        takerWaits_ = false;
    }
    return slot.snapshot;
}
