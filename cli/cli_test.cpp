// End-to-end tests of the audiolib program: each runs the built binary as a
// user would, on a temporary library file and real audio files, and checks its
// standard output, standard error and exit status.
#include "cli/test_support.h"

#include <cstring>
#include <set>

using namespace cli_test;

namespace {

// Checks that the general help names the commands and that each command answers --help by itself
// with status 0, although commands such as show need further arguments when they really run.
TEST_F(Cli, HelpAndVersion) {
    Result r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* command : {"import", "tracks", "albums", "artists", "genres", "playlists", "show", "set", "add",
                                "rm", "rm-album", "rm-artist", "rm-genre", "playlist", "export", "load", "stats"}) {
        EXPECT_NE(r.out.find(command), std::string::npos) << command;
        const Result h = run({command, "--help"});
        EXPECT_EQ(h.status, 0) << command;
        EXPECT_NE(h.out.find("Usage"), std::string::npos) << command << ": " << h.out;
    }
    r = run({"--version"});
    EXPECT_EQ(r.status, 0);
    // rfind with start position 0 can match at index 0 and nowhere else, so this tests that the
    // text begins with the program's name. The same idiom is used for prefixes further down.
    EXPECT_EQ(r.out.rfind("audiolib ", 0), 0u) << r.out;
}

// The large libraries are the modules' own: a command that reads no audio
// file, serves nothing and meets no text beyond ASCII loads none of them.
TEST_F(Cli, ACommandLoadsOnlyTheLibrariesItUses) {
    // Makes the library that the traced commands read. The import itself is run without a trace,
    // since reading audio files is what needs some of the large libraries.
    ASSERT_EQ(run({"import", "-r", AL_SAMPLES_DIR}).status, 0);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--version"}, {"--db", db, "tracks", "Year = 1"}, {"--db", db, "stats"}}) {
        // LD_DEBUG=libs makes the glibc loader write its library searches to the standard error
        // stream, next to whatever the program writes there.
        const Result r = runRaw(args, {{"LD_DEBUG", "libs"}});
        EXPECT_EQ(r.status, 0) << args.back() << ": " << r.err;
        // The C library must show up in the trace. Without this line a missing trace would let the
        // absence checks below pass on an empty text.
        EXPECT_NE(r.err.find("libc.so"), std::string::npos) << "no loader trace: " << r.err;
        // Each entry is a piece of a file name searched for in the whole trace. The dot in "libz."
        // keeps the match from catching other libraries whose names merely begin with libz, and
        // "libaudiolib-" stands for the program's own modules.
        for (const char* library : {"libcpp-httplib", "libssl", "libcrypto", "libz.", "libbrotli", "libtag", "libicu",
                                    "libaudiolib-"}) {
            EXPECT_EQ(r.err.find(library), std::string::npos) << args.back() << " loads " << library;
        }
    }
}

// Covers a missing command, an unknown command or option, missing arguments, and Ids that are no
// positive number: abc, 0 and -5. None of these gets as far as looking for a record, which would
// end with status 1 instead.
TEST_F(Cli, UsageErrorsExitTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {}, {"frobnicate"}, {"show"}, {"show", "abc"}, {"show", "0"}, {"rm", "-5"}, {"set", "1"},
        {"playlist"}, {"playlist", "new"}, {"load"}, {"tracks", "--bogus"},
    };
    for (const auto& args : cases) {
        const Result r = run(args);
        EXPECT_EQ(r.status, 2) << (args.empty() ? "(none)" : args[0]) << ": " << r.err;
        EXPECT_FALSE(r.err.empty());
        // The explanation belongs on the standard error stream alone, so that a script reading the
        // results does not take it for data.
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

TEST_F(Cli, ImportCountsFilesAndSummarisesTheLibrary) {
    // The folder holds a.mp3, b.ogg and notes.txt, and a sub-folder with c.wav. The tests below
    // rely on its tags: Alpha and Gamma share Album One and the genre Rock, while Beta is by Band
    // B, on Album Two, in Jazz.
    const std::string music = makeMusic();
    // Without -r only the folder itself; the text file is never a candidate.
    Result r = run({"import", music});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "imported 2 files\nlibrary: 2 tracks, 2 albums, 2 artists, 2 genres\n");
    EXPECT_EQ(r.err, "");  // no progress line: the standard error stream is no terminal

    // The trailing slash must not make known files look new. The two files imported above count as
    // unchanged, and just the one in the sub-folder is added; it brings no new names, so albums,
    // artists and genres stay at 2.
    r = run({"--json", "import", "-r", music + "/"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(r.out), json::parse(R"({"imported":1,"changed":0,"unchanged":2,"leftOut":0,"tracks":3,)"
                                              R"("albums":2,"artists":2,"genres":2})"));

    // A file by name, given relative to the working folder, is the file of its track.
    const std::vector<int> before = trackIds();
    for (const char* force : {"", "--force"}) {
        // The path goes into sub and back out. It has to be reduced to the stored folder and file
        // name, or a.mp3 would come in as a second track and the count of 3 would become 4.
        std::vector<std::string> args{"import", music + "/sub/../a.mp3"};
        // An empty string would reach the program as an argument of its own, so the round without
        // the option adds nothing to the list.
        if (*force != '\0') args.push_back(force);
        r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "imported 0 files, unchanged 1\nlibrary: 3 tracks, 2 albums, 2 artists, 2 genres\n") << force;
    }
    const json a = okJson({"tracks", "FileName = 'a.mp3'"});
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0]["FolderName"], music);
    // Same Ids in the same order: neither round replaced the track by a new record, not even the
    // one with --force.
    EXPECT_EQ(trackIds(), before);

    // A named file that is no audio is reported, and the rest is still imported.
    std::filesystem::copy_file(music + "/b.ogg", music + "/c.ogg");
    r = run({"import", music + "/notes.txt", music + "/c.ogg"});
    // A file left out is no failure: the status stays 0 as long as the import itself goes through.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "audiolib: left out, not audio: " + music + "/notes.txt\n");
    // The counts line takes 28 characters with its line break; the remaining two are the start of
    // the library line, whose totals are not compared here.
    EXPECT_EQ(r.out.substr(0, 30), "imported 1 file, left out 1\nli");
}

// The good folder is named first, so an import that began work before looking at all its paths
// could leave a library file behind. The missing path must stop the command while there is still
// nothing on disk.
TEST_F(Cli, ImportOfAMissingPathChangesNothing) {
    const std::string music = makeMusic();
    const Result r = run({"import", music, dir.file("nowhere")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no such file or folder"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(db)) << "no library was made";
}

TEST_F(Cli, ImportsTheCommittedSamples) {
    const Result r = run({"import", "-r", AL_SAMPLES_DIR});
    ASSERT_EQ(r.status, 0) << r.err;
    // Every audio file of the tree; the broken mp3 is left out, the text file is no candidate.
    EXPECT_EQ(r.out.substr(0, 29), "imported 8 files, left out 1\n") << r.out;
    // The message repeats the folder as it was given on the command line, followed by the path
    // below it, so the text can be compared exactly.
    EXPECT_EQ(r.err, std::string("audiolib: left out, not audio: ") + AL_SAMPLES_DIR + "/Unsorted/broken.mp3\n");
    const json tracks = okJson({"tracks"});
    ASSERT_EQ(tracks.size(), 8u);
    for (const json& t : tracks) {
        EXPECT_NE(t["AudioType"], 0);
        // These fields are null for a track that refers to no record. An imported track must refer
        // to an artist, an album and a genre each, whatever its file's tags hold.
        EXPECT_TRUE(t["Artist"].is_string() && t["Album"].is_string() && t["Genre"].is_string()) << t;
    }
}

TEST_F(Cli, TracksPrintsOneAlignedLinePerTrack) {
    const std::string music = makeMusic();
    ok({"import", "-r", music});
    const std::string out = ok({"tracks", "order by Title"});
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u) << out;
    // Listed with the same order as the lines above, so ids[0] belongs to lines[0].
    const std::vector<int> ids = trackIds("order by Title");
    // Id, Artist, Album, Title, Year, Duration (m:ss), path; columns line up.
    const std::string first = std::to_string(ids[0]);
    EXPECT_EQ(lines[0].rfind(first, 0), 0u);
    EXPECT_NE(lines[0].find("Band A  Album One  Alpha  2001  0:00  " + music + "/a.mp3"), std::string::npos)
        << lines[0];
    // The nine spaces after Beta are exact: one pads the title to the width of Alpha, two separate
    // the columns, four stand for a year that is not shown, and two separate again. The duration
    // of about 1500 ms is cut to whole seconds, 0:01.
    EXPECT_NE(lines[1].find("Band B  Album Two  Beta         0:01  " + music + "/b.ogg"), std::string::npos)
        << lines[1];
    EXPECT_NE(lines[2].find("Gamma"), std::string::npos);
    // Equal offsets of the artist in two lines, and of the duration in two others, show that the
    // columns line up even where a year is blank. Offsets in bytes do here because the texts are
    // ASCII.
    EXPECT_EQ(lines[0].find("Band"), lines[1].find("Band"));
    EXPECT_EQ(lines[0].find("0:0"), lines[2].find("0:0"));
}

TEST_F(Cli, ConditionsSelectAndOrder) {
    const std::string music = makeMusic();
    ok({"import", "-r", music});
    // Runs tracks with the given arguments and returns the titles in the order listed, so that a
    // comparison tests the selection and the ordering together.
    auto titles = [&](const std::vector<std::string>& args) {
        std::vector<std::string> result;
        std::vector<std::string> full{"tracks"};
        full.insert(full.end(), args.begin(), args.end());
        for (const json& t : okJson(full)) result.push_back(t["Title"]);
        return result;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(titles({"Genre.Name = 'Rock' order by Title desc"}), (V{"Gamma", "Alpha"}));
    EXPECT_EQ(titles({"Artist.Name", "=", "'Band B'"}), (V{"Beta"}));  // words are joined
    // The double dash ends the options; without it the leading minus would be read as the start of
    // one. For Alpha the condition becomes -2001 < -2000, which holds.
    EXPECT_EQ(titles({"--", "-Year < -2000"}), (V{"Alpha"}));
    // A condition that selects nothing is no error: the command succeeds with an empty array.
    EXPECT_EQ(titles({"FileName = 'x.mp3'"}), V{});
    EXPECT_EQ(okJson({"albums", "Name = 'Album Two'"}).size(), 1u);
    EXPECT_EQ(okJson({"genres"}).size(), 2u);
}

TEST_F(Cli, QueryErrorsExitTwoWithTheEngineMessage) {
    const std::string music = makeMusic();
    ok({"import", music});
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // Positions count from 0: in the first condition the F of Foo is character 13. Title exists
    // for tracks but not for albums, so the fourth case shows that fields are looked up in the
    // table being listed.
    const Case cases[] = {
        {{"tracks", "Year = 1 and Foo = 2"}, "Field not found in position 13"},
        {{"tracks", "Title ="}, "in position"},
        {{"tracks", "Year / 0 = 1"}, "Division by zero"},
        {{"albums", "Title = 'x'"}, "Field not found"},
        {{"export", "Title = 'unterminated"}, "Unterminated character constant"},
    };
    for (const Case& c : cases) {
        const Result r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.args[1];
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args[1] << ": " << r.err;
        // Nothing may be printed before the condition has been accepted, not even the opening of a
        // list.
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

// The keys in the order the program prints them, which is part of what is tested: keysOf returns
// them in sequence and the vectors are compared element by element.
const std::vector<std::string> trackKeys = {
    "Id", "Artist", "Album", "Genre", "Year", "Comments", "Copyright", "Title", "URL", "Track",
    "EncodedBy", "Composer", "OriginalArtist", "FolderName", "FileName", "AudioType", "Frequency", "Bitrate",
    "Duration", "Size", "Samples", "Channels", "BitsPerSample", "FormatTag", "FormatString", "Rating",
    "Protected", "PlayCount", "PlayList"};

std::vector<std::string> keysOf(const std::string& object) {
    std::vector<std::string> keys;
    // The ordered form keeps the keys as they stand in the text; the plain json type would sort
    // them by name and hide a changed order.
    nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(object);
    // For a list the first element stands for the rest. It is copied out before the assignment
    // because it lives inside the value being replaced, and at() throws if the list is empty.
    if (parsed.is_array()) parsed = nlohmann::ordered_json(parsed.at(0));
    for (const auto& [k, v] : parsed.items()) keys.push_back(k);
    return keys;
}

TEST_F(Cli, JsonTracksCarryEveryPropertyAndShowMatches) {
    const std::string music = makeMusic();
    ok({"import", "-r", music});
    // The raw text is kept next to the parsed value: the text is needed for the order of the keys,
    // the parsed value for the contents.
    const std::string listed = ok({"--json", "tracks", "FileName = 'b.ogg'"});
    const json tracks = json::parse(listed);
    ASSERT_EQ(tracks.size(), 1u);
    const json& b = tracks[0];
    EXPECT_EQ(keysOf(listed), trackKeys);
    EXPECT_EQ(b["Artist"], "Band B");
    EXPECT_EQ(b["Album"], "Album Two");
    EXPECT_EQ(b["Genre"], "Jazz");
    EXPECT_EQ(b["AudioType"], 4);
    EXPECT_EQ(b["Frequency"], 44100);
    // Milliseconds. With the allowed 50 either way the value stays between 1450 and 1550, which
    // the plain listing shows as 0:01.
    EXPECT_NEAR(b["Duration"].get<int>(), 1500, 50);
    EXPECT_EQ(b["PlayList"], json::array());

    const std::string id = std::to_string(b["Id"].get<int>());
    // show prints the bare object and not a list of one, and it must agree with the listing in
    // each property.
    EXPECT_EQ(okJson({"show", id}), b);
    EXPECT_EQ(keysOf(ok({"--json", "show", id})), trackKeys);
    const std::string plain = ok({"show", id});
    // Values start at a common column: the longest label, OriginalArtist with its colon, takes 15
    // characters and two spaces follow, so Title: is padded with 11 spaces and FileName: with 8.
    EXPECT_NE(plain.find("Title:           Beta\n"), std::string::npos) << plain;
    EXPECT_NE(plain.find("FileName:        b.ogg\n"), std::string::npos) << plain;

    const Result missing = run({"show", "99999"});
    // An Id that is well formed but names no track is a failed operation, status 1, unlike the
    // malformed Ids of the usage test, which give 2.
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("no track with Id 99999"), std::string::npos) << missing.err;
}

TEST_F(Cli, SetChangesFieldsAndRefusesBadValuesWholly) {
    const std::string music = makeMusic();
    ok({"import", music});
    const int id = trackIds("FileName = 'a.mp3'").at(0);
    const std::string sid = std::to_string(id);
    // Snapshot of the whole library; after the refused changes the export must be the same text
    // again.
    const std::string before = ok({"export"});

    // Several cases put a valid Title before the bad assignment, so that a command which applied
    // values one by one would show up in the export. 2147483648 is one more than the largest
    // signed 32-bit integer. Id and PlayList are printed with a track but cannot be set.
    const std::vector<std::vector<std::string>> bad = {
        {"Title=Changed", "Colour=red"},        // unknown field
        {"Title=Changed", "Year=nineteen"},     // not an integer
        {"Year=2147483648"},                    // beyond 32 bits
        {"Year=12x"},
        {"Year="},
        {"Title"},                              // no '='
        {"Id=5"},
        {"PlayList=x"},
        {"Title=Changed", "Artist="},           // an empty name
        {"Duration=-5"},                        // negative duration, size, count, track number
        {"Size=-1"},
        {"PlayCount=-1"},
        {"Track=-1"},
        {"FileName="},
    };
    for (const auto& assignments : bad) {
        std::vector<std::string> args{"set", sid};
        args.insert(args.end(), assignments.begin(), assignments.end());
        const Result r = run(args);
        EXPECT_EQ(r.status, 2) << assignments.back();
        EXPECT_FALSE(r.err.empty());
    }
    EXPECT_EQ(ok({"export"}), before);

    // The field name year is accepted in lower case here, while conditions insist on the exact
    // spelling. A name that exists is reused, and one that does not, such as Brand New, gets a
    // record of its own.
    ok({"set", sid, "Title=New Title", "year=-12", "Genre=Brand New", "Artist=Band B", "Rating=5"});
    const json t = okJson({"show", sid});
    EXPECT_EQ(t["Title"], "New Title");
    EXPECT_EQ(t["Year"], -12);
    EXPECT_EQ(t["Genre"], "Brand New");
    EXPECT_EQ(t["Artist"], "Band B");
    EXPECT_EQ(t["Rating"], 5);
    // A field that the command does not name keeps its value.
    EXPECT_EQ(t["Album"], "Album One");
    EXPECT_EQ(okJson({"artists"}).size(), 2u);  // Band B was found, not made again
    EXPECT_EQ(okJson({"genres", "Name = 'Brand New'"}).size(), 1u);

    const Result missing = run({"set", "99999", "Title=x"});
    // The assignment is valid and the Id is not, so this is a failed operation and not a usage
    // error.
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("no track with Id 99999"), std::string::npos);
}

TEST_F(Cli, AddInsertsATrackByHand) {
    // On an empty library the names fall back to the default records.
    const int first = addTrack({"Title=By Hand", "FileName=hand.mp3", "Duration=61000"});
    json t = okJson({"show", std::to_string(first)});
    EXPECT_EQ(t["Title"], "By Hand");
    EXPECT_EQ(t["Album"], "Unknown");
    EXPECT_EQ(t["Artist"], "Unknown");
    EXPECT_EQ(t["Genre"], "Other");
    EXPECT_EQ(t["Duration"], 61000);
    // 61000 ms are 61 seconds, shown as 1:01. The four spaces before it are two column gaps with
    // an empty year column between them: as no listed track has a year, that column has no width.
    EXPECT_NE(ok({"tracks"}).find("By Hand    1:01  hand.mp3"), std::string::npos);

    const int second = addTrack({"Title=Other", "Artist=Someone", "Album=Somewhere", "Year=1990"});
    EXPECT_NE(second, first);
    t = okJson({"show", std::to_string(second)});
    EXPECT_EQ(t["Artist"], "Someone");
    EXPECT_EQ(t["Album"], "Somewhere");
    EXPECT_EQ(t["Year"], 1990);
    EXPECT_EQ(trackIds().size(), 2u);

    const Result r = run({"add", "Year=soon"});
    EXPECT_EQ(r.status, 2);
    // The refused add must leave no half-filled track behind, so the count is still that of the
    // two successful ones.
    EXPECT_EQ(trackIds().size(), 2u);
}

TEST_F(Cli, RmDeletesTracksAndRollsBackOnAnUnknownId) {
    const std::string music = makeMusic();
    ok({"import", "-r", music});
    const std::vector<int> ids = trackIds();
    ASSERT_EQ(ids.size(), 3u);

    // The valid Id comes first, so its track has already been dealt with when the unknown one is
    // met; the whole command must then be undone.
    const Result r = run({"rm", std::to_string(ids[0]), "99999"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no track with Id 99999"), std::string::npos);
    EXPECT_EQ(trackIds(), ids);  // the first removal was rolled back

    ok({"rm", std::to_string(ids[0]), std::to_string(ids[2])});
    EXPECT_EQ(trackIds(), std::vector<int>{ids[1]});
    // The Id of a deleted track is unknown from then on, and removing it again fails.
    EXPECT_EQ(run({"rm", std::to_string(ids[0])}).status, 1);
    EXPECT_EQ(okJson({"albums"}).size(), 2u);  // the names stay
}

TEST_F(Cli, RmNameRemovesTheRecordAndItsTracks) {
    const std::string music = makeMusic();
    struct Case {
        const char* command;
        const char* name;
        const char* table;
        size_t tracksLeft;
        size_t namesLeft;
    };
    // Of the three tracks, Album One and Rock hold two each and Band B one, which leaves 1, 2 and
    // 1. Each table starts with two names and loses exactly the one removed.
    const Case cases[] = {
        {"rm-album", "Album One", "albums", 1, 1},
        {"rm-artist", "Band B", "artists", 2, 1},
        {"rm-genre", "Rock", "genres", 1, 1},
    };
    for (const Case& c : cases) {
        // Each case starts from a new library, since the one before has removed records that the
        // counts depend on.
        std::filesystem::remove(db);
        ok({"import", "-r", music});
        // Two of the three names take more than one track with them, and without --yes the program
        // would refuse those outside a terminal.
        const std::string out = ok({c.command, "--yes", c.name});
        EXPECT_NE(out.find(std::string("'") + c.name + "'"), std::string::npos) << out;
        EXPECT_EQ(trackIds().size(), c.tracksLeft) << c.command;
        EXPECT_EQ(okJson({c.table}).size(), c.namesLeft) << c.command;
        EXPECT_TRUE(okJson({c.table, std::string("Name = '") + c.name + "'"}).empty());

        // An unknown name fails before anything is removed; the message repeats the name and the
        // track count stays as it was.
        const Result r = run({c.command, "Nobody"});
        EXPECT_EQ(r.status, 1) << c.command;
        EXPECT_NE(r.err.find("Nobody"), std::string::npos) << r.err;
        EXPECT_EQ(trackIds().size(), c.tracksLeft);
    }
}

TEST_F(Cli, PlaylistsJoinShowExportAndDelete) {
    const std::string music = makeMusic();
    ok({"import", "-r", music});
    const int a = trackIds("FileName = 'a.mp3'").at(0);
    const int b = trackIds("FileName = 'b.ogg'").at(0);
    const std::string sa = std::to_string(a), sb = std::to_string(b);

    // Adding to a playlist does not create it: a mistyped name fails instead of starting a new
    // list.
    EXPECT_EQ(run({"playlist", "add", "Road Trip", sa}).status, 1);  // no such playlist yet
    ok({"playlist", "new", "Road Trip"});
    ok({"playlist", "new", "Other List"});
    EXPECT_EQ(run({"playlist", "new", "Road Trip"}).status, 1);
    EXPECT_EQ(okJson({"playlists"}).size(), 2u);

    // Track b is entered three times, twice in Road Trip by separate commands and once in Other
    // List. Its PlayList then holds one name per entry, so Road Trip appears twice.
    ok({"playlist", "add", "Road Trip", sb, sa});
    ok({"playlist", "add", "Road Trip", sb});
    ok({"playlist", "add", "Other List", sb});
    // Fails on the unknown Id and leaves the list alone, as the three expected entries below
    // confirm.
    EXPECT_EQ(run({"playlist", "add", "Road Trip", "99999"}).status, 1);

    EXPECT_EQ(okJson({"show", sb})["PlayList"], json::parse(R"(["Road Trip","Road Trip","Other List"])"));
    const json shown = okJson({"playlist", "show", "Road Trip"});
    std::vector<int> entries;
    for (const json& t : shown) entries.push_back(t["Id"]);
    // The order within the playlist is not what is tested here, so both sides are sorted before
    // they are compared.
    std::sort(entries.begin(), entries.end());
    std::vector<int> expected{a, b, b};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries, expected);

    const json bt = okJson({"show", sb});
    const std::string m3u = ok({"playlist", "export", "Other List"});
    // The number after EXTINF is the duration in whole seconds, 1 for about 1500 ms. Artist and
    // title follow, and the next line is the full path of the file.
    EXPECT_EQ(m3u, "#EXTM3U\n#EXTINF:1,Band B - Beta\n" + music + "/b.ogg\n");

    // One remove takes out all entries of the track in that playlist: Road Trip goes from three
    // entries to one, and the entry in Other List is untouched.
    ok({"playlist", "remove", "Road Trip", sb});
    EXPECT_EQ(okJson({"show", sb})["PlayList"], json::parse(R"(["Other List"])"));
    EXPECT_EQ(okJson({"playlist", "show", "Road Trip"}).size(), 1u);

    ok({"playlist", "delete", "Other List"});
    EXPECT_EQ(okJson({"show", sb})["PlayList"], json::array());
    EXPECT_EQ(trackIds().size(), 3u);  // the tracks stay
    EXPECT_EQ(run({"playlist", "show", "Other List"}).status, 1);
    EXPECT_EQ(run({"playlist", "delete", "Other List"}).status, 1);
    // An empty name is a usage error with status 2, whereas a name that does not exist or is
    // already taken gives 1.
    EXPECT_EQ(run({"playlist", "new", ""}).status, 2);
}

// Tracks of an export without their Ids.
std::vector<json> withoutIds(const std::string& lines) {
    std::vector<json> tracks;
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
        json t = json::parse(line);
        // Loading gives the tracks new Ids, so these have to go before an export can be compared
        // with the export of another library.
        t.erase("Id");
        tracks.push_back(t);
    }
    // Sorting by the serialised text makes the comparison independent of the order of the lines.
    // It works because the plain json type writes its keys in sorted order, so equal objects give
    // equal texts.
    std::sort(tracks.begin(), tracks.end(), [](const json& x, const json& y) { return x.dump() < y.dump(); });
    return tracks;
}

TEST_F(Cli, ExportAndLoadRoundTripALibrary) {
    const std::string music = makeMusic();
    ok({"import", "-r", music});
    ok({"playlist", "new", "Mix"});
    const int b = trackIds("FileName = 'b.ogg'").at(0);
    // The same track twice in one playlist: the round trip has to bring back both entries and not
    // merge them into one.
    ok({"playlist", "add", "Mix", std::to_string(b), std::to_string(b)});
    // The comment holds both kinds of quotation mark, so the export must escape it properly for
    // the line to be read back.
    ok({"set", std::to_string(b), "PlayCount=7", "Comments=it's \"quoted\""});
    const std::string exported = ok({"export"});
    // One line per track, three in all; a line break inside an object would break the reading line
    // by line on load.
    EXPECT_EQ(std::count(exported.begin(), exported.end(), '\n'), 3);
    EXPECT_NE(ok({"export", "FileName = 'b.ogg'"}).find("\"PlayCount\":7"), std::string::npos);
    const std::string file = dir.file("library.jsonl");
    writeFile(file, exported);

    const std::string original = db;
    // From here on ok and the helpers work on this new path. The library does not exist yet, and
    // load creates it.
    db = dir.file("copy.db");
    EXPECT_EQ(ok({"load", file}), "loaded 3 tracks\n");
    EXPECT_EQ(withoutIds(ok({"export"})), withoutIds(exported));
    // The playlist was not exported by itself: load makes it from the names in the tracks'
    // PlayList.
    EXPECT_EQ(okJson({"playlists"}).size(), 1u);

    // From standard input as well; a track that refers to no record keeps none.
    db = dir.file("stdin.db");
    ok({"add", "Title=seed"});  // the name tables are no longer empty
    const std::string line = R"({"Id":1,"Title":"Loose","Artist":null,"Album":"Somewhere","FileName":"l.mp3"})";
    // The added empty line at the end is skipped and neither counted as a track nor reported as
    // malformed.
    EXPECT_EQ(ok({"load", "-"}, line + "\n\n"), "loaded 1 track\n");
    const json loose = okJson({"tracks", "Title = 'Loose'"});
    ASSERT_EQ(loose.size(), 1u);
    EXPECT_TRUE(loose[0]["Artist"].is_null()) << loose[0];
    EXPECT_EQ(loose[0]["Album"], "Somewhere");
    // A field that the line does not give starts at 0.
    EXPECT_EQ(loose[0]["Year"], 0);
}

TEST_F(Cli, ABadLoadLineIsReportedAndNothingIsLoaded) {
    const std::string good = R"({"Title":"fine","FileName":"f.mp3"})";
    struct Case {
        std::string second;
        const char* message;
    };
    // 4294967296 is 2 to the power of 32: cut down to 32 bits it would turn into 0 and pass
    // unnoticed, so the range has to be checked on the full value. A year written as a string or
    // with a fraction is refused as well, not converted.
    const Case cases[] = {
        {"{\"Title\": ", "line 2:"},
        {"[1, 2]", "line 2: not a JSON object"},
        {R"({"Colour":"red"})", "line 2: unknown field 'Colour'"},
        {R"({"Year":"1999"})", "line 2: field Year is not a 32-bit integer"},
        {R"({"Year":4294967296})", "line 2: field Year is not a 32-bit integer"},
        {R"({"Year":1.5})", "line 2: field Year is not a 32-bit integer"},
        {R"({"Title":7})", "line 2: field Title is not a string"},
        {R"({"Artist":3})", "line 2: field Artist is not a name or null"},
        {R"({"PlayList":"Mix"})", "line 2: PlayList is not an array of names"},
    };
    for (const Case& c : cases) {
        const Result r = run({"load", "-"}, good + "\n" + c.second + "\n" + good + "\n");
        EXPECT_EQ(r.status, 1) << c.second;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.second << ": " << r.err;
        EXPECT_TRUE(trackIds().empty()) << c.second;
        // Playlists are part of the same rollback as the tracks.
        EXPECT_TRUE(okJson({"playlists"}).empty());
    }
    const Result missing = run({"load", dir.file("absent.jsonl")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("cannot read"), std::string::npos);
}

// The figures are checked against independent sources: the file size against the file system, and
// the duration against the sum over the listed tracks.
TEST_F(Cli, StatsCountsEveryTable) {
    const std::string music = makeMusic();
    ok({"import", "-r", music});
    ok({"playlist", "new", "Mix"});
    const json s = okJson({"stats"});
    EXPECT_EQ(keysOf(ok({"--json", "stats"})),
              (std::vector<std::string>{"tracks", "albums", "artists", "genres", "playlists", "fileSize", "duration"}));
    EXPECT_EQ(s["tracks"], 3);
    EXPECT_EQ(s["albums"], 2);
    EXPECT_EQ(s["artists"], 2);
    EXPECT_EQ(s["genres"], 2);
    EXPECT_EQ(s["playlists"], 1);
    EXPECT_EQ(s["fileSize"].get<uintmax_t>(), std::filesystem::file_size(db));
    int duration = 0;
    for (const json& t : okJson({"tracks"})) duration += t["Duration"].get<int>();
    EXPECT_EQ(s["duration"], duration);
    const std::string plain = ok({"stats"});
    EXPECT_NE(plain.find("tracks     3\n"), std::string::npos) << plain;
    // The total is shown with hours, as 0:00:0 followed by a last digit, because the three short
    // tracks together stay under ten seconds.
    EXPECT_NE(plain.find("duration   0:00:0"), std::string::npos) << plain;
}

// Containers and shared hosts often cap the address space (ulimit -v); every
// command must work under a cap of about 2 GB, the modules it loads included.
TEST_F(Cli, EveryCommandWorksInAnAddressSpaceOfTwoGigabytes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the address and thread sanitizers reserve terabytes of address space";
#else
    struct rlimit before {};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &before), 0);
    struct rlimit capped = before;
    // 2,048,000,000 bytes. Just the soft limit is lowered; the hard limit stays, as an ordinary
    // process could not raise it again at the end of the test.
    capped.rlim_cur = rlim_t(2000000) * 1024;
    // A soft limit may not exceed the hard one, so a host with a stricter hard limit sets the cap.
    if (before.rlim_max != RLIM_INFINITY && before.rlim_max < capped.rlim_cur) capped.rlim_cur = before.rlim_max;
    // The children inherit the cap; this process only forks and waits meanwhile.
    ASSERT_EQ(setrlimit(RLIMIT_AS, &capped), 0);
    const std::string other = dir.file("other.db");
    const std::vector<std::vector<std::string>> commands = {
        {"import", "-r", AL_SAMPLES_DIR},
        {"tracks", "Genre.Name = 'Rock' order by Title"},
        {"find", "élan"},
        {"albums"},
        {"stats"},
        {"show", "ID"},
        {"playlist", "new", "Mix"},
        {"check"},
        {"export"},
    };
    std::string exported;
    // Each command is copied because the placeholder ID is replaced in it. The order matters:
    // import comes first, so the later commands have a library, and a real Id can be asked for
    // when show is reached.
    for (std::vector<std::string> c : commands) {
        if (c.back() == "ID") c.back() = std::to_string(trackIds().front());
        const Result r = run(c);
        EXPECT_EQ(r.status, 0) << c.front() << ": " << r.err;
        if (c.front() == "export") exported = r.out;
    }
    // Feeds the export into a second library file, so that load too runs under the cap. It must
    // bring in the 8 tracks of the samples.
    const Result load = runRaw({"--db", other, "load", "-"}, {}, exported);
    EXPECT_EQ(load.status, 0) << load.err;
    EXPECT_EQ(load.out, "loaded 8 tracks\n");
    // Lifts the cap again for whatever this process runs afterwards.
    ASSERT_EQ(setrlimit(RLIMIT_AS, &before), 0);
#endif
}

// The cases fix the order of precedence: AUDIOLIB_DB, then XDG_DATA_HOME, then HOME. The second
// case also shows that a variable set to an empty string counts as not set.
TEST_F(Cli, DefaultLibraryFile) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string expected;
    };
    const std::string home = dir.file("home");
    const Case cases[] = {
        {{{"AUDIOLIB_DB", dir.file("env/lib.db")}, {"XDG_DATA_HOME", dir.file("xdg")}, {"HOME", home}},
         dir.file("env/lib.db")},
        {{{"AUDIOLIB_DB", ""}, {"XDG_DATA_HOME", dir.file("xdg")}, {"HOME", home}},
         dir.file("xdg/audiolib/library.db")},
        {{{"HOME", home}}, home + "/.local/share/audiolib/library.db"},
    };
    for (const Case& c : cases) {
        // Neither the file nor its folders are there beforehand, so add has to create the folders
        // as well as the library.
        EXPECT_FALSE(std::filesystem::exists(c.expected));
        const Result r = runRaw({"add", "Title=here"}, c.env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(std::filesystem::exists(c.expected)) << c.expected;
        // A second process with the same variables must arrive at the same file and find the track
        // in it.
        EXPECT_EQ(runRaw({"tracks"}, c.env).out.find("here") != std::string::npos, true);
    }
    // A command that reads does not create a library. A mistyped path gives an error, and none of
    // the folders in it is made.
    const Result typo = runRaw({"--db", dir.file("no/such/folder/lib.db"), "tracks"}, {});
    EXPECT_EQ(typo.status, 1);
    EXPECT_EQ(typo.err, "audiolib: there is no library at " + dir.file("no/such/folder/lib.db") +
                            "; import creates one\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("no")));

    // With no variables and no option there is no path to fall back on, so the message has to
    // point to --db.
    const Result none = runRaw({"tracks"}, {});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("--db"), std::string::npos) << none.err;
}

TEST_F(Cli, AFileThatIsNoLibraryIsRefusedAndLeftAlone) {
    // The file at db is plain text on purpose, so the check that normally ends a test could not
    // find it sound.
    checkLibraryAtEnd = false;
    const std::string text = "hello, not a library\n";
    writeFile(db, text);
    // A reading and a changing command both have to refuse the file. The changing one matters
    // most, as it could otherwise overwrite what belongs to the user; the contents are compared at
    // the end.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"tracks"}, {"add", "Title=x"}}) {
        const Result r = run(args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_NE(r.err.find("cannot open the library"), std::string::npos) << r.err;
    }
    EXPECT_EQ(readFile(db), text);
}


}  // namespace

TEST_F(Cli, RegisterAndUnregisterTheComponents) {
    // The variable points the program at a registry file in the test's folder, so the registration
    // takes place there.
    const std::string registry = dir.file("registry");
    const std::map<std::string, std::string> env{{"AUDIOLIB_REGISTRY", registry}};
    const Result reg = runRaw({"register"}, env);
    ASSERT_EQ(reg.status, 0) << reg.err;
    EXPECT_NE(reg.out.find("registered"), std::string::npos) << reg.out;
    const std::string keys = readFile(registry);
    EXPECT_NE(keys.find("TarnAudioLibrary2.AudioLibrary2"), std::string::npos);
    // Registering again leaves one set of keys.
    ASSERT_EQ(runRaw({"register"}, env).status, 0);
    // The file is the same text after the second run, so registering is repeatable and adds no
    // duplicate keys.
    EXPECT_EQ(readFile(registry), keys);

    const Result unreg = runRaw({"unregister"}, env);
    ASSERT_EQ(unreg.status, 0) << unreg.err;
    EXPECT_NE(unreg.out.find("unregistered"), std::string::npos) << unreg.out;
    EXPECT_EQ(readFile(registry).find("TarnAudioLibrary2.AudioLibrary2"), std::string::npos);
}

// A configuration file, marked by the leading @ in the library name, lists the files that together
// hold the library. Each command runs in a process of its own, so the listing has to read back
// through the configuration what the import wrote.
TEST_F(Cli, ALibrarySpreadOverConfiguredFiles) {
    struct Case {
        const char* name;
        const char* config;
        std::vector<const char*> files;
    };
    const Case cases[] = {
        {"segmented", "part1.db 600\npart2.db\n", {"part1.db", "part2.db"}},
        {"striped", ".RaidBlockSize 65536\nd1.db\nd2.db\nd3.db\n", {"d1.db", "d2.db", "d3.db"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sub = dir.file(c.name);
        std::filesystem::create_directory(sub);
        writeFile(sub + "/library.cfg", c.config);
        const std::string name = "@" + sub + "/library.cfg";
        const Result imp = runRaw({"--db", name, "import", "-r", AL_SAMPLES_DIR}, {});
        ASSERT_EQ(imp.status, 0) << imp.err;
        // Segment names are taken relative to the configuration's folder.
        for (const char* f : c.files) EXPECT_TRUE(std::filesystem::exists(sub + "/" + f)) << f;
        const Result list = runRaw({"--db", name, "--json", "tracks", "order by FileName"}, {});
        ASSERT_EQ(list.status, 0) << list.err;
        // All 8 sample tracks come back, whichever way the data was divided over the files.
        EXPECT_EQ(json::parse(list.out).size(), 8u);
        const Result q = runRaw({"--db", name, "tracks", "Genre.Name = 'no such genre'"}, {});
        EXPECT_EQ(q.status, 0) << q.err;
        EXPECT_EQ(q.out, "");
    }
}

// --- Finding by words, the guide, alignment -------------------------------------------

TEST_F(Cli, FindMatchesEveryWordInAnyCaseAndAccent) {
    // One track per script; the texts searched are spread over the fields.
    const std::vector<std::vector<std::string>> tracks = {
        {"Title=Été à Paris", "Artist=Élise Martin", "Genre=Chanson", "FileName=ete.mp3"},
        {"Title=Straße der Lieder", "Composer=Jürgen Groß", "FileName=strasse.mp3"},
        {"Title=İstanbul Gecesi", "Album=Şarkılar", "FileName=ist.mp3"},
        {"Title=Σοφία", "Comments=ΟΔΥΣΣΕΥΣ live", "FileName=sofia.mp3"},
        {"Title=Осень", "Artist=Ансамбль Берёзка", "FileName=osen.mp3"},
        {"Title=東京の夜", "Album=夜", "FileName=tokyo.mp3"},
        {"Title=Plain", "FileName=FIELD RECORDING.WAV"},
    };
    // Added in the order of the array, which is the order tracks lists them in; the expectations
    // with several titles depend on it.
    for (const auto& t : tracks) addTrack(t);
    const struct {
        std::vector<std::string> words;
        std::vector<std::string> titles;
    } cases[] = {
        {{"ete"}, {"Été à Paris"}},
        {{"ÉTÉ", "paris"}, {"Été à Paris"}},
        {{"elise", "chanson"}, {"Été à Paris"}},  // words in different fields
        {{"ete", "nowhere"}, {}},                 // every word must be found
        {{"strasse"}, {"Straße der Lieder"}},     // ß folds to ss: longer than the letter
        {{"STRASSE"}, {"Straße der Lieder"}},
        {{"groß"}, {"Straße der Lieder"}},        // the composer
        {{"istanbul"}, {"İstanbul Gecesi"}},      // İ folds to i and a mark: shorter once the mark goes
        {{"İSTANBUL"}, {"İstanbul Gecesi"}},
        {{"sarkılar"}, {"İstanbul Gecesi"}},      // Ş loses its cedilla; dotless ı is a letter of its own
        {{"σοφια"}, {"Σοφία"}},
        {{"ΣΟΦΙΑ"}, {"Σοφία"}},
        {{"οδυσσευς"}, {"Σοφία"}},               // final sigma in the word, capital Σ in the text
        {{"осень"}, {"Осень"}},
        {{"БЕРЕЗКА"}, {"Осень"}},                 // ё as е
        {{"東京"}, {"東京の夜"}},
        {{"夜"}, {"東京の夜"}},
        {{"recording"}, {"Plain"}},               // the file name
        {{"ＰＬＡＩＮ"}, {"Plain"}},                  // full-width letters
        {{"a"}, {"Été à Paris", "Straße der Lieder", "İstanbul Gecesi", "Σοφία", "Plain"}},  // in the order tracks lists
    };
    // Titles are compared in order. The single letter a finds five of the seven tracks: the
    // Cyrillic letters of Ансамбль are not Latin ones, and neither osen.mp3 nor tokyo.mp3 contains
    // an a. Sofia is found through its file name alone, as the Greek title has no Latin letters.
    for (const auto& c : cases) {
        std::vector<std::string> args{"find"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        std::vector<std::string> titles;
        for (const json& t : okJson(args)) titles.push_back(t["Title"]);
        EXPECT_EQ(titles, c.titles) << testing::PrintToString(c.words);
    }
    // The plain form lists as tracks does.
    EXPECT_EQ(ok({"find", "osen"}), ok({"tracks", "Title = 'Осень'"}));

    const Result none = run({"find"});
    EXPECT_EQ(none.status, 2);
    // A search text of blanks contains no word. It is refused like a missing one and does not list
    // the whole library.
    EXPECT_EQ(run({"tracks", "--search", " "}).status, 2);
}

TEST_F(Cli, TracksSearchWithinACondition) {
    addTrack({"Title=Night Drive", "Year=2011", "Rating=4"});
    addTrack({"Title=NIGHT SHIFT", "Year=1999", "Rating=5"});
    addTrack({"Title=Nuit Blanche", "Comments=night", "Year=2005", "Rating=3"});
    addTrack({"Title=Day Trip", "Year=2012"});
    auto titles = [&](const std::vector<std::string>& args) {
        std::vector<std::string> full{"tracks"};
        full.insert(full.end(), args.begin(), args.end());
        std::vector<std::string> result;
        for (const json& t : okJson(full)) result.push_back(t["Title"]);
        return result;
    };
    using V = std::vector<std::string>;
    // The third track matches through its comment, as its title does not contain the word.
    EXPECT_EQ(titles({"--search", "night"}), (V{"Night Drive", "NIGHT SHIFT", "Nuit Blanche"}));
    EXPECT_EQ(titles({"--search", "night", "Year > 2000"}), (V{"Night Drive", "Nuit Blanche"}));
    // Order and search work together: the matches are sorted by rating, 5, 4 and 3. Day Trip does
    // not match and is left out.
    EXPECT_EQ(titles({"--search", "night", "order by Rating desc"}), (V{"NIGHT SHIFT", "Night Drive", "Nuit Blanche"}));
    // One argument with two words is split, and both words must be found. The option may also
    // follow the condition.
    EXPECT_EQ(titles({"order by Title", "--search", "night drive"}), (V{"Night Drive"}));
    // Searching does not bypass the checking of the condition: an unknown field is still reported
    // by the engine, with status 2.
    const Result bad = run({"tracks", "--search", "night", "Foo = 1"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("Field not found"), std::string::npos) << bad.err;
}

TEST_F(Cli, TheGuideIsBuiltInAndTracksHelpNamesTheFields) {
    // No library is made in this test, so there is nothing to check at its end.
    checkLibraryAtEnd = false;
    const Result guide = runRaw({"help", "query"}, {});
    EXPECT_EQ(guide.status, 0) << guide.err;
    // The printed guide must match the document byte for byte, so a change to query.md has to
    // reach the program as well for this to pass.
    EXPECT_EQ(guide.out, readFile(AL_DOCS_DIR "/query.md"));
    EXPECT_EQ(runRaw({"help", "nothing"}, {}).status, 2);
    EXPECT_FALSE(std::filesystem::exists(db));  // help opens no library

    const Result help = runRaw({"tracks", "--help"}, {});
    EXPECT_EQ(help.status, 0);
    // The help of tracks must show enough to write a condition without the guide: the names
    // reached through a reference, plain fields, the form for a record's Id, and where to read on.
    for (const char* word : {"Artist.Name", "Album.Name", "Genre.Name", "PlayList[i].Name", "Title", "Duration",
                             "OriginalArtist", "PlayCount", "current = ", "audiolib help query", "--search"}) {
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    }
}

TEST_F(Cli, QueryErrorsCarryAHintForTheCommonSlips) {
    addTrack({"Title=Loose", "Artist=Someone"});
    // This track refers to no artist and is in no playlist, which the hints on null references and
    // on playlist length need: those two conditions are well formed and fail on the data.
    ok({"load", "-"}, R"({"Title":"No artist","Artist":null,"FileName":"n.mp3"})" "\n");
    const struct {
        const char* condition;
        const char* hint;
    } cases[] = {
        {"Id = 1063", "current = 1063"},
        {"title = 'Loose'", "Title, not title"},
        {"Album.name = 'x'", "Name, not name"},
        {"Year = 1 AND Title = 'x'", "keywords are written in lower case"},
        {"Artist.Name like '%one'", "Artist is not null and"},
        {"PlayList[0].Name = 'x'", "length(PlayList) > 0"},
        {"Year = ", "audiolib help query"},
    };
    // Each condition contains one slip, and the hint must give the remedy for exactly that one.
    // Field names and keywords are case-sensitive in conditions, hence the cases with title, name
    // and AND.
    for (const auto& c : cases) {
        const Result r = run({"tracks", c.condition});
        EXPECT_EQ(r.status, 2) << c.condition;
        EXPECT_NE(r.err.find(c.hint), std::string::npos) << c.condition << ": " << r.err;
    }
    // The engine's way to name a record, as the hint says.
    const int id = trackIds("Title = 'Loose'").at(0);
    // Tries out the advice given for the first slip, so that the hint cannot recommend a form that
    // does not work.
    EXPECT_EQ(trackIds("current = " + std::to_string(id)), std::vector<int>{id});
}

TEST_F(Cli, TablesAlignByDisplayWidth) {
    addTrack({"Title=東京の夜", "Artist=星野バンド", "Album=夜", "FileName=a.mp3"});
    addTrack({"Title=Cafe\xcc\x81", "Artist=Élise", "Album=Saisons", "FileName=b.mp3"});  // e + combining acute
    addTrack({"Title=Plain", "Artist=Someone Else", "Album=Long Album Name", "FileName=c.mp3"});
    std::istringstream lines(ok({"tracks"}));
    std::vector<size_t> columns;  // where each line's file name starts, in display columns
    for (std::string line; std::getline(lines, line);) {
        // The file names are one letter long, so the column starts one byte before the dot.
        const size_t at = line.find(".mp3") - 1;
        size_t width = 0;
        for (size_t i = 0; i < at;) {
            const unsigned char c = line[i];
            // The lead byte tells how many bytes a UTF-8 character takes: below 0x80 one, below
            // 0xE0 two, below 0xF0 three, otherwise four.
            const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            const bool combining = n == 2 && c == 0xCC;  // U+0300..U+033F
            // A combining mark takes no column, and a three-byte character from U+3000 on takes
            // two. 東京の夜 is 12 bytes but 8 columns; Cafe with its combining accent is 6 bytes but 4
            // columns. Counting bytes or characters would put the file names out of line.
            width += combining ? 0 : (n == 3 && c >= 0xE3 ? 2 : 1);
            i += n;
        }
        columns.push_back(width);
    }
    ASSERT_EQ(columns.size(), 3u);
    EXPECT_EQ(columns[0], columns[1]);
    EXPECT_EQ(columns[1], columns[2]);
}

// --- Deletes ---------------------------------------------------------------------------

TEST_F(Cli, DeletesSayWhatTheyTakeAndNeedYesForMoreThanOneTrack) {
    const std::string music = makeMusic();
    struct Case {
        std::vector<std::string> args;  // "A" and "C" stand for the Ids of a.mp3 and c.wav
        int status;
        const char* out;
        const char* err;
        size_t tracksLeft;
    };
    // The commands run without a terminal, so a name that takes more than one track is refused
    // with status 2 unless --yes is given. A dry run needs no consent, changes nothing and still
    // fails for an unknown name. The same Id given twice is counted once.
    const Case cases[] = {
        {{"rm-album", "Album One"}, 2, "", "removing album 'Album One' takes 2 tracks: give --yes", 3},
        {{"rm-album", "--dry-run", "Album One"}, 0, "would remove album 'Album One' and 2 tracks\n", "", 3},
        {{"rm-album", "--yes", "Album One"}, 0, "removed album 'Album One' and 2 tracks\n", "", 1},
        {{"rm-genre", "-y", "Rock"}, 0, "removed genre 'Rock' and 2 tracks\n", "", 1},
        {{"rm-artist", "Band B"}, 0, "removed artist 'Band B' and 1 track\n", "", 2},  // one track: no question
        {{"--json", "rm-genre", "-n", "Rock"}, 0, "{\"removed\":1,\"tracks\":2,\"dryRun\":true}\n", "", 3},
        {{"rm-album", "--dry-run", "Nobody"}, 1, "", "no album named 'Nobody'", 3},
        {{"rm", "--dry-run", "A", "C"}, 0, "would remove 2 tracks\n", "", 3},
        {{"rm", "A", "C"}, 0, "removed 2 tracks\n", "", 1},  // tracks named by Id: no question
        {{"rm", "A", "A"}, 0, "removed 1 track\n", "", 2},
        {{"playlist", "delete", "--dry-run", "Mix"}, 0, "would remove playlist 'Mix'\n", "", 3},
    };
    ok({"import", "-r", music});
    ok({"playlist", "new", "Mix"});
    const std::string a = std::to_string(trackIds("FileName = 'a.mp3'").at(0));
    const std::string cw = std::to_string(trackIds("FileName = 'c.wav'").at(0));
    const std::string fresh = dir.file("fresh.db");
    // A saved copy of the library is put back before each case. Importing again could give other
    // Ids, while a and cw are looked up once and must stay valid throughout.
    std::filesystem::copy_file(db, fresh);
    for (const Case& c : cases) {
        std::filesystem::copy_file(fresh, db, std::filesystem::copy_options::overwrite_existing);
        std::vector<std::string> args;
        // The Ids are not known when the table is written, so the letters are replaced here.
        for (const std::string& arg : c.args) args.push_back(arg == "A" ? a : arg == "C" ? cw : arg);
        SCOPED_TRACE(testing::PrintToString(args));
        const Result r = run(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        // An empty expected text is found in anything, so the cases with "" make no claim about
        // the standard error stream.
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(trackIds().size(), c.tracksLeft);
        EXPECT_EQ(okJson({"playlists"}).size(), 1u);
    }
}

TEST_F(Cli, ANameDeleteOnATerminalAsksFirst) {
    const std::string music = makeMusic();
    ok({"import", "-r", music});
    // The consenting answer comes last, because the two before it must leave the library complete
    // for the next round.
    for (const char* answer : {"n\n", "\n", "y\n"}) {
        SCOPED_TRACE(answer);
        // The answer waits in the terminal's input before the program starts.
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        // grantpt and unlockpt have to succeed before the other side of the pseudo-terminal can be
        // opened.
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        // O_NOCTTY keeps this terminal from becoming the controlling terminal of the test process.
        const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
        ASSERT_GE(terminal, 0);
        // What is written to the master side arrives as typed input on the terminal side; the line
        // break completes the line, so the program does not wait for more.
        ASSERT_EQ(write(master, answer, strlen(answer)), ssize_t(strlen(answer)));
        const std::string out = dir.file(".tty.out"), err = dir.file(".tty.err");
        // Just the input is the terminal, while both output streams go to files. The question must
        // therefore depend on the input being a terminal, and it is found in the error file, apart
        // from the results.
        const int status = waitFor(spawn({"--db", db, "rm-album", "Album One"}, {}, terminal, out, err));
        close(terminal);
        close(master);
        const std::string question = "remove album 'Album One' and its 2 tracks? [y/N] ";
        EXPECT_EQ(readFile(err).rfind(question, 0), 0u) << readFile(err);
        if (answer[0] == 'y') {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(readFile(out), "removed album 'Album One' and 2 tracks\n");
            EXPECT_EQ(trackIds().size(), 1u);
        } else {
            // A plain Enter counts as no, as the capital N in the question says. Declining is
            // reported as a failed operation because the requested change did not happen.
            EXPECT_EQ(status, 1);
            EXPECT_NE(readFile(err).find("nothing was removed"), std::string::npos);
            EXPECT_EQ(trackIds().size(), 3u);
        }
    }
}

// --- Tidy and the rules of set and add ----------------------------------------------------

TEST_F(Cli, SetAndAddSayTheRuleOfAFieldTheyRefuse) {
    const int id = addTrack({"Title=Kept", "FileName=k.mp3", "Duration=1000"});
    const std::string before = ok({"export"});
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"set", std::to_string(id), "Artist="}, "field Artist takes a name, which cannot be empty"},
        {{"set", std::to_string(id), "Duration=-5"}, "field Duration takes milliseconds, 0 or more, not '-5'"},
        {{"set", std::to_string(id), "Title=x", "Track=-1"}, "field Track takes a track number, 0 or more"},
        {{"add", "Title=x", "FileName="}, "field FileName takes the name of the file in its folder"},
        {{"add", "Genre="}, "field Genre takes a name, which cannot be empty"},
        {{"add", "Size=-100"}, "field Size takes a size in bytes, 0 or more, not '-100'"},
    };
    // A refusal must name the field and say what it accepts, for set and add alike, and for a
    // number also quote what was given. All of these are usage errors.
    for (const auto& c : cases) {
        const Result r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.args.back();
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // The same text as before: no set has changed the track, and no refused add has left a new
    // one.
    EXPECT_EQ(ok({"export"}), before);
}

TEST_F(Cli, TidyRemovesTheNamesNoTrackUses) {
    const std::string music = makeMusic();
    ok({"import", "-r", music});
    ok({"playlist", "new", "Empty"});
    EXPECT_EQ(ok({"tidy"}), "nothing to remove: every album, artist and genre has tracks\n");

    // A retag leaves Band B, Album Two and Jazz without tracks.
    const std::string b = std::to_string(trackIds("FileName = 'b.ogg'").at(0));
    // The existing names are reused, so the retag creates no records and leaves one album, one
    // artist and one genre in use.
    ok({"set", b, "Artist=Band A", "Album=Album One", "Genre=Rock"});
    // Retagging does not remove the old names by itself: Band B is still counted until tidy runs.
    EXPECT_EQ(okJson({"stats"})["artists"], 2);
    const std::string plan = "album 'Album Two'\nartist 'Band B'\ngenre 'Jazz'\n";
    // Puts the given words before each line of the plan, because the dry run and the real run must
    // list the same records in the same order and differ in the wording alone.
    auto prefixed = [&](const std::string& word) {
        std::string text, line;
        std::istringstream in(plan);
        while (std::getline(in, line)) text += word + line + "\n";
        return text;
    };
    EXPECT_EQ(ok({"tidy", "--dry-run"}), prefixed("would remove "));
    // The dry run has reported the names but left them in place.
    EXPECT_EQ(okJson({"stats"})["artists"], 2);
    EXPECT_EQ(ok({"tidy"}), prefixed("removed "));
    const json st = okJson({"stats"});
    EXPECT_EQ(st["albums"], 1);
    EXPECT_EQ(st["artists"], 1);
    EXPECT_EQ(st["genres"], 1);
    EXPECT_EQ(st["playlists"], 1);  // playlists stay, empty ones too
    EXPECT_EQ(st["tracks"], 3);
    // A second run finds nothing left to do; the JSON form then still has all three keys, with
    // empty arrays.
    EXPECT_EQ(okJson({"tidy"}), json::parse(R"({"albums":[],"artists":[],"genres":[]})"));
}

TEST_F(Cli, LoadReplacesTheTrackOfTheSameFileUnlessAppending) {
    const std::string music = makeMusic();
    ok({"import", "-r", music});
    const std::string file = dir.file("library.jsonl");
    // The export comes from this same library, so each of its lines names a file that already has
    // a track here.
    writeFile(file, ok({"export"}));
    struct Case {
        std::vector<std::string> args;
        const char* out;
        size_t tracks;
    };
    // Each case runs on the library the one before left.
    const Case cases[] = {
        {{"load", file}, "loaded 3 tracks, replacing 3 tracks\n", 3},
        {{"load", file}, "loaded 3 tracks, replacing 3 tracks\n", 3},
        {{"load", "--append", file}, "loaded 3 tracks\n", 6},
        {{"load", file}, "loaded 3 tracks, replacing 6 tracks\n", 3},  // both copies go
    };
    // The counts follow one after the other: 3 tracks replaced twice, then 3 appended to make 6,
    // then a load whose 3 lines replace both copies of each file, leaving 3.
    for (const Case& c : cases) {
        EXPECT_EQ(ok(c.args), c.out) << testing::PrintToString(c.args);
        EXPECT_EQ(trackIds().size(), c.tracks);
    }
    // The replacing line's fields win; a line without a file name adds a track.
    const std::string line = "{\"Title\":\"Renamed\",\"FolderName\":\"" + music + "\",\"FileName\":\"a.mp3\"}\n" +
                             "{\"Title\":\"No file\"}\n{\"Title\":\"No file\"}\n";
    // Just the first line matches an existing track. The two lines without a file name have
    // nothing to be matched by, so both are added although they are identical.
    EXPECT_EQ(json::parse(ok({"--json", "load", "-"}, line)), json::parse(R"({"loaded":3,"replaced":1})"));
    const json a = okJson({"tracks", "FileName = 'a.mp3'"});
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0]["Title"], "Renamed");
    EXPECT_EQ(okJson({"tracks", "Title = 'No file'"}).size(), 2u);
    // A file named twice in one load, another folder's line between: the
    // later line replaces the track the earlier one loaded.
    const std::string twice = "{\"Title\":\"One\",\"FolderName\":\"" + music + "\",\"FileName\":\"a.mp3\"}\n" +
                              "{\"Title\":\"Elsewhere\",\"FolderName\":\"/other\",\"FileName\":\"a.mp3\"}\n" +
                              "{\"Title\":\"Two\",\"FolderName\":\"" + music + "\",\"FileName\":\"a.mp3\"}\n";
    // Two replacements: the first line takes the place of Renamed, the third takes the place of
    // One from this same load. All three lines count as loaded although one of their tracks is
    // gone again.
    EXPECT_EQ(json::parse(ok({"--json", "load", "-"}, twice)), json::parse(R"({"loaded":3,"replaced":2})"));
    const json both = okJson({"tracks", "FileName = 'a.mp3'"});
    std::set<std::string> titles;
    // A file is identified by its folder and name together, so the a.mp3 in /other is kept next to
    // the one in the music folder.
    for (const json& t : both) titles.insert(t["Title"].get<std::string>());
    EXPECT_EQ(titles, (std::set<std::string>{"Two", "Elsewhere"}));
}

// --- Import: Ctrl-C and the hint for -r ---------------------------------------------------

TEST_F(Cli, CtrlCDuringAnImportSaysNothingWasChanged) {
    // Makes the library beforehand with one track, which must be all that is left after the
    // interruption.
    ok({"add", "Title=before"});
    const std::string many = dir.file("many");
    std::filesystem::create_directories(many);
    AudioRecipe recipe;
    recipe.kind = AudioKind::mp3;
    testing_support::makeAudioFile(many + "/0.mp3", recipe);
    // Enough files that the import is still running when the signal comes,
    // read on one thread: an import on every core took 1,000 of them before
    // the lock was seen.
    for (int i = 1; i < 4000; i++) {
        // Hard links give thousands of file names for one generated file, so the test does not
        // have to write the audio again each time.
        std::filesystem::create_hard_link(many + "/0.mp3", many + "/" + std::to_string(i) + ".mp3");
    }
    const std::string out = dir.file(".import.out"), err = dir.file(".import.err");
    // spawn returns while the program is still running; the signal has to be sent before the test
    // waits for the end.
    const pid_t importer = spawn({"--db", db, "import", "--jobs", "1", many}, {}, -1, out, err);
    // The import holds the library from its open to its end.
    while (!holdsLock(importer, "WRITE") && !holdsLock(importer, "READ")) {
        int status = 0;
        // With WNOHANG waitpid returns 0 as long as the import runs. If it has ended, the lock
        // would not appear any more and the loop would not finish, so the test stops here and
        // shows the error output.
        ASSERT_EQ(waitpid(importer, &status, WNOHANG), 0) << "the import ended early: " << readFile(err);
    }
    kill(importer, SIGINT);
    // 130 is 128 plus 2, the number of SIGINT, which is how shells report a program ended by
    // Ctrl-C.
    EXPECT_EQ(waitFor(importer), 130) << readFile(out);
    // The whole error output is compared, so no progress line and no further message may stand
    // next to this one.
    EXPECT_EQ(readFile(err), "audiolib: interrupted: nothing was changed\n");
    EXPECT_EQ(readFile(out), "");
    EXPECT_EQ(trackIds().size(), 1u);  // and the library checks sound (TearDown)
}

TEST_F(Cli, AnImportThatFindsOnlySubFoldersSaysToUseRecursive) {
    const std::string music = makeMusic();
    const std::string top = dir.file("top");
    std::filesystem::create_directories(top);
    // Moves the whole folder down one level, so that top contains a sub-folder and no file of its
    // own.
    std::filesystem::rename(music, top + "/music");  // audio only below top
    Result r = run({"import", top});
    // Finding nothing is not an error: the import reports 0 files and adds the hint on the
    // standard error stream.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("imported 0 files", 0), 0u) << r.out;
    EXPECT_NE(r.err.find(top + " has no audio files of its own but has sub-folders: use -r"), std::string::npos)
        << r.err;
    // With -r the files below top are reached, so the advice would be pointless and must not
    // appear.
    r = run({"import", "-r", top});
    EXPECT_EQ(r.err.find("use -r"), std::string::npos) << r.err;
    // This folder has a sub-folder too, but also audio files directly in it, and that is enough to
    // suppress the hint.
    r = run({"import", top + "/music"});  // audio of its own: no hint
    EXPECT_EQ(r.err.find("use -r"), std::string::npos) << r.err;
}
