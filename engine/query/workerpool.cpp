/*
 * Runs jobs on threads that are kept and reused, with two semaphores in each worker: start_ hands
 * over a job and done_ reports its end. A worker leaves the idle list in submit and returns to it
 * in wait, so one caller holds it in between.
 */
#include "engine/query/workerpool.h"

class dbWorkerPool::dbWorker {
public:
    dbWorker() : thread_([this] { run(); }) {}
    ~dbWorker() {
        // The flag is cleared before the signal so that run sees it on waking and returns without
        // calling job_. The join must finish before the semaphores are destroyed.
        running_ = false;
        start_.signal();
        thread_.join();
    }
    dbWorker(const dbWorker&) = delete;
    dbWorker& operator=(const dbWorker&) = delete;

    void post(dbJob job, void* argument) {
        job_ = job;
        argument_ = argument;
        start_.signal();
    }
    void waitDone() { done_.wait(); }

private:
    void run() {
        for (;;) {
            start_.wait();
            if (!running_) return;
            job_(argument_);
            done_.signal();
        }
    }

    // Written before start_ is signalled and read after it is waited for, so
    // the semaphore orders them.
    dbJob job_ = nullptr;
    void* argument_ = nullptr;
    bool running_ = true;
    osSemaphore start_;
    osSemaphore done_;
    osThread thread_;  // last: starts after the members above exist
};

dbWorkerPool::~dbWorkerPool() {
    std::lock_guard<std::mutex> guard(lock_);
    idle_.clear();
    all_.clear();  // each worker stops and is joined
}

dbWorkerPool::dbWorker* dbWorkerPool::submit(dbJob job, void* argument) {
    dbWorker* w = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!idle_.empty()) {
            w = idle_.back();
            idle_.pop_back();
        } else {
            all_.push_back(std::make_unique<dbWorker>());
            w = all_.back().get();
        }
    }
    // Needs no lock, since the worker is off the idle list and no other submit can take it.
    w->post(job, argument);
    return w;
}

void dbWorkerPool::wait(dbWorker* worker) {
    // Waiting before taking the lock lets other threads submit while the job runs.
    worker->waitDone();
    std::lock_guard<std::mutex> guard(lock_);
    idle_.push_back(worker);
}

dbWorkerPool& dbWorkerPool::instance() {
    static dbWorkerPool pool;
    return pool;
}

size_t dbWorkerPool::workerCount() {
    std::lock_guard<std::mutex> guard(lock_);
    return all_.size();
}
