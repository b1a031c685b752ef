// audiolib_bench: the same seeded music-library workload on the engine and on
// SQLite (rollback journal and WAL, both with synchronous=FULL), one table of
// step times, ratios, file sizes and peak memory.
//
// Each side runs in a child process of its own, so its peak memory is its own
// and a crash of one side cannot take the others' figures with it. The parent
// compares the check texts of every step across the sides and exits 1 when
// any differ or a side failed, so a fast wrong answer fails the run.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "bench/args.h"
#include "bench/datagen.h"
#include "bench/workload.h"

namespace {

using namespace bench;

// Settings filled in by parse and read by main. The defaults apply to whatever the command line
// leaves out: all three sides run, once each, and their files are removed afterwards.
struct Options {
    uint32_t n = 100000;
    uint64_t seed = 20240611;
    std::string dir = "bench-data";
    bool engine = true, sqlite = true, wal = true;
    bool keep = false;
    uint32_t rounds = 1;
};

void usage(FILE* out) {
    std::fputs(
        "usage: audiolib_bench [--n N] [--seed S] [--dir DIR] [--only engine,sqlite,wal] [--rounds R] [--keep]\n"
        "  Runs the same music-library workload of N tracks (default 100000) on the engine\n"
        "  and on SQLite, with database files in DIR (default ./bench-data; not tmpfs),\n"
        "  and prints step times with ratios SQLite time / engine time (above 1: engine faster).\n"
        "  --only   run only the named sides   --keep   leave the database files in DIR\n"
        "  --rounds run every side R times (sides taking turns) and show each step's best time\n"
        "  Exit status 1 when a side fails or the sides' results differ, 2 for bad arguments.\n",
        out);
}

// Walks the arguments from left to right, so a repeated option overrides its earlier value. False
// means a message has already gone to stderr and main should exit with 2. Help is the exception:
// it ends the process here with status 0.
bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        // Fetched before it is known whether the option takes a value, and null when the option is
        // the last argument. Branches that use it advance i once more, so the value is not then
        // read as an option itself.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        uint64_t v = 0;
        if (a == "--help" || a == "-h") {
            usage(stdout);
            std::exit(0);
        } else if (a == "--n") {
            if (!parseUnsigned(value, 20000000, v) || v < 20) {
                std::fprintf(stderr, "audiolib_bench: --n wants a number from 20 to 20000000\n");
                return false;
            }
            // The cast loses nothing, because the limit of 20000000 fits easily in 32 bits.
            o.n = uint32_t(v);
            i++;
        } else if (a == "--seed") {
            if (!parseUnsigned(value, UINT64_MAX, v)) {
                std::fprintf(stderr, "audiolib_bench: --seed wants a number\n");
                return false;
            }
            o.seed = v;
            i++;
        } else if (a == "--dir") {
            if (value == nullptr || *value == '\0') {
                std::fprintf(stderr, "audiolib_bench: --dir wants a folder\n");
                return false;
            }
            o.dir = value;
            i++;
        } else if (a == "--only") {
            if (value == nullptr) {
                std::fprintf(stderr, "audiolib_bench: --only wants engine, sqlite and/or wal\n");
                return false;
            }
            // Naming sides replaces the default of all three, so all are cleared first. For
            // example "--only engine,wal" ends with engine and wal true and sqlite false, and a
            // later --only starts over in the same way.
            o.engine = o.sqlite = o.wal = false;
            std::stringstream list(value);
            std::string side;
            while (std::getline(list, side, ',')) {
                if (side == "engine") o.engine = true;
                else if (side == "sqlite") o.sqlite = true;
                else if (side == "wal") o.wal = true;
                else {
                    std::fprintf(stderr, "audiolib_bench: unknown side \"%s\"\n", side.c_str());
                    return false;
                }
            }
            i++;
        } else if (a == "--rounds") {
            if (!parseUnsigned(value, 100, v) || v == 0) {
                std::fprintf(stderr, "audiolib_bench: --rounds wants a number from 1 to 100\n");
                return false;
            }
            o.rounds = uint32_t(v);
            i++;
        } else if (a == "--keep") {
            o.keep = true;
        } else {
            std::fprintf(stderr, "audiolib_bench: unknown argument \"%s\"\n", a.c_str());
            usage(stderr);
            return false;
        }
    }
    return true;
}

// --- Running a side in a child process -----------------------------------------

struct Side {
    // One contender: what to call it, where its database lives, how to run it and what came back.
    // In main the entries in sides gather the figures over the rounds, while a fresh Side takes
    // the result of a single child.
    const char* label;
    std::string file;
    // A plain function pointer, so the sides need one common signature. The three wrappers below
    // provide it, and two of them differ only in the WAL flag they pass to runSqlite.
    bool (*run)(const DataSet&, const std::string&, SideResult&);
    SideResult result;
    // Set once a child was started and waited for, even if it failed. It stays false when the pipe
    // or the fork could not be made, and the memory row then prints "n/a" instead of a zero.
    bool ran = false;
    bool ok = false;
};

bool runEngineSide(const DataSet& d, const std::string& p, SideResult& r) { return runEngine(d, p, r); }
bool runJournalSide(const DataSet& d, const std::string& p, SideResult& r) { return runSqlite(d, p, false, r); }
bool runWalSide(const DataSet& d, const std::string& p, SideResult& r) { return runSqlite(d, p, true, r); }

// Turns a result into text for the pipe, one record per line, with a letter and a tab in front.
// Step 1 taking 1.25 s becomes S, 0, 1.25 and its check text, separated by tabs. Whatever is added
// here needs a matching case in decode. Check, note and error texts have to stay on one line,
// since decode splits the text at newlines.
std::string encode(const SideResult& r) {
    std::string s;
    char line[64];
    for (int i = 0; i < stepCount; i++) {
        std::snprintf(line, sizeof line, "S\t%d\t%.9g\t", i, r.steps[i].seconds);
        // The check text goes last in the record because decode takes everything after the second
        // tab, so a tab inside the check does no harm.
        s += line + r.steps[i].check + "\n";
    }
    std::snprintf(line, sizeof line, "O\t%.9g\n", r.openSeconds);
    s += line;
    s += "L\t" + std::to_string(r.loadedBytes) + "\n";
    s += "F\t" + std::to_string(r.fileBytes) + "\n";
    s += "C\t" + std::to_string(r.compactedBytes) + "\n";
    s += "P\t" + std::to_string(r.peakBytes) + "\n";
    if (!r.note.empty()) s += "N\t" + r.note + "\n";
    if (!r.error.empty()) s += "E\t" + r.error + "\n";
    return s;
}

// The reverse of encode. Lines of another shape and unknown letters are passed over, and fields
// without a line keep the value they had, so text cut short by a dying child still yields the
// records that arrived.
void decode(const std::string& text, SideResult& r) {
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 2 || line[1] != '\t') continue;
        const std::string rest = line.substr(2);
        switch (line[0]) {
        case 'S': {
            // When the first tab is missing, t1 is npos and t1 + 1 wraps round to 0. The second
            // search then finds nothing either, and the test below rejects the line.
            const size_t t1 = rest.find('\t'), t2 = rest.find('\t', t1 + 1);
            if (t1 == std::string::npos || t2 == std::string::npos) break;
            const int i = std::atoi(rest.substr(0, t1).c_str());
            // The index came through the pipe as text, so it is checked before it selects an
            // element of steps.
            if (i < 0 || i >= stepCount) break;
            r.steps[i].seconds = std::strtod(rest.substr(t1 + 1, t2 - t1 - 1).c_str(), nullptr);
            r.steps[i].check = rest.substr(t2 + 1);
            break;
        }
        case 'O': r.openSeconds = std::strtod(rest.c_str(), nullptr); break;
        case 'L': r.loadedBytes = std::strtoull(rest.c_str(), nullptr, 10); break;
        case 'F': r.fileBytes = std::strtoull(rest.c_str(), nullptr, 10); break;
        case 'C': r.compactedBytes = std::strtoull(rest.c_str(), nullptr, 10); break;
        case 'P': r.peakBytes = std::strtoull(rest.c_str(), nullptr, 10); break;
        case 'N': r.note = rest; break;
        case 'E': r.error = rest; break;
        }
    }
}

// Forks, runs the side in the child and brings its result back as text through a pipe. The child
// starts with the finished data set in its memory, so nothing has to be generated again or passed
// to it. Failures end up in side.result.error, which decides side.ok at the end.
void runInChild(const DataSet& data, Side& side) {
    int fds[2];
    if (::pipe(fds) != 0) {
        side.result.error = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    // Output still buffered at the fork would exist in both processes and could be printed twice,
    // so all streams are emptied first.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        side.result.error = std::string("fork: ") + std::strerror(errno);
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    if (pid == 0) {
        ::close(fds[0]);
        // The child inherits the parent's memory, data set included. Its resident size at the
        // start is taken as the base and subtracted from the peak: a base of 300 MiB and a peak of
        // 420 MiB are reported as 120 MiB.
        resetPeakResident();
        const uint64_t base = residentBytes();
        SideResult r;
        const bool ok = side.run(data, side.file, r);
        const uint64_t peak = peakResidentBytes();
        // The figures are unsigned, so a peak below the base would wrap to a huge number; it is
        // reported as 0 instead.
        r.peakBytes = peak > base ? peak - base : 0;
        // Encoded whether or not the run succeeded, so the steps finished before a failure and the
        // error text reach the parent too.
        const std::string text = encode(r);
        size_t done = 0;
        // A write to a pipe may take only part of the text or be interrupted by a signal. The loop
        // carries on from done until all is written or a real error occurs.
        while (done < text.size()) {
            const ssize_t w = ::write(fds[1], text.data() + done, text.size() - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            done += size_t(w);
        }
        ::close(fds[1]);
        // _exit skips the exit handlers and the flushing of stdio, which belong to the parent's
        // copy of the process, so output of the child's own is flushed by hand.
        std::fflush(nullptr);
        ::_exit(ok ? 0 : 1);
    }
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    // Reads until end of file, which comes only when no process holds the write end any more; that
    // is why the parent closed its own copy first. Reading must also come before waitpid: a child
    // with more text than the pipe can hold would block in write while the parent waited for it to
    // exit.
    for (;;) {
        const ssize_t got = ::read(fds[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buf, size_t(got));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Decoded before the exit status is judged, because the messages below keep or extend the
    // error text the child sent.
    decode(text, side.result);
    side.ran = true;
    if (WIFSIGNALED(status)) {
        // A signal is reported even when the child sent an error of its own, which is then
        // appended after "after:". A plain non-zero exit status is used only when there is no
        // better text.
        side.result.error = "killed by signal " + std::to_string(WTERMSIG(status)) +
                            (side.result.error.empty() ? "" : " after: " + side.result.error);
    } else if (WEXITSTATUS(status) != 0 && side.result.error.empty()) {
        side.result.error = "exit status " + std::to_string(WEXITSTATUS(status));
    }
    side.ok = side.result.error.empty();
}

// --- The environment --------------------------------------------------------------

bool onDisk(const std::string& dir, std::string& why) {
    // True when dir lies on a file system that is not held in memory. On false, why receives the
    // reason, either the statfs error or the in-memory finding, and main prints it.
    struct statfs fs;
    if (::statfs(dir.c_str(), &fs) != 0) {
        why = std::strerror(errno);
        return false;
    }
    constexpr long tmpfsMagic = 0x01021994, ramfsMagic = 0x858458f6;
    if (long(fs.f_type) == tmpfsMagic || long(fs.f_type) == ramfsMagic) {
        why = "it is in memory (tmpfs/ramfs); durable commits would not reach a disk";
        return false;
    }
    return true;
}

// Mean time of one 8 KiB write followed by fdatasync on a file in dir: the
// cost a durable commit is made of. Negative when it could not be measured.
double flushCost(const std::string& dir) {
    // The probe file is created, written and removed inside dir, so that the figure belongs to the
    // same file system as the databases.
    const std::string path = dir + "/flush-probe";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return -1;
    alignas(4096) static char page[8192];
    std::memset(page, 0x5A, sizeof page);
    const int rounds = 100;
    bool ok = true;
    Stopwatch w;
    for (int i = 0; i < rounds && ok; i++) {
        // The offset cycles through eight slots, 0 to 57344, so the file stops growing at 64 KiB
        // after the first eight rounds and later rounds overwrite. A short write or a failed sync
        // ends the loop, and the function then returns -1, not a mean over too few rounds.
        ok = ::pwrite(fd, page, sizeof page, off_t(i % 8) * 8192) == ssize_t(sizeof page) && ::fdatasync(fd) == 0;
    }
    const double t = w.seconds() / rounds;
    ::close(fd);
    ::unlink(path.c_str());
    return ok ? t : -1;
}

// --- The table ----------------------------------------------------------------------

std::string timeText(double s) {
    // Picks the unit by size: 0.0042 s gives "4.200 ms", 2.5 s gives "2500.0 ms" and 12.5 s gives
    // "12.50 s". A negative time marks a step that was not run.
    char b[32];
    if (s < 0) return "n/a";
    if (s < 0.01) std::snprintf(b, sizeof b, "%.3f ms", s * 1e3);
    else if (s < 10) std::snprintf(b, sizeof b, "%.1f ms", s * 1e3);
    else std::snprintf(b, sizeof b, "%.2f s", s);
    return b;
}

// SQLite time over engine time: 3.0 s against 1.5 s gives "2.00". A step missing on either side
// gives "n/a", and an engine time of zero is caught before the division.
std::string ratioText(double sqlite, double engine) {
    if (sqlite < 0 || engine < 0) return "n/a";
    if (engine <= 0) return "inf";
    char b[32];
    std::snprintf(b, sizeof b, "%.2f", sqlite / engine);
    return b;
}

std::string mib(uint64_t bytes, bool ran) {
    if (!ran) return "n/a";
    char b[32];
    std::snprintf(b, sizeof b, "%.1f MiB", double(bytes) / (1024.0 * 1024.0));
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) return 2;
    // Remembered so that a folder made by this run can be removed again if it turns out to be
    // unsuitable, while one that was there before is left alone. mkdir makes a single level, so
    // the parent folder has to exist.
    const bool made = ::mkdir(o.dir.c_str(), 0755) == 0;
    if (!made && errno != EEXIST) {
        std::fprintf(stderr, "audiolib_bench: cannot make %s: %s\n", o.dir.c_str(), std::strerror(errno));
        return 2;
    }
    std::string why;
    if (!onDisk(o.dir, why)) {
        if (made) ::rmdir(o.dir.c_str());
        std::fprintf(stderr, "audiolib_bench: %s cannot hold the databases: %s\n", o.dir.c_str(), why.c_str());
        return 2;
    }

    std::fprintf(stderr, "audiolib_bench: making %u tracks from seed %llu ...\n", o.n,
                 static_cast<unsigned long long>(o.seed));
    Stopwatch gen;
    // Built once in the parent, before any fork, so the sides work on the very same tracks and
    // queries and the time to make them is in none of their figures.
    const DataSet data(o.seed, o.n);
    const double genSeconds = gen.seconds();
    const double flush = flushCost(o.dir);

    // The engine goes first when it is selected, which makes it the usual reference in the
    // comparison below. The list must not grow after this point, because reference and engine
    // later point at its elements.
    std::vector<Side> sides;
    if (o.engine) sides.push_back({"engine", o.dir + "/engine.db", &runEngineSide, {}});
    if (o.sqlite) sides.push_back({"SQLite journal", o.dir + "/sqlite-journal.db", &runJournalSide, {}});
    if (o.wal) sides.push_back({"SQLite WAL", o.dir + "/sqlite-wal.db", &runWalSide, {}});
    // Rounds take turns between the sides, so a slow spell of the disk falls on
    // all of them; each step keeps its best time. Every round must report the
    // same results as the first.
    std::vector<std::string> mismatches;
    for (uint32_t round = 0; round < o.rounds; round++) {
        for (Side& s : sides) {
            std::fprintf(stderr, "audiolib_bench: running %s (round %u of %u) ...\n", s.label, round + 1, o.rounds);
            // A fresh Side for every run, so values of an earlier round cannot pass for results of
            // this one when a child fails early.
            Side one{s.label, s.file, s.run, {}};
            runInChild(data, one);
            if (!o.keep) removeDatabaseFiles(s.file);
            // The first round is taken over whole and later rounds are merged into it. File sizes
            // and the note are not merged, so the table shows those of round 1.
            if (round == 0) {
                s.result = one.result;
                s.ran = one.ran;
                s.ok = one.ok;
                continue;
            }
            // One failed round marks the side as failed for good, and the first error text seen is
            // the one kept.
            s.ok = s.ok && one.ok;
            if (!one.ok && s.result.error.empty()) s.result.error = one.result.error;
            for (int i = 0; i < stepCount; i++) {
                StepResult& best = s.result.steps[i];
                const StepResult& r = one.result.steps[i];
                if (r.check != best.check) {
                    mismatches.push_back(std::string("step ") + stepNames[i] + ", " + s.label + " round " +
                                         std::to_string(round + 1) + ":\n    " + r.check + "\n    round 1: " +
                                         best.check);
                }
                // A negative time means the step did not run, so it never counts as the best.
                // Rounds of 2.0, 1.6 and 1.9 s leave 1.6.
                if (r.seconds >= 0 && (best.seconds < 0 || r.seconds < best.seconds)) best.seconds = r.seconds;
            }
            if (one.result.openSeconds >= 0 && one.result.openSeconds < s.result.openSeconds)
                s.result.openSeconds = one.result.openSeconds;
            // Memory keeps its worst round where times keep their best: peaks of 80 and 95 MiB are
            // shown as 95.
            s.result.peakBytes = std::max(s.result.peakBytes, one.result.peakBytes);
        }
    }

    // Every side that ran a step must report what the first side that ran it
    // reported. A step is compared only between sides that ran every step
    // before it, since each step reads what the earlier ones left.
    std::vector<std::string> notCompared;
    for (int i = 0; i < stepCount; i++) {
        const Side* reference = nullptr;
        for (const Side& s : sides) {
            const StepResult& r = s.result.steps[i];
            if (r.seconds < 0) continue;
            bool complete = true;
            // Looks for a gap before step i. If a side ran steps 1 to 3 and 5 but not 4, its step
            // 5 is listed as not compared, since its database may be in another state than that of
            // the other sides.
            for (int k = 0; k < i; k++) complete = complete && s.result.steps[k].seconds >= 0;
            if (!complete) {
                notCompared.push_back(std::string(s.label) + " step " + std::to_string(i + 1));
                continue;
            }
            // The first side with a complete run up to here sets the reference, and the others are
            // held against it. With a single side there is nothing to compare, so no mismatch can
            // arise in this loop.
            if (reference == nullptr) {
                reference = &s;
            } else if (r.check != reference->result.steps[i].check) {
                mismatches.push_back(std::string("step ") + stepNames[i] + ":\n    " + reference->label + ": " +
                                     reference->result.steps[i].check + "\n    " + s.label + ": " + r.check);
            }
        }
    }

    std::printf("audiolib_bench: %u tracks, seed %llu, data digest %016llx (made in %.2f s), best of %u round%s\n", o.n,
                static_cast<unsigned long long>(o.seed), static_cast<unsigned long long>(data.digest()), genSeconds, o.rounds,
                o.rounds == 1 ? "" : "s");
    if (flush >= 0) std::printf("files in %s; one 8 KiB write + fdatasync there: %.3f ms\n", o.dir.c_str(), flush * 1e3);
    std::printf("ratio = SQLite time / engine time (above 1: the engine is faster)\n\n");

    // Stays null when the engine was not selected. The ratio columns and the file size comparison
    // then disappear, as both need the engine's figures.
    const Side* engine = nullptr;
    for (const Side& s : sides)
        if (std::strcmp(s.label, "engine") == 0) engine = &s;
    // The widths of 36, 14 and 7 characters are repeated in all rows below and have to change
    // together, or the columns no longer line up.
    std::printf("%-36s", "step");
    for (const Side& s : sides) {
        std::printf(" %14s", s.label);
        if (engine && &s != engine) std::printf(" %7s", "ratio");
    }
    std::printf("\n");
    for (int i = 0; i < stepCount; i++) {
        std::printf("%-36s", stepNames[i]);
        for (const Side& s : sides) {
            std::printf(" %14s", timeText(s.result.steps[i].seconds).c_str());
            if (engine && &s != engine)
                std::printf(" %7s",
                            ratioText(s.result.steps[i].seconds, engine->result.steps[i].seconds).c_str());
        }
        std::printf("\n");
    }
    std::printf("%-36s", "  of which the reopen alone");
    for (const Side& s : sides) {
        std::printf(" %14s", timeText(s.result.openSeconds).c_str());
        if (engine && &s != engine) std::printf(" %7s", ratioText(s.result.openSeconds, engine->result.openSeconds).c_str());
    }
    std::printf("\n");
    std::printf("%-36s", "file size after the load");
    for (const Side& s : sides) {
        // A size of 0 stands for a size that was never recorded, as after a failure before that
        // point, and is shown as "n/a". The empty text in the ratio column only keeps the next
        // side's column in place.
        std::printf(" %14s", mib(s.result.loadedBytes, s.ran && s.result.loadedBytes != 0).c_str());
        if (engine && &s != engine) std::printf(" %7s", "");
    }
    std::printf("\n");
    std::printf("%-36s", "file size after close");
    for (const Side& s : sides) {
        std::printf(" %14s", mib(s.result.fileBytes, s.ran && s.result.fileBytes != 0).c_str());
        if (engine && &s != engine) std::printf(" %7s", "");
    }
    std::printf("\n%-36s", "file size after compaction");
    for (const Side& s : sides) {
        std::printf(" %14s", mib(s.result.compactedBytes, s.ran && s.result.compactedBytes != 0).c_str());
        if (engine && &s != engine) std::printf(" %7s", "");
    }
    std::printf("\n%-36s", "peak memory above the data set");
    for (const Side& s : sides) {
        std::printf(" %14s", mib(s.result.peakBytes, s.ran).c_str());
        if (engine && &s != engine) std::printf(" %7s", "");
    }
    std::printf("\n\n");

    for (const Side& s : sides) {
        // Index 6 is step 7, which makes one transaction per update, so updates divided by seconds
        // is the commit rate: 1000 updates in 4 s are 250 commits/s. Steps that did not run have a
        // negative time and are left out.
        const double t = s.result.steps[6].seconds;
        if (t > 0)
            std::printf("%s: %.0f durable commits/s (step 7)\n", s.label, double(data.work.updates.size()) / t);
    }
    // Here the engine is the numerator, the other way round from the time ratios: 150 MiB against
    // 100 MiB prints 1.50, and below 1 the engine's file is the smaller one. A compacted size
    // missing on the SQLite side prints as 0.00 to avoid dividing by zero.
    if (engine && engine->result.fileBytes != 0) {
        for (const Side& s : sides)
            if (&s != engine && s.result.fileBytes != 0)
                std::printf("file size engine / %s: %.2f (after compaction: %.2f)\n", s.label,
                            double(engine->result.fileBytes) / double(s.result.fileBytes),
                            s.result.compactedBytes != 0
                                ? double(engine->result.compactedBytes) / double(s.result.compactedBytes)
                                : 0.0);
    }

    for (const Side& s : sides)
        if (!s.result.note.empty()) std::printf("%s: %s\n", s.label, s.result.note.c_str());
    // Measured again so it can be held against the figure from the start; a large difference means
    // the disk changed speed during the run and the step times deserve less weight.
    const double flushAfter = flushCost(o.dir);
    if (flushAfter >= 0) std::printf("one 8 KiB write + fdatasync after the run: %.3f ms\n", flushAfter * 1e3);

    // A failed side or a differing result sets the exit status to 1. Steps that were not compared
    // are listed but do not fail the run by themselves.
    bool failed = false;
    for (const Side& s : sides) {
        if (!s.ok) {
            std::printf("FAILED: %s: %s\n", s.label, s.result.error.c_str());
            failed = true;
        }
    }
    for (const std::string& m : mismatches) {
        std::printf("RESULTS DIFFER, %s\n", m.c_str());
        failed = true;
    }
    for (const std::string& m : notCompared)
        std::printf("not compared: %s (an earlier step did not run on that side)\n", m.c_str());
    if (!failed) std::printf("every compared step's results agree across the sides\n");
    return failed ? 1 : 0;
}
