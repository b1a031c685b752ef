// The library object: opens, closes, commits and rolls back the library
// database, imports audio files and folder trees, and hands out its five
// cursor objects.
//
// It holds almost nothing of its own: the database, the open flag, the
// cursors, the query objects and the pending values are module-wide
// (library/module.h), so every library object of the process works on the
// same open database. Nothing is committed implicitly; DBClose commits as the
// engine's close does.
//
// While no database is open every member except the cursor object properties
// does nothing; members with an out value then return an empty optional. No
// exception leaves a member.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/cursorobject.h"
#include "library/detail.h"
#include "library/importcache.h"
#include "library/mediatagreader.h"
#include "mediatag/audiokinds.h"
#include "platform/dirlist.h"

// What the last error the engine reported means for a host.
enum class LibraryErrorKind {
    none,
    query,   // a condition that does not compile or fails as it runs
    damage,  // the library file is damaged
    other,   // anything else (a failed read or write, no memory): the operation failed
};

// What the last DBCommit left in the library file.
enum class LibraryCommitOutcome {
    stored,     // the changes are stored (or there was nothing to store)
    notStored,  // the file holds what it held before the transaction
    unknown,    // writing the new state failed where the file may hold either: reopening shows which
};

// What a folder import tells its caller about one candidate or folder. name is
// the full name in the library's text (UTF-8, or the name's own bytes where
// they are not UTF-8); error is the system's error code for folderUnreadable,
// and for refused the component's refusal code (IMediaTagReader::GetRefusal).
struct FolderImportEvent {
    enum Kind { imported, refused, nameTooLong, folderUnreadable, folderNameTooLong };
    Kind kind;
    const std::string& name;
    int error = 0;
};

// How a folder import walks, beyond the automation method's two arguments.
struct FolderImportOptions {
    // Tried in each folder in this order, each as the pattern "*" + extension;
    // the default is the classic five in the order hosts rely on.
    std::vector<std::string> extensions = classicExtensions();
    // Called for every candidate after its import and for every folder or name
    // the walk could not take. Unset: names too long for their buffers are
    // reported on the standard error stream, and nothing else is said.
    std::function<void(const FolderImportEvent&)> observer;
    // Lists a folder as listFolder does (library/folderlist.h): a caller that
    // has listed the tree already, on other threads, hands its listings in.
    // Unset: listFolder.
    std::function<std::vector<osDirEntry>(const std::string& folder, int* error)> list;
};

// How a host opens a library file that other processes may use at the same
// time (see AudioLibrary2::openLibrary).
struct LibraryOpenOptions {
    // Read-only: shared with other readers; the file must exist.
    bool readOnly = false;
    // Read-write: a missing file is made (as an empty library) only with this.
    bool create = true;
    // How long to wait while another process holds the file; 0 fails at once.
    int waitMilliseconds = 0;
    // Called once after a second of waiting.
    std::function<void()> onWait;
};

enum class LibraryOpenResult {
    opened,
    missing,        // no file of that name (and none was to be made)
    heldByWriter,   // another process changes it, still after the wait
    heldByReaders,  // other processes read it (a writer's turn), still after the wait
    failed,         // any other failure; the engine's message has been printed
};

// The candidates of the folder import's walk, in its order: in folder, for
// each extension in turn, the entries whose names end in it; then, with
// subFolder, each sub-folder the same way. Names and folders the walk cannot
// take go to the options' observer (or the standard error stream) as the
// folder import tells them; visit gets each candidate's full name.
void walkFolderCandidates(const std::string& folder, bool subFolder, const FolderImportOptions& options,
                          const std::function<void(const std::string& candidate)>& visit);

class AudioLibrary2 {
public:
    // Sets the five module-wide query objects to the empty condition, makes
    // the five cursor objects and asks factory for a media-information
    // component (none when it gives none or fails).
    explicit AudioLibrary2(const MediaTagReaderFactory& factory = {});
    // Releases the cursor objects and the component; the database stays open.
    ~AudioLibrary2();
    AudioLibrary2(const AudioLibrary2&) = delete;
    AudioLibrary2& operator=(const AudioLibrary2&) = delete;

    // Opens (creating when missing) a library file; nothing when one is open.
    // A name of more than 1,023 bytes in UTF-8, or with a NUL in it, is refused
    // with a message and the library stays closed. Every cursor is reset,
    // whatever the result.
    void DBOpen(std::u16string_view fileName);
    // The host's open when other processes may hold the file: read-only or
    // read-write as options say, waiting for its turn while another process
    // holds the file, without creating a file unless asked. A read-only open
    // of a file that must be written first (left by a process that died while
    // it wrote, or with stored tables to add or change) opens it read-write
    // once for that, then read-only. Nothing is printed for a lock that is
    // held: the result says who holds it. Does nothing and says opened when a
    // library is open already.
    LibraryOpenResult openLibrary(std::u16string_view fileName, const LibraryOpenOptions& options);
    void DBClose();
    void DBCommit();
    void DBRollback();

    // Imports one audio file: true when a track was inserted, false when the
    // file was not imported.
    std::optional<bool> InsertFromFile(std::u16string_view fileName);
    // Imports the audio files of a folder (and of the folders below it with
    // subFolder) and returns how many were imported.
    std::optional<int32_t> InsertFromFolder(std::u16string_view folderName, bool subFolder);
    // The same walk with other extensions, in their order, and an observer.
    std::optional<int32_t> InsertFromFolder(std::u16string_view folderName, bool subFolder,
                                            const FolderImportOptions& options);
    // Imports one file as InsertFromFile does, with the information reader has
    // of it (a reader that read it on another thread, say: see MediaSnapshot)
    // in place of the library object's own component.
    std::optional<bool> InsertFromFile(std::u16string_view fileName, IMediaTagReader& reader);
    // The program's import of one file, with what reader tells of it (null:
    // the library object's own component). With keep 0 it is InsertFromFile's
    // import; otherwise the file's values replace those of track keep, which
    // keeps what its user gave it (its id, Rating, Protected, PlayCount and
    // PlayList), no other track is removed and no InsertRecord is fired.
    // Returns the track's id: 0 when the file was not imported or keep names
    // no track. *changed (when given) says whether a kept track's stored
    // values changed.
    // With cache, the names and tracks it has learnt are taken from it (see
    // LibraryImportCache for when a host may give one); an error clears it.
    std::optional<int32_t> importTrack(std::u16string_view fileName, IMediaTagReader* reader = nullptr,
                                       int32_t keep = 0, bool* changed = nullptr,
                                       LibraryImportCache* cache = nullptr);
    // Why the component refused the file of the last import that refused one
    // (IMediaTagReader::GetRefusal; refusalNone when it did not say).
    int32_t lastRefusal() const { return reader_ ? reader_->GetRefusal() : IMediaTagReader::refusalNone; }

    // The library object's own cursor objects; every call gives the same one.
    std::shared_ptr<Artist> get_Artist() const { return artist_; }
    std::shared_ptr<Album> get_Album() const { return album_; }
    std::shared_ptr<Genre> get_Genre() const { return genre_; }
    std::shared_ptr<Detail> get_Detail() const { return detail_; }
    std::shared_ptr<PlayList> get_PlayList() const { return playList_; }

    // InsertRecord sinks: each connected sink is called, in the order they
    // were connected, after every track an import of this object inserted.
    // Advise returns the cookie that Unadvise takes (0 when the sink could not
    // be kept); a freed slot is skipped.
    uint32_t Advise(std::function<void()> sink);
    void Unadvise(uint32_t cookie);

    // Whether a library database is open (module-wide): how a host tells a
    // failed DBOpen.
    static bool isDatabaseOpen();

    // The last error the engine reported (code, and the text it printed), so a
    // host can tell a failed query from an empty result.
    static int lastErrorCode();
    static std::string lastErrorText();
    static LibraryErrorKind lastErrorKind();
    static LibraryCommitOutcome lastCommitOutcome();
    static void clearLastError();

private:
    // DBOpen after its checks of the name: opens the database with attributes
    // (none without a name) and resets every cursor.
    void openDatabase(const std::optional<std::string>& name, int attributes);
    void fireInsertRecord();
    // The track's oid, 0 when the file was not imported.
    oid importFile(std::u16string_view fileName, IMediaTagReader& reader, oid keep = 0, bool* changed = nullptr,
                   LibraryImportCache* cache = nullptr);
    int32_t importFolder(const std::string& folderName, bool subFolder, const FolderImportOptions& options);

    std::vector<std::function<void()>> sinks_;
    std::shared_ptr<Artist> artist_;
    std::shared_ptr<Album> album_;
    std::shared_ptr<Genre> genre_;
    std::shared_ptr<Detail> detail_;
    std::shared_ptr<PlayList> playList_;
    std::unique_ptr<IMediaTagReader> reader_;
};
