// audiolib_cli_bench: the program's commands as a user meets them, each a fresh
// process, beside the sqlite3 shell on the same data.
//
// The seeded data set of audiolib_bench is written once as JSON lines (what
// `audiolib load` takes) and as SQL (the same rows as INSERTs in one
// transaction, on a schema with one index per indexed field), loaded into both
// files, and then every row runs its audiolib command and its sqlite3 command
// in turn, A B A B, after one warm-up each. A run is timed from spawn to reap
// on the steady clock; its peak resident memory is the system's accounting of
// the reaped child. The table shows the medians, the median of the pair-by-pair
// ratios audiolib / sqlite3 (above 1: audiolib slower) and the output lines of
// each side's last run, so a row that printed nothing shows.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/args.h"
#include "bench/datagen.h"
#include "bench/workload.h"

namespace {

using namespace bench;

// What the command line can set. The runs value counts the timed pairs of the ordinary rows,
// loadRuns those of the load row; the warm-up comes on top of both.
struct Options {
    uint32_t n = 100000;
    uint64_t seed = 20240611;
    std::string dir = "bench-data";
    std::string audiolib = "audiolib";
    std::string sqlite3 = "sqlite3";
    uint32_t runs = 7;
    uint32_t loadRuns = 3;
    std::set<std::string> only;  // row keys; empty: every row
};

void usage(FILE* out) {
    std::fputs(
        "usage: audiolib_cli_bench --audiolib PATH [--sqlite3 PATH] [--n N] [--seed S] [--dir DIR]\n"
        "                          [--runs R] [--load-runs R] [--only ROW,...]\n"
        "  Times audiolib commands and the same work in the sqlite3 shell, each run a fresh\n"
        "  process, on N generated tracks (default 100000) in DIR (default ./bench-data).\n"
        "  --runs R       counted runs of each command (default 7; 3 for the load)\n"
        "  --only ROW,... rows by key: load stats genre like folder file show albums export check start\n",
        out);
}

// Reads options that each take the next argument as their value. At the end of the line value is
// null, which the checks below turn into a message and a false result.
bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        uint64_t v = 0;
        // Reports a bad value and steps i past it, so each option must call this exactly once; a
        // second call would skip an argument.
        auto want = [&](bool ok, const char* what) {
            if (!ok) std::fprintf(stderr, "audiolib_cli_bench: %s wants %s\n", a.c_str(), what);
            i++;
            return ok;
        };
        if (a == "--help" || a == "-h") {
            usage(stdout);
            // Leaving here is possible without cleanup because main parses before it starts the
            // launcher process.
            std::exit(0);
        } else if (a == "--n") {
            // The lower bound is tested only after parsing has succeeded, as v is still 0
            // otherwise.
            if (!want(parseUnsigned(value, 20000000, v) && v >= 20, "a number from 20 to 20000000")) return false;
            o.n = uint32_t(v);
        } else if (a == "--seed") {
            if (!want(parseUnsigned(value, UINT64_MAX, v), "a number")) return false;
            o.seed = v;
        } else if (a == "--runs" || a == "--load-runs") {
            if (!want(parseUnsigned(value, 100, v) && v > 0, "a number from 1 to 100")) return false;
            (a == "--runs" ? o.runs : o.loadRuns) = uint32_t(v);
        } else if (a == "--dir" || a == "--audiolib" || a == "--sqlite3") {
            if (!want(value != nullptr && *value != '\0', "a path")) return false;
            (a == "--dir" ? o.dir : a == "--audiolib" ? o.audiolib : o.sqlite3) = value;
        } else if (a == "--only") {
            if (!want(value != nullptr, "row keys")) return false;
            // "genre,like" gives the two keys genre and like. An empty text gives no key at all,
            // so the set stays empty and every row runs.
            std::stringstream list(value);
            std::string key;
            while (std::getline(list, key, ',')) o.only.insert(key);
        } else {
            std::fprintf(stderr, "audiolib_cli_bench: unknown argument \"%s\"\n", a.c_str());
            usage(stderr);
            return false;
        }
    }
    return true;
}

// --- The two forms of the data set ----------------------------------------------------

std::string jsonString(const char* s) {
    // Escapes the quote and the backslash and copies everything else as it stands, so the text
    // must hold no control characters. The text a"b becomes "a\"b".
    std::string r = "\"";
    for (; *s; ++s) {
        if (*s == '"' || *s == '\\') r += '\\';
        r += *s;
    }
    return r + "\"";
}

// Doubles single quotes, the SQL way to escape them: O'Hara becomes 'O''Hara'. The audiolib
// filters for folder and file use the same quoting.
std::string sqlString(const char* s) {
    std::string r = "'";
    for (; *s; ++s) {
        if (*s == '\'') r += '\'';
        r += *s;
    }
    return r + "'";
}

// The JSON line of a track as `export` writes it, without the Id `load` ignores.
std::string jsonLine(const DataSet& d, const Track& t) {
    // Only Artist opens without a comma; num and text put one in front of each further field, so
    // fields can be added or moved without care for separators.
    std::string s = "{\"Artist\":" + jsonString(d.text(d.artists[t.artist])) +
                    ",\"Album\":" + jsonString(d.text(d.albums[t.album])) +
                    ",\"Genre\":" + jsonString(d.text(d.genres[t.genre]));
    auto num = [&](const char* key, int32_t v) { s += std::string(",\"") + key + "\":" + std::to_string(v); };
    auto text = [&](const char* key, uint32_t at) { s += std::string(",\"") + key + "\":" + jsonString(d.text(at)); };
    num("Year", t.Year);
    text("Comments", t.Comments);
    text("Copyright", t.Copyright);
    text("Title", t.Title);
    text("URL", t.URL);
    num("Track", t.TrackNo);
    text("EncodedBy", t.EncodedBy);
    text("Composer", t.Composer);
    text("OriginalArtist", t.OriginalArtist);
    text("FolderName", t.FolderName);
    text("FileName", t.FileName);
    num("AudioType", t.AudioType);
    num("Frequency", t.Frequency);
    num("Bitrate", t.Bitrate);
    num("Duration", t.Duration);
    num("Size", t.Size);
    num("Samples", t.Samples);
    num("Channels", t.Channels);
    num("BitsPerSample", t.BitsPerSample);
    num("FormatTag", t.FormatTag);
    text("FormatString", t.FormatString);
    // The data set has no values for these three; sqlTrack ends its row with the same three zeros,
    // so both files hold equal data.
    num("Rating", 0);
    num("Protected", 0);
    num("PlayCount", 0);
    s += ",\"PlayList\":[";
    for (uint32_t k = 0; k < t.playlistCount; k++) {
        s += (k ? "," : "") + jsonString(d.text(d.playlists[t.playlists[k]]));
    }
    return s + "]}\n";
}

// The order of the columns in tblDetail is binding: sqlTrack inserts without a column list, so a
// column added or moved here must be added or moved there too.
const char* const schemaSql = R"(CREATE TABLE tblAlbum(id INTEGER PRIMARY KEY, Name TEXT NOT NULL);
CREATE INDEX tblAlbum_Name ON tblAlbum(Name);
CREATE TABLE tblArtist(id INTEGER PRIMARY KEY, Name TEXT NOT NULL);
CREATE INDEX tblArtist_Name ON tblArtist(Name);
CREATE TABLE tblGenre(id INTEGER PRIMARY KEY, Name TEXT NOT NULL);
CREATE INDEX tblGenre_Name ON tblGenre(Name);
CREATE TABLE tblPlayList(id INTEGER PRIMARY KEY, Name TEXT NOT NULL);
CREATE INDEX tblPlayList_Name ON tblPlayList(Name);
CREATE TABLE tblDetail(id INTEGER PRIMARY KEY,
  Album INTEGER, Artist INTEGER, Genre INTEGER, Year INTEGER, Comments TEXT, Copyright TEXT, Title TEXT,
  URL TEXT, Track INTEGER, EncodedBy TEXT, Composer TEXT, OriginalArtist TEXT, FolderName TEXT, FileName TEXT,
  AudioType INTEGER, Frequency INTEGER, Bitrate INTEGER, Duration INTEGER, Size INTEGER, Samples INTEGER,
  Channels INTEGER, BitsPerSample INTEGER, FormatTag INTEGER, FormatString TEXT, Rating INTEGER,
  Protected INTEGER, PlayCount INTEGER);
CREATE INDEX tblDetail_Album ON tblDetail(Album);
CREATE INDEX tblDetail_Artist ON tblDetail(Artist);
CREATE INDEX tblDetail_Genre ON tblDetail(Genre);
CREATE INDEX tblDetail_AudioType ON tblDetail(AudioType);
CREATE INDEX tblDetail_FolderName ON tblDetail(FolderName);
CREATE INDEX tblDetail_FileName ON tblDetail(FileName);
CREATE TABLE tblDetailPlayList(Detail INTEGER NOT NULL, Position INTEGER NOT NULL, PlayList INTEGER NOT NULL,
  PRIMARY KEY(Detail, Position)) WITHOUT ROWID;
)";

// The statements of one track: the row, with the ids of its names looked up
// by name as `load` looks them up, and its playlist rows. The names themselves
// are inserted once, ahead of the tracks (the cheaper form for SQLite).
std::string sqlTrack(const DataSet& d, const Track& t) {
    std::string s;
    // Yields a subquery instead of a number, so the name's row must already be in its table;
    // writeData writes the names first for that reason.
    auto ref = [&](const char* table, uint32_t name) {
        return std::string("(SELECT id FROM ") + table + " WHERE Name=" + sqlString(d.text(name)) + ")";
    };
    // A NULL id lets SQLite assign the next one. In a new file the first track gets 1, the second
    // 2, and so on, which main relies on to find its target row.
    s += "INSERT INTO tblDetail VALUES(NULL," + ref("tblAlbum", d.albums[t.album]) + "," +
         ref("tblArtist", d.artists[t.artist]) + "," + ref("tblGenre", d.genres[t.genre]) + "," +
         std::to_string(t.Year) + "," + sqlString(d.text(t.Comments)) + "," + sqlString(d.text(t.Copyright)) + "," +
         sqlString(d.text(t.Title)) + "," + sqlString(d.text(t.URL)) + "," + std::to_string(t.TrackNo) + "," +
         sqlString(d.text(t.EncodedBy)) + "," + sqlString(d.text(t.Composer)) + "," +
         sqlString(d.text(t.OriginalArtist)) + "," + sqlString(d.text(t.FolderName)) + "," +
         sqlString(d.text(t.FileName)) + "," + std::to_string(t.AudioType) + "," + std::to_string(t.Frequency) +
         "," + std::to_string(t.Bitrate) + "," + std::to_string(t.Duration) + "," + std::to_string(t.Size) + "," +
         std::to_string(t.Samples) + "," + std::to_string(t.Channels) + "," + std::to_string(t.BitsPerSample) +
         "," + std::to_string(t.FormatTag) + "," + sqlString(d.text(t.FormatString)) + ",0,0,0);\n";
    for (uint32_t k = 0; k < t.playlistCount; k++) {
        // Inserts into a WITHOUT ROWID table leave last_insert_rowid() unchanged, so the second
        // and later playlist rows still get the id of the track and not that of the playlist row
        // before them.
        s += "INSERT INTO tblDetailPlayList VALUES(last_insert_rowid()," + std::to_string(k) + "," +
             ref("tblPlayList", d.playlists[t.playlists[k]]) + ");\n";
    }
    return s;
}

// What the rows ask for, taken from the data set before it is dropped.
struct Targets {
    // Copies, not pointers into the data set, so they stay valid after writeData returns and the
    // data set is gone.
    std::string genre, folder, file, pattern;
    uint32_t trackIndex = 0;  // the track of file, in load order
};

// Writes both forms; the twelve first genres are folded into the first, so the
// genre query sorts a popular genre's share of the tracks (about 8%).
Targets writeData(const Options& o, const std::string& jsonPath, const std::string& sqlPath) {
    DataSet data(o.seed, o.n);
    for (Track& t : data.tracks) {
        // Done before either form is written, so the JSON lines and the SQL agree on the folded
        // genre.
        if (t.genre < 12) t.genre = 0;
    }
    std::ofstream json(jsonPath), sql(sqlPath);
    sql << schemaSql << "BEGIN;\n";
    // Only the names some track uses, in order of first use, as `load` makes them.
    std::vector<std::pair<const char*, uint32_t>> names;
    // The table is part of the key, so equal text numbers used for an artist and an album stay
    // separate. It is compared by address, which works because each table's literal stands in a
    // single use() call.
    std::set<std::pair<const char*, uint32_t>> seen;
    auto use = [&](const char* table, uint32_t name) {
        if (seen.insert({table, name}).second) names.push_back({table, name});
    };
    for (const Track& t : data.tracks) {
        use("tblArtist", data.artists[t.artist]);
        use("tblAlbum", data.albums[t.album]);
        use("tblGenre", data.genres[t.genre]);
        for (uint32_t k = 0; k < t.playlistCount; k++) use("tblPlayList", data.playlists[t.playlists[k]]);
    }
    // Names go ahead of the tracks because the subqueries of sqlTrack look them up.
    for (const auto& [table, name] : names) {
        sql << "INSERT INTO " << table << "(Name) VALUES(" << sqlString(data.text(name)) << ");\n";
    }
    for (const Track& t : data.tracks) {
        json << jsonLine(data, t);
        sql << sqlTrack(data, t);
    }
    sql << "COMMIT;\n";
    if (!json || !sql) throw std::runtime_error("cannot write the data files in " + o.dir);
    Targets r;
    // A track from the middle of the load: with n = 100000 it is index 50000, which is row 50001
    // in the SQLite file.
    r.trackIndex = o.n / 2;
    const Track& t = data.tracks[r.trackIndex];
    // Index 0 is the genre that the others were folded into, so the genre row asks for the
    // enlarged one.
    r.genre = data.text(data.genres[0]);
    r.folder = data.text(t.FolderName);
    r.file = data.text(t.FileName);
    r.pattern = data.work.scanPattern;
    return r;
}

// --- Running a command ------------------------------------------------------------------

struct Run {
    // Sent through the pipe as raw bytes between two processes of the same program, so it must
    // stay a plain struct without pointers or strings. The status is the exit code, or 128 plus
    // the signal number.
    double seconds = 0;
    long peakKiB = 0;
    int status = 0;
};

// The system's peak-memory figure of a child counts what its process held
// before exec, and a forked child holds its parent's anonymous memory: so runs
// are started by a launcher forked first thing, while this program is still
// small, never by the program that holds the data set.
class Launcher {
public:
    // Forks the launcher; call before anything large is allocated.
    void start() {
        // Two one-way pipes, one for requests and one for replies. Each process closes the ends it
        // does not use; if the launcher kept its copy of the request's write end, it would never
        // see end of file, and the destructor would wait forever.
        int request[2], reply[2];
        if (::pipe(request) != 0 || ::pipe(reply) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::close(request[1]);
            ::close(reply[0]);
            // Returns when the request pipe is closed. The _exit after it skips static destructors
            // and the flushing of stdio buffers, which belong to the parent.
            serve(request[0], reply[1]);
            ::_exit(0);
        }
        ::close(request[0]);
        ::close(reply[1]);
        to_ = request[1];
        from_ = reply[0];
    }
    // Closing the request pipe ends the launcher's loop, so the wait has to come after it. Without
    // a successful start() the members are still -1 and nothing happens.
    ~Launcher() {
        if (to_ >= 0) ::close(to_);
        if (from_ >= 0) ::close(from_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }

    // Runs argv with stdin from input (or /dev/null), stdout to output and
    // stderr to errors, timed from fork to reap.
    Run run(const std::vector<std::string>& argv, const std::string& input, const std::string& output,
            const std::string& errors) {
        // A request is a 32-bit length and then texts that each end in a zero byte: input, output,
        // errors, program, arguments. An empty input is a lone zero byte, so the positions of the
        // others hold.
        std::string message;
        for (const std::string* field : {&input, &output, &errors}) message += *field + '\0';
        for (const std::string& a : argv) message += a + '\0';
        const uint32_t size = uint32_t(message.size());
        if (!writeAll(to_, &size, sizeof size) || !writeAll(to_, message.data(), size)) {
            throw std::runtime_error("the launcher is gone");
        }
        Run r;
        char error[256] = {};
        if (!readAll(from_, &r, sizeof r) || !readAll(from_, error, sizeof error)) {
            throw std::runtime_error("the launcher is gone");
        }
        // An error text means that the command could not be started at all. A command that ran and
        // failed comes back as a normal Run with a nonzero status, which runChecked judges.
        if (error[0] != '\0') throw std::runtime_error(error);
        return r;
    }

private:
    // A pipe may take fewer bytes than offered, so the loop goes on from where the last write
    // stopped; a write interrupted by a signal is repeated.
    static bool writeAll(int fd, const void* data, size_t size) {
        const char* p = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t n = ::write(fd, p, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            p += n;
            size -= size_t(n);
        }
        return true;
    }
    // End of file counts as failure even in the middle of a block. In serve that is the normal
    // end; in run it means the launcher has exited.
    static bool readAll(int fd, void* data, size_t size) {
        char* p = static_cast<char*>(data);
        while (size > 0) {
            const ssize_t n = ::read(fd, p, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            p += n;
            size -= size_t(n);
        }
        return true;
    }

    // The launcher's loop: nothing here allocates more than one request.
    static void serve(int in, int out) {
        uint32_t size = 0;
        std::vector<char> message;
        while (readAll(in, &size, sizeof size)) {
            // The extra zero byte keeps strlen below inside the buffer whatever the last text
            // holds. The pointers in fields lead into this buffer and are valid until the next
            // request.
            message.assign(size + 1, '\0');
            if (!readAll(in, message.data(), size)) return;
            std::vector<char*> fields;
            // Steps from text to text by length plus one: with an empty input and the output "o",
            // the fields start at 0, 1 and 3.
            for (size_t at = 0; at < size; at += std::strlen(message.data() + at) + 1) {
                fields.push_back(message.data() + at);
            }
            char error[256] = {};
            Run r;
            // Three paths and at least a program name are needed; the slice below would leave
            // args[0] null with fewer.
            if (fields.size() < 4) {
                std::snprintf(error, sizeof error, "bad request");
            } else {
                // The argument list is built before the clock starts, so its cost is not part of
                // the measured time. The closing null is what execvp requires.
                std::vector<char*> args(fields.begin() + 3, fields.end());
                args.push_back(nullptr);
                const auto begin = std::chrono::steady_clock::now();
                const pid_t pid = ::fork();
                if (pid == 0) {
                    const int fd0 = ::open(fields[0][0] ? fields[0] : "/dev/null", O_RDONLY);
                    const int fd1 = ::open(fields[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
                    const int fd2 = ::open(fields[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
                    // Status 126 means a file could not be opened and 127 that the program could
                    // not be started. The parent turns 127 into an error text and passes 126 on as
                    // an ordinary status.
                    if (fd0 < 0 || fd1 < 0 || fd2 < 0) ::_exit(126);
                    ::dup2(fd0, 0);
                    ::dup2(fd1, 1);
                    ::dup2(fd2, 2);
                    ::execvp(args[0], args.data());
                    ::_exit(127);
                }
                struct rusage usage {};
                int status = 0;
                if (pid < 0) {
                    std::snprintf(error, sizeof error, "fork: %s", std::strerror(errno));
                } else {
                    // wait4 gives the resource use of this one child. The getrusage total for
                    // children would report the largest peak of all runs so far, hiding every
                    // smaller one that follows.
                    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
                    }
                    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
                    // Linux states this figure in KiB.
                    r.peakKiB = usage.ru_maxrss;
                    // An exit code of 1 stays 1; a child ended by signal 11 gives 139, so a crash
                    // is never taken for success.
                    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                    if (r.status == 127) std::snprintf(error, sizeof error, "cannot start %s", args[0]);
                }
            }
            // Both blocks are sent even when there was an error, because run() reads a reply of
            // fixed size.
            if (!writeAll(out, &r, sizeof r) || !writeAll(out, error, sizeof error)) return;
        }
    }

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
};

// Being global, it outlives main's locals and is destroyed at exit, which stops the child process.
// It is usable once main has called start().
Launcher launcher;

Run runOnce(const std::vector<std::string>& argv, const std::string& input, const std::string& output,
            const std::string& errors) {
    return launcher.run(argv, input, output, errors);
}

// A file that cannot be opened gives an empty text, not an error.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Counts newline characters, so a last line without one is not included.
long lineCount(const std::string& path) {
    const std::string text = readFile(path);
    return long(std::count(text.begin(), text.end(), '\n'));
}

// One side of a row. A program name without a slash is searched for on PATH, as execvp does.
struct Command {
    std::vector<std::string> argv;
    std::string input;         // file for standard input, or ""
    std::string removeBefore;  // a database file made anew by each run, or ""
};

struct Row {
    std::string key, label;
    Command ours, theirs;
};

// The ratio is kept on its own because it cannot be worked out from the two medians beside it.
struct Figures {
    double ours = 0, theirs = 0, ratio = 0;
    long oursKiB = 0, theirsKiB = 0;
    long oursLines = 0, theirsLines = 0;
};

// Takes a copy, since sorting would upset the caller's order. The list must not be empty, which
// holds because parse demands at least one run. {3, 1, 2} gives 2, and {1, 2, 3, 4} gives 2.5.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

Run runChecked(const Command& c, const std::string& work, const char* side) {
    if (!c.removeBefore.empty()) {
        // SQLite keeps journal, write-ahead log and shared-memory files beside the database. They
        // go with it, as a leftover journal could otherwise be applied to the new file. Files that
        // do not exist are no matter here.
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((c.removeBefore + suffix).c_str());
    }
    // Each run of a side overwrites the same two files, so the errors quoted below are this run's
    // own, and measure finds the last run's output.
    const std::string out = work + "/out-" + side, err = work + "/err-" + side;
    const Run r = runOnce(c.argv, c.input, out, err);
    if (r.status != 0) {
        throw std::runtime_error(std::string(side) + " command " + c.argv[0] + " ... " + c.argv.back() +
                                 " ended with status " + std::to_string(r.status) + ": " + readFile(err));
    }
    return r;
}

// The two warm-up runs are not counted; they bring programs and data into the system's file cache.
// Taking the sides in turn lets a slow spell of the machine touch both.
Figures measure(const Row& row, uint32_t runs, const std::string& work) {
    runChecked(row.ours, work, "audiolib");
    runChecked(row.theirs, work, "sqlite3");
    std::vector<double> a, b, ratios;
    std::vector<double> aKiB, bKiB;
    for (uint32_t i = 0; i < runs; i++) {
        const Run x = runChecked(row.ours, work, "audiolib");
        const Run y = runChecked(row.theirs, work, "sqlite3");
        a.push_back(x.seconds);
        b.push_back(y.seconds);
        // Pairing matters: times 2, 4, 3 against 1, 4, 1 give ratios 2, 1, 3 with median 2, while
        // the medians 3 and 1 would give 3.
        ratios.push_back(x.seconds / y.seconds);
        aKiB.push_back(double(x.peakKiB));
        bKiB.push_back(double(y.peakKiB));
    }
    Figures f;
    f.ours = median(a);
    f.theirs = median(b);
    f.ratio = median(ratios);
    f.oursKiB = long(median(aKiB));
    f.theirsKiB = long(median(bKiB));
    f.oursLines = lineCount(work + "/out-audiolib");
    f.theirsLines = lineCount(work + "/out-sqlite3");
    return f;
}

std::string ms(double s) {
    char b[32];
    // The same test picks the format and the scale, so the two must change together: 0.0123 prints
    // as "12.3 ms" and 1.5 as "1.50 s".
    std::snprintf(b, sizeof b, s < 1 ? "%.1f ms" : "%.2f s", s < 1 ? s * 1e3 : s);
    return b;
}

std::string mib(long kib) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f MiB", double(kib) / 1024.0);
    return b;
}

// The audiolib Id of the track that has that file name.
std::string trackId(const Options& o, const std::string& db, const std::string& file, const std::string& work) {
    // Asks the program itself for the Id, so its file must be loaded already.
    const Run r = runOnce({o.audiolib, "--db", db, "--json", "tracks", "FileName = '" + file + "'"}, "",
                          work + "/out-id", work + "/err-id");
    const std::string text = readFile(work + "/out-id");
    const size_t at = text.find("\"Id\":");
    if (r.status != 0 || at == std::string::npos) throw std::runtime_error("cannot find the track of " + file);
    // Skips the five characters of "Id": and reads up to the first non-digit, so "Id":42,"Artist"
    // gives 42.
    return std::to_string(std::atol(text.c_str() + at + 5));
}

}  // namespace

// Returns 2 for bad arguments and 1 when anything throws: a file that cannot be written, a command
// that fails or a lost launcher.
int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) return 2;
    try {
        // Has to precede writeData, which holds the whole data set in memory; a launcher forked
        // after that would raise the peak figure of its children.
        launcher.start();
        if (::mkdir(o.dir.c_str(), 0755) != 0 && errno != EEXIST) {
            throw std::runtime_error("cannot make " + o.dir + ": " + std::strerror(errno));
        }
        const std::string jsonPath = o.dir + "/tracks.jsonl", sqlPath = o.dir + "/tracks.sql";
        const std::string ours = o.dir + "/cli.db", theirs = o.dir + "/cli.sqlite";
        std::fprintf(stderr, "audiolib_cli_bench: writing %u tracks from seed %llu ...\n", o.n,
                     static_cast<unsigned long long>(o.seed));
        const Targets t = writeData(o, jsonPath, sqlPath);

        const auto wanted = [&](const std::string& key) { return o.only.empty() || o.only.count(key) != 0; };
        // Puts the program and its database option ahead of the command: {"stats"} becomes
        // audiolib --db DIR/cli.db stats.
        const auto A = [&](std::vector<std::string> args) {
            args.insert(args.begin(), {o.audiolib, "--db", ours});
            return Command{args, "", ""};
        };
        // Flags such as -json go before the file name, and the SQL goes last, so the shell runs it
        // and exits instead of reading standard input.
        const auto B = [&](const std::string& sql, std::vector<std::string> flags = {}) {
            std::vector<std::string> args{o.sqlite3};
            args.insert(args.end(), flags.begin(), flags.end());
            args.push_back(theirs);
            args.push_back(sql);
            return Command{args, "", ""};
        };
        // The columns `tracks` prints: Id, Artist, Album, Title, Year, m:ss, path.
        const std::string listing =
            "SELECT d.id, ar.Name, al.Name, d.Title, d.Year, printf('%d:%02d', d.Duration / 60000, "
            "d.Duration / 1000 % 60), d.FolderName || '/' || d.FileName FROM tblDetail d "
            "LEFT JOIN tblArtist ar ON ar.id = d.Artist LEFT JOIN tblAlbum al ON al.id = d.Album ";
        // Matches the fields of an exported track. The left joins keep a track whose name has no
        // row, and the subquery gathers its playlists into one JSON array so that a track stays
        // one result row.
        const std::string everyField =
            "SELECT d.id AS Id, ar.Name AS Artist, al.Name AS Album, g.Name AS Genre, d.Year, d.Comments, "
            "d.Copyright, d.Title, d.URL, d.Track, d.EncodedBy, d.Composer, d.OriginalArtist, d.FolderName, "
            "d.FileName, d.AudioType, d.Frequency, d.Bitrate, d.Duration, d.Size, d.Samples, d.Channels, "
            "d.BitsPerSample, d.FormatTag, d.FormatString, d.Rating, d.Protected, d.PlayCount, "
            "(SELECT json_group_array(p.Name) FROM tblDetailPlayList x JOIN tblPlayList p ON p.id = x.PlayList "
            "WHERE x.Detail = d.id) AS PlayList FROM tblDetail d LEFT JOIN tblArtist ar ON ar.id = d.Artist "
            "LEFT JOIN tblAlbum al ON al.id = d.Album LEFT JOIN tblGenre g ON g.id = d.Genre ";

        std::vector<Row> rows;
        Row load{"load", "load of " + std::to_string(o.n) + " JSON lines / the INSERTs in one transaction",
                 A({"load", jsonPath}), Command{{o.sqlite3, theirs}, sqlPath, theirs}};
        // A() leaves this empty, as the other rows read the loaded file. The load has to start
        // from nothing on every run, or it would add the tracks to those already there.
        load.ours.removeBefore = ours;
        // The load always runs once, so the other rows have their files.
        std::fprintf(stderr, "audiolib_cli_bench: loading both files ...\n");
        runChecked(load.ours, o.dir, "audiolib");
        runChecked(load.theirs, o.dir, "sqlite3");
        const std::string id = trackId(o, ours, t.file, o.dir);
        // SQLite numbers the tracks from 1 in load order, so the target's id is its index plus
        // one; the Id on the audiolib side is looked up instead.
        const std::string rowid = std::to_string(t.trackIndex + 1);

        rows.push_back({"stats", "stats (counts, total duration)", A({"stats"}),
                        B("SELECT (SELECT count(*) FROM tblDetail), (SELECT count(*) FROM tblAlbum), "
                          "(SELECT count(*) FROM tblArtist), (SELECT count(*) FROM tblGenre), "
                          "(SELECT count(*) FROM tblPlayList), (SELECT sum(Duration) FROM tblDetail);")});
        rows.push_back({"genre", "tracks \"Genre.Name = '" + t.genre + "' order by Title limit 20\"",
                        A({"tracks", "Genre.Name = '" + t.genre + "' order by Title limit 20"}),
                        B(listing + "JOIN tblGenre g ON g.id = d.Genre WHERE g.Name = '" + t.genre +
                          "' ORDER BY d.Title LIMIT 20;")});
        rows.push_back({"like", "tracks \"Title like '" + t.pattern + "'\"",
                        A({"tracks", "Title like '" + t.pattern + "'"}),
                        B("PRAGMA case_sensitive_like = ON; " + listing + "WHERE d.Title LIKE '" + t.pattern + "';")});
        rows.push_back({"folder", "tracks \"FolderName = '...'\" (one album's folder)",
                        A({"tracks", "FolderName = " + sqlString(t.folder.c_str())}),
                        B(listing + "WHERE d.FolderName = " + sqlString(t.folder.c_str()) + ";")});
        rows.push_back({"file", "tracks \"FileName = '...'\"", A({"tracks", "FileName = " + sqlString(t.file.c_str())}),
                        B(listing + "WHERE d.FileName = " + sqlString(t.file.c_str()) + ";")});
        rows.push_back({"show", "show ID", A({"show", id}), B(everyField + "WHERE d.id = " + rowid + ";", {"-line"})});
        rows.push_back({"albums", "albums (every album)", A({"albums"}), B("SELECT id, Name FROM tblAlbum;")});
        rows.push_back({"export", "export (every track) / every field as JSON", A({"export"}),
                        B(everyField + ";", {"-json"})});
        rows.push_back({"check", "check / PRAGMA integrity_check", A({"check"}), B("PRAGMA integrity_check;")});
        // Neither side gets a database here, so the row shows what starting the process costs
        // within every other row.
        rows.push_back({"start", "process start: --version / -version", Command{{o.audiolib, "--version"}, "", ""},
                        Command{{o.sqlite3, "-version"}, "", ""}});

        std::printf("| command | audiolib | sqlite3 | ratio | peak RSS audiolib | peak RSS sqlite3 | lines |\n"
                    "|---|---|---|---|---|---|---|\n");
        // Flushed here and after each row, so that the table grows while the measurements run even
        // when the output goes to a file or a pipe.
        std::fflush(stdout);
        auto print = [](const Row& row, const Figures& f) {
            std::printf("| %s | %s | %s | %.2f | %s | %s | %ld / %ld |\n", row.label.c_str(), ms(f.ours).c_str(),
                        ms(f.theirs).c_str(), f.ratio, mib(f.oursKiB).c_str(), mib(f.theirsKiB).c_str(), f.oursLines,
                        f.theirsLines);
            std::fflush(stdout);
        };
        for (const Row& row : rows) {
            if (wanted(row.key)) print(row, measure(row, o.runs, o.dir));
        }
        // Last, as it makes the files anew (and leaves them as the first load did).
        if (wanted("load")) print(load, measure(load, o.loadRuns, o.dir));
        std::printf("\n%u tracks, medians of %u runs (%u for the load) after one warm-up, sides in turn; "
                    "ratio: median of audiolib / sqlite3 pair by pair; files %s: %llu bytes, %s: %llu bytes\n",
                    o.n, o.runs, o.loadRuns, ours.c_str(), static_cast<unsigned long long>(fileSize(ours)),
                    theirs.c_str(), static_cast<unsigned long long>(fileSize(theirs)));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "audiolib_cli_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
