/*
 * Opens the library at the first call of library(), runs selections on it, and commits or rolls
 * back. Library calls leave their failures in AudioLibrary2's static error state, so methods clear
 * that state, make the call and let check() turn what was recorded into an AppError. A dbException
 * from the program's own tables is first recorded there too, and so takes the same way out.
 * Rolling back clears the state again for the next operation.
 */
#include "app/session.h"

#include <pthread.h>

#include <climits>
#include <cstdlib>

#include "app/libraryfile.h"
#include "app/programtables.h"
#include "library/module.h"
#include "mediatag/loader.h"
#include "platform/text.h"

namespace {

// The position a compile error names ("... in position 13"), or -1.
int positionIn(const std::string& message) {
    const std::string marker = " in position ";
    // The last marker counts and its number must end the message: "... in position 13" gives 13,
    // while "... in position 13 of 20" gives -1.
    const size_t at = message.rfind(marker);
    if (at == std::string::npos) return -1;
    const char* digits = message.c_str() + at + marker.size();
    char* end = nullptr;
    const long n = std::strtol(digits, &end, 10);
    return end != digits && *end == '\0' && n >= 0 && n <= INT32_MAX ? int(n) : -1;
}

// Runs while the Session's members are initialised, so without any usable path the construction
// itself fails.
std::string choosePath(const std::string& explicitPath) {
    const std::optional<std::string> path = libraryFilePath(explicitPath, processEnvironment());
    if (!path) throwFailed("no library file: give --db FILE or set AUDIOLIB_DB (no home folder is known)");
    return *path;
}

}  // namespace

Session::Session(std::string explicitPath, LibraryAccess access, int waitMilliseconds, std::function<void()> onWait,
                 std::function<void(const std::string&)> onNotice)
    : owned_(std::make_unique<AudioLibrary2>(makeLoadedMediaTagReader)),
      library_(owned_.get()),
      path_(choosePath(explicitPath)),
      makeFolder_(explicitPath.empty() && access == LibraryAccess::add),
      access_(access),
      waitMilliseconds_(waitMilliseconds),
      onWait_(std::move(onWait)),
      onNotice_(std::move(onNotice)) {
    enableProgramTables();
}

// With opened_ set from the start library() never calls open(), and the null owned_ makes the
// destructor leave the library alone. Access is change, so commit() still repairs the program's
// tables.
Session::Session(AudioLibrary2& opened, std::string path)
    : library_(&opened),
      path_(std::move(path)),
      makeFolder_(false),
      access_(LibraryAccess::change),
      waitMilliseconds_(0),
      opened_(true) {
    enableProgramTables();
    // What the holder's open recorded while it waited for its turn is answered.
    AudioLibrary2::clearLastError();
}

Session::~Session() {
    // Nothing is done for a caller's library, or when open() never got as far as setting opened_.
    if (!owned_ || !opened_ || !AudioLibrary2::isDatabaseOpen()) return;
    library_->DBRollback();
    library_->DBClose();
}

void Session::open() {
    // Only the default file's folder is made: a --db path with a folder that
    // does not exist is more likely a typing error than a wish.
    if (makeFolder_ && !makeLibraryFolder(path_)) throwFailed("cannot make the folder of the library " + path_);
    AudioLibrary2::clearLastError();
    LibraryOpenOptions options;
    options.readOnly = access_ == LibraryAccess::read;
    options.create = access_ == LibraryAccess::add;
    options.waitMilliseconds = waitMilliseconds_;
    options.onWait = onWait_;
    switch (library_->openLibrary(utf8ToUtf16(path_), options)) {
    case LibraryOpenResult::opened:
        break;
    case LibraryOpenResult::missing:
        throwFailed(noLibraryMessage(path_));
    case LibraryOpenResult::heldByWriter:
        throwFailed(libraryInUseMessage(path_, false));
    case LibraryOpenResult::heldByReaders:
        throwFailed(libraryInUseMessage(path_, true));
    case LibraryOpenResult::failed:
        throwFailed("cannot open the library " + path_);
    }
    // A successful open may leave errors recorded on its way; kept, they would fail the next
    // check().
    AudioLibrary2::clearLastError();
    // Set before the repair, so that if the repair fails the destructor still rolls back and
    // closes the file.
    opened_ = true;
    if (access_ == LibraryAccess::read) return;
    ProgramTablesRepair repair;
    try {
        repair = repairProgramTables();
    } catch (const dbException& e) {
        // Recorded rather than passed on, so that check() below reports it as an AppError like any
        // other engine error.
        libraryReportEngineError(e);
    }
    check();
    repairedAtOpen_ = repair.changed();
    if (repair.changed() && onNotice_) {
        onNotice_("the playlists were changed by another program; their order was brought up to date (" +
                  std::to_string(repair.dropped) + " entries dropped, " + std::to_string(repair.appended) +
                  " appended in Id order)");
    }
}

// The way to the engine for the operations. A failed open leaves opened_ false, so the next call
// tries again.
AudioLibrary2& Session::library() {
    if (!opened_) open();
    return *library_;
}

// Throws but leaves the error recorded; rollback() is what clears it. A query error gets the
// general message here, which is why select() looks for that kind before it calls this.
void Session::check() {
    switch (AudioLibrary2::lastErrorKind()) {
    case LibraryErrorKind::none:
        return;
    case LibraryErrorKind::damage:
        throw AppError(AppErrorCode::damage,
                       "the library " + path_ + " is damaged; audiolib check tells where; nothing was changed");
    case LibraryErrorKind::query:
    case LibraryErrorKind::other:
        break;
    }
    throwFailed("the command failed; nothing was changed");
}

int32_t Session::select(CursorObject& cursor, const std::string& condition) {
    library();
    // An older error left in place could be taken for a fault in this condition.
    AudioLibrary2::clearLastError();
    cursor.Query(utf8ToUtf16(condition));
    if (AudioLibrary2::lastErrorKind() == LibraryErrorKind::query) {
        // The text is taken before the error is cleared, and loses its closing newlines because
        // positionIn accepts only a number at the very end.
        QueryProblem problem{condition, AudioLibrary2::lastErrorText(), -1};
        while (!problem.engineMessage.empty() && problem.engineMessage.back() == '\n') problem.engineMessage.pop_back();
        problem.position = positionIn(problem.engineMessage);
        // The exception now carries the problem; left recorded, it would fail the next check() of
        // an operation that goes on after a bad condition.
        AudioLibrary2::clearLastError();
        throw AppError("the condition cannot be run: " + condition, std::move(problem));
    }
    check();
    return cursor.GetRecordCount().value_or(0);
}

std::vector<int32_t> Session::selectIds(CursorObject& cursor, const std::string& condition) {
    const int32_t count = select(cursor, condition);
    std::vector<int32_t> ids;
    for (int32_t i = 0; i < count; i++) {
        // select() leaves the cursor on the first record, so the id is read before each step.
        ids.push_back(cursor.GetCurrentId().value_or(0));
        cursor.Next();
    }
    return ids;
}

void Session::standOnTrack(int32_t id) {
    Detail& d = tracks();
    d.SetCurrentId(id);
    check();
    // check() sees only recorded errors; the comparison also refuses an id that selected nothing
    // or left the cursor on another record.
    if (d.GetRecordCount().value_or(0) != 1 || d.GetCurrentId().value_or(0) != id) {
        throwFailed("no track with Id " + std::to_string(id));
    }
}

volatile sig_atomic_t sessionCommits = 0;

void Session::commit() {
    // An error still recorded from the operation stops the commit before anything is stored.
    check();
    // Whatever path changed the arrays (a deleted track or playlist), the
    // order follows them into the same commit.
    if (access_ != LibraryAccess::read) {
        library();
        try {
            repairProgramTables();
        } catch (const dbException& e) {
            libraryReportEngineError(e);
        }
        // A repair that failed must end the commit here, or the tables would be stored out of step
        // with the playlists.
        check();
    }
    AudioLibrary2& l = library();
    sigset_t interrupts, before;
    sigemptyset(&interrupts);
    sigaddset(&interrupts, SIGINT);
    sigaddset(&interrupts, SIGTERM);
    // A signal that arrives during the commit stays pending for this thread until the mask is put
    // back. The former mask is restored, not simply unblocked, so a caller that had these signals
    // blocked keeps them so.
    pthread_sigmask(SIG_BLOCK, &interrupts, &before);
    l.DBCommit();
    if (AudioLibrary2::lastErrorCode() == 0) sessionCommits = sessionCommits + 1;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    // Damage is reported as such, ahead of the general messages for the commit's outcome.
    if (AudioLibrary2::lastErrorKind() == LibraryErrorKind::damage) check();
    switch (AudioLibrary2::lastCommitOutcome()) {
    case LibraryCommitOutcome::unknown:
        throwFailed("the commit failed; the changes of this command may or may not be stored: reopening the library "
                    "shows which");
    case LibraryCommitOutcome::stored:
        // Stored; what failed after the moment of commit (the engine said what)
        // only costs the next open a recovery.
        AudioLibrary2::clearLastError();
        return;
    case LibraryCommitOutcome::notStored:
        // Without a recorded error, an outcome of not stored is no failure and the commit returns
        // quietly.
        if (AudioLibrary2::lastErrorCode() != 0) throwFailed("the commit failed; nothing was changed");
        return;
    }
}

void Session::rollback() {
    // Uses library_ directly, since library() would open the file just to roll back nothing.
    if (opened_ && AudioLibrary2::isDatabaseOpen()) library_->DBRollback();
    // The error that made the change fail is answered; the next operation starts clean.
    AudioLibrary2::clearLastError();
}
