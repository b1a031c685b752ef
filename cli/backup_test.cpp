// audiolib backup and compact end to end: a library with deleted tracks is
// copied beside a reader that holds it, refused while a writer holds it, and
// compacted; every copy exports the same tracks under the same Ids and checks
// sound.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli/test_support.h"
#include "platform/file.h"

namespace {

using namespace cli_test;

class Backup : public Cli {
protected:
    // Adds 60 tracks and removes those whose index divides by three, 20 in all, with a single rm.
    // The 40 left lie between freed space that compact can give back.
    void SetUp() override {
        std::vector<std::string> removed{"rm"};
        for (int i = 0; i < 60; ++i) {
            const int id = addTrack({"Title=Piece " + std::to_string(i), "Artist=Artist " + std::to_string(i % 7),
                      "Album=Album " + std::to_string(i % 5), "FileName=p" + std::to_string(i) + ".mp3"});
            if (i % 3 == 0) removed.push_back(std::to_string(id));
        }
        ok(removed);
    }
};

TEST_F(Backup, CopyBesideAReaderAndCompactKeepTheExport) {
    const std::string before = ok({"export"});
    const std::string copy = dir.file("copy.db");
    {
        osFile reader;  // another process's read-only open holds a shared lock
        osFile::OpenOptions readOnly;
        readOnly.readOnly = true;
        ASSERT_EQ(reader.open(db.c_str(), readOnly), 0u);
        const std::string sizes = ok({"backup", copy});
        EXPECT_NE(sizes.find("before"), std::string::npos) << sizes;
        EXPECT_NE(sizes.find("after"), std::string::npos) << sizes;
    }
    EXPECT_FALSE(std::filesystem::exists(copy + ".partial"));
    // runRaw with its own --db reads the copy, whereas ok works on db. Equal exports mean equal
    // Ids too, since each exported line carries the track's Id.
    EXPECT_EQ(runRaw({"--db", copy, "export"}, {}).out, before);
    EXPECT_EQ(runRaw({"--db", copy, "check"}, {}).status, 0);

    // Taken before compact runs, because the file at this path is replaced.
    const auto sizeBefore = std::filesystem::file_size(db);
    const json sizes = okJson({"compact"});
    EXPECT_EQ(sizes["sizeBefore"].get<uint64_t>(), sizeBefore);
    // The reported size is compared with the file now at db, so the report must describe the file
    // that took the old one's place.
    EXPECT_EQ(sizes["sizeAfter"].get<uint64_t>(), std::filesystem::file_size(db));
    EXPECT_LE(std::filesystem::file_size(db), sizeBefore);
    EXPECT_EQ(ok({"export"}), before);
    // The compacted library takes changes, and compacts again.
    addTrack({"Title=After", "FileName=after.mp3"});
    ok({"compact"});
}

TEST_F(Backup, CompactThroughASymbolicLinkReplacesTheFileItNames) {
    const std::string before = ok({"export"});
    const std::string link = dir.file("link.db");
    std::filesystem::create_symlink(db, link);
    const auto sizeBefore = std::filesystem::file_size(db);
    EXPECT_EQ(runRaw({"--db", link, "compact"}, {}).status, 0);
    // Replacing the link itself would leave a plain file here and db at its old size; the
    // compacted file must land where the link points.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_LT(std::filesystem::file_size(db), sizeBefore);
    EXPECT_FALSE(std::filesystem::exists(db + ".partial"));
    EXPECT_EQ(runRaw({"--db", link, "export"}, {}).out, before);
}

TEST_F(Backup, AWriterMakesBackupAndCompactSayTheLibraryIsInUse) {
    osFile writer;
    // Default options open the file for writing, which conflicts even with the read access that
    // backup asks for.
    ASSERT_EQ(writer.open(db.c_str(), {}), 0u);
    // A wait of 0 makes each command give up at once instead of holding the test until the writer
    // closes.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--wait", "0", "backup", dir.file("c.db")},
                                                 std::vector<std::string>{"--wait", "0", "compact"}}) {
        const Result r = run(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("in use"), std::string::npos) << r.err;
    }
    // The refused backup leaves no target file behind.
    EXPECT_FALSE(std::filesystem::exists(dir.file("c.db")));
}

}  // namespace
