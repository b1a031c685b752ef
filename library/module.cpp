#include "library/module.h"

#include <cstdio>
#include <cstdlib>

#include "engine/index/indexops.h"
#include "engine/records/nametable.h"
#include "engine/query/querynode.h"
#include "engine/query/select.h"
#include "engine/records/recordops.h"

namespace {

// The engine's process-wide parts are made before anything below uses them,
// so that they are destroyed after it: the query objects give their parts and
// nodes back to the pools when they go.
struct EngineParts {
    EngineParts() {
        dbInstallRecordLayer();
        dbRegisterIndexOps();
        dbRegisterQueryExecution();
        dbNameTable::global();
        dbPartPool::instance();
        dbNodePool::instance();
    }
} engineParts;

}  // namespace

dbDatabase libraryDatabase(dbDatabase::dbAllAccess, 0, 4194304, 524288, 1);

dbTableDesc tblAlbum("tblAlbum", nullptr, sizeof(NameRecord), &NameRecord::describe);
dbTableDesc tblArtist("tblArtist", nullptr, sizeof(NameRecord), &NameRecord::describe);
dbTableDesc tblGenre("tblGenre", nullptr, sizeof(NameRecord), &NameRecord::describe);
dbTableDesc tblDetail("tblDetail", nullptr, sizeof(DetailRecord), &DetailRecord::describe);
dbTableDesc tblPlayList("tblPlayList", nullptr, sizeof(NameRecord), &NameRecord::describe);

namespace {
LibraryModule theModule;
void closeLibraryAtExit() noexcept;
}  // namespace

LibraryModule& libraryModule() { return theModule; }

LibraryModule::LibraryModule() = default;

LibraryModule::~LibraryModule() { closeLibraryAtExit(); }

namespace {
void closeLibraryAtExit() noexcept {
    if (!libraryDatabase.isOpen()) return;
    libraryBoundary([] { libraryDatabase.rollback(); });
    libraryBoundary([] { libraryDatabase.close(); });
    theModule.databaseOpen = 0;
}
}  // namespace

void libraryCloseAtExit() noexcept {
    // Registered after every static object of the process has been
    // constructed, so it runs before any of them is destroyed: the engine's
    // own statics (the record layer's hooks, the index operations) may be
    // destroyed before this module's state, and close needs them.
    static bool registered = false;
    if (!registered) registered = std::atexit([] { closeLibraryAtExit(); }) == 0;
}

const char* DetailRecord::*detailTextMember(DetailText t) {
    static const char* DetailRecord::*const members[dtCount] = {
#define AL_TRACK_TEXT(name, dispid, stored, index) &DetailRecord::name,
#include "library/trackproperties.inc"
    };
    return members[t];
}

void PendingTrack::setText(DetailText t, std::string value) {
    texts[t] = std::move(value);
    record.*detailTextMember(t) = texts[t]->c_str();
}

const char* PendingTrack::text(DetailText t) const { return texts[t] ? texts[t]->c_str() : ""; }

void libraryReportUnexpected(const char* what) noexcept { std::fprintf(stderr, "%s\n", what); }

void libraryReportEngineError(const dbException& e) noexcept {
    try {
        std::string last = libraryDatabase.lastErrorText();
        if (!last.empty() && last.back() == '\n') last.pop_back();
        if (last != e.what()) {
            std::fprintf(stderr, "%s\n", e.what());
            // Thrown without reportError (damage the record layer found): the
            // host must still see that the operation failed, and why.
            libraryDatabase.noteError(e.getErrCode(), e.what());
        }
    } catch (...) {
    }
}
