/*
 * Checks segmented and striped database files in layers, from the text that describes them up to a
 * whole database running on them. Configuration texts are parsed and opened first. Then subclasses
 * hook createSegment, so that the transfers which dbMultiFile and dbRaidFile hand to their
 * segments can be logged, made to fail or kept in memory. Expected positions and bytes are worked
 * out in the tests, independently of the classes under test. Last, a fixed workload of four
 * commits runs on such files, and the state found after a reopen or a simulated crash is matched
 * against the states recorded at each commit.
 */
#include "engine/storage/multifile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "engine/storage/database.h"
#include "platform/file.h"
#include "testing/temp_dir.h"

namespace {

using testing_support::TempDir;

// Binary mode keeps "\r\n" in a configuration text exactly as written. The stream is closed on
// return, so the text is complete in the file when the caller opens it.
void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A file that cannot be opened gives an empty string, the same result as an empty file.
std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- configuration --------------------------------------------------------

struct ConfigCase {
    const char* what;
    std::string text;
    const char* error;  // null: accepted
    // The fields from here on matter to accepted cases alone: the loop goes on to the next case
    // before comparing them when an error is expected.
    bool striped = false;
    uint32_t blockSize = dbRaidFile::defaultBlockSize;
    // An accepted case that leaves this empty has just its number of segments checked, which must
    // then be 64.
    std::vector<dbSegmentSpec> segments = {};
};

// Each entry has a size, which makes the list segmented rather than striped. The tail follows the
// last newline and so forms an entry of its own after the count given.
std::string manySegments(int count, const std::string& tail = "") {
    std::string text;
    for (int i = 0; i < count; i++) text += "s" + std::to_string(i) + ".db 10\n";
    return text + tail;
}

TEST(ConfigurationTest, TextsAndOutcomes) {
    // The longest accepted name; the last case below uses one character more and is refused.
    const std::string longName(1023, 'n');
    // The sizes sit on the edges of 32-bit arithmetic. 4294968296 is 2^32 + 1000, so its low 32
    // bits give 1000 pages, while 4294967296 is 2^32 and gives 0, which is refused. 524287 pages x
    // 8,192 is 4,294,959,104 bytes and still fits 32 bits; 524288 pages are exactly 2^32 bytes and
    // do not. -1 becomes 4294967295 pages, far over that limit. The limit spares the last segment,
    // hence the accepted 9999999.
    const std::vector<ConfigCase> cases = {
        {"three segments, the last without size", "a.db 1000\nb.db 1000\nc.db\n", nullptr, false,
         dbRaidFile::defaultBlockSize, {{"a.db", 1000, 0}, {"b.db", 1000, 0}, {"c.db", 0, 0}}},
        {"last segment with a size is still segmented", "a.db 10 b.db 20", nullptr, false,
         dbRaidFile::defaultBlockSize, {{"a.db", 10, 0}, {"b.db", 20, 0}}},
        {"first entry without a size stripes with 1 MB blocks", "d1.db d2.db d3.db", nullptr, true,
         1048576, {{"d1.db", 0, 0}, {"d2.db", 0, 0}, {"d3.db", 0, 0}}},
        {"block size first", ".RaidBlockSize 65536\nd1.db\td2.db\r\nd3.db", nullptr, true, 65536,
         {{"d1.db", 0, 0}, {"d2.db", 0, 0}, {"d3.db", 0, 0}}},
        {"one striped segment", "only.db", nullptr, true, 1048576, {{"only.db", 0, 0}}},
        {"offsets in brackets, closing bracket optional", "p1.db[8192] 10 p2.db[4096", nullptr, false,
         dbRaidFile::defaultBlockSize, {{"p1.db", 10, 8192}, {"p2.db", 0, 4096}}},
        {"the low 32 bits of the number are used", "a.db 4294968296 b.db", nullptr, false,
         dbRaidFile::defaultBlockSize, {{"a.db", 1000, 0}, {"b.db", 0, 0}}},
        {"the largest segment below 4 GB", "a.db 524287 b.db", nullptr, false, dbRaidFile::defaultBlockSize,
         {{"a.db", 524287, 0}, {"b.db", 0, 0}}},
        {"a huge last segment is harmless", "a.db 1 b.db 9999999", nullptr, false, dbRaidFile::defaultBlockSize,
         {{"a.db", 1, 0}, {"b.db", 9999999, 0}}},
        {"a name of 1,023 characters", longName + " 5 b.db", nullptr, false, dbRaidFile::defaultBlockSize,
         {{longName, 5, 0}, {"b.db", 0, 0}}},
        {"64 segments", manySegments(64), nullptr, false, dbRaidFile::defaultBlockSize, {}},

        {"65 segments", manySegments(65), "Too much segments"},
        {"an entry after 64 segments", manySegments(64, ".RaidBlockSize 4096"), "Too much segments"},
        {"two segments without sizes", "a.db 10 b.db c.db", "Segment size was not specified"},
        {"zero size", "a.db 0 b.db", "Invalid segment size"},
        {"zero in the low 32 bits", "a.db 4294967296 b.db", "Invalid segment size"},
        {"a size that does not fit 64 bits", "a.db 99999999999999999999 b.db", "Invalid segment size"},
        {"4 GB in a segment that is not the last", "a.db 524288 b.db", "Invalid segment size"},
        {"negative size wraps to more than 4 GB", "a.db -1 b.db", "Invalid segment size"},
        {"block size without a number", ".RaidBlockSize d1.db d2.db", "Invalid segment size"},
        {"block size of zero", ".RaidBlockSize 0 d1.db", "Invalid segment size"},
        {"block size after a sizeless entry", "d1.db .RaidBlockSize 65536 d2.db",
         "segment size should not be specified for raid"},
        {"size in a striped list", "d1.db d2.db 100", "segment size should not be specified for raid"},
        {"empty file", "", "File should have at least one segment"},
        {"only blanks", " \n\t\r\n ", "File should have at least one segment"},
        {"only a block size", ".RaidBlockSize 4096", "File should have at least one segment"},
        {"a name longer than 1,023 characters", std::string(1024, 'n') + " 5 b.db",
         "Failed to create database file"},
    };

    TempDir dir;
    const std::string path = dir.file("db.cfg");
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.what);
        writeText(path, c.text);
        std::FILE* in = std::fopen(path.c_str(), "r");
        ASSERT_NE(in, nullptr);
        dbConfiguration config;
        const char* error = dbReadConfiguration(in, config);
        // Closed before the first check of the outcome, because a failing ASSERT leaves the test
        // at once and would leave the stream open.
        std::fclose(in);
        if (c.error != nullptr) {
            ASSERT_NE(error, nullptr);
            // Compares the characters, not the pointers: callers are promised the text of a
            // message, not a particular address.
            EXPECT_STREQ(error, c.error);
            continue;
        }
        ASSERT_EQ(error, nullptr) << error;
        EXPECT_EQ(config.striped, c.striped);
        EXPECT_EQ(config.raidBlockSize, c.blockSize);
        if (c.segments.empty()) {
            EXPECT_EQ(config.segments.size(), 64u);
            continue;
        }
        ASSERT_EQ(config.segments.size(), c.segments.size());
        for (size_t i = 0; i < c.segments.size(); i++) {
            EXPECT_EQ(config.segments[i].name, c.segments[i].name) << i;
            EXPECT_EQ(config.segments[i].pages, c.segments[i].pages) << i;
            EXPECT_EQ(config.segments[i].offset, c.segments[i].offset) << i;
        }
    }
}

TEST(ConfigurationTest, OpenFailuresGiveTheirMessages) {
    TempDir dir;
    const char* message = nullptr;
    EXPECT_EQ(dbOpenConfiguredFile(dir.file("missing.cfg").c_str(), 0, &message), nullptr);
    EXPECT_STREQ(message, "Failed to open database configuration file");

    // A folder opens as a stream but cannot be read: never an empty list.
    EXPECT_EQ(dbOpenConfiguredFile(dir.path().c_str(), 0, &message), nullptr);
    EXPECT_STREQ(message, "Failed to open database configuration file");

    writeText(dir.file("bad.cfg"), "a.db 10 b.db c.db");
    EXPECT_EQ(dbOpenConfiguredFile(dir.file("bad.cfg").c_str(), 0, &message), nullptr);
    EXPECT_STREQ(message, "Segment size was not specified");

    // The first segment cannot be made: the ones already opened are closed again,
    // so their exclusive locks are gone.
    writeText(dir.file("nofolder.cfg"), "nowhere/a.db 10 b.db 10 c.db");
    // Segments are opened from the last to the first, so c.db and b.db are already open when a.db
    // fails for want of its folder.
    EXPECT_EQ(dbOpenConfiguredFile(dir.file("nofolder.cfg").c_str(), 0, &message), nullptr);
    EXPECT_STREQ(message, "Failed to create database file");
    for (const char* name : {"b.db", "c.db"}) {
        dbFile again;
        EXPECT_EQ(again.open(dir.file(name).c_str(), 0), dbFile::ok) << name;
    }
}

TEST(ConfigurationTest, KindOfFileFollowsTheConfiguration) {
    struct {
        const char* text;
        bool raid;
        size_t segments;
    } cases[] = {
        {"a.db 10 b.db", false, 2},
        {"a.db b.db c.db", true, 3},
        {".RaidBlockSize 8192 a.db", false, 1},  // one stripe is a plain segmented file
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A new folder for each case, since the cases share file names and must not find each
        // other's segments.
        TempDir sub;
        writeText(sub.file("db.cfg"), c.text);
        const char* message = nullptr;
        std::unique_ptr<dbFile> file = dbOpenConfiguredFile(sub.file("db.cfg").c_str(), 0, &message);
        ASSERT_NE(file, nullptr) << message;
        // dbRaidFile derives from dbMultiFile, so this cast tells the two kinds apart, while the
        // cast below must succeed for both. With one segment, block k lies at k x B in segment 0,
        // which is the layout of a plain file; that is why the last case expects no dbRaidFile.
        EXPECT_EQ(dynamic_cast<dbRaidFile*>(file.get()) != nullptr, c.raid);
        auto* multi = dynamic_cast<dbMultiFile*>(file.get());
        ASSERT_NE(multi, nullptr);
        EXPECT_EQ(multi->segmentCount(), c.segments);
    }
}

TEST(ConfigurationTest, RelativeSegmentNamesBelongToTheConfigurationFolder) {
    TempDir dir;
    TempDir elsewhere;
    const std::string absolute = elsewhere.file("abs.db");
    // The relative name comes first, so position 0 of the database falls into rel.db. The absolute
    // name must be used unchanged.
    writeText(dir.file("db.cfg"), "rel.db 10 " + absolute);

    struct WorkingFolder {
        // The initializer runs before the constructor's body, so this holds the folder that was
        // current before the change.
        std::filesystem::path before = std::filesystem::current_path();
        explicit WorkingFolder(const std::string& to) { std::filesystem::current_path(to); }
        // Restores the folder on early returns too; the working folder belongs to the whole
        // process, and later tests would inherit it.
        ~WorkingFolder() { std::filesystem::current_path(before); }
    };
    // Declared after both TempDir objects and therefore destroyed before them, so the process has
    // left the folder by the time its TempDir goes away.
    auto cd = std::make_unique<WorkingFolder>(elsewhere.path());
    const char* message = nullptr;
    std::unique_ptr<dbFile> file = dbOpenConfiguredFile(dir.file("db.cfg").c_str(), 0, &message);
    ASSERT_NE(file, nullptr) << message;
    EXPECT_EQ(file->write(0, "x", 1), dbFile::ok);
    EXPECT_EQ(file->close(), dbFile::ok);

    // A configuration named without a folder keeps its names as written.
    writeText(elsewhere.file("here.cfg"), "here.db");
    // Has to run while the working folder is still elsewhere: the name has no folder part, so both
    // the configuration and here.db are looked up there.
    std::unique_ptr<dbFile> here = dbOpenConfiguredFile("here.cfg", 0, &message);
    cd.reset();
    ASSERT_NE(here, nullptr) << message;

    // The one byte written at position 0 shows that the file in the configuration's folder was
    // really used, not merely created.
    EXPECT_EQ(readWhole(dir.file("rel.db")), "x");
    EXPECT_FALSE(std::filesystem::exists(elsewhere.file("rel.db")));
    EXPECT_TRUE(std::filesystem::exists(absolute));
    EXPECT_TRUE(std::filesystem::exists(elsewhere.file("here.db")));
}

// ---- transfers ------------------------------------------------------------

struct Call {
    size_t segment;
    // Flushes and closes are logged as well, as 'f' and 'c' with position and size 0.
    char op;  // 'w' or 'r'
    // A position in the segment's own file, with the segment's offset already added, not a
    // position in the database.
    uint64_t position;
    size_t size;
    // Compares all four fields; comparing whole logs with EXPECT_EQ relies on it.
    bool operator==(const Call&) const = default;
};

// Lets a failed comparison print calls in readable form, for example {1 w @8192 +4096}.
std::ostream& operator<<(std::ostream& os, const Call& c) {
    return os << "{" << c.segment << " " << c.op << " @" << c.position << " +" << c.size << "}";
}

// A segment that records every call before it reaches its real file, and can
// be told to fail flush or close.
class RecordingSegment : public dbMultiFile::dbFileSegment {
public:
    RecordingSegment(size_t index, std::vector<Call>& log) : index_(index), log_(log) {}

    uint32_t write(uint32_t position, const void* buffer, size_t size) override {
        log_.push_back({index_, 'w', position, size});
        return dbFileSegment::write(position, buffer, size);
    }
    uint32_t read(uint32_t position, void* buffer, size_t size) override {
        log_.push_back({index_, 'r', position, size});
        return dbFileSegment::read(position, buffer, size);
    }
    uint32_t flush() override {
        log_.push_back({index_, 'f', 0, 0});
        // Stays in force until the test sets it back to 0, unlike failClose. The real flush is
        // skipped when the failure is returned.
        return failFlush != 0 ? failFlush : dbFileSegment::flush();
    }
    uint32_t close() override {
        log_.push_back({index_, 'c', 0, 0});
        if (failClose != 0) {
            const uint32_t rc = failClose;
            failClose = 0;  // fails once
            // Returns before the real close, so the file is still open and the next close has work
            // left to do.
            return rc;
        }
        return dbFileSegment::close();
    }
    uint32_t open(const char* name, int attributes) override {
        // Records what dbMultiFile passes on for this segment, after it has taken out flags that
        // the segment's layout does not allow.
        openedWith = attributes;
        return dbFileSegment::open(name, attributes);
    }

    // For both fields 0 means no failure; another value is returned as the result code.
    uint32_t failFlush = 0;
    uint32_t failClose = 0;
    // -1 until open is called.
    int openedWith = -1;

private:
    size_t index_;
    std::vector<Call>& log_;
};

// Puts recording segments under either kind of file. The inherited constructors let
// Recording<dbRaidFile> take its block size.
template <class Base>
class Recording : public Base {
public:
    using Base::Base;
    std::vector<Call> log;
    // Finds the i-th segment created, which is segment i as long as the array is made in index
    // order. The pointers are not owned and are not cleared by close, so use this on an object
    // opened once, and before a successful close destroys the segments.
    RecordingSegment& seg(size_t i) { return *recorders_[i]; }

protected:
    std::unique_ptr<dbMultiFile::dbFileSegment> createSegment(size_t index) override {
        auto s = std::make_unique<RecordingSegment>(index, log);
        recorders_.push_back(s.get());
        return s;
    }

private:
    std::vector<RecordingSegment*> recorders_;
};

// Works on its own copy of the list, so the caller's names stay relative and can be reused with
// another folder.
std::vector<dbSegmentSpec> specsIn(const TempDir& dir, std::vector<dbSegmentSpec> specs) {
    for (dbSegmentSpec& s : specs) s.name = dir.file(s.name);
    return specs;
}

// A transfer in database positions with the segment calls it must cause, in order. The calls are
// written as 'w'; a test of reads changes the letter.
struct TransferCase {
    uint32_t position;
    size_t size;
    std::vector<Call> calls;
};

TEST(MultiFileTest, SegmentedTransfersSplitOnlyAtSegmentEnds) {
    TempDir dir;
    // Segments of 2 pages and 1 page, offsets 4096 and 0, then the rest at 100.
    Recording<dbMultiFile> file;
    // Segment a holds database bytes 0 to 16383, b 16384 to 24575 and c everything from 24576 on.
    ASSERT_EQ(file.open(specsIn(dir, {{"a", 2, 4096}, {"b", 1, 0}, {"c", 0, 100}}), 0), dbFile::ok);
    // A segment's position is the database position minus the segment's start plus its offset:
    // 40960 - 24576 + 100 is 16384 + 100 in c. A write of 8192 bytes at 16284 has 100 bytes left
    // in a, and the other 8092 begin b. At 16383, 8194 bytes split into 1 for a, all 8192 of b and
    // 1 for c.
    const std::vector<TransferCase> cases = {
        {0, 8192, {{0, 'w', 4096, 8192}}},
        {8192, 8192, {{0, 'w', 4096 + 8192, 8192}}},
        {16384, 8192, {{1, 'w', 0, 8192}}},
        {24576, 8192, {{2, 'w', 100, 8192}}},
        {40960, 8192, {{2, 'w', 100 + 16384, 8192}}},
        // Crossing from a into b, and from b into c.
        {16384 - 100, 8192, {{0, 'w', 4096 + 16284, 100}, {1, 'w', 0, 8092}}},
        {24576 - 1, 2, {{1, 'w', 8191, 1}, {2, 'w', 100, 1}}},
        // Spanning a whole segment: three calls.
        {16384 - 1, 8194, {{0, 'w', 4096 + 16383, 1}, {1, 'w', 0, 8192}, {2, 'w', 100, 1}}},
    };
    std::vector<char> buffer(16384, 'x');
    for (const TransferCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "at " << c.position << " size " << c.size);
        file.log.clear();
        // Writing first puts bytes in the range, so that the read below can return ok instead of
        // eof.
        EXPECT_EQ(file.write(c.position, buffer.data(), c.size), dbFile::ok);
        EXPECT_EQ(file.log, c.calls);
        std::vector<Call> reads = c.calls;
        // Reads must be split exactly as writes are, so the same expectation serves with the
        // letter changed.
        for (Call& r : reads) r.op = 'r';
        file.log.clear();
        EXPECT_EQ(file.read(c.position, buffer.data(), c.size), dbFile::ok);
        EXPECT_EQ(file.log, reads);
    }
}

TEST(MultiFileTest, StripedTransfersSplitOnlyAtBlockEnds) {
    TempDir dir;
    // With three segments at offsets 0, 8192 and 4096, position 3 x 65536 + 8192 lies in block 3,
    // which is segment 0 (3 mod 3) in row 1 (3 / 3), hence 65536 + 8192. Block 5 is segment 2 in
    // row 1, hence 65536 + 4096. With blocks of 3000, one page takes 3000 + 3000 + 2192 bytes.
    struct {
        uint32_t blockSize;
        TransferCase transfer;
    } cases[] = {
        // A page inside one block is one call.
        {65536, {0, 8192, {{0, 'w', 0, 8192}}}},
        {65536, {65536 + 8192, 8192, {{1, 'w', 8192 + 8192, 8192}}}},
        {65536, {3 * 65536 + 8192, 8192, {{0, 'w', 65536 + 8192, 8192}}}},
        {65536, {5 * 65536, 8192, {{2, 'w', 65536 + 4096, 8192}}}},
        // 4 KB blocks: every page lies in two blocks of two files.
        {4096, {0, 8192, {{0, 'w', 0, 4096}, {1, 'w', 8192, 4096}}}},
        {4096, {8192, 8192, {{2, 'w', 4096, 4096}, {0, 'w', 4096, 4096}}}},
        // A block size that does not divide the page.
        {3000, {0, 8192, {{0, 'w', 0, 3000}, {1, 'w', 8192, 3000}, {2, 'w', 4096, 2192}}}},
        // Ends exactly at a block end: no empty call.
        {4096, {4096 + 100, 3996, {{1, 'w', 8192 + 100, 3996}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "block " << c.blockSize << " at " << c.transfer.position);
        // Each case gets empty segment files, because the block size changes where data lies.
        TempDir sub;
        Recording<dbRaidFile> file(c.blockSize);
        ASSERT_EQ(file.open(specsIn(sub, {{"a", 0, 0}, {"b", 0, 8192}, {"c", 0, 4096}}), 0), dbFile::ok);
        std::vector<char> buffer(c.transfer.size, 'x');
        EXPECT_EQ(file.write(c.transfer.position, buffer.data(), c.transfer.size), dbFile::ok);
        EXPECT_EQ(file.log, c.transfer.calls);
    }
}

// Independent model of the striped layout: block k of the database is block
// k / n of segment k mod n.
TEST(MultiFileTest, StripedBytesLandInTheirBlocks) {
    TempDir dir;
    // Half a page, so each page written below is divided between two segments.
    const uint32_t B = 4096;
    const std::vector<uint32_t> offsets = {0, 8192, 100};
    dbRaidFile file(B);
    ASSERT_EQ(file.open(specsIn(dir, {{"a", 0, offsets[0]}, {"b", 0, offsets[1]}, {"c", 0, offsets[2]}}), 0),
              dbFile::ok);
    const size_t pages = 7;
    std::vector<char> data(pages * 8192);
    // i * 7 alone repeats every 256 bytes and would make all 4 KB blocks equal. Adding the block
    // number i / 4096 gives the 14 blocks different contents, so a block in the wrong place is
    // noticed.
    for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 7 + i / 4096);
    for (size_t p = 0; p < pages; p++) ASSERT_EQ(file.write(uint32_t(p * 8192), &data[p * 8192], 8192), dbFile::ok);
    // Closed before the segment files are read through other streams.
    ASSERT_EQ(file.close(), dbFile::ok);

    const std::string names[] = {"a", "b", "c"};
    std::string contents[3];
    for (int s = 0; s < 3; s++) contents[s] = readWhole(dir.file(names[s]));
    const size_t blocks = data.size() / B;
    for (size_t k = 0; k < blocks; k++) {
        const std::string& seg = contents[k % 3];
        // For example, block 7 lies in segment 1 (7 mod 3) in row 2 (7 / 3), at 2 x 4096 + 8192 =
        // 16384.
        const size_t at = (k / 3) * B + offsets[k % 3];
        // Must stop the test when the file is too short, since the comparison below would read
        // beyond the string.
        ASSERT_GE(seg.size(), at + B) << "block " << k;
        EXPECT_EQ(0, std::memcmp(seg.data() + at, &data[k * B], B)) << "block " << k;
    }
    // 14 blocks: a holds 0, 3, ..., 12 and b 1, 4, ..., 13 (five each), c four.
    EXPECT_EQ(contents[0].size(), 5 * B + offsets[0]);
    EXPECT_EQ(contents[1].size(), 5 * B + offsets[1]);
    EXPECT_EQ(contents[2].size(), 4 * B + offsets[2]);

    // Read back across every boundary at once.
    dbRaidFile again(B);
    ASSERT_EQ(again.open(specsIn(dir, {{"a", 0, offsets[0]}, {"b", 0, offsets[1]}, {"c", 0, offsets[2]}}), 0),
              dbFile::ok);
    // The read starts 100 bytes into the first block and ends 100 bytes before the end of the
    // last, so it has partial blocks at both ends and whole ones between them.
    std::vector<char> back(data.size() - 200);
    ASSERT_EQ(again.read(100, back.data(), back.size()), dbFile::ok);
    EXPECT_EQ(0, std::memcmp(back.data(), &data[100], back.size()));
}

TEST(MultiFileTest, SegmentedBytesLandAfterTheOffsetAndKeepWhatIsBefore) {
    TempDir dir;
    const std::string prefix(4096, 'H');
    // The file exists beforehand with 4096 bytes that do not belong to the database; they must
    // survive both the open and the write.
    writeText(dir.file("a"), prefix);
    dbMultiFile file;
    ASSERT_EQ(file.open(specsIn(dir, {{"a", 1, 4096}, {"b", 0, 0}}), 0), dbFile::ok);
    std::vector<char> data(3 * 8192);
    // The period 251 does not divide 8192, so the pages differ: the second one starts with 8192
    // mod 251 = 160 rather than 0. A page stored in the wrong segment would not compare equal.
    for (size_t i = 0; i < data.size(); i++) data[i] = char(i % 251);
    ASSERT_EQ(file.write(0, data.data(), data.size()), dbFile::ok);
    ASSERT_EQ(file.close(), dbFile::ok);

    const std::string a = readWhole(dir.file("a"));
    const std::string b = readWhole(dir.file("b"));
    // The exact size also shows that no byte meant for b was written past the end of segment a.
    ASSERT_EQ(a.size(), 4096u + 8192u);
    EXPECT_EQ(a.substr(0, 4096), prefix);
    EXPECT_EQ(0, std::memcmp(a.data() + 4096, data.data(), 8192));
    ASSERT_EQ(b.size(), 2u * 8192u);
    EXPECT_EQ(0, std::memcmp(b.data(), data.data() + 8192, 2 * 8192));
}

TEST(MultiFileTest, TruncateKeepsWhatLiesBeforeTheOffset) {
    TempDir dir;
    const std::string prefix(4096, 'H');
    writeText(dir.file("a"), prefix + std::string(8192, 'o'));
    writeText(dir.file("b"), std::string(8192, 'o'));
    dbMultiFile file;
    // File a shrinks from 12288 bytes to the 4096 before its offset, and b, whose offset is 0, is
    // emptied.
    ASSERT_EQ(file.open(specsIn(dir, {{"a", 1, 4096}, {"b", 0, 0}}), foTruncate), dbFile::ok);
    char page[8192];
    // Position 0 is byte 4096 of file a, now exactly its end, so there is nothing to read.
    EXPECT_EQ(file.read(0, page, sizeof page), dbFile::eof);
    EXPECT_EQ(file.read(8192, page, sizeof page), dbFile::eof);
    ASSERT_EQ(file.close(), dbFile::ok);
    EXPECT_EQ(readWhole(dir.file("a")), prefix);
    EXPECT_EQ(readWhole(dir.file("b")), "");
}

TEST(MultiFileTest, ReadPastTheEndIsShort) {
    TempDir dir;
    dbRaidFile file(4096);
    ASSERT_EQ(file.open(specsIn(dir, {{"a", 0, 0}, {"b", 0, 0}}), 0), dbFile::ok);
    char page[8192];
    EXPECT_EQ(file.read(0, page, sizeof page), dbFile::eof);
    ASSERT_EQ(file.write(0, page, sizeof page), dbFile::ok);
    EXPECT_EQ(file.read(0, page, sizeof page), dbFile::ok);
    // Page 1 consists of blocks 2 and 3, at byte 4096 of a and of b, while each file holds just
    // the 4096 bytes that page 0 gave it.
    EXPECT_EQ(file.read(8192, page, sizeof page), dbFile::eof);
}

TEST(MultiFileTest, PositionsBeyond4GBInASegmentFileAreRefusedNotWrapped) {
    TempDir dir;
    Recording<dbMultiFile> file;
    // The offset 0xFFFFE000 is 2^32 - 8192. Database position 8192 is where b begins, so b's first
    // page is the last one that ends within 4 GB of its file.
    ASSERT_EQ(file.open(specsIn(dir, {{"a", 1, 0}, {"b", 0, 0xFFFFE000u}}), 0), dbFile::ok);
    char page[8192] = {};
    EXPECT_EQ(file.write(8192, page, sizeof page), dbFile::ok);  // at 4 GB - 8 KB in b
    file.log.clear();
    // This is 0x3000 bytes into b: 0xFFFFE000 + 0x3000 is 0x100001000, which cut to 32 bits would
    // be 4096 and land near the start of the file.
    EXPECT_EQ(file.write(8192 + 0x3000, page, sizeof page), osResultFromErrno(EFBIG));
    // An empty log shows that the transfer was refused before a segment was called.
    EXPECT_TRUE(file.log.empty());
}

TEST(MultiFileTest, FlushAndCloseGoFromTheLastSegmentAndStopAtTheFirstError) {
    TempDir dir;
    Recording<dbMultiFile> file;
    ASSERT_EQ(file.open(specsIn(dir, {{"a", 1, 0}, {"b", 1, 0}, {"c", 0, 0}}), 0), dbFile::ok);

    EXPECT_EQ(file.flush(), dbFile::ok);
    EXPECT_EQ(file.log, (std::vector<Call>{{2, 'f', 0, 0}, {1, 'f', 0, 0}, {0, 'f', 0, 0}}));

    file.seg(1).failFlush = 5;
    file.log.clear();
    EXPECT_EQ(file.flush(), 5u);
    // c was flushed, b failed and a was not reached, which proves that the error is returned at
    // once.
    EXPECT_EQ(file.log, (std::vector<Call>{{2, 'f', 0, 0}, {1, 'f', 0, 0}}));
    file.seg(1).failFlush = 0;

    // A failed close keeps the array; closing again finishes the job.
    file.seg(1).failClose = 28;
    file.log.clear();
    // c is closed at this point, b is still open and a has not been tried. The array has to stay
    // for the next call to finish the work.
    EXPECT_EQ(file.close(), 28u);
    EXPECT_EQ(file.log, (std::vector<Call>{{2, 'c', 0, 0}, {1, 'c', 0, 0}}));
    EXPECT_EQ(file.segmentCount(), 3u);
    EXPECT_EQ(file.close(), dbFile::ok);
    EXPECT_EQ(file.segmentCount(), 0u);
    EXPECT_EQ(file.close(), dbFile::ok);  // no array
    EXPECT_EQ(file.setSize(1), dbFile::ok);
    char byte = 0;
    // With no array there is no segment to go to, and the transfers must report that as an error,
    // whereas close and setSize return ok.
    EXPECT_NE(file.read(0, &byte, 1), dbFile::ok);
    EXPECT_NE(file.write(0, &byte, 1), dbFile::ok);
}

TEST(MultiFileTest, UnalignedSegmentsAreOpenedBuffered) {
    struct {
        const char* what;
        uint32_t blockSize;  // 0: segmented
        std::vector<uint32_t> offsets;
        std::vector<bool> unbuffered;
    } cases[] = {
        {"segmented, aligned and unaligned offsets", 0, {0, 8192, 100}, {true, true, false}},
        {"striped, aligned block", 65536, {4096, 512}, {true, false}},
        {"striped, unaligned block", 3000, {0, 4096}, {false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::vector<dbSegmentSpec> specs;
        // Every segment gets one page, because a segmented file needs a size for each but its
        // last; the last and the striped ones ignore it.
        for (size_t i = 0; i < c.offsets.size(); i++) specs.push_back({"s" + std::to_string(i), 1, c.offsets[i]});
        // A generic lambda, because the two Recording types have no common base that offers seg.
        auto check = [&](auto& file) {
            ASSERT_EQ(file.open(specsIn(dir, specs), foNoBuffering | foSequential), dbFile::ok);
            for (size_t i = 0; i < c.offsets.size(); i++) {
                // Just foNoBuffering may be dropped; foSequential must reach every segment. With
                // blocks of 3000 bytes even offset 0 does not help, since the later blocks start
                // at multiples of 3000 in the file.
                const int expected = c.unbuffered[i] ? (foNoBuffering | foSequential) : foSequential;
                EXPECT_EQ(file.seg(i).openedWith, expected) << i;
            }
        };
        if (c.blockSize == 0) {
            Recording<dbMultiFile> file;
            check(file);
        } else {
            Recording<dbRaidFile> file(c.blockSize);
            check(file);
        }
    }
}

// ---- a database on segmented and striped files ------------------------------

// Objects of the tests: a 12-byte record header (size, next, prev) and a
// payload that tells which object and which version it is.
std::vector<uint8_t> objectBytes(oid_t oid, int version, uint32_t size) {
    std::vector<uint8_t> bytes(size);
    // The header is the size at byte 0 and the links at 4 and 8, both 0 as these objects are in no
    // list. The size includes the 12 bytes, so size must be at least 12.
    dbPutU32(bytes.data(), size);
    dbPutU32(bytes.data() + 4, 0);
    dbPutU32(bytes.data() + 8, 0);
    // A version step adds 7 to each payload byte (mod 256), so old and new versions differ in all
    // pages the payload touches, and a half-written update matches neither.
    for (uint32_t i = 12; i < size; i++) bytes[i] = uint8_t(oid * 31 + version * 7 + i / 13);
    return bytes;
}

// Makes an object by hand: identifier, space, index entry, then the bytes through a write view.
// The identifier has to come first because the contents are derived from it. New objects have
// version 0.
oid_t createObject(dbDatabase& db, uint32_t size) {
    const oid_t x = db.newOid();
    const std::vector<uint8_t> bytes = objectBytes(x, 0, size);
    const uint32_t pos = db.allocateSpace(size);
    db.setEntry(x, pos | oiModified);
    dbWriteView view;
    std::memcpy(view.set(&db.pool(), x, pos, uint32_t(bytes.size())), bytes.data(), bytes.size());
    return x;
}

void updateObject(dbDatabase& db, oid_t x, const std::vector<uint8_t>& bytes) {
    dbWriteView view;
    uint8_t* p = db.rowForWrite(x, view);
    // The object is overwritten in place, so the new bytes must have the size the object already
    // has.
    ASSERT_EQ(dbGetU32(p), bytes.size());
    std::memcpy(p, bytes.data(), bytes.size());
}

std::vector<uint8_t> readObject(dbDatabase& db, oid_t x) {
    dbReadView view;
    db.rowForRead(x, view);
    const uint32_t size = dbGetU32(view.get());
    // Copies the bytes out, because the view they are read through ends with this function.
    return std::vector<uint8_t>(view.get(), view.get() + size);
}

// The committed states of a small workload: commit k makes state k.
struct Workload {
    struct Object {
        oid_t oid;
        int version;
        uint32_t size;
    };
    std::vector<std::vector<Object>> states{{}};  // state 0: nothing

    // Runs the workload; afterCommit(k) is called once commit k has returned.
    template <class AfterCommit>
    void run(dbDatabase& db, AfterCommit afterCommit) {
        // Kept in order of creation, so it is also in order of oid; update's index and
        // matchingState both count on that.
        std::vector<Object> live;
        auto create = [&](uint32_t size) {
            const oid_t x = createObject(db, size);
            live.push_back({x, 0, size});
            // Reads each object back before the commit, while some of its pages may already have
            // left the small pool.
            ASSERT_EQ(objectBytes(x, 0, size), readObject(db, x));
        };
        auto update = [&](size_t i) {
            live[i].version += 1;
            updateObject(db, live[i].oid, objectBytes(live[i].oid, live[i].version, live[i].size));
        };
        auto commit = [&]() {
            ASSERT_TRUE(db.commit());
            // Commit k finds k states and appends state k. If the same Workload runs again, the
            // states are already there and are not recorded twice.
            if (states.size() == size_t(commits) + 1) states.push_back(live);
            commits += 1;
            afterCommit(commits);
        };
        commits = 0;
        // Indexes 0 to 5 get the sizes 100, 5000, 10000, 300, 20000 and 64. The states hold 0, 3,
        // 4, 6 and 6 objects; the last two differ in nothing but the versions of objects 3 and 5.
        create(100);
        create(5000);
        create(10000);  // crosses pages
        commit();
        update(0);
        create(300);
        commit();
        update(1);
        update(2);
        create(20000);
        create(64);
        commit();
        update(3);
        update(5);
        commit();
    }
    int commits = 0;
};

// Which state the database holds: -1 when it matches none of them.
int matchingState(dbDatabase& db, const Workload& w) {
    // Ended below on all paths: the loops leave by break or continue and do not return.
    db.beginTransaction(lmRead);
    const uint32_t limit = db.committedRoot().oidLimit();
    int found = -1;
    for (size_t k = 0; k < w.states.size() && found < 0; k++) {
        const auto& objects = w.states[k];
        // The oid limit a state must have: one past its last object, or the first user oid when it
        // has none.
        const oid_t end = objects.empty() ? dbFirstUserOid : objects.back().oid + 1;
        // Checked before any object is read, so an oid that the database does not hold is not
        // looked up. States 3 and 4 share a limit, and their bytes decide.
        if (limit != end) continue;
        bool same = true;
        for (const auto& o : objects) {
            if (readObject(db, o.oid) != objectBytes(o.oid, o.version, o.size)) {
                same = false;
                break;
            }
        }
        if (same) found = int(k);
    }
    db.endTransaction();
    return found;
}

constexpr uint32_t testIndexCapacity = 2048;
constexpr uint32_t testPoolFrames = 24;  // small, so that pages are evicted mid-transaction

TEST(MultiFileDatabaseTest, CreateCommitReopenOnConfiguredFiles) {
    const char* configs[] = {
        "a.db 3\nb.db 5\nc.db\n",             // segments of 24 KB and 40 KB, the rest in c
        ".RaidBlockSize 4096 d1 d2 d3\n",     // every page in two files
        ".RaidBlockSize 65536 d1 d2[8192]\n",  // offsets are kept
        "a.db[100] 2\nb.db[8192]\n",           // an unaligned offset: that segment is buffered
    };
    for (const char* text : configs) {
        SCOPED_TRACE(text);
        TempDir dir;
        writeText(dir.file("db.cfg"), text);
        const std::string cfg = dir.file("db.cfg");
        Workload w;
        {
            // The first database lives in its own block, so it and its segment files are gone
            // before the same files are opened again.
            dbDatabase db(dbDatabase::dbAllAccess, testPoolFrames, dbDatabase::defaultGrowthQuantum, testIndexCapacity);
            const char* message = nullptr;
            // Unbuffered transfers are asked for throughout; the file itself leaves the flag out
            // for a segment whose offset or block size rules them out.
            std::unique_ptr<dbFile> file = dbOpenConfiguredFile(cfg.c_str(), foNoBuffering, &message);
            ASSERT_NE(file, nullptr) << message;
            ASSERT_TRUE(db.open(std::move(file)));
            w.run(db, [](int) {});
            db.close();
        }
        dbDatabase db(dbDatabase::dbAllAccess, testPoolFrames, dbDatabase::defaultGrowthQuantum, testIndexCapacity);
        const char* message = nullptr;
        std::unique_ptr<dbFile> file = dbOpenConfiguredFile(cfg.c_str(), foNoBuffering, &message);
        ASSERT_NE(file, nullptr) << message;
        ASSERT_TRUE(db.open(std::move(file)));
        // 4 is the workload's last commit, so all of its changes must have survived the reopen.
        EXPECT_EQ(matchingState(db, w), 4);
        EXPECT_EQ(db.checkAllocation(), "");
        db.close();
    }
}

TEST(MultiFileDatabaseTest, ANameBeginningWithAtOpensTheConfiguration) {
    TempDir dir;
    writeText(dir.file("db.cfg"), ".RaidBlockSize 8192 d1 d2 d3\n");
    const std::string name = "@" + dir.file("db.cfg");
    Workload w;
    {
        dbDatabase db(dbDatabase::dbAllAccess, testPoolFrames, dbDatabase::defaultGrowthQuantum, testIndexCapacity);
        ASSERT_TRUE(db.open(name.c_str()));
        w.run(db, [](int) {});
        db.close();
    }
    // With 8 KB blocks successive pages go to successive segments, so a single empty file would
    // mean that striping had not taken place.
    for (const char* segment : {"d1", "d2", "d3"}) EXPECT_FALSE(readWhole(dir.file(segment)).empty()) << segment;
    {
        dbDatabase db(dbDatabase::dbAllAccess, testPoolFrames, dbDatabase::defaultGrowthQuantum, testIndexCapacity);
        ASSERT_TRUE(db.open(name.c_str()));
        EXPECT_EQ(matchingState(db, w), 4);
        db.close();
    }

    writeText(dir.file("bad.cfg"), "a.db 10 b.db c.db");
    const struct {
        std::string name;
        const char* printed;
    } failures[] = {
        {"@" + dir.file("missing.cfg"), "Failed to open database configuration file\n"},
        {"@" + dir.file("bad.cfg"), "Segment size was not specified\n"},
    };
    for (const auto& f : failures) {
        dbDatabase db(dbDatabase::dbAllAccess, testPoolFrames, dbDatabase::defaultGrowthQuantum, testIndexCapacity);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(db.open(f.name.c_str()));
        // The whole output is compared, so the message must be printed once, with its newline and
        // nothing else. Fetching it also ends the capture that this round began.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), f.printed);
        EXPECT_EQ(db.lastErrorCode(), errDatabaseOpen);
        EXPECT_FALSE(db.isOpen());
    }
}

// Segment files in memory. A flush makes a segment's bytes durable. At the
// chosen write the images are taken as a crash would leave them: what was
// flushed, or everything written so far, or that with the crashing write torn
// halfway; the run itself goes on unharmed.
class MemoryDisk {
public:
    struct Image {
        // All bytes written so far; this is what reads see.
        std::vector<uint8_t> live;
        // A copy of live as of the last flush.
        std::vector<uint8_t> durable;
    };
    // The values index snapshots_, so their order and number must match that array.
    enum Survivor { flushedOnly, allWritten, lastTorn };

    // writes counts from 0, so the default of -1 matches no write and the disk does not crash.
    explicit MemoryDisk(long crashBeforeWrite = -1) : crashAt_(crashBeforeWrite) {}

    // A map's elements keep their address when others are added; segments hold pointers to their
    // images and nameOf compares addresses.
    std::map<std::string, Image> files;
    long writes = 0;
    // The crash adds an entry for every file, and the file being written is always among them, so
    // a non-empty snapshot means that the chosen write was reached.
    bool crashed() const { return !snapshots_[0].empty(); }
    std::map<std::string, std::vector<uint8_t>> survivor(Survivor s) const { return snapshots_[s]; }

    void write(Image& f, uint64_t pos, const uint8_t* data, size_t size) {
        // The count before the increment is compared, so crashAt_ = n means that writes 0 to n - 1
        // are done and write n is the one cut off. The snapshots must be taken before live changes
        // below, or allWritten would contain write n.
        if (writes++ == crashAt_) {
            for (const auto& [name, image] : files) {
                snapshots_[flushedOnly][name] = image.durable;
                snapshots_[allWritten][name] = image.live;
                snapshots_[lastTorn][name] = image.live;
            }
            std::vector<uint8_t>& torn = snapshots_[lastTorn][nameOf(f)];
            // The first half of the crashing write over the old bytes: for a 4096-byte call, 2048
            // new bytes followed by what was there before.
            put(torn, pos, data, size / 2);
        }
        put(f.live, pos, data, size);
    }

private:
    static void put(std::vector<uint8_t>& v, uint64_t pos, const uint8_t* data, size_t size) {
        // Growing fills a gap between the old end and pos with zeros.
        if (v.size() < pos + size) v.resize(pos + size);
        std::memcpy(v.data() + pos, data, size);
    }
    // An image does not know its own name, so it is found by address.
    std::string nameOf(const Image& f) const {
        for (const auto& [name, image] : files)
            if (&image == &f) return name;
        return "";
    }

    long crashAt_;
    std::map<std::string, std::vector<uint8_t>> snapshots_[3];
};

class MemorySegment : public dbMultiFile::dbFileSegment {
public:
    explicit MemorySegment(MemoryDisk& disk) : disk_(disk) {}
    uint32_t open(const char* name, int attributes) override {
        // Creates an empty image when the name is new; otherwise the bytes left there are found
        // again, which is how a survivor is reopened.
        image_ = &disk_.files[name];
        if ((attributes & foTruncate) != 0) image_->live.clear();
        return ok;
    }
    uint32_t write(uint32_t position, const void* buffer, size_t size) override {
        disk_.write(*image_, position, static_cast<const uint8_t*>(buffer), size);
        return ok;
    }
    uint32_t read(uint32_t position, void* buffer, size_t size) override {
        const std::vector<uint8_t>& v = image_->live;
        // The position is compared first because v.size() - position would wrap around for a
        // position beyond the end.
        const size_t have = position < v.size() ? std::min(size, v.size() - position) : 0;
        if (have > 0) std::memcpy(buffer, v.data() + position, have);
        // The part beyond the end is zeroed, and eof tells the caller that the read was short.
        std::memset(static_cast<uint8_t*>(buffer) + have, 0, size - have);
        return have == size ? ok : eof;
    }
    uint32_t flush() override {
        // Covers this segment alone, so after a crash between two flushes one file can be newer
        // than another.
        image_->durable = image_->live;
        return ok;
    }
    // Does not flush: bytes written since the last flush stay out of durable.
    uint32_t close() override { return ok; }

private:
    MemoryDisk& disk_;
    MemoryDisk::Image* image_ = nullptr;
};

class MemoryRaidFile : public dbRaidFile {
public:
    MemoryRaidFile(MemoryDisk& disk, uint32_t blockSize) : dbRaidFile(blockSize), disk_(disk) {}

protected:
    // The index is not needed, as a segment finds its image by name in open. Segments are made
    // during open, after disk_ has been bound.
    std::unique_ptr<dbFileSegment> createSegment(size_t) override { return std::make_unique<MemorySegment>(disk_); }

private:
    MemoryDisk& disk_;
};

// The names are the keys of the images in a MemoryDisk, so a reopened file must use this same list
// to find its data.
const std::vector<dbSegmentSpec> threeStripes = {{"s0", 0, 0}, {"s1", 0, 8192}, {"s2", 0, 4096}};

std::unique_ptr<dbFile> memoryRaid(MemoryDisk& disk) {
    // 4 KB blocks: every page of the database is written in two calls to two files.
    auto file = std::make_unique<MemoryRaidFile>(disk, 4096);
    EXPECT_EQ(file->open(threeStripes, 0), dbFile::ok);
    return file;
}

TEST(MultiFileDatabaseTest, CrashAfterEveryWriteOfAStripedFileLeavesACommittedState) {
    // A clean run: how many segment writes, and how many had happened when each
    // commit returned.
    Workload w;
    // Element k is the number of segment writes done when commit k returned; element 0 stands for
    // the empty database.
    std::vector<long> writesAtCommit = {0};
    long totalWrites = 0;
    {
        MemoryDisk disk;
        dbDatabase db(dbDatabase::dbAllAccess, testPoolFrames, dbDatabase::defaultGrowthQuantum, testIndexCapacity);
        ASSERT_TRUE(db.open(memoryRaid(disk)));
        w.run(db, [&](int) { writesAtCommit.push_back(disk.writes); });
        db.close();
        // Taken after close, so writes made while closing are crash points too.
        totalWrites = disk.writes;
    }
    ASSERT_EQ(w.states.size(), 5u);

    // Depends on the workload issuing the same writes in each run: the counts of the first run are
    // applied to all later ones.
    for (long n = 0; n < totalWrites; n++) {
        MemoryDisk disk(n);
        {
            dbDatabase db(dbDatabase::dbAllAccess, testPoolFrames, dbDatabase::defaultGrowthQuantum,
                          testIndexCapacity);
            ASSERT_TRUE(db.open(memoryRaid(disk)));
            // A separate object, so that w keeps the states of the undisturbed run for the
            // comparison.
            Workload again;
            again.run(db, [](int) {});
            db.close();
        }
        ASSERT_TRUE(disk.crashed()) << n;
        // Commits that had returned before write n are durable; the one in
        // progress may or may not be.
        int done = 0;
        while (done + 1 < int(writesAtCommit.size()) && writesAtCommit[done + 1] <= n) done++;
        for (auto survivor : {MemoryDisk::flushedOnly, MemoryDisk::allWritten, MemoryDisk::lastTorn}) {
            SCOPED_TRACE(testing::Message() << "crash before write " << n << " of " << totalWrites
                                            << ", survivor " << int(survivor) << ", commits done " << done);
            MemoryDisk after;
            // Filling live is enough, because reads are served from it. This disk has no crash
            // point of its own.
            for (auto& [name, bytes] : disk.survivor(survivor)) after.files[name].live = bytes;
            dbDatabase db(dbDatabase::dbAllAccess, testPoolFrames, dbDatabase::defaultGrowthQuantum,
                          testIndexCapacity);
            ASSERT_TRUE(db.open(memoryRaid(after)));
            const int state = matchingState(db, w);
            // A result of -1, a mixture of states or a damaged object, fails as well, since done
            // is at least 0.
            EXPECT_TRUE(state == done || state == done + 1) << "state " << state;
            EXPECT_EQ(db.checkAllocation(), "");
            db.close();
        }
    }
}

}  // namespace
