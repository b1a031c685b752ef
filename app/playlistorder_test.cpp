// Playlist order: each operation of the program against the order it must
// leave, a host's change of the arrays repaired at the program's next
// writing open, the check of the entries, and M3U out and back in.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/backup.h"
#include "app/editing.h"
#include "app/exportload.h"
#include "app/playlists.h"
#include "app/programtables.h"
#include "library/module.h"
#include "platform/text.h"
#include "testing/temp_dir.h"

namespace {

using testing_support::TempDir;

class PlayListOrder : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.file("library.db");
    std::vector<std::string> notices;
    std::unique_ptr<Session> s = open();
    std::vector<int32_t> t;  // tracks 1..5 at t[1]..t[5]

    std::unique_ptr<Session> open(LibraryAccess access = LibraryAccess::add) {
        return std::make_unique<Session>(path, access, 0, nullptr,
                                         [this](const std::string& n) { notices.push_back(n); });
    }
    void SetUp() override {
        t.push_back(0);
        for (int i = 1; i <= 5; i++) {
            t.push_back(addTrack(*s, parseAssignments({"Title=T" + std::to_string(i), "FolderName=/m",
                                                       "FileName=" + std::to_string(i) + ".mp3"})));
        }
        newPlayList(*s, "Order");
    }
    // The order as track numbers 1..5.
    std::vector<int> order(const std::string& name = "Order") {
        std::vector<int> numbers;
        for (int32_t id : playListTrackIds(*s, name)) {
            numbers.push_back(int(std::find(t.begin(), t.end(), id) - t.begin()));
        }
        return numbers;
    }
    int32_t list(const std::string& name = "Order") { return findPlayList(*s, name); }
};

TEST_F(PlayListOrder, EveryOperationLeavesTheOrderItShould) {
    std::string exported;
    struct Step {
        const char* what;
        std::function<void()> run;
        std::vector<int> expected;
    };
    const std::vector<Step> steps = {
        {"append one", [&] { addToPlayList(*s, "Order", {t[4]}); }, {4}},
        {"append another", [&] { addToPlayList(*s, "Order", {t[1]}); }, {4, 1}},
        {"append two, in the order given", [&] { addToPlayList(*s, "Order", {t[3], t[2]}); }, {4, 1, 3, 2}},
        {"insert at 2, a track that stands already", [&] { addToPlayList(*s, "Order", {t[3]}, 2); }, {4, 3, 1, 3, 2}},
        {"insert at the end + 1", [&] { addToPlayList(*s, "Order", {t[5]}, 6); }, {4, 3, 1, 3, 2, 5}},
        {"move first to last", [&] { movePlayListEntry(*s, "Order", 1, 6); }, {3, 1, 3, 2, 5, 4}},
        {"move last to 2", [&] { movePlayListEntry(*s, "Order", 6, 2); }, {3, 4, 1, 3, 2, 5}},
        {"remove the second of two equal entries", [&] { removePlayListEntry(*s, "Order", 4); }, {3, 4, 1, 2, 5}},
        {"remove every entry of a track", [&] { removeFromPlayList(*s, "Order", {t[4]}); }, {3, 1, 2, 5}},
        {"a track twice, then deleted", [&] {
             addToPlayList(*s, "Order", {t[2]}, 1);
             removeTracks(*s, {t[2]});
         }, {3, 1, 5}},
        {"export, delete the tracks, load the export", [&] {
             std::string lines;
             forEachExportLine(*s, "", [&](const std::string& l) { lines += l + "\n"; });
             removeTracks(*s, {t[1], t[3], t[4], t[5]});
             std::istringstream in(lines);
             loadTracks(*s, in, "lines");
             // The loaded tracks have new Ids: find them by file name.
             for (int i : {1, 3, 4, 5}) {
                 t[i] = *trackIdsAt(*s, "/m", std::to_string(i) + ".mp3").begin();
             }
         }, {3, 1, 5}},
    };
    for (const Step& step : steps) {
        step.run();
        EXPECT_EQ(order(), step.expected) << step.what;
        EXPECT_EQ(showTrack(*s, t[3])["PlayList"].size(),
                  size_t(std::count(step.expected.begin(), step.expected.end(), 3)))
            << step.what;
        EXPECT_TRUE(checkProgramTables().empty()) << step.what;
    }
    const AppError e = [&] {
        try {
            movePlayListEntry(*s, "Order", 1, 4);
        } catch (const AppError& e) {
            return e;
        }
        return AppError(AppErrorCode::usage, "none");
    }();
    EXPECT_STREQ(e.what(), "position 4 is outside playlist 'Order' (1 to 3)");
    removeName(*s, NameTable::playlists, "Order");
    EXPECT_TRUE(checkProgramTables().empty());
    EXPECT_EQ(findPlayList(*s, "Order"), 0);
    EXPECT_TRUE(notices.empty());
}

// One load into a playlist that has entries already and into one it makes:
// each playlist's loaded tracks follow its older entries, by the positions
// the lines give.
TEST_F(PlayListOrder, ALoadOrdersEachOfItsPlayListsByTheGivenPositions) {
    addToPlayList(*s, "Order", {t[4], t[1]});
    std::istringstream in(
        R"({"FolderName":"/m","FileName":"2.mp3","PlayList":["New","Order"],"PlayListPosition":[2,1]})" "\n"
        R"({"FolderName":"/m","FileName":"3.mp3","PlayList":["Order","New"],"PlayListPosition":[1,1]})" "\n"
        R"({"FolderName":"/m","FileName":"5.mp3","PlayList":["Order"],"PlayListPosition":[3]})" "\n");
    EXPECT_EQ(loadTracks(*s, in, "lines"), 3);
    for (int i : {2, 3, 5}) t[i] = *trackIdsAt(*s, "/m", std::to_string(i) + ".mp3").begin();
    EXPECT_EQ(order(), (std::vector<int>{4, 1, 2, 3, 5}));
    EXPECT_EQ(order("New"), (std::vector<int>{3, 2}));
    EXPECT_TRUE(checkProgramTables().empty());
}

// A compaction opens for writing, so it repairs a host's change first; the
// copy holds the repaired entries.
TEST_F(PlayListOrder, ACompactionAfterAHostsChangeKeepsTheRepair) {
    addToPlayList(*s, "Order", {t[5], t[2]});
    AudioLibrary2& host = s->library();
    Detail& d = *host.get_Detail();
    d.SetCurrentId(t[1]);
    d.InsertToPlayList(u"Order");
    host.DBCommit();
    ASSERT_EQ(AudioLibrary2::lastErrorCode(), 0);
    s.reset();

    s = open(LibraryAccess::change);
    ASSERT_NO_THROW(compactLibrary(*s));
    ASSERT_EQ(notices.size(), 1u);
    s.reset();
    s = open(LibraryAccess::read);
    EXPECT_EQ(order(), (std::vector<int>{5, 2, 1}));
    EXPECT_TRUE(checkProgramTables().empty());
    s.reset();
    s = open(LibraryAccess::change);
    EXPECT_EQ(notices.size(), 1u) << "the repair was not kept";
}

// A host changes the arrays alone (the library objects know nothing of the
// entries): readers see the change at once, the next writing open repairs
// the entries and says so once, and the check tells the stale entries.
TEST_F(PlayListOrder, AHostsChangeIsRepairedAtTheNextWritingOpen) {
    addToPlayList(*s, "Order", {t[5], t[2], t[4], t[2]});
    AudioLibrary2& host = s->library();
    Detail& d = *host.get_Detail();
    d.SetCurrentId(t[4]);
    d.Delete();                           // leaves the playlist with its track
    d.SetCurrentId(t[3]);
    d.InsertToPlayList(u"Order");         // joins
    d.SetCurrentId(t[1]);
    d.InsertToPlayList(u"Order");         // joins, with a lower Id
    d.SetCurrentId(t[2]);
    d.RemoveFromPlayList(u"Order");       // both entries go
    d.InsertToPlayList(u"Order");         // one comes back
    host.DBCommit();                      // the host's commit, not the program's
    ASSERT_EQ(AudioLibrary2::lastErrorCode(), 0);
    EXPECT_FALSE(checkProgramTables().empty());
    EXPECT_EQ(order(), (std::vector<int>{5, 2, 1, 3}));
    s.reset();

    s = open(LibraryAccess::read);
    EXPECT_EQ(order(), (std::vector<int>{5, 2, 1, 3}));
    s.reset();
    EXPECT_TRUE(notices.empty());

    s = open(LibraryAccess::change);
    EXPECT_EQ(order(), (std::vector<int>{5, 2, 1, 3}));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], "the playlists were changed by another program; their order was brought up to date "
                          "(2 entries dropped, 2 appended in Id order)");
    s->commit();
    EXPECT_TRUE(checkProgramTables().empty());
    s.reset();
    s = open(LibraryAccess::change);
    s->commit();
    EXPECT_EQ(notices.size(), 1u);
}

TEST_F(PlayListOrder, M3uOutAndBackInWithRelativeAndAbsolutePaths) {
    // Tracks in a folder with a non-ASCII name, beside and below the M3U file.
    const std::string music = dir.file("Musik für Ärzte");
    const int32_t a = addTrack(*s, parseAssignments({"Title=Ünïcødé", "Artist=Ærø", "Duration=61000",
                                                     "FolderName=" + music, "FileName=eins.mp3"}));
    const int32_t b = addTrack(*s, parseAssignments({"Title=Zwei", "FolderName=" + music + "/sub",
                                                     "FileName=zwei – 2.mp3"}));
    addToPlayList(*s, "Order", {b, a, b});
    const std::string m3u = playListM3u(*s, "Order");
    EXPECT_EQ(m3u, "#EXTM3U\n#EXTINF:0, - Zwei\n" + music + "/sub/zwei – 2.mp3\n#EXTINF:61,Ærø - Ünïcødé\n" + music +
                       "/eins.mp3\n#EXTINF:0, - Zwei\n" + music + "/sub/zwei – 2.mp3\n");
    const std::string absolute = dir.file("absolute.m3u");
    std::ofstream(absolute) << m3u;
    M3uImport r = importM3u(*s, "Copy", absolute);
    EXPECT_EQ(r.added, 3);
    EXPECT_TRUE(r.unmatched.empty());
    EXPECT_EQ(playListTrackIds(*s, "Copy"), (std::vector<int32_t>{b, a, b}));

    const std::string relative = music + "/relative.m3u";
    std::filesystem::create_directories(music);
    std::ofstream(relative) << "\xEF\xBB\xBF#EXTM3U\r\n#EXTINF:61,x\r\neins.mp3\r\nsub/../sub/zwei – 2.mp3\r\n"
                               "missing.mp3\r\n\r\n../Musik für Ärzte/eins.mp3\r\n";
    r = importM3u(*s, "Relative", relative);
    EXPECT_EQ(r.added, 3);
    EXPECT_EQ(r.unmatched, std::vector<std::string>{"missing.mp3"});
    EXPECT_EQ(playListTrackIds(*s, "Relative"), (std::vector<int32_t>{a, b, a}));
    EXPECT_TRUE(checkProgramTables().empty());

    const AppError e = [&] {
        try {
            importM3u(*s, "Order", dir.file("none.m3u"));
        } catch (const AppError& e) {
            return e;
        }
        return AppError(AppErrorCode::usage, "none");
    }();
    EXPECT_EQ(e.code(), AppErrorCode::failed);
}

}  // namespace
