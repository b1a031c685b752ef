#include "app/readahead.h"

#include <algorithm>

#include "mediatag/loader.h"
#include "platform/text.h"

ReadAhead::ReadAhead(const std::vector<std::string>& names, int jobs, size_t window)
    : names_(names), window_(window), refill_(std::max<size_t>(1, window / 8)), slots_(window) {
    for (int i = 0; i < jobs; i++) workers_.emplace_back([this] { work(); });
}

ReadAhead::~ReadAhead() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    space_.notify_all();
    for (std::thread& t : workers_) t.join();
}

void ReadAhead::work() {
    std::unique_ptr<IMediaTagReader> reader = makeLoadedMediaTagReader();
    reader->Configure(1);
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        space_.wait(lock, [&] { return stop_ || next_ >= names_.size() || next_ < consumed_ + window_; });
        if (stop_ || next_ >= names_.size()) return;
        const size_t i = next_++;
        lock.unlock();
        MediaSnapshot snapshot;
        try {
            snapshot = MediaSnapshot(*reader, utf8ToUtf16(names_[i]));
        } catch (...) {
            snapshot = MediaSnapshot();  // out of memory: the file counts as not read
        }
        lock.lock();
        slots_[i % window_] = std::move(snapshot);
        if (i == consumed_) ready_.notify_one();
    }
}

MediaSnapshot ReadAhead::take(size_t i) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return slots_[i % window_].has_value(); });
    MediaSnapshot snapshot = std::move(*slots_[i % window_]);
    slots_[i % window_].reset();
    consumed_ = i + 1;
    // Room is told an eighth of a window at a time, not per file: waking a
    // worker for every snapshot taken cost this thread a system call and a
    // switch per file, which made it the limit at 8 jobs. Workers wait only
    // with every name up to consumed_ + window claimed, and fewer than
    // refill_ <= window snapshots are taken between two calls, so the one
    // taken next is always one a worker has claimed.
    if (consumed_ % refill_ == 0) space_.notify_all();
    return snapshot;
}
