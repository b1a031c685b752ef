// The open library that the operations work on: one library object on one
// library file, driven by the thread that made it.
//
// The file is opened at first use, so an operation refuses bad arguments
// before it touches the file. The library state is process-wide: at most one
// Session exists at a time. Whatever was not committed is rolled back when
// the Session goes, and a changing operation run through change() commits at
// its end or rolls back when it throws, so an error never leaves half of a
// change for the next commit.
//
// Other processes may use the same file: an operation that only reads opens
// it read-only, beside other readers; one that changes it waits for its turn
// while others read or change it. Only an operation that adds makes a missing
// file.
//
// The program's own tables (app/programtables.h) are added and repaired by
// the first open that writes, and every commit keeps them in step.
//
// Every member may throw AppError: failed when the file cannot be opened (it
// is not there, or another process holds it still after the wait) or the
// engine reported an error, usage for a condition that cannot be run, damage
// for a damaged file.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/error.h"
#include "library/audiolibrary.h"
#include "library/module.h"

// What an operation does with the library file.
enum class LibraryAccess {
    read,    // shared with other readers; a missing file is refused
    change,  // exclusive; a missing file is refused
    add,     // exclusive; a missing file (and the default file's folder) is made
};

// How long an operation waits for its turn when another process holds the file.
constexpr int defaultLibraryWaitMilliseconds = 5000;

// Commits this process has made. A commit blocks SIGINT and SIGTERM while it
// runs, so a signal handler that reads this sees the commit either wholly
// made or not begun.
extern volatile sig_atomic_t sessionCommits;

class Session {
public:
    // explicitPath: the library file, or empty for the default one
    // (libraryFilePath); only the default file's folder is made when missing.
    // onWait is called once when the open has waited for a second; onNotice
    // with a message the user should read once (a writing open that repaired
    // the playlist order after another program changed playlists).
    explicit Session(std::string explicitPath = {}, LibraryAccess access = LibraryAccess::add,
                     int waitMilliseconds = defaultLibraryWaitMilliseconds, std::function<void()> onWait = {},
                     std::function<void(const std::string&)> onNotice = {});
    // A Session over a library its caller has opened on path and keeps (a
    // long-running holder's, inside one of its requests): it neither opens
    // nor closes it, and leaves what is not committed to the holder.
    Session(AudioLibrary2& opened, std::string path);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The library file chosen, without opening it.
    const std::string& path() const { return path_; }

    AudioLibrary2& library();
    Detail& tracks() { return *library().get_Detail(); }

    // Fails the operation when the engine reported an error since the last check.
    void check();

    // Selects with condition (all records for an empty one) and returns how
    // many were selected; the cursor stands on the first.
    int32_t select(CursorObject& cursor, const std::string& condition);
    // Every selected record's id, in selection order.
    std::vector<int32_t> selectIds(CursorObject& cursor, const std::string& condition);
    int32_t countAll(CursorObject& cursor) { return select(cursor, ""); }

    // Stands the track cursor on track id alone; fails when there is none.
    void standOnTrack(int32_t id);

    // Runs f, which calls the engine itself (the program's own tables), and
    // fails the operation as check does when the engine reported an error.
    template <class F>
    void engine(F&& f);

    // Runs f, then commits; rolls back when f throws, and rethrows.
    template <class F>
    auto change(F&& f) -> decltype(f());

    void commit();
    void rollback();
    // Whether the writing open changed the program's tables (repaired the
    // playlist order), which a commit must keep.
    bool repairedAtOpen() const { return repairedAtOpen_; }

private:
    void open();

    std::unique_ptr<AudioLibrary2> owned_;  // null for a library opened by the caller
    AudioLibrary2* library_;
    std::string path_;
    bool makeFolder_;
    LibraryAccess access_;
    int waitMilliseconds_;
    std::function<void()> onWait_;
    std::function<void(const std::string&)> onNotice_;
    bool opened_ = false;
    bool repairedAtOpen_ = false;
};

template <class F>
void Session::engine(F&& f) {
    try {
        f();
    } catch (const dbException& e) {
        libraryReportEngineError(e);
    }
    check();
}

template <class F>
auto Session::change(F&& f) -> decltype(f()) {
    try {
        if constexpr (std::is_void_v<decltype(f())>) {
            f();
            commit();
        } else {
            auto result = f();
            commit();
            return result;
        }
    } catch (...) {
        rollback();
        throw;
    }
}
