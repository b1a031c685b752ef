// dbWorkerPool: threads that run jobs for the parallel scan.
//
// submit hands a job to an idle worker (creating one when none is idle) and
// returns it; wait blocks until that worker's job has run and puts the worker
// back on the idle list. Every submitted worker must be waited for exactly
// once. The destructor stops and joins every idle worker; workers must not be
// busy then.
//
// A job must not throw: the parallel scan catches everything inside its jobs.
// Threads: submit and wait may be called from any thread; the pool's lock
// guards only the idle list.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/sync.h"

class dbWorkerPool {
public:
    typedef void (*dbJob)(void* argument);
    class dbWorker;

    dbWorkerPool() = default;
    ~dbWorkerPool();
    dbWorkerPool(const dbWorkerPool&) = delete;
    dbWorkerPool& operator=(const dbWorkerPool&) = delete;

    dbWorker* submit(dbJob job, void* argument);
    void wait(dbWorker* worker);

    // The process-wide pool of the parallel scan.
    static dbWorkerPool& instance();
    // Workers created so far (idle or busy), for tests.
    size_t workerCount();

private:
    std::mutex lock_;
    std::vector<dbWorker*> idle_;
    std::vector<std::unique_ptr<dbWorker>> all_;
};
