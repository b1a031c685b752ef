// Updates against changes on disk: each change made to an imported tree,
// the summary the next update gives and the tracks it leaves; that unchanged
// files are never opened; and that import keeps a changed file's track.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "app/editing.h"
#include "app/exportload.h"
#include "app/importing.h"
#include "app/jsontext.h"
#include "app/playlists.h"
#include "app/programtables.h"
#include "app/updating.h"
#include "mediatag/loader.h"
#include "testing/audio_fixtures.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::AudioKind;
using testing_support::AudioRecipe;
using testing_support::TempDir;

// The source files, encoded once: copies of them make each case's tree.
class Sources {
public:
    static const Sources& get() {
        static const Sources s;
        return s;
    }
    std::string file(const std::string& name) const { return dir_.file(name); }

private:
    Sources() {
        auto make = [&](const std::string& name, AudioKind kind, const std::string& title, double seconds = 0.2) {
            AudioRecipe a;
            a.kind = kind;
            a.seconds = seconds;
            a.tags.title = title;
            a.tags.artist = "Artist";
            a.tags.album = "Album";
            if (kind == AudioKind::mp3) a.id3 = testing_support::Id3Tags::v1;  // a fixed-size tag: a retag keeps the size
            testing_support::makeAudioFile(dir_.file(name), a);
        };
        make("a.mp3", AudioKind::mp3, "Song A");
        make("a-retagged.mp3", AudioKind::mp3, "Song Z");
        make("a-longer.mp3", AudioKind::mp3, "Song A", 0.6);
        make("b.wav", AudioKind::wav, "Song B");
        make("c.mp3", AudioKind::mp3, "Song C");
        make("d.ogg", AudioKind::ogg, "Song D");
        make("e.ogg", AudioKind::ogg, "Song E");
    }
    TempDir dir_;
};

// A tree root/{a.mp3, b.wav, sub/c.mp3, sub/d.ogg} imported, with what a user
// gave a.mp3's track: a rating, a play count and two places in a playlist.
class Update : public ::testing::Test {
protected:
    TempDir dir;
    std::string root = dir.file("music");
    std::unique_ptr<Session> s;
    std::map<std::string, int32_t> ids;  // the first import's tracks, by path below root

    void SetUp() override {
        const Sources& src = Sources::get();
        fs::create_directories(root + "/sub");
        fs::copy_file(src.file("a.mp3"), root + "/a.mp3");
        fs::copy_file(src.file("b.wav"), root + "/b.wav");
        fs::copy_file(src.file("c.mp3"), root + "/sub/c.mp3");
        fs::copy_file(src.file("d.ogg"), root + "/sub/d.ogg");
        s = std::make_unique<Session>(dir.file("library.db"), LibraryAccess::add, 0);
        ImportOptions options;
        options.recursive = true;
        ASSERT_EQ(importPaths(*s, {root}, options).imported, 4);
        for (const auto& [path, track] : tracks()) ids[path] = track.at("Id").get<int32_t>();
        setTrack(*s, ids.at("a.mp3"), parseAssignments({"Rating=5", "PlayCount=12", "Protected=1"}));
        newPlayList(*s, "Favs");
        addToPlayList(*s, "Favs", {ids.at("sub/c.mp3"), ids.at("a.mp3"), ids.at("b.wav"), ids.at("a.mp3")});
    }

    // The export, by path below root.
    std::map<std::string, ojson> tracks() {
        std::map<std::string, ojson> byPath;
        forEachExportLine(*s, "", [&](const std::string& line) {
            const ojson t = parseJsonText(line);
            std::string path = t["FolderName"].get<std::string>() + "/" + t["FileName"].get<std::string>();
            byPath[path.substr(root.size() + 1)] = t;
        });
        return byPath;
    }

    UpdateSummary update(int jobs = 1) {
        UpdateOptions options;
        options.jobs = jobs;
        return updateLibrary(*s, {root}, options);
    }

    // Undoes what a case's chmod did, so the folder can be removed.
    void letIn() {
        for (const std::string& folder : {root, root + "/sub"}) {
            std::error_code ec;
            fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }

    // Where chmod does not keep this process out (root), a case about it cannot be made.
    bool keptOut(const std::string& path) { return access(path.c_str(), R_OK) != 0; }
};

struct Counts {
    long added, changed, moved, removed, unchanged, leftOut;
    bool operator==(const Counts&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Counts& c) {
    return o << "new " << c.added << ", changed " << c.changed << ", moved " << c.moved << ", removed " << c.removed
             << ", unchanged " << c.unchanged << ", left out " << c.leftOut;
}
Counts countsOf(const ScanResult& r) {
    return {r.added, r.changed, r.moved, r.removed, r.unchanged, long(r.leftOut.size())};
}

TEST_F(Update, EachChangeOnDiskGivesItsSummaryAndKeepsWhatTheUserGaveATrack) {
    const Sources& src = Sources::get();
    // What each track holds after the update: the first import's track it is
    // (by its path then, "" for a new one) and its title.
    struct Held {
        std::string was, title;
    };
    struct Case {
        const char* what;
        std::function<bool()> change;  // false: the case cannot be made here
        Counts counts;
        std::map<std::string, Held> after;  // by path below root
        int leftOutReason = -1;             // LeftOut::Reason of the one left out
    };
    const std::string a = root + "/a.mp3";
    auto rewrite = [&](const std::string& from) {
        fs::remove(a);  // a new file (a new inode) like most tag editors write
        fs::copy_file(src.file(from), a);
        timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
        utimensat(AT_FDCWD, a.c_str(), later, 0);
        return true;
    };
    const std::map<std::string, Held> unchanged = {{"a.mp3", {"a.mp3", "Song A"}}, {"b.wav", {"b.wav", "Song B"}},
                                                   {"sub/c.mp3", {"sub/c.mp3", "Song C"}},
                                                   {"sub/d.ogg", {"sub/d.ogg", "Song D"}}};
    auto with = [&](std::map<std::string, Held> m, const std::map<std::string, Held>& changes,
                    const std::vector<std::string>& gone = {}) {
        for (const std::string& g : gone) m.erase(g);
        for (const auto& [k, v] : changes) m[k] = v;
        return m;
    };
    const std::vector<Case> cases = {
        {"nothing changed", [] { return true; }, {0, 0, 0, 0, 4, 0}, unchanged},
        {"retagged in place: same size, new modification time",
         [&] {
             EXPECT_EQ(fs::file_size(src.file("a.mp3")), fs::file_size(src.file("a-retagged.mp3")));
             return rewrite("a-retagged.mp3");
         },
         {0, 1, 0, 0, 3, 0}, with(unchanged, {{"a.mp3", {"a.mp3", "Song Z"}}})},
        {"replaced by a file of another size", [&] { return rewrite("a-longer.mp3"); }, {0, 1, 0, 0, 3, 0}, unchanged},
        {"renamed",
         [&] {
             fs::rename(a, root + "/a2.mp3");
             return true;
         },
         {0, 0, 1, 0, 3, 0}, with(unchanged, {{"a2.mp3", {"a.mp3", "Song A"}}}, {"a.mp3"})},
        {"moved to another folder",
         [&] {
             fs::rename(a, root + "/sub/a.mp3");
             return true;
         },
         {0, 0, 1, 0, 3, 0}, with(unchanged, {{"sub/a.mp3", {"a.mp3", "Song A"}}}, {"a.mp3"})},
        {"copied with its time to a new name, the old one removed (a move between file systems)",
         [&] {
             fs::copy_file(a, root + "/sub/a.mp3");
             struct stat st {};
             stat(a.c_str(), &st);
             const timespec times[2] = {st.st_atim, st.st_mtim};
             utimensat(AT_FDCWD, (root + "/sub/a.mp3").c_str(), times, 0);
             fs::remove(a);
             return true;
         },
         {0, 0, 1, 0, 3, 0}, with(unchanged, {{"sub/a.mp3", {"a.mp3", "Song A"}}}, {"a.mp3"})},
        {"a file removed", [&] { return fs::remove(root + "/b.wav"); }, {0, 0, 0, 1, 3, 0},
         with(unchanged, {}, {"b.wav"})},
        {"a folder removed", [&] { return fs::remove_all(root + "/sub") == 3; }, {0, 0, 0, 2, 2, 0},
         with(unchanged, {}, {"sub/c.mp3", "sub/d.ogg"})},
        {"a folder renamed",
         [&] {
             fs::rename(root + "/sub", root + "/sub2");
             return true;
         },
         {0, 0, 2, 0, 2, 0},
         with(unchanged, {{"sub2/c.mp3", {"sub/c.mp3", "Song C"}}, {"sub2/d.ogg", {"sub/d.ogg", "Song D"}}},
              {"sub/c.mp3", "sub/d.ogg"})},
        {"a new file", [&] { return fs::copy_file(src.file("e.ogg"), root + "/sub/e.ogg"); }, {1, 0, 0, 0, 4, 0},
         with(unchanged, {{"sub/e.ogg", {"", "Song E"}}})},
        {"a file made unreadable: not opened, so unchanged",
         [&] {
             chmod(a.c_str(), 0);
             return keptOut(a);
         },
         {0, 0, 0, 0, 4, 0}, unchanged},
        {"a file made unreadable and changed: left out, its track kept as it was",
         [&] {
             rewrite("a-retagged.mp3");
             chmod(a.c_str(), 0);
             return keptOut(a);
         },
         {0, 0, 0, 0, 3, 1}, unchanged, LeftOut::unreadable},
        {"a folder made unreadable: its tracks kept",
         [&] {
             chmod((root + "/sub").c_str(), 0);
             return keptOut(root + "/sub");
         },
         {0, 0, 0, 0, 2, 1}, unchanged, LeftOut::folderUnreadable},
        {"the whole tree's folder unreadable: nothing removed",
         [&] {
             chmod(root.c_str(), 0);
             return keptOut(root);
         },
         {0, 0, 0, 0, 0, 1}, unchanged, LeftOut::folderUnreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        s.reset();
        letIn();
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        ids.clear();
        SetUp();
        if (!c.change()) {
            std::printf("skipped (chmod does not keep this process out): %s\n", c.what);
            continue;
        }
        // The dry run reads on this thread, the update lists and reads on four.
        for (bool dryRun : {true, false}) {
            UpdateOptions options;
            options.dryRun = dryRun;
            options.jobs = dryRun ? 1 : 4;
            const UpdateSummary u = updateLibrary(*s, {root}, options);
            EXPECT_EQ(countsOf(u.scan), c.counts) << (dryRun ? "dry run" : "update");
            if (c.leftOutReason >= 0 && !u.scan.leftOut.empty()) {
                EXPECT_EQ(u.scan.leftOut[0].reason, c.leftOutReason);
            }
        }
        const std::map<std::string, ojson> after = tracks();
        std::map<std::string, std::string> titles, expectedTitles;
        for (const auto& [path, t] : after) titles[path] = t["Title"];
        for (const auto& [path, h] : c.after) expectedTitles[path] = h.title;
        EXPECT_EQ(titles, expectedTitles);
        for (const auto& [path, h] : c.after) {
            if (!after.count(path)) continue;
            const ojson& t = after.at(path);
            if (h.was.empty()) {
                for (const auto& [_, id] : ids) EXPECT_NE(t["Id"], id) << path;
                continue;
            }
            EXPECT_EQ(t["Id"], ids.at(h.was)) << path;
            if (h.was == "a.mp3") {
                EXPECT_EQ(t["Rating"], 5);
                EXPECT_EQ(t["PlayCount"], 12);
                EXPECT_EQ(t["Protected"], 1);
            }
        }
        // The playlist keeps its order over every track still there.
        std::vector<int32_t> favs;
        for (const char* was : {"sub/c.mp3", "a.mp3", "b.wav", "a.mp3"}) {
            for (const auto& [path, h] : c.after) {
                if (h.was == was) favs.push_back(ids.at(was));
            }
        }
        EXPECT_EQ(playListTrackIds(*s, "Favs"), favs);
        EXPECT_TRUE(checkProgramTables().empty());
        // A second update finds the tree as the first left it.
        const Counts again = countsOf(update().scan);
        EXPECT_EQ(again.added + again.changed + again.moved + again.removed, 0) << again;
    }
    letIn();
}

TEST_F(Update, UnchangedFilesAreNeverOpened) {
    for (int jobs : {1, 4}) {
        const long before = mediaFilesLoaded();
        EXPECT_EQ(countsOf(update(jobs).scan), (Counts{0, 0, 0, 0, 4, 0}));
        ImportOptions options;
        options.recursive = true;
        options.jobs = jobs;
        const ImportSummary again = importPaths(*s, {root}, options);
        EXPECT_EQ(again.imported, 0);
        EXPECT_EQ(again.unchanged, 4);
        EXPECT_EQ(mediaFilesLoaded(), before) << jobs << " jobs";
        options.force = true;
        EXPECT_EQ(importPaths(*s, {root}, options).unchanged, 4);
        EXPECT_EQ(mediaFilesLoaded(), before + 4) << jobs << " jobs";
    }
}

// import (no removals, no moves) also reads a changed file into its own track.
TEST_F(Update, ImportReadsAChangedFileIntoItsOwnTrack) {
    const std::string a = root + "/a.mp3";
    fs::remove(a);
    fs::copy_file(Sources::get().file("a-retagged.mp3"), a);
    fs::remove(root + "/b.wav");
    ImportOptions options;
    options.recursive = true;
    const ImportSummary r = importPaths(*s, {root}, options);
    EXPECT_EQ(r.imported, 1);
    EXPECT_EQ(r.changed, 1);
    EXPECT_EQ(r.unchanged, 2);
    const std::map<std::string, ojson> after = tracks();
    ASSERT_EQ(after.size(), 4u);  // the track of the removed file stays: import removes nothing
    const ojson& t = after.at("a.mp3");
    EXPECT_EQ(t["Title"], "Song Z");
    EXPECT_EQ(t["Id"], ids.at("a.mp3"));
    EXPECT_EQ(t["Rating"], 5);
    EXPECT_EQ(t["PlayCount"], 12);
    EXPECT_EQ(playListTrackIds(*s, "Favs"), (std::vector<int32_t>{ids.at("sub/c.mp3"), ids.at("a.mp3"),
                                                                    ids.at("b.wav"), ids.at("a.mp3")}));
}

// rm drops a track's file state; a track loaded or added for a file that is
// there gets one, so the next update does not open that file.
TEST_F(Update, EveryPathThatMakesOrDeletesATrackKeepsTheStates) {
    removeTracks(*s, {ids.at("b.wav")});
    EXPECT_TRUE(fileStatesOf(ids.at("b.wav")).empty());
    const int32_t added = addTrack(*s, parseAssignments({"Title=By hand", "FolderName=" + root, "FileName=b.wav"}));
    ASSERT_EQ(fileStatesOf(added).size(), 1u);
    EXPECT_EQ(fileStatesOf(added)[0].stamp, *fileStampOf(root + "/b.wav"));
    std::string lines;
    forEachExportLine(*s, "FileName = 'c.mp3'", [&](const std::string& l) { lines += l + "\n"; });
    std::istringstream in(lines);
    loadTracks(*s, in, "lines");  // replaces the track of c.mp3
    const int32_t loaded = *trackIdsAt(*s, root + "/sub", "c.mp3").begin();
    EXPECT_EQ(fileStatesOf(loaded).size(), 1u);
    EXPECT_TRUE(fileStatesOf(ids.at("sub/c.mp3")).empty());
    const long before = mediaFilesLoaded();
    EXPECT_EQ(countsOf(update().scan), (Counts{0, 0, 0, 0, 4, 0}));
    EXPECT_EQ(mediaFilesLoaded(), before);
    EXPECT_EQ(tracks().at("b.wav")["Title"], "By hand");
    // A track described twice is a fault check tells; a row whose track is gone is not.
    s->change([&] {
        storeFileState(0, ids.at("a.mp3"), root, "a.mp3", *fileStampOf(root + "/a.mp3"));
        storeFileState(0, 999999, root, "gone.mp3", FileStamp{});
    });
    const std::vector<dbCheckProblem> problems = checkProgramTables();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].where, "tblFileState, track " + std::to_string(ids.at("a.mp3")));
    EXPECT_EQ(problems[0].what, "the track's file is described twice");
    removeName(*s, NameTable::albums, "Album");
    for (int32_t id : {ids.at("a.mp3"), loaded, ids.at("sub/d.ogg")}) EXPECT_TRUE(fileStatesOf(id).empty()) << id;
    EXPECT_TRUE(checkProgramTables().empty());
}

// Without paths, update walks the outermost folders the tracks live in.
TEST_F(Update, TheDefaultFoldersAreTheOutermostOnesTheTracksLiveIn) {
    for (const char* folder : {"/m/a/c", "/m/a b", "/m/a", "/x//y/", "relative"}) {
        addTrack(*s, parseAssignments({"FolderName=" + std::string(folder), "FileName=f.mp3"}));
    }
    EXPECT_EQ(trackFolders(*s), (std::vector<std::string>{"/m/a", "/m/a b", root, "/x/y"}));
}

// A host deletes tracks without knowing their states; the tracks the program
// makes next, perhaps under the freed oids, are described once.
TEST_F(Update, ATrackAHostDeletedIsNotDescribedTwiceWhenItsOidComesBack) {
    auto hostDeletes = [&](int32_t id) {
        AudioLibrary2& host = s->library();
        host.get_Detail()->SetCurrentId(id);
        host.get_Detail()->Delete();
        host.DBCommit();
        ASSERT_EQ(AudioLibrary2::lastErrorCode(), 0);
    };
    hostDeletes(ids.at("b.wav"));
    ImportOptions options;
    options.recursive = true;
    EXPECT_EQ(importPaths(*s, {root}, options).imported, 1);
    EXPECT_TRUE(checkProgramTables().empty());
    hostDeletes(*trackIdsAt(*s, root, "b.wav").begin());
    addTrack(*s, parseAssignments({"FolderName=" + root, "FileName=b.wav"}));
    EXPECT_TRUE(checkProgramTables().empty());
}

}  // namespace
