// The library's five tables: their layout, and what a new library file holds.
#include "library/schema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/records/metatable.h"
#include "engine/records/schema.h"
#include "library/audiolibrary.h"
#include "library/module.h"
#include "platform/text.h"
#include "testing/temp_dir.h"

namespace {

// What one field must look like, both in the descriptor in memory and in the table's row read back
// from a new file.
struct Field {
    const char* path;
    uint32_t type;
    // Counted from the start of the stored record; the array element PlayList[] has 0 instead, as
    // it has no fixed place in the record.
    uint32_t offset;
    const char* target;  // referenced table, "" for none
    bool indexed;
};

// In stored order, which both tests follow by position. A reference or integer takes 4 bytes, a
// text or array 8: PlayList at 28 puts Frequency at 36, and URL at 132 puts Track at 140. The last
// text, at 160, ends at 168, the fixed size of the record. A column added or moved shifts the
// offsets after it, and files already written hold the old ones.
const Field trackFields[] = {
    {"Album", ftReference, 12, "tblAlbum", true},
    {"Artist", ftReference, 16, "tblArtist", true},
    {"Genre", ftReference, 20, "tblGenre", true},
    {"AudioType", ftInt4, 24, "", true},
    {"PlayList", ftArray, 28, "", false},
    {"PlayList[]", ftReference, 0, "tblPlayList", false},
    {"Frequency", ftInt4, 36, "", false},
    {"Bitrate", ftInt4, 40, "", false},
    {"Duration", ftInt4, 44, "", false},
    {"Size", ftInt4, 48, "", false},
    {"Samples", ftInt4, 52, "", false},
    {"Channels", ftInt4, 56, "", false},
    {"BitsPerSample", ftInt4, 60, "", false},
    {"FormatTag", ftInt4, 64, "", false},
    {"Rating", ftInt4, 68, "", false},
    {"Protected", ftInt4, 72, "", false},
    {"PlayCount", ftInt4, 76, "", false},
    {"Year", ftInt4, 80, "", false},
    {"FolderName", ftString, 84, "", true},
    {"FileName", ftString, 92, "", true},
    {"FormatString", ftString, 100, "", false},
    {"Comments", ftString, 108, "", false},
    {"Copyright", ftString, 116, "", false},
    {"Title", ftString, 124, "", false},
    {"URL", ftString, 132, "", false},
    {"Track", ftInt4, 140, "", false},
    {"EncodedBy", ftString, 144, "", false},
    {"Composer", ftString, 152, "", false},
    {"OriginalArtist", ftString, 160, "", false},
};

TEST(LibrarySchema, TrackTableLayout) {
    EXPECT_STREQ(tblDetail.name, "tblDetail");
    EXPECT_EQ(tblDetail.fixedSize, 168u);
    EXPECT_EQ(tblDetail.nColumns, 28u);
    // One more than the columns, because the element PlayList[] is a field of its own beneath the
    // column PlayList.
    EXPECT_EQ(tblDetail.fieldCount, 29u);
    EXPECT_EQ(tblDetail.classSize, sizeof(DetailRecord));
    size_t i = 0;
    for (const dbFieldDesc* f = tblDetail.flatFirst; f != nullptr; f = f->flatNext, i++) {
        // Stops before reading past the expected fields when the descriptor has too many; the
        // count after the loop catches one that has too few.
        ASSERT_LT(i, std::size(trackFields));
        const Field& want = trackFields[i];
        SCOPED_TRACE(want.path);
        EXPECT_EQ(f->pathName, want.path);
        EXPECT_EQ(f->storedType, want.type);
        EXPECT_EQ(f->storedOffset, want.offset);
        // A field that refers to no table has a null target, compared here as the empty text used
        // in trackFields.
        EXPECT_STREQ(f->targetTable != nullptr ? f->targetTable->name : "", want.target);
        EXPECT_EQ(f->hasIndex(), want.indexed);
        EXPECT_EQ(f->inverseName, nullptr);
        // No field may fold case or cascade in the engine; the library objects do the cascades
        // themselves.
        EXPECT_EQ(f->indexFlags & (ixFoldCase | ixCascade), 0u);
    }
    EXPECT_EQ(i, std::size(trackFields));
}

TEST(LibrarySchema, NameTablesAndTheirOrderOfRegistration) {
    // The module-wide list runs head first, in reverse order of construction.
    std::vector<std::string> listed;
    for (dbTableDesc* d = dbTableDesc::staticList(); d != nullptr; d = d->nextStatic) listed.push_back(d->name);
    EXPECT_EQ(listed, (std::vector<std::string>{"tblPlayList", "tblDetail", "tblGenre", "tblArtist", "tblAlbum"}));
    for (dbTableDesc* t : {&tblAlbum, &tblArtist, &tblGenre, &tblPlayList}) {
        SCOPED_TRACE(t->name);
        // The 12 bytes before the first field and 8 for the one text.
        EXPECT_EQ(t->fixedSize, 20u);
        EXPECT_EQ(t->nColumns, 1u);
        EXPECT_EQ(t->fieldCount, 1u);
        ASSERT_NE(t->flatFirst, nullptr);
        EXPECT_EQ(t->flatFirst->pathName, "Name");
        EXPECT_EQ(t->flatFirst->storedType, uint32_t(ftString));
        EXPECT_EQ(t->flatFirst->storedOffset, 12u);
        EXPECT_TRUE(t->flatFirst->hasIndex());
    }
}

// Packs a track and looks for its values at their stored offsets, then changes two of them in the
// bytes and unpacks. Mixing up member order and stored order would swap Album and Artist, which
// both are references and so would raise no type error.
TEST(LibrarySchema, StoredOrderDiffersFromMemberOrder) {
    // Album is stored first (offset 12) but is the object's second member.
    DetailRecord in{};
    in.Album = 0x11111111;
    in.Artist = 0x22222222;
    in.Genre = 0x33333333;
    in.PlayList = {1500, 1600};
    in.Title = "T\xc3\xa9";
    in.Track = 7;
    std::vector<uint8_t> rec(tblDetail.packedSize(&in));
    // The size worked out beforehand and the bytes written must agree, as the buffer was made from
    // the first.
    EXPECT_EQ(tblDetail.pack(rec.data(), &in), rec.size());
    dbPutU32(rec.data(), uint32_t(rec.size()));
    EXPECT_EQ(dbGetU32(rec.data() + 12), 0x11111111u);
    EXPECT_EQ(dbGetU32(rec.data() + 16), 0x22222222u);
    EXPECT_EQ(dbGetU32(rec.data() + 28), 2u);   // playlist count
    EXPECT_EQ(dbGetU32(rec.data() + 140), 7u);  // Track after URL

    // A record written by this layout with Album 5 and Artist 9 at 12 and 16.
    dbPutU32(rec.data() + 12, 5);
    // Values other than the packed ones, so that the checks below prove that unpack read these
    // bytes: 5 at offset 12 must arrive in Album and 9 at 16 in Artist.
    dbPutU32(rec.data() + 16, 9);
    DetailRecord out{};
    ASSERT_TRUE(tblDetail.unpack(&out, rec.data(), rec.size()));
    EXPECT_EQ(out.Artist, 9u);
    EXPECT_EQ(out.Album, 5u);
    EXPECT_EQ(out.Genre, 0x33333333u);
    ASSERT_EQ(out.PlayList.size(), 2u);
    EXPECT_EQ(out.PlayList[1], 1600u);
    EXPECT_STREQ(out.Title, "T\xc3\xa9");
    // Comments was left null when packed and comes back as an empty text, not as null.
    EXPECT_STREQ(out.Comments, "");
}

// Reads the table rows straight from the open database, in the order of their chain, without going
// through the descriptors. The read transaction it begins is still open on return; both callers
// close the library next.
std::vector<dbStoredTable> metatableRows() {
    std::vector<dbStoredTable> rows;
    dbDatabase& db = libraryDatabase;
    db.beginTransaction(lmRead);
    dbReadView meta;
    db.rowForRead(dbMetatableOid, meta);
    // The metatable's own row gives the first table row, and each row's header gives the next; 0
    // ends the chain.
    for (oid x = dbGetU32(meta.get() + dbMetaRow::firstRow); x != 0;) {
        dbReadView r;
        db.rowForRead(x, r);
        rows.push_back(dbParseTableRow(r.get(), r.size()));
        x = dbGetU32(r.get() + dbRecordHeader::nextOffset);
    }
    return rows;
}

// Compares the rows of a new file with trackFields, then opens the file again and expects the same
// rows. The first library object is closed and gone before the second opens the file.
TEST(LibrarySchema, NewFileHoldsOneRowPerTableAndOneTreePerIndexedField) {
    testing_support::TempDir dir;
    const std::u16string path = utf8ToUtf16(dir.file("new.db"));
    std::vector<dbStoredTable> first;
    {
        AudioLibrary2 lib;
        lib.DBOpen(path);
        ASSERT_EQ(libraryModule().databaseOpen, 1);
        first = metatableRows();
        lib.DBClose();
    }
    ASSERT_EQ(first.size(), 5u);
    std::vector<std::string> names;
    std::vector<oid> trees;
    for (const dbStoredTable& t : first) {
        names.push_back(t.name);
        // A new table has no records, so its count and the head of its chain are both 0.
        EXPECT_EQ(t.nRows, 0u) << t.name;
        EXPECT_EQ(t.firstRow, 0u) << t.name;
        for (const dbStoredField& f : t.fields) {
            // A tree of 0 marks a field without an index; the others are gathered across all five
            // tables to be compared with each other.
            if (f.bTree != 0) trees.push_back(f.bTree);
        }
        if (t.name == "tblDetail") {
            EXPECT_EQ(t.fixedSize, 168u);
            EXPECT_EQ(t.nColumns, 28u);
            // Must hold before the loop, which uses one index for both lists.
            ASSERT_EQ(t.fields.size(), std::size(trackFields));
            for (size_t i = 0; i < t.fields.size(); i++) {
                SCOPED_TRACE(trackFields[i].path);
                EXPECT_EQ(t.fields[i].name, trackFields[i].path);
                EXPECT_EQ(t.fields[i].type, trackFields[i].type);
                EXPECT_EQ(t.fields[i].offset, trackFields[i].offset);
                EXPECT_EQ(t.fields[i].tableName, trackFields[i].target);
                EXPECT_EQ(t.fields[i].inverse, "");
                EXPECT_EQ(t.fields[i].bTree != 0, trackFields[i].indexed);
            }
        } else {
            EXPECT_EQ(t.fixedSize, 20u);
            ASSERT_EQ(t.fields.size(), 1u);
            EXPECT_EQ(t.fields[0].name, "Name");
            EXPECT_NE(t.fields[0].bTree, 0u);
        }
    }
    // The rows are chained in the order of the descriptor list, the last constructed first.
    EXPECT_EQ(names, (std::vector<std::string>{"tblPlayList", "tblDetail", "tblGenre", "tblArtist", "tblAlbum"}));
    // Six indexed track fields and one Name per name table, each a tree of its own.
    std::sort(trees.begin(), trees.end());
    EXPECT_EQ(trees.size(), 10u);
    // Finds equal neighbours only, hence the sort above; it returns the end just when no two
    // fields share a tree.
    EXPECT_EQ(std::unique(trees.begin(), trees.end()), trees.end());

    // Reopening binds the same rows and trees.
    AudioLibrary2 lib;
    lib.DBOpen(path);
    ASSERT_EQ(libraryModule().databaseOpen, 1);
    std::vector<dbStoredTable> again = metatableRows();
    lib.DBClose();
    ASSERT_EQ(again.size(), first.size());
    for (size_t i = 0; i < first.size(); i++) {
        EXPECT_EQ(again[i].name, first[i].name);
        ASSERT_EQ(again[i].fields.size(), first[i].fields.size());
        for (size_t k = 0; k < first[i].fields.size(); k++) {
            // An equal number shows that the second open took up the tree already in the file and
            // did not build another.
            EXPECT_EQ(again[i].fields[k].bTree, first[i].fields[k].bTree);
            EXPECT_EQ(again[i].fields[k].offset, first[i].fields[k].offset);
        }
    }
}

}  // namespace
