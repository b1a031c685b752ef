// The whole-file check on a small library-like file and on hostile copies of
// it, each made by one named change; every copy is also opened, scanned,
// searched through its indices and closed by the engine, which must refuse
// what it cannot read with an error, never crash, hang or write.
#include "engine/index/filecheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/index/btree.h"
#include "engine/index/indexops.h"
#include "engine/index/rectindex.h"
#include "engine/records/cursor.h"
#include "engine/records/describe.h"
#include "engine/records/recordops.h"
#include "testing/temp_dir.h"

namespace {

// Builds one valid database, keeps its bytes, and holds both dbCheckFile and the engine to what
// they do with damaged copies. validFile also records in a Map the oids and field offsets that the
// damage aims at; Layout turns these into byte positions and patches a copy. A patched copy is
// written out, checked, then run through runEngine, and the file is compared with the copy after
// each of the two. The index operations are registered here, during static initialisation, so that
// they are in place before a test opens a database.
const bool registered = (dbRegisterIndexOps(), true);

dbTableDesc* singerTable = nullptr;  // target of Song::singer while the tables exist

struct Singer {
    const char* name;
    static dbFieldDesc* describe() { return dbDescribe<Singer>().field("name", &Singer::name, ixOrdered | ixFoldCase); }
};
struct Song {
    const char* title;
    int32_t year;
    oid singer;
    dbRectangle box;
    dbArray<oid> backing;
    static dbFieldDesc* describe() {
        return dbDescribe<Song>()
            .field("title", &Song::title, ixOrdered)
            .field("year", &Song::year, ixOrdered)
            .ref("singer", &Song::singer, singerTable, ixOrdered)
            .field("box", &Song::box, ixOrdered)
            .ref("backing", &Song::backing, singerTable);
    }
};

// The tables exist only while a test's database is open, so they take no part
// in the databases of the other tests of this executable.
struct Tables {
    dbTableDesc singers{"h17Singer", nullptr, sizeof(Singer), &Singer::describe};
    std::unique_ptr<dbTableDesc> songs;
    Tables() {
        // Song::describe passes singerTable to its references, so the pointer is set before the
        // song descriptor is made. That is why songs is a pointer filled in the constructor body:
        // a plain member would be constructed before this assignment.
        singerTable = &singers;
        songs = std::make_unique<dbTableDesc>("h17Song", nullptr, sizeof(Song), &Song::describe);
    }
};

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened reads as an empty vector, not as an error.
Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}
void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// What the tests need to find in the valid file.
struct Map {
    std::vector<oid> songs;  // in chain order
    std::vector<oid> singers;
    oid songRow = 0, singerRow = 0;
    oid titleTree = 0, boxIndex = 0;
    uint32_t titleOffset = 0, singerOffset = 0, backingOffset = 0;
    oid freeOid = 0;  // a removed song's oid, on the free list
};

constexpr uint32_t songCount = 600;

std::unique_ptr<dbDatabase> newDatabase(int access) {
    return std::make_unique<dbDatabase>(access, 64, 4194304, 2048, 1);
}

// The valid file: 20 singers and 600 songs (two-level title and box indices),
// a few songs removed so that the free-oid list is not empty.
const Bytes& validFile(Map* map = nullptr) {
    // Built on the first call and kept for the whole run, so the tests start from the same bytes
    // and must copy them before changing anything.
    static Bytes bytes;
    static Map built;
    if (bytes.empty()) {
        testing_support::TempDir dir;
        const std::string path = dir.file("valid.db");
        // Declared before the database, so it is destroyed after it and the descriptors outlive
        // their use by the engine.
        Tables t;
        auto db = newDatabase(dbDatabase::dbAllAccess);
        EXPECT_TRUE(db->open(path.c_str())) << db->lastErrorText();
        for (int i = 0; i < 20; ++i) {
            std::string name = "Singer " + std::to_string(i);
            // The record only points at the text, so name must live until the insert is done.
            Singer s{name.c_str()};
            built.singers.push_back(dbInsertRecord(*db, t.singers, &s));
        }
        std::vector<oid> songs;
        for (uint32_t i = 0; i < songCount; ++i) {
            char title[64];
            // 10007 is prime and does not divide 7919, so the 600 numbers are distinct, yet they
            // do not arrive in order: 0, 7919, 5831 and so on. The title index thus gets unique
            // keys inserted out of order.
            snprintf(title, sizeof title, "Song number %05u with a longer title to fill pages", (i * 7919) % 10007);
            // A grid of 40 columns with a step of 10 and boxes 5 wide, so no two boxes touch. Song
            // 45 gets the box (50, 10) to (55, 15).
            int32_t x = int32_t(i % 40) * 10, y = int32_t(i / 40) * 10;
            Song s{title,
                   int32_t(1960 + i % 50),
                   built.singers[i % 20],
                   {{x, y, x + 5, y + 5}},
                   {built.singers[(i + 1) % 20], built.singers[(i + 2) % 20]}};
            songs.push_back(dbInsertRecord(*db, *t.songs, &s));
        }
        // This leaves 597 live songs, the number that the index cases below expect.
        for (uint32_t i : {17u, 300u, 451u}) dbRemoveRecord(*db, *t.songs, songs[i]);
        built.freeOid = songs[451];
        EXPECT_TRUE(db->commit());
        // Follows the next links from the table's first row, so songs[i] and songs[i + 1] are
        // neighbours in the chain. The cases that break links or make cycles rely on this order.
        for (oid x = t.songs->firstRow; x != 0;) {
            built.songs.push_back(x);
            dbReadView r;
            db->rowForRead(x, r);
            x = dbGetU32(r.get() + dbRecordHeader::nextOffset);
        }
        built.songRow = t.songs->descRow;
        built.singerRow = t.singers.descRow;
        built.titleTree = t.songs->findColumn("title")->treeIndex;
        built.boxIndex = t.songs->findColumn("box")->treeIndex;
        built.titleOffset = t.songs->findColumn("title")->storedOffset;
        built.singerOffset = t.songs->findColumn("singer")->storedOffset;
        built.backingOffset = t.songs->findColumn("backing")->storedOffset;
        // The cases below step from a root page straight to a leaf, which is right only for trees
        // of exactly two levels.
        EXPECT_EQ(dbBTreeIndex::height(*db, built.titleTree), 2u);
        EXPECT_EQ(dbRectIndex::height(*db, built.boxIndex), 2u);
        // The file is read only after the close, so the bytes are those of a cleanly closed
        // database.
        db->close();
        bytes = readFile(path);
    }
    if (map != nullptr) *map = built;
    return bytes;
}

// Positions in a file, read from its own header and committed index.
struct Layout {
    // A reference, so patches land in the caller's vector. Positions are not checked against its
    // size.
    Bytes& b;
    uint32_t u32(uint32_t at) const { return dbGetU32(&b[at]); }
    void put(uint32_t at, uint32_t v) { dbPutU32(&b[at], v); }
    // The header's first word says which of the two 32-byte roots is current; it must be 0 or 1
    // for these positions to make sense.
    uint32_t root() const { return dbFileHeader::root0Offset + 32 * u32(0); }
    uint32_t otherRoot() const { return dbFileHeader::root0Offset + 32 * (1 - u32(0)); }
    // The word at 4 in a root is the position of its index copy, an array of 4-byte entries
    // addressed by oid: entry 10 lies 40 bytes into it.
    uint32_t entry(oid x) const { return u32(u32(root() + 4) + 4 * x); }
    // An index entry is changed in both copies: the engine works on the other one.
    void setEntry(oid x, uint32_t e) {
        put(u32(root() + 4) + 4 * x, e);
        put(u32(otherRoot() + 4) + 4 * x, e);
    }
    // The low three bits of an entry are flags (1 page, 2 modified, 4 free) and the rest is the
    // object's position, so an entry of 0x12C1 is a page object at 0x12C0.
    uint32_t pos(oid x) const { return entry(x) & ~7u; }
    // A root field changed in both roots.
    void setRoot(uint32_t offset, uint32_t v) {
        put(root() + offset, v);
        put(otherRoot() + offset, v);
    }
};

struct EngineRun {
    bool opened = false;
    // Either the reason the open failed or the texts of the errors raised by the steps, joined
    // together. Empty means that the whole run went through.
    std::string error;
    std::vector<int> codes;  // of the errors raised, in order

    // Damage is never an error of a query: none of their codes was raised.
    bool raisedAQueryError() const {
        for (int c : codes) {
            if (c == errQuerySyntax || c == errArithmetic || c == errIndexRange || c == errNullReference) return true;
        }
        return false;
    }
};

struct collect : dbIndexSink {
    std::vector<oid_t> oids;
    bool add(oid_t x) override {
        oids.push_back(x);
        // Returning false asks the search to stop, which bounds a walk that goes round in a
        // damaged index.
        return oids.size() < 100000;
    }
};

// Opens the file with the engine, scans both tables, searches the title and
// box indices and closes it. A hostile file may be refused or raise errors;
// the run must end, and a step that loops is stopped by its bound and fails.
EngineRun runEngine(const std::string& path) {
    EngineRun run;
    Tables t;
    // Opened with full access, so comparing the file afterwards tells whether the engine chose to
    // write; a read-only open would prove nothing.
    auto db = newDatabase(dbDatabase::dbAllAccess);
    run.opened = db->open(path.c_str());
    if (!run.opened) {
        run.error = db->lastErrorText();
        return run;
    }
    // Each step catches its own dbException, so damage met in one does not keep the later ones
    // from running. An exception of another type is not caught and fails the test.
    auto step = [&](const std::function<void()>& f) {
        try {
            f();
        } catch (const dbException& e) {
            run.error += e.what();
            run.codes.push_back(e.getErrCode());
        }
    };
    step([&] {
        dbRecordCursor<Song> c(t.songs.get());
        c.selectAll();
        uint32_t n = 0;
        // A failed ASSERT returns from this lambda alone; the remaining steps, the close among
        // them, still run.
        for (Song* s = c.first(); s != nullptr; s = c.next()) ASSERT_LT(++n, 100000u) << "scan does not end";
    });
    step([&] {
        dbRecordCursor<Singer> c(&t.singers);
        c.selectAll();
        uint32_t n = 0;
        for (Singer* s = c.first(); s != nullptr; s = c.next()) ASSERT_LT(++n, 100000u) << "scan does not end";
    });
    step([&] {
        const dbFieldDesc* title = t.songs->findColumn("title");
        // Without a tree on the column there is nothing to search.
        if (title->treeIndex == 0) return;
        collect found;
        dbIndexSearch search;
        search.cursor = &found;
        // The bounds are prefixes and no title equals one, so whether they are inclusive does not
        // matter. In the valid file the range takes in the numbers 01000 to 04999.
        search.low = "Song number 01";
        search.high = "Song number 05";
        dbBTreeIndex::find(*db, title->treeIndex, search, title->keyCompare);
    });
    step([&] {
        const dbFieldDesc* box = t.songs->findColumn("box");
        if (box->treeIndex == 0) return;
        collect found;
        dbRectangle q{{0, 0, 100, 100}};
        dbIndexSearch search;
        search.cursor = &found;
        search.low = &q;
        // For a rectangle search this field carries the relation to test, not a flag for an
        // inclusive bound.
        search.lowInclusive = rkOverlaps;
        dbRectIndex::find(*db, box->treeIndex, search);
    });
    step([&] { db->rollback(); });
    step([&] { db->close(); });
    return run;
}

std::string problemsOf(const dbCheckReport& r) {
    std::string text;
    for (const dbCheckProblem& p : r.problems) text += dbDescribeProblem(p) + "\n";
    return text;
}

TEST(FileCheck, ValidFileChecksCleanAndCheckWritesNothing) {
    testing_support::TempDir dir;
    const std::string path = dir.file("lib.db");
    writeFile(path, validFile());
    dbCheckReport r = dbCheckFile(path.c_str());
    EXPECT_TRUE(r.sound()) << problemsOf(r);
    // A sound report could still have skipped the indices and said so in a note, so the notes must
    // be empty as well. The message, with its front(), is evaluated only when the check fails,
    // when there is a note to show.
    EXPECT_TRUE(r.notes.empty()) << r.notes.front();
    EXPECT_EQ(readFile(path), validFile());
    EngineRun run = runEngine(path);
    EXPECT_TRUE(run.opened);
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(readFile(path), validFile());
}

TEST(FileCheck, StripedFilesAreCheckedThroughTheirConfiguration) {
    testing_support::TempDir dir;
    const std::string config = dir.file("striped.cfg");
    {
        // The inner block closes the stream, so the configuration is on disk before the engine
        // reads it.
        std::ofstream out(config);
        out << ".RaidBlockSize 65536\n" << dir.file("a.db") << "\n" << dir.file("b.db") << "\n";
    }
    // The "@" makes both the engine and the check read the path as a configuration instead of a
    // database.
    const std::string name = "@" + config;
    {
        Tables t;
        auto db = newDatabase(dbDatabase::dbAllAccess);
        ASSERT_TRUE(db->open(name.c_str())) << db->lastErrorText();
        for (int i = 0; i < 300; ++i) {
            std::string text = "Singer of a striped library " + std::to_string(i);
            Singer s{text.c_str()};
            dbInsertRecord(*db, t.singers, &s);
        }
        db->close();
    }
    dbCheckReport r = dbCheckFile(name.c_str());
    EXPECT_TRUE(r.sound()) << problemsOf(r);
    Bytes second = readFile(dir.file("b.db"));
    // Guards the fill below, which needs 100 bytes, and shows that the records reached the second
    // file.
    ASSERT_GT(second.size(), 100u);
    std::fill(second.begin(), second.begin() + 100, 0xEE);  // the first stripe of the second file
    writeFile(dir.file("b.db"), second);
    // Only the second file is damaged, so finding the fault proves that the check reads through
    // both files.
    EXPECT_FALSE(dbCheckFile(name.c_str()).sound());
}

TEST(FileCheck, MissingFileIsOneProblem) {
    testing_support::TempDir dir;
    dbCheckReport r = dbCheckFile(dir.file("none.db").c_str());
    // Stops the test unless there is exactly one problem, as the next line indexes it.
    ASSERT_EQ(r.problems.size(), 1u);
    EXPECT_NE(r.problems[0].what.find("cannot be opened"), std::string::npos);
}

struct HostileCase {
    const char* name;
    std::function<void(Layout&, const Map&)> change;
    const char* expected;  // part of one problem's text
    int engineCode = 0;    // when not 0, a code the engine's run must raise
};

const std::vector<HostileCase>& hostileCases() {
    static const std::vector<HostileCase> cases = {
        {"header current root 7", [](Layout& l, const Map&) { l.put(0, 7); }, "current root is 7"},
        {"header not initialised", [](Layout& l, const Map&) { l.put(8, 0); }, "initialisation flag"},
        {"header format version", [](Layout& l, const Map&) { l.put(76, 3); }, "format version"},
        {"root used size below the objects", [](Layout& l, const Map&) { l.setRoot(0, l.u32(l.root()) / 2); },
         "beyond the used size"},
        {"root oid limit past the capacity", [](Layout& l, const Map&) { l.setRoot(20, 4096); }, "oid limit"},
        {"root index position inside a page", [](Layout& l, const Map&) { l.setRoot(4, l.u32(l.root() + 4) + 64); },
         "index copy position"},
        {"root free oid head out of range", [](Layout& l, const Map&) { l.setRoot(24, 5); }, "free oid head"},
        {"root bitmap end 2", [](Layout& l, const Map&) { l.setRoot(28, 2); }, "bitmap end oid"},
        {"entry past the used size", [](Layout& l, const Map& m) { l.setEntry(m.songs[5], l.u32(l.root()) + 64 * 16); },
         "beyond the used size"},
        {"entry of a record flagged as a page",
         [](Layout& l, const Map& m) { l.setEntry(m.songs[5], l.entry(m.songs[5]) | 1); }, "does not start a page"},
        {"entry of a live record freed", [](Layout& l, const Map& m) { l.setEntry(m.songs[5], 4); }, "no live record"},
        {"entry with the modified flag",
         [](Layout& l, const Map& m) { l.setEntry(m.songs[5], l.entry(m.songs[5]) | 2); }, "modified flag"},
        {"two entries at one position", [](Layout& l, const Map& m) { l.setEntry(m.songs[6], l.entry(m.songs[5])); },
         "overlaps"},
        {"free list cycle", [](Layout& l, const Map& m) { l.setEntry(m.freeOid, (m.freeOid << 3) | 4); }, "cycle"},
        {"bitmap bit cleared under a record",
         [](Layout& l, const Map& m) {
             // One bitmap bit stands for 64 bytes, least significant bit first. A record at 4,160
             // has q = 65, which is bit 1 of byte 8.
             const uint32_t q = l.pos(m.songs[5]) / 64;
             l.b[l.pos(dbBitmapOid) + q / 8] &= uint8_t(~(1u << (q & 7)));
         },
         "not marked in the bitmap"},
        {"bitmap bit set on free space",
         [](Layout& l, const Map&) {
             // 100 units of 64 bytes past the used size, where no object can lie.
             const uint32_t q = l.u32(l.root()) / 64 + 100;
             l.b[l.pos(dbBitmapOid) + q / 8] |= uint8_t(1u << (q & 7));
         },
         "used by no object"},
        {"record size 0", [](Layout& l, const Map& m) { l.put(l.pos(m.songs[5]), 0); }, "smaller than its header"},
        {"record size huge", [](Layout& l, const Map& m) { l.put(l.pos(m.songs[5]), 0x7FFFFFC0); },
         "beyond the used size"},
        {"record size below the fixed part", [](Layout& l, const Map& m) { l.put(l.pos(m.songs[5]), 16); },
         "fixed part"},
        {"record prev link", [](Layout& l, const Map& m) { l.put(l.pos(m.songs[5]) + 8, m.songs[9]); }, "prev link"},
        {"record chain cycle", [](Layout& l, const Map& m) { l.put(l.pos(m.songs[9]) + 4, m.songs[3]); }, "cycle"},
        {"record chain into another table", [](Layout& l, const Map& m) { l.put(l.pos(m.songs[9]) + 4, m.singers[3]); },
         "another chain"},
        {"table row count", [](Layout& l, const Map& m) { l.put(l.pos(m.songRow) + 32, songCount); }, "the row says"},
        {"string offset outside the record",
         [](Layout& l, const Map& m) { l.put(l.pos(m.songs[5]) + m.titleOffset + 4, 0xFFF0); }, "string"},
        {"string without its NUL",
         [](Layout& l, const Map& m) {
             const uint32_t at = l.pos(m.songs[5]);
             // A string field holds its length, then its offset from the start of the record. The
             // length counts the NUL, so the last byte is at offset + length - 1.
             l.b[at + l.u32(at + m.titleOffset + 4) + l.u32(at + m.titleOffset) - 1] = 'x';
         },
         "lacks its NUL"},
        {"string with a NUL before its end",
         [](Layout& l, const Map& m) {
             const uint32_t at = l.pos(m.songs[5]);
             l.b[at + l.u32(at + m.titleOffset + 4) + 2] = 0;
         },
         "holds a NUL at 2, before its end"},
        {"reference to a free oid",
         [](Layout& l, const Map& m) { l.put(l.pos(m.songs[5]) + m.singerOffset, m.freeOid); }, "no live record"},
        {"reference into the wrong table",
         [](Layout& l, const Map& m) { l.put(l.pos(m.songs[5]) + m.singerOffset, m.songs[7]); }, "no record of"},
        {"array count past the record",
         [](Layout& l, const Map& m) { l.put(l.pos(m.songs[5]) + m.backingOffset, 1000); }, "array of 1000 elements"},
        {"array element references a free oid",
         [](Layout& l, const Map& m) {
             const uint32_t at = l.pos(m.songs[5]);
             // The word at backingOffset + 4 is the offset of the elements, and the further 4
             // skips the first oid, so the second reference is the one changed.
             l.put(at + l.u32(at + m.backingOffset + 4) + 4, m.freeOid);
         },
         "field backing"},
        // Found by the random damage below: the element then looked like a
        // field of the record itself.
        {"array element renamed in the table row",
         [](Layout& l, const Map& m) {
             const uint32_t row = l.pos(m.songRow);
             // The brackets make the search find the element's name and not the array field
             // "backing" itself. The row's first word is its size, which keeps the search inside
             // this row.
             const std::string key = "backing[]";
             auto it = std::search(l.b.begin() + row, l.b.begin() + row + l.u32(row), key.begin(), key.end());
             it[2] = 'b';
         },
         "the element of array backing is named babking[]"},
        {"B-tree root count past the capacity",
         [](Layout& l, const Map& m) { l.put(l.pos(l.u32(l.pos(m.titleTree) + 12)), 5000); },
         "index of field title of table h17Song: page", errFile},
        {"B-tree separator out of order",
         [](Layout& l, const Map& m) {
             const uint32_t page = l.pos(l.u32(l.pos(m.titleTree) + 12));
             // Slots of 8 bytes start at 8 in a string page: the oid, then a word with the key's
             // offset in its upper 16 bits. That offset counts from the start of the slots, hence
             // the second 8.
             const uint32_t keyAt = page + 8 + (l.u32(page + 8 + 4) >> 16);
             // The titles begin with 'S' (0x53), so 0xFF makes the first separator greater than
             // those after it.
             l.b[keyAt] = 0xFF;
         },
         "index of field title of table h17Song: page"},
        {"B-tree child is its own root",
         [](Layout& l, const Map& m) {
             const uint32_t rootOid = l.u32(l.pos(m.titleTree) + 12);
             // Skips the 8-byte page header and the first slot, so the second child leads back to
             // the root, and a walk without a bound would never end.
             l.put(l.pos(rootOid) + 8 + 8, rootOid);
         },
         "index of field title of table h17Song: page"},
        {"B-tree height wrong", [](Layout& l, const Map& m) { l.put(l.pos(m.titleTree) + 16, 3); },
         "index of field title of table h17Song: page", errFile},
        {"B-tree leaf entry names another record",
         [](Layout& l, const Map& m) {
             const uint32_t root = l.pos(l.u32(l.pos(m.titleTree) + 12));
             const uint32_t leaf = l.pos(l.u32(root + 8));
             // The first leaf entry now names a singer while the number of entries stays 597, so
             // comparing counts alone would miss it.
             l.put(leaf + 8, m.singers[0]);
         },
         "index holds 597 entries that are not the 597 records"},
        {"indexed text changed behind its index",
         [](Layout& l, const Map& m) {
             const uint32_t at = l.pos(m.songs[5]);
             // Only the record changes, so the tree stays well formed in itself. The fault shows
             // when the record's new key, starting with 'Z', is searched and the record does not
             // turn up.
             l.b[at + l.u32(at + m.titleOffset + 4)] = 'Z';
         },
         "is not found under its key"},
        {"rectangle root count past the capacity",
         [](Layout& l, const Map& m) { l.put(l.pos(l.u32(l.pos(m.boxIndex) + 16)), 5000); },
         "index of field box of table h17Song: page", errFile},
        {"rectangle leaf box changed",
         [](Layout& l, const Map& m) {
             const uint32_t root = l.pos(l.u32(l.pos(m.boxIndex) + 16));
             // A box of 16 bytes starts at 4 in a rectangle page and its oid follows at 20, so
             // this reaches the first child.
             const uint32_t leaf = l.pos(l.u32(root + 20));
             // Replaces the first coordinate of the first box; the fixture's largest x is 395, so
             // the value matches no stored box.
             l.put(leaf + 4, 0x40000000);
         },
         "index of field box of table h17Song: page"},
        {"file truncated to half", [](Layout& l, const Map&) { l.b.resize(l.b.size() / 2); },
         "smaller than its header"},
        {"file truncated inside the header", [](Layout& l, const Map&) { l.b.resize(100); }, "shorter than its header"},
    };
    return cases;
}

TEST(FileCheck, HostileFilesAreReportedAndRefusedCleanly) {
    testing_support::TempDir dir;
    Map map;
    const Bytes& valid = validFile(&map);
    for (const HostileCase& c : hostileCases()) {
        SCOPED_TRACE(c.name);
        // A fresh copy per case, so that one change never adds to another.
        Bytes bytes = valid;
        Layout layout{bytes};
        c.change(layout, map);
        // Guards against a case whose patch writes the value already there, which would test the
        // valid file.
        ASSERT_NE(bytes, valid) << "the change changed nothing";
        const std::string path = dir.file("hostile.db");
        writeFile(path, bytes);
        dbCheckReport r = dbCheckFile(path.c_str());
        EXPECT_FALSE(r.sound());
        // One matching problem is enough, as a single change may cause several.
        EXPECT_NE(problemsOf(r).find(c.expected), std::string::npos) << problemsOf(r);
        EXPECT_EQ(readFile(path), bytes) << "the check wrote";
        const EngineRun run = runEngine(path);
        EXPECT_EQ(readFile(path), bytes) << "the engine wrote";
        EXPECT_FALSE(run.raisedAQueryError()) << run.error;
        if (c.engineCode != 0) {
            EXPECT_NE(std::find(run.codes.begin(), run.codes.end(), c.engineCode), run.codes.end()) << run.error;
        }
    }
}

// Random damage to the valid file, aimed at the bytes the engine reads: the
// header, index entries (in both copies, as the engine works on the other
// one), the bitmap, the live objects and the space around them. Whatever the damage, the check and the
// engine end without a crash or a hang and write nothing unless the damage
// marked the file dirty (the engine then recovers it). AL_FILECHECK_RUNS and
// AL_FILECHECK_SEED run more or other rounds; a failing round prints its seed.
TEST(FileCheck, RandomDamageNeverCrashesHangsOrWrites) {
    const char* runsText = std::getenv("AL_FILECHECK_RUNS");
    const char* seedText = std::getenv("AL_FILECHECK_SEED");
    // Text that is not a number gives 0, and then no round is run.
    const uint32_t runs = runsText != nullptr ? uint32_t(std::strtoul(runsText, nullptr, 10)) : 40;
    const uint32_t firstSeed = seedText != nullptr ? uint32_t(std::strtoul(seedText, nullptr, 10)) : 1;
    testing_support::TempDir dir;
    Map map;
    const Bytes& valid = validFile(&map);
    const std::string path = dir.file("damaged.db");
    // Positions in the valid file, taken before any damage.
    Bytes copy = valid;
    // Layout needs a vector it could write to, so it gets a copy of its own that is never damaged;
    // the positions taken from it stay right for all rounds.
    const Layout v{copy};
    const uint32_t used = v.u32(v.root());
    const uint32_t indexPos = v.u32(v.root() + 4), otherPos = v.u32(v.otherRoot() + 4);
    const uint32_t entries = v.u32(v.root() + 20);
    const uint32_t bitmapPos = v.pos(dbBitmapOid);
    const uint32_t objects = bitmapPos + dbPageSize;  // objects lie after the bitmap page
    // Extents of the live objects: records, table rows, index headers and pages.
    std::vector<std::pair<uint32_t, uint32_t>> live;
    for (oid x = dbMetatableOid; x < entries; ++x) {
        const uint32_t e = v.entry(x);
        // Free oids have no extent, and the bitmap oids are left out because case 2 damages the
        // bitmap.
        if ((e & oiFree) || (x >= dbBitmapOid && x < dbFirstUserOid)) continue;
        // A page object has a fixed size and no size word of its own; other objects carry their
        // size in their first word.
        live.emplace_back(e & ~7u, (e & oiPageObject) ? dbPageSize : v.u32(e & ~7u));
    }
    for (uint32_t seed = firstSeed; seed < firstSeed + runs; ++seed) {
        SCOPED_TRACE("AL_FILECHECK_SEED=" + std::to_string(seed) + " AL_FILECHECK_RUNS=1");
        // A generator per round, so a failing seed can be repeated alone without the rounds before
        // it.
        std::mt19937 rng(seed);
        Bytes bytes = valid;
        Layout l{bytes};
        const uint32_t changes = 1 + rng() % 4;
        for (uint32_t k = 0; k < changes; ++k) {
            const uint32_t words[] = {0,
                                      1,
                                      4,
                                      0xFFFFFFFFu,
                                      0x7FFFFFFFu,
                                      used,
                                      used + 64,
                                      dbPageSize,
                                      map.songs[rng() % map.songs.size()],
                                      map.titleTree,
                                      map.boxIndex};
            // Half of the values come from the list above, which random words would hardly ever
            // hit: limits, flag bits, sizes at the edge of the used space and oids that exist but
            // may belong elsewhere.
            const uint32_t value = (rng() % 2) ? words[rng() % std::size(words)] : uint32_t(rng());
            // One change in ten goes to the header; the other four targets share the rest, 22.5 %
            // each.
            switch (rng() % 10 == 0 ? 0 : 1 + rng() % 4) {
                case 0:
                    l.put(rng() % (dbFileHeader::size / 4) * 4, value);
                    break;
                case 1: {
                    const uint32_t at = 4 * (rng() % entries);
                    l.put(indexPos + at, value);
                    l.put(otherPos + at, value);
                    break;
                }
                case 2: {
                    // A bitmap byte covers 8 * 64 = 512 bytes of the file, so this stays within
                    // the part that describes used space.
                    const uint32_t at = bitmapPos + rng() % (used / 512);
                    bytes[at] ^= uint8_t(1u << (rng() % 8));
                    break;
                }
                case 3: {
                    // Picks an object first and a byte second, so a small record is hit as often
                    // as a whole page.
                    const auto [pos, size] = live[rng() % live.size()];
                    const uint32_t at = pos + rng() % size;
                    if (rng() % 2)
                        l.put(at & ~3u, value);
                    else
                        bytes[at] ^= uint8_t(1u << (rng() % 8));
                    break;
                }
                default: {
                    const uint32_t at = objects + rng() % (used - objects);
                    if (rng() % 2)
                        l.put(at & ~3u, value);
                    else
                        bytes[at] ^= uint8_t(1u << (rng() % 8));
                    break;
                }
            }
        }
        // A change may write the value already there, or two bit flips may cancel out; such a
        // round has no damage to test.
        if (bytes == valid) continue;
        writeFile(path, bytes);
        dbCheckReport r = dbCheckFile(path.c_str());
        ASSERT_EQ(readFile(path), bytes) << "the check wrote";
        // A dirty file is recovered, and a table whose stored description
        // differs from its descriptor is converted: both write, by design.
        const bool dirty = bytes.size() >= 8 && dbGetU32(&bytes[4]) != 0;
        bool rowChanged = false;
        // Each row is compared at the position and with the size it had in the valid file,
        // whatever the damaged entries say.
        for (oid row : {dbMetatableOid, map.songRow, map.singerRow}) {
            const uint32_t at = v.pos(row), size = v.u32(at);
            rowChanged = rowChanged || bytes.size() < at + size ||
                         !std::equal(valid.begin() + at, valid.begin() + at + size, bytes.begin() + at);
        }
        EngineRun run = runEngine(path);
        if (!dirty && !rowChanged) {
            ASSERT_EQ(readFile(path), bytes) << "the engine wrote; check said:\n" << problemsOf(r);
        }
        // Ties the check to the engine in one direction: a file reported sound must run without an
        // error. The reverse is not asked, as damage that the check reports may lie where this run
        // does not read.
        if (r.sound()) {
            EXPECT_EQ(run.error, "") << "the check found nothing wrong";
        }
        EXPECT_FALSE(run.raisedAQueryError()) << run.error;
    }
}

}  // namespace
