// The program's operations called directly on a library file in a temporary
// folder: values back, AppError with its code for what cannot be done, and
// nothing changed by an operation that failed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/editing.h"
#include "app/exportload.h"
#include "app/importing.h"
#include "app/jsontext.h"
#include "app/listing.h"
#include "app/playlists.h"
#include "app/stats.h"
#include "app/tidy.h"
#include "library/module.h"
#include "testing/audio_fixtures.h"
#include "testing/temp_dir.h"

namespace {

using testing_support::AudioKind;
using testing_support::AudioRecipe;
using testing_support::TempDir;

// Runs f, which must throw AppError with that code; returns the error.
template <class F>
AppError expectError(AppErrorCode code, F&& f) {
    // Only an AppError is caught; another exception type leaves through here and fails the test by
    // itself. The caught error is returned so that the caller can look at its message or query as
    // well.
    try {
        f();
    } catch (const AppError& e) {
        EXPECT_EQ(e.code(), code) << e.what();
        return e;
    }
    ADD_FAILURE() << "no AppError";
    // Reached when f threw nothing. The failure is recorded already; the empty error only gives
    // the caller something to go on with.
    return AppError(AppErrorCode::failed, "");
}

std::vector<std::string> titles(Session& s, const std::string& condition) {
    std::vector<std::string> list;
    for (const ojson& t : selectTracks(s, condition)) list.push_back(t["Title"]);
    return list;
}

// GoogleTest builds a new fixture for each test, so each starts with its own folder and library
// file. dir must stay declared before s: s takes its path from it, and members are destroyed in
// reverse, so the session ends before the folder object does.
class Operations : public ::testing::Test {
protected:
    TempDir dir;
    Session s{dir.file("library.db")};

    int32_t add(const std::vector<std::string>& fields) { return addTrack(s, parseAssignments(fields)); }
};

TEST_F(Operations, EditAndReadTracks) {
    const int32_t a = add({"Title=Alpha", "Year=2001", "Artist=Band A", "FileName=a.mp3"});
    // The field is spelled "title" here, yet it is read back as "Title" below: the case of a field
    // name does not matter.
    const int32_t b = add({"title=Beta", "Genre=Jazz"});
    ASSERT_GT(a, 0);
    ASSERT_NE(a, b);

    ojson t = showTrack(s, a);
    EXPECT_EQ(t["Id"], a);
    EXPECT_EQ(t["Title"], "Alpha");
    EXPECT_EQ(t["Artist"], "Band A");
    EXPECT_EQ(t["Genre"], "Other");  // the default record of an empty table
    EXPECT_EQ(t["PlayList"], ojson::array());

    // Nothing of the track added before, nor of the track shown, carries over.
    EXPECT_EQ(showTrack(s, b)["FileName"], "");
    EXPECT_EQ(showTrack(s, b)["Year"], 0);
    EXPECT_EQ(showTrack(s, a)["Genre"], "Other");
    EXPECT_EQ(showTrack(s, a)["Title"], "Alpha");

    // Only the named fields change, so the track keeps its title Beta. With Year 1999 it sorts
    // before Alpha, which has 2001.
    setTrack(s, b, parseAssignments({"Year=1999", "Artist=Band A"}));
    EXPECT_EQ(titles(s, "Artist.Name = 'Band A' order by Year"), (std::vector<std::string>{"Beta", "Alpha"}));
    const std::vector<NameEntry> artists = selectNames(s, NameTable::artists, "");
    // Both tracks name Band A, and they share one record: a name that exists already is reused,
    // not added again.
    ASSERT_EQ(artists.size(), 1u);
    EXPECT_EQ(artists[0].name, "Band A");

    // Adding while the track cursor stands on a track leaves that track alone.
    showTrack(s, a);
    const int32_t c = add({"Title=Gamma"});
    setTrack(s, a, parseAssignments({"Track=3"}));
    // The change of Track must reach the track named by its Id, not the one added last; the next
    // line checks that the new track still has 0.
    EXPECT_EQ(showTrack(s, a)["Title"], "Alpha");
    EXPECT_EQ(showTrack(s, c)["Track"], 0);
    removeTracks(s, {c});

    // Deleting a genre deletes its tracks too. Beta is the only one with Jazz, so one record and
    // one track go, and Alpha is the last track left to remove.
    const Removal r = removeName(s, NameTable::genres, "Jazz");
    EXPECT_EQ(r.records, 1);
    EXPECT_EQ(r.tracks, 1);
    removeTracks(s, {a});
    EXPECT_TRUE(selectTracks(s, "").empty());
}

TEST_F(Operations, BadArgumentsAreUsageErrorsAndChangeNothing) {
    const int32_t a = add({"Title=Alpha"});
    struct Case {
        std::vector<std::string> fields;
        const char* message;
    } cases[] = {
        {{"Title"}, "expected FIELD=VALUE, got 'Title'"},
        {{"Nope=1"}, "unknown field 'Nope'"},
        {{"Id=3"}, "field Id cannot be set"},
        {{"PlayList=x"}, "field PlayList cannot be set: use audiolib playlist add/remove"},
        {{"Title=ok", "Year=12x"}, "field Year takes a 32-bit integer, not '12x'"},
    };
    for (const Case& c : cases) {
        // Parsing alone throws, before a session is involved. In the last case the good "Title=ok"
        // ahead of the bad Year does not help: the list is refused as a whole.
        const AppError e = expectError(AppErrorCode::usage, [&] { parseAssignments(c.fields); });
        EXPECT_STREQ(e.what(), c.message);
    }

    // A failure part way through a change rolls all of it back.
    expectError(AppErrorCode::failed, [&] { removeTracks(s, {a, a + 1000}); });
    // The first Id in the list was valid and could have been removed by itself; Alpha is still
    // there because the second Id failed.
    EXPECT_EQ(titles(s, ""), std::vector<std::string>{"Alpha"});
    expectError(AppErrorCode::failed, [&] { showTrack(s, a + 1000); });
    expectError(AppErrorCode::failed, [&] { removeName(s, NameTable::albums, "none"); });
    // The session goes on after an error: the next change commits.
    setTrack(s, a, parseAssignments({"Title=Again"}));
    EXPECT_EQ(titles(s, ""), std::vector<std::string>{"Again"});
}

TEST_F(Operations, AConditionThatCannotRunSaysWhereAndWhy) {
    add({"Title=Alpha"});
    // Positions count from 0: in "Year = 1 and Foo = 2" the F of Foo has 13 characters before it.
    // A position of -1 stands for an error that comes without one, as the division does.
    const struct {
        const char* condition;
        const char* engineMessage;
        int position;
    } cases[] = {
        {"Year = 1 and Foo = 2", "Field not found in position 13", 13},
        {"Year / 0 = 1", "Division by zero", -1},
    };
    for (const auto& c : cases) {
        const AppError e = expectError(AppErrorCode::usage, [&] { selectTracks(s, c.condition); });
        ASSERT_TRUE(e.isQueryError()) << c.condition;
        EXPECT_EQ(e.query().condition, c.condition);
        EXPECT_NE(e.query().engineMessage.find(c.engineMessage), std::string::npos) << e.query().engineMessage;
        EXPECT_EQ(e.query().position, c.position) << c.condition;
    }
    // The same session runs a good condition after the failed ones, so a query error leaves
    // nothing behind that blocks the next selection.
    EXPECT_EQ(titles(s, "Title = 'Alpha'"), std::vector<std::string>{"Alpha"});
}

TEST_F(Operations, DamageFoundByAScanIsDamage) {
    add({"Title=a"});
    // The track to be damaged is the second of three, so that a scan looking for the third has to
    // pass it.
    const int32_t b = add({"Title=b"});
    add({"Title=c"});
    // The record layer finds this while it walks the chain, and throws
    // without the engine's reportError: the operation must fail all the same.
    dbPutU32(libraryDatabase.modifyInPlace(oid(b)).get(), 0x7FFFFFC0);
    // The condition matches c only, not the damaged track. The listing must still fail, rather
    // than return whatever it could reach.
    const AppError e = expectError(AppErrorCode::damage, [&] { selectTracks(s, "Title = 'c'"); });
    EXPECT_NE(std::string(e.what()).find("audiolib check"), std::string::npos) << e.what();
}

// Stats reads counts from the chains and durations from the stored field; a
// damaged track on the way is damage, not a wrong sum.
TEST_F(Operations, StatsSumsTheStoredDurationsAndFindsDamage) {
    // With no tracks the sum is 0, not an error.
    EXPECT_EQ(libraryStats(s).duration, 0);
    add({"Title=a", "Artist=X", "Album=P", "Genre=Rock", "Duration=61000"});
    // The largest 32-bit integer, so that adding any other positive duration goes beyond 32 bits.
    const int32_t b = add({"Title=b", "Artist=Y", "Album=P", "Duration=2147483647"});
    const int32_t c = add({"Title=c", "Artist=X"});
    // The program refuses a negative duration; the library objects store one.
    s.standOnTrack(c);
    // put_Duration acts on the track the session was just placed on, and Update stores it;
    // standOnTrack must therefore come first.
    s.tracks().put_Duration(-1000);
    s.tracks().Update();
    s.commit();
    newPlayList(s, "Mix");
    const LibraryStats st = libraryStats(s);
    EXPECT_EQ(st.tracks, 3);
    EXPECT_EQ(st.artists, 2);
    EXPECT_EQ(st.albums, 1);
    // Only the first track names a genre. The other two add no record of their own, so the count
    // stays at 1; the same holds for the album that the third track leaves out.
    EXPECT_EQ(st.genres, 1);
    EXPECT_EQ(st.playlists, 1);
    // The sum is 2147543647, which is 60000 above the 32-bit maximum. The cast makes the expected
    // value 64-bit before anything is added.
    EXPECT_EQ(st.duration, 61000 + int64_t(2147483647) - 1000);
    dbPutU32(libraryDatabase.modifyInPlace(oid(b)).get(), 4);
    // The same call succeeded just before, so the overwritten record is what makes this one fail.
    expectError(AppErrorCode::damage, [&] { libraryStats(s); });
}

TEST_F(Operations, PlayLists) {
    const int32_t a = add({"Title=Alpha", "Artist=Band A", "Duration=61000", "FolderName=/m", "FileName=a.mp3"});
    const int32_t b = add({"Title=Beta"});
    newPlayList(s, "Mix");
    // A playlist may hold a track more than once: three entries here, from two tracks.
    addToPlayList(s, "Mix", {a, b, a});
    EXPECT_EQ(playListTracks(s, "Mix").size(), 3u);
    // One name per entry, not per playlist, so a track that stands twice in Mix lists it twice.
    EXPECT_EQ(showTrack(s, a)["PlayList"], (ojson{"Mix", "Mix"}));
    removeFromPlayList(s, "Mix", {b});
    // M3U lengths are in seconds, so 61000 ms becomes 61. The path is the folder, a slash and the
    // file name, and the track is written once for each of its two entries.
    EXPECT_EQ(playListM3u(s, "Mix"),
              "#EXTM3U\n#EXTINF:61,Band A - Alpha\n/m/a.mp3\n#EXTINF:61,Band A - Alpha\n/m/a.mp3\n");

    // An empty name is a fault in the argument, hence usage; a name already taken or not found
    // depends on what the library holds, hence failed.
    expectError(AppErrorCode::usage, [&] { newPlayList(s, ""); });
    expectError(AppErrorCode::failed, [&] { newPlayList(s, "Mix"); });
    expectError(AppErrorCode::failed, [&] { playListTracks(s, "None"); });
    // A track that is not there fails the whole change.
    expectError(AppErrorCode::failed, [&] { addToPlayList(s, "Mix", {b, b + 1000}); });
    // The first track of the refused call exists, but it was not added either: the two entries of
    // Alpha are all there is.
    EXPECT_EQ(playListTracks(s, "Mix").size(), 2u);

    // Unlike a genre, a playlist does not take its tracks with it, so the count of tracks is 0.
    EXPECT_EQ(removeName(s, NameTable::playlists, "Mix").tracks, 0);
    EXPECT_TRUE(selectNames(s, NameTable::playlists, "").empty());
}

TEST_F(Operations, ExportedLinesLoadBackAndABadLineLoadsNothing) {
    const int32_t a = add({"Title=Alpha", "Genre=Rock", "Year=2001"});
    newPlayList(s, "Mix");
    addToPlayList(s, "Mix", {a});
    std::string lines;
    forEachTrack(s, "", [&](const ojson& t) { lines += exportLine(t) + "\n"; });
    // The original goes before the load, so the one track found afterwards can only be the loaded
    // one.
    removeTracks(s, {a});

    // The extra line break adds an empty line at the end, which the load must pass over: it still
    // counts one track.
    std::istringstream in(lines + "\n");
    EXPECT_EQ(loadTracks(s, in, "lines"), 1);
    const std::vector<ojson> loaded = selectTracks(s, "");
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0]["Genre"], "Rock");
    EXPECT_EQ(loaded[0]["Year"], 2001);
    EXPECT_EQ(loaded[0]["PlayList"], ojson{"Mix"});

    // The first line is good by itself; the second gives Year as a string where a number is
    // needed. The message counts lines from 1, and the good line must not stay behind.
    std::istringstream bad("{\"Title\":\"x\"}\n{\"Year\":\"2001\"}\n");
    const AppError e = expectError(AppErrorCode::failed, [&] { loadTracks(s, bad, "bad"); });
    EXPECT_STREQ(e.what(), "line 2: field Year is not a 32-bit integer; nothing was loaded");
    EXPECT_EQ(selectTracks(s, "").size(), 1u);
}

// Export writes its lines straight from the stored records: each must be
// the text the track's JSON form gives, whatever bytes its texts hold, and
// load back to the same track.
TEST_F(Operations, AnExportLineIsTheTracksJsonTextWhateverBytesItsTextsHold) {
    // From the empty text through characters that JSON has to escape to multi-byte UTF-8; the last
    // entry holds bytes that are not valid UTF-8 and must survive all the same.
    const std::vector<std::string> texts = {
        "",
        "quote \" and backslash \\",
        "controls \x01\x1f\t\n\r\b\f and delete \x7f",
        "caf\xc3\xa9, a clef \xf0\x9d\x84\x9e",
        "Latin-1 caf\xe9, a lone \x80, a cut \xe2\x82",
    };
    newPlayList(s, "Mix");
    for (size_t i = 0; i < texts.size(); i++) {
        const std::string& text = texts[i];
        // A year of its own for each text, so that a condition on Year picks out this round's
        // track: the third text gets 1992.
        const std::string year = std::to_string(1990 + i);
        // "by " and ".mp3" keep the artist and the file name from being empty in the first round,
        // as both fields refuse an empty value.
        const int32_t id = add({"Title=" + text, "Artist=by " + text, "FileName=" + text + ".mp3", "Year=" + year});
        addToPlayList(s, "Mix", {id});
        std::vector<std::string> lines;
        forEachExportLine(s, "Year = " + year, [&](const std::string& l) { lines.push_back(l); });
        ojson expected = showTrack(s, id);
        // The export line has a field that showTrack does not give. Each round leaves one more
        // entry in Mix, so the third text stands at position 3.
        expected["PlayListPosition"] = ojson{i + 1};
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], jsonText(expected)) << text;

        std::istringstream in(lines[0] + "\n");
        EXPECT_EQ(loadTracks(s, in, "lines", true), 1);
        const std::vector<ojson> both = selectTracks(s, "Year = " + year);
        // The original is still in the library, so its year now selects two tracks. The assertion
        // also guards the indexing below.
        ASSERT_EQ(both.size(), 2u) << text;
        // No order is assumed between the two: the one without the original's Id is the loaded
        // one.
        const ojson& loaded = both[0]["Id"] == id ? both[1] : both[0];
        EXPECT_EQ(loaded["Title"], text);
        EXPECT_EQ(loaded["Artist"], "by " + text);
        // Takes the loaded copy out again, and its playlist entry with it; otherwise the positions
        // expected in later rounds would be off.
        removeTracks(s, {loaded["Id"].get<int32_t>()});
    }
}

// A long listing names its tracks from the name tables' indices once it has
// asked for many names: the names are the same as those asked one by one.
TEST_F(Operations, EveryTrackOfALongListingHasItsNames) {
    std::string lines;
    // Each track has an album of its own, while 7 artists and 3 playlists are shared. T149 gets
    // Album 149, Artist 2 and List 2.
    for (int i = 0; i < 150; i++) {
        lines += R"({"Title":"T)" + std::to_string(i) + R"(","Album":"Album )" + std::to_string(i) +
                 R"(","Artist":"Artist )" + std::to_string(i % 7) + R"(","PlayList":["List )" + std::to_string(i % 3) +
                 "\"]}\n";
    }
    std::istringstream in(lines);
    ASSERT_EQ(loadTracks(s, in, "lines"), 150);
    const std::vector<ojson> tracks = selectTracks(s, "");
    ASSERT_EQ(tracks.size(), 150u);
    for (const ojson& t : tracks) {
        // The number is read back from the title, "T149" giving 149, so the check does not depend
        // on the order of the listing.
        const int i = std::stoi(t["Title"].get<std::string>().substr(1));
        EXPECT_EQ(t["Album"], "Album " + std::to_string(i));
        EXPECT_EQ(t["Artist"], "Artist " + std::to_string(i % 7));
        EXPECT_EQ(t["PlayList"], ojson{"List " + std::to_string(i % 3)});
    }
}

TEST_F(Operations, ImportReportsItsProgressAndSummary) {
    const std::string music = dir.file("music");
    std::filesystem::create_directories(music + "/sub");
    AudioRecipe recipe;
    recipe.kind = AudioKind::wav;
    recipe.tags.title = "One";
    testing_support::makeAudioFile(music + "/one.wav", recipe);
    recipe.tags.title = "Two";
    testing_support::makeAudioFile(music + "/sub/two.wav", recipe);
    std::ofstream(music + "/notes.txt") << "not audio\n";

    ImportOptions recursive;
    recursive.recursive = true;
    // One path that does not exist fails the whole import: the two good files in the other folder
    // are not taken either.
    expectError(AppErrorCode::failed, [&] { importPaths(s, {music, dir.file("nowhere")}, recursive); });
    EXPECT_TRUE(selectTracks(s, "").empty());

    std::ofstream(music + "/fake.flac") << "fLaC and no stream\n";
    // Starts at -1 so that a started event that never came cannot be mistaken for a count of 0.
    long candidates = -1, ticks = 0;
    std::vector<std::string> leftOut;
    ImportEvents events;
    events.started = [&](long n) { candidates = n; };
    events.done = [&] { ticks++; };
    // The inner parentheses join ": " and the path into a std::string first, so the outer + has a
    // string to work with whatever text type the reason has.
    events.leftOut = [&](const LeftOut& l) { leftOut.push_back(leftOutReasonText(l.reason) + (": " + l.path)); };
    const ImportSummary summary = importPaths(s, {music, music + "/notes.txt"}, recursive, events);
    EXPECT_EQ(candidates, 4);  // two audio files, the fake and one named file
    // done comes once for each candidate, including the two that are left out.
    EXPECT_EQ(ticks, 4);
    EXPECT_EQ(summary.imported, 2);
    EXPECT_EQ(summary.tracks, 2);
    EXPECT_EQ(leftOut,
              (std::vector<std::string>{"damaged: " + music + "/fake.flac", "not audio: " + music + "/notes.txt"}));
    ASSERT_EQ(summary.leftOut.size(), 2u);
    EXPECT_EQ(summary.leftOut[1].reason, LeftOut::notAudio);

    // The classic set leaves the fake unseen.
    ImportOptions classic = recursive;
    classic.extensions = classicExtensions();
    // The fake is not even tried under these extensions, so it is not reported as left out.
    EXPECT_TRUE(importPaths(s, {music}, classic).leftOut.empty());

    const LibraryStats st = libraryStats(s);
    // The two audio files have been imported twice by now, and there are still two tracks: a
    // repeated import adds no duplicates.
    EXPECT_EQ(st.tracks, 2);
    EXPECT_GT(st.fileSize, 0u);
    EXPECT_GT(st.duration, 0);
}

// Not a fixture test: the library here is a configuration of two files.
TEST(OperationsOnConfiguredFiles, StatsCountTheBytesOfEveryFile) {
    TempDir dir;
    // The names in the configuration are relative to its own folder, which is where the sizes are
    // read below.
    std::ofstream(dir.file("library.cfg")) << "part1.db 600\npart2.db\n";
    {
        Session s("@" + dir.file("library.cfg"));
        for (int i = 0; i < 3; i++) addTrack(s, parseAssignments({"Title=t" + std::to_string(i)}));
        const LibraryStats st = libraryStats(s);
        EXPECT_EQ(st.tracks, 3);
        uint64_t bytes = 0;
        // file_size throws when a file is missing, so this also requires that both parts exist.
        for (const char* f : {"part1.db", "part2.db"}) bytes += std::filesystem::file_size(dir.file(f));
        EXPECT_GT(bytes, 0u);
        EXPECT_EQ(st.fileSize, bytes);
    }
}

}  // namespace

namespace {

TEST_F(Operations, TidyRemovesOnlyUnusedRecordsAndNeverTheirTracks) {
    add({"Title=Kept", "Album=Shared", "Artist=Someone", "Genre=Rock"});
    // A second album record of the same name, which no track uses: deleting
    // it through the album object would take the first one's tracks too.
    Album& albums = *s.library().get_Album();
    albums.put_Name(u"Shared");
    albums.Insert();
    albums.put_Name(u"Orphan");
    albums.Insert();
    PlayList& lists = *s.library().get_PlayList();
    lists.put_Name(u"Empty List");
    lists.Insert();
    s.commit();
    // Insert on the library object adds a record even when the name is taken: two Shared and one
    // Orphan.
    ASSERT_EQ(selectNames(s, NameTable::albums, "").size(), 3u);

    const std::vector<TidiedName> planned = tidyNames(s, true);
    std::vector<std::string> names;
    for (const TidiedName& t : planned) names.push_back(std::string(nameTableName(t.table)) + ":" + t.record.name);
    // Shared is listed once, for the record without tracks. The empty playlist is not planned for
    // removal.
    EXPECT_EQ(names, (std::vector<std::string>{"albums:Shared", "albums:Orphan"}));
    EXPECT_EQ(selectNames(s, NameTable::albums, "").size(), 3u);  // a dry run removes nothing

    EXPECT_EQ(tidyNames(s, false).size(), 2u);
    // Tells which of the two Shared records went: the track still finds its album by name, so the
    // used one was kept.
    EXPECT_EQ(titles(s, "Album.Name = 'Shared'"), std::vector<std::string>{"Kept"});
    EXPECT_EQ(selectNames(s, NameTable::albums, "").size(), 1u);
    EXPECT_EQ(selectNames(s, NameTable::playlists, "").size(), 1u);  // playlists stay
    // A second run finds nothing, so tidying leaves no new unused records.
    EXPECT_TRUE(tidyNames(s, false).empty());
}

TEST_F(Operations, ADeclinedDeleteChangesNothing) {
    const int32_t one = add({"Title=One", "Genre=Rock"});
    const int32_t two = add({"Title=Two", "Genre=Rock"});
    Removal seen;
    // The callback receives what would be removed before anything is final, and its answer
    // decides; false calls the removal off.
    const Removal r = removeName(s, NameTable::genres, "Rock", [&](const Removal& taken) {
        seen = taken;
        return false;
    });
    EXPECT_FALSE(r.done);
    EXPECT_EQ(seen.tracks, 2);
    EXPECT_EQ(titles(s, "").size(), 2u);
    EXPECT_EQ(removeTracks(s, {one, two}, [](const Removal&) { return false; }).done, false);
    // Without a callback the removal goes ahead. It takes both tracks, which shows that the
    // declined calls left the genre and its tracks whole.
    EXPECT_EQ(removeName(s, NameTable::genres, "Rock").tracks, 2);
    EXPECT_TRUE(titles(s, "").empty());
}

TEST_F(Operations, ValuesOutsideAFieldsMeaningAreRefused) {
    const struct {
        const char* assignment;
        const char* message;
    } cases[] = {
        {"Artist=", "field Artist takes a name, which cannot be empty"},
        {"Genre=", "field Genre takes a name"},
        {"FileName=", "field FileName takes the name of the file in its folder, which cannot be empty"},
        {"Duration=-5", "field Duration takes milliseconds, 0 or more, not '-5'"},
        {"Size=-1", "field Size takes a size in bytes, 0 or more"},
        {"PlayCount=-2", "0 or more"},
        {"Track=-1", "field Track takes a track number, 0 or more"},
        {"Channels=-1", "0 or more"},
    };
    // Messages are compared by a part only, since some of the entries give just the end of the
    // sentence.
    for (const auto& c : cases) {
        const AppError e = expectError(AppErrorCode::usage, [&] { parseAssignments({c.assignment}); });
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.assignment << ": " << e.what();
    }
    // The edges that are in.
    for (const char* fine : {"Duration=0", "Track=0", "Year=-12", "Rating=-1", "Title=", "Comments="}) {
        // Negative values are refused field by field, not in general: Year and Rating take them.
        // Likewise Title and Comments may be empty, where Artist, Genre and FileName may not.
        EXPECT_NO_THROW(parseAssignments({fine})) << fine;
    }
}

}  // namespace
