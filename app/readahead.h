// The media information of a list of files, read on worker threads ahead of
// the thread that imports them.
//
// Each worker has its own media-information reader (readers are not shared);
// the workers take the names in order and read at most `window` files past
// the last one taken, so memory stays bounded whatever the list's length. The
// importing thread takes the snapshots in the list's order, one by one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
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

    // The snapshot of names[i], once read. REQUIRES: i is the number of snapshots taken so far.
    MediaSnapshot take(size_t i);

private:
    void work();

    const std::vector<std::string>& names_;
    const size_t window_;
    const size_t refill_;  // the workers are woken every refill_ snapshots taken
    std::mutex mutex_;
    std::condition_variable space_;  // workers wait for room in the window
    std::condition_variable ready_;  // the importing thread waits for its next snapshot
    size_t next_ = 0;      // the next name a worker takes
    size_t consumed_ = 0;  // snapshots taken by the importing thread
    bool stop_ = false;
    std::vector<std::optional<MediaSnapshot>> slots_;  // names[i] in slots_[i % window_]
    std::vector<std::thread> workers_;
};
