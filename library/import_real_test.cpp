// The imports on real audio files, made here by the encoders, read by the real
// media-information component and read back through the track object.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <utility>

#include "library/audiolibrary.h"
#include "library/test_support.h"
#include "mediatag/taglibreader.h"
#include "testing/audio_fixtures.h"

namespace {

using testing_support::AudioKind;
using testing_support::AudioRecipe;
using testing_support::AudioTags;
using testing_support::Id3Tags;
using Names = std::vector<std::string>;

// Encoding takes tens of milliseconds a file, so each distinct file is made once
// for the whole executable and copied where a test wants it.
const std::string& generated(const std::string& name, const AudioRecipe& audio) {
    static testing_support::TempDir dir;
    static std::map<std::string, std::string> made;
    auto it = made.find(name);
    if (it == made.end()) {
        const std::string path = dir.file(name);
        testing_support::makeAudioFile(path, audio);
        it = made.emplace(name, path).first;
    }
    return it->second;
}

AudioRecipe audioOf(AudioKind kind, int rate = 44100, int channels = 2) {
    AudioRecipe s;
    s.kind = kind;
    s.sampleRate = rate;
    s.channels = channels;
    return s;
}

AudioRecipe wav(int rate, int channels, int bits) {
    AudioRecipe s = audioOf(AudioKind::wav, rate, channels);
    s.bitsPerSample = bits;
    return s;
}

AudioRecipe withTags(AudioRecipe s, const AudioTags& tags, Id3Tags id3 = Id3Tags::v2) {
    s.tags = tags;
    s.id3 = id3;
    return s;
}

AudioRecipe withBitrate(AudioRecipe s, int bitrate, bool vbr = false) {
    s.bitrate = bitrate;
    s.vbr = vbr;
    return s;
}

// Every field a format can carry; the title has a character beyond the basic
// plane, so it travels as a surrogate pair in UTF-16.
AudioTags fullTags() {
    AudioTags t;
    t.title = "Nuit \u00e9toil\u00e9e \u266b \U0001F3B5";
    t.artist = "\u00c9lan Trio";
    t.album = "\u65e5\u672c\u306e\u591c";
    t.genre = "Jazz";
    t.year = 1997;
    t.track = 7;
    t.comment = "first take";
    t.copyright = "(c) 1997 Small Label";
    t.url = "http://trio.example/";
    t.encodedBy = "Studio Desk";
    t.composer = "A. Composer";
    t.originalArtist = "First Singer";
    return t;
}

// The fields ID3v1 and RIFF INFO hold.
AudioTags basicTags(const std::string& genre) {
    AudioTags t;
    t.title = "Plain Title";
    t.artist = "Plain Artist";
    t.album = "Plain Album";
    t.genre = genre;
    t.year = 2004;
    t.track = 3;
    t.comment = "plain comment";
    return t;
}

std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The real component, with the names the library asked about and loaded.
struct ReaderLog {
    Names offered;  // IsSupportedFile
    Names loaded;   // LoadFile
};

class LoggingReader : public IMediaTagReader {
public:
    explicit LoggingReader(ReaderLog& log) : log_(log), r_(makeTagLibReader()) {}
    void LoadFile(const std::u16string& n) override {
        log_.loaded.push_back(s(n));
        r_->LoadFile(n);
    }
    bool IsSupportedFile(const std::u16string& n) override {
        log_.offered.push_back(s(n));
        return r_->IsSupportedFile(n);
    }
    int32_t GetFrequency() const override { return r_->GetFrequency(); }
    int32_t GetBitrate() const override { return r_->GetBitrate(); }
    int32_t GetDuration() const override { return r_->GetDuration(); }
    int32_t GetSize() const override { return r_->GetSize(); }
    int32_t GetSamples() const override { return r_->GetSamples(); }
    int32_t GetChannels() const override { return r_->GetChannels(); }
    int32_t GetBitsPerSample() const override { return r_->GetBitsPerSample(); }
    int32_t GetFormatTag() const override { return r_->GetFormatTag(); }
    std::u16string GetFormatString() const override { return r_->GetFormatString(); }
    int16_t GetAudioType() const override { return r_->GetAudioType(); }
    void Configure(int32_t v) override { r_->Configure(v); }
    std::u16string GetAlbum() const override { return r_->GetAlbum(); }
    std::u16string GetArtist() const override { return r_->GetArtist(); }
    std::u16string GetComments() const override { return r_->GetComments(); }
    std::u16string GetCopyright() const override { return r_->GetCopyright(); }
    int16_t GetGenreNumber() const override { return r_->GetGenreNumber(); }
    std::u16string GetTitle() const override { return r_->GetTitle(); }
    int32_t GetYear() const override { return r_->GetYear(); }
    std::u16string GetURL() const override { return r_->GetURL(); }
    int16_t GetTrackNumber() const override { return r_->GetTrackNumber(); }
    std::u16string GetEncodedBy() const override { return r_->GetEncodedBy(); }
    std::u16string GetComposer() const override { return r_->GetComposer(); }
    std::u16string GetOriginalArtist() const override { return r_->GetOriginalArtist(); }

private:
    ReaderLog& log_;
    std::unique_ptr<IMediaTagReader> r_;
};

class ImportReal : public LibraryFixture {
protected:
    MediaTagReaderFactory factory() override {
        return [this] { return std::make_unique<LoggingReader>(log); };
    }
    void SetUp() override {
        LibraryFixture::SetUp();
        lib->Advise([this] { events++; });
    }
    // A copy of a generated file at dir/relative.
    std::string place(const std::string& relative, const std::string& source) {
        const std::string path = dir.file(relative);
        std::filesystem::copy_file(source, path);
        return path;
    }
    std::string folder(const std::string& relative) {
        const std::string path = dir.file(relative);
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
        return path;
    }
    // Stands the track object on the track of that file; false when there is not exactly one.
    bool track(const std::string& path) {
        const size_t slash = path.rfind('/');
        Detail& d = *lib->get_Detail();
        d.Query(u("FolderName='" + path.substr(0, slash) + "' and FileName='" + path.substr(slash + 1) + "'"));
        return d.GetRecordCount() == 1;
    }
    // Every track as "folder name | file name", sorted.
    Names stored() {
        Detail& d = *lib->get_Detail();
        d.Query(u"");
        Names all;
        const int32_t n = d.GetRecordCount().value_or(0);
        d.First();
        for (int32_t i = 0; i < n; i++, d.Next()) all.push_back(s(d.get_FolderName()) + " | " + s(d.get_FileName()));
        std::sort(all.begin(), all.end());
        return all;
    }

    ReaderLog log;
    int events = 0;
};

struct RealCase {
    const char* name;
    AudioRecipe audio;
    int audioType;
    int formatTag;
    int bitsPerSample;
    int bitrate;          // kbit/s; 0: only checked to be positive
    int maxExtraMs;       // encoder delay and padding beyond the signal; 0: frames are exact
    const char* genre;    // the genre the track is filed under
    bool extraTexts;      // copyright, URL, encoded-by, composer, original artist are in the file
};

TEST_F(ImportReal, TracksHoldWhatTheEncoderWasTold) {
    REQUIRE_QUERY_EXECUTION();
    AudioTags aiffTags = basicTags("Rock");  // the AIFF muxer writes no comment frame
    aiffTags.comment = "";
    const RealCase cases[] = {
        {"cd.wav", withTags(wav(44100, 2, 16), basicTags("Rock")), 1, 1, 16, 1411, 0, "Rock", false},
        {"hi.wav", wav(48000, 1, 24), 1, 1, 24, 1152, 0, "Other", false},
        {"lo.wav", wav(8000, 1, 8), 1, 1, 8, 64, 0, "Other", false},
        // Written in the extensible form: the tag stored is its codec's, PCM.
        {"wide.wav", wav(22050, 2, 32), 1, 1, 32, 1411, 0, "Other", false},
        {"id3v2.mp3", withTags(withBitrate(audioOf(AudioKind::mp3), 128), fullTags()), 2, 0x55, 0, 128, 60, "Jazz",
         true},
        {"id3v1.mp3", withTags(withBitrate(audioOf(AudioKind::mp3, 22050, 1), 64), basicTags("99"), Id3Tags::v1), 2,
         0x55, 0, 64, 80, "Acoustic ", false},
        {"vbr.mp3", withBitrate(audioOf(AudioKind::mp3), 0, true), 2, 0x55, 0, 0, 60, "Other", false},
        {"cbr-bare.mp3", withBitrate(audioOf(AudioKind::mp3, 32000, 2), 96), 2, 0x55, 0, 96, 80, "Other", false},
        {"layer2.mp2", withBitrate(audioOf(AudioKind::mp2), 128), 3, 0x50, 0, 128, 60, "Other", false},
        {"tagged.ogg", withTags(withBitrate(audioOf(AudioKind::ogg), 96), fullTags()), 4, 0x674F, 0, 96, 0, "Jazz",
         true},
        {"bare.ogg", withBitrate(audioOf(AudioKind::ogg, 48000, 1), 64), 4, 0x674F, 0, 64, 0, "Other", false},
        {"tagged.wma", withTags(withBitrate(audioOf(AudioKind::wma), 64), fullTags()), 5, 0x161, 16, 64, 60, "Jazz",
         true},
        {"tagged.flac", withTags(audioOf(AudioKind::flac), fullTags()), 6, 0xF1AC, 16, 0, 0, "Jazz", true},
        {"tagged.oga", withTags(audioOf(AudioKind::oggflac, 48000, 1), fullTags()), 7, 0xF1AC, 16, 0, 0, "Jazz", true},
        {"cd.m4a", withTags(audioOf(AudioKind::alac), basicTags("Rock")), 9, 0x6C61, 16, 0, 10, "Rock", false},
        {"tagged.opus", withTags(withBitrate(audioOf(AudioKind::opus, 48000, 2), 96), fullTags()), 10, 0x704F, 0, 0,
         30, "Jazz", true},
        {"cd.aiff", withTags(audioOf(AudioKind::aiff), aiffTags), 11, 1, 16, 0, 0, "Rock", false},
        {"tagged.wv", withTags(audioOf(AudioKind::wavpack, 32000, 2), fullTags()), 13, 0x5756, 16, 0, 0, "Jazz", true},
    };
    Detail& d = *lib->get_Detail();
    for (const RealCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = place(c.name, generated(c.name, c.audio));
        EXPECT_EQ(lib->InsertFromFile(u(path)), true);
        ASSERT_TRUE(track(path));
        EXPECT_EQ(s(d.get_FolderName()), dir.path());
        EXPECT_EQ(s(d.get_FileName()), c.name);
        EXPECT_EQ(d.get_AudioType(), c.audioType);
        EXPECT_EQ(d.get_FormatTag(), c.formatTag);
        EXPECT_EQ(d.get_Frequency(), c.audio.sampleRate);
        EXPECT_EQ(d.get_Channels(), c.audio.channels);
        EXPECT_EQ(d.get_BitsPerSample(), c.bitsPerSample);
        EXPECT_EQ(d.get_Size(), static_cast<int32_t>(std::filesystem::file_size(path)));
        if (c.bitrate != 0) {
            EXPECT_EQ(d.get_Bitrate(), c.bitrate);
        } else {
            EXPECT_GT(d.get_Bitrate(), 0);
        }
        const int signalMs = static_cast<int>(c.audio.seconds * 1000);
        const int signalFrames = static_cast<int>(c.audio.seconds * c.audio.sampleRate);
        EXPECT_GE(d.get_Duration(), signalMs);
        EXPECT_LE(d.get_Duration(), signalMs + c.maxExtraMs);
        if (c.maxExtraMs == 0) {
            EXPECT_EQ(d.get_Samples(), signalFrames);
        } else {
            EXPECT_GE(d.get_Samples(), signalFrames);
            EXPECT_LE(d.get_Samples(), signalFrames + c.maxExtraMs * c.audio.sampleRate / 1000);
        }
        EXPECT_NE(s(d.get_FormatString()).find(std::to_string(c.audio.sampleRate) + " Hz"), std::string::npos)
            << s(d.get_FormatString());

        const AudioTags& t = c.audio.tags;
        EXPECT_EQ(s(d.get_Title()), t.title);
        EXPECT_EQ(s(d.get_Album()), t.album.empty() ? "Unknown" : t.album);
        EXPECT_EQ(s(d.get_Artist()), t.artist.empty() ? "Unknown" : t.artist);
        EXPECT_EQ(s(d.get_Genre()), c.genre);
        EXPECT_EQ(d.get_Year(), t.year);
        EXPECT_EQ(d.get_Track(), t.track);
        EXPECT_EQ(s(d.get_Comments()), t.comment);
        EXPECT_EQ(s(d.get_Copyright()), c.extraTexts ? t.copyright : "");
        EXPECT_EQ(s(d.get_URL()), c.extraTexts ? t.url : "");
        EXPECT_EQ(s(d.get_EncodedBy()), c.extraTexts ? t.encodedBy : "");
        EXPECT_EQ(s(d.get_Composer()), c.extraTexts ? t.composer : "");
        EXPECT_EQ(s(d.get_OriginalArtist()), c.extraTexts ? t.originalArtist : "");
        EXPECT_EQ(d.get_Rating(), 0);
        EXPECT_EQ(d.get_PlayCount(), 0);
        EXPECT_EQ(d.get_Protected(), 0);
    }
    EXPECT_EQ(events, static_cast<int>(std::size(cases)));

    // The values are stored, not merely held by the cursor: they survive a commit and a reopen.
    lib->DBCommit();
    reopen();
    const std::string ogg = dir.file("tagged.ogg");
    ASSERT_TRUE(track(ogg));
    EXPECT_EQ(d.get_Title(), u("Nuit \u00e9toil\u00e9e \u266b \U0001F3B5"));
    EXPECT_EQ(d.get_Album(), u("\u65e5\u672c\u306e\u591c"));
    EXPECT_EQ(d.get_Size(), static_cast<int32_t>(std::filesystem::file_size(ogg)));
}

TEST_F(ImportReal, FilesWithoutNamesShareOneUnknownAlbumAndArtist) {
    REQUIRE_QUERY_EXECUTION();
    const std::pair<const char*, AudioRecipe> bare[] = {
        {"bare.wav", wav(44100, 2, 16)}, {"vbr.mp3", withBitrate(audioOf(AudioKind::mp3), 0, true)},
        {"layer2.mp2", withBitrate(audioOf(AudioKind::mp2), 128)}, {"plain.ogg", audioOf(AudioKind::ogg)},
        {"plain.wma", audioOf(AudioKind::wma)}};
    for (const auto& [name, audio] : bare) {
        EXPECT_EQ(lib->InsertFromFile(u(place(name, generated(name, audio)))), true) << name;
    }
    EXPECT_EQ(names(*lib->get_Album()), Names{"Unknown"});
    EXPECT_EQ(names(*lib->get_Artist()), Names{"Unknown"});
    EXPECT_EQ(names(*lib->get_Genre()), Names{"Other"});
    EXPECT_EQ(titles("Album.Name='Unknown' and Artist.Name='Unknown' and Genre.Name='Other'").size(), 5u);
}

// ID3v1 keeps the genre as one byte at the very end of the file, so copies of one
// file with that byte changed give every genre number a real file can carry.
TEST_F(ImportReal, GenreByteOfTheFileChoosesTheGenre) {
    REQUIRE_QUERY_EXECUTION();
    const std::string bytes =
        readBytes(generated("id3v1.mp3", withTags(withBitrate(audioOf(AudioKind::mp3, 22050, 1), 64),
                                                  basicTags("99"), Id3Tags::v1)));
    ASSERT_EQ(bytes.compare(bytes.size() - 128, 3, "TAG"), 0);
    // A genre "Acoustic" without the blank is not the genre of number 99.
    lib->get_Genre()->put_Name(u"Acoustic");
    lib->get_Genre()->Insert();
    const struct {
        unsigned char genreByte;
        const char* genre;
    } cases[] = {
        {99, "Acoustic "},
        {0, "Blues"},
        {140, "Contemporary C"},
        {147, "SynthPop"},
        {12, "Other"},
        {200, "Other"},   // past the table
        {0xFF, "Other"},  // no genre; -1 to a reader that takes the byte as signed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.genreByte));
        std::string copy = bytes;
        copy.back() = static_cast<char>(c.genreByte);
        const std::string path = dir.file("genre" + std::to_string(c.genreByte) + ".mp3");
        writeBytes(path, copy);
        EXPECT_EQ(lib->InsertFromFile(u(path)), true);
        ASSERT_TRUE(track(path));
        EXPECT_EQ(s(lib->get_Detail()->get_Genre()), c.genre);
    }
    EXPECT_EQ(titles("Genre.Name='Acoustic'"), Names{});
    EXPECT_EQ(titles("Genre.Name='Other'").size(), 3u);
    EXPECT_EQ(names(*lib->get_Genre(), "Name='Other'").size(), 1u);
}

TEST_F(ImportReal, ImportingAFileAgainReplacesItsTrackAndWhatHungOnIt) {
    REQUIRE_QUERY_EXECUTION();
    const std::string path = place("song.mp3", generated("id3v2.mp3", withTags(withBitrate(audioOf(AudioKind::mp3), 128),
                                                                                   fullTags())));
    const std::string other = place("other.ogg", generated("plain.ogg", audioOf(AudioKind::ogg)));
    ASSERT_EQ(lib->InsertFromFile(u(path)), true);
    ASSERT_EQ(lib->InsertFromFile(u(other)), true);
    PlayList& p = *lib->get_PlayList();
    p.put_Name(u"Favourites");
    p.Insert();
    Detail& d = *lib->get_Detail();
    ASSERT_TRUE(track(path));
    d.put_Rating(4);
    d.put_PlayCount(9);
    d.Update();
    d.InsertToPlayList(u"Favourites");
    lib->DBCommit();
    ASSERT_EQ(titles("exists i:(PlayList[i].Name='Favourites')").size(), 1u);

    EXPECT_EQ(lib->InsertFromFile(u(path)), true);
    EXPECT_EQ(events, 3);
    lib->DBCommit();
    reopen();
    EXPECT_EQ(stored(), (Names{dir.path() + " | other.ogg", dir.path() + " | song.mp3"}));
    ASSERT_TRUE(track(path));
    EXPECT_EQ(d.get_Rating(), 0);
    EXPECT_EQ(d.get_PlayCount(), 0);
    EXPECT_EQ(s(d.get_Title()), fullTags().title);
    EXPECT_EQ(titles("exists i:(PlayList[i].Name='Favourites')"), Names{});
    EXPECT_EQ(names(p), Names{"Favourites"});  // the playlist itself stays
    // The names the file carries are found again, not made twice.
    EXPECT_EQ(names(*lib->get_Album()), (Names{fullTags().album, "Unknown"}));
}

TEST_F(ImportReal, FilesTheComponentRefusesStoreNothingAndFireNothing) {
    REQUIRE_QUERY_EXECUTION();
    const std::string good = place("good.wav", generated("bare.wav", wav(44100, 2, 16)));
    const std::string mp3 = readBytes(generated("id3v2.mp3", withTags(withBitrate(audioOf(AudioKind::mp3), 128),
                                                                      fullTags())));
    const std::string ogg = readBytes(generated("plain.ogg", audioOf(AudioKind::ogg)));
    const std::string wavBytes = readBytes(good);
    ASSERT_EQ(lib->InsertFromFile(u(good)), true);
    lib->DBCommit();
    events = 0;

    const struct {
        const char* name;
        std::string bytes;
    } files[] = {
        {"zero.mp3", ""},
        {"text.wav", "just some notes, not a sound\n"},
        {"tag-only.mp3", mp3.substr(0, 100)},   // cut inside the ID3v2 tag, before any audio frame
        {"header.wav", wavBytes.substr(0, 40)},  // cut inside the format chunk
        {"headers.ogg", ogg.substr(0, 200)},     // cut before the first audio page
    };
    Names refused;
    for (const auto& f : files) {
        writeBytes(dir.file(f.name), f.bytes);
        refused.push_back(dir.file(f.name));
    }
    refused.push_back(folder("folder.mp3"));
    refused.push_back(dir.file("missing.wav"));
    for (const std::string& name : refused) {
        SCOPED_TRACE(name);
        EXPECT_EQ(lib->InsertFromFile(u(name)), false);
    }
    EXPECT_EQ(events, 0);
    // Nothing was stored, not even a name the refused file might have brought.
    EXPECT_EQ(stored(), Names{dir.path() + " | good.wav"});
    EXPECT_EQ(names(*lib->get_Album()), Names{"Unknown"});
    EXPECT_EQ(names(*lib->get_Artist()), Names{"Unknown"});
    EXPECT_EQ(names(*lib->get_Genre()), Names{"Other"});
}

// top/       a.wav b.mp3 c.mp2 d.ogg e.wma, x.flac and x.txt (real audio inside), dir.mp3/
// top/Café ♫/   LOUD.MP3 Quiet.Ogg deeper/z.wav, back -> .. (a link to a directory)
TEST_F(ImportReal, FolderTreeIsWalkedExtensionByExtensionThenSubFolders) {
    REQUIRE_QUERY_EXECUTION();
    const std::string w = generated("bare.wav", wav(44100, 2, 16));
    const std::string m = generated("vbr.mp3", withBitrate(audioOf(AudioKind::mp3), 0, true));
    const std::string top = folder("top");
    const std::string sub = folder("top/Caf\u00e9 \u266b");
    folder("top/Caf\u00e9 \u266b/deeper");
    // Made in reverse order, so an order the file system keeps would show.
    place("top/e.wma", generated("plain.wma", audioOf(AudioKind::wma)));
    place("top/d.ogg", generated("plain.ogg", audioOf(AudioKind::ogg)));
    place("top/c.mp2", generated("layer2.mp2", withBitrate(audioOf(AudioKind::mp2), 128)));
    place("top/b.mp3", m);
    place("top/a.wav", w);
    place("top/x.flac", w);
    place("top/x.txt", w);
    folder("top/dir.mp3");
    place("top/Caf\u00e9 \u266b/Quiet.Ogg", generated("plain.ogg", audioOf(AudioKind::ogg)));
    place("top/Caf\u00e9 \u266b/LOUD.MP3", m);
    place("top/Caf\u00e9 \u266b/deeper/z.wav", w);
    ASSERT_EQ(symlink("..", (sub + "/back").c_str()), 0);

    const Names topFiles = {top + "/a.wav", top + "/b.mp3", top + "/c.mp2", top + "/d.ogg", top + "/e.wma"};
    EXPECT_EQ(lib->InsertFromFolder(u(top), false), 5);
    EXPECT_EQ(log.loaded, topFiles);
    // The directory named like an mp3 is offered and refused; .flac and .txt are never offered.
    EXPECT_EQ(log.offered, (Names{top + "/a.wav", top + "/b.mp3", top + "/dir.mp3", top + "/c.mp2",
                                  top + "/d.ogg", top + "/e.wma"}));
    EXPECT_EQ(events, 5);

    // With sub-folders, and one trailing separator, which names the same folder.
    log.loaded.clear();
    EXPECT_EQ(lib->InsertFromFolder(u(top + "/"), true), 8);
    Names all = topFiles;
    all.insert(all.end(), {sub + "/LOUD.MP3", sub + "/Quiet.Ogg", sub + "/deeper/z.wav"});
    EXPECT_EQ(log.loaded, all);  // the link back up is not walked
    Names tracks = {top + " | a.wav",  top + " | b.mp3",     top + " | c.mp2",         top + " | d.ogg",
                    top + " | e.wma",  sub + " | LOUD.MP3", sub + " | Quiet.Ogg", sub + "/deeper | z.wav"};
    std::sort(tracks.begin(), tracks.end());
    EXPECT_EQ(stored(), tracks);

    // Again: the same count, still one track per file.
    EXPECT_EQ(lib->InsertFromFolder(u(top), true), 8);
    EXPECT_EQ(stored(), tracks);
    EXPECT_EQ(events, 21);

    // Two trailing separators: one is dropped, the other stays in the folder
    // name, so these are other names than the tracks above.
    EXPECT_EQ(lib->InsertFromFolder(u(sub + "//"), false), 2);
    ASSERT_TRUE(track(sub + "//LOUD.MP3"));
    EXPECT_EQ(s(lib->get_Detail()->get_FolderName()), sub + "/");
    EXPECT_EQ(stored().size(), 10u);
}

// Names longer than the walk's 1,024-byte buffers are skipped, and the walk goes on.
TEST_F(ImportReal, NamesTooLongForTheWalkAreSkipped) {
    REQUIRE_QUERY_EXECUTION();
    const std::string w = generated("bare.wav", wav(44100, 2, 16));
    const std::string top = folder("top");
    place("top/a.wav", w);
    std::string deep = "top";
    const std::string part(200, 'd');
    for (int i = 0; i < 5; i++) {
        deep += "/" + part;
        folder(deep);
        place(deep + "/a.wav", w);
    }
    folder("top/zz");  // walked after the deep branch
    place("top/zz/a.wav", w);
    // The fifth level's folder name alone passes 1,024 bytes; the fourth's files fit.
    ASSERT_GT(dir.file(deep).size(), 1024u);
    ASSERT_LT(dir.file(deep).size() - part.size() + 16, 1024u);
    EXPECT_EQ(lib->InsertFromFolder(u(top), true), 6);
    EXPECT_TRUE(track(top + "/zz/a.wav"));
    EXPECT_EQ(stored().size(), 6u);
}

}  // namespace

namespace {

// Names from old collections hold Latin-1 bytes that are no UTF-8: such a file
// is found by the walk, opened by the component and stored under its bytes.
TEST_F(ImportReal, NamesThatAreNotUtf8AreImportedUnderTheirBytes) {
    REQUIRE_QUERY_EXECUTION();
    const std::string folderName = "Vieux \xe9t\xe9";  // Latin-1 "été"
    folder(folderName);
    const std::string file = place(folderName + "/caf\xe9.flac", generated("tagged.flac", withTags(audioOf(AudioKind::flac), fullTags())));
    place(folderName + "/caf\xe9.mp3", generated("vbr.mp3", withBitrate(audioOf(AudioKind::mp3), 0, true)));
    FolderImportOptions options;
    options.extensions = allExtensions();
    EXPECT_EQ(lib->InsertFromFolder(u(dir.path()), true, options), 2);
    EXPECT_EQ(stored(), (Names{dir.path() + "/" + folderName + " | caf\xe9.flac",
                               dir.path() + "/" + folderName + " | caf\xe9.mp3"}));
    ASSERT_TRUE(track(file));
    Detail& d = *lib->get_Detail();
    EXPECT_EQ(d.get_FileName(), u"caf\xdce9.flac");
    EXPECT_EQ(d.get_AudioType(), 6);
    // Imported again, by name: the same track is replaced, not doubled.
    EXPECT_EQ(lib->InsertFromFile(u(file)), true);
    EXPECT_EQ(stored().size(), 2u);
}

}  // namespace
