// audiolib check end to end: a library made by the program checks sound; one
// bit of its space bitmap set on space no object uses makes it not sound.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/index/btree.h"
#include "engine/index/btreepage.h"
#include "engine/storage/format.h"
#include "library/audiolibrary.h"
#include "library/module.h"
#include "platform/text.h"
#include "testing/temp_dir.h"

namespace {

struct Outcome {
    int status = -1;
    std::string out;
};

// Runs the program; its standard error stream is dropped, or with err joins the output.
Outcome audiolib(const std::string& arguments, bool err = false) {
    const std::string command =
        std::string("'") + AL_AUDIOLIB_BINARY + "' " + arguments + (err ? " 2>&1" : " 2>/dev/null");
    Outcome r;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return r;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) r.out.append(buffer, n);
    const int status = pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string lastLine(const std::string& text) {
    const size_t end = text.find_last_not_of('\n');
    if (end == std::string::npos) return "";
    const size_t start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1) + 1);
}

TEST(CliCheck, ALibraryChecksSoundAndADamagedOneDoesNot) {
    testing_support::TempDir dir;
    const std::string db = dir.file("library.db");
    const std::string dbArg = "--db '" + db + "' ";
    ASSERT_EQ(audiolib(dbArg + "import -r '" + AL_SAMPLES_DIR + "'").status, 0);
    Outcome r = audiolib(dbArg + "check");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "sound\n");

    std::vector<uint8_t> bytes;
    {
        std::ifstream in(db, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Mark a quantum past the used size in its committed bitmap page.
    const uint32_t root = dbFileHeader::root0Offset + dbRootRecord::size * dbGetU32(&bytes[0]);
    const uint32_t quantum = dbGetU32(&bytes[root + dbRootRecord::usedSizeOffset]) / dbAllocationQuantum + 5;
    const oid_t bitmapPage = dbBitmapOid + quantum / dbQuantaPerBitmapPage;
    const uint32_t entry = dbGetU32(&bytes[dbGetU32(&bytes[root + dbRootRecord::indexPosOffset]) + 4 * bitmapPage]);
    const uint32_t at = (entry & ~uint32_t(oiFlagsMask)) + quantum % dbQuantaPerBitmapPage / 8;
    ASSERT_LT(at, bytes.size());
    bytes[at] |= uint8_t(1u << (quantum % 8));
    {
        std::ofstream out(db, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    r = audiolib(dbArg + "check");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("space bitmap: 64 bytes are marked in the bitmap but used by no object"), std::string::npos)
        << r.out;
    EXPECT_EQ(lastLine(r.out), "not sound: 1 problem");
    r = audiolib("--json " + dbArg + "check");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("{\"sound\":false,\"problems\":[{\"where\":\"space bitmap\"", 0), 0u) << r.out;

    EXPECT_EQ(audiolib("--db '" + dir.file("none.db") + "' check").status, 1);
}

// Sets the entry count of the root page of the index of a track field past
// what a page holds, through the engine in this process.
void damageIndexRoot(const std::string& db, const char* field) {
    AudioLibrary2 library;
    library.DBOpen(utf8ToUtf16(db));
    ASSERT_TRUE(AudioLibrary2::isDatabaseOpen());
    const oid tree = tblDetail.findColumn(field)->treeIndex;
    ASSERT_NE(tree, 0u);
    oid root = 0;
    {
        dbReadView header;
        libraryDatabase.rowForRead(tree, header);
        root = dbGetU32(header.get() + dbBTreeHeader::rootOffset);
    }
    {
        dbWriteView page;
        dbPutU32(libraryDatabase.rowForWrite(root, page) + dbBTreeLayout::countOffset, 5000);
    }
    library.DBCommit();
    library.DBClose();
}

TEST(CliCheck, ADamagedIndexIsDamageNotAQueryError) {
    testing_support::TempDir dir;
    const std::string db = dir.file("library.db");
    const std::string dbArg = "--db '" + db + "' ";
    ASSERT_EQ(audiolib(dbArg + "add Title=x FileName=x.mp3").status, 0);
    damageIndexRoot(db, "FileName");
    const Outcome r = audiolib(dbArg + "tracks \"FileName = 'x.mp3'\"", true);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("B-tree page"), std::string::npos) << r.out;  // the engine's own line
    EXPECT_NE(r.out.find("is damaged; audiolib check tells where"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("condition cannot be run"), std::string::npos) << r.out;
    EXPECT_EQ(audiolib(dbArg + "check").status, 1);
}

}  // namespace
