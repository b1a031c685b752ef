// The query compiler: lexer, parser and type checker of query conditions.
//
// compile(table, query) reads the parts of a dbQueryText as one token stream
// (text parts are lexed, parameter parts are single tokens), checks the
// condition against the fields of table and stores a typed dbQueryNode tree in
// the query, with the ORDER BY, FOLLOW BY, START FROM and LIMIT clauses.
//
// Errors are reported to the database's reportError with errQuerySyntax, the
// message and its position (byte offset in the current text part, counted from
// the start of the line once a newline was seen); compile then returns false
// and the query holds no compiled form. Every node taken from the pool during a
// failed compilation goes back to it.
//
// One compiler per thread: a compiler is not shareable, but several compilers
// may run at the same time (the node pool and the name table have their own
// locks). The caller holds the query's compile lock.
//
// Shape of the trees, where the operand order is not evident from the kind:
//   qnInArray*(value, array), qnInString(needle, haystack), qnElement(array, index)
//   with aux = element size, qnCharAt(string, index), qnRectCoord(rect, index),
//   qnBetween*(value, low, high), qnLike(string, pattern),
//   qnLikeEscape(string, pattern, escape literal), qnExists(operand) with aux =
//   loop variable number, qnBaseField*(record or element) with aux = offset.
// Field loads carry the field descriptor in field and its offset in aux: in the
// record for loads of the tested record (kinds 21..41) and through qnDeref, in
// the element for loads over qnElement. The element of an array parameter is a
// qnBaseFieldReference with no field and aux 0. A structure has no node: its
// components are loads at their own offsets. Integer operands that meet reals
// are under qnIntToReal (literals are turned into qnRealConst instead), integer
// operands that meet references under qnIntToRef.
// A comparison whose left operand was a bound parameter has been turned around,
// so a field (if any) stands on the left; "param in rect" is qnGeRect(rect, param).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/query/querynode.h"
#include "engine/query/querytext.h"

class dbDatabase;
class dbFieldDesc;
class dbTableDesc;

class dbQueryCompiler {
public:
    // Longest identifier and string literal, in characters.
    static constexpr int maxNameLength = 4096;
    static constexpr int maxStringLength = 4096;
    // Nesting depth of operands (parentheses, unary operators, function
    // arguments) and height of a compiled tree. Deeper input is refused so that
    // neither the parser nor the recursive walks over a tree (evaluation,
    // freeing) can exhaust the stack.
    static constexpr int maxNestingDepth = 200;
    static constexpr int maxTreeHeight = 4000;
    static constexpr int maxExistsDepth = 3;

    // Errors are reported to db (which must outlive the compiler).
    explicit dbQueryCompiler(dbDatabase* db);
    ~dbQueryCompiler();
    dbQueryCompiler(const dbQueryCompiler&) = delete;
    dbQueryCompiler& operator=(const dbQueryCompiler&) = delete;

    // Frees query's previous compiled form, then compiles it for table.
    // Returns true with the compiled form stored in query, or false after
    // reporting the error (query then has no compiled form).
    bool compile(const dbTableDesc* table, dbQueryText& query);

private:
    struct Abort {};
    struct LoopVar {
        const char* name;  // interned
        int number;
        bool used;
    };
    // A value being built along a path: a node, or (for a structure, which has
    // no node of its own) the structure's descriptor over the node that yields
    // its record or element (none for the record being tested).
    struct PathValue {
        dbQueryNode* node = nullptr;
        const dbFieldDesc* structure = nullptr;
        dbQueryNode* base = nullptr;
        const dbTableDesc* refTable = nullptr;  // target of a reference value
    };

    // Lexer.
    int scan();
    int number(int start);
    void unget() { pushedBack_ = true; }
    // Start of the next token, which stays to be read.
    int peekPosition();
    void startPart(const dbQueryPart* part);
    // Reports and abandons the compilation. position < 0: the current offset - 1.
    [[noreturn]] void error(const char* message, int position = -1);
    void report(const char* message, int position);
    int adjustPosition(int position) const;
    void giveBack(dbQueryText& query);

    // Grammar, loosest binding first.
    dbQueryNode* condition();
    dbQueryNode* disjunction();
    dbQueryNode* conjunction();
    dbQueryNode* relation();
    dbQueryNode* predicate(int token, dbQueryNode* left, int position);
    dbQueryNode* additive();
    dbQueryNode* multiplicative();
    dbQueryNode* power();
    dbQueryNode* operand();
    dbQueryNode* operandBody();
    dbQueryNode* path(PathValue value);
    PathValue fieldValue(const dbFieldDesc* field, dbQueryNode* base);
    dbQueryNode* exists();
    dbQueryNode* function(int keyword);
    void startFrom();
    void orderBy();
    void limit();
    void limitValue(int32_t& constant, const int32_t*& param);

    // Nodes and types.
    dbQueryNode* node(int kind, int type, dbQueryNode* a = nullptr, dbQueryNode* b = nullptr,
                      dbQueryNode* c = nullptr);
    void discard(dbQueryNode* n);
    dbQueryNode* copyTree(const dbQueryNode* n);
    dbQueryNode* stringConst(const std::string& value);
    dbQueryNode* toReal(dbQueryNode* n);
    dbQueryNode* toReference(dbQueryNode* n);
    dbQueryNode* loadField(const dbFieldDesc* field, dbQueryNode* base);
    dbQueryNode* arithmetic(int op, dbQueryNode* left, dbQueryNode* right, int position);
    dbQueryNode* powerOf(dbQueryNode* base, dbQueryNode* exponent, int position);
    [[noreturn]] void arithmeticError(const dbQueryNode* left, const dbQueryNode* right, int position);
    // Builds left rel right; returns null when the types cannot be compared,
    // with the reason in *message.
    dbQueryNode* comparison(int rel, dbQueryNode* left, dbQueryNode* right, const char** message);
    dbQueryNode* inExpression(dbQueryNode* left, dbQueryNode* right, int position);
    dbQueryNode* between(dbQueryNode* value, dbQueryNode* low, dbQueryNode* high, int position);
    const dbFieldDesc* findField(const dbFieldDesc* ring, const char* name) const;
    const dbFieldDesc* findColumn(const dbTableDesc* table, const char* name) const;

    dbDatabase* db_;
    const dbTableDesc* table_ = nullptr;
    dbQueryText* query_ = nullptr;

    // Lexer state.
    const dbQueryPart* part_ = nullptr;
    const char* text_ = nullptr;  // characters of the current text part
    int offset_ = 0;               // byte offset in the current text part
    int columnBase_ = 0;
    bool newlineSeen_ = false;
    int wherePosition_ = 0;
    int token_ = 0;
    bool pushedBack_ = false;
    int tokenPosition_ = 0;        // offset where the current token starts
    int endPosition_ = 0;          // offset of the end token
    int64_t intValue_ = 0;
    double realValue_ = 0;
    std::string stringValue_;
    std::string nameBuffer_;
    const char* name_ = nullptr;   // interned identifier
    const dbQueryPart* param_ = nullptr;

    // Parser state.
    std::vector<LoopVar> loopVars_;
    int existsDepth_ = 0;
    int nesting_ = 0;
    bool failed_ = false;

    // What this compilation made, to be handed to the query or given back.
    std::vector<dbQueryNode*> allocated_;
    std::vector<dbQueryNode*> discarded_;
    dbOrderItem* orderList_ = nullptr;
    dbOrderItem** orderTail_ = &orderList_;
    dbFollowItem* followList_ = nullptr;
};
