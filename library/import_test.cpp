// The imports through a fake media-information component: one file, and
// folder trees of real (empty) files that the fake describes.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sys/stat.h>

#include <cerrno>

#include "library/folderlist.h"

#include "library/audiolibrary.h"
#include "library/test_support.h"

namespace {

using Names = std::vector<std::string>;

struct FakeTags {
    int16_t audioType = 1;
    std::u16string album, artist, title;
    int16_t genre = 17;
    int32_t frequency = 44100;
    int16_t track = 3;
};

// Describes the files it was told about; refuses every other name. Logs the
// calls the library makes.
struct FakeFiles {
    std::map<std::u16string, FakeTags> files;
    std::vector<std::string> loaded;
    int configured = 0;
};

class FakeReader : public IMediaTagReader {
public:
    explicit FakeReader(FakeFiles& files) : f_(files) {}
    void LoadFile(const std::u16string& name) override {
        f_.loaded.push_back(s(name));
        auto it = f_.files.find(name);
        current_ = it != f_.files.end() ? &it->second : nullptr;
    }
    bool IsSupportedFile(const std::u16string& name) override { return f_.files.count(name) != 0; }
    int32_t GetFrequency() const override { return current_ ? current_->frequency : 0; }
    int32_t GetBitrate() const override { return 128; }
    int32_t GetDuration() const override { return 1000; }
    int32_t GetSize() const override { return 4096; }
    int32_t GetSamples() const override { return 44100; }
    int32_t GetChannels() const override { return 2; }
    int32_t GetBitsPerSample() const override { return 16; }
    int32_t GetFormatTag() const override { return 1; }
    std::u16string GetFormatString() const override { return u"PCM"; }
    int16_t GetAudioType() const override { return current_ ? current_->audioType : 0; }
    void Configure(int32_t value) override { f_.configured += value; }
    std::u16string GetAlbum() const override { return current_ ? current_->album : u""; }
    std::u16string GetArtist() const override { return current_ ? current_->artist : u""; }
    std::u16string GetComments() const override { return u""; }
    std::u16string GetCopyright() const override { return u""; }
    int16_t GetGenreNumber() const override { return current_ ? current_->genre : 255; }
    std::u16string GetTitle() const override { return current_ ? current_->title : u""; }
    int32_t GetYear() const override { return 2001; }
    std::u16string GetURL() const override { return u""; }
    int16_t GetTrackNumber() const override { return current_ ? current_->track : 0; }
    std::u16string GetEncodedBy() const override { return u""; }
    std::u16string GetComposer() const override { return u""; }
    std::u16string GetOriginalArtist() const override { return u""; }

private:
    FakeFiles& f_;
    const FakeTags* current_ = nullptr;
};

class Import : public LibraryFixture {
protected:
    MediaTagReaderFactory factory() override {
        return [this] { return std::make_unique<FakeReader>(fake); };
    }
    // A file that exists and that the fake describes.
    std::string file(const std::string& relative, FakeTags tags = {}) {
        const std::string path = dir.path() + "/" + relative;
        std::ofstream(path).put('x');
        if (tags.title.empty()) tags.title = u(relative);
        fake.files[u(path)] = tags;
        return path;
    }
    void folder(const std::string& relative) { ASSERT_EQ(mkdir((dir.path() + "/" + relative).c_str(), 0700), 0); }
    int32_t events = 0;
    FakeFiles fake;
};

TEST_F(Import, OneFileWithItsValuesAndItsEvent) {
    REQUIRE_QUERY_EXECUTION();
    EXPECT_EQ(fake.configured, 1);  // DBOpen configured the component
    lib->Advise([&] { events++; });
    const std::string path = file("song.wav", {1, u"Al\u00e9", u"Ar", u"T\u6771", 99, 48000, -2});
    EXPECT_EQ(lib->InsertFromFile(u(path)), true);
    EXPECT_EQ(events, 1);
    Detail& d = *lib->get_Detail();
    d.Query(u(std::string("FolderName='") + dir.path() + "' and FileName='song.wav'"));
    ASSERT_EQ(d.GetRecordCount(), 1);
    EXPECT_EQ(d.get_Album(), u"Al\u00e9");
    EXPECT_EQ(d.get_Artist(), u"Ar");
    EXPECT_EQ(d.get_Genre(), u"Acoustic ");  // with its blank
    EXPECT_EQ(d.get_Title(), u"T\u6771");
    EXPECT_EQ(d.get_Frequency(), 48000);
    EXPECT_EQ(d.get_Track(), -2);
    EXPECT_EQ(d.get_Year(), 2001);
    EXPECT_EQ(d.get_FormatString(), u"PCM");
    EXPECT_EQ(d.get_AudioType(), 1);
    EXPECT_EQ(d.get_Rating(), 0);
    d.put_Rating(5);
    d.Update();
    lib->DBCommit();

    // Again: the earlier track goes (with its rating), a new one comes.
    // Sinks are called in the order connected; a disconnected one is skipped.
    std::string order;
    const uint32_t gone = lib->Advise([&] { order += "x"; });
    lib->Advise([&] { order += "b"; });
    lib->Unadvise(gone);
    EXPECT_EQ(lib->InsertFromFile(u(path)), true);
    EXPECT_EQ(events, 2);
    EXPECT_EQ(order, "b");
    d.Query(u"");
    ASSERT_EQ(d.GetRecordCount(), 1);
    EXPECT_EQ(d.get_Rating(), 0);
    EXPECT_EQ(names(*lib->get_Album()), Names{"Al\xc3\xa9"});
}

TEST_F(Import, RefusedFilesStoreNothingAndFireNothing) {
    REQUIRE_QUERY_EXECUTION();
    lib->Advise([&] { events++; });
    FakeTags notAudio;
    notAudio.audioType = 0;
    const std::string unknown = dir.path() + "/unknown.mp3";
    fake.files[u"no-folder.mp3"] = {};
    struct Case {
        const char* what;
        std::string name;
    };
    const Case cases[] = {
        {"not supported", unknown},
        {"not audio", file("silence.wav", notAudio)},
        {"no folder in the name", "no-folder.mp3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(lib->InsertFromFile(u(c.name)), false);
    }
    EXPECT_EQ(events, 0);
    EXPECT_EQ(titles(), Names{});
    EXPECT_EQ(names(*lib->get_Album()), Names{});

    // Without a component nothing is imported at all.
    AudioLibrary2 bare;
    EXPECT_EQ(bare.InsertFromFile(u(file("fine.wav"))), false);
    EXPECT_EQ(titles(), Names{});
}

TEST_F(Import, NamesAreSharedAndGenreNumbersOutOfRangeAreOther) {
    REQUIRE_QUERY_EXECUTION();
    FakeTags none;
    none.genre = 255;
    FakeTags negative;
    negative.genre = -1;
    FakeTags acoustic;
    acoustic.genre = 99;
    lib->get_Genre()->put_Name(u"Acoustic");  // without the blank: not the genre of number 99
    lib->get_Genre()->Insert();
    for (const std::string& f : {file("a.mp3", none), file("b.mp3", negative), file("c.mp3", acoustic)}) {
        EXPECT_EQ(lib->InsertFromFile(u(f)), true);
    }
    EXPECT_EQ(names(*lib->get_Album()), Names{"Unknown"});
    EXPECT_EQ(names(*lib->get_Artist()), Names{"Unknown"});
    EXPECT_EQ(titles("Genre.Name='Other'").size(), 2u);
    EXPECT_EQ(titles("Genre.Name='Acoustic '"), Names{"c.mp3"});
    EXPECT_EQ(titles("Genre.Name='Acoustic'"), Names{});
}

TEST_F(Import, FolderTreeInExtensionOrderThenSubFolders) {
    REQUIRE_QUERY_EXECUTION();
    lib->Advise([&] { events++; });
    for (const char* f : {"e.wma", "d.ogg", "c.mp2", "b.mp3", "a.wav", "F.MP3"}) file(f);
    std::ofstream(dir.path() + "/x.flac").put('x');
    std::ofstream(dir.path() + "/x.txt").put('x');
    fake.files[u(dir.path() + "/x.flac")] = {};
    fake.files[u(dir.path() + "/x.txt")] = {};
    folder("dir.mp3");  // a directory is passed as well, and refused by the component
    folder("sub");
    file("sub/deep.ogg");
    folder("sub/deeper");
    file("sub/deeper/deepest.wav");

    EXPECT_EQ(lib->InsertFromFolder(u(dir.path()), false), 6);
    EXPECT_EQ(fake.loaded, (Names{dir.path() + "/a.wav", dir.path() + "/F.MP3", dir.path() + "/b.mp3",
                                  dir.path() + "/c.mp2", dir.path() + "/d.ogg", dir.path() + "/e.wma"}));
    fake.loaded.clear();
    // With sub-folders, and a trailing separator: the same files again plus two below.
    EXPECT_EQ(lib->InsertFromFolder(u(dir.path() + "/"), true), 8);
    EXPECT_EQ(fake.loaded.back(), dir.path() + "/sub/deeper/deepest.wav");
    EXPECT_EQ(fake.loaded[fake.loaded.size() - 2], dir.path() + "/sub/deep.ogg");
    EXPECT_EQ(events, 14);
    EXPECT_EQ(titles().size(), 8u);  // one track per file
    EXPECT_EQ(lib->InsertFromFolder(u(dir.path()), true), 8);
    EXPECT_EQ(titles().size(), 8u);
    EXPECT_EQ(lib->InsertFromFolder(u"", true), 0);
    EXPECT_EQ(lib->InsertFromFolder(u(dir.path() + "/missing"), true), 0);

    // Two trailing separators: the folder name keeps one.
    EXPECT_EQ(lib->InsertFromFolder(u(dir.path() + "/sub//"), false), 0);  // the fake knows no "sub//deep.ogg"
    fake.files[u(dir.path() + "/sub//deep.ogg")] = {};
    EXPECT_EQ(lib->InsertFromFolder(u(dir.path() + "/sub//"), false), 1);
    Detail& d = *lib->get_Detail();
    d.Query(u(std::string("FolderName='") + dir.path() + "/sub/'"));
    EXPECT_EQ(d.get_FileName(), u"deep.ogg");
}

// A caller's own extensions, in its order, and what the observer is told: every
// candidate with its outcome, folders the walk could not read, names too long.
TEST_F(Import, FolderWalkWithChosenExtensionsTellsEveryCandidate) {
    REQUIRE_QUERY_EXECUTION();
    file("a.wav");
    file("b.FLAC");
    file("c.opus");
    std::ofstream(dir.path() + "/d.flac").put('x');  // not audio to the fake
    std::ofstream(dir.path() + "/e.txt").put('x');
    folder("sub");
    file("sub/f.flac");
    std::ofstream(dir.path() + "/notafolder").put('x');

    std::vector<std::string> told;
    FolderImportOptions options;
    options.extensions = {".flac", ".opus", ".wav"};
    options.observer = [&](const FolderImportEvent& e) {
        const char* kinds[] = {"imported", "refused", "name too long", "folder unreadable", "folder name too long"};
        told.push_back(std::string(kinds[e.kind]) + " " + e.name.substr(dir.path().size()) +
                       (e.error != 0 ? " " + std::to_string(e.error) : ""));
    };
    EXPECT_EQ(lib->InsertFromFolder(u(dir.path()), true, options), 4);
    EXPECT_EQ(told, (Names{"imported /b.FLAC", "refused /d.flac", "imported /c.opus", "imported /a.wav",
                           "imported /sub/f.flac"}));
    EXPECT_EQ(countFolderCandidates(dir.path(), true, options.extensions), 5);
    EXPECT_EQ(countFolderCandidates(dir.path(), false, classicExtensions()), 1);

    // The default is the classic five: the FLAC and Opus files are no candidates.
    fake.loaded.clear();
    EXPECT_EQ(lib->InsertFromFolder(u(dir.path()), true), 1);
    EXPECT_EQ(fake.loaded, Names{dir.path() + "/a.wav"});

    told.clear();
    EXPECT_EQ(lib->InsertFromFolder(u(dir.path() + "/notafolder"), true, options), 0);
    EXPECT_EQ(told, Names{"folder unreadable /notafolder " + std::to_string(ENOTDIR)});

    told.clear();
    const std::string longName(1020 - dir.path().size(), 'n');
    std::ofstream(dir.path() + "/sub/" + longName.substr(0, 200) + ".wav").put('x');
    EXPECT_EQ(lib->InsertFromFolder(u(dir.path() + "/" + longName), true, options), 0);
    EXPECT_EQ(told, Names{"folder name too long /" + longName});
}

}  // namespace

namespace {

// Every record of the four tables an import writes, with its id, in chain order.
std::string dumpLibrary() {
    std::string out;
    for (dbTableDesc* t : {&tblAlbum, &tblArtist, &tblGenre}) {
        dbRecordCursor<NameRecord> c(t);
        for (NameRecord* r = c.selectAll() ? c.current() : nullptr; r != nullptr; r = c.next()) {
            out += std::string(t->name) + " " + std::to_string(c.currentId()) + " " + r->Name + "\n";
        }
    }
    dbRecordCursor<DetailRecord> d(&tblDetail);
    for (DetailRecord* r = d.selectAll() ? d.current() : nullptr; r != nullptr; r = d.next()) {
        out += "track " + std::to_string(d.currentId()) + " " + r->FolderName + " | " + r->FileName + " | " +
               r->Title + " " + std::to_string(r->Album) + " " + std::to_string(r->Artist) + " " +
               std::to_string(r->Genre) + "\n";
    }
    return out;
}

}  // namespace

// An import that keeps what it learnt across its files stores what one that
// asks the library for every file stores, ids included: with names and
// tracks that were there before it (two albums of one name, two tracks of one
// file), files met twice in one walk, and a folder the walk meets again.
TEST_F(Import, ImportThatRemembersMakesTheLibraryOfOneThatAsks) {
    REQUIRE_QUERY_EXECUTION();
    folder("a");
    folder("a/b");
    file("a/1.mp3", {1, u"Dup", u"X", u"t1", 17});
    file("a/2.mp3", {1, u"", u"", u"t2", -1});
    file("a/b/3.wav", {1, u"New", u"X", u"t3", 99});
    file("a/b/4.mp3", {1, u"Dup", u"Y", u"t4", 17});
    file("a/b/5.ogg", {0, u"Dup", u"Y", u"t5", 17});  // not audio
    std::string dumps[2];
    for (int cached = 0; cached < 2; cached++) {
        lib->DBClose();
        lib->DBOpen(u(dir.file("run" + std::to_string(cached) + ".db")));
        Album& album = *lib->get_Album();
        for (int i = 0; i < 2; i++) {
            album.Query(u("Name='-none-'"));
            album.put_Name(u"Dup");
            album.Insert();
        }
        Detail& d = *lib->get_Detail();
        for (int i = 0; i < 2; i++) {
            d.Query(u("Title='-none-'"));
            d.put_Title(u"old");
            d.put_Album(u"Dup");
            d.put_FolderName(u(dir.path() + "/a/b"));
            d.put_FileName(u"4.mp3");
            d.Insert();
        }
        lib->DBCommit();
        LibraryImportCache cache;
        FolderImportOptions options;
        options.extensions = {".mp3", "p3", ".wav", ".ogg"};  // the mp3 files are met twice in their folder
        int imported = 0;
        auto import = [&](const std::string& folder, bool subFolders) {
            walkFolderCandidates(folder, subFolders, options, [&](const std::string& candidate) {
                imported += lib->importTrack(u(candidate), nullptr, 0, nullptr, cached ? &cache : nullptr) != 0;
            });
        };
        import(dir.path() + "/a", true);
        import(dir.path() + "/a", true);  // each folder's tracks are read again, and replaced
        EXPECT_EQ(imported, 14);
        lib->DBCommit();
        dumps[cached] = dumpLibrary();
    }
    EXPECT_EQ(dumps[1], dumps[0]);
    EXPECT_NE(dumps[0].find(" t4 "), std::string::npos) << dumps[0];
    EXPECT_EQ(dumps[0].find(" old "), std::string::npos) << dumps[0];  // both replaced
}
