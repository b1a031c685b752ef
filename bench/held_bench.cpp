// audiolib_held_bench: what one small write costs a long-running holder of
// the library (HeldLibrary, as the web server uses it), against a read.
//
// A library of n tracks (artists, albums and genres of their own) is made,
// then, turn after turn: a read request (one track by Id), a write request
// (one track's PlayCount raised: close the read-only library, open it
// read-write under the exclusive lock with its schema check, update, commit,
// close it cleanly) and the read after it (which opens the library read-only
// again with its schema check, since the file changed). The medians of each,
// and of a read request on an unchanged file, are printed in milliseconds.
//
//   audiolib_held_bench [--n N] [--turns T] [--dir DIR]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "library/heldlibrary.h"
#include "platform/text.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

template <class F>
double timed(F&& f) {
    const auto start = Clock::now();
    f();
    return ms(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
    int n = 10000, turns = 50;
    std::string dir = std::filesystem::temp_directory_path().string();
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--n") == 0) n = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--turns") == 0) turns = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
    }
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/held-bench.db";
    std::filesystem::remove(path);

    AudioLibrary2 library;
    std::vector<int32_t> ids;
    {
        LibraryOpenOptions options;
        if (library.openLibrary(utf8ToUtf16(path), options) != LibraryOpenResult::opened) return 1;
        Detail& d = *library.get_Detail();
        for (int i = 0; i < n; i++) {
            d.ClearPending();
            d.put_Title(utf8ToUtf16("Title " + std::to_string(i)));
            d.put_Artist(utf8ToUtf16("Artist " + std::to_string(i % 500)));
            d.put_Album(utf8ToUtf16("Album " + std::to_string(i % 1000)));
            d.put_Genre(utf8ToUtf16("Genre " + std::to_string(i % 40)));
            d.put_FileName(utf8ToUtf16("file" + std::to_string(i) + ".mp3"));
            d.Insert();
        }
        library.DBCommit();
        d.Query(u"");
        for (int32_t i = 0, count = d.GetRecordCount().value_or(0); i < count; i++, d.Next()) {
            ids.push_back(d.GetCurrentId().value_or(0));
        }
        library.DBClose();
    }
    if (ids.empty()) return 1;

    std::vector<double> unchanged, writes, readsAfter;
    uint64_t readOpens = 0;
    int32_t seen = 0;
    {
        HeldLibrary::Settings settings;
        settings.path = path;
        HeldLibrary held(library, settings);
        auto readOne = [&](int32_t id) {
            held.read([&](AudioLibrary2& l) {
                Detail& d = *l.get_Detail();
                d.SetCurrentId(id);
                seen += d.get_PlayCount();
            });
        };
        readOne(ids[0]);
        for (int t = 0; t < turns; t++) {
            const int32_t id = ids[size_t(t) * 7919 % ids.size()];
            unchanged.push_back(timed([&] { readOne(id); }));
            writes.push_back(timed([&] {
                held.write([&](AudioLibrary2& l) {
                    Detail& d = *l.get_Detail();
                    d.SetCurrentId(id);
                    d.put_PlayCount(d.get_PlayCount() + 1);
                    d.Update();
                    return true;
                });
            }));
            readsAfter.push_back(timed([&] { readOne(id); }));
        }
        readOpens = held.readOpens();
    }

    // The same write in a library kept open read-write: what any writer pays
    // (the update and its commit's flushes), without the turn's opens and close.
    std::vector<double> keptOpen;
    {
        LibraryOpenOptions options;
        if (library.openLibrary(utf8ToUtf16(path), options) != LibraryOpenResult::opened) return 1;
        for (int t = 0; t < turns; t++) {
            const int32_t id = ids[size_t(t) * 7919 % ids.size()];
            keptOpen.push_back(timed([&] {
                Detail& d = *library.get_Detail();
                d.SetCurrentId(id);
                d.put_PlayCount(d.get_PlayCount() + 1);
                d.Update();
                library.DBCommit();
            }));
        }
        library.DBClose();
    }
    std::printf("library of %d tracks, %d turns, medians in ms (%s)\n", n, turns, path.c_str());
    std::printf("  read, file unchanged              %8.3f\n", median(unchanged));
    std::printf("  write of one track (exclusive)    %8.3f\n", median(writes));
    std::printf("  first read after it (reopen)      %8.3f\n", median(readsAfter));
    std::printf("  the same write, kept open         %8.3f\n", median(keptOpen));
    std::printf("  (read opens: %llu; play counts seen: %d)\n", static_cast<unsigned long long>(readOpens), seen);
    std::filesystem::remove(path);
    return 0;
}
