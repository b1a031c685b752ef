// Query text: the chain of parts, the part and node pools, bound parameters
// and the cached compiled form.
#include "engine/query/querytext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/query/compiler.h"
#include "engine/query/compiler_test_support.h"

namespace {

std::vector<uint32_t> kinds(const dbQueryText& q) {
    std::vector<uint32_t> out;
    for (const dbQueryPart* p = q.parts(); p != nullptr; p = p->next) out.push_back(p->kind);
    return out;
}

TEST(QueryText, TextAndBoundStringsKeepTheirKindsAndOrder) {
    char name[] = "a";
    char title[] = "b";
    dbQueryText q;
    q = "Name=";
    q.bind(name).text("and Title=").bind(title);
    EXPECT_EQ(kinds(q), (std::vector<uint32_t>{qpText, qpString, qpText, qpString}));

    RecordingDatabase db;
    dbQueryCompiler compiler(&db);
    ASSERT_TRUE(compiler.compile(&testTrackTable, q));
    EXPECT_EQ(dumpQueryNode(q.compiledRoot),
              "(qnAnd (qnEqString (qnFieldString Name) (qnParamString)) "
              "(qnEqString (qnFieldString Title) (qnParamString)))");
    EXPECT_EQ(q.compiledRoot->operand[0]->operand[1]->paramAddress, name);
    EXPECT_EQ(q.compiledRoot->operand[1]->operand[1]->paramAddress, title);

    // Fragments in a row are lexed one after the other.
    dbQueryText r;
    r = "Name=";
    r.bind(name).text(" and ").text("Title=").bind(title);
    EXPECT_EQ(kinds(r), (std::vector<uint32_t>{qpText, qpString, qpText, qpText, qpString}));
    ASSERT_TRUE(compiler.compile(&testTrackTable, r));
    EXPECT_EQ(dumpQueryNode(r.compiledRoot), dumpQueryNode(q.compiledRoot));
}

TEST(QueryText, ResetReturnsPartsToThePoolAndLeavesTheQueryUsable) {
    dbQueryText q;
    q.reset();  // an empty query: nothing to do
    EXPECT_EQ(q.parts(), nullptr);

    q = "Year = 1";
    q.text(" and Name=").bind("y");
    std::set<const dbQueryPart*> used;
    for (const dbQueryPart* p = q.parts(); p != nullptr; p = p->next) used.insert(p);
    q.reset();
    EXPECT_EQ(q.parts(), nullptr);
    // The freed parts are handed out again before any new one is made.
    dbQueryText other;
    other = "a";
    other.bind("b").text("c");
    for (const dbQueryPart* p = other.parts(); p != nullptr; p = p->next) EXPECT_TRUE(used.count(p));
    EXPECT_EQ(kinds(other), (std::vector<uint32_t>{qpText, qpString, qpText}));
}

TEST(QueryText, BoundStringIsReadThroughItsAddressAndTheCompiledFormIsKeptPerTable) {
    RecordingDatabase db;
    dbQueryCompiler compiler(&db);
    char value[16] = "Rock";
    dbQueryText q;
    q = "Name=";
    q.bind(value);

    ASSERT_TRUE(q.compileFor(compiler, &testTrackTable));
    dbQueryNode* root = q.compiledRoot;
    const dbQueryNode* param = root->operand[1];
    ASSERT_EQ(param->kind, qnParamString);
    EXPECT_EQ(param->paramAddress, value);

    // A new value in the bound buffer is what the next evaluation reads; the
    // cached tree is used again without compiling.
    strcpy(value, "Jazz");
    size_t nodes = dbNodePool::instance().inUse();
    ASSERT_TRUE(q.compileFor(compiler, &testTrackTable));
    EXPECT_EQ(q.compiledRoot, root);
    EXPECT_EQ(dbNodePool::instance().inUse(), nodes);
    EXPECT_STREQ(static_cast<const char*>(q.compiledRoot->operand[1]->paramAddress), "Jazz");

    // Another table compiles again, against that table's fields.
    ASSERT_TRUE(q.compileFor(compiler, &testGenreTable));
    EXPECT_EQ(q.compiledFor, &testGenreTable);
    EXPECT_EQ(q.compiledRoot->operand[0]->field, testGenreTable.findColumn("Name"));
    EXPECT_EQ(dbNodePool::instance().inUse(), nodes);

    // New text frees the compiled form; the next use compiles the new text.
    q = "Code = 3";
    EXPECT_FALSE(q.isCompiled());
    EXPECT_EQ(dbNodePool::instance().inUse(), nodes - 3);
    ASSERT_TRUE(q.compileFor(compiler, &testGenreTable));
    EXPECT_EQ(dumpQueryNode(q.compiledRoot), "(qnEqInt (qnFieldInt4 Code) (qnIntConst 3))");
    EXPECT_TRUE(db.printed.empty());
}

TEST(QueryText, FailedCompilationLeavesNoCompiledFormBehind) {
    RecordingDatabase db;
    dbQueryCompiler compiler(&db);
    dbQueryText q;
    q = "Year > 1 order by Name, Year + 1 limit 5";
    size_t nodes = dbNodePool::instance().inUse();
    ASSERT_TRUE(q.compileFor(compiler, &testTrackTable));
    ASSERT_GT(dbNodePool::instance().inUse(), nodes);

    // The same query object fails on a table without those fields: the
    // previous form is gone and every node is back.
    EXPECT_FALSE(q.compileFor(compiler, &testGenreTable));
    EXPECT_FALSE(q.isCompiled());
    EXPECT_EQ(q.orderList, nullptr);
    EXPECT_EQ(q.limitGiven, 0);
    EXPECT_EQ(q.compiledFor, nullptr);
    EXPECT_EQ(dbNodePool::instance().inUse(), nodes);
    ASSERT_EQ(db.printed.size(), 1u);
    EXPECT_EQ(db.printed[0], "Field not found in position 0\n");
}

TEST(NodePool, ChunksOf1024AreTakenOnlyWhenTheFreeListIsEmpty) {
    dbNodePool& pool = dbNodePool::instance();
    size_t inUse = pool.inUse();
    // Drain the free list, then one more node must come from a new chunk.
    std::vector<dbQueryNode*> nodes;
    while (pool.inUse() < pool.capacity()) nodes.push_back(pool.allocate());
    size_t capacity = pool.capacity();
    nodes.push_back(pool.allocate());
    EXPECT_EQ(pool.capacity(), capacity + dbNodePool::chunkSize);
    for (size_t i = 1; i < dbNodePool::chunkSize; i++) nodes.push_back(pool.allocate());
    EXPECT_EQ(pool.capacity(), capacity + dbNodePool::chunkSize);
    nodes.push_back(pool.allocate());
    EXPECT_EQ(pool.capacity(), capacity + 2 * dbNodePool::chunkSize);

    // A node comes back reset, and a tree returns all of its nodes.
    for (dbQueryNode* n : nodes) pool.release(n);
    EXPECT_EQ(pool.inUse(), inUse);
    dbQueryNode* leaf = pool.allocate();
    EXPECT_EQ(leaf->kind, 0);
    EXPECT_EQ(leaf->operand[0], nullptr);
    leaf->kind = qnStringConst;
    leaf->stringValue = new char[2]{'x', 0};
    leaf->stringSize = 2;
    dbQueryNode* neg = pool.allocate();
    neg->kind = qnStringLength;
    neg->operand[0] = leaf;
    pool.releaseTree(neg);
    EXPECT_EQ(pool.inUse(), inUse);
}

}  // namespace
