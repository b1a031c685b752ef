// audiolib_import_bench: how fast a folder tree of real audio files is
// imported, and where the time goes.
//
// It encodes a handful of small distinct files (wav, mp3 with ID3v1 and with
// ID3v2, mp2, Ogg Vorbis with and without comments, wma), copies them under
// varied names into a tree of artist and album folders, and imports the tree
// into a fresh library with InsertFromFolder, twice: first into the empty
// library, then again, so that every file replaces its own track. The mp3
// copies with an ID3v1 tag get a title, artist, album and genre of their own
// (the tag is the last 128 bytes of the file), so the name lookups of the
// import find and create many records, as a real collection makes them.
//
// The media component is wrapped in a decorator that times every call made to
// it; the rest of an import pass is the library and the engine, less the
// directory listing, which is timed apart by listing the tree once more.
// Files are read from the system's cache (they were just written): the figures
// are those of the import, not of the disk.
//
// Then the program's import (importPaths, as `audiolib import -r --jobs N`
// runs it) takes the same tree into a new library file for 1, 2, 4 and 8
// jobs, a few runs each, the median kept. The library's thread is the one
// that calls importPaths: its processor time against the run's wall time is
// its share; near 100 % it is the limit, and more workers cannot help.
//
// Last, the tree imported once more with 8 jobs into a library that holds it:
// read in full (import --force, every file read again into its own track)
// against `audiolib update` with nothing changed (no file opened), each a
// whole open-walk-commit, median of the runs.
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/importing.h"
#include "app/updating.h"
#include "app/session.h"
#include "library/audiolibrary.h"
#include "mediatag/taglibreader.h"
#include "platform/dirlist.h"
#include "platform/text.h"
#include "testing/audio_fixtures.h"
#include "testing/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using testing_support::AudioKind;
using testing_support::AudioRecipe;
using testing_support::Id3Tags;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Time spent inside the media component, in nanoseconds, and the calls made.
struct MediaTime {
    int64_t nanoseconds = 0;
    int64_t calls = 0;
};

// Forwards every call to the real component and adds its time to the totals.
class TimingReader : public IMediaTagReader {
    // Defined ahead of its callers: they deduce their types from it.
    template <class F>
    auto timed(F&& f) const {
        struct Stop {
            MediaTime& t;
            Clock::time_point start = Clock::now();
            ~Stop() {
                t.nanoseconds += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
                t.calls++;
            }
        } stop{t_};
        return f();
    }

public:
    explicit TimingReader(MediaTime& totals) : t_(totals), r_(makeTagLibReader()) {}

    void LoadFile(const std::u16string& n) override { timed([&] { r_->LoadFile(n); }); }
    bool IsSupportedFile(const std::u16string& n) override { return timed([&] { return r_->IsSupportedFile(n); }); }
    int32_t GetFrequency() const override { return timed([&] { return r_->GetFrequency(); }); }
    int32_t GetBitrate() const override { return timed([&] { return r_->GetBitrate(); }); }
    int32_t GetDuration() const override { return timed([&] { return r_->GetDuration(); }); }
    int32_t GetSize() const override { return timed([&] { return r_->GetSize(); }); }
    int32_t GetSamples() const override { return timed([&] { return r_->GetSamples(); }); }
    int32_t GetChannels() const override { return timed([&] { return r_->GetChannels(); }); }
    int32_t GetBitsPerSample() const override { return timed([&] { return r_->GetBitsPerSample(); }); }
    int32_t GetFormatTag() const override { return timed([&] { return r_->GetFormatTag(); }); }
    std::u16string GetFormatString() const override { return timed([&] { return r_->GetFormatString(); }); }
    int16_t GetAudioType() const override { return timed([&] { return r_->GetAudioType(); }); }
    void Configure(int32_t v) override { timed([&] { r_->Configure(v); }); }
    std::u16string GetAlbum() const override { return timed([&] { return r_->GetAlbum(); }); }
    std::u16string GetArtist() const override { return timed([&] { return r_->GetArtist(); }); }
    std::u16string GetComments() const override { return timed([&] { return r_->GetComments(); }); }
    std::u16string GetCopyright() const override { return timed([&] { return r_->GetCopyright(); }); }
    int16_t GetGenreNumber() const override { return timed([&] { return r_->GetGenreNumber(); }); }
    std::u16string GetTitle() const override { return timed([&] { return r_->GetTitle(); }); }
    int32_t GetYear() const override { return timed([&] { return r_->GetYear(); }); }
    std::u16string GetURL() const override { return timed([&] { return r_->GetURL(); }); }
    int16_t GetTrackNumber() const override { return timed([&] { return r_->GetTrackNumber(); }); }
    std::u16string GetEncodedBy() const override { return timed([&] { return r_->GetEncodedBy(); }); }
    std::u16string GetComposer() const override { return timed([&] { return r_->GetComposer(); }); }
    std::u16string GetOriginalArtist() const override { return timed([&] { return r_->GetOriginalArtist(); }); }

private:
    MediaTime& t_;
    std::unique_ptr<IMediaTagReader> r_;
};

struct Options {
    uint32_t files = 20000;
    int runs = 3;  // runs of each job count
    std::string dir;  // empty: a temporary folder
    bool keep = false;
};

void usage(FILE* out) {
    std::fputs(
        "usage: audiolib_import_bench [--files N] [--runs R] [--dir DIR] [--keep]\n"
        "  Generates a folder tree of N small audio files (default 20000) in DIR (default a new\n"
        "  temporary folder), imports it twice into a fresh library there and prints files per\n"
        "  second and the share of the time spent in the media component and in the engine;\n"
        "  then imports it as `audiolib import -r --jobs J` does for J = 1, 2, 4, 8, R runs each\n"
        "  (default 3) into a new library, and prints the median files per second and the share\n"
        "  of the wall time the library's thread spent on a processor; then, into a library that\n"
        "  holds the tree, a re-import that reads every file against an update with nothing changed.\n"
        "  --keep   leave the tree and the library file in DIR (needs --dir)\n"
        "  Exit status 1 when an import does not take every file, 2 for bad arguments.\n",
        out);
}

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--help" || a == "-h") {
            usage(stdout);
            std::exit(0);
        } else if (a == "--files" && value != nullptr) {
            char* end = nullptr;
            errno = 0;
            const unsigned long v = std::strtoul(value, &end, 10);
            if (errno != 0 || *end != '\0' || *value == '-' || v < 1 || v > 1000000) {
                std::fprintf(stderr, "audiolib_import_bench: --files wants a number from 1 to 1000000\n");
                return false;
            }
            o.files = uint32_t(v);
            i++;
        } else if (a == "--runs" && value != nullptr) {
            o.runs = std::atoi(value);
            if (o.runs < 1 || o.runs > 100) {
                std::fprintf(stderr, "audiolib_import_bench: --runs wants a number from 1 to 100\n");
                return false;
            }
            i++;
        } else if (a == "--dir" && value != nullptr) {
            o.dir = value;
            i++;
        } else if (a == "--keep") {
            o.keep = true;
        } else {
            std::fprintf(stderr, "audiolib_import_bench: unknown argument %s\n", a.c_str());
            return false;
        }
    }
    if (o.keep && o.dir.empty()) {
        std::fprintf(stderr, "audiolib_import_bench: --keep wants --dir\n");
        return false;
    }
    return true;
}

std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path);
}

// Puts text into an ID3v1 field of width bytes, padded with NULs.
void putField(std::string& file, size_t tagStart, size_t offset, size_t width, const std::string& text) {
    for (size_t i = 0; i < width; i++) file[tagStart + offset + i] = i < text.size() ? text[i] : '\0';
}

// The distinct files. Every other file of the tree is a copy of the mp3 with
// an ID3v1 tag, given a tag of its own; the rest take the others in turn.
struct Sources {
    std::string id3v1;
    std::vector<std::pair<const char*, std::string>> others;  // extension, bytes
};

Sources makeSources(const std::string& scratch) {
    auto make = [&](const char* name, AudioRecipe a) {
        const std::string path = scratch + "/" + name;
        testing_support::makeAudioFile(path, a);
        return readBytes(path);
    };
    auto audioOf = [](AudioKind kind, int rate, int channels) {
        AudioRecipe a;
        a.kind = kind;
        a.sampleRate = rate;
        a.channels = channels;
        a.seconds = 0.1;
        return a;
    };
    AudioRecipe v1 = audioOf(AudioKind::mp3, 44100, 2);
    v1.id3 = Id3Tags::v1;
    v1.tags.title = "x";
    v1.tags.artist = "x";
    v1.tags.album = "x";
    v1.tags.year = 1999;
    v1.tags.track = 1;
    v1.tags.genre = "Rock";
    AudioRecipe v2 = audioOf(AudioKind::mp3, 44100, 2);
    v2.tags.title = "A Song With Its Own ID3v2 Tag";
    v2.tags.artist = "The Tagged Band";
    v2.tags.album = "Second Version";
    v2.tags.genre = "Jazz";
    v2.tags.composer = "Somebody";
    v2.tags.year = 2011;
    AudioRecipe wav = audioOf(AudioKind::wav, 22050, 1);
    wav.tags.title = "Field Recording";
    wav.tags.artist = "Nobody";
    AudioRecipe ogg = audioOf(AudioKind::ogg, 44100, 2);
    ogg.bitrate = 96;
    ogg.tags = v2.tags;
    ogg.tags.album = "Vorbis Sessions";
    AudioRecipe wma = audioOf(AudioKind::wma, 44100, 2);
    wma.bitrate = 64;
    wma.tags = v2.tags;
    wma.tags.album = "Windows Sessions";

    Sources s;
    s.id3v1 = make("v1.mp3", v1);
    if (s.id3v1.size() < 128 || s.id3v1.compare(s.id3v1.size() - 128, 3, "TAG") != 0) {
        throw std::runtime_error("the ID3v1 mp3 has no tag at its end");
    }
    s.others.emplace_back(".mp3", make("v2.mp3", v2));
    s.others.emplace_back(".wav", make("w.wav", wav));
    s.others.emplace_back(".mp2", make("m.mp2", audioOf(AudioKind::mp2, 44100, 2)));
    s.others.emplace_back(".ogg", make("t.ogg", ogg));
    s.others.emplace_back(".ogg", make("b.ogg", audioOf(AudioKind::ogg, 44100, 1)));
    s.others.emplace_back(".wma", make("t.wma", wma));
    return s;
}

// root/Artist NNN/Album N/NN Track.ext, ten tracks an album, four albums an artist.
uint64_t makeTree(const std::string& root, const Sources& sources, uint32_t files) {
    uint64_t bytes = 0;
    std::filesystem::create_directories(root);
    for (uint32_t i = 0; i < files; i++) {
        const uint32_t artist = i / 40, album = i / 10 % 4, track = i % 10 + 1;
        char folder[64], name[64];
        std::snprintf(folder, sizeof folder, "/Artist %03u/Album %u", artist, album);
        const bool own = i % 2 == 0;
        const auto& other = sources.others[i / 2 % sources.others.size()];
        std::snprintf(name, sizeof name, "/%02u Track%s", track, own ? ".mp3" : other.first);
        std::filesystem::create_directories(root + folder);
        std::string copy = own ? sources.id3v1 : other.second;
        if (own) {
            const size_t tag = copy.size() - 128;
            putField(copy, tag, 3, 30, "Track " + std::to_string(i));
            putField(copy, tag, 33, 30, "Artist " + std::to_string(artist));
            putField(copy, tag, 63, 30, "Album " + std::to_string(artist) + "." + std::to_string(album));
            copy[tag + 126] = char(track);  // ID3v1.1: the comment's last byte is the track
            copy[tag + 127] = char(i % 148);
        }
        writeBytes(root + folder + name, copy);
        bytes += copy.size();
    }
    return bytes;
}

// Lists the tree the way the folder import does: five extension patterns and
// the sub-folder listing in every folder.
uint64_t listTree(const std::string& folder) {
    uint64_t entries = 0;
    for (const char* pattern : {"*.wav", "*.mp3", "*.mp2", "*.ogg", "*.wma"}) {
        entries += osListDirectory(folder, pattern).size();
    }
    for (const osDirEntry& e : osListDirectory(folder, "*.*")) {
        if (e.isDirectory) entries += listTree(folder + "/" + e.name);
    }
    return entries;
}

struct Pass {
    int32_t imported = 0;
    double seconds = 0;        // InsertFromFolder
    double commitSeconds = 0;  // DBCommit after it
    MediaTime media;
    int32_t tracks = 0;        // tracks in the library after the commit
};

void report(const char* what, const Pass& p, double listSeconds) {
    const double media = p.media.nanoseconds / 1e9;
    const double engine = std::max(0.0, p.seconds - media - listSeconds);
    std::printf("%-34s %8.3f s  %8.0f files/s   media %5.1f %%  engine %5.1f %%  listing %4.1f %%"
                "   commit %.3f s\n",
                what, p.seconds, p.imported / p.seconds, 100 * media / p.seconds, 100 * engine / p.seconds,
                100 * listSeconds / p.seconds, p.commitSeconds);
}

// Processor time of the calling thread, in seconds.
double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + t.tv_nsec / 1e9;
}

struct JobsRun {
    double seconds = 0;
    double threadShare = 0;  // the library's thread's processor time over the wall time
    long imported = 0;
};

// One whole import of root into a new library file db, committed, with jobs workers.
JobsRun importWithJobs(const std::string& root, const std::string& db, int jobs) {
    std::filesystem::remove(db);
    JobsRun r;
    const Clock::time_point start = Clock::now();
    const double cpu = threadSeconds();
    {
        Session s(db, LibraryAccess::add);
        ImportOptions options;
        options.recursive = true;
        options.jobs = jobs;
        r.imported = importPaths(s, {root}, options).imported;
    }
    r.seconds = secondsSince(start);
    r.threadShare = (threadSeconds() - cpu) / r.seconds;
    std::filesystem::remove(db);
    return r;
}

template <class T, class Key>
T medianBy(std::vector<T> v, Key key) {
    std::sort(v.begin(), v.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
    return v[v.size() / 2];
}

// The program's import for 1, 2, 4 and 8 jobs; false when a run does not take every file.
bool reportJobs(const std::string& root, const std::string& db, uint32_t files, int runs) {
    std::printf("program's import (importPaths -r, committed), median of %d runs, %u cores:\n", runs,
                std::thread::hardware_concurrency());
    std::printf("  %4s %9s %11s %10s %14s\n", "jobs", "seconds", "files/s", "vs 1 job", "library thread");
    double one = 0;
    bool complete = true;
    for (int jobs : {1, 2, 4, 8}) {
        std::vector<JobsRun> all;
        for (int i = 0; i < runs; i++) all.push_back(importWithJobs(root, db, jobs));
        for (const JobsRun& r : all) complete = complete && r.imported == long(files);
        const JobsRun m = medianBy(all, [](const JobsRun& r) { return r.seconds; });
        const double rate = files / m.seconds;
        if (jobs == 1) one = rate;
        std::printf("  %4d %9.3f %11.0f %9.2fx %13.1f %%\n", jobs, m.seconds, rate, rate / one,
                    100 * m.threadShare);
    }
    return complete;
}

// A full re-read of root against an update of it, in a library that holds it.
bool reportUpdate(const std::string& root, const std::string& db, uint32_t files, int runs) {
    std::filesystem::remove(db);
    ImportOptions options;
    options.recursive = true;
    options.jobs = 8;
    {
        Session s(db, LibraryAccess::add);
        if (importPaths(s, {root}, options).imported != long(files)) return false;
    }
    auto timed = [&](const std::function<long(Session&)>& f, long expected, bool& complete) {
        std::vector<double> seconds;
        for (int i = 0; i < runs; i++) {
            const Clock::time_point start = Clock::now();
            long n = 0;
            {
                Session s(db, LibraryAccess::change);
                n = f(s);
            }
            seconds.push_back(secondsSince(start));
            complete = complete && n == expected;
        }
        return medianBy(seconds, [](double x) { return x; });
    };
    bool complete = true;
    options.force = true;
    const double full = timed([&](Session& s) { return importPaths(s, {root}, options).unchanged; }, files, complete);
    UpdateOptions update;
    update.jobs = 8;
    const double unchanged =
        timed([&](Session& s) { return updateLibrary(s, {root}, update).scan.unchanged; }, files, complete);
    std::printf("the tree again, 8 jobs, into the library that holds it (median of %d runs):\n", runs);
    std::printf("  %-44s %9.3f s %11.0f files/s\n", "import --force (every file read again)", full, files / full);
    std::printf("  %-44s %9.3f s %11.0f files/s %8.1fx\n", "update, nothing changed (no file opened)", unchanged,
                files / unchanged, full / unchanged);
    std::filesystem::remove(db);
    return complete;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        usage(stderr);
        return 2;
    }
    try {
        std::unique_ptr<testing_support::TempDir> temp;
        if (o.dir.empty()) {
            temp = std::make_unique<testing_support::TempDir>();
            o.dir = temp->path();
        }
        const std::string root = o.dir + "/import-tree";
        const std::string db = o.dir + "/import.db";
        if (std::filesystem::exists(root) || std::filesystem::exists(db)) {
            std::fprintf(stderr, "audiolib_import_bench: %s already holds import-tree or import.db\n", o.dir.c_str());
            return 2;
        }

        Clock::time_point start = Clock::now();
        const std::string scratch = o.dir + "/import-sources";
        std::filesystem::create_directories(scratch);
        const Sources sources = makeSources(scratch);
        std::filesystem::remove_all(scratch);
        const uint64_t treeBytes = makeTree(root, sources, o.files);
        std::printf("tree: %u files, %.1f MiB, made in %.2f s from %zu encoded files\n", o.files,
                    treeBytes / (1024.0 * 1024.0), secondsSince(start), sources.others.size() + 1);

        // The listing alone, taken as the best of three walks.
        double listSeconds = 1e9;
        uint64_t listed = 0;
        for (int i = 0; i < 3; i++) {
            start = Clock::now();
            listed = listTree(root);
            listSeconds = std::min(listSeconds, secondsSince(start));
        }
        if (listed != o.files) throw std::runtime_error("the listing does not find every file");

        MediaTime media;
        Pass passes[2];
        {
            AudioLibrary2 lib([&] { return std::make_unique<TimingReader>(media); });
            lib.DBOpen(utf8ToUtf16(db));
            if (!AudioLibrary2::isDatabaseOpen()) throw std::runtime_error("cannot open " + db);
            for (Pass& p : passes) {
                media = {};
                start = Clock::now();
                p.imported = lib.InsertFromFolder(utf8ToUtf16(root), true).value_or(-1);
                p.seconds = secondsSince(start);
                p.media = media;
                start = Clock::now();
                lib.DBCommit();
                p.commitSeconds = secondsSince(start);
                lib.get_Detail()->Query(u"");
                p.tracks = lib.get_Detail()->GetRecordCount().value_or(-1);
            }
            lib.DBClose();
        }
        const uint64_t dbBytes = std::filesystem::file_size(db);

        std::printf("listing the tree alone: %.3f s\n", listSeconds);
        report("import into an empty library", passes[0], listSeconds);
        report("import again (replaces every track)", passes[1], listSeconds);
        std::printf("media component: %.1f calls a file, %.1f us a file; library file %.1f MiB\n",
                    double(passes[0].media.calls) / o.files, passes[0].media.nanoseconds / 1e3 / o.files,
                    dbBytes / (1024.0 * 1024.0));

        const bool jobsComplete = reportJobs(root, o.dir + "/import-jobs.db", o.files, o.runs) &&
                                  reportUpdate(root, o.dir + "/import-update.db", o.files, o.runs);

        if (!o.keep) {
            std::filesystem::remove_all(root);
            std::filesystem::remove(db);
        }
        for (const Pass& p : passes) {
            if (p.imported != int32_t(o.files) || p.tracks != int32_t(o.files)) {
                std::fprintf(stderr, "audiolib_import_bench: imported %d files into %d tracks, expected %u\n",
                             p.imported, p.tracks, o.files);
                return 1;
            }
        }
        if (!jobsComplete) {
            std::fprintf(stderr, "audiolib_import_bench: a program's import did not take every file\n");
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "audiolib_import_bench: %s\n", e.what());
        return 1;
    }
}
