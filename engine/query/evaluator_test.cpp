// Evaluator tests: one table of conditions over one stored record, with the
// value each must give or the error it must raise; string keys; records that
// cross a page; nothing stays pinned after an error.
#include "engine/query/evaluator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "engine/query/execution_test_support.h"
#include "engine/records/describe.h"

namespace {

using execution_test::TestDatabase;
using execution_test::TextQuery;

// Target record of the reference fields in EvTrack. Conditions reach it through an oid, as in
// Album.Name or Albums[1].Name.
struct EvAlbum {
    const char* Name;
    int32_t Year;
    static dbFieldDesc* describe() {
        return dbDescribe<EvAlbum>().field("Name", &EvAlbum::Name).field("Year", &EvAlbum::Year);
    }
};
// Defined ahead of EvTrack because EvTrack::describe passes this descriptor's address to ref() as
// the target table.
dbTableDesc evAlbumTable("EvAlbum", nullptr, sizeof(EvAlbum), &EvAlbum::describe);

// Has a field for each kind of operand the conditions need: integers of several widths, reals,
// strings, references, arrays, rectangles and raw bytes. Conditions find a field by the string
// given in describe, so renaming one there means changing the case texts too.
struct EvTrack {
    const char* Name;
    int32_t Year;
    double Score;
    float Ratio;
    bool Flag;
    int8_t Small;
    // Holds the smallest 64-bit integer, whose negation does not fit in 64 bits and wraps back to
    // the same value. That is why the cases expect -Big, abs(Big) and Big / -1 to equal Big, while
    // Big - 1 wraps to the largest positive value.
    int64_t Big;
    oid Album;
    // Stays 0, the null reference: testing it with "is null" holds, while reading a field through
    // it must raise errNullReference.
    oid NoAlbum;
    dbArray<const char*> Tags;
    dbArray<int32_t> Nums;
    // SetUp leaves this array without elements, so a search in it finds nothing and an EXISTS over
    // it ends without a match.
    dbArray<int32_t> Empty;
    dbArray<oid> Albums;
    dbRectangle Box;
    dbRectangle Box2;
    const char* Long;
    // Compared as raw bytes with Digest2. The two differ in their last byte alone, 4 against 5, so
    // a comparison that stopped early would call them equal.
    unsigned char Digest[4];
    unsigned char Digest2[4];
    static dbFieldDesc* describe() {
        return dbDescribe<EvTrack>()
            .field("Name", &EvTrack::Name)
            .field("Year", &EvTrack::Year)
            .field("Score", &EvTrack::Score)
            .field("Ratio", &EvTrack::Ratio)
            .field("Flag", &EvTrack::Flag)
            .field("Small", &EvTrack::Small)
            .field("Big", &EvTrack::Big)
            .ref("Album", &EvTrack::Album, &evAlbumTable)
            .ref("NoAlbum", &EvTrack::NoAlbum, &evAlbumTable)
            .field("Tags", &EvTrack::Tags)
            .field("Nums", &EvTrack::Nums)
            .field("Empty", &EvTrack::Empty)
            .ref("Albums", &EvTrack::Albums, &evAlbumTable)
            .field("Box", &EvTrack::Box)
            .field("Box2", &EvTrack::Box2)
            .field("Long", &EvTrack::Long)
            .field("Digest", &EvTrack::Digest)
            .field("Digest2", &EvTrack::Digest2);
    }
};
dbTableDesc evTrackTable("EvTrack", nullptr, sizeof(EvTrack), &EvTrack::describe);

class Evaluator : public ::testing::Test {
protected:
    // The albums go in first because the track stores their oids. Just one track is inserted,
    // which is what makes current, first and last the same record in the cases.
    void SetUp() override {
        dbDatabase& db = *t.db;
        EvAlbum blue{"Blue", 1971}, red{"Red", 1985};
        blueId = dbInsertRecord(db, *bound(evAlbumTable), &blue);
        redId = dbInsertRecord(db, *bound(evAlbumTable), &red);
        EvTrack r{};
        r.Name = "abc";
        r.Year = 1990;
        r.Score = 2.75;
        // 0.5 is exact in both float and double, so the stored value still equals the literal 0.5
        // after widening. A value such as 0.1 would not.
        r.Ratio = 0.5f;
        r.Flag = true;
        r.Small = -3;
        r.Big = std::numeric_limits<int64_t>::min();
        r.Album = blueId;
        r.NoAlbum = 0;
        r.Tags = {"rock", "pop"};
        // The EXISTS cases depend on these numbers. Both loops may take the same index, so 5 + 5
        // gives the sum 10, while no pair adds up to 11. The 2 sits at index 1, the position of
        // 'pop' in Tags, so one index satisfies both tests.
        r.Nums = {1, 2, 5};
        // The order matters: Albums[1] must be Red, and index 5 must lie beyond the two elements.
        r.Albums = {blueId, redId};
        // Corners (0, 0) and (10, 10): the area is 10 * 10 = 100 and the coordinate at index 2 is
        // 10. Four coordinates make index 4 the first one out of range.
        r.Box = {{0, 0, 10, 10}};
        r.Box2 = {{10, 0, 20, 5}};  // shares the edge x = 10
        // 600 + 6 + 600 = 1,206 characters, a length the scratch area test below counts on. The
        // search word is surrounded by x and y, so 'xneedley' is found across both borders.
        longText = std::string(600, 'x') + "needle" + std::string(600, 'y');
        r.Long = longText.c_str();
        const unsigned char digest[4] = {1, 2, 3, 4}, digest2[4] = {1, 2, 3, 5};
        std::memcpy(r.Digest, digest, 4);
        std::memcpy(r.Digest2, digest2, 4);
        trackId = dbInsertRecord(db, *bound(evTrackTable), &r);
    }

    // Returns the address of its argument unchanged, the same pointer the tests get by writing
    // &evTrackTable.
    dbTableDesc* bound(dbTableDesc& t0) { return &t0; }

    // Tells three outcomes apart: a value (ok, code 0), an error during evaluation (code of the
    // exception) and a condition that did not compile (code -1). In both failures value is false,
    // so a false value alone does not show that the condition was evaluated.
    struct Result {
        bool ok;
        bool value;
        int code;
        std::string text;
    };
    // Compiles the condition against the track table and evaluates it for the one stored track.
    // Exceptions of type dbException are turned into a Result, so a caller can run many conditions
    // in a row.
    Result run(const std::string& condition) {
        TextQuery q(condition);
        dbQueryCompiler compiler(t.db.get());
        // Without this, the text of an earlier failure could be taken for that of the present
        // condition.
        t.db->clearLastError();
        if (!compiler.compile(&evTrackTable, q.query)) return {false, false, -1, t.db->lastErrorText()};
        try {
            bool v = dbQueryEvaluator::test(*t.db, q.query.compiledRoot, trackId, &evTrackTable);
            return {true, v, 0, ""};
        } catch (const dbException& e) {
            // The evaluator reports an error to the database before it throws, so the message is
            // already there to be read when the exception arrives.
            return {false, false, e.getErrCode(), t.db->lastErrorText()};
        }
    }

    // Google Test builds a new fixture object for each test, so every test starts with its own
    // database and with the records SetUp inserts.
    TestDatabase t;
    std::string longText;
    oid blueId = 0, redId = 0, trackId = 0;
};

// One condition and its expected outcome. For an error row the value member is not looked at, and
// the text must match exactly, including the newline at its end.
struct Case {
    const char* condition;
    int code;          // 0: evaluates to value; else the error code raised
    bool value;
    const char* text;  // the handler's text for errors
};

// clang-format off
const Case cases[] = {
    // LIKE, with and without ESCAPE
    {"'abc' like 'a%'", 0, true, ""},
    {"'abc' like '%c'", 0, true, ""},
    {"'abc' like 'a_c'", 0, true, ""},
    {"'abc' like 'A%'", 0, false, ""},
    {"'abc' like 'ab'", 0, false, ""},
    {"'abcbc' like '%bc'", 0, true, ""},
    {"'abcbd' like 'a%b_'", 0, true, ""},
    {"'ab' like 'a%%'", 0, true, ""},
    {"'' like '%'", 0, true, ""},
    {"'a%c' like 'a\\%c' escape '\\'", 0, true, ""},
    {"'abc' like 'a\\%c' escape '\\'", 0, false, ""},
    {"'a_c' like 'a\\_c' escape '\\'", 0, true, ""},
    {"'abc' like 'a\\_c' escape '\\'", 0, false, ""},
    {"Name like 'a%'", 0, true, ""},
    // IN on strings, IN arrays and lists
    {"'b' in 'abc'", 0, true, ""},
    {"'abcd' in 'abc'", 0, false, ""},
    {"'' in 'abc'", 0, true, ""},
    {"'needle' in Long", 0, true, ""},
    {"'needlf' in Long", 0, false, ""},
    {"'xneedley' in Long", 0, true, ""},
    {"'pop' in Tags", 0, true, ""},
    {"'jazz' in Tags", 0, false, ""},
    {"5 in Nums", 0, true, ""},
    {"3 in Empty", 0, false, ""},
    {"Name in ('x', 'abc')", 0, true, ""},
    {"Album in Albums", 0, true, ""},
    // integer arithmetic, with wrap-around at the edges
    {"7 / 2 = 3", 0, true, ""},
    {"-7 / 2 = -3", 0, true, ""},
    {"7 / 0 = 1", errArithmetic, false, "Division by zero\n"},
    {"Big / -1 = Big", 0, true, ""},
    {"-Big = Big", 0, true, ""},
    {"abs(Big) = Big", 0, true, ""},
    {"Big - 1 > 0", 0, true, ""},
    {"2 ^ 10 = 1024", 0, true, ""},
    {"2 ^ 64 = 0", 0, true, ""},
    {"3 ^ -1 = 0", 0, true, ""},
    {"(-1) ^ -3 = -1", 0, true, ""},
    {"(-1) ^ Big = 1", 0, true, ""},
    {"2 ^ Big = 0", 0, true, ""},
    {"0 ^ -1 = 0", errArithmetic, false, "Raise zero to negative power\n"},
    {"(6 and 3) = 2", 0, true, ""},
    {"(6 or 3) = 7", 0, true, ""},
    // reals
    {"7.0 / 0 = 1.0", errArithmetic, false, "Division by zero\n"},
    {"7.0 / 2 = 3.5", 0, true, ""},
    {"(-8.0) ^ 2.0 = 64.0", errArithmetic, false, "Power operator returns complex result\n"},
    {"(-8.0) ^ 0.5 = 1.0", errArithmetic, false, "Power operator returns complex result\n"},
    {"0.0 ^ -1.0 = 1.0", errArithmetic, false, "Raise zero to negative power\n"},
    {"0.0 ^ -1 = 1.0", errArithmetic, false, "Raise zero to negative power\n"},
    {"(-8.0) ^ 2 = 64.0", 0, true, ""},
    {"2.0 ^ -2 = 0.25", 0, true, ""},
    {"4.0 ^ 0.5 = 2.0", 0, true, ""},
    {"Score > 2.5 and Score < 3", 0, true, ""},
    {"Ratio = 0.5", 0, true, ""},
    // conversions
    {"integer(-2.7) = -2", 0, true, ""},
    {"real(3) / 2 = 1.5", 0, true, ""},
    {"string(5) = '5'", 0, true, ""},
    {"string(-12) + 'x' = '-12x'", 0, true, ""},
    {"string(1.5) = '1.500000'", 0, true, ""},
    // strings
    {"length('abc') = 3", 0, true, ""},
    {"length(Nums) = 3", 0, true, ""},
    {"'abc'[2] = 99", 0, true, ""},
    {"Name[0] = 97", 0, true, ""},
    {"'abc'[3] = 0", errIndexRange, false, "Index 3 is out of range\n"},
    {"'abc'[-1] = 0", errIndexRange, false, "Index -1 is out of range\n"},
    {"upper(Name) = 'ABC'", 0, true, ""},
    {"lower('AbC') = 'abc'", 0, true, ""},
    {"Name + 'd' = 'abcd'", 0, true, ""},
    {"upper(Name + Name) + lower('X' + 'Y') = 'ABCABCxy'", 0, true, ""},
    {"Name > 'abb' and Name < 'abd' and Name <> 'ab'", 0, true, ""},
    {"'ab' < 'abc' and 'b' > 'abc'", 0, true, ""},
    // other fields, BETWEEN
    {"Small = -3 and Flag = true", 0, true, ""},
    {"Year between 1980 and 1990", 0, true, ""},
    {"Year between 1991 and 1 / 0", 0, false, ""},
    {"Name between 'abc' and 'abc'", 0, true, ""},
    {"Score between 1 and 2", 0, false, ""},
    // references
    {"Album.Name = 'Blue' and Album.Year = 1971", 0, true, ""},
    {"NoAlbum is null and not Album is null", 0, true, ""},
    {"NoAlbum.Name = 'x'", errNullReference, false, "Null object reference is accessed\n"},
    {"Albums[1].Name = 'Red'", 0, true, ""},
    {"Albums[5].Name = 'x'", errIndexRange, false, "Index 5 is out of range\n"},
    {"Nums[3] = 1", errIndexRange, false, "Index 3 is out of range\n"},
    // EXISTS
    {"exists i: (Nums[i] = 5)", 0, true, ""},
    {"exists i: (Nums[i] = 9)", 0, false, ""},
    {"exists i: (Empty[i] = 5)", 0, false, ""},
    {"exists i: (Albums[i].Name = 'Red')", 0, true, ""},
    {"exists i: (Albums[i].Name = 'Green')", 0, false, ""},
    {"exists i: (exists j: (Nums[i] + Nums[j] = 10))", 0, true, ""},
    {"exists i: (exists j: (Nums[i] + Nums[j] = 11))", 0, false, ""},
    {"exists i: (Tags[i] = 'pop' and Nums[i] = 2)", 0, true, ""},
    {"exists i: (Name[i] = 99)", 0, true, ""},
    // an iteration that never reaches the index ends the loop
    {"exists i: (Year > 2000 and Tags[i] = 'x')", 0, false, ""},
    // short-circuit OR and AND
    {"Year = 1990 or 1 / 0 = 1", 0, true, ""},
    {"Year = 1 and 1 / 0 = 1", 0, false, ""},
    {"Year = 1 or 1 / 0 = 1", errArithmetic, false, "Division by zero\n"},
    // rectangles: touching edges overlap
    {"Box overlaps Box2", 0, true, ""},
    {"Box[2] = 10.0 and area(Box) = 100.0", 0, true, ""},
    {"Box[4] = 1.0", errIndexRange, false, "Index 4 is out of range\n"},
    {"Box >= Box and not Box > Box and not Box >= Box2", 0, true, ""},
    // current, first, last
    {"current = last and current = first and Album <> current", 0, true, ""},
    // every relation of every comparison family, on equal and on ordered operands
    {"Year = 1990 and Year >= 1990 and Year <= 1990 and not Year > 1990 and not Year < 1990 and not Year <> 1990", 0, true, ""},
    {"Year <> 1991 and Year < 1991 and Year <= 1991 and not Year >= 1991 and not Year > 1991 and 1991 > Year", 0, true, ""},
    {"Score = 2.75 and Score >= 2.75 and Score <= 2.75 and not Score > 2.75 and not Score < 2.75 and not Score <> 2.75", 0, true, ""},
    {"Score <> 3 and Score < 3 and Score <= 3 and not Score >= 3 and not Score > 3 and 3 > Score", 0, true, ""},
    {"Name >= 'abc' and Name <= 'abc' and not Name > 'abc' and not Name < 'abc' and Name >= 'ab' and not Name <= 'ab'", 0, true, ""},
    {"Digest = Digest and Digest >= Digest and Digest <= Digest and not Digest <> Digest", 0, true, ""},
    {"Digest < Digest2 and Digest <= Digest2 and Digest <> Digest2 and not Digest >= Digest2 and Digest2 > Digest", 0, true, ""},
    {"Digest between Digest and Digest2 and not Digest2 between Digest and Digest", 0, true, ""},
    {"Flag = true and Flag <> false and not Flag = false and not Flag <> true", 0, true, ""},
    {"Album = Album and Album <> NoAlbum and not Album <> Album and not Album = NoAlbum", 0, true, ""},
    {"Box = Box and Box <= Box and not Box < Box and Box <> Box2 and not Box = Box2 and not Box <= Box2", 0, true, ""},
    // a NaN is unordered: only <> holds, and it is not below a low bound, so the high one is evaluated
    {"(1e308 * 10 - 1e308 * 10) <> 0.0 and not (1e308 * 10 - 1e308 * 10) = 0.0", 0, true, ""},
    {"(1e308 * 10 - 1e308 * 10) < 1.0 or (1e308 * 10 - 1e308 * 10) >= 1.0", 0, false, ""},
    {"(1e308 * 10 - 1e308 * 10) between 0.0 and 1.0", 0, false, ""},
    {"(1e308 * 10 - 1e308 * 10) between 0.0 and 1 / 0", errArithmetic, false, "Division by zero\n"},
};
// clang-format on

TEST_F(Evaluator, EveryCaseGivesItsValueOrError) {
    // The conditions share one record and merely read it, so their order does not matter. EXPECT
    // is used rather than ASSERT, so a failing row does not hide the rows after it.
    for (const Case& c : cases) {
        Result r = run(c.condition);
        if (c.code == 0) {
            EXPECT_TRUE(r.ok) << c.condition << ": " << r.text;
            EXPECT_EQ(r.value, c.value) << c.condition;
        } else {
            EXPECT_FALSE(r.ok) << c.condition;
            // Besides telling one error from another, this rejects a row that failed to compile,
            // since its code would be -1.
            EXPECT_EQ(r.code, c.code) << c.condition;
            EXPECT_EQ(r.text, c.text) << c.condition;
        }
    }
}

TEST_F(Evaluator, NothingStaysPinnedAfterErrorsAndLoops) {
    // Each failing reference leaves the loop with a page pinned; a pool of
    // 1,024 frames would run dry long before 5,000 evaluations if pins leaked.
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 5000; i++) {
        // No album is called Green, so the loop visits both references and ends normally. This
        // covers the release at the end of each iteration.
        ASSERT_FALSE(run("exists i: (Albums[i].Name = 'Green')").value);
        // Here the division throws, so whatever the evaluation holds has to be released while the
        // exception leaves it.
        ASSERT_EQ(run("Albums[0].Year = 1 / 0").code, errArithmetic);
    }
    ::testing::internal::GetCapturedStderr();
}

TEST_F(Evaluator, KeysOfExpressions) {
    // One key of each result kind: a string reached through a reference, an integer and a real.
    // The list keeps the order of the clause, so next leads from the name to the year and then to
    // the score.
    TextQuery q("order by Album.Name, Year * 2, Score / 2");
    dbQueryCompiler compiler(t.db.get());
    ASSERT_TRUE(compiler.compile(&evTrackTable, q.query));
    const dbOrderItem* name = q.query.orderList;
    ASSERT_NE(name, nullptr);
    ASSERT_NE(name->expression, nullptr);
    char buf[8];
    // The filler shows which bytes keyString writes. With size 6 it must store the four letters
    // and two NULs and leave the last two bytes as z.
    std::memset(buf, 'z', sizeof buf);
    EXPECT_EQ(dbQueryEvaluator::keyString(*t.db, name->expression, trackId, &evTrackTable, buf, 6), 4u);
    // Both strings are built with an explicit length, since otherwise the comparison would end at
    // the first NUL.
    EXPECT_EQ(std::string(buf, 8), std::string("Blue\0\0zz", 8));
    // With room for 3 bytes the key is cut to "Blu" without a NUL, yet the result is still the
    // full length 4. A result larger than the buffer size is how a caller learns that the key was
    // cut.
    EXPECT_EQ(dbQueryEvaluator::keyString(*t.db, name->expression, trackId, &evTrackTable, buf, 3), 4u);
    EXPECT_EQ(std::string(buf, 3), "Blu");
    EXPECT_EQ(dbQueryEvaluator::keyText(*t.db, name->expression, trackId, &evTrackTable), "Blue");
    dbEvalValue year = dbQueryEvaluator::keyValue(*t.db, name->next->expression, trackId, &evTrackTable);
    EXPECT_EQ(year.type, etInteger);
    EXPECT_EQ(year.intValue, 3980);
    dbEvalValue score = dbQueryEvaluator::keyValue(*t.db, name->next->next->expression, trackId, &evTrackTable);
    EXPECT_EQ(score.type, etReal);
    // 2.75 / 2 = 1.375 is exact in binary, so comparing for equality is sound. The integer divisor
    // does not turn the key into an integer.
    EXPECT_EQ(score.realValue, 1.375);
}

TEST_F(Evaluator, RecordsThatCrossPagesAreReadWhole) {
    // Records of ~3 KB: some of them straddle a page boundary and are copied.
    std::string big(3000, 'q');
    std::vector<oid> ids;
    for (int i = 0; i < 12; i++) {
        EvTrack r{};
        std::string name = "n" + std::to_string(i);
        r.Name = name.c_str();
        r.Year = i;
        r.Long = big.c_str();
        // Both elements derive from the record's own number, so the condition below fails if the
        // array of another record, or a wrong offset, is read.
        r.Nums = {i, i * 10};
        ids.push_back(dbInsertRecord(*t.db, evTrackTable, &r));
    }
    // Checks the long string at its full length and at its last character, index 2999, where 113
    // is the code of 'q'. A copy that stopped at the page boundary would not satisfy it.
    TextQuery q("length(Long) = 3000 and Nums[1] = Year * 10 and Long[2999] = 113");
    dbQueryCompiler compiler(t.db.get());
    ASSERT_TRUE(compiler.compile(&evTrackTable, q.query));
    // The tree is compiled once and evaluated for each record, so nothing from one evaluation may
    // linger in it.
    for (oid x : ids) EXPECT_TRUE(dbQueryEvaluator::test(*t.db, q.query.compiledRoot, x, &evTrackTable)) << x;
}

}  // namespace

namespace {

TEST_F(Evaluator, TreesAsDeepAsTheCompilerAllowsEvaluate) {
    // A left-deep chain of additions close to the compiler's height limit.
    const int terms = dbQueryCompiler::maxTreeHeight - 10;
    std::string text = "Year";
    for (int i = 1; i < terms; i++) text += " + Year";
    // The track's Year is 1990, so the sum is 1990 times the number of terms. The LL suffix makes
    // the product a 64-bit one.
    Result r = run(text + " = " + std::to_string(1990LL * terms));
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_TRUE(r.value);
}

}  // namespace

namespace {

TEST_F(Evaluator, TemporariesBeyondTheScratchAreaComeFromTheHeap) {
    // Each Long is 1,206 characters: 60 of them outgrow the 65,536-byte scratch area.
    std::string sum = "Long";
    // Alternates plain and case-mapped operands, 30 of each, so stored strings and temporaries
    // meet in the same concatenation. The total is 60 * 1,206 = 72,360 characters, more than the
    // scratch area holds.
    for (int i = 1; i < 60; i++) sum += i % 2 ? " + upper(Long)" : " + Long";
    const std::string len = std::to_string(60 * 1206);
    // The big temporary is used in three ways: measured, case-mapped and extended by the 3
    // characters of Name, and searched. Each use has to read a value that lies on the heap.
    for (const std::string& c : {"length(" + sum + ") = " + len, "length(upper(" + sum + ") + Name) = " + len + " + 3",
                                 "'XNEEDLEY' in upper(" + sum + ")"}) {
        Result r = run(c);
        EXPECT_TRUE(r.ok) << r.text;
        // Shows just the start of the condition on failure, because the whole text names 60
        // operands.
        EXPECT_TRUE(r.value) << c.substr(0, 60);
    }
}

}  // namespace

namespace {

// LIKE against its definition, on random texts and patterns over a small
// alphabet (so wildcards, repeats and near-misses are common): '%' any run,
// '_' one byte, the escape byte makes the next byte literal.
bool likeByDefinition(const char* s, const char* p, int escape) {
    if (*p == 0) return *s == 0;
    // A '%' either matches nothing, and the pattern moves on, or takes one byte and stays in
    // place. For 'ab' like '%b', the rest "b" fails at 'a', then '%' takes the 'a' and "b"
    // matches. The repeated branching is affordable because the texts have at most 8 bytes and the
    // patterns at most 6.
    if (*p == '%') return likeByDefinition(s, p + 1, escape) || (*s != 0 && likeByDefinition(s + 1, p, escape));
    // An escape byte at the very end of the pattern has nothing to quote, so it falls through to
    // the next line and matches itself.
    if (escape >= 0 && *p == escape && p[1] != 0) return *s == p[1] && likeByDefinition(s + 1, p + 2, escape);
    // The test for the end of the string comes first so that '_' cannot match the final NUL and
    // move past it.
    return *s != 0 && (*p == '_' || *p == *s) && likeByDefinition(s + 1, p + 1, escape);
}

// Compares dbLikeMatch with the plain recursive definition above. The fixed seed makes a failure
// repeatable with the same C library, and the message prints text, pattern, escape and seed.
TEST(Like, MatchesItsDefinitionOnRandomTextsAndPatterns) {
    const uint32_t seed = 20261225;
    std::srand(seed);
    // Includes bytes above 127, which are negative where char is signed, to exercise comparisons
    // between char and the int escape.
    const char textBytes[] = "ab\xc3\xa9";
    const char patternBytes[] = "ab%_\\\xc3";
    for (int i = 0; i < 20000; i++) {
        std::string text, pattern;
        // The divisor 4 is the number of bytes in textBytes without its final NUL, as 6 is for
        // patternBytes. It must change with the array: one more would put NULs into the text and
        // cut it short. Lengths run from 0 to 8, so empty texts occur too.
        for (int n = std::rand() % 9; n > 0; n--) text += textBytes[std::rand() % 4];
        for (int n = std::rand() % 7; n > 0; n--) pattern += patternBytes[std::rand() % 6];
        // Every pair is tried twice, so a backslash in the pattern is an ordinary byte the first
        // time and quotes the next byte the second time.
        for (int escape : {-1, int('\\')}) {
            ASSERT_EQ(dbLikeMatch(text.c_str(), pattern.c_str(), escape),
                      likeByDefinition(text.c_str(), pattern.c_str(), escape))
                << "'" << text << "' like '" << pattern << "' escape " << escape << ", seed " << seed;
        }
    }
}

}  // namespace
