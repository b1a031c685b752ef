// Waiting for another process to let go of the library file.
//
// Locks on the file are taken without waiting (the kernel's flock, released
// when a holder dies); a host that should wait its turn retries until its
// deadline, pausing a little between tries. The host hears once, after a
// second of waiting, that it waits, so a person at a terminal knows why
// nothing happens.
#pragma once

#include <chrono>
#include <functional>

class LibraryLockWait {
public:
    // waitMilliseconds 0 or less: no waiting at all. onWait may be empty.
    LibraryLockWait(int waitMilliseconds, std::function<void()> onWait);

    // Sleeps a moment before the next try; false (without sleeping) once the
    // deadline has passed.
    bool pause();

private:
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point deadline_;
    std::function<void()> onWait_;
    bool told_ = false;
};
