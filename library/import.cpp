// The imports of the library object: one audio file through the
// media-information component, or every audio file of a folder tree.
#include <algorithm>
#include <cstdio>
#include <string>

#include "engine/records/recordops.h"
#include "library/audiolibrary.h"
#include "library/folderlist.h"
#include "mediatag/genretable.h"
#include "platform/text.h"

namespace {

// Pattern and candidate names are built in buffers of this many bytes, NUL included.
constexpr size_t folderBufferBytes = 1024;

// Checked before any import work, so callers can tell "no database" (no value) from "not imported"
// (false or 0).
bool isOpen() { return libraryModule().databaseOpen != 0; }

}  // namespace

// Imports with the library's own reader. The result turns true only once importFile has returned a
// track's oid.
std::optional<bool> AudioLibrary2::InsertFromFile(std::u16string_view fileName) {
    if (!isOpen()) return std::nullopt;
    bool inserted = false;
    // Without a reader the test stops at reader_, so nothing is dereferenced and the answer is
    // false.
    libraryBoundary([&] { inserted = reader_ && importFile(fileName, *reader_) != 0; });
    return inserted;
}

std::optional<bool> AudioLibrary2::InsertFromFile(std::u16string_view fileName, IMediaTagReader& reader) {
    if (!isOpen()) return std::nullopt;
    bool inserted = false;
    libraryBoundary([&] { inserted = importFile(fileName, reader) != 0; });
    return inserted;
}

// With keep 0 this adds a track; otherwise it refreshes the track of that oid in place. A null
// reader means the library's own. The result is the track's oid, or 0 when the file was refused.
std::optional<int32_t> AudioLibrary2::importTrack(std::u16string_view fileName, IMediaTagReader* reader,
                                                  int32_t keep, bool* changed, LibraryImportCache* cache) {
    if (!isOpen()) return std::nullopt;
    // Cleared before any work, so a refusal or an exception also leaves it false.
    if (changed != nullptr) *changed = false;
    if (reader == nullptr) reader = reader_.get();
    oid track = 0;
    libraryBoundary([&] {
        try {
            track = reader != nullptr ? importFile(fileName, *reader, oid(keep), changed, cache) : 0;
        } catch (...) {
            // The transaction may hold part of this file now and is rolled
            // back at its end: what the cache learnt may not hold then.
            if (cache != nullptr) cache->clear();
            throw;
        }
    });
    return int32_t(track);
}

namespace {

// Whether the values a file gives a track differ from the stored ones.
bool fileValuesDiffer(const DetailRecord& a, const DetailRecord& b) {
    // A null text counts as empty, so a text never set does not differ from one stored empty.
    auto text = [](const char* t) { return std::string_view(t != nullptr ? t : ""); };
// The property list is expanded once per kind: references compare by oid, numbers by value and
// texts by content, as their pointers always come from different buffers. The playlist array is
// not compared.
#define AL_TRACK_NAME(name, dispid, stored, index) \
    if (a.name != b.name) return true;
#include "library/trackproperties.inc"
#define AL_TRACK_INT(name, dispid, stored, index) \
    if (a.name != b.name) return true;
#include "library/trackproperties.inc"
#define AL_TRACK_TEXT(name, dispid, stored, index) \
    if (text(a.name) != text(b.name)) return true;
#include "library/trackproperties.inc"
    return false;
}

}  // namespace

// Turns one file into one track and returns its oid, or 0 when refused. The reader's checks and
// the folder check come before any name lookup, so a file refused there leaves no new name
// records. Callers hold the library boundary, as the database calls may throw.
oid AudioLibrary2::importFile(std::u16string_view fileName, IMediaTagReader& r, oid keep, bool* changed,
                              LibraryImportCache* cache) {
    const std::u16string name16(fileName);
    if (!r.IsSupportedFile(name16)) return 0;
    r.LoadFile(name16);
    // An audio type of 0 after loading means the file gave no usable audio information, and it is
    // refused.
    if (r.GetAudioType() == 0) return 0;

    const std::string path = libraryText(fileName);
    // Splits at the last slash: "/music/a/b.mp3" gives folder "/music/a" and file "b.mp3". The
    // pair identifies the file's track when duplicates are looked for.
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return 0;  // no folder to file the track under
    const std::string folder = path.substr(0, slash);
    const std::string file = path.substr(slash + 1);

    // Lookups go through the cache when there is one, so it knows each name record this import
    // finds or makes.
    auto findOrCreate = [cache](dbTableDesc& table, const std::string& name) {
        return cache != nullptr ? cache->findOrCreateName(table, name) : libraryFindOrCreateName(table, name);
    };
    std::string album = libraryText(r.GetAlbum());
    if (album.empty()) album = "Unknown";
    const oid albumOid = findOrCreate(tblAlbum, album);
    std::string artist = libraryText(r.GetArtist());
    if (artist.empty()) artist = "Unknown";
    const oid artistOid = findOrCreate(tblArtist, artist);
    const oid genreOid = findOrCreate(tblGenre, std::string(genreNameOf(r.GetGenreNumber())));

    // Read in this order; texts are kept alive until the insert.
    DetailRecord track{};
    track.AudioType = r.GetAudioType();
    track.Track = r.GetTrackNumber();
    track.Frequency = r.GetFrequency();
    track.Bitrate = r.GetBitrate();
    track.Duration = r.GetDuration();
    track.Size = r.GetSize();
    track.Samples = r.GetSamples();
    track.Channels = r.GetChannels();
    track.BitsPerSample = r.GetBitsPerSample();
    track.FormatTag = r.GetFormatTag();
    track.Year = r.GetYear();
    const std::string formatString = libraryText(r.GetFormatString());
    const std::string comments = libraryText(r.GetComments());
    const std::string copyright = libraryText(r.GetCopyright());
    const std::string title = libraryText(r.GetTitle());
    const std::string url = libraryText(r.GetURL());
    const std::string encodedBy = libraryText(r.GetEncodedBy());
    const std::string composer = libraryText(r.GetComposer());
    const std::string originalArtist = libraryText(r.GetOriginalArtist());
    // The record holds bare pointers, so every text needs a named string; c_str() of a temporary
    // would dangle after its statement.
    track.FolderName = folder.c_str();
    track.FileName = file.c_str();
    track.FormatString = formatString.c_str();
    track.Comments = comments.c_str();
    track.Copyright = copyright.c_str();
    track.Title = title.c_str();
    track.URL = url.c_str();
    track.EncodedBy = encodedBy.c_str();
    track.Composer = composer.c_str();
    track.OriginalArtist = originalArtist.c_str();
    // These do not come from the file: a new track starts at 0, and a kept track gets its own
    // values back below.
    track.Rating = track.Protected = track.PlayCount = 0;
    track.Artist = artistOid;
    track.Album = albumOid;
    track.Genre = genreOid;

    if (keep != 0) {
        dbRecordCursor<DetailRecord> kept(&tblDetail);
        kept.at(keep);
        // The track to keep no longer exists, so there is nothing to update and no new one is
        // added.
        if (kept.current() == nullptr) return 0;
        track.Rating = kept->Rating;
        track.Protected = kept->Protected;
        track.PlayCount = kept->PlayCount;
        track.PlayList = kept->PlayList;  // points into kept's record until the update has copied it
        // Rating, Protected and PlayCount were just copied from the stored record, so only values
        // read from the file can differ here. When none does, the record is not written and
        // changed stays false.
        if (!fileValuesDiffer(track, *kept.current())) return keep;
        dbUpdateRecord(libraryDatabase, keep, tblDetail, &track);
        if (changed != nullptr) *changed = true;
        return keep;
    }

    // One track per file: an earlier import of the same file goes.
    if (cache != nullptr) {
        // Removal must come before the insert: afterwards the new track would match the same
        // folder and file and be removed as well.
        cache->removeTracksOf(folder, file);
        const oid inserted = dbInsertRecord(libraryDatabase, tblDetail, &track);
        // Lets the cache find this track if the same file is imported again.
        cache->trackInserted(folder, file, inserted);
        fireInsertRecord();
        return inserted;
    }
    {
        // Selects tracks by folder and file together, since the same file name may occur in many
        // folders. The block ends the cursor before the new record is inserted.
        dbRecordCursor<DetailRecord> duplicates(&tblDetail);
        dbQueryText q;
        q = "FolderName=";
        q.bind(folder.c_str()).text("and FileName=").bind(file.c_str());
        if (duplicates.select(q, cursorReadOnly) != 0) duplicates.removeAllSelected();
    }
    const oid inserted = dbInsertRecord(libraryDatabase, tblDetail, &track);
    fireInsertRecord();
    return inserted;
}

std::optional<int32_t> AudioLibrary2::InsertFromFolder(std::u16string_view folderName, bool subFolder) {
    return InsertFromFolder(folderName, subFolder, FolderImportOptions());
}

std::optional<int32_t> AudioLibrary2::InsertFromFolder(std::u16string_view folderName, bool subFolder,
                                                       const FolderImportOptions& options) {
    if (!isOpen()) return std::nullopt;
    int32_t count = 0;
    libraryBoundary([&] {
        std::string folder = libraryText(folderName);
        // Must precede back(), which is undefined on an empty string.
        if (folder.empty()) return;
        // Candidates are joined with their own slash, so "/music/" becomes "/music" and its files
        // "/music/x.mp3", with no doubled slash in the stored folder name.
        if (folder.back() == '/') folder.pop_back();
        count = importFolder(folder, subFolder, options);
    });
    return count;
}

// Imports the candidates one by one; a refused file is reported and the walk goes on. A file
// visited under two extensions is imported, and counted, twice.
int32_t AudioLibrary2::importFolder(const std::string& folder, bool subFolder, const FolderImportOptions& options) {
    int32_t count = 0;
    walkFolderCandidates(folder, subFolder, options, [&](const std::string& candidate) {
        const bool imported = InsertFromFile(utf8ToUtf16(candidate)).value_or(false);
        if (imported) count++;
        if (options.observer) {
            options.observer(imported ? FolderImportEvent{FolderImportEvent::imported, candidate}
                                      : FolderImportEvent{FolderImportEvent::refused, candidate, lastRefusal()});
        }
    });
    return count;
}

namespace {

// A name the walk could not take: to the observer, or as the walk has always said it.
void tellSkipped(const FolderImportOptions& options, FolderImportEvent::Kind kind, const std::string& name,
                 int error = 0) {
    // Without an observer only the two "too long" cases are printed; an unreadable folder passes
    // silently.
    if (options.observer) {
        options.observer(FolderImportEvent{kind, name, error});
    } else if (kind == FolderImportEvent::nameTooLong) {
        std::fprintf(stderr, "File name is too long, skipped: %s\n", name.c_str());
    } else if (kind == FolderImportEvent::folderNameTooLong) {
        std::fprintf(stderr, "Folder name is too long, skipped: %s\n", name.c_str());
    }
}

}  // namespace

// Visits a folder's own candidates first, extension by extension, then descends depth first into
// its subfolders. Every skip is reported through tellSkipped and ends only that name or folder,
// not the whole walk.
void walkFolderCandidates(const std::string& folder, bool subFolder, const FolderImportOptions& options,
                          const std::function<void(const std::string& candidate)>& visit) {
    // "folder/*.ext" must fit the pattern buffer.
    size_t longest = 0;
    for (const std::string& extension : options.extensions) longest = std::max(longest, extension.size());
    // The 3 is for "/", "*" and the NUL. With ".flac" as the longest extension, a folder name of
    // 1016 bytes just fits (1016 + 3 + 5 = 1024) and one of 1017 is skipped.
    if (folder.size() + 3 + longest > folderBufferBytes) {
        tellSkipped(options, FolderImportEvent::folderNameTooLong, folder);
        return;
    }
    int error = 0;
    // A listing function in the options replaces the platform's. After an error the loops still
    // run over whatever entries came back.
    const std::vector<FolderEntry> entries = options.list ? options.list(folder, &error) : listFolder(folder, &error);
    if (error != 0) tellSkipped(options, FolderImportEvent::folderUnreadable, folder, error);
    for (const std::string& extension : options.extensions) {
        for (const FolderEntry& e : entries) {
            // Only the name is tested, so a directory called "x.mp3" is visited as a candidate
            // too, and countFolderCandidates counts it likewise.
            if (!hasExtension(e.name, extension)) continue;
            const std::string candidate = folder + "/" + e.name;
            // One byte is for the NUL, so the longest path accepted has 1023 bytes.
            if (candidate.size() + 1 > folderBufferBytes) {
                tellSkipped(options, FolderImportEvent::nameTooLong, candidate);
                continue;
            }
            visit(candidate);
        }
    }
    if (!subFolder) return;
    for (const FolderEntry& e : entries) {
        if (!e.isDirectory) continue;
        const std::string sub = folder + "/" + e.name;
        // Reported here and not entered, so a name this long is told once. The call below applies
        // the stricter pattern check to the rest.
        if (sub.size() + 1 > folderBufferBytes) {
            tellSkipped(options, FolderImportEvent::folderNameTooLong, sub);
            continue;
        }
        walkFolderCandidates(sub, subFolder, options, visit);
    }
}
