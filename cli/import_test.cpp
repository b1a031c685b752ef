// The import of today's formats through the program: a mixed tree, what is
// left out and why, --formats, and names that are not UTF-8.
#include <filesystem>

#include "app/jsontext.h"
#include "cli/test_support.h"
#include "platform/text.h"

using namespace cli_test;

namespace {

void make(const std::string& path, AudioKind kind, const std::string& title) {
    AudioRecipe s;
    s.kind = kind;
    s.bitrate = 64;
    s.tags.title = title;
    testing_support::makeAudioFile(path, s);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

TEST_F(Cli, MixedTreeImportsEveryKindAndNamesWhatItLeftOut) {
    const std::string music = dir.file("music");
    std::filesystem::create_directories(music + "/sub");
    make(music + "/a.wav", AudioKind::wav, "A");
    make(music + "/b.mp3", AudioKind::mp3, "B");
    make(music + "/c.flac", AudioKind::flac, "C");
    make(music + "/d.opus", AudioKind::opus, "D");
    make(music + "/e.m4a", AudioKind::aac, "E");
    make(music + "/sub/F.FLAC", AudioKind::flac, "F");
    writeFile(music + "/notes.txt", "never a candidate\n");
    writeFile(music + "/fake.mp3", "not audio, only named like it\n");
    writeFile(music + "/fake.flac", "fLaC, and then no stream at all\n");

    Result r = run({"import", "-r", music});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out).at(0), "imported 6 files, left out 2");
    // In the walk's order: extension by extension, the classic five first.
    EXPECT_EQ(r.err, "audiolib: left out, not audio: " + music + "/fake.mp3\n" +
                         "audiolib: left out, damaged: " + music + "/fake.flac\n");
    std::map<std::string, int> types;
    for (const json& t : okJson({"tracks"})) types[t["FileName"]] = t["AudioType"];
    EXPECT_EQ(types, (std::map<std::string, int>{
                         {"a.wav", 1}, {"b.mp3", 2}, {"c.flac", 6}, {"d.opus", 10}, {"e.m4a", 8}, {"F.FLAC", 6}}));

    // Again: the tracks are the files as they are; what has no track is left out again.
    const std::vector<int> ids = trackIds();
    r = run({"--json", "import", "-r", music});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(r.out), json::parse(R"({"imported":0,"changed":0,"unchanged":6,"leftOut":2,"tracks":6,)"
                                              R"("albums":1,"artists":1,"genres":1})"));
    EXPECT_EQ(trackIds(), ids);

    // The classic set, as the program's import had it before.
    const std::string classicDb = dir.file("classic.db");
    r = runRaw({"--db", classicDb, "import", "-r", "--formats", "wav,mp3,mp2,ogg,wma", music}, {});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out).at(0), "imported 2 files, left out 1");
    EXPECT_EQ(runRaw({"--db", classicDb, "check"}, {}).status, 0);

    // Kinds and extensions, in the order given.
    r = runRaw({"--db", classicDb, "import", "-r", "--formats", "FLAC,.m4a", music}, {});
    EXPECT_EQ(lines(r.out).at(0), "imported 3 files, left out 1") << r.out << r.err;

    r = run({"import", "--formats", "wav,midi", music});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("'midi'"), std::string::npos) << r.err;

    // A file named on the command line is imported whatever its name says.
    std::filesystem::copy_file(music + "/c.flac", dir.file("c.audio"));
    r = run({"import", dir.file("c.audio")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out).at(0), "imported 1 file");
}

TEST_F(Cli, ANameThatIsNotUtf8IsImportedListedExportedAndImportedAgain) {
    const std::string folder = dir.file("caf\xe9");  // a Latin-1 e acute
    std::filesystem::create_directories(folder);
    make(folder + "/\xe9t\xe9.flac", AudioKind::flac, "Summer");
    EXPECT_EQ(lines(ok({"import", "-r", dir.path()})).at(0), "imported 1 file");

    // Plain output holds the name's bytes; JSON escapes each byte losslessly.
    EXPECT_NE(ok({"tracks"}).find(folder + "/\xe9t\xe9.flac"), std::string::npos);
    const Result listed = run({"--json", "tracks"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find(R"("FileName":"\udce9t\udce9.flac")"), std::string::npos) << listed.out;
    const ojson tracks = parseJsonText(listed.out);
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0]["FolderName"], folder);
    EXPECT_EQ(tracks[0]["FileName"], "\xe9t\xe9.flac");

    // Exported and loaded into another library: the same bytes.
    const std::string exported = ok({"export"});
    const std::string other = dir.file("other.db");
    const Result loaded = runRaw({"--db", other, "load", "-"}, {}, exported);
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    const Result again = runRaw({"--db", other, "--json", "tracks"}, {});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(parseJsonText(again.out)[0]["FileName"], "\xe9t\xe9.flac");

    // Imported again, the track is replaced, not doubled.
    ok({"import", folder + "/\xe9t\xe9.flac"});
    EXPECT_EQ(parseJsonText(ok({"--json", "tracks"})).size(), 1u);
}

}  // namespace

TEST(JsonText, BytesThatAreNotUtf8RoundTrip) {
    const std::string texts[] = {"plain", "caf\xc3\xa9 \xe2\x99\xab", "caf\xe9", "\xff\xfe", std::string("a\0b", 3),
                                 "back\\slash \"quoted\"\n", "\xed\xa0\x80", "\xf0\x9f\x8e\xb5 and \xe9"};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const ojson j = {{"Name", text}, {"List", {text, 1}}};
        const std::string dumped = jsonText(j);
        EXPECT_EQ(parseJsonText(dumped), j);
        EXPECT_EQ(parseJsonText(jsonText(j, 2)), j);
        if (isValidUtf8(text)) {
            EXPECT_EQ(dumped, j.dump());
        }
    }
    EXPECT_EQ(jsonText(ojson{{"n", "caf\xe9"}}), R"({"n":"caf\udce9"})");
    // A literal backslash before "udce9" is text, and a real surrogate pair is a character.
    EXPECT_EQ(parseJsonText(R"(["\\udce9", "\ud83c\udfb5", "\u0000"])"),
              (ojson{"\\udce9", "\xf0\x9f\x8e\xb5", std::string(1, '\0')}));
}

namespace {

// Files read on eight threads are stored in the walk's order: the library is
// the one a single thread makes, ids and every field alike.
TEST_F(Cli, ImportOnEightThreadsMakesTheLibraryOfOne) {
    const std::string music = dir.file("music");
    std::filesystem::create_directories(music + "/b/c");
    const AudioKind kinds[] = {AudioKind::wav, AudioKind::mp3, AudioKind::flac, AudioKind::ogg, AudioKind::opus};
    for (int i = 0; i < 15; i++) {
        const std::string sub = i % 3 == 0 ? "" : i % 3 == 1 ? "/b" : "/b/c";
        const AudioKind kind = kinds[i % 5];
        const char* ext[] = {".wav", ".mp3", ".flac", ".ogg", ".opus"};
        AudioRecipe s;
        s.kind = kind;
        s.bitrate = 64;
        s.tags.title = "T" + std::to_string(i);
        s.tags.artist = "Artist " + std::to_string(i % 4);
        s.tags.album = "Album " + std::to_string(i % 3);
        testing_support::makeAudioFile(music + sub + "/f" + std::to_string(i) + ext[i % 5], s);
    }
    writeFile(music + "/b/fake.flac", "fLaC, and then no stream at all\n");
    writeFile(music + "/b/c/text.mp3", "not audio\n");
    ASSERT_EQ(symlink((music + "/removed.wav").c_str(), (music + "/b/gone.wav").c_str()), 0);

    std::string exports[2], errors[2];
    for (int run = 0; run < 2; run++) {
        const std::string library = dir.file("jobs" + std::to_string(run) + ".db");
        const Result r = runRaw({"--db", library, "import", "-r", "--jobs", run == 0 ? "1" : "8", music}, {});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(lines(r.out).at(0), "imported 15 files, left out 3");
        errors[run] = r.err;
        const Result e = runRaw({"--db", library, "export"}, {});
        ASSERT_EQ(e.status, 0) << e.err;
        exports[run] = e.out;
        EXPECT_EQ(runRaw({"--db", library, "check"}, {}).status, 0);
    }
    EXPECT_EQ(lines(exports[0]).size(), 15u);
    EXPECT_EQ(exports[1], exports[0]);
    EXPECT_EQ(errors[1], errors[0]);
    EXPECT_NE(errors[0].find("audiolib: left out, unreadable: " + music + "/b/gone.wav\n"), std::string::npos)
        << errors[0];
    checkLibraryAtEnd = false;
}

}  // namespace

namespace {

// update over the folders the library's tracks live in: the changes it would
// make listed by a dry run that changes nothing, then made; a folder that is
// gone with its disk loses no track.
TEST_F(Cli, UpdateListsWhatADryRunWouldChangeThenChangesIt) {
    const std::string music = makeMusic();
    const std::string disk = dir.file("disk");
    std::filesystem::create_directories(disk);
    std::filesystem::copy_file(music + "/a.mp3", disk + "/x.mp3");
    ASSERT_EQ(run({"import", "-r", music, disk}).status, 0);
    const std::vector<int> before = trackIds();
    std::filesystem::copy_file(music + "/b.ogg", music + "/sub/new.ogg");
    std::filesystem::remove(music + "/a.mp3");
    std::filesystem::rename(disk, dir.file("elsewhere"));  // the disk is not mounted

    Result r = run({"update", "--dry-run"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "new: " + music + "/sub/new.ogg\nremoved: " + music + "/a.mp3\n" +
                         "would update (dry run, nothing was changed): new 1, changed 0, moved 0, removed 1, "
                         "unchanged 2, left out 1\nlibrary: 4 tracks, 2 albums, 2 artists, 2 genres\n");
    EXPECT_EQ(r.err, "audiolib: left out, folder unreadable: " + disk + " (No such file or directory)\n");
    EXPECT_EQ(trackIds(), before);

    r = run({"--json", "update"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(r.out), json::parse(R"({"new":1,"changed":0,"moved":0,"removed":1,"unchanged":2,)"
                                              R"("leftOut":1,"dryRun":false,"tracks":4,"albums":2,"artists":2,)"
                                              R"("genres":2})"));
    EXPECT_EQ(okJson({"tracks", "FileName = 'x.mp3'"}).size(), 1u);
    EXPECT_EQ(okJson({"tracks", "FileName = 'a.mp3'"}).size(), 0u);

    r = run({"update", dir.file("none")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "audiolib: no such file or folder: " + dir.file("none") + "\n");
}

}  // namespace

namespace {

// What the walk leaves out is told before the import knows how many files it
// reads (before its progress line exists), on several threads as on one.
TEST_F(Cli, AFolderTheWalkLeavesOutIsToldWhateverTheJobs) {
    std::string deep = dir.file("music");
    for (int i = 0; i < 5; i++) deep += "/" + std::string(240, char('a' + i));
    std::filesystem::create_directories(deep);
    make(dir.file("music") + "/one.wav", AudioKind::wav, "One");
    for (const char* jobs : {"1", "4"}) {
        const Result r = run({"import", "-r", "--jobs", jobs, dir.file("music")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("audiolib: left out, name too long: " + dir.file("music")), std::string::npos) << r.err;
    }
}

}  // namespace
