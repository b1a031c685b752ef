// The ten timed steps both sides run, and what each side reports.
//
// A side runs every step on its own database file and records, per step, the
// wall time (steady clock, seconds) and a check text computed from what the
// step read or left behind. Both sides compute the check texts the same way
// from data-level values (never from oids or row ids), so equal texts mean
// equal results; the program compares them and fails the run on a mismatch.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "bench/datagen.h"

namespace bench {

constexpr int stepCount = 10;

// Row labels of the table, in step order.
extern const char* const stepNames[stepCount];

struct StepResult {
    double seconds = -1;  // negative: the step did not run on this side ("n/a")
    std::string check;    // empty when the step did not run
};

struct SideResult {
    StepResult steps[stepCount];
    double openSeconds = -1;   // the open of step 9 alone (with its schema check)
    uint64_t loadedBytes = 0;  // database file size after the load (step 1)
    uint64_t fileBytes = 0;    // database file size after the close of step 9
    uint64_t compactedBytes = 0;  // database file size after the compaction (step 10) and its close
    uint64_t peakBytes = 0;  // peak resident memory above the level when the side started
    std::string note;        // one line of side-specific figures, or empty
    std::string error;       // set when the side stopped early
};

// Wall time on the steady clock. A stopwatch made for step k (1 to 9) also
// opens the profiler window of that step, if one was asked for, and closes it
// at the first seconds().
class Stopwatch {
public:
    Stopwatch() : start_(std::chrono::steady_clock::now()) {}
    explicit Stopwatch(int step) : profiling_(profileWindow(step, true)), start_(std::chrono::steady_clock::now()) {}
    ~Stopwatch() { stopProfile(); }
    Stopwatch(const Stopwatch&) = delete;
    Stopwatch& operator=(const Stopwatch&) = delete;
    double seconds() {
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        stopProfile();
        return s;
    }

    // With AL_BENCH_PERF_FIFO naming the control fifo of `perf record
    // --control=fifo:FIFO -D -1` and AL_BENCH_PERF_STEP a step number, writes
    // "enable" to the fifo when that step starts and "disable" when it ends, so
    // the profile holds that step alone. Returns whether it wrote.
    static bool profileWindow(int step, bool enable);

private:
    void stopProfile() {
        if (profiling_) profileWindow(0, false);
        profiling_ = false;
    }
    bool profiling_ = false;
    std::chrono::steady_clock::time_point start_;
};

// Resident memory of this process, from /proc/self/status (0 where unknown).
uint64_t residentBytes();
uint64_t peakResidentBytes();
// Lowers the peak to the current resident size, so a later peak measures
// only what was allocated from now on.
void resetPeakResident();

uint64_t fileSize(const std::string& path);
// Removes path and the companion files a database may leave beside it.
void removeDatabaseFiles(const std::string& path);

// The check texts, shared by both sides.
std::string checkLoad(uint64_t genres, uint64_t albums, uint64_t artists, uint64_t playlists, uint64_t tracks,
                      uint64_t memberships);
std::string checkCountDigest(uint64_t count, uint64_t digest, const std::string& first);

// The record fields that the checks of lookups digest.
uint64_t trackDigest(uint64_t h, std::string_view title, std::string_view fileName, int64_t year, int64_t size,
                     int64_t playCount);

// Each side: runs the ten steps on a fresh file at path; fills result and
// returns false (with result.error set) when it could not finish.
bool runSqlite(const DataSet& data, const std::string& path, bool wal, SideResult& result);
bool runEngine(const DataSet& data, const std::string& path, SideResult& result);

}  // namespace bench
