// The one thread that owns the open library for the web server: every
// request's library work runs on it, one job at a time in the order the jobs
// came, since only the thread that opened the library may call the engine.
//
// The library is a HeldLibrary: no lock between jobs, so other programs read
// and write the file meanwhile; a read job sees the latest commit whole, and a
// write job runs under the exclusive lock and commits once at its end, or
// leaves nothing of itself when it throws.
//
// Jobs get a Session over the held library, so they call the program's
// operations (app/) as the command line does. An AppError a job throws comes
// back to the caller of run(); so does a library that cannot be had (failed,
// with the program's message).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "app/session.h"
#include "app/trackfields.h"
#include "library/heldlibrary.h"

class LibraryWorker {
public:
    struct Settings {
        std::string path;  // the library file
        int waitMilliseconds = defaultLibraryWaitMilliseconds;
    };

    enum class Access { read, write };

    explicit LibraryWorker(Settings settings);
    // Finishes the jobs queued, then closes the library on its thread.
    ~LibraryWorker();
    LibraryWorker(const LibraryWorker&) = delete;
    LibraryWorker& operator=(const LibraryWorker&) = delete;

    // Runs job on the library thread and waits for its result; rethrows what
    // it threw. After stop(), fails at once.
    ojson run(Access access, const std::function<ojson(Session&)>& job);

    // Refuses new jobs; the thread ends after those queued.
    void stop();

    const std::string& path() const { return settings_.path; }

private:
    void loop();

    Settings settings_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void(HeldLibrary&)>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};
