// Record conversion between layouts, without a database file: a record
// packed by one class is converted to another class's layout and unpacked.
#include "engine/records/schema.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/records/describe.h"
#include "engine/records/metatable.h"
#include "engine/storage/errors.h"

namespace {

// Wraps one value of type T as a record class, so that a pair of types can be converted without
// writing a class for each. The field before sits ahead of v and never changes type, so a
// conversion that mixes up offsets shows in a value the test knows.
template <class T>
struct Box {
    int32_t before;
    T v;
    static dbFieldDesc* describe() { return dbDescribe<Box>().field("before", &Box::before).field("v", &Box::v); }
};

// Builds a record as conversion expects it. The size goes into the first four bytes only after
// pack has run, so it stands whatever pack leaves there.
std::vector<uint8_t> packed(const dbTableDesc& t, const void* object) {
    std::vector<uint8_t> rec(t.packedSize(object));
    t.pack(rec.data(), object);
    dbPutU32(rec.data(), uint32_t(rec.size()));
    return rec;
}

// Sends the class's layout through the Metatable row format and the parser, so the tests match
// against what an open would read back from a file, not against the live descriptor.
dbStoredTable storedLayout(const dbTableDesc& t) {
    std::vector<uint8_t> row(t.tableRowSize());
    t.writeTableRow(row.data());
    dbPutU32(row.data(), uint32_t(row.size()));
    return dbParseTableRow(row.data(), uint32_t(row.size()));
}

// The converted record and the new object unpacked from it (which may point into it).
template <class N>
struct Converted {
    // Has to live as long as object, whose strings may point into this buffer. Moving the struct
    // keeps the buffer in place; a copy's object would still point into the source's buffer.
    std::vector<uint8_t> record;
    N object{};
    bool compatible = false;
};

// Runs the whole conversion in memory: pack by the old class, match the layouts, size, convert,
// unpack by the new class. The descriptors are local, so the result carries only the bytes, the
// object and the compatibility answer.
template <class O, class N>
Converted<N> convert(const O& old) {
    // Both classes describe the same table; neither is opened by a database here.
    dbTableDesc oldTable("convTable", nullptr, sizeof(O), &O::describe);
    dbTableDesc newTable("convTable", nullptr, sizeof(N), &N::describe);
    std::vector<uint8_t> rec = packed(oldTable, &old);
    Converted<N> out;
    // Must come before the two conversion calls: it sets prevType, prevOffset and prevSize in
    // newTable's fields, and these tell the converter where to read in the old record.
    out.compatible = dbMatchStoredLayout(newTable, storedLayout(oldTable));
    uint32_t size = dbConvertedSize(newTable.topFields, rec.data(), uint32_t(rec.size()), newTable.fixedSize);
    // Filled with a non-zero pattern, so a byte the converter should have zeroed but skipped shows
    // up as 0xEE. On a zeroed buffer the checks for empty and added fields could pass by luck.
    out.record.assign(size, 0xEE);
    uint32_t end = dbConvert(newTable.topFields, out.record.data(), rec.data(), uint32_t(rec.size()),
                             newTable.fixedSize);
    // Sizing and writing are separate passes over the same fields; if they disagreed, the write
    // would run past the buffer or leave a gap at its end.
    EXPECT_EQ(end, size);
    // dbConvert leaves the header alone, so these four bytes still hold the fill pattern and need
    // the real size before unpack.
    dbPutU32(out.record.data(), size);
    EXPECT_TRUE(newTable.unpack(&out.object, out.record.data(), size));
    return out;
}

// Converts one value and returns it by value. The converted record dies on return, so To must not
// be a type that points into it; the tests for strings call convert directly and compare while the
// temporary is still alive.
template <class From, class To>
To scalar(From x) {
    Box<From> old{};
    old.before = 77;
    old.v = x;
    auto c = convert<Box<From>, Box<To>>(old);
    EXPECT_EQ(c.object.before, 77);
    return c.object.v;
}

TEST(RecordConversion, ScalarTypePairs) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // to bool
    EXPECT_EQ((scalar<int32_t, bool>(7)), true);
    EXPECT_EQ((scalar<int64_t, bool>(int64_t(1) << 40)), true);  // high bytes count, not just the low ones
    EXPECT_EQ((scalar<int32_t, bool>(0)), false);
    // NaN compares unequal to zero, so it counts as true.
    EXPECT_EQ((scalar<double, bool>(nan)), true);
    EXPECT_EQ((scalar<float, bool>(0.0f)), false);
    EXPECT_EQ((scalar<float, bool>(-0.5f)), true);
    // Text is never parsed: a string turned into a bool, an integer or a real gives false or zero
    // whatever it says, as the "12" and "1.5" cases below also show.
    EXPECT_EQ((scalar<const char*, bool>("x")), false);
    // to narrower and wider integers
    EXPECT_EQ((scalar<bool, int32_t>(true)), 1);
    EXPECT_EQ((scalar<int8_t, int32_t>(-5)), -5);
    EXPECT_EQ((scalar<int16_t, int64_t>(-300)), -300);
    // Only the low 32 bits are kept: 2^32 + 5 leaves 5. Likewise 300 is 256 + 44, so its low byte
    // gives 44 in the next case.
    EXPECT_EQ((scalar<int64_t, int32_t>((int64_t(1) << 32) + 5)), 5);
    EXPECT_EQ((scalar<int32_t, int8_t>(300)), 44);
    EXPECT_EQ((scalar<int32_t, int16_t>(-1)), -1);
    // from reals: toward zero, out of range gives the most negative value, then cut
    EXPECT_EQ((scalar<double, int32_t>(-3.7)), -3);
    EXPECT_EQ((scalar<float, int32_t>(2.9f)), 2);
    EXPECT_EQ((scalar<double, int32_t>(1e20)), std::numeric_limits<int32_t>::min());
    EXPECT_EQ((scalar<double, int32_t>(nan)), std::numeric_limits<int32_t>::min());
    EXPECT_EQ((scalar<double, int16_t>(1e20)), 0);  // 0x80000000 cut to 16 bits
    // The real is first cut to the 32-bit integer -129, which is 0xFFFFFF7F; its low byte 0x7F is
    // 127.
    EXPECT_EQ((scalar<double, int8_t>(-129.5)), 127);  // -129 cut to its low byte
    // 3e9 is above the int32_t maximum of 2147483647, so this fails if the value passes through 32
    // bits on its way to int64_t.
    EXPECT_EQ((scalar<double, int64_t>(3e9)), 3000000000);
    EXPECT_EQ((scalar<double, int64_t>(1e30)), std::numeric_limits<int64_t>::min());
    EXPECT_EQ((scalar<const char*, int32_t>("12")), 0);
    // to reals
    EXPECT_EQ((scalar<bool, float>(true)), 1.0f);
    EXPECT_EQ((scalar<int32_t, float>(-2)), -2.0f);
    // A double has 53 bits of precision, so 2^53 converts without rounding.
    EXPECT_EQ((scalar<int64_t, double>(int64_t(1) << 53)), 9007199254740992.0);
    EXPECT_EQ((scalar<double, float>(0.1)), 0.1f);
    EXPECT_EQ((scalar<float, double>(0.25f)), 0.25);
    EXPECT_EQ((scalar<const char*, double>("1.5")), 0.0);
}

TEST(RecordConversion, StringsReferencesRawAndRectangles) {
    EXPECT_STREQ((convert<Box<const char*>, Box<const char*>>({1, "hello"}).object.v), "hello");
    // A number does not become its text. The result is an empty string and not null, which
    // EXPECT_STREQ would tell apart.
    EXPECT_STREQ((convert<Box<int32_t>, Box<const char*>>({1, 5}).object.v), "");
    EXPECT_STREQ((convert<Box<const char*>, Box<const char*>>({1, ""}).object.v), "");

    struct RawSmall {
        int32_t before;
        unsigned char v[4];
        static dbFieldDesc* describe() {
            return dbDescribe<RawSmall>().field("before", &RawSmall::before).field("v", &RawSmall::v);
        }
    };
    struct RawBig {
        int32_t before;
        unsigned char v[8];
        static dbFieldDesc* describe() {
            return dbDescribe<RawBig>().field("before", &RawBig::before).field("v", &RawBig::v);
        }
    };
    RawSmall small{1, {1, 2, 3, 4}};
    // Raw bytes are copied from the front. The four bytes the old field did not have must be set
    // to zero, over the 0xEE fill; going the other way, the tail is cut off.
    auto grown = convert<RawSmall, RawBig>(small);
    const unsigned char wantGrown[8] = {1, 2, 3, 4, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(grown.object.v, wantGrown, 8), 0);
    RawBig big{1, {9, 8, 7, 6, 5, 4, 3, 2}};
    auto shrunk = convert<RawBig, RawSmall>(big);
    EXPECT_EQ(std::memcmp(shrunk.object.v, big.v, 4), 0);
    // A raw field that changed size is a layout change even with equal offsets.
    EXPECT_FALSE(shrunk.compatible);

    dbRectangle r{{-1, 2, 30, 40}};
    EXPECT_EQ((convert<Box<dbRectangle>, Box<dbRectangle>>({1, r}).object.v), r);
    // Only a rectangle converts to a rectangle; the 99 is dropped and the default rectangle
    // results.
    EXPECT_EQ((convert<Box<int64_t>, Box<dbRectangle>>({1, 99}).object.v), dbRectangle{});
}

// Lives for the whole run, unlike the descriptors local to a test, so it is on the module-wide
// list at each open below and each of those databases has a table for it.
dbTableDesc refTarget("convRefTarget", nullptr, sizeof(Box<int32_t>), &Box<int32_t>::describe);

struct WithRef {
    int32_t before;
    oid v;
    static dbFieldDesc* describe() {
        return dbDescribe<WithRef>().field("before", &WithRef::before).ref("v", &WithRef::v, &refTarget);
    }
};

// An oid survives only from reference to reference. An integer that happens to hold 4321 must not
// turn into a reference to some record, so it becomes 0, and a reference read as an integer
// becomes 0 too.
TEST(RecordConversion, ReferencesKeepOnlyReferences) {
    EXPECT_EQ((convert<WithRef, WithRef>({1, 4321}).object.v), 4321u);
    EXPECT_EQ((convert<Box<int32_t>, WithRef>({1, 4321}).object.v), 0u);
    EXPECT_EQ((convert<WithRef, Box<int32_t>>({1, 4321}).object.v), 0);
}

struct Inner {
    int16_t a;
    const char* s;
    static dbFieldDesc* describe() { return dbDescribe<Inner>().field("a", &Inner::a).field("s", &Inner::s); }
};
// Inner with its fields swapped, a widened from two to eight bytes and one field added. The
// element size differs from Inner's, so an array of them cannot be copied as a block: each element
// has to be converted on its own.
struct InnerWide {
    const char* s;
    int64_t a;
    int32_t added;
    static dbFieldDesc* describe() {
        return dbDescribe<InnerWide>().field("s", &InnerWide::s).field("a", &InnerWide::a).field("added",
                                                                                                 &InnerWide::added);
    }
};

// Version 1 and 2 of one class: fields reordered, one widened, one added,
// one removed, an array of strings and an array of structures whose elements
// change layout.
struct V1 {
    int32_t count;
    const char* name;
    dbArray<const char*> tags;
    int32_t gone;
    dbArray<Inner> items;
    Inner one;
    static dbFieldDesc* describe() {
        return dbDescribe<V1>()
            .field("count", &V1::count)
            .field("name", &V1::name)
            .field("tags", &V1::tags)
            .field("gone", &V1::gone)
            .field("items", &V1::items)
            .field("one", &V1::one);
    }
};
struct V2 {
    dbArray<InnerWide> items;
    const char* name;
    int64_t count;
    const char* fresh;
    dbArray<const char*> tags;
    dbArray<int32_t> newArray;
    InnerWide one;
    static dbFieldDesc* describe() {
        return dbDescribe<V2>()
            .field("items", &V2::items)
            .field("name", &V2::name)
            .field("count", &V2::count)
            .field("fresh", &V2::fresh)
            .field("tags", &V2::tags)
            .field("newArray", &V2::newArray)
            .field("one", &V2::one);
    }
};

TEST(RecordConversion, FieldsAddedRemovedReorderedAndNested) {
    V1 old{};
    old.count = -42;
    old.name = "a name";
    // The empty string in the middle checks that an element without text does not shift the ones
    // after it.
    old.tags = {"x", "", "third tag"};
    old.gone = 5;
    old.items = {Inner{7, "seven"}, Inner{-8, ""}};
    old.one = Inner{3, "one's"};
    auto c = convert<V1, V2>(old);
    EXPECT_FALSE(c.compatible);
    const V2& v = c.object;
    EXPECT_EQ(v.count, -42);
    EXPECT_STREQ(v.name, "a name");
    EXPECT_STREQ(v.fresh, "");
    ASSERT_EQ(v.tags.size(), 3u);
    EXPECT_STREQ(v.tags[0], "x");
    EXPECT_STREQ(v.tags[1], "");
    EXPECT_STREQ(v.tags[2], "third tag");
    // newArray has no stored counterpart, so its prevType is ftUnknown and it must come out empty.
    EXPECT_EQ(v.newArray.size(), 0u);
    ASSERT_EQ(v.items.size(), 2u);
    EXPECT_EQ(v.items[0].a, 7);
    EXPECT_STREQ(v.items[0].s, "seven");
    // Added fields are zeroed inside array elements as well, not only at the top level.
    EXPECT_EQ(v.items[0].added, 0);
    EXPECT_EQ(v.items[1].a, -8);
    EXPECT_STREQ(v.items[1].s, "");
    EXPECT_EQ(v.one.a, 3);
    EXPECT_STREQ(v.one.s, "one's");
    EXPECT_EQ(v.one.added, 0);
}

TEST(RecordConversion, SameLayoutIsCompatible) {
    V1 old{};
    old.name = "n";
    // An open would skip conversion for a compatible layout; here it runs all the same and must
    // reproduce the record.
    auto c = convert<V1, V1>(old);
    EXPECT_TRUE(c.compatible);
    EXPECT_STREQ(c.object.name, "n");
}

TEST(RecordConversion, DamagedOldRecordIsRefusedNotRead) {
    dbTableDesc t("convDamaged", nullptr, sizeof(Box<const char*>), &Box<const char*>::describe);
    Box<const char*> b{1, "text"};
    std::vector<uint8_t> rec = packed(t, &b);
    // Matching the table with its own layout fills in the prev fields the converter reads. Old and
    // new offsets are then equal, which is why storedOffset below finds the string's slot in the
    // old record.
    dbMatchStoredLayout(t, storedLayout(t));
    const dbFieldDesc* v = t.topFields->next;
    std::vector<uint8_t> out(rec.size() + 64);
    // A string size beyond the record, then an offset far outside it.
    std::vector<uint8_t> bad = rec;
    // The string's slot holds its size first and its offset four bytes later; each is damaged in
    // turn, in a fresh copy of the good record.
    dbPutU32(bad.data() + v->storedOffset, 1u << 30);
    EXPECT_THROW(dbConvertedSize(t.topFields, bad.data(), uint32_t(bad.size()), t.fixedSize), dbException);
    bad = rec;
    dbPutU32(bad.data() + v->storedOffset + 4, 1u << 30);
    EXPECT_THROW(dbConvertedSize(t.topFields, bad.data(), uint32_t(bad.size()), t.fixedSize), dbException);
    // dbConvert has to check the bounds itself and may not rely on the sizing pass having refused
    // the record first.
    EXPECT_THROW(dbConvert(t.topFields, out.data(), bad.data(), uint32_t(bad.size()), t.fixedSize), dbException);
}

}  // namespace

// --- The schema check on database files -------------------------------------

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>

#include "engine/records/cursor.h"
#include "engine/records/recordops.h"
#include "engine/records/recordops_test_model.h"

namespace {

using records_test::modelOps;
using records_test::TestDb;

// Reads in binary mode, so no byte is translated and the before and after comparisons cover the
// exact content of the file.
std::vector<uint8_t> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Needs a bound table, since descRow is 0 otherwise. The parsed row holds its own strings, so it
// stays valid after the read view is gone.
dbStoredTable storedRowOf(dbDatabase& db, const dbTableDesc& t) {
    dbReadView r;
    db.rowForRead(t.descRow, r);
    return dbParseTableRow(r.get(), r.size());
}

// Returns null when no field has that name. The pointer leads into s, so a temporary row may be
// used only within the same expression.
const dbStoredField* storedField(const dbStoredTable& s, const std::string& name) {
    for (const dbStoredField& f : s.fields) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

struct EvoV1 {
    int32_t a;
    const char* name;
    int32_t gone;
    int16_t small;
    double ratio;
    static dbFieldDesc* describe() {
        return dbDescribe<EvoV1>()
            .field("a", &EvoV1::a, ixOrdered)
            .field("name", &EvoV1::name, ixOrdered)
            .field("gone", &EvoV1::gone)
            .field("small", &EvoV1::small, ixOrdered)
            .field("ratio", &EvoV1::ratio);
    }
};
// Reordered; a widened (index rebuilt), small retyped and unindexed (index
// dropped), gone removed, added new and indexed, ratio turned into an integer.
struct EvoV2 {
    const char* name;
    int64_t a;
    int32_t added;
    int32_t small;
    int32_t ratio;
    static dbFieldDesc* describe() {
        return dbDescribe<EvoV2>()
            .field("name", &EvoV2::name, ixOrdered)
            .field("a", &EvoV2::a, ixOrdered)
            .field("added", &EvoV2::added, ixOrdered)
            .field("small", &EvoV2::small)
            .field("ratio", &EvoV2::ratio);
    }
};

TEST(SchemaCheck, ChangedClassConvertsRecordsAndRebuildsIndices) {
    // Held in an optional so it can be destroyed before v2 takes the same table name. It has to
    // exist before TestDb, because the database is opened there and binds the descriptors it finds
    // on the list.
    std::optional<dbTableDesc> v1(std::in_place, "h7Evo", nullptr, sizeof(EvoV1), &EvoV1::describe);
    TestDb t;
    std::vector<oid> ids;
    for (int i = 0; i < 30; i++) {
        std::string name = "name" + std::to_string(i);
        EvoV1 r{i - 10, name.c_str(), i * 7, int16_t(-i), i + 0.75};
        ids.push_back(dbInsertRecord(t.db(), *v1, &r));
    }
    ASSERT_TRUE(t.db().commit());
    // The tree ids are taken while the table is still bound; close unbinds it and the descriptor
    // is then destroyed.
    const oid nameTree = v1->findColumn("name")->treeIndex;
    const oid aTree = v1->findColumn("a")->treeIndex;
    const oid smallTree = v1->findColumn("small")->treeIndex;
    ASSERT_NE(nameTree, 0u);
    t.close();
    v1.reset();

    dbTableDesc v2("h7Evo", nullptr, sizeof(EvoV2), &EvoV2::describe);
    // Cleared right before the open, so the drops compared below are those of the schema check
    // alone.
    modelOps().clearCalls();
    ASSERT_TRUE(t.open());
    dbDatabase& db = t.db();
    EXPECT_EQ(v2.nRows, 30u);
    // The name field moved within the record, but an index depends on the key type and the record
    // ids, and neither changed. The keys of a went from four to eight bytes, so its tree had to be
    // replaced.
    EXPECT_EQ(v2.findColumn("name")->treeIndex, nameTree);  // same type: the tree is kept
    EXPECT_NE(v2.findColumn("a")->treeIndex, 0u);
    EXPECT_EQ(v2.findColumn("small")->treeIndex, 0u);
    EXPECT_NE(v2.findColumn("added")->treeIndex, 0u);
    std::vector<oid> dropped = modelOps().dropped;  // a's and small's old trees
    // Both lists are sorted because the order in which trees are dropped is not part of the
    // contract.
    std::sort(dropped.begin(), dropped.end());
    std::vector<oid> wantDropped{aTree, smallTree};
    std::sort(wantDropped.begin(), wantDropped.end());
    EXPECT_EQ(dropped, wantDropped);
    EXPECT_EQ(modelOps().check(db, v2), "");

    // Reads the row back from the database, to show that the new layout and tree ids were stored
    // and not just set in the descriptor.
    const dbStoredTable row = storedRowOf(db, v2);
    EXPECT_EQ(row.fixedSize, v2.fixedSize);
    EXPECT_EQ(storedField(row, "a")->type, uint32_t(ftInt8));
    EXPECT_EQ(storedField(row, "a")->bTree, v2.findColumn("a")->treeIndex);
    EXPECT_EQ(storedField(row, "small")->bTree, 0u);
    EXPECT_EQ(storedField(row, "gone"), nullptr);

    dbRecordCursor<EvoV2> c(&v2);
    ASSERT_EQ(c.selectAll(), 30u);
    int i = 0;
    for (EvoV2* r = c.first(); r != nullptr; r = c.next(), i++) {
        // Conversion must keep each record's id and its place in the table's order, as references
        // and the kept name index go by id.
        EXPECT_EQ(c.currentId(), ids[i]);
        EXPECT_EQ(r->a, i - 10);
        EXPECT_EQ(std::string(r->name), "name" + std::to_string(i));
        EXPECT_EQ(r->added, 0);
        EXPECT_EQ(r->small, -i);
        EXPECT_EQ(r->ratio, i);  // i + 0.75 truncated
    }
    EXPECT_EQ(i, 30);
    // New records and updates maintain the new set of indices.
    EvoV2 n{"fresh", 1, 2, 3, 4};
    oid x = dbInsertRecord(db, v2, &n);
    // Changes only the key of the newly created index, so the update has to move one entry there
    // and leave the other trees consistent.
    n.added = 5;
    dbUpdateRecord(db, x, v2, &n);
    EXPECT_EQ(modelOps().check(db, v2), "");
    ASSERT_TRUE(db.commit());
    EXPECT_EQ(db.checkAllocation(), "");
    t.close();
}

struct FlagV1 {
    int32_t k;
    int32_t m;
    static dbFieldDesc* describe() { return dbDescribe<FlagV1>().field("k", &FlagV1::k).field("m", &FlagV1::m, ixOrdered); }
};
// Has the same fields and types as FlagV1; only the index flag moves from m to k. The stored
// layout stays compatible, so no record is converted and the index changes are tested by
// themselves.
struct FlagV2 {
    int32_t k;
    int32_t m;
    static dbFieldDesc* describe() { return dbDescribe<FlagV2>().field("k", &FlagV2::k, ixOrdered).field("m", &FlagV2::m); }
};

TEST(SchemaCheck, IndexFlagAddedCreatesAndFillsRemovedKeepsMaintained) {
    std::optional<dbTableDesc> v1(std::in_place, "h7Flag", nullptr, sizeof(FlagV1), &FlagV1::describe);
    TestDb t;
    for (int i = 0; i < 12; i++) {
        FlagV1 r{i, 100 - i};
        dbInsertRecord(t.db(), *v1, &r);
    }
    ASSERT_TRUE(t.db().commit());
    const oid mTree = v1->findColumn("m")->treeIndex;
    t.close();
    v1.reset();

    dbTableDesc v2("h7Flag", nullptr, sizeof(FlagV2), &FlagV2::describe);
    ASSERT_TRUE(t.open());
    dbDatabase& db = t.db();
    const dbFieldDesc* k = v2.findColumn("k");
    const dbFieldDesc* m = v2.findColumn("m");
    EXPECT_NE(k->treeIndex, 0u);
    EXPECT_EQ(modelOps().trees[k->treeIndex].size(), 12u);  // filled from the records
    EXPECT_EQ(m->treeIndex, mTree);                           // the layout did not change: kept
    // FlagV2 does not ask for this index. The flag is set in the descriptor because the stored
    // tree was kept, and without it later inserts and updates would pass the tree by and leave it
    // stale.
    EXPECT_TRUE(m->indexFlags & ixOrdered);
    // The insert touches both trees, and the update from 51 to 7 then moves a key in the kept one.
    FlagV2 r{50, 51};
    oid x = dbInsertRecord(db, v2, &r);
    r.m = 7;
    dbUpdateRecord(db, x, v2, &r);
    EXPECT_EQ(modelOps().check(db, v2), "");  // both indices maintained
    EXPECT_EQ(storedField(storedRowOf(db, v2), "k")->bTree, k->treeIndex);
    ASSERT_TRUE(db.commit());
    t.close();
}

TEST(SchemaCheck, UnchangedClassesLeaveTheFileByteIdentical) {
    TestDb t;
    Box<int32_t> b{1, 2};
    dbTableDesc* table = dbFindBoundTable(t.db(), "convRefTarget");
    ASSERT_NE(table, nullptr);
    dbInsertRecord(t.db(), *table, &b);
    ASSERT_TRUE(t.db().commit());
    t.close();
    // Read after close, when the database has finished writing, to have a settled state to compare
    // with.
    const std::vector<uint8_t> before = fileBytes(t.path());
    ASSERT_TRUE(t.open());
    // Rows are in the order of the descriptors: each is found at the first look.
    EXPECT_EQ(dbLastSchemaLoadStats().rowsLooked, dbLastSchemaLoadStats().tables);
    t.close();
    EXPECT_TRUE(fileBytes(t.path()) == before);
    ASSERT_TRUE(t.open(dbDatabase::dbReadOnly));
    t.close();
    EXPECT_TRUE(fileBytes(t.path()) == before);
}

TEST(SchemaCheck, NewFileGetsOneRowPerTableInListOrder) {
    // Done before TestDb opens, so the create calls counted at the end come from this one open.
    modelOps().reset();
    TestDb t;
    dbDatabase& db = t.db();
    std::vector<std::string> rows;
    dbReadView meta;
    db.rowForRead(dbMetatableOid, meta);
    // Follows the chain of Metatable rows from firstRow through each record's nextOffset until 0.
    // The next id is read while the view of the current row is still held.
    for (oid x = dbGetU32(meta.get() + dbMetaRow::firstRow); x != 0;) {
        dbReadView r;
        db.rowForRead(x, r);
        rows.push_back(dbParseTableRow(r.get(), r.size()).name);
        x = dbGetU32(r.get() + dbRecordHeader::nextOffset);
    }
    std::vector<std::string> want;
    size_t indexed = 0;
    for (dbTableDesc* d = dbTableDesc::staticList(); d != nullptr; d = d->nextStatic) {
        want.push_back(d->name);
        // Counts the indexed fields of each listed table; a new file must have exactly one create
        // call for each of them.
        for (dbFieldDesc* f = d->indexedList; f != nullptr; f = f->indexedNext) indexed++;
    }
    EXPECT_EQ(rows, want);
    EXPECT_EQ(modelOps().calls("create"), indexed);
}

TEST(SchemaCheck, ReadOnlyOpenRefusesNewAndChangedTables) {
    TestDb t;
    t.close();
    const std::vector<uint8_t> before = fileBytes(t.path());
    {
        // Scoped to this block so that it is off the list before the second read-only open, which
        // then meets only tables the file already has and succeeds.
        dbTableDesc fresh("h7BrandNew", nullptr, sizeof(FlagV1), &FlagV1::describe);
        EXPECT_FALSE(t.open(dbDatabase::dbReadOnly, true));
        EXPECT_EQ(t.db().lastErrorText(), "New table definition can not be added to read only database\n");
        // A refused open must leave the descriptor unbound, or a later open would find it tied to
        // this database.
        EXPECT_EQ(fresh.database, nullptr);
        EXPECT_EQ(fresh.descRow, 0u);
    }
    EXPECT_TRUE(fileBytes(t.path()) == before);
    ASSERT_TRUE(t.open(dbDatabase::dbReadOnly));
    t.close();
}

TEST(SchemaCheck, CloneEachDatabaseGetsItsOwnBoundCopy) {
    dbTableDesc shared("h7Shared", dbTableDesc::cloneEachDatabase(), sizeof(FlagV1), &FlagV1::describe);
    TestDb t;
    dbTableDesc* mine = dbFindBoundTable(t.db(), "h7Shared");
    ASSERT_NE(mine, nullptr);
    EXPECT_NE(mine, &shared);
    EXPECT_EQ(mine->clonedFrom, &shared);
    // The shared descriptor keeps its marker instead of being bound, so each further database can
    // make its own clone from it.
    EXPECT_EQ(shared.database, dbTableDesc::cloneEachDatabase());
    FlagV1 r{1, 2};
    dbInsertRecord(t.db(), *mine, &r);
    dbRecordCursor<FlagV1> c(&shared);
    c.database = &t.db();  // a cloned table names no database of its own
    EXPECT_EQ(c.selectAll(), 1u);
    // The cursor was built on the shared descriptor; selecting swaps in the clone that belongs to
    // its database.
    EXPECT_EQ(c.table, mine);
    EXPECT_EQ(c->m, 2);
    ASSERT_TRUE(t.db().commit());
    t.close();
    // The clone was destroyed by the close, so mine may no longer be used; the check looks the
    // table up by name instead.
    EXPECT_EQ(dbFindBoundTable(t.db(), "h7Shared"), nullptr);
}

// One field per row of the conversion table, each given a new type.
struct RowsV1 {
    int32_t toBool;
    double toInt2;
    int16_t toInt8;
    int32_t toReal4;
    const char* toString;
    oid toRef;
    dbArray<int32_t> toArray;
    Inner toStruct;
    unsigned char toRaw[4];
    dbRectangle toRect;
    const char* strToInt;
    static dbFieldDesc* describe() {
        return dbDescribe<RowsV1>()
            .field("toBool", &RowsV1::toBool)
            .field("toInt2", &RowsV1::toInt2)
            .field("toInt8", &RowsV1::toInt8)
            .field("toReal4", &RowsV1::toReal4)
            .field("toString", &RowsV1::toString)
            .ref("toRef", &RowsV1::toRef, &refTarget)
            .field("toArray", &RowsV1::toArray)
            .field("toStruct", &RowsV1::toStruct)
            .field("toRaw", &RowsV1::toRaw)
            .field("toRect", &RowsV1::toRect)
            .field("strToInt", &RowsV1::strToInt);
    }
};
// Has the same names as RowsV1, by which the fields are matched. Here toString, toRef and toRect
// keep their type and must carry their values over while the fields around them change size.
struct RowsV2 {
    bool toBool;
    int16_t toInt2;
    int64_t toInt8;
    float toReal4;
    const char* toString;
    oid toRef;
    dbArray<int64_t> toArray;
    InnerWide toStruct;
    unsigned char toRaw[6];
    dbRectangle toRect;
    int32_t strToInt;
    static dbFieldDesc* describe() {
        return dbDescribe<RowsV2>()
            .field("toBool", &RowsV2::toBool)
            .field("toInt2", &RowsV2::toInt2)
            .field("toInt8", &RowsV2::toInt8)
            .field("toReal4", &RowsV2::toReal4)
            .field("toString", &RowsV2::toString)
            .ref("toRef", &RowsV2::toRef, &refTarget)
            .field("toArray", &RowsV2::toArray)
            .field("toStruct", &RowsV2::toStruct)
            .field("toRaw", &RowsV2::toRaw)
            .field("toRect", &RowsV2::toRect)
            .field("strToInt", &RowsV2::strToInt);
    }
};

TEST(SchemaCheck, EveryConversionRowOnAFile) {
    std::optional<dbTableDesc> v1(std::in_place, "h7Rows", nullptr, sizeof(RowsV1), &RowsV1::describe);
    TestDb t;
    RowsV1 r{};
    r.toBool = 9;
    r.toInt2 = -2.5;
    r.toInt8 = -3;
    r.toReal4 = 7;
    r.toString = "kept";
    // The test inserts no target record for this id: conversion copies the number and does not
    // follow it.
    r.toRef = 1234;
    r.toArray = {1, -2, 3};
    r.toStruct = Inner{5, "inner"};
    std::memcpy(r.toRaw, "abcd", 4);
    r.toRect = dbRectangle{{1, 2, 3, 4}};
    r.strToInt = "17";
    oid x = dbInsertRecord(t.db(), *v1, &r);
    ASSERT_TRUE(t.db().commit());
    t.close();
    v1.reset();

    dbTableDesc v2("h7Rows", nullptr, sizeof(RowsV2), &RowsV2::describe);
    ASSERT_TRUE(t.open());
    {
        dbRecordCursor<RowsV2> c(&v2);
        // Uses the id from before the conversion, which must still lead to the record.
        c.at(x);
        ASSERT_NE(c.current(), nullptr);
        EXPECT_EQ(c->toBool, true);
        // -2.5 is cut toward zero, giving -2 and not -3.
        EXPECT_EQ(c->toInt2, -2);
        EXPECT_EQ(c->toInt8, -3);
        EXPECT_EQ(c->toReal4, 7.0f);
        EXPECT_STREQ(c->toString, "kept");
        EXPECT_EQ(c->toRef, 1234u);
        EXPECT_EQ(std::vector<int64_t>(c->toArray.begin(), c->toArray.end()), (std::vector<int64_t>{1, -2, 3}));
        EXPECT_EQ(c->toStruct.a, 5);
        EXPECT_STREQ(c->toStruct.s, "inner");
        EXPECT_EQ(c->toStruct.added, 0);
        EXPECT_EQ(std::memcmp(c->toRaw, "abcd\0\0", 6), 0);
        EXPECT_EQ(c->toRect, (dbRectangle{{1, 2, 3, 4}}));
        EXPECT_EQ(c->strToInt, 0);
    }
    // Reopening with the same class converts nothing more.
    ASSERT_TRUE(t.db().commit());
    t.close();
    const std::vector<uint8_t> before = fileBytes(t.path());
    ASSERT_TRUE(t.open());
    t.close();
    EXPECT_TRUE(fileBytes(t.path()) == before);
}

}  // namespace
