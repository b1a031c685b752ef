/*
 * Imports folders in the background and keeps a record of each run for polling. start() files a
 * Job and launches a thread, which waits in LibraryWorker::run while the import's callbacks raise
 * the Job's counters. mutex_ guards the map and the Jobs' changing fields, so status() can copy
 * them while an import runs.
 */
#include "web/importjobs.h"

#include "app/importing.h"
#include "web/errors.h"

ImportJobs::~ImportJobs() {
    for (std::thread& t : threads_) t.join();
}

int ImportJobs::start(const std::string& folder, bool recursive) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto job = std::make_shared<Job>();
    job->id = next_++;
    job->folder = folder;
    jobs_[job->id] = job;
    // The thread holds its own copies of folder and the Job pointer, since start() may return
    // before the import ends.
    threads_.emplace_back([this, job, folder, recursive] {
        ImportEvents events;
        events.started = [&](long candidates) {
            std::lock_guard<std::mutex> g(mutex_);
            job->candidates = candidates;
        };
        events.done = [&] {
            std::lock_guard<std::mutex> g(mutex_);
            job->done += 1;
        };
        events.leftOut = [&](const LeftOut&) {
            std::lock_guard<std::mutex> g(mutex_);
            job->leftOut += 1;
        };
        ojson result;
        std::string state = "done";
        try {
            result = worker_.run(LibraryWorker::Access::write, [&](Session& s) {
                ImportOptions options;
                options.recursive = recursive;
                const ImportSummary sum = importPaths(s, {folder}, options, events);
                return ojson{{"imported", sum.imported},
                             {"tracks", sum.tracks},
                             {"albums", sum.albums},
                             {"artists", sum.artists},
                             {"genres", sum.genres}};
            });
        } catch (...) {
            // An exception leaving a thread's function would end the program, so a failure is
            // stored in the Job.
            state = "failed";
            result = {{"error", currentErrorReply().body["error"]}};
        }
        // State and result change under one lock, so no poll sees "done" without the counts.
        std::lock_guard<std::mutex> g(mutex_);
        job->state = state;
        job->result = std::move(result);
    });
    return job->id;
}

ojson ImportJobs::status(int id) {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto it = jobs_.find(id);
    if (it == jobs_.end()) return nullptr;
    const Job& j = *it->second;
    ojson o{{"id", j.id}, {"folder", j.folder}, {"state", j.state}, {"candidates", j.candidates},
            {"done", j.done}, {"leftOut", j.leftOut}};
    // result stays null until the job ends.
    if (j.result.is_object()) {
        for (const auto& [k, v] : j.result.items()) o[k] = v;
    }
    return o;
}
