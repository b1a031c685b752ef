/*
 * Checks how a table descriptor lays out a record class and how objects survive the trip into a
 * stored record and back. File-scope descriptors built from small record classes are compared
 * field by field with tables of expected offsets, sizes, types and index flags. The record tests
 * then call packedSize for the buffer size, pack into it, look at single words of the bytes, and
 * unpack into a fresh object. Unpacked strings and same-layout arrays point into the buffer, so a
 * buffer has to outlive the object read from it. Further tests damage packed records and expect a
 * refusal, and follow descriptors on and off the module-wide list.
 */
#include "engine/records/tabledesc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/records/nametable.h"
#include "engine/records/describe.h"
#include "engine/records/metatable.h"

namespace {

// Target tables of the references below. Their layout does not matter here;
// they carry the names that Metatable rows store.
struct NameRecord {
    const char* Name;
    // One described member covers the whole class, so building a descriptor from it prints no
    // warning. The "testFull" case below depends on that.
    static dbFieldDesc* describe() { return dbDescribe<NameRecord>().field("Name", &NameRecord::Name, ixOrdered); }
};

// Statics of one source file are constructed in declaration order, so these four come before
// testTracks and end up behind it on the module-wide list. ModuleListCloneAndFindColumn checks
// that order, so moving a declaration can break it.
dbTableDesc testAlbums("testAlbum", nullptr, sizeof(NameRecord), &NameRecord::describe);
dbTableDesc testArtists("testArtist", nullptr, sizeof(NameRecord), &NameRecord::describe);
dbTableDesc testGenres("testGenre", nullptr, sizeof(NameRecord), &NameRecord::describe);
dbTableDesc testPlayLists("testPlayList", nullptr, sizeof(NameRecord), &NameRecord::describe);

// A track class laid out like the library's track table: the member order
// differs from the declaration order (Artist comes first in the object,
// Album first in the record).
struct Track {
    oid Artist;
    oid Album;
    oid Genre;
    dbArray<oid> PlayList;
    int32_t AudioType, Frequency, Bitrate, Duration, Size, Samples, Channels, BitsPerSample, FormatTag, Rating,
        Protected, PlayCount, Year, Track_;
    // In the object each of these is a bare pointer; in the record each takes 8 bytes, a size word
    // that counts the NUL followed by an offset word.
    const char *FolderName, *FileName, *FormatString, *Comments, *Copyright, *Title, *URL, *EncodedBy, *Composer,
        *OriginalArtist;

    // The order of these calls is the flat order and so decides the stored offsets. Track, for
    // example, is described between URL and EncodedBy and lands at 140, although Track_ follows
    // Year in the object. Inserting a field moves the offsets of those after it, and the expected
    // table below must move with it.
    static dbFieldDesc* describe() {
        return dbDescribe<Track>()
            .ref("Album", &Track::Album, &testAlbums, ixOrdered)
            .ref("Artist", &Track::Artist, &testArtists, ixOrdered)
            .ref("Genre", &Track::Genre, &testGenres, ixOrdered)
            .field("AudioType", &Track::AudioType, ixOrdered)
            .ref("PlayList", &Track::PlayList, &testPlayLists)
            .field("Frequency", &Track::Frequency)
            .field("Bitrate", &Track::Bitrate)
            .field("Duration", &Track::Duration)
            .field("Size", &Track::Size)
            .field("Samples", &Track::Samples)
            .field("Channels", &Track::Channels)
            .field("BitsPerSample", &Track::BitsPerSample)
            .field("FormatTag", &Track::FormatTag)
            .field("Rating", &Track::Rating)
            .field("Protected", &Track::Protected)
            .field("PlayCount", &Track::PlayCount)
            .field("Year", &Track::Year)
            .field("FolderName", &Track::FolderName, ixOrdered)
            .field("FileName", &Track::FileName, ixOrdered)
            .field("FormatString", &Track::FormatString)
            .field("Comments", &Track::Comments)
            .field("Copyright", &Track::Copyright)
            .field("Title", &Track::Title)
            .field("URL", &Track::URL)
            .field("Track", &Track::Track_)
            .field("EncodedBy", &Track::EncodedBy)
            .field("Composer", &Track::Composer)
            .field("OriginalArtist", &Track::OriginalArtist);
    }
};

dbTableDesc testTracks("testDetail", nullptr, sizeof(Track), &Track::describe);

// Collects the fields by following flatNext, where components come directly after the field that
// owns them. That is why a test can take fields[5] as the element of the array in fields[4].
std::vector<const dbFieldDesc*> flatFields(const dbTableDesc& t) {
    std::vector<const dbFieldDesc*> v;
    for (const dbFieldDesc* f = t.flatFirst; f != nullptr; f = f->flatNext) v.push_back(f);
    return v;
}

TEST(TrackLayout, StoredOffsetsOfTheTrackTable) {
    // One row per field in flat order. Offsets include the 12-byte header, except for
    // "PlayList[]", whose offset 0 is relative to the start of an array element.
    struct {
        const char* path;
        uint32_t type;
        uint32_t offset;
        uint32_t size;
    } expected[] = {
        {"Album", ftReference, 12, 4},     {"Artist", ftReference, 16, 4},  {"Genre", ftReference, 20, 4},
        {"AudioType", ftInt4, 24, 4},      {"PlayList", ftArray, 28, 8},    {"PlayList[]", ftReference, 0, 4},
        {"Frequency", ftInt4, 36, 4},      {"Bitrate", ftInt4, 40, 4},      {"Duration", ftInt4, 44, 4},
        {"Size", ftInt4, 48, 4},           {"Samples", ftInt4, 52, 4},      {"Channels", ftInt4, 56, 4},
        {"BitsPerSample", ftInt4, 60, 4},  {"FormatTag", ftInt4, 64, 4},    {"Rating", ftInt4, 68, 4},
        {"Protected", ftInt4, 72, 4},      {"PlayCount", ftInt4, 76, 4},    {"Year", ftInt4, 80, 4},
        {"FolderName", ftString, 84, 8},   {"FileName", ftString, 92, 8},   {"FormatString", ftString, 100, 8},
        {"Comments", ftString, 108, 8},    {"Copyright", ftString, 116, 8}, {"Title", ftString, 124, 8},
        {"URL", ftString, 132, 8},         {"Track", ftInt4, 140, 4},       {"EncodedBy", ftString, 144, 8},
        {"Composer", ftString, 152, 8},    {"OriginalArtist", ftString, 160, 8},
    };
    // Header 12, three references 12, fourteen integers 56, the array's count and offset words 8,
    // and ten strings of 8 bytes each make 168.
    EXPECT_EQ(testTracks.fixedSize, 168u);
    EXPECT_EQ(testTracks.nColumns, 28u);
    // One more than the columns, because the component "PlayList[]" counts as a field but is not a
    // top-level one.
    EXPECT_EQ(testTracks.fieldCount, 29u);
    EXPECT_EQ(testTracks.objectSize, sizeof(Track));
    const auto fields = flatFields(testTracks);
    // Has to stop the test on a mismatch, since the loop indexes both sequences with the same i
    // and would run past the shorter one.
    ASSERT_EQ(fields.size(), std::size(expected));
    for (size_t i = 0; i < fields.size(); i++) {
        SCOPED_TRACE(expected[i].path);
        EXPECT_EQ(fields[i]->pathName, expected[i].path);
        EXPECT_EQ(fields[i]->storedType, expected[i].type);
        EXPECT_EQ(fields[i]->objectType, expected[i].type);
        EXPECT_EQ(fields[i]->storedOffset, expected[i].offset);
        EXPECT_EQ(fields[i]->storedSize, expected[i].size);
        EXPECT_EQ(fields[i]->flatIndex, i);
        // Holds for the array component too, so code that has a nested field can reach its table
        // without walking up the tree.
        EXPECT_EQ(fields[i]->ownerTable, &testTracks);
    }

    const dbFieldDesc* playList = fields[4];
    const dbFieldDesc* element = fields[5];
    EXPECT_EQ(playList->members, element);
    // The reference belongs to the element, not to the array: the array has no target table of its
    // own, and its component carries it.
    EXPECT_EQ(playList->targetTable, nullptr);
    EXPECT_EQ(element->targetTable, &testPlayLists);
    EXPECT_EQ(fields[0]->targetTable, &testAlbums);
    // Compared without a mask, so an additional flag on the array fails the test as well.
    // faSameLayout is set because stored oids can be used in place by the unpacked array.
    EXPECT_EQ(playList->attrFlags, uint32_t(faInArray | faHasVarPart | faSameLayout));
    EXPECT_EQ(element->attrFlags & faInArray, uint32_t(faInArray));
    // Index 18 is FolderName. A string has variable data but never the same layout, as the object
    // holds a pointer where the record holds a size and an offset.
    EXPECT_EQ(fields[18]->attrFlags & (faHasVarPart | faSameLayout), uint32_t(faHasVarPart));
    // Object offsets follow the class, not the describe order: Album is first in the record yet
    // second in the object.
    EXPECT_EQ(fields[0]->objectOffset, offsetof(Track, Album));
    EXPECT_EQ(fields[1]->objectOffset, offsetof(Track, Artist));

    // Indexed fields, newest first.
    std::vector<std::string> indexed;
    // Walks indexedList, which runs in reverse flat order. PlayList was described without an index
    // flag and must not turn up.
    for (const dbFieldDesc* f = testTracks.indexedList; f != nullptr; f = f->indexedNext) indexed.push_back(f->name);
    EXPECT_EQ(indexed, (std::vector<std::string>{"FileName", "FolderName", "AudioType", "Genre", "Artist", "Album"}));
    EXPECT_EQ(testTracks.inverseList, nullptr);
}

// A track with every member set. The strings are literals, so the pointers stay valid for the
// whole run.
struct TrackFixture {
    Track t{};
    TrackFixture() {
        t.Artist = 1101;
        t.Album = 1102;
        t.Genre = 1103;
        // 2001 appears twice, so a pack that dropped duplicates or reordered elements would be
        // noticed.
        t.PlayList = {2001, 2002, 2001};
        int32_t* ints[] = {&t.AudioType, &t.Frequency, &t.Bitrate, &t.Duration, &t.Size, &t.Samples, &t.Channels,
                           &t.BitsPerSample, &t.FormatTag, &t.Rating, &t.Protected, &t.PlayCount, &t.Year,
                           &t.Track_};
        // Gives each integer a value of its own, -1000, -2001, -3002 up to -14013, so two swapped
        // members cannot compare equal. The bound 14 must match the number of pointers in ints.
        for (int i = 0; i < 14; i++) *ints[i] = -1000 * (i + 1) - i;
        t.FolderName = "/music/rock";
        t.FileName = "song.flac";
        t.FormatString = "";
        t.Comments = "it's \"quoted\"";
        t.Copyright = "";
        t.Title = "Title";
        t.URL = "http://x";
        t.EncodedBy = "enc";
        t.Composer = "c";
        t.OriginalArtist = "orig";
    }
};

TEST(TrackLayout, PackThenUnpackGivesBackEveryMember) {
    TrackFixture fx;
    const Track& t = fx.t;
    const uint32_t size = testTracks.packedSize(&t);
    // The 16 extra bytes act as a guard area: a byte that is no longer 0xAA at index size means
    // pack wrote too far. The vector is declared before back, so it is destroyed after the object
    // that points into it.
    std::vector<unsigned char> rec(size + 16, 0xAA);
    EXPECT_EQ(testTracks.pack(rec.data(), &t), size);
    EXPECT_EQ(rec[size], 0xAA) << "pack wrote past the packed size";

    EXPECT_EQ(dbGetU32(&rec[12]), t.Album);   // the object's second member
    EXPECT_EQ(dbGetU32(&rec[16]), t.Artist);  // the object's first member
    // The array's word pair starts at 28: the element count here, the offset of the elements at
    // 32.
    EXPECT_EQ(dbGetU32(&rec[28]), 3u);
    // Variable data in flat order from fixedSize: the playlist elements first.
    EXPECT_EQ(dbGetU32(&rec[32]), 168u);
    // The second playlist element. 168 is already a multiple of 4, so no padding precedes the
    // elements.
    EXPECT_EQ(dbGetU32(&rec[168 + 4]), 2002u);
    // The stored size counts the NUL: "/music/rock" has 11 characters and stores 12.
    EXPECT_EQ(dbGetU32(&rec[84]), std::strlen(t.FolderName) + 1);
    // Three playlist elements of 4 bytes fill 168 to 179, so the first string starts at 180.
    EXPECT_EQ(dbGetU32(&rec[88]), 168u + 12u);
    EXPECT_EQ(dbGetU32(&rec[100]), 1u) << "an empty string stores size 1";
    EXPECT_EQ(rec[dbGetU32(&rec[104])], 0);

    Track back{};
    ASSERT_TRUE(testTracks.unpack(&back, rec.data(), size));
    EXPECT_EQ(back.Artist, t.Artist);
    EXPECT_EQ(back.Album, t.Album);
    EXPECT_EQ(back.Genre, t.Genre);
    ASSERT_EQ(back.PlayList.size(), 3u);
    // The oids were not copied, which faSameLayout on the array allows. The change made further
    // down relies on starting from this state.
    EXPECT_TRUE(back.PlayList.refersToRecord());
    EXPECT_EQ(std::vector<oid>(back.PlayList.begin(), back.PlayList.end()), (std::vector<oid>{2001, 2002, 2001}));
    const int32_t Track::*ints[] = {&Track::AudioType, &Track::Frequency, &Track::Bitrate, &Track::Duration,
                                    &Track::Size,      &Track::Samples,   &Track::Channels, &Track::BitsPerSample,
                                    &Track::FormatTag, &Track::Rating,    &Track::Protected, &Track::PlayCount,
                                    &Track::Year,      &Track::Track_};
    for (auto m : ints) EXPECT_EQ(back.*m, t.*m);
    const char* Track::*strs[] = {&Track::FolderName, &Track::FileName, &Track::FormatString, &Track::Comments,
                                  &Track::Copyright,  &Track::Title,    &Track::URL,          &Track::EncodedBy,
                                  &Track::Composer,   &Track::OriginalArtist};
    for (auto m : strs) {
        EXPECT_STREQ(back.*m, t.*m);
        // Strings are not copied: they point into the record.
        EXPECT_GE(reinterpret_cast<const unsigned char*>(back.*m), rec.data());
        // The limit is size, not rec.size(), so a pointer into the guard bytes also fails.
        EXPECT_LT(reinterpret_cast<const unsigned char*>(back.*m), rec.data() + size);
    }

    // Changing the unpacked array never writes into the record.
    std::vector<unsigned char> before(rec);
    // Writing through at() while the array still refers to the record must first give the array
    // elements of its own; otherwise the 7 would show up at rec[168].
    back.PlayList.at(0) = 7;
    back.PlayList.push_back(8);
    EXPECT_EQ(rec, before);
    EXPECT_EQ(back.PlayList[0], 7u);
    EXPECT_EQ(back.PlayList.size(), 4u);
}

TEST(TrackLayout, NullStringAndEmptyArrayPack) {
    Track t{};  // every string null, PlayList empty
    const uint32_t size = testTracks.packedSize(&t);
    // A null string is packed like an empty one, as a lone NUL. The empty playlist adds nothing.
    EXPECT_EQ(size, 168u + 10u);  // ten empty strings, one NUL each
    std::vector<unsigned char> rec(size);
    ASSERT_EQ(testTracks.pack(rec.data(), &t), size);
    EXPECT_EQ(dbGetU32(&rec[28]), 0u);
    // The empty array's offset is the end of the variable part at that point:
    // nothing variable comes before it, so fixedSize.
    EXPECT_EQ(dbGetU32(&rec[32]), 168u);
    Track back{};
    ASSERT_TRUE(testTracks.unpack(&back, rec.data(), rec.size()));
    // Null does not survive the round trip: the member comes back as a pointer to an empty string
    // in the record, so a reader cannot tell the two apart.
    EXPECT_STREQ(back.Title, "");
    EXPECT_EQ(back.PlayList.size(), 0u);
}

// ---------------------------------------------------------------- arrays of structures

struct Tag {
    const char* key = "";
    int32_t weight = 0;
    // Sits between two strings, so the variable data of one element mixes characters with 2-byte
    // elements that need alignment. The default values leave a Tag packable when a test sets only
    // some members.
    dbArray<int16_t> marks;
    const char* value = "";
    static dbFieldDesc* describe() {
        return dbDescribe<Tag>()
            .field("key", &Tag::key)
            .field("weight", &Tag::weight)
            .field("marks", &Tag::marks)
            .field("value", &Tag::value);
    }
};

struct Tagged {
    const char* title;
    dbArray<Tag> tags;
    // A single byte at the end of the fixed part makes fixedSize 29, an odd number, which forces
    // the start of the tags elements to be rounded up.
    int8_t flag;
    static dbFieldDesc* describe() {
        return dbDescribe<Tagged>()
            .field("title", &Tagged::title)
            .field("tags", &Tagged::tags)
            .field("flag", &Tagged::flag);
    }
};

dbTableDesc taggedTable("testTagged", nullptr, sizeof(Tagged), &Tagged::describe);

TEST(ArrayOfStructures, ElementDataFollowsTheElementsWithElementRelativeOffsets) {
    std::vector<std::string> paths;
    for (const dbFieldDesc* f : flatFields(taggedTable)) paths.push_back(f->pathName);
    // Path names add "[]" for an array's element and a dot for a structure's component, and nest
    // to any depth used here, as in "tags[].marks[]".
    EXPECT_EQ(paths, (std::vector<std::string>{"title", "tags", "tags[]", "tags[].key", "tags[].weight",
                                                "tags[].marks", "tags[].marks[]", "tags[].value", "flag"}));
    const dbFieldDesc* tags = taggedTable.findColumn("tags");
    ASSERT_NE(tags, nullptr);
    // The stored element is 28 bytes of words and offsets while a Tag holds pointers and an array
    // object, so the elements cannot be used in place.
    EXPECT_EQ(tags->attrFlags & faSameLayout, 0u);
    EXPECT_EQ(tags->members->storedType, ftStructure);
    EXPECT_EQ(tags->members->storedSize, 28u);  // key 0, weight 8, marks 12, value 20
    EXPECT_EQ(tags->members->attrFlags & (faHasVarPart | faInArray), uint32_t(faHasVarPart | faInArray));

    Tagged obj{};
    obj.title = "ab";
    Tag elements[2];
    elements[0].key = "k0";
    elements[0].weight = 5;
    elements[0].marks = {-1, 2, 3};
    elements[0].value = "";
    elements[1].key = "key1";
    elements[1].weight = -6;
    // The marks of this element stay empty, so the test covers an array with data and one without
    // in neighbouring elements.
    elements[1].value = "v";
    obj.tags.assign(elements, 2);
    obj.flag = -3;

    const uint32_t size = taggedTable.packedSize(&obj);
    std::vector<unsigned char> rec(size);
    ASSERT_EQ(taggedTable.pack(rec.data(), &obj), size);

    // Fixed part: title 12, tags 20, flag 28; fixedSize 29.
    ASSERT_EQ(taggedTable.fixedSize, 29u);
    EXPECT_EQ(static_cast<int8_t>(rec[28]), -3);
    EXPECT_EQ(dbGetU32(&rec[16]), 29u);                           // "ab" right at fixedSize
    const uint32_t start = dbGetU32(&rec[24]);
    EXPECT_EQ(start, 32u);                                        // 29 + 3, rounded up to 4
    EXPECT_EQ(dbGetU32(&rec[20]), 2u);
    // Two elements of 28 bytes from 32 end at 88, where the variable data of element 0 begins.
    const uint32_t afterElements = start + 2 * 28;
    // Element 0: its key right after both elements, offset relative to the element.
    const unsigned char* e0 = &rec[start];
    EXPECT_EQ(dbGetU32(e0 + 0), 3u);
    // 88 - 32 = 56. Offsets inside an element count from that element, not from the record start.
    EXPECT_EQ(dbGetU32(e0 + 4), afterElements - start);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e0 + dbGetU32(e0 + 4))), "k0");
    EXPECT_EQ(dbGetU32(e0 + 12), 3u);                             // marks count
    // The key takes 88 to 90, so the marks move from 91 to 92. Alignment is measured from the
    // record start, hence start is added to the element-relative offset.
    EXPECT_EQ((start + dbGetU32(e0 + 16)) % 2, 0u);               // int16 elements aligned
    // Element 1 begins at 60. Its key follows the marks (92 to 97) and the lone NUL (98) of
    // element 0, so it lies at 99 and its offset word holds 39.
    const unsigned char* e1 = &rec[start + 28];
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e1 + dbGetU32(e1 + 4))), "key1");
    EXPECT_GT(start + 28 + dbGetU32(e1 + 4), start + dbGetU32(e0 + 20)) << "element 1's data after element 0's";
    EXPECT_EQ(dbGetU32(e1 + 12), 0u);

    Tagged back{};
    ASSERT_TRUE(taggedTable.unpack(&back, rec.data(), rec.size()));
    EXPECT_STREQ(back.title, "ab");
    EXPECT_EQ(back.flag, -3);
    ASSERT_EQ(back.tags.size(), 2u);
    // The elements had to be built as Tag objects, unlike the playlist above. The strings inside
    // them still point into rec.
    EXPECT_FALSE(back.tags.refersToRecord());
    EXPECT_STREQ(back.tags[0].key, "k0");
    EXPECT_EQ(back.tags[0].weight, 5);
    ASSERT_EQ(back.tags[0].marks.size(), 3u);
    EXPECT_EQ(back.tags[0].marks[0], -1);
    EXPECT_EQ(back.tags[0].marks[2], 3);
    EXPECT_STREQ(back.tags[0].value, "");
    EXPECT_STREQ(back.tags[1].key, "key1");
    EXPECT_EQ(back.tags[1].weight, -6);
    EXPECT_EQ(back.tags[1].marks.size(), 0u);
    EXPECT_STREQ(back.tags[1].value, "v");
}

TEST(ArrayOfStructures, RandomObjectsRepackToTheSameBytes) {
    // Pack, unpack, pack again: the second record must equal the first, so
    // no value, length or offset is lost on the way through the object.
    const unsigned seed = 20261222;
    // The seed is fixed and the sequence of std::mt19937 is laid down by the standard, so a
    // failing round can be repeated from the trace message.
    std::mt19937 rng(seed);
    // Fills keep with 0 to 11 random letters and returns its characters. The pointer is valid only
    // while keep is neither changed nor moved.
    auto text = [&](std::string& keep) {
        keep.assign(rng() % 12, 'a');
        for (char& c : keep) c = static_cast<char>('a' + rng() % 26);
        return keep.c_str();
    };
    for (int round = 0; round < 200; round++) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
        // Sized in advance because growing the vector would move the strings and leave earlier
        // c_str() pointers dangling. A round uses at most 9 of them: the title, and two for each
        // of up to 4 tags.
        std::vector<std::string> texts(64);
        size_t t = 0;
        Tagged obj{};
        obj.title = text(texts[t++]);
        obj.flag = static_cast<int8_t>(rng());
        // Between 0 and 4 tags, so the empty array comes up regularly.
        const uint32_t n = rng() % 5;
        std::vector<Tag> tags(n);
        for (Tag& tag : tags) {
            tag.key = text(texts[t++]);
            tag.weight = static_cast<int32_t>(rng());
            const uint32_t marks = rng() % 4;
            for (uint32_t m = 0; m < marks; m++) tag.marks.push_back(static_cast<int16_t>(rng()));
            tag.value = text(texts[t++]);
        }
        obj.tags.assign(tags.data(), n);

        const uint32_t size = taggedTable.packedSize(&obj);
        std::vector<unsigned char> first(size);
        ASSERT_EQ(taggedTable.pack(first.data(), &obj), size);
        Tagged back{};
        ASSERT_TRUE(taggedTable.unpack(&back, first.data(), first.size()));
        // Has to hold before the second pack, which writes into a buffer of exactly size bytes.
        ASSERT_EQ(taggedTable.packedSize(&back), size);
        std::vector<unsigned char> second(size);
        ASSERT_EQ(taggedTable.pack(second.data(), &back), size);
        std::copy(first.begin(), first.begin() + 12, second.begin());  // the header is not packed
        // Both buffers start zeroed, so a gap that pack left unwritten would go unnoticed here.
        // PackThenUnpackEveryKind checks gaps with a buffer filled with another value.
        ASSERT_EQ(first, second);
    }
}

// ---------------------------------------------------------------- every kind of field

struct Point {
    int32_t x, y;
    // x asks for an index, but whether it keeps one depends on where the structure is used: kept
    // as at.x, dropped as ext.corner.x and points[].x.
    static dbFieldDesc* describe() {
        return dbDescribe<Point>().field("x", &Point::x, ixOrdered).field("y", &Point::y);
    }
};

struct Extent {
    const char* label;
    Point corner;
    static dbFieldDesc* describe() {
        return dbDescribe<Extent>().field("label", &Extent::label).field("corner", &Extent::corner);
    }
};

struct Everything {
    bool b;
    int8_t i1;
    int16_t i2;
    int32_t i4;
    int64_t i8;
    float r4;
    double r8;
    dbRectangle rect;
    // Five bytes, so the stored field ends at 69 and the 4-aligned structure after it starts at
    // 72, leaving a gap to test.
    unsigned char raw[5];
    Point at;
    Extent ext;
    dbArray<double> reals;
    dbArray<bool> bools;
    dbArray<Point> points;
    dbArray<const char*> names;
    oid link;
    // The flags differ on purpose between at, which has ixOrdered, and ext, which has none, to
    // show how a structure's flags govern its components. The last argument of link names the
    // inverse field and puts link on inverseList.
    static dbFieldDesc* describe() {
        return dbDescribe<Everything>()
            .field("b", &Everything::b)
            .field("i1", &Everything::i1)
            .field("i2", &Everything::i2, ixHashWanted)
            .field("i4", &Everything::i4)
            .field("i8", &Everything::i8, ixOrdered)
            .field("r4", &Everything::r4)
            .field("r8", &Everything::r8)
            .field("rect", &Everything::rect, ixOrdered)
            .field("raw", &Everything::raw)
            .field("at", &Everything::at, ixOrdered)
            .field("ext", &Everything::ext)
            .field("reals", &Everything::reals)
            .field("bools", &Everything::bools)
            .field("points", &Everything::points)
            .field("names", &Everything::names)
            .ref("link", &Everything::link, &testAlbums, 0, "Back");
    }
};

dbTableDesc everythingTable("testEverything", nullptr, sizeof(Everything), &Everything::describe);

TEST(FieldKinds, LayoutOfEveryKind) {
    // One row per field and component in flat order. Each offset is the end of the previous field
    // rounded up to the alignment column: i4 ends at 20, so the 8-aligned i8 starts at 24.
    struct {
        const char* path;
        uint32_t type, offset, size, alignment, index;
    } expected[] = {
        {"b", ftBool, 12, 1, 1, 0},
        {"i1", ftInt1, 13, 1, 1, 0},
        {"i2", ftInt2, 14, 2, 2, ixOrdered},  // a wished-for hash index becomes ordered
        {"i4", ftInt4, 16, 4, 4, 0},
        {"i8", ftInt8, 24, 8, 8, ixOrdered},
        {"r4", ftReal4, 32, 4, 4, 0},
        {"r8", ftReal8, 40, 8, 8, 0},
        {"rect", ftRectangle, 48, 16, 4, ixOrdered},
        {"raw", ftRawBinary, 64, 5, 1, 0},
        {"at", ftStructure, 72, 8, 4, ixOrdered},  // flagged, but never indexed itself
        {"at.x", ftInt4, 72, 4, 4, ixOrdered},     // allowed by the structure
        {"at.y", ftInt4, 76, 4, 4, 0},
        {"ext", ftStructure, 80, 16, 4, 0},
        {"ext.label", ftString, 80, 8, 4, 0},
        {"ext.corner", ftStructure, 88, 8, 4, 0},
        {"ext.corner.x", ftInt4, 88, 4, 4, 0},  // not allowed: ext has no index flags
        {"ext.corner.y", ftInt4, 92, 4, 4, 0},
        {"reals", ftArray, 96, 8, 4, 0},
        {"reals[]", ftReal8, 0, 8, 8, 0},
        {"bools", ftArray, 104, 8, 4, 0},
        {"bools[]", ftBool, 0, 1, 1, 0},
        {"points", ftArray, 112, 8, 4, 0},
        {"points[]", ftStructure, 0, 8, 4, 0},
        {"points[].x", ftInt4, 0, 4, 4, 0},  // asks for an index; array components never keep one
        {"points[].y", ftInt4, 4, 4, 4, 0},
        {"names", ftArray, 120, 8, 4, 0},
        {"names[]", ftString, 0, 8, 4, 0},
        {"link", ftReference, 128, 4, 4, 0},
    };
    const auto fields = flatFields(everythingTable);
    ASSERT_EQ(fields.size(), std::size(expected));
    for (size_t i = 0; i < fields.size(); i++) {
        SCOPED_TRACE(expected[i].path);
        EXPECT_EQ(fields[i]->pathName, expected[i].path);
        EXPECT_EQ(fields[i]->storedType, expected[i].type);
        EXPECT_EQ(fields[i]->storedOffset, expected[i].offset);
        EXPECT_EQ(fields[i]->storedSize, expected[i].size);
        EXPECT_EQ(fields[i]->alignment, expected[i].alignment);
        // The mask leaves out other index flags. ixHashWanted stays in it so that i2 fails if the
        // wish is kept instead of being turned into ixOrdered.
        EXPECT_EQ(fields[i]->indexFlags & (ixHashWanted | ixOrdered), expected[i].index);
    }
    EXPECT_EQ(everythingTable.fixedSize, 132u);
    EXPECT_EQ(everythingTable.nColumns, 16u);

    std::vector<std::string> indexed;
    for (const dbFieldDesc* f = everythingTable.indexedList; f != nullptr; f = f->indexedNext) {
        indexed.push_back(f->pathName);
    }
    // Reverse flat order again. The structure at carries the flag but is absent; its component
    // at.x stands on the list instead.
    EXPECT_EQ(indexed, (std::vector<std::string>{"at.x", "rect", "i8", "i2"}));
    ASSERT_NE(everythingTable.inverseList, nullptr);
    EXPECT_STREQ(everythingTable.inverseList->name, "link");
    // Compares pointers, not characters: interning the same text again must give the pointer
    // stored in the field.
    EXPECT_EQ(everythingTable.inverseList->inverseName, dbNameTable::global().intern("Back"));

    EXPECT_NE(everythingTable.findColumn("reals")->attrFlags & faSameLayout, 0u);
    EXPECT_NE(everythingTable.findColumn("points")->attrFlags & faSameLayout, 0u);
    // The stored elements are size and offset pairs, whereas the object's elements are char
    // pointers, so names has to be converted.
    EXPECT_EQ(everythingTable.findColumn("names")->attrFlags & faSameLayout, 0u);
    // ext inherits faHasVarPart from its label, which tells the walks that there is variable data
    // below it.
    EXPECT_EQ(everythingTable.findColumn("ext")->attrFlags & (faSameLayout | faHasVarPart), uint32_t(faHasVarPart));
}

TEST(FieldKinds, PackThenUnpackEveryKind) {
    Everything e{};
    e.b = true;
    e.i1 = -7;
    e.i2 = -30000;
    e.i4 = 123456789;
    e.i8 = -1234567890123456789LL;
    e.r4 = 1.5f;
    e.r8 = -2.25e100;
    e.rect = {{-1, -2, 3, 4}};
    // Contains a zero byte and bytes above 0x7F, so the field has to be copied by its length and
    // not as text.
    std::memcpy(e.raw, "\x01\x00\xFF\x7F\x80", 5);
    e.at = {10, 20};
    e.ext.label = "lbl";
    e.ext.corner = {-5, 6};
    e.reals = {0.5, -1.0};
    e.bools = {true, false, true};
    e.points = {{1, 2}, {3, 4}};
    const char* names[] = {"x", "", "zz"};
    e.names.assign(names, 3);
    e.link = 4242;

    const uint32_t size = everythingTable.packedSize(&e);
    // Filled with 0xEE so that a gap pack does not write stays visible. Stale memory would
    // otherwise end up in stored records.
    std::vector<unsigned char> rec(size, 0xEE);
    ASSERT_EQ(everythingTable.pack(rec.data(), &e), size);
    // i4 ends at 20 with i8 at 24, and raw ends at 69 with at starting at 72.
    for (uint32_t gap : {20u, 21u, 22u, 23u, 69u, 70u, 71u}) EXPECT_EQ(rec[gap], 0) << "alignment gap at " << gap;
    // The word at 108 is the offset of the bools, three elements of one byte. The label fills 132
    // to 135, the reals 136 to 151 and the bools 152 to 154, so boolsEnd is 155.
    const uint32_t boolsEnd = dbGetU32(&rec[108]) + 3;
    const uint32_t points = dbGetU32(&rec[116]);
    // Makes sure there is padding to look at: the points start at 156, one byte after the bools.
    // With no gap the loop would check nothing.
    ASSERT_GT(points, boolsEnd);
    for (uint32_t at = boolsEnd; at < points; at++) EXPECT_EQ(rec[at], 0) << "padding before the points at " << at;
    // Stored bool is one byte; make it a value other than 1 to check unpack normalises.
    rec[12] = 0x40;
    const uint32_t boolsAt = dbGetU32(&rec[108]);
    rec[boolsAt] = 0x02;

    Everything back{};
    ASSERT_TRUE(everythingTable.unpack(&back, rec.data(), rec.size()));
    EXPECT_TRUE(back.b);
    EXPECT_EQ(back.i1, e.i1);
    EXPECT_EQ(back.i2, e.i2);
    EXPECT_EQ(back.i4, e.i4);
    EXPECT_EQ(back.i8, e.i8);
    EXPECT_EQ(back.r4, e.r4);
    // Exact comparison is right for both floating-point members, because the values are stored and
    // read back without arithmetic.
    EXPECT_EQ(back.r8, e.r8);
    EXPECT_EQ(back.rect, e.rect);
    EXPECT_EQ(std::memcmp(back.raw, e.raw, 5), 0);
    EXPECT_EQ(back.at.x, 10);
    EXPECT_EQ(back.at.y, 20);
    EXPECT_STREQ(back.ext.label, "lbl");
    EXPECT_EQ(back.ext.corner.x, -5);
    EXPECT_EQ(back.ext.corner.y, 6);
    ASSERT_EQ(back.reals.size(), 2u);
    EXPECT_EQ(back.reals[1], -1.0);
    ASSERT_EQ(back.bools.size(), 3u);
    EXPECT_FALSE(back.bools.refersToRecord()) << "bools are copied so that every value is 0 or 1";
    // The stored byte was 2. Used in place it would be an invalid bool, which is why this array is
    // copied although its elements are one byte in both forms.
    EXPECT_EQ(static_cast<int>(back.bools[0]), 1);
    EXPECT_FALSE(back.bools[1]);
    ASSERT_EQ(back.points.size(), 2u);
    EXPECT_EQ(back.points[1].x, 3);
    ASSERT_EQ(back.names.size(), 3u);
    EXPECT_STREQ(back.names[0], "x");
    EXPECT_STREQ(back.names[1], "");
    EXPECT_STREQ(back.names[2], "zz");
    EXPECT_EQ(back.link, 4242u);
}

// ---------------------------------------------------------------- damaged records

TEST(DamagedRecords, UnpackRefusesOffsetsOutsideTheRecord) {
    Tagged obj{};
    obj.title = "title";
    Tag one[1];
    one[0].key = "k";
    one[0].marks = {1, 2};
    one[0].value = "v";
    obj.tags.assign(one, 1);
    const uint32_t size = taggedTable.packedSize(&obj);
    std::vector<unsigned char> good(size);
    ASSERT_EQ(taggedTable.pack(good.data(), &obj), size);
    // The title takes 29 to 34, so the element starts at 36. Its data follows at 64: key to 65,
    // marks 66 to 69, value 70 to 71, which makes size 72.
    const uint32_t elem = dbGetU32(&good[24]);

    // Each case overwrites one word: 12 and 16 are the title's size and offset, 20 and 24 the
    // count and offset of tags, and the elem rows hit words inside the element. The count
    // 0x7FFFFFFF is chosen by its product: 2-byte marks need 0xFFFFFFFE bytes, and added to their
    // start 66 in 32 bits that wraps to 64, which would look like a position inside the record.
    struct {
        const char* what;
        uint32_t at;
        uint32_t value;  // written as u32 at `at`
    } cases[] = {
        {"string size zero", 12, 0},
        {"string past the end", 16, size},
        {"string size past the end", 12, size},
        {"string without its NUL", 12, 3},  // "tit" then 'l' instead of NUL
        {"array count too large", 20, 1000000},
        {"array offset past the end", 24, size - 4},
        {"element string past the end", elem + 4, size},
        {"element array count too large", elem + 12, 0x7FFFFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new copy for each case, so that only the one word differs from the good record.
        std::vector<unsigned char> bad(good);
        dbPutU32(&bad[c.at], c.value);
        // Also new each time, because a refused unpack may leave the object partly filled.
        Tagged back{};
        EXPECT_FALSE(taggedTable.unpack(&back, bad.data(), bad.size()));
    }
    Tagged back{};
    // The control: the undamaged record is accepted, so the refusals above come from the changed
    // words.
    EXPECT_TRUE(taggedTable.unpack(&back, good.data(), good.size()));
    EXPECT_FALSE(taggedTable.unpack(&back, good.data(), taggedTable.fixedSize - 1)) << "shorter than the fixed part";
    // At 71 bytes only the NUL of the last string "v" is missing, the smallest possible cut.
    EXPECT_FALSE(taggedTable.unpack(&back, good.data(), size - 1)) << "last string cut off";
}

// ---------------------------------------------------------------- descriptors and lists

struct Partial {
    int32_t a;
    int32_t b;
    // Left out of describe on purpose, so that the described size falls short of sizeof(Partial).
    int32_t undescribed;
    static dbFieldDesc* describe() { return dbDescribe<Partial>().field("a", &Partial::a).field("b", &Partial::b); }
};

TEST(TableDesc, WarnsOnceWhenAClassIsNotFullyDescribed) {
    // The warning is printed by the constructor, so capturing has to start before the descriptor
    // is built.
    testing::internal::CaptureStderr();
    dbTableDesc partial("testPartial", nullptr, sizeof(Partial), &Partial::describe);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: may be not all fields of the class 'testPartial' were described\n");
    // 12 + 4 + 4: the undescribed member gets no room in the record and would be lost when an
    // object is stored.
    EXPECT_EQ(partial.fixedSize, 20u);

    testing::internal::CaptureStderr();
    dbTableDesc full("testFull", nullptr, sizeof(NameRecord), &NameRecord::describe);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(TableDesc, ModuleListCloneAndFindColumn) {
    // Statics join the list head first: the latest constructed comes first.
    std::vector<const dbTableDesc*> listed;
    for (const dbTableDesc* t = dbTableDesc::staticList(); t != nullptr; t = t->nextStatic) listed.push_back(t);
    // A descriptor that is not on the list gives listed.size(), larger than any real position. The
    // chain of comparisons ends with testAlbums being below that, which proves that all four are
    // listed.
    auto pos = [&](const dbTableDesc* t) { return std::find(listed.begin(), listed.end(), t) - listed.begin(); };
    EXPECT_LT(pos(&everythingTable), pos(&testTracks));
    EXPECT_LT(pos(&testTracks), pos(&testPlayLists));
    EXPECT_LT(pos(&testPlayLists), pos(&testAlbums));
    EXPECT_LT(size_t(pos(&testAlbums)), listed.size());
    EXPECT_EQ(std::find(listed.begin(), listed.end(), &dbMetatableDesc()), listed.end())
        << "the Metatable is on no list";

    // Remembered so that the end of the block can show the list is back to exactly this head.
    dbTableDesc* head = dbTableDesc::staticList();

    {
        dbTableDesc local("testLocal", nullptr, sizeof(NameRecord), &NameRecord::describe);
        // A descriptor built at run time joins the list like the static ones, and as the newest it
        // becomes the head.
        EXPECT_EQ(dbTableDesc::staticList(), &local);
        EXPECT_EQ(local.bound, 0);
        std::unique_ptr<dbTableDesc> clone = testTracks.cloneForDatabase();
        EXPECT_EQ(dbTableDesc::staticList(), &local) << "clones are not listed";
        // Compares pointers: both names are interned, so the clone holds the same one.
        EXPECT_EQ(clone->name, testTracks.name);
        EXPECT_EQ(clone->clonedFrom, &testTracks);
        EXPECT_EQ(clone->database, dbTableDesc::cloneEachDatabase());
        EXPECT_EQ(clone->fixedSize, 168u);
        EXPECT_EQ(clone->fieldCount, 29u);
        // Each descriptor frees its own field tree when destroyed, so a shared tree would be freed
        // twice.
        EXPECT_NE(clone->topFields, testTracks.topFields) << "a clone has fields of its own";
        // The clone's fields name the clone as owner, not the descriptor it was made from.
        EXPECT_EQ(clone->findColumn("Title")->ownerTable, clone.get());
    }
    EXPECT_EQ(dbTableDesc::staticList(), head) << "destruction unlinks";

    const dbFieldDesc* title = testTracks.findColumn("Title");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->storedOffset, 124u);
    // Column names are case-sensitive.
    EXPECT_EQ(testTracks.findColumn("title"), nullptr);
    // This text is the path name of a component, and findColumn searches only the top-level
    // fields.
    EXPECT_EQ(testTracks.findColumn("PlayList[]"), nullptr);
    EXPECT_EQ(everythingTable.findColumn("x"), nullptr) << "components are not columns";
    const dbFieldDesc* at = everythingTable.findColumn("at");
    // findField compares pointers, so the text has to go through intern first; a plain literal
    // would not match. Components are reached by passing the structure's members as the ring.
    EXPECT_EQ(dbTableDesc::findField(at->members, dbNameTable::global().intern("y"))->storedOffset, 76u);
}

}  // namespace
