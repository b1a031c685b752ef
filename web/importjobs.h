// Imports of a folder on the server's machine, run as jobs whose progress a
// page polls. Each job runs on a thread of its own that hands the import to
// the library thread (one write, one commit at its end); a poll reads the
// job's counters and never waits for the library.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/trackfields.h"
#include "web/libraryworker.h"

class ImportJobs {
public:
    explicit ImportJobs(LibraryWorker& worker) : worker_(worker) {}
    // Waits for the jobs still running.
    ~ImportJobs();
    ImportJobs(const ImportJobs&) = delete;
    ImportJobs& operator=(const ImportJobs&) = delete;

    // Starts importing folder (and the folders below when recursive); returns
    // the job's number.
    int start(const std::string& folder, bool recursive);
    // {"id", "folder", "state": "running"|"done"|"failed", "candidates",
    // "done", "leftOut", and at the end "error" or "imported" with the
    // library's counts}; null for no such job.
    ojson status(int id);

private:
    struct Job {
        int id = 0;
        std::string folder;
        std::string state = "running";
        long candidates = -1;  // not known yet
        long done = 0;     // candidate files imported or left out so far
        long leftOut = 0;  // files and folders left out
        ojson result;
    };

    LibraryWorker& worker_;
    std::mutex mutex_;
    std::map<int, std::shared_ptr<Job>> jobs_;
    std::vector<std::thread> threads_;
    int next_ = 1;
};
