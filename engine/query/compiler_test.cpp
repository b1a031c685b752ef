// Compiler tests: conditions and their trees, bad conditions with their exact
// messages and positions, bound parameters and the cached compiled form.
#include "engine/query/compiler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/query/compiler_test_support.h"
#include "engine/storage/errors.h"

namespace {

// Runs the query compiler over tables of condition texts and reduces every result to one string:
// the dumped tree and clauses on success, the printed errors on failure. compileCondition does the
// work for both tables with a fresh database, compiler and query per call, and itself checks what
// a caller cannot see in the string, namely the cached fields of the query and the balance of the
// node pool. The pool is reached through a common instance, so the checks compare its count before
// and after instead of expecting zero. Two further tests cover literals at their length limit and
// the message as a plain dbDatabase keeps it.
struct Outcome {
    // Return value of compile(); it decides how text is to be read, as a dump or as error
    // messages.
    bool ok;
    std::string text;  // the compiled query, or everything the handler printed
};

// Compiles one condition and returns its result as text, checking on the way the rules that hold
// for every condition. The checks are EXPECT and not ASSERT because gtest's fatal assertions can
// only be used in functions returning void. A failed check therefore marks the test as failed but
// still runs the cleanup at the end and lets the next table entry proceed. The condition is
// streamed into most checks, since the line number of a failure is the same for all entries.
Outcome compileCondition(const std::string& condition, const dbTableDesc* table = &testTrackTable) {
    RecordingDatabase db;
    // The compiler keeps reporting to db, so db is declared first: locals are destroyed in reverse
    // order and the database outlives the compiler.
    dbQueryCompiler compiler(&db);
    // Owns the text fragments the query is made of, so it has to stay alive until the query has
    // been compiled, described and reset.
    BuiltQuery built(condition);
    // Baseline for the leak checks below. It is read after the query is built and before it is
    // compiled, so a difference measured later comes from the compilation.
    size_t nodesBefore = dbNodePool::instance().inUse();
    // A bad condition shows up as a false result plus reports to db. One call can report more than
    // once: "Year limit -1" gives both the type error of the condition and the error of its LIMIT
    // clause.
    bool ok = compiler.compile(table, built.query);
    Outcome out{ok, ""};
    if (ok) {
        // Success must also be silent: a compilation that returns true after reporting something
        // fails here, even if its tree is right.
        EXPECT_TRUE(db.printed.empty()) << condition;
        // The dump has to be taken before reset() below, which gives the compiled nodes back to
        // the pool.
        out.text = describeQuery(built.query);
        // The query remembers which table its compiled form belongs to. The comparison is by
        // address, so it must be the very descriptor passed in and not an equal one.
        EXPECT_EQ(built.query.compiledFor, table);
    } else {
        // Joined without a separator, because each report already ends in a newline. For "Year
        // limit -1" the result is therefore two reports in the order they were raised, and the
        // expected text in the table is written the same way.
        for (const std::string& p : db.printed) out.text += p;
        // Lexical, type, clause and nesting errors all share this one code; only the message tells
        // them apart. An empty list passes here, but a compilation that fails without a report is
        // still caught by the caller, which expects a non-empty text.
        for (int code : db.codes) EXPECT_EQ(code, errQuerySyntax);
        // Nothing of a failed compilation stays in the query or out of the pool.
        EXPECT_EQ(built.query.compiledRoot, nullptr) << condition;
        // A clause can be complete before the error is met: in "order by Name)" the key Name has
        // been read when the extra parenthesis is refused. A key left behind would be taken for
        // part of a valid compiled form.
        EXPECT_EQ(built.query.orderList, nullptr) << condition;
        // The same rule for FOLLOW BY, whose fields are collected in a list of their own and so
        // need their own check.
        EXPECT_EQ(built.query.followList, nullptr) << condition;
        // With no table recorded, a failed query cannot pass for one already compiled for this
        // table.
        EXPECT_EQ(built.query.compiledFor, nullptr) << condition;
        // Matters for "Year = 1 order by Name limit 1 start from first": the limit has already
        // been accepted when the misplaced start is refused at position 31, and it must not
        // survive the failure.
        EXPECT_EQ(built.query.limitGiven, 0) << condition;
        // Likewise in "start from first follow Next", where first has been accepted before the
        // missing BY is reported at position 24.
        EXPECT_EQ(built.query.startKind, sfNone) << condition;
        // Nodes built before the error have to go back during compile() itself, so this is checked
        // before reset(). "Year = 1 = 2" is such a case: the first comparison is complete when the
        // second = is refused at position 9.
        EXPECT_EQ(dbNodePool::instance().inUse(), nodesBefore) << condition;
    }
    // Called on both paths. After a success it releases the compiled form; after a failure there
    // is nothing left to release, and the call must leave the pool count as it is.
    built.query.reset();
    // After a success this is the only leak check, and it also covers nodes that the dump does not
    // show, such as those replaced by folding or by a conversion.
    EXPECT_EQ(dbNodePool::instance().inUse(), nodesBefore) << condition;
    return out;
}

// One condition and the exact text describeQuery gives for it. A node prints in parentheses as its
// name followed by its operands, so nesting shows how tightly the operators bind: "2^3^2" has the
// power of 3 and 2 inside the power of 2. The clauses follow in the order start, follow, order,
// limit. Plain char pointers are enough because every entry is a literal.
struct GoodCase {
    // An @name in the text becomes a bound parameter, which splits the condition into several text
    // parts around it.
    const char* condition;
    // The tree as compiled, which can differ from the order of the source. "@raw < Digest" puts
    // the field on the left and mirrors the operator to qnGtRaw, and "(not 5)" is folded to the
    // constant -6. A single limit is the second number with 0 before it, so "limit 10" gives 0,10;
    // "limit 4294967297" is 2^32 + 1 and leaves 1. In qnElement the number follows the element
    // type: 4 for the int32_t of Counts, 8 for the two in each of Points.
    const char* compiled;
};

// clang-format off
const GoodCase goodCases[] = {
    // The empty condition, alone or before clauses; a leading where.
    {"", "(qnNoCondition)"},
    {"   \n  ", "(qnNoCondition)"},
    {"order by Name", "(qnNoCondition) order Name"},
    {"limit 10", "(qnNoCondition) limit 0,10"},
    {"where Name = 'x'", "(qnEqString (qnFieldString Name) (qnStringConst 'x'))"},
    // Literals.
    {"Name = 'O''Brien'", "(qnEqString (qnFieldString Name) (qnStringConst 'O''Brien'))"},
    {"Name = ''", "(qnEqString (qnFieldString Name) (qnStringConst ''))"},
    {"Big = 1234567890123", "(qnEqInt (qnFieldInt8 Big) (qnIntConst 1234567890123))"},
    {"Score = 1.5e3", "(qnEqReal (qnFieldReal8 Score) (qnRealConst 1.5e+03))"},
    {"Score = 2E-1", "(qnEqReal (qnFieldReal8 Score) (qnRealConst 0.2))"},
    {"Score=1.", "(qnEqReal (qnFieldReal8 Score) (qnRealConst 1))"},
    // Comments and lines.
    {"Year -- the year\n= 1", "(qnEqInt (qnFieldInt4 Year) (qnIntConst 1))"},
    {"Year = 1 -- to the end", "(qnEqInt (qnFieldInt4 Year) (qnIntConst 1))"},
    // Operators of the lexer.
    {"Name || 'a' = Title", "(qnEqString (qnConcat (qnFieldString Name) (qnStringConst 'a')) (qnFieldString Title))"},
    {"Year != 1", "(qnNeInt (qnFieldInt4 Year) (qnIntConst 1))"},
    {"Year <> 1", "(qnNeInt (qnFieldInt4 Year) (qnIntConst 1))"},
    {"Small < 1", "(qnLtInt (qnFieldInt1 Small) (qnIntConst 1))"},
    {"Medium <= 1", "(qnLeInt (qnFieldInt2 Medium) (qnIntConst 1))"},
    {"Big > 1", "(qnGtInt (qnFieldInt8 Big) (qnIntConst 1))"},
    {"Big >= Year", "(qnGeInt (qnFieldInt8 Big) (qnFieldInt4 Year))"},
    // Binding: power is right-associative, unary minus binds tighter, not takes a relation.
    {"2^3^2 = Year", "(qnEqInt (qnPowInt (qnIntConst 2) (qnPowInt (qnIntConst 3) (qnIntConst 2))) (qnFieldInt4 Year))"},
    {"-2^2 = Year", "(qnEqInt (qnPowInt (qnIntConst -2) (qnIntConst 2)) (qnFieldInt4 Year))"},
    {"not Year = Big", "(qnNot (qnEqInt (qnFieldInt4 Year) (qnFieldInt8 Big)))"},
    {"Year - 1 - 2 = 0", "(qnEqInt (qnSubInt (qnSubInt (qnFieldInt4 Year) (qnIntConst 1)) (qnIntConst 2)) (qnIntConst 0))"},
    {"Year + 2 * 3 = 0", "(qnEqInt (qnAddInt (qnFieldInt4 Year) (qnMulInt (qnIntConst 2) (qnIntConst 3))) (qnIntConst 0))"},
    {"Year / 2 * 3 = 0", "(qnEqInt (qnMulInt (qnDivInt (qnFieldInt4 Year) (qnIntConst 2)) (qnIntConst 3)) (qnIntConst 0))"},
    {"Flag = true or Flag = false and Year = 1",
     "(qnOr (qnEqBool (qnFieldBool Flag) (qnTrue)) (qnAnd (qnEqBool (qnFieldBool Flag) (qnFalse)) (qnEqInt (qnFieldInt4 Year) (qnIntConst 1))))"},
    {"Flag or Flag or Flag", "(qnOr (qnFieldBool Flag) (qnOr (qnFieldBool Flag) (qnFieldBool Flag)))"},
    // Integer and real mix: literals fold, other integers convert.
    {"1 + 2.5 = Score", "(qnEqReal (qnAddReal (qnRealConst 1) (qnRealConst 2.5)) (qnFieldReal8 Score))"},
    {"Year * 2.5 > 1", "(qnGtReal (qnMulReal (qnIntToReal (qnFieldInt4 Year)) (qnRealConst 2.5)) (qnRealConst 1))"},
    {"Score > 1", "(qnGtReal (qnFieldReal8 Score) (qnRealConst 1))"},
    {"Ratio <= Year", "(qnLeReal (qnFieldReal4 Ratio) (qnIntToReal (qnFieldInt4 Year)))"},
    {"Score / Year < 1.5", "(qnLtReal (qnDivReal (qnFieldReal8 Score) (qnIntToReal (qnFieldInt4 Year))) (qnRealConst 1.5))"},
    {"Score - 1 = 0", "(qnEqReal (qnSubReal (qnFieldReal8 Score) (qnRealConst 1)) (qnRealConst 0))"},
    {"Score ^ 2 = 1", "(qnEqReal (qnPowRealInt (qnFieldReal8 Score) (qnIntConst 2)) (qnRealConst 1))"},
    {"2 ^ Score = 1", "(qnEqReal (qnPowReal (qnRealConst 2) (qnFieldReal8 Score)) (qnRealConst 1))"},
    {"Year ^ 0.5 = 1", "(qnEqReal (qnPowReal (qnIntToReal (qnFieldInt4 Year)) (qnRealConst 0.5)) (qnRealConst 1))"},
    {"Year between 1 and 2.5", "(qnBetweenReal (qnIntToReal (qnFieldInt4 Year)) (qnRealConst 1) (qnRealConst 2.5))"},
    // Strings, rectangles, booleans, references.
    {"'a' + 'b' = Name", "(qnEqString (qnConcat (qnStringConst 'a') (qnStringConst 'b')) (qnFieldString Name))"},
    {"Name < Title", "(qnLtString (qnFieldString Name) (qnFieldString Title))"},
    {"Box + Box = Box", "(qnEqRect (qnRectUnion (qnFieldRectangle Box) (qnFieldRectangle Box)) (qnFieldRectangle Box))"},
    {"Box > Box", "(qnGtRect (qnFieldRectangle Box) (qnFieldRectangle Box))"},
    {"Box <= @rect", "(qnLeRect (qnFieldRectangle Box) (qnParamRectangle))"},
    {"Box overlaps @rect", "(qnOverlaps (qnFieldRectangle Box) (qnParamRectangle))"},
    {"@rect overlaps Box", "(qnOverlaps (qnFieldRectangle Box) (qnParamRectangle))"},
    {"Flag <> false", "(qnNeBool (qnFieldBool Flag) (qnFalse))"},
    {"Genre = 5", "(qnEqRef (qnFieldReference Genre) (qnIntToRef (qnIntConst 5)))"},
    {"Next <> current", "(qnNeRef (qnFieldReference Next) (qnCurrent))"},
    {"Genre = null", "(qnEqRef (qnFieldReference Genre) (qnNull))"},
    {"Genre is null", "(qnIsNull (qnFieldReference Genre))"},
    {"Genre is not null", "(qnNot (qnIsNull (qnFieldReference Genre)))"},
    {"current = first or current = last", "(qnOr (qnEqRef (qnCurrent) (qnFirst)) (qnEqRef (qnCurrent) (qnLast)))"},
    // Raw binary: a field on one side, its size and comparator kept.
    {"Digest = @raw", "(qnEqRaw (qnFieldRawBinary Digest) (qnParamRawBinary))"},
    {"@raw < Digest", "(qnGtRaw (qnFieldRawBinary Digest) (qnParamRawBinary))"},
    {"Digest between @raw and @rawb", "(qnBetweenRaw (qnFieldRawBinary Digest) (qnParamRawBinary) (qnParamRawBinary))"},
    // Bitwise and, or, not on integers; folded on literals.
    {"(1 and 3) = Year", "(qnEqInt (qnBitAnd (qnIntConst 1) (qnIntConst 3)) (qnFieldInt4 Year))"},
    {"(Year or 4) = 5", "(qnEqInt (qnBitOr (qnFieldInt4 Year) (qnIntConst 4)) (qnIntConst 5))"},
    {"(not 5) = Year", "(qnEqInt (qnIntConst -6) (qnFieldInt4 Year))"},
    {"(not Year) = 1", "(qnEqInt (qnBitNot (qnFieldInt4 Year)) (qnIntConst 1))"},
    {"not Flag", "(qnNot (qnFieldBool Flag))"},
    {"-Year = -1.5", "(qnEqReal (qnIntToReal (qnNegInt (qnFieldInt4 Year))) (qnRealConst -1.5))"},
    {"-Score < - -1", "(qnLtReal (qnNegReal (qnFieldReal8 Score)) (qnRealConst 1))"},
    // BETWEEN, LIKE, IN and their negations.
    {"Year between 1 and 2", "(qnBetweenInt (qnFieldInt4 Year) (qnIntConst 1) (qnIntConst 2))"},
    {"Name not between 'a' and 'b'", "(qnNot (qnBetweenString (qnFieldString Name) (qnStringConst 'a') (qnStringConst 'b')))"},
    {"Name like 'a%'", "(qnLike (qnFieldString Name) (qnStringConst 'a%'))"},
    {"Name not like 'a\\%' escape '\\'", "(qnNot (qnLikeEscape (qnFieldString Name) (qnStringConst 'a\\%') (qnStringConst '\\')))"},
    {"'b' in Name", "(qnInString (qnStringConst 'b') (qnFieldString Name))"},
    {"Box in @rect", "(qnLeRect (qnFieldRectangle Box) (qnParamRectangle))"},
    {"@rect in Box", "(qnGeRect (qnFieldRectangle Box) (qnParamRectangle))"},
    {"5 in Counts", "(qnInArrayInt4 (qnIntConst 5) (qnFieldArray Counts))"},
    {"'x' not in Tags", "(qnNot (qnInArrayString (qnStringConst 'x') (qnFieldArray Tags)))"},
    {"Flag in Bits", "(qnInArrayBool (qnFieldBool Flag) (qnFieldArray Bits))"},
    {"Score in Weights", "(qnInArrayReal8 (qnFieldReal8 Score) (qnFieldArray Weights))"},
    {"Box in Areas", "(qnInArrayRectangle (qnFieldRectangle Box) (qnFieldArray Areas))"},
    {"3 in Related", "(qnInArrayReference (qnIntToRef (qnIntConst 3)) (qnFieldArray Related))"},
    {"current in @refs", "(qnInArrayReference (qnCurrent) (qnParamRefArray))"},
    {"Year in (1, 2, 3)",
     "(qnOr (qnEqInt (qnFieldInt4 Year) (qnIntConst 1)) (qnOr (qnEqInt (qnFieldInt4 Year) (qnIntConst 2)) (qnEqInt (qnFieldInt4 Year) (qnIntConst 3))))"},
    {"Year in (1, 2.5)", "(qnOr (qnEqInt (qnFieldInt4 Year) (qnIntConst 1)) (qnEqReal (qnIntToReal (qnFieldInt4 Year)) (qnRealConst 2.5)))"},
    {"Genre.Name in ('a', 'b')",
     "(qnOr (qnEqString (qnBaseFieldString Name (qnDeref (qnFieldReference Genre))) (qnStringConst 'a')) (qnEqString (qnBaseFieldString Name (qnDeref (qnFieldReference Genre))) (qnStringConst 'b')))"},
    {"Genre in (1, Genre)", "(qnOr (qnEqRef (qnFieldReference Genre) (qnIntToRef (qnIntConst 1))) (qnEqRef (qnFieldReference Genre) (qnFieldReference Genre)))"},
    {"Year not in (1, 2)", "(qnNot (qnOr (qnEqInt (qnFieldInt4 Year) (qnIntConst 1)) (qnEqInt (qnFieldInt4 Year) (qnIntConst 2))))"},
    // Paths: references, arrays, structures, strings and rectangles indexed.
    {"Genre.Name = 'Rock'", "(qnEqString (qnBaseFieldString Name (qnDeref (qnFieldReference Genre))) (qnStringConst 'Rock'))"},
    {"Next.Next.Year = 1",
     "(qnEqInt (qnBaseFieldInt4 Year (qnDeref (qnBaseFieldReference Next (qnDeref (qnFieldReference Next))))) (qnIntConst 1))"},
    {"Counts[0] = 1", "(qnEqInt (qnBaseFieldInt4 Counts[] (qnElement 4 (qnFieldArray Counts) (qnIntConst 0))) (qnIntConst 1))"},
    {"Related[Year].Genre.Code = 1",
     "(qnEqInt (qnBaseFieldInt4 Code (qnDeref (qnBaseFieldReference Genre (qnDeref (qnBaseFieldReference Related[] (qnElement 4 (qnFieldArray Related) (qnFieldInt4 Year))))))) (qnIntConst 1))"},
    {"Pos.x = Pos.y", "(qnEqInt (qnFieldInt4 Pos.x) (qnFieldInt4 Pos.y))"},
    {"Points[1].y = 2", "(qnEqInt (qnBaseFieldInt4 Points[].y (qnElement 8 (qnFieldArray Points) (qnIntConst 1))) (qnIntConst 2))"},
    {"Next.Pos.x = 1", "(qnEqInt (qnBaseFieldInt4 Pos.x (qnDeref (qnFieldReference Next))) (qnIntConst 1))"},
    {"Tags[0] = 'x'", "(qnEqString (qnBaseFieldString Tags[] (qnElement 8 (qnFieldArray Tags) (qnIntConst 0))) (qnStringConst 'x'))"},
    {"Name[0] = 65", "(qnEqInt (qnCharAt (qnFieldString Name) (qnIntConst 0)) (qnIntConst 65))"},
    {"'abc'[1] = 98", "(qnEqInt (qnCharAt (qnStringConst 'abc') (qnIntConst 1)) (qnIntConst 98))"},
    {"Box[2] > 1", "(qnGtReal (qnRectCoord (qnFieldRectangle Box) (qnIntConst 2)) (qnRealConst 1))"},
    {"first.Year = last.Year", "(qnEqInt (qnBaseFieldInt4 Year (qnDeref (qnFirst))) (qnBaseFieldInt4 Year (qnDeref (qnLast))))"},
    // Functions, with and without parentheses, followed by a path.
    {"length(Name) = 3", "(qnEqInt (qnStringLength (qnFieldString Name)) (qnIntConst 3))"},
    {"length Counts = 2", "(qnEqInt (qnArrayLength (qnFieldArray Counts)) (qnIntConst 2))"},
    {"lower(Name) = upper Title", "(qnEqString (qnLower (qnFieldString Name)) (qnUpper (qnFieldString Title)))"},
    {"upper(Name)[0] = 65", "(qnEqInt (qnCharAt (qnUpper (qnFieldString Name)) (qnIntConst 0)) (qnIntConst 65))"},
    {"abs(Year) = abs(-1)", "(qnEqInt (qnAbsInt (qnFieldInt4 Year)) (qnAbsInt (qnIntConst -1)))"},
    {"abs Score = 1", "(qnEqReal (qnAbsReal (qnFieldReal8 Score)) (qnRealConst 1))"},
    {"area(Box) > 1", "(qnGtReal (qnArea (qnFieldRectangle Box)) (qnRealConst 1))"},
    {"integer(Score) = 1", "(qnEqInt (qnRealToInt (qnFieldReal8 Score)) (qnIntConst 1))"},
    {"real(Year) = 1.5", "(qnEqReal (qnIntToReal (qnFieldInt4 Year)) (qnRealConst 1.5))"},
    {"string(Year) = string(Score)", "(qnEqString (qnIntToString (qnFieldInt4 Year)) (qnRealToString (qnFieldReal8 Score)))"},
    // EXISTS: the loop variable numbered by depth, shadowing a field; unused variables make no node.
    {"exists i: (Counts[i] = 5)",
     "(qnExists 0 (qnEqInt (qnBaseFieldInt4 Counts[] (qnElement 4 (qnFieldArray Counts) (qnLoopVar 0))) (qnIntConst 5)))"},
    {"exists i: exists j: (Related[i].Counts[j] = 1)",
     "(qnExists 0 (qnExists 1 (qnEqInt (qnBaseFieldInt4 Counts[] (qnElement 4 (qnBaseFieldArray Counts (qnDeref (qnBaseFieldReference Related[] (qnElement 4 (qnFieldArray Related) (qnLoopVar 0))))) (qnLoopVar 1))) (qnIntConst 1))))"},
    {"exists Year: (Counts[Year] = 1)",
     "(qnExists 0 (qnEqInt (qnBaseFieldInt4 Counts[] (qnElement 4 (qnFieldArray Counts) (qnLoopVar 0))) (qnIntConst 1)))"},
    {"exists i: (Year = 1)", "(qnEqInt (qnFieldInt4 Year) (qnIntConst 1))"},
    {"exists i: exists j: exists k: (Related[k].Year = 1)",
     "(qnExists 2 (qnEqInt (qnBaseFieldInt4 Year (qnDeref (qnBaseFieldReference Related[] (qnElement 4 (qnFieldArray Related) (qnLoopVar 2))))) (qnIntConst 1)))"},
    // Parameters of every kind; on the left of a comparison they move right.
    {"@int4 > Year", "(qnLtInt (qnFieldInt4 Year) (qnParamInt4))"},
    {"@int8 >= Big", "(qnLeInt (qnFieldInt8 Big) (qnParamInt8))"},
    {"@int1 = Small and @int2 <> Medium", "(qnAnd (qnEqInt (qnFieldInt1 Small) (qnParamInt1)) (qnNeInt (qnFieldInt2 Medium) (qnParamInt2)))"},
    {"@real4 < Score", "(qnGtReal (qnFieldReal8 Score) (qnParamReal4))"},
    {"Year <= @real8", "(qnLeReal (qnIntToReal (qnFieldInt4 Year)) (qnParamReal8))"},
    {"Flag = @bool", "(qnEqBool (qnFieldBool Flag) (qnParamBool))"},
    {"Name = @str and Title = @strptr", "(qnAnd (qnEqString (qnFieldString Name) (qnParamString)) (qnEqString (qnFieldString Title) (qnParamStringPtr)))"},
    {"current = @ref", "(qnEqRef (qnCurrent) (qnParamReference))"},
    {"@ref = current", "(qnEqRef (qnCurrent) (qnParamReference))"},
    {"@ref.Year = 1", "(qnEqInt (qnBaseFieldInt4 Year (qnDeref (qnParamReference))) (qnIntConst 1))"},
    {"@refg.Code = 1", "(qnEqInt (qnBaseFieldInt4 Code (qnDeref (qnParamReference))) (qnIntConst 1))"},
    {"@refsptr[1].Year = 1",
     "(qnEqInt (qnBaseFieldInt4 Year (qnDeref (qnBaseFieldReference (qnElement 4 (qnParamRefArrayPtr) (qnIntConst 1))))) (qnIntConst 1))"},
    {"length(@refs) = 2", "(qnEqInt (qnArrayLength (qnParamRefArray)) (qnIntConst 2))"},
    {"Year in (@int4, @int4b)", "(qnOr (qnEqInt (qnFieldInt4 Year) (qnParamInt4)) (qnEqInt (qnFieldInt4 Year) (qnParamInt4)))"},
    {"@int4 in (Year, 1)", "(qnOr (qnEqInt (qnFieldInt4 Year) (qnParamInt4)) (qnEqInt (qnIntConst 1) (qnParamInt4)))"},
    // START FROM and FOLLOW BY (most recently written field first).
    {"start from first", "(qnNoCondition) start first"},
    {"Year > 1 start from last follow by next, Next, previous, Related",
     "(qnGtInt (qnFieldInt4 Year) (qnIntConst 1)) start last follow Related Next next previous"},
    {"start from @ref follow by Next", "(qnNoCondition) start ? follow Next"},
    {"start from @refs", "(qnNoCondition) start ?[]"},
    {"start from @refsptr", "(qnNoCondition) start ?*[]"},
    // ORDER BY: field keys, length of an array field, expression keys.
    {"order by (Name) desc, Year", "(qnNoCondition) order Name desc, Year"},
    {"order by Name asc, (Year desc), Flag, Digest", "(qnNoCondition) order Name, Year desc, Flag, Digest"},
    {"order by length(Counts) desc", "(qnNoCondition) order Counts desc"},
    {"order by Year + 1, Genre.Name desc",
     "(qnNoCondition) order (qnAddInt (qnFieldInt4 Year) (qnIntConst 1)), (qnBaseFieldString Name (qnDeref (qnFieldReference Genre))) desc"},
    {"order by ((Name)", "(qnNoCondition) order Name"},
    // LIMIT: constants (low 32 bits) and int4 parameters.
    {"limit 10, 5", "(qnNoCondition) limit 10,5"},
    {"limit 4294967297", "(qnNoCondition) limit 0,1"},
    {"limit @int4", "(qnNoCondition) limit 0,?"},
    {"limit @int4, @int4b", "(qnNoCondition) limit ?,?"},
    {"Flag start from first follow by Next order by Year desc limit 1, 2",
     "(qnFieldBool Flag) start first follow Next order Year desc limit 1,2"},
};
// clang-format on

TEST(Compiler, GoodConditionsCompileToTheirTrees) {
    // All entries run in one test, and the checks in the loop do not stop it, so a single run
    // lists every entry affected by a change in the compiler.
    for (const GoodCase& c : goodCases) {
        Outcome out = compileCondition(c.condition);
        // When the compilation fails unexpectedly, out.text holds the handler's messages, so the
        // failure output says why the condition was refused.
        EXPECT_TRUE(out.ok) << c.condition << "\n  reported: " << out.text;
        // Whole strings are compared, so a changed node name, a lost conversion or a different
        // folding shows up even where the condition would still give the same answer. The dump
        // gives the kind of a parameter and not its name: @int4 and @int4b both print as
        // qnParamInt4.
        EXPECT_EQ(out.text, c.compiled) << c.condition;
    }
}

// One refused condition and everything reported for it. These are std::string and not char
// pointers because several entries are put together at run time from thousands of repeated
// characters.
struct BadCase {
    std::string condition;
    // Compared letter for letter, spelling and spaces included, so a message reworded in the
    // compiler has to be changed here as well. Some messages hold a newline of their own before "
    // in position", which is why a few expected texts break in the middle.
    std::string printed;  // everything the handler was given, formatted as it prints
};

// Returns s written n times, or an empty string when n is zero or negative. It builds the inputs
// for the nesting limit. One parenthesis per level is refused at position 200 and one "- " per
// level at 400, which is the same depth of 200 levels at one and two characters each. In the IN
// list the last 1 stands at 9 + 5000 * 3 = 15009, and the error is reported at the closing
// parenthesis after it, 15010.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

// Holds the table in a function-local static, so its strings are built on the first call, once,
// and not while the program is loading. The returned reference stays valid until the program ends.
const std::vector<BadCase>& badCases() {
    // Positions count from 0. A lexical error is reported one before the point reached: after the
    // 7 characters of "Name = ", a name of 4097 letters is read up to 4104 and reported at 4103. A
    // type error on a symbol operator points just behind it: in "Name = 1" the = is at 5 and the
    // error at 6. After a newline the count starts again, so in "Year = 1 and\n  Name = 1" the
    // second = is at 7 of its line and the error at 8. A parameter also restarts it: in " and Year
    // = 'a'" the = is at 10, the error at 11.
    static const std::vector<BadCase> cases = {
        // Lexical errors carry no position of their own: they report where the
        // lexer stands, minus one.
        {"Year = #", "Invalid symbol in position 7\n"},
        {"Year = 1 #", "Invalid symbol in position 9\n"},
        {"Name = " + std::string(4097, 'a'), "Name too long in position 4103\n"},
        {std::string(4097, 'a') + "=1", "Name too long in position 4096\n"},
        {"Name = " + std::string(4096, 'a'), "Field not found in position 7\n"},
        {"Score = 1.5e+", "Bad floating point constant in position 8\n"},
        {"Score = 2e", "Bad floating point constant in position 8\n"},
        {"Score = 2e-x", "Bad floating point constant in position 8\n"},
        {"Big = 99999999999999999999", "Bad integer constant in position 25\n"},
        {"Name = '" + std::string(4097, 'x') + "'", "String constant too long in position 4104\n"},
        {"Title='abc", "Unterminated character constant in position 9\n"},
        {"Title='abc''", "Unterminated character constant in position 11\n"},
        {"Year ! 1", "Invalid token '!' in position 5\n"},
        {"Name | 'a' = Title", "Invalid token '|' in position 5\n"},
        // Operands and paths.
        {"Year = )", "operand expected in position 7\n"},
        {"Year = 1 and all", "operand expected in position 13\n"},
        {"select", "operand expected in position 0\n"},
        {"(Year = 1", "')' expected in position 9\n"},
        {"Nope = 1", "Field not found in position 0\n"},
        {"Genre.Nope = 'x'", "Field not found in position 6\n"},
        {"Pos.z = 1", "Field not found in position 4\n"},
        {"Genre. = 1", "identifier expected in position 7\n"},
        {"Pos = 1", "'.' expected in position 4\n"},
        {"Points[0] = 1", "'.' expected in position 10\n"},
        {"Year.x = 1", "Left operand of '.' should be structure or reference in position 5\n"},
        {"Year[0] = 1", "Index can be applied only to arrays in position 5\n"},
        {"Counts['a'] = 1", "Index should have integer type in position 7\n"},
        {"Counts[0 1", "']' expected in position 9\n"},
        {"-Name = 'x'", "Unary minus can be applied only to integer or real expressions in position 1\n"},
        {"+Year = 1", "Using of unary plus operator has no sence in position 1\n"},
        {"not Name", "NOT operator can be applied only to integer or boolean expressions in position 4\n"},
        {"length(Year) = 1", "LENGTH function is defined only for arrays and strings in position 6\n"},
        {"lower(Year) = 'a'", "LOWER function can be applied only to string argument in position 5\n"},
        {"upper Year = 'a'", "UPPER function can be applied only to string argument in position 6\n"},
        {"abs(Name) = 1", "ABS function can be applied only to integer or real expression in position 3\n"},
        {"area(Year) = 1", "AREA function can be applied only to rectangles in position 4\n"},
        {"integer(Year) = 1", "INTEGER function can be applied only to expression of real type in position 7\n"},
        {"real(Score) = 1", "REAL function can be applied only to expression of integer type in position 4\n"},
        {"string(Name) = 'a'", "STRING function can be applied only to integer or real expression in position 6\n"},
        // EXISTS.
        {"exists 1: true", "Free variable name expected in position 7\n"},
        {"exists i (true)", "':' expected in position 9\n"},
        {"exists i: Related[i].Name = 'x'", "Expresion in EXISTS clause should be of boolean type in position 10\n"},
        {"exists a: exists b: exists c: exists d: (true)", "Too many nested EXISTS clauses\n in position 36\n"},
        {"exists i: (i = 1)", "operands of relation operator should be of integer, real or string type in position 14\n"},
        // Arithmetic.
        {"Name * 2 = 1", "operands of arithmentic operator should be of integer or real type in position 6\n"},
        {"Name * 2.5 = 1", "operands of arithmetic operators should be of integer or real type in position 6\n"},
        {"2.5 * Name = 1", "operands of arithmetic operator should be of integer or real type in position 5\n"},
        {"Name ^ 2 = 1", "operands of arithmentic operator should be of integer or real type in position 6\n"},
        {"'a' - 'b' = Name", "Operation - is not defined for strings in position 5\n"},
        {"Box - Box = Box", "Operation - is not defined for rectangles in position 5\n"},
        // Comparisons.
        {"Name = 1", "operands of relation operator should be of integer, real or string type in position 6\n"},
        {"Flag > true", "Boolean variables can be checked only for equality in position 6\n"},
        {"Genre > 1", "References can be checked only for equality in position 7\n"},
        {"@raw = @rawb", "Operations with raw binary types should include at least one record field in position 2\n"},
        {"Year is null", "IS [NOT] NULL predicate can be applied only to references in position 0\n"},
        {"Genre is 1", "[NOT] NULL expected in position 9\n"},
        {"Genre is not 1", "NULL expected in position 13\n"},
        {"Year not = 1", "LIKE, BETWEEN or IN expected in position 9\n"},
        {"Year like 'a'", "operands of LIKE operator should be of string type in position 9\n"},
        {"Name like 'a' escape 1", "String literal espected after ESCAPE in position 21\n"},
        {"Year between 1 2", "AND expected in position 15\n"},
        {"Year between 1.5 and 'a'", "operand of BETWEEN operator should be of integer, real or string type in position 12\n"},
        {"Name between 1 and 2", "operands of BETWEEN operator should be of integer, real or string type in position 12\n"},
        {"Year overlaps Box", "operands of OVERLAPS operator should be of rectangle type in position 13\n"},
        {"Year = 1 = 2", "START, ORDER BY or LIMIT expected in position 9\n"},
        // IN.
        {"Year in 5", "List of expressions or array expected in position 7\n"},
        {"Year not in (1)", "List of expressions or array expected in position 11\n"},
        {"Year in Name", "Left operand of IN expression hasn't string type in position 7\n"},
        {"Year in Box", "Left operand of IN expression hasn't rectangle type in position 7\n"},
        {"Name in Counts", "Type of selective expression of IN operator doesn't match type of the array in position 7\n"},
        {"Year in (1, 'a')", "Expression 2 in right part of IN operator have incompatible type in position 7\n"},
        // AND, OR.
        {"Name and true", "Bad operands for AND operator in position 8\n"},
        {"Name or true", "Bad operands for OR operator in position 7\n"},
        {"Name = 'x' and", "Bad operands for AND operator in position 14\n"},
        // START FROM, FOLLOW BY.
        {"start first", "FROM expected after START in position 6\n"},
        {"start = 1", "FROM expected after START in position 6\n"},
        {"start from Year", "FIRST, LAST or reference varaible expected in position 11\n"},
        {"start from @int4", "Reference or array of reference variable expected in position 11\n"},
        {"start from @refg", "Incompatiable type of reference variable in position 11\n"},
        {"start from @refsg", "Incompatiable type of array of reference variable in position 11\n"},
        {"start from first follow Next", "BY expected after FOLLOW in position 24\n"},
        {"start from first follow by 1", "Field name expected in position 27\n"},
        {"start from first follow by Pos", "'.' expected in position 30\n"},
        {"start from first follow by Pos.", "Field name expected in position 31\n"},
        {"start from first follow by Pos.z", "Field not found in position 31\n"},
        {"start from first follow by Nope", "Field not found in position 27\n"},
        {"start from first follow by Genre", "Follow field should be of compatibale reference or array of reference type in position 27\n"},
        {"start from first follow by Year", "Follow field should be of compatibale reference or array of reference type in position 27\n"},
        // ORDER BY, LIMIT, clause order.
        {"order Name", "BY expected after ORDER in position 6\n"},
        {"order by Name)", "Unbalanced parentheses  in position 13\n"},
        {"order by Box", "Expressions in ORDER BY part should have scalar type in position 9\n"},
        {"order by (Year+Big)*Small", "START, ORDER BY or LIMIT expected in position 19\n"},
        {"limit -5", "Parameter or integer constant expected in position 6\n"},
        {"limit @int8", "LIMIT parameter should have int4 type in position 6\n"},
        {"limit 1, 'a'", "Parameter or integer constant expected in position 9\n"},
        {"Year = 1 Year", "START, ORDER BY or LIMIT expected in position 9\n"},
        {"Name = 'x' AND Year = 1", "START, ORDER BY or LIMIT expected in position 11\n"},
        {"Year = 1 order by Name limit 1 start from first", "START, ORDER BY or LIMIT expected in position 31\n"},
        // The condition's own type: reported with position 0 (raised past a
        // leading where), the clauses still checked.
        {"Year", "Conditional expression should have boolean type\n in position 0\n"},
        {"where Year", "Conditional expression should have boolean type\n in position 5\n"},
        {"where Year + 1", "Conditional expression should have boolean type\n in position 5\n"},
        {"Year limit -1",
         "Conditional expression should have boolean type\n in position 0\n"
         "Parameter or integer constant expected in position 11\n"},
        // Positions count from the start of the line once a newline was seen.
        {"Year = 1 and\n  Name = 1", "operands of relation operator should be of integer, real or string type in position 8\n"},
        {"Year -- a comment\n= 'a'", "operands of relation operator should be of integer, real or string type in position 1\n"},
        // A leading where raises an earlier position to its end.
        {"Name + where 1 = 1", "operands of arithmentic operator should be of integer or real type in position 12\n"},
        // Offsets restart in every text part; a newline of an earlier part is not counted.
        {"Name = @str and Year = 'a'", "operands of relation operator should be of integer, real or string type in position 11\n"},
        {"Year = 1 and\nName = @str and Flag = 1",
         "operands of relation operator should be of integer, real or string type in position 11\n"},
        {"Year = 1 and\nName = @str and\n Flag = 1",
         "operands of relation operator should be of integer, real or string type in position 7\n"},
        // Input too deep for the stack is refused.
        {repeat("(", 300) + "true" + repeat(")", 300), "Expression is too deeply nested in position 200\n"},
        {repeat("- ", 300) + "1 = Year", "Expression is too deeply nested in position 400\n"},
        {"Year in (" + repeat("1, ", 5000) + "1)", "Expression is too deeply nested in position 15010\n"},
    };
    return cases;
}

// Checks the message and the position together, as one string. The rules on what a failed
// compilation may leave behind are checked inside compileCondition, so each entry added to the
// table tests them too.
TEST(Compiler, BadConditionsReportTheirMessageAndPosition) {
    for (const BadCase& c : badCases()) {
        // Always compiled against the default track table, so the field names in the bad
        // conditions have to be read against TestTrack: Name is a string there, Year an int32_t
        // and Genre a reference to another table.
        Outcome out = compileCondition(c.condition);
        EXPECT_FALSE(out.ok) << c.condition;
        // If the condition compiles after all, out.text is its tree and the mismatch shows how it
        // was understood. The condition is cut to 80 characters because the longest one has 15011;
        // substr accepts a count beyond the end, so short ones print whole.
        EXPECT_EQ(out.text, c.printed) << c.condition.substr(0, 80);
    }
}

// Shows that the limit on string literals is inclusive: exactly maxStringLength characters are
// accepted. The table of bad conditions tests the other side with 4097 written out as a number, so
// raising the constant means changing those entries and their positions too. Names at their limit
// are covered there as well: 4096 letters get through the lexer and fail only at the field lookup,
// with "Field not found".
TEST(Compiler, LiteralsAndNamesUpToTheirLimitsCompile) {
    // The constructor taking a count and a character: maxStringLength times 'x', with no quotes
    // among them, so source length and stored length are the same.
    std::string longest(dbQueryCompiler::maxStringLength, 'x');
    Outcome out = compileCondition("Name = '" + longest + "'");
    EXPECT_TRUE(out.ok);
    // Comparing the whole literal, and not only the result flag, would show a literal that was
    // accepted but shortened.
    EXPECT_EQ(out.text, "(qnEqString (qnFieldString Name) (qnStringConst '" + longest + "'))");
    // Doubled quotes count once.
    std::string quotes = "Name = '" + repeat("''", dbQueryCompiler::maxStringLength) + "'";
    // The source holds two quotes for each stored character, so the text between the delimiters is
    // twice maxStringLength long. It compiles only if the limit is applied to the characters
    // stored; counting source characters would refuse it halfway. How such quotes come out in the
    // dump is covered by the O''Brien entry above.
    EXPECT_TRUE(compileCondition(quotes).ok);
}

// The other tests replace reportError with a version that records. This one uses the handler of
// dbDatabase itself, which ties the text format expected throughout the tables to what a real
// database produces.
TEST(Compiler, TheDatabaseHandlerPrintsTheMessageWithItsPosition) {
    dbDatabase db;
    dbQueryCompiler compiler(&db);
    // The first comparison is valid, so the error is met only after part of the tree has been
    // built, and the expected position is not 0, the value a handler that ignored its argument
    // might show by chance.
    BuiltQuery built("Year = 1 and Nope = 2");
    EXPECT_FALSE(compiler.compile(&testTrackTable, built.query));
    // The code and the text are kept by the database after compile() has returned, so a caller
    // that sees only false can still ask for the reason.
    EXPECT_EQ(db.lastErrorCode(), errQuerySyntax);
    // "Year = 1 and " is 13 characters long, so Nope starts at position 13. The handler receives
    // the message and the number separately and has to add both the words between them and the
    // final newline.
    EXPECT_EQ(db.lastErrorText(), "Field not found in position 13\n");
}

}  // namespace
