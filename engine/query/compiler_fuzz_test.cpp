// Random and mutated conditions: the compiler must neither crash nor hang nor
// leak, whatever it is given. Each failure prints the seed and the input.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/query/compiler.h"
#include "engine/query/compiler_test_support.h"
#include "engine/storage/errors.h"

namespace {

// Feeds generated condition strings to the query compiler and checks both outcomes. Input is
// random vocabulary tokens, raw bytes, or mutated copies of seed conditions; compileOne compiles
// it against the test table, then walks the resulting tree or checks the reported errors. Around
// each compilation the number of nodes in use in the shared pool is compared, so a lost node shows
// at once. A second test runs the seeds on several threads and compares the results with
// descriptions made beforehand on one thread.
const char* const vocabulary[] = {
    // Keywords, including the reserved ones without a place in the grammar.
    "all", "abs", "and", "area", "asc", "between", "by", "current", "desc", "escape", "exists", "first",
    "false", "follow", "from", "in", "insert", "into", "is", "integer", "last", "length", "like", "limit",
    "lower", "not", "null", "or", "order", "overlaps", "real", "select", "start", "string", "table", "true",
    "upper", "where", "next", "previous",
    // Fields of the test table and names that are none.
    "Name", "Title", "Flag", "Small", "Medium", "Year", "Big", "Ratio", "Score", "Genre", "Next", "Related",
    "Counts", "Tags", "Bits", "Weights", "Areas", "Pos", "Points", "Digest", "Box", "x", "y", "Code", "i", "j",
    // Operators, punctuation and literals.
    "(", ")", "[", "]", ".", ",", ":", "^", "*", "/", "+", "-", "=", "<>", "!=", "<", "<=", ">", ">=", "||",
    "0", "1", "2", "42", "1.5", "2e3", "99999999999", "'a'", "'O''B'", "''", "'%'", "'\\'",
    // Parameters of every kind.
    "@bool", "@int1", "@int2", "@int4", "@int8", "@real4", "@real8", "@str", "@strptr", "@ref", "@refg",
    "@rect", "@refs", "@refsg", "@refsptr", "@raw",
    // Things that are wrong on their own.
    "|", "!", "#", "'", "--", "\n", "1e", "1.5e+",
};

// Each entry must compile as it stands against testTrackTable, because the thread test asserts
// that before using the results as its reference; the random test only mutates them.
const char* const seeds[] = {
    "Name = 'x' and Year > 1990 order by Name desc limit 10, 5",
    "Genre.Name like 'R%' or Related[0].Year between 1 and 2",
    "exists i: (Related[i].Counts[0] = @int4)",
    "Year in (1, 2.5, @int4) start from first follow by Next, next",
    "not Flag = true and Box overlaps @rect and Digest = @raw",
    "length(Tags) > 1 and upper(Name)[0] = 65 order by (Year) desc, Score",
    "@int4 > Year and -2^2 = abs(Small) limit @int4",
    "Pos.x + Points[1].y * 2 / 3 - 1 >= Score -- comment\n and Name || 'a' <> Title",
};

// The count covers the whole pool, so a before/after comparison holds only while no other thread
// compiles. The thread test therefore reads it before starting its threads and after joining them.
size_t pendingNodes() { return dbNodePool::instance().inUse(); }

// Checks the shape of a compiled tree: known kinds, as many children as the
// kind has, no list left behind, leaves carrying their values.
void checkTree(const dbQueryNode* n, int depth, std::string& problem) {
    // The first problem found ends the walk: every later call returns here, so siblings and
    // children cannot overwrite the message.
    if (!problem.empty()) return;
    if (n == nullptr) {
        problem = "missing operand";
        return;
    }
    // The root counts as depth 1. Stopping here also bounds this function's own recursion if a
    // tree is far too deep.
    if (depth > dbQueryCompiler::maxTreeHeight + 1) {
        problem = "tree too deep";
        return;
    }
    // Returns at once because the checks below and operandCount go by the kind.
    if (strcmp(dbQueryNode::kindName(n->kind), "qn?") == 0 || n->kind == qnList) {
        problem = std::string("bad kind ") + dbQueryNode::kindName(n->kind);
        return;
    }
    if (n->type > etNoCondition) problem = "bad type";
    if (n->kind >= qnBaseFieldBool && n->kind <= qnFieldRawBinary && n->field == nullptr) problem = "load without field";
    // stringSize includes the terminating zero: a literal holding O'B has strlen 3 and must have
    // size 4.
    if (n->kind == qnStringConst && (n->stringValue == nullptr || strlen(n->stringValue) + 1 != n->stringSize)) {
        problem = "bad string literal";
    }
    if (n->kind >= qnParamBool && n->kind <= qnParamRawBinary && n->paramAddress == nullptr) problem = "unbound parameter";
    int count = dbQueryNode::operandCount(n->kind);
    for (int i = 0; i < count; i++) checkTree(n->operand[i], depth + 1, problem);
}

// Compiles one condition and checks the outcome. A failed ASSERT returns only from this function,
// so the caller has to test for a fatal failure itself.
void compileOne(dbQueryCompiler& compiler, RecordingDatabase& db, const std::string& condition, uint32_t seed) {
    db.printed.clear();
    db.codes.clear();
    // Taken before the query is built, so it is the level the pool must return to on either
    // outcome.
    size_t before = pendingNodes();
    BuiltQuery built(condition);
    bool ok = compiler.compile(&testTrackTable, built.query);
    if (ok) {
        ASSERT_TRUE(db.printed.empty()) << "seed " << seed << ": " << condition;
        std::string problem;
        checkTree(built.query.compiledRoot, 1, problem);
        for (const dbOrderItem* o = built.query.orderList; o != nullptr; o = o->next) {
            // An order item with a field has no expression tree to walk.
            if (o->field == nullptr) checkTree(o->expression, 1, problem);
        }
        ASSERT_EQ(problem, "") << "seed " << seed << ": " << condition;
        ASSERT_FALSE(dumpQueryNode(built.query.compiledRoot).empty());
    } else {
        ASSERT_FALSE(db.printed.empty()) << "seed " << seed << ": " << condition;
        for (int code : db.codes) ASSERT_EQ(code, errQuerySyntax);
        ASSERT_EQ(built.query.compiledRoot, nullptr) << "seed " << seed << ": " << condition;
        // Checked before reset(), so a failed compilation must have returned its nodes by itself
        // rather than through the query's cleanup.
        ASSERT_EQ(pendingNodes(), before) << "seed " << seed << ": " << condition;
    }
    built.query.reset();
    ASSERT_EQ(pendingNodes(), before) << "seed " << seed << ": " << condition;
}

std::string randomTokens(std::mt19937& rng) {
    std::uniform_int_distribution<int> length(1, 24);
    std::uniform_int_distribution<size_t> pick(0, std::size(vocabulary) - 1);
    std::string out;
    for (int i = length(rng); i > 0; i--) {
        out += vocabulary[pick(rng)];
        // One time in four no space follows, so neighbours can fuse into other tokens: "<" and "="
        // become "<=", and two "-" start a comment.
        if (rng() % 4 != 0) out += ' ';
    }
    return out;
}

std::string randomBytes(std::mt19937& rng) {
    std::uniform_int_distribution<int> length(0, 40);
    std::string out;
    for (int i = length(rng); i > 0; i--) {
        // Yields 1 to 255, so the condition never contains a zero byte.
        char c = static_cast<char>(1 + rng() % 255);
        out += c == '@' ? '#' : c;  // '@' marks parameters in test conditions
    }
    return out;
}

// Applies one to four random edits to its own copy of the string, then repairs the parameter
// markers.
std::string mutate(std::mt19937& rng, std::string s) {
    for (int edits = 1 + rng() % 4; edits > 0; edits--) {
        // May equal the size, which lets an insertion append and a truncation change nothing; the
        // cases that need an existing byte test for it.
        size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
        switch (rng() % 5) {
        case 0:  // delete a span
            if (!s.empty() && at < s.size()) s.erase(at, 1 + rng() % 6);
            break;
        case 1:  // insert a token
            s.insert(at, std::string(" ") + vocabulary[rng() % std::size(vocabulary)] + " ");
            break;
        case 2:  // replace a byte
            if (at < s.size()) s[at] = static_cast<char>(1 + rng() % 126) == '@' ? '#' : static_cast<char>(1 + rng() % 126);
            break;
        case 3:  // truncate
            s.resize(at);
            break;
        default:  // duplicate a span
            if (at < s.size()) s.insert(at, s.substr(at, 1 + rng() % 12));
            break;
        }
    }
    // A cut may leave a parameter marker with a partial name.
    for (size_t i = s.find('@'); i != std::string::npos; i = s.find('@', i + 1)) {
        bool known = false;
        for (const char* v : vocabulary) {
            // Only the start of the remaining text is compared, so characters following a complete
            // marker don't matter.
            if (v[0] == '@' && s.compare(i, strlen(v), v) == 0) known = true;
        }
        // For example, "@int4" cut to "@in" matches no entry and becomes "#in".
        if (!known) s[i] = '#';
    }
    return s;
}

TEST(CompilerFuzz, RandomAndMutatedConditionsFailCleanlyOrCompileToSoundTrees) {
    RecordingDatabase db;
    // One compiler serves all runs, so state left behind by a failed compilation would disturb the
    // ones after it.
    dbQueryCompiler compiler(&db);
    const uint32_t runs = 20000;
    for (uint32_t seed = 1; seed <= runs; seed++) {
        // Seeding per run makes each input depend on its seed alone, so the printed seed is enough
        // to regenerate it.
        std::mt19937 rng(seed);
        std::string condition;
        switch (seed % 3) {
        case 0: condition = randomTokens(rng); break;
        case 1: condition = mutate(rng, seeds[rng() % std::size(seeds)]); break;
        default: condition = rng() % 2 ? randomBytes(rng) : mutate(rng, randomTokens(rng)); break;
        }
        compileOne(compiler, db, condition, seed);
        if (testing::Test::HasFatalFailure()) return;
    }
}

TEST(CompilerFuzz, ThreadsCompileWithTheirOwnCompilersAndShareThePools) {
    std::vector<std::string> expected;
    {
        RecordingDatabase db;
        dbQueryCompiler compiler(&db);
        for (const char* s : seeds) {
            BuiltQuery built(s);
            ASSERT_TRUE(compiler.compile(&testTrackTable, built.query)) << s;
            expected.push_back(describeQuery(built.query));
        }
    }
    size_t before = pendingNodes();
    // One counter per thread, so no lock is needed: each thread writes only its own element, and
    // the vector is read after the joins.
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t, &expected, &mismatches] {
            RecordingDatabase db;
            dbQueryCompiler compiler(&db);
            for (int round = 0; round < 200; round++) {
                // The offset t makes threads start on different seeds: with eight seeds, thread 3
                // in round 6 takes index 1.
                size_t i = (round + t) % std::size(seeds);
                BuiltQuery built(seeds[i]);
                if (!compiler.compile(&testTrackTable, built.query) || describeQuery(built.query) != expected[i]) {
                    mismatches[t]++;
                }
                // A name no other thread uses goes through the shared name table.
                BuiltQuery other("Name" + std::to_string(t * 1000 + round) + " = 1");
                // The name is expected to match no column, so success counts as a mismatch. Rounds
                // stay below 1000, which keeps the numbers apart: thread 2 in round 5 uses
                // Name2005.
                if (compiler.compile(&testTrackTable, other.query)) mismatches[t]++;
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
    // The queries were destroyed inside the threads, so the pool must be back at its earlier
    // level.
    EXPECT_EQ(pendingNodes(), before);
}

}  // namespace
