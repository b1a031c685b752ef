// HeldLibrary: a library that a long-running process (the web server) keeps
// open for hours while other processes read and change the same file.
//
// Between requests it holds no lock at all, so other commands read beside it
// and write in their turns. A request that only reads takes the shared lock
// for its time; before it runs, a header changed since the last request (some
// other process committed) closes and reopens the library, which drops every
// cached page and record, so each request sees the latest commit. A request
// that writes closes the read-only library, opens it read-write (taking the
// exclusive lock, waiting for readers to finish), runs, commits, and closes it
// cleanly, so the file is never left marked as being written; the next read
// opens it read-only again.
//
// Uses the module-wide library database (library/module.h): one HeldLibrary
// per process, driven by one thread at a time, and no other open of the
// library meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "library/audiolibrary.h"

class HeldLibrary {
public:
    struct Settings {
        std::string path;
        // How long a request waits for its turn while others hold the file.
        int waitMilliseconds = 5000;
        std::function<void()> onWait;
        // Whether the first write may make a missing file.
        bool create = false;
    };

    // library is the caller's and must outlive this object.
    HeldLibrary(AudioLibrary2& library, Settings settings);
    // Closes the library.
    ~HeldLibrary();
    HeldLibrary(const HeldLibrary&) = delete;
    HeldLibrary& operator=(const HeldLibrary&) = delete;

    // Runs request on the library as of the latest commit, under the shared
    // lock; its transaction ends when it returns. opened when it ran.
    LibraryOpenResult read(const std::function<void(AudioLibrary2&)>& request);
    // Runs request under the exclusive lock and commits what it did when it
    // returns true (rolls back otherwise). opened when it ran and its commit
    // (if any) succeeded; failed when the commit failed.
    LibraryOpenResult write(const std::function<bool(AudioLibrary2&)>& request);

    // How many times the library was opened for reading: once at first, then
    // once after every change by this or another process.
    uint64_t readOpens() const { return readOpens_; }

private:
    void closeReader();
    LibraryOpenResult lockReader();

    AudioLibrary2& library_;
    Settings settings_;
    bool readerOpen_ = false;  // open read-only, unlocked between requests
    uint64_t readerFile_ = 0;  // osFileIdentity of the path when the reader opened
    uint64_t readOpens_ = 0;
};
