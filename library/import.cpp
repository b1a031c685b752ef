// The imports of the library object: one audio file through the
// media-information component, or every audio file of a folder tree.
#include <cstdio>
#include <string>

#include "engine/records/recordops.h"
#include "library/audiolibrary.h"
#include "library/folderlist.h"
#include "platform/text.h"

namespace {

// Pattern and candidate names are built in buffers of this many bytes, NUL included.
constexpr size_t folderBufferBytes = 1024;

const char* const genreNames[148] = {
    "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop", "Jazz", "Metal", "New Age",
    "Oldies", "Other", "Pop", "R&B", "Rap", "Reggae", "Rock", "Techno", "Industrial", "Alternative", "Ska",
    "Death Metal", "Pranks", "Soundtrack", "Euro-Techno", "Ambient", "Trip-Hop", "Vocal", "Jazz+Funk", "Fusion",
    "Trance", "Classical", "Instrumental", "Acid", "House", "Game", "Sound Clip", "Gospel", "Noise",
    "Alternative Rock", "Bass", "Soul", "Punk", "Space", "Meditative", "Instrumental Pop", "Instrumental Rock",
    "Ethnic", "Gothic", "Darkwave", "Techno-Industrial", "Electronic", "Pop-Folk", "Eurodance", "Dream",
    "Southern Rock", "Comedy", "Cult", "Gangsta", "Top 40", "Christian Rap", "Pop/Funk", "Jungle", "Native US",
    "Cabaret", "New Wave", "Psychadelic", "Rave", "Showtunes", "Trailer", "Lo-Fi", "Tribal", "Acid Punk",
    "Acid Jazz", "Polka", "Retro", "Musical", "Rock & Roll", "Hard Rock", "Folk", "Folk-Rock", "National Folk",
    "Swing", "Fast Fusion", "Bebob", "Latin", "Revival", "Celtic", "Bluegrass", "Avantgarde", "Gothic Rock",
    "Progressive Rock", "Psychedelic Rock", "Symphonic Rock", "Slow Rock", "Big Band", "Chorus", "Easy Listening",
    "Acoustic ", "Humour", "Speech", "Chanson", "Opera", "Chamber Music", "Sonata", "Symphony", "Booty Bass",
    "Primus", "Porn Groove", "Satire", "Slow Jam", "Club", "Tango", "Samba", "Folklore", "Ballad", "Power Ballad",
    "Rhytmic Soul", "Freestyle", "Duet", "Punk Rock", "Drum Solo", "Acapella", "Euro-House", "Dance Hall", "Goa",
    "Drum & Bass", "Club-House", "Hardcore", "Terror", "Indie", "BritPop", "Negerpunk", "Polsk Punk", "Beat",
    "Christian Gangsta", "Heavy Metal", "Black Metal", "Crossover", "Contemporary C", "Christian Rock",
    "Merengue", "Salsa", "Thrash Metal", "Anime", "JPop", "SynthPop",
};

const char* const extensions[] = {".wav", ".mp3", ".mp2", ".ogg", ".wma"};

bool isOpen() { return libraryModule().databaseOpen != 0; }

}  // namespace

const char* libraryGenreName(int number) { return genreNames[number < 0 || number > 147 ? 12 : number]; }

std::optional<bool> AudioLibrary2::InsertFromFile(std::u16string_view fileName) {
    if (!isOpen()) return std::nullopt;
    bool inserted = false;
    libraryBoundary([&] { inserted = importFile(fileName); });
    return inserted;
}

bool AudioLibrary2::importFile(std::u16string_view fileName) {
    if (!reader_) return false;
    IMediaTagReader& r = *reader_;
    const std::u16string name16(fileName);
    if (!r.IsSupportedFile(name16)) return false;
    r.LoadFile(name16);
    if (r.GetAudioType() == 0) return false;

    const std::string path = libraryText(fileName);
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;  // no folder to file the track under
    const std::string folder = path.substr(0, slash);
    const std::string file = path.substr(slash + 1);

    std::string album = libraryText(r.GetAlbum());
    if (album.empty()) album = "Unknown";
    const oid albumOid = libraryFindOrCreateName(tblAlbum, album);
    std::string artist = libraryText(r.GetArtist());
    if (artist.empty()) artist = "Unknown";
    const oid artistOid = libraryFindOrCreateName(tblArtist, artist);
    const oid genreOid = libraryFindOrCreateName(tblGenre, libraryGenreName(r.GetGenreNumber()));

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
    track.Rating = track.Protected = track.PlayCount = 0;
    track.Artist = artistOid;
    track.Album = albumOid;
    track.Genre = genreOid;

    // One track per file: an earlier import of the same file goes.
    {
        dbRecordCursor<DetailRecord> duplicates(&tblDetail);
        dbQueryText q;
        q = "FolderName=";
        q.bind(folder.c_str()).text("and FileName=").bind(file.c_str());
        if (duplicates.select(q, cursorReadOnly) != 0) duplicates.removeAllSelected();
    }
    dbInsertRecord(libraryDatabase, tblDetail, &track);
    fireInsertRecord();
    return true;
}

std::optional<int32_t> AudioLibrary2::InsertFromFolder(std::u16string_view folderName, bool subFolder) {
    if (!isOpen()) return std::nullopt;
    int32_t count = 0;
    libraryBoundary([&] {
        std::string folder = libraryText(folderName);
        if (folder.empty()) return;
        if (folder.back() == '/') folder.pop_back();
        count = importFolder(folder, subFolder);
    });
    return count;
}

int32_t AudioLibrary2::importFolder(const std::string& folder, bool subFolder) {
    int32_t count = 0;
    // "folder/*.ext" must fit the pattern buffer.
    if (folder.size() + 7 > folderBufferBytes) {
        std::fprintf(stderr, "Folder name is too long, skipped: %s\n", folder.c_str());
        return 0;
    }
    const std::vector<FolderEntry> entries = listFolder(folder);
    for (const char* extension : extensions) {
        for (const FolderEntry& e : entries) {
            if (!hasExtension(e.name, extension)) continue;
            const std::string candidate = folder + "/" + e.name;
            if (candidate.size() + 1 > folderBufferBytes) {
                std::fprintf(stderr, "File name is too long, skipped: %s\n", candidate.c_str());
                continue;
            }
            const std::optional<bool> imported = InsertFromFile(utf8ToUtf16(candidate));
            if (imported.value_or(false)) count++;
        }
    }
    if (!subFolder) return count;
    for (const FolderEntry& e : entries) {
        if (!e.isDirectory) continue;
        const std::string sub = folder + "/" + e.name;
        if (sub.size() + 1 > folderBufferBytes) {
            std::fprintf(stderr, "Folder name is too long, skipped: %s\n", sub.c_str());
            continue;
        }
        count += importFolder(sub, subFolder);
    }
    return count;
}
