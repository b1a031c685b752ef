// The media information of a list of files, read on worker threads ahead of
// the thread that imports them.
//
// Each worker has its own media-information reader (readers are not shared);
// the workers take the names in order and read at most `window` files past
// the one the importing thread holds, so memory stays bounded whatever the
// list's length. The importing thread takes the snapshots in the list's
// order, one by one.
//
// The importing thread takes no lock while the snapshot it wants is ready and
// wakes workers only when some wait for room, a quarter of a window at a
// time: the hand-over costs it no system call per file. A snapshot stays in
// its slot and is read over by a worker once the importing thread has moved
// past it, so its memory is reused and freed on the workers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "library/mediasnapshot.h"

class ReadAhead {
public:
    // REQUIRES: jobs >= 1, window >= 1. names must outlive the ReadAhead.
    ReadAhead(const std::vector<std::string>& names, int jobs, size_t window);
    // Stops the workers (a file being read is finished first) and waits for them.
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The snapshot of names[i], once read; valid until the next take.
    // REQUIRES: i is the number of snapshots taken so far.
    MediaSnapshot& take(size_t i);

private:
    struct Slot {
        MediaSnapshot snapshot;
        std::atomic<size_t> holds{SIZE_MAX};  // the index whose snapshot is in it, once read
    };

    void work();
    // Blocks the worker that claimed index i until its slot is free; false when stopped.
    bool waitForRoom(size_t i);

    const std::vector<std::string>& names_;
    const size_t window_;
    const size_t refill_;  // waiting workers are woken every refill_ snapshots taken
    std::unique_ptr<Slot[]> slots_;  // names[i] in slots_[i % window_]
    std::atomic<size_t> next_{0};      // the next index a worker claims
    std::atomic<size_t> released_{0};  // slots of indices below this are free
    std::atomic<int> roomWaiters_{0};  // workers waiting for room
    std::atomic<bool> takerWaits_{false};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;               // only for the two waits below
    std::condition_variable room_;   // workers wait for room in the window
    std::condition_variable ready_;  // the importing thread waits for its next snapshot
    std::vector<std::thread> workers_;
};
