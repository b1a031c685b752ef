/*
 * Supplies the measurements and check texts that the benchmark's two sides share: memory figures
 * from /proc/self/status, file sizes and cleanup, and the profiler commands behind Stopwatch. No
 * state is kept between calls. A figure that cannot be read comes back as 0 and a profiler window
 * that cannot be opened as false, so neither stops a run.
 */
#include "bench/workload.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace bench {

const char* const stepNames[stepCount] = {
    "1 load names + tracks, commit",
    "2 10,000 track lookups",
    "3 1,000 albums by name",
    "4 200 x Genre.Name order by Title",
    "5 scan Title like '%abc%'",
    "6 order by Title limit 10",
    "7 1,000 durable updates",
    "8 delete 10% of tracks",
    "9 close, reopen, schema check",
    "10 compact (SQLite: VACUUM)",
};

namespace {

uint64_t statusField(const char* name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t len = std::strlen(name);
    while (std::getline(in, line)) {
        // The colon test keeps a name from matching a longer field that starts with it. For
        // "VmRSS:  2048 kB" the parse skips the blanks, stops at " kB" and returns 2048 * 1024 =
        // 2097152.
        if (line.compare(0, len, name) == 0 && line.size() > len && line[len] == ':') {
            return std::strtoull(line.c_str() + len + 1, nullptr, 10) * 1024;  // the field is in kB
        }
    }
    return 0;
}

}  // namespace

bool Stopwatch::profileWindow(int step, bool enable) {
    const char* fifo = std::getenv("AL_BENCH_PERF_FIFO");
    const char* wanted = std::getenv("AL_BENCH_PERF_STEP");
    if (fifo == nullptr || wanted == nullptr) return false;
    // Only enabling checks the step: stopProfile() passes 0 when it disables, and does so only
    // after an enable that was written.
    if (enable && std::atoi(wanted) != step) return false;
    FILE* f = std::fopen(fifo, "w");
    if (f == nullptr) return false;
    std::fputs(enable ? "enable\n" : "disable\n", f);
    // Closing flushes the command. Stopwatch's constructor gets here before it reads the clock, so
    // this work stays out of the measured time.
    std::fclose(f);
    return true;
}

uint64_t residentBytes() { return statusField("VmRSS"); }
uint64_t peakResidentBytes() { return statusField("VmHWM"); }

void resetPeakResident() {
    // Writing 5 to clear_refs resets the peak resident size to the current one.
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

uint64_t fileSize(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    return uint64_t(st.st_size);
}

void removeDatabaseFiles(const std::string& path) {
    // The results of unlink are ignored, so files that do not exist are passed over.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
}

std::string checkLoad(uint64_t genres, uint64_t albums, uint64_t artists, uint64_t playlists, uint64_t tracks,
                      uint64_t memberships) {
    return "genres " + std::to_string(genres) + ", albums " + std::to_string(albums) + ", artists " +
           std::to_string(artists) + ", playlists " + std::to_string(playlists) + ", tracks " +
           std::to_string(tracks) + ", playlist entries " + std::to_string(memberships);
}

std::string checkCountDigest(uint64_t count, uint64_t digest, const std::string& first) {
    char hex[24];
    // Sixteen digits and the ending null fit in 24 bytes. Zero padding keeps the width fixed: 255
    // becomes 00000000000000ff.
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest));
    return std::to_string(count) + " rows, digest " + hex + ", first \"" + first + "\"";
}

// Takes the running hash h and returns the next one, so rows chain into one digest. Both sides
// must feed rows and fields in the same order.
uint64_t trackDigest(uint64_t h, std::string_view title, std::string_view fileName, int64_t year, int64_t size,
                     int64_t playCount) {
    h = fnv(h, title);
    h = fnv(h, fileName);
    h = fnv(h, year);
    h = fnv(h, size);
    return fnv(h, playCount);
}

}  // namespace bench
