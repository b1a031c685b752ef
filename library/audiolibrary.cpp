#include "library/audiolibrary.h"

#include <cstdio>
#include <cstring>

#include <filesystem>
#include <system_error>

#include "engine/storage/file.h"
#include "library/lockwait.h"
#include "library/module.h"

namespace {

// A file name must fit the 1,024-byte buffer of the open, NUL included.
constexpr size_t maxFileNameBytes = 1023;

bool isOpen() { return libraryModule().databaseOpen != 0; }

}  // namespace

AudioLibrary2::AudioLibrary2(const MediaTagReaderFactory& factory) {
    LibraryModule& m = libraryModule();
    libraryBoundary([&] {
        struct {
            dbQueryText* query;
            std::string* condition;
        } const queries[] = {{&m.albumQuery, &m.album.condition},
                             {&m.artistQuery, &m.artist.condition},
                             {&m.trackQuery, &m.trackCondition},
                             {&m.genreQuery, &m.genre.condition},
                             {&m.playListQuery, &m.playList.condition}};
        for (const auto& q : queries) {
            q.condition->clear();
            *q.query = q.condition->c_str();
        }
    });
    libraryBoundary([&] { artist_ = std::make_shared<Artist>(); });
    libraryBoundary([&] { album_ = std::make_shared<Album>(); });
    libraryBoundary([&] { genre_ = std::make_shared<Genre>(); });
    libraryBoundary([&] { detail_ = std::make_shared<Detail>(); });
    libraryBoundary([&] { playList_ = std::make_shared<PlayList>(); });
    if (factory) {
        libraryBoundary([&] { reader_ = factory(); });
    }
}

AudioLibrary2::~AudioLibrary2() {
    artist_.reset();
    album_.reset();
    genre_.reset();
    detail_.reset();
    playList_.reset();
    reader_.reset();
}

namespace {

// The name as the engine takes it, or nullopt (reported) when it cannot be one.
std::optional<std::string> databaseName(std::u16string_view fileName) {
    const std::string name = libraryText(fileName);
    if (name.size() > maxFileNameBytes) {
        libraryDatabase.reportError(errDatabaseOpen, "Database file name is longer than 1023 bytes", 0);
    } else if (name.find('\0') != std::string::npos) {
        libraryDatabase.reportError(errDatabaseOpen, "Database file name contains a NUL character", 0);
    } else {
        return name;
    }
    return std::nullopt;
}

}  // namespace

void AudioLibrary2::DBOpen(std::u16string_view fileName) {
    LibraryModule& m = libraryModule();
    if (m.databaseOpen) return;
    if (reader_) libraryBoundary([&] { reader_->Configure(1); });
    std::optional<std::string> name;
    libraryBoundary([&] { name = databaseName(fileName); });
    openDatabase(name, 0);
}

void AudioLibrary2::openDatabase(const std::optional<std::string>& name, int attributes) {
    LibraryModule& m = libraryModule();
    if (name) {
        libraryBoundary([&] {
            // Through the system's cache, which outlives the process: every
            // command of the program is a process of its own.
            m.databaseOpen = libraryDatabase.open(name->c_str(), 0, attributes) ? 1 : 0;
            if (m.databaseOpen) libraryCloseAtExit();
        });
    }
    // No selection and no current record survive an open.
    dbCursorBase* const cursors[] = {&m.trackCursor, &m.albumCursor, &m.artistCursor, &m.genreCursor,
                                     &m.playListCursor};
    for (dbCursorBase* c : cursors) libraryBoundary([&] { c->reset(); });
    libraryCheckPendingReferences();
}

LibraryOpenResult AudioLibrary2::openLibrary(std::u16string_view fileName, const LibraryOpenOptions& options) {
    LibraryModule& m = libraryModule();
    if (m.databaseOpen) return LibraryOpenResult::opened;
    if (reader_) libraryBoundary([&] { reader_->Configure(1); });
    std::optional<std::string> name;
    libraryBoundary([&] { name = databaseName(fileName); });
    if (!name) {
        openDatabase(std::nullopt, 0);
        return LibraryOpenResult::failed;
    }
    // A configuration of segmented or striped files is not one file to look for.
    const bool oneFile = !name->empty() && (*name)[0] != '@';
    LibraryLockWait wait(options.waitMilliseconds, options.onWait);
    bool writeFirst = false;  // the read-only open needs one read-write open first
    int writeTurns = 0;       // bounded: another process could leave the file dirty again
    for (;;) {
        std::error_code ec;
        if (oneFile && (options.readOnly || !options.create) && !std::filesystem::exists(*name, ec)) {
            openDatabase(std::nullopt, 0);
            return LibraryOpenResult::missing;
        }
        const bool readOnly = options.readOnly && !writeFirst;
        libraryDatabase.setQuiet(true);
        openDatabase(name, readOnly ? foReadOnly : 0);
        libraryDatabase.setQuiet(false);
        if (m.databaseOpen) {
            if (readOnly || !options.readOnly) return LibraryOpenResult::opened;
            // Written as it had to be (recovered, tables brought up to date): now
            // the read-only open the host asked for.
            DBClose();
            writeFirst = false;
            continue;
        }
        if (libraryDatabase.openFailedOnLock()) {
            if (wait.pause()) continue;
            const osLockHolder holder = oneFile ? osWhoHoldsLock(name->c_str()) : osLockHolder::writer;
            return holder == osLockHolder::readers ? LibraryOpenResult::heldByReaders
                                                   : LibraryOpenResult::heldByWriter;
        }
        if (readOnly && libraryDatabase.openNeedsWrite() && writeTurns++ < 2) {
            writeFirst = true;
            continue;
        }
        // Said quietly above; every other failure is the user's to read.
        std::fputs(libraryDatabase.lastErrorText().c_str(), stderr);
        return LibraryOpenResult::failed;
    }
}

void AudioLibrary2::DBClose() {
    LibraryModule& m = libraryModule();
    if (!m.databaseOpen) return;
    libraryBoundary([&] { libraryDatabase.close(); });
    m.databaseOpen = libraryDatabase.isOpen() ? 1 : 0;
}

void AudioLibrary2::DBCommit() {
    if (!isOpen()) return;
    bool committed = true;
    libraryBoundary([&] { committed = libraryDatabase.commit(); });
    // A transaction an error had broken was rolled back instead.
    if (!committed) libraryCheckPendingReferences();
}

void AudioLibrary2::DBRollback() {
    if (!isOpen()) return;
    libraryBoundary([&] { libraryDatabase.rollback(); });
    libraryCheckPendingReferences();
}

uint32_t AudioLibrary2::Advise(std::function<void()> sink) {
    uint32_t cookie = 0;
    libraryBoundary([&] {
        sinks_.push_back(std::move(sink));
        cookie = static_cast<uint32_t>(sinks_.size());
    });
    return cookie;
}

void AudioLibrary2::Unadvise(uint32_t cookie) {
    if (cookie != 0 && cookie <= sinks_.size()) sinks_[cookie - 1] = nullptr;
}

void AudioLibrary2::fireInsertRecord() {
    // A sink may connect or disconnect others: walk by index over the list as it is.
    for (size_t i = 0; i < sinks_.size(); i++) {
        if (!sinks_[i]) continue;
        std::function<void()> sink = sinks_[i];
        libraryBoundary([&] { sink(); });
    }
}

bool AudioLibrary2::isDatabaseOpen() { return libraryModule().databaseOpen != 0; }
int AudioLibrary2::lastErrorCode() { return libraryDatabase.lastErrorCode(); }
std::string AudioLibrary2::lastErrorText() { return libraryDatabase.lastErrorText(); }

LibraryErrorKind AudioLibrary2::lastErrorKind() {
    switch (libraryDatabase.lastErrorCode()) {
    case errNoError:
        return LibraryErrorKind::none;
    case errQuerySyntax:
    case errArithmetic:
    case errIndexRange:
    case errNullReference:
        return LibraryErrorKind::query;
    default:
        return libraryDatabase.lastErrorIsDamage() ? LibraryErrorKind::damage : LibraryErrorKind::other;
    }
}
void AudioLibrary2::clearLastError() { libraryDatabase.clearLastError(); }

LibraryCommitOutcome AudioLibrary2::lastCommitOutcome() {
    switch (libraryDatabase.lastCommitOutcome()) {
    case dbDatabase::coNotStored:
        return LibraryCommitOutcome::notStored;
    case dbDatabase::coUnknown:
        return LibraryCommitOutcome::unknown;
    default:
        return LibraryCommitOutcome::stored;
    }
}
