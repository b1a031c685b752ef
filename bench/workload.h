// The nine timed steps both sides run, and what each side reports.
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

constexpr int stepCount = 9;

// Row labels of the table, in step order.
extern const char* const stepNames[stepCount];

struct StepResult {
    double seconds = -1;  // negative: the step did not run on this side ("n/a")
    std::string check;    // empty when the step did not run
};

struct SideResult {
    StepResult steps[stepCount];
    uint64_t fileBytes = 0;  // database file size after the final close
    uint64_t peakBytes = 0;  // peak resident memory above the level when the side started
    std::string error;       // set when the side stopped early
};

class Stopwatch {
public:
    Stopwatch() : start_(std::chrono::steady_clock::now()) {}
    double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

private:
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

// Each side: runs the nine steps on a fresh file at path; fills result and
// returns false (with result.error set) when it could not finish.
bool runSqlite(const DataSet& data, const std::string& path, bool wal, SideResult& result);
bool runEngine(const DataSet& data, const std::string& path, SideResult& result);

}  // namespace bench
