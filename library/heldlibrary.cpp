#include "library/heldlibrary.h"

#include <cerrno>

#include "library/lockwait.h"
#include "library/module.h"
#include "platform/file.h"
#include "platform/text.h"

HeldLibrary::HeldLibrary(AudioLibrary2& library, Settings settings)
    : library_(library), settings_(std::move(settings)) {}

HeldLibrary::~HeldLibrary() { closeReader(); }

void HeldLibrary::closeReader() {
    if (!readerOpen_) return;
    readerOpen_ = false;
    if (AudioLibrary2::isDatabaseOpen()) library_.DBClose();
}

// Takes the shared lock again on the library kept open, and drops it when the
// file changed meanwhile.
LibraryOpenResult HeldLibrary::lockReader() {
    LibraryLockWait wait(settings_.waitMilliseconds, settings_.onWait);
    for (;;) {
        const uint32_t rc = libraryDatabase.lockFile(osSharedLock);
        if (rc == 0) break;
        if (rc != uint32_t(EWOULDBLOCK)) {
            closeReader();
            return LibraryOpenResult::opened;  // opened afresh below
        }
        if (!wait.pause()) return LibraryOpenResult::heldByWriter;
    }
    // A file put in the library's place (a compaction renames its copy over
    // it) leaves the reader on the old one, whose header never changes again.
    if (libraryDatabase.changedOnDisk() || osFileIdentity(settings_.path.c_str()) != readerFile_) closeReader();
    return LibraryOpenResult::opened;
}

LibraryOpenResult HeldLibrary::read(const std::function<void(AudioLibrary2&)>& request) {
    if (readerOpen_) {
        const LibraryOpenResult locked = lockReader();
        if (locked != LibraryOpenResult::opened) return locked;
    }
    if (!readerOpen_) {
        LibraryOpenOptions options;
        options.readOnly = true;
        options.waitMilliseconds = settings_.waitMilliseconds;
        options.onWait = settings_.onWait;
        const LibraryOpenResult r = library_.openLibrary(utf8ToUtf16(settings_.path), options);
        if (r != LibraryOpenResult::opened) return r;
        readerOpen_ = true;
        readOpens_ += 1;
        // Taken under the shared lock the open holds: no rename can come between.
        readerFile_ = osFileIdentity(settings_.path.c_str());
    }
    libraryBoundary([&] { request(library_); });
    // Ends the read transaction: cursors reset, nothing to undo.
    library_.DBRollback();
    (void)libraryDatabase.lockFile(osUnlocked);
    return LibraryOpenResult::opened;
}

LibraryOpenResult HeldLibrary::write(const std::function<bool(AudioLibrary2&)>& request) {
    closeReader();
    LibraryOpenOptions options;
    options.create = settings_.create;
    options.waitMilliseconds = settings_.waitMilliseconds;
    options.onWait = settings_.onWait;
    const LibraryOpenResult r = library_.openLibrary(utf8ToUtf16(settings_.path), options);
    if (r != LibraryOpenResult::opened) return r;
    bool keep = false;
    libraryBoundary([&] { keep = request(library_); });
    bool committed = true;
    if (keep && !libraryDatabase.isTransactionBroken()) {
        AudioLibrary2::clearLastError();
        library_.DBCommit();
        committed = AudioLibrary2::lastErrorCode() == 0;
    } else {
        // An error broke the request's changes: none of them is kept.
        committed = !keep;
        library_.DBRollback();
    }
    library_.DBClose();
    return committed ? LibraryOpenResult::opened : LibraryOpenResult::failed;
}
