/*
 * Compiles a query, a chain of text pieces and bound parameters, into a typed expression tree with
 * sort, start, follow and limit settings. compile() resets the shared parse state and calls
 * condition(), which works down through or, and, relations, sums, products, powers and operands.
 * These functions pull tokens from scan() and push back at most one; the name, number, string or
 * parameter behind a token sits in a member and is good only until the next token is read. Types
 * are checked as nodes are made, so operand types pick the node kind in one pass. Start and limit
 * settings go straight into the query during parsing, whereas the tree and the lists are handed
 * over only on success.
 */
#include "engine/query/compiler.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/query/keywords.h"
#include "engine/records/tabledesc.h"
#include "engine/storage/database.h"
#include "engine/storage/errors.h"

// Compilation in brief: the lexer turns the query's parts into tokens, one
// recursive-descent function per grammar level builds typed nodes, and every
// node taken from the pool is recorded in allocated_. A failing compilation
// throws Abort after reporting; compile() then gives every recorded node back
// (one by one, so half-built trees need no care). On success the nodes that
// were dropped from the tree on the way (IN lists, ORDER BY field loads) are in
// discarded_ and go back; the rest belongs to the query.

namespace {

// Token codes after the keywords of the name table.
enum : int {
    // Starting past the last keyword keeps the two ranges apart, so scan() can return a keyword's
    // code from the name table as the token itself.
    tknIdent = tknLastKeyword + 1,
    tknLpar,
    tknRpar,
    tknLbr,
    tknRbr,
    tknDot,
    tknComma,
    tknColon,
    tknPower,
    tknMul,
    tknDiv,
    // Both + and || yield this token; arithmetic() later chooses addition, concatenation or
    // rectangle union from the operand types.
    tknAdd,
    tknSub,
    tknEq,
    tknNe,
    tknGt,
    tknGe,
    tknLt,
    tknLe,
    tknIconst,
    tknFconst,
    tknSconst,
    tknParam,
    tknEof,
};

// The result is an offset that comparison() adds to the first node kind of an operand type. For
// other tokens -1 tells relation() to look for a predicate keyword instead.
int relationOf(int token) {
    switch (token) {
    case tknEq: return relEq;
    case tknNe: return relNe;
    case tknGt: return relGt;
    case tknGe: return relGe;
    case tknLt: return relLt;
    case tknLe: return relLe;
    default: return -1;
    }
}

// The relation that holds with the operands exchanged.
int reversed(int rel) {
    // Only the ordering relations change: "p < x" turns into "x > p", while equality and
    // inequality read the same both ways.
    switch (rel) {
    case relGt: return relLt;
    case relLt: return relGt;
    case relGe: return relLe;
    case relLe: return relGe;
    default: return rel;
    }
}

// The ranges are plain ASCII, whatever the locale, so a byte above 127 cannot be part of a name
// and is accepted only inside a string constant or a comment.
bool isLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool startsName(unsigned char c) { return isLetter(c) || c == '$' || c == '_'; }
bool continuesName(unsigned char c) { return startsName(c) || isDigit(c); }

// This range test needs the parameter node kinds to stay contiguous, from qnParamBool to
// qnParamRawBinary.
bool isParam(const dbQueryNode* n) { return n->kind >= qnParamBool && n->kind <= qnParamRawBinary; }
bool isNumeric(int type) { return type == etInteger || type == etReal; }
// Both kinds are built by loadField(), which sets the field descriptor; comparison() and between()
// read the size and the compare function from it.
bool isRawField(const dbQueryNode* n) { return n->kind == qnFieldRawBinary || n->kind == qnBaseFieldRawBinary; }

// Expression type of a field's value, or -1 for a type that loads no value.
int exprTypeOfField(uint32_t code) {
    // A method result is typed like a stored field of the same kind. The subtraction needs the
    // method codes to run in the same order as the plain codes, which must start at zero.
    if (code >= ftMethodBool && code <= ftMethodReference) code -= ftMethodBool;
    switch (code) {
    case ftBool: return etBoolean;
    case ftInt1:
    case ftInt2:
    case ftInt4:
    case ftInt8: return etInteger;
    case ftReal4:
    case ftReal8: return etReal;
    case ftString: return etString;
    case ftReference: return etReference;
    case ftArray: return etArray;
    case ftRawBinary: return etRawBinary;
    case ftRectangle: return etRectangle;
    default: return -1;
    }
}

// Gives a bound parameter its expression type. The -1 for other kinds makes operandBody() refuse
// the parameter with "operand expected".
int exprTypeOfPart(uint32_t kind) {
    switch (kind) {
    case qpBool: return etBoolean;
    case qpInt1:
    case qpInt2:
    case qpInt4:
    case qpInt8: return etInteger;
    case qpReal4:
    case qpReal8: return etReal;
    case qpString:
    case qpStringPtr: return etString;
    case qpReference: return etReference;
    case qpRectangle: return etRectangle;
    case qpRefArray:
    case qpRefArrayPtr: return etArray;
    case qpRawBinary: return etRawBinary;
    default: return -1;
    }
}

// The operands and operator positions of one chain (a or b or ..., a ^ b ^ ...):
// a few inline, more on the heap, so that the common condition is parsed
// without allocating.
template <class T>
class ChainList {
public:
    // The first eight values fill the inline array and the ninth is the first to reach the vector,
    // so index 9 is found at more_[1].
    void push(T value) {
        if (size_ < inlineCount) {
            inline_[size_] = value;
        } else {
            more_.push_back(value);
        }
        size_++;
    }
    T operator[](size_t i) const { return i < inlineCount ? inline_[i] : more_[i - inlineCount]; }
    size_t size() const { return size_; }
    // Needs at least one value, since size_ - 1 would wrap on an empty list. The parsing functions
    // push their first term before they look for an operator.
    T back() const { return (*this)[size_ - 1]; }

private:
    static constexpr size_t inlineCount = 8;
    T inline_[inlineCount];
    std::vector<T> more_;
    size_t size_ = 0;
};

// Element descriptor of an array value, null for an array parameter (whose
// elements are 4-byte references).
const dbFieldDesc* elementOf(const dbQueryNode* array) {
    // For an array field, members points to the descriptor of the element, which gives its type
    // and size.
    if (array->field != nullptr && array->field->storedType == ftArray) return array->field->members;
    return nullptr;
}

}  // namespace

dbQueryCompiler::dbQueryCompiler(dbDatabase* db) : db_(db) {
    // The keywords must be in the table before the first scan, or words such as "and" would come
    // back as plain identifiers.
    enterQueryKeywords(dbNameTable::global());
    allocated_.reserve(64);
}

dbQueryCompiler::~dbQueryCompiler() = default;

// ---------------------------------------------------------------------------
// Compilation and cleanup

bool dbQueryCompiler::compile(const dbTableDesc* table, dbQueryText& query) {
    // The old compiled form goes first because startFrom() and limit() write into the query while
    // parsing is still under way.
    query.freeCompiledForm();
    table_ = table;
    query_ = &query;
    offset_ = 0;
    columnBase_ = 0;
    newlineSeen_ = false;
    wherePosition_ = 0;
    // A compilation that aborted can leave a token pushed back, loop variables open and a nesting
    // count above zero, so a reused compiler must start from a full reset.
    pushedBack_ = false;
    tokenPosition_ = 0;
    endPosition_ = 0;
    loopVars_.clear();
    existsDepth_ = 0;
    nesting_ = 0;
    failed_ = false;
    allocated_.clear();
    discarded_.clear();
    orderList_ = nullptr;
    // While the list is empty the tail points at the head pointer itself, so orderBy() appends the
    // first item just like the later ones.
    orderTail_ = &orderList_;
    followList_ = nullptr;
    startPart(query.parts());

    dbQueryNode* root = nullptr;
    bool ok = false;
    try {
        root = condition();
        // condition() can return normally after reporting a root of the wrong type; failed_
        // carries that failure here without an exception.
        ok = !failed_;
    } catch (Abort&) {
        ok = false;
    } catch (...) {
        // Other exceptions, such as running out of memory, still return the nodes to the pool
        // before they travel on to the caller.
        giveBack(query);
        throw;
    }
    if (!ok) {
        giveBack(query);
        return false;
    }
    dbNodePool& pool = dbNodePool::instance();
    // These nodes were unlinked from the tree during parsing, so the query will never reach them
    // and they must go back here.
    for (dbQueryNode* n : discarded_) pool.release(n);
    discarded_.clear();
    // Forgetting the nodes without releasing them is what passes their ownership to the query,
    // which takes the root just below.
    allocated_.clear();
    query.compiledRoot = root;
    query.orderList = orderList_;
    query.followList = followList_;
    // Names were resolved against this table and its field offsets are stored in the nodes, so the
    // tree is tied to it.
    query.compiledFor = table;
    // The lists now belong to the query; clearing the members leaves a single owner.
    orderList_ = nullptr;
    followList_ = nullptr;
    return true;
}

void dbQueryCompiler::giveBack(dbQueryText& query) {
    // Every node of this compilation is in allocated_ exactly once, wherever
    // it ended up; order items own no nodes until they reach the query.
    dbNodePool& pool = dbNodePool::instance();
    for (dbQueryNode* n : allocated_) pool.release(n);
    allocated_.clear();
    discarded_.clear();
    for (dbOrderItem* o = orderList_; o != nullptr;) {
        // The link is read before the delete because it lives inside the item being destroyed.
        dbOrderItem* next = o->next;
        delete o;
        o = next;
    }
    for (dbFollowItem* f = followList_; f != nullptr;) {
        dbFollowItem* next = f->next;
        delete f;
        f = next;
    }
    orderList_ = nullptr;
    // The tail may point into an item that was just deleted, so it returns to the head pointer.
    orderTail_ = &orderList_;
    followList_ = nullptr;
    // compile() stores the root and the lists in the query only after success, so this call cannot
    // meet the nodes and items released above.
    query.freeCompiledForm();
}

// ---------------------------------------------------------------------------
// Errors

int dbQueryCompiler::adjustPosition(int position) const {
    // A negative position means the caller gave none. The last byte read is used then, with 0 as
    // the floor when nothing was read yet.
    if (position < 0) position = std::max(offset_ - 1, 0);
    // An error that would fall on or before a leading "where" is moved to its end: in "where x"
    // the word ends at offset 5, so position 0 becomes 5.
    if (position < wherePosition_) position = wherePosition_;
    // Once a newline was seen, positions count from the start of the line; a
    // newline of an earlier part would make the sum negative: keep the offset.
    if (newlineSeen_ && position + columnBase_ >= 0) position += columnBase_;
    return position;
}

// Reports without ending the compilation, which lets condition() go on to check the clauses. The
// position must already be adjusted; with no database the message goes to standard error.
void dbQueryCompiler::report(const char* message, int position) {
    if (db_ != nullptr) {
        db_->reportError(errQuerySyntax, message, position);
    } else {
        fprintf(stderr, "%s in position %d\n", message, position);
    }
}

// Takes a raw offset and adjusts it before reporting. It does not return, and callers depend on
// that: between() and arithmetic(), for example, end in an error call with no value to return.
void dbQueryCompiler::error(const char* message, int position) {
    report(message, adjustPosition(position));
    throw Abort{};
}

// ---------------------------------------------------------------------------
// Lexer

void dbQueryCompiler::startPart(const dbQueryPart* part) {
    part_ = part;
    if (part != nullptr && part->kind == qpText) {
        // A text part without a value reads as an empty string, so scan() finds the NUL at once
        // and moves to the next part.
        text_ = part->value != nullptr ? static_cast<const char*>(part->value) : "";
        offset_ = 0;
    }
}

// Finds where the next token starts by reading it and pushing it back. The lexer has then already
// moved offset_ past that token, so a caller that wants the end of an operator must save offset_
// before peeking.
int dbQueryCompiler::peekPosition() {
    scan();
    unget();
    return tokenPosition_;
}

// Lexical errors carry no position of their own: they are placed where the
// lexer stands, minus one (the last byte it read).
int dbQueryCompiler::scan() {
    // Reading ahead changed nothing but the flag, so the token's position and its value members
    // still describe it when it is handed out again.
    if (pushedBack_) {
        pushedBack_ = false;
        return token_;
    }
    for (;;) {
        if (part_ == nullptr) {
            // After the last part each further call gives the end token again, at the place where
            // the last part was left.
            tokenPosition_ = endPosition_;
            return token_ = tknEof;
        }
        if (part_->kind != qpText) {
            // A parameter has no text of its own, so it is placed at the end of the text before
            // it.
            tokenPosition_ = offset_;
            // Saved before startPart() moves part_ on; operandBody(), startFrom() and limitValue()
            // read the kind and the address from here.
            param_ = part_;
            startPart(part_->next);
            if (part_ == nullptr) endPosition_ = offset_;
            return token_ = tknParam;
        }
        int start = offset_;
        // Set anew on each round, so skipped white space and comments do not count as the start of
        // the token.
        tokenPosition_ = start;
        // The unsigned type matters: as a negative char, a byte above 127 would pass the white
        // space test below and vanish silently.
        unsigned char ch = static_cast<unsigned char>(text_[offset_++]);
        if (ch == '\0') {
            // The offset stays at the NUL until another text part begins, so a
            // parameter or the end that follows is placed at the end of this text.
            offset_ = start;
            if (part_->next == nullptr) endPosition_ = start;
            // A token cannot run on into the next text part: "ab" and "cd" in two neighbouring
            // parts are two names.
            startPart(part_->next);
            continue;
        }
        // Every control character counts as white space, not only tabs and line ends.
        if (ch <= ' ') {
            if (ch == '\n') {
                newlineSeen_ = true;
                // The offset is already past the newline here, so adding the negative base makes
                // the first byte of the new line column 0.
                columnBase_ = -offset_;
                // A "where" on an earlier line no longer limits positions, since these now count
                // within the new line.
                wherePosition_ = 0;
            }
            continue;
        }
        switch (ch) {
        case '(': return token_ = tknLpar;
        case ')': return token_ = tknRpar;
        case '[': return token_ = tknLbr;
        case ']': return token_ = tknRbr;
        case '.': return token_ = tknDot;
        case ',': return token_ = tknComma;
        case ':': return token_ = tknColon;
        case '^': return token_ = tknPower;
        case '*': return token_ = tknMul;
        case '/': return token_ = tknDiv;
        case '=': return token_ = tknEq;
        case '+': return token_ = tknAdd;
        case '-':
            // Two minus signs with nothing between them start a comment even inside an expression,
            // so "5--3" reads as just 5, and a double negation needs a space: "- -3".
            if (text_[offset_] == '-') {
                // A comment runs to the end of the line; the newline itself is
                // left to be handled as white space.
                while (text_[offset_] != '\n' && text_[offset_] != '\0') offset_++;
                continue;
            }
            return token_ = tknSub;
        case '|':
            // The byte after is read safely because the text ends in a NUL, which simply fails the
            // test.
            if (text_[offset_] != '|') error("Invalid token '|'");
            offset_++;
            return token_ = tknAdd;
        case '!':
            if (text_[offset_] != '=') error("Invalid token '!'");
            offset_++;
            return token_ = tknNe;
        case '<':
            if (text_[offset_] == '>') {
                offset_++;
                return token_ = tknNe;
            }
            if (text_[offset_] == '=') {
                offset_++;
                return token_ = tknLe;
            }
            return token_ = tknLt;
        case '>':
            if (text_[offset_] == '=') {
                offset_++;
                return token_ = tknGe;
            }
            return token_ = tknGt;
        case '\'':
            stringValue_.clear();
            for (;;) {
                char c = text_[offset_];
                // The test comes before the offset moves, so the lexer never steps past the NUL. A
                // string constant must therefore close within its own text part.
                if (c == '\0') error("Unterminated character constant");
                offset_++;
                if (c == '\'') {
                    // A single quote ends the constant, while a doubled one falls through and is
                    // stored once: 'it''s' gives the four characters it's.
                    if (text_[offset_] != '\'') break;
                    offset_++;  // two quotes stand for one
                }
                // Checked before the append, so a constant of exactly maxStringLength characters
                // is still accepted.
                if (static_cast<int>(stringValue_.size()) == maxStringLength) {
                    error("String constant too long");
                }
                stringValue_ += c;
            }
            return token_ = tknSconst;
        default:
            break;
        }
        if (isDigit(ch)) return number(start);
        if (startsName(ch)) {
            while (continuesName(static_cast<unsigned char>(text_[offset_]))) offset_++;
            int length = offset_ - start;
            if (length > maxNameLength) error("Name too long");
            nameBuffer_.assign(text_ + start, length);
            const char* name = nameBuffer_.c_str();
            // operandBody() and startFrom() compare names by address, so name_ has to be the
            // table's own pointer. The text in nameBuffer_ would not do, as the next name
            // overwrites it.
            int code = dbNameTable::global().lookup(name, tknName, true);
            name_ = name;
            // A word that is no keyword comes back as tknName and becomes an identifier; for a
            // keyword the table's code is the token.
            return token_ = code == tknName ? int(tknIdent) : code;
        }
        error("Invalid symbol");
    }
}

// Called with the first digit already consumed. Reads the remaining digits, then decides from the
// character that follows whether the literal is a real or an integer.
int dbQueryCompiler::number(int start) {
    while (isDigit(static_cast<unsigned char>(text_[offset_]))) offset_++;
    char next = text_[offset_];
    if (next == '.' || next == 'e' || next == 'E') {
        // Only these characters can belong to a decimal real that starts with
        // a digit; reading a copy of them keeps the reader's cost bounded by
        // the literal rather than by the rest of the text.
        int end = offset_;
        while (text_[end] != '\0' && strchr("0123456789.eE+-", text_[end]) != nullptr) end++;
        // The copy may reach too far: for "1.5-2" it holds all five characters, but the reader
        // stops after three of them.
        std::string literal(text_ + start, end - start);
        double value = 0;
        int consumed = 0;
        // The reader also takes an exponent without digits ("1e", "1.5e+") as
        // the number before it; such a literal is malformed and refused.
        if (sscanf(literal.c_str(), "%lf%n", &value, &consumed) != 1 || consumed <= 0 ||
            !(isDigit(static_cast<unsigned char>(literal[consumed - 1])) || literal[consumed - 1] == '.')) {
            error("Bad floating point constant");
        }
        // Only what the reader used is consumed, so in "1.5-2" the lexer goes on at the minus
        // sign.
        offset_ = start + consumed;
        realValue_ = value;
        return token_ = tknFconst;
    }
    int digits = offset_ - start;
    // Nine digits give at most 999999999, so the plain loop cannot overflow and needs no error
    // check.
    if (digits <= 9) {
        int64_t value = 0;
        for (int i = start; i < offset_; i++) value = value * 10 + (text_[i] - '0');
        intValue_ = value;
    } else {
        // Beyond the signed 64-bit range a literal cannot keep its value: it is
        // refused instead of being silently clamped.
        errno = 0;
        char* end = nullptr;
        long long value = strtoll(text_ + start, &end, 10);
        // The sign is a separate token, so the digits alone must fit: 9223372036854775807 is the
        // largest literal, also after a minus.
        if (errno == ERANGE || end != text_ + offset_) error("Bad integer constant");
        intValue_ = value;
    }
    return token_ = tknIconst;
}

// ---------------------------------------------------------------------------
// Nodes

dbQueryNode* dbQueryCompiler::node(int kind, int type, dbQueryNode* a, dbQueryNode* b, dbQueryNode* c) {
    // Room first, so that the push below cannot fail with the node taken.
    if (allocated_.size() == allocated_.capacity()) allocated_.reserve(allocated_.size() * 2 + 64);
    dbQueryNode* n = dbNodePool::instance().allocate();
    // Recorded before anything else can fail, so a throw further down still lets giveBack() find
    // the node.
    allocated_.push_back(n);
    n->kind = static_cast<uint8_t>(kind);
    n->type = static_cast<uint8_t>(type);
    n->operand[0] = a;
    n->operand[1] = b;
    n->operand[2] = c;
    // A leaf gets height 1 and an inner node one more than its tallest operand, so a + b * c has
    // height 3. The limit bounds how deep a recursive walk such as copyTree() can go.
    int height = 0;
    for (dbQueryNode* child : {a, b, c}) {
        if (child != nullptr) height = std::max<int>(height, child->height);
    }
    // Clamped to what the 16-bit field can hold.
    n->height = static_cast<uint16_t>(std::min(height + 1, 65535));
    if (height + 1 > maxTreeHeight) error("Expression is too deeply nested");
    return n;
}

// Takes just this one node, not its operands, so a caller that drops several must name each. The
// node also stays in allocated_, and compile() releases from one list or the other, never from
// both.
void dbQueryCompiler::discard(dbQueryNode* n) { discarded_.push_back(n); }

// Copies a whole subtree, operands first. The copies come from node(), so they are recorded for
// cleanup and checked against the height limit like parsed nodes.
dbQueryNode* dbQueryCompiler::copyTree(const dbQueryNode* src) {
    if (src == nullptr) return nullptr;
    dbQueryNode* ops[3] = {nullptr, nullptr, nullptr};
    // Only operand slots in use for this kind are followed.
    int count = dbQueryNode::operandCount(src->kind);
    for (int i = 0; i < count; i++) ops[i] = copyTree(src->operand[i]);
    dbQueryNode* n = node(src->kind, src->type, ops[0], ops[1], ops[2]);
    n->aux = src->aux;
    n->intValue = src->intValue;
    n->realValue = src->realValue;
    // The address is copied, not the value, so both trees read the same bound variable.
    n->paramAddress = src->paramAddress;
    n->field = src->field;
    n->compare = src->compare;
    if (src->stringValue != nullptr) {
        // Each copy gets a buffer of its own, so no two nodes share one string.
        n->stringValue = new char[src->stringSize];
        memcpy(n->stringValue, src->stringValue, src->stringSize);
        n->stringSize = src->stringSize;
    }
    return n;
}

dbQueryNode* dbQueryCompiler::stringConst(const std::string& value) {
    dbQueryNode* n = node(qnStringConst, etString);
    // The size counts the closing NUL: 'abc' has a stringSize of 4.
    n->stringSize = static_cast<uint32_t>(value.size() + 1);
    n->stringValue = new char[n->stringSize];
    memcpy(n->stringValue, value.c_str(), n->stringSize);
    return n;
}

dbQueryNode* dbQueryCompiler::toReal(dbQueryNode* n) {
    // A constant is converted in place, so 3 becomes 3.0 without an extra node, while other
    // integer expressions are wrapped. The node passed in may thus change, which matters to a
    // caller that wants to use it twice.
    if (n->kind == qnIntConst) {
        n->kind = qnRealConst;
        n->type = etReal;
        n->realValue = static_cast<double>(n->intValue);
        n->intValue = 0;
        return n;
    }
    if (n->type == etInteger) return node(qnIntToReal, etReal, n);
    return n;
}

dbQueryNode* dbQueryCompiler::toReference(dbQueryNode* n) {
    // Wraps an integer so that it can be compared with a reference; other operands come back
    // unchanged, so callers must check the types first.
    if (n->type == etInteger) return node(qnIntToRef, etReference, n);
    return n;
}

// Builds the node that reads a field. Without a base the field is read from the record being
// tested; with one it is read from the record or array element that the base node yields.
dbQueryNode* dbQueryCompiler::loadField(const dbFieldDesc* field, dbQueryNode* base) {
    uint32_t code = field->storedType;
    int type = exprTypeOfField(code);
    int direct;
    if (code <= ftMethodReference) {
        // Up to this code the node kinds that load through a base carry the same numbers as the
        // field types, so the code is used directly. Changing either enumeration alone would break
        // the mapping.
        direct = code;
    } else if (code == ftRectangle) {
        direct = qnBaseFieldRectangle;
    } else if (code == ftRawBinary) {
        direct = qnBaseFieldRawBinary;
    } else {
        direct = -1;
    }
    if (type < 0 || direct < 0) error("Field not found");
    // The kinds for the record's own fields repeat the same order, shifted by qnFieldBool.
    int kind = base != nullptr ? direct : direct + qnFieldBool;
    dbQueryNode* n = node(kind, type, base);
    n->field = field;
    n->aux = field->storedOffset;
    return n;
}

const dbFieldDesc* dbQueryCompiler::findField(const dbFieldDesc* ring, const char* name) const {
    return dbTableDesc::findField(const_cast<dbFieldDesc*>(ring), name);
}

const dbFieldDesc* dbQueryCompiler::findColumn(const dbTableDesc* table, const char* name) const {
    // With no table known, as can happen on a path, no column is found and the caller reports
    // "Field not found".
    return table != nullptr ? findField(table->topFields, name) : nullptr;
}

// ---------------------------------------------------------------------------
// Grammar

// query: condition [START FROM ...] [ORDER BY ...] [LIMIT ...] end
dbQueryNode* dbQueryCompiler::condition() {
    // A query made of clauses alone gives an etNoCondition root, which is accepted here next to a
    // boolean one.
    dbQueryNode* root = disjunction();
    if (root->type != etBoolean && root->type != etNoCondition) {
        // Reported without abandoning: the clauses are still checked. Position
        // 0 is raised past a leading "where" like any other.
        report("Conditional expression should have boolean type\n", adjustPosition(0));
        failed_ = true;
    }
    int tok = scan();
    // Each clause is optional but the order is fixed. In "limit 5 order by x" the word "order" is
    // still unread after the limit and ends in the error below.
    if (tok == tknStart) {
        startFrom();
        tok = scan();
    }
    if (tok == tknOrder) {
        orderBy();
        tok = scan();
    }
    if (tok == tknLimit) {
        limit();
        tok = scan();
    }
    if (tok != tknEof) error("START, ORDER BY or LIMIT expected", tokenPosition_);
    return root;
}

// disjunction: conjunction [or disjunction]
dbQueryNode* dbQueryCompiler::disjunction() {
    ChainList<dbQueryNode*> terms;
    ChainList<int> positions;
    terms.push(conjunction());
    while (scan() == tknOr) {
        // The offset just after the operator is saved now, because parsing the next term moves it
        // and the types are checked only later.
        positions.push(offset_);
        terms.push(conjunction());
    }
    unget();
    // Right to left, as the rule nests.
    dbQueryNode* result = terms.back();
    // The index is lowered before the body runs, so the loop starts at the last term but one and
    // is skipped for a single term. For "a or b or c" it joins b with c first, then a with the
    // result.
    for (size_t i = terms.size() - 1; i-- > 0;) {
        dbQueryNode* left = terms[i];
        if (left->type == etBoolean && result->type == etBoolean) {
            result = node(qnOr, etBoolean, left, result);
        } else if (left->type == etInteger && result->type == etInteger) {
            // Between two integers the same keyword is a bitwise operation; mixing an integer with
            // a boolean is refused.
            result = node(qnBitOr, etInteger, left, result);
        } else {
            error("Bad operands for OR operator", positions[i]);
        }
    }
    return result;
}

// conjunction: relation [and conjunction]
dbQueryNode* dbQueryCompiler::conjunction() {
    // Works as disjunction() does, one level down. Terms are gathered here before an "or" is seen,
    // so "a or b and c" groups as a or (b and c).
    ChainList<dbQueryNode*> terms;
    ChainList<int> positions;
    terms.push(relation());
    while (scan() == tknAnd) {
        positions.push(offset_);
        terms.push(relation());
    }
    unget();
    dbQueryNode* result = terms.back();
    for (size_t i = terms.size() - 1; i-- > 0;) {
        dbQueryNode* left = terms[i];
        if (left->type == etBoolean && result->type == etBoolean) {
            result = node(qnAnd, etBoolean, left, result);
        } else if (left->type == etInteger && result->type == etInteger) {
            result = node(qnBitAnd, etInteger, left, result);
        } else {
            error("Bad operands for AND operator", positions[i]);
        }
    }
    return result;
}

// relation: additive [ relop additive | is [not] null | [not] in additive
//           | [not] like additive [escape string] | [not] between additive and additive
//           | overlaps additive ]
dbQueryNode* dbQueryCompiler::relation() {
    // Kept for the IS NULL message, which points at the left operand rather than at the operator.
    int leftPosition = peekPosition();
    dbQueryNode* left = additive();
    int tok = scan();
    // Saved before the right operand is parsed, as errors in operand types are placed just after
    // the operator.
    int opEnd = offset_;
    int rel = relationOf(tok);
    if (rel >= 0) {
        dbQueryNode* right = additive();
        const char* message = nullptr;
        // comparison() hands the message back instead of reporting it, because inExpression()
        // words the same failure differently.
        dbQueryNode* n = comparison(rel, left, right, &message);
        if (n == nullptr) error(message, opEnd);
        // One relational operator is taken per relation, so in "a < b < c" the second one stays
        // unread and condition() refuses it.
        return n;
    }
    switch (tok) {
    case tknIs: {
        bool negated = false;
        tok = scan();
        if (tok == tknNot) {
            negated = true;
            tok = scan();
            if (tok != tknNull) error("NULL expected", tokenPosition_);
        } else if (tok != tknNull) {
            error("[NOT] NULL expected", tokenPosition_);
        }
        if (left->type != etReference) {
            error("IS [NOT] NULL predicate can be applied only to references", leftPosition);
        }
        dbQueryNode* n = node(qnIsNull, etBoolean, left);
        return negated ? node(qnNot, etBoolean, n) : n;
    }
    case tknNot: {
        tok = scan();
        if (tok != tknIn && tok != tknLike && tok != tknBetween) {
            error("LIKE, BETWEEN or IN expected", tokenPosition_);
        }
        // The negated forms build the plain predicate and wrap it in qnNot, so "x not like y" is
        // not (x like y).
        dbQueryNode* n = predicate(tok, left, offset_);
        return node(qnNot, etBoolean, n);
    }
    case tknIn:
    case tknLike:
    case tknBetween:
        return predicate(tok, left, opEnd);
    case tknOverlaps: {
        dbQueryNode* right = additive();
        if (left->type != etRectangle || right->type != etRectangle) {
            error("operands of OVERLAPS operator should be of rectangle type", opEnd);
        }
        // The parameter goes to the right. Overlapping is symmetric, so unlike in comparison()
        // nothing else has to change.
        if (isParam(left)) std::swap(left, right);
        return node(qnOverlaps, etBoolean, left, right);
    }
    default:
        // No operator followed, so the token goes back and the operand stands alone, as a boolean
        // field does when it is a whole condition.
        unget();
        return left;
    }
}

// Expects that the keyword has been consumed, and is shared by the plain and the negated forms.
// The operands are additive expressions, so they end before any "and" or "or".
dbQueryNode* dbQueryCompiler::predicate(int tok, dbQueryNode* left, int opEnd) {
    if (tok == tknIn) {
        dbQueryNode* right = additive();
        return inExpression(left, right, opEnd);
    }
    if (tok == tknLike) {
        dbQueryNode* pattern = additive();
        if (left->type != etString || pattern->type != etString) {
            error("operands of LIKE operator should be of string type", opEnd);
        }
        if (scan() == tknEscape) {
            // The constant must be used before the next scan, which could overwrite stringValue_.
            if (scan() != tknSconst) error("String literal espected after ESCAPE", tokenPosition_);
            return node(qnLikeEscape, etBoolean, left, pattern, stringConst(stringValue_));
        }
        unget();
        return node(qnLike, etBoolean, left, pattern);
    }
    // between
    dbQueryNode* low = additive();
    // This "and" is consumed here and never seen by conjunction(). In "x between 1 and 5 and y =
    // 2" the first one separates the bounds and the second joins the two conditions.
    if (scan() != tknAnd) error("AND expected", tokenPosition_);
    dbQueryNode* high = additive();
    return between(left, low, high, opEnd);
}

dbQueryNode* dbQueryCompiler::between(dbQueryNode* value, dbQueryNode* low, dbQueryNode* high, int position) {
    int t0 = value->type, t1 = low->type, t2 = high->type;
    if (t0 == etInteger && t1 == etInteger && t2 == etInteger) {
        return node(qnBetweenInt, etBoolean, value, low, high);
    }
    // One real among the three makes the whole test real: for an integer x in "x between 1 and
    // 2.5", 1 becomes 1.0 and x is wrapped in a conversion.
    if (t0 == etReal || t1 == etReal || t2 == etReal) {
        if (!isNumeric(t0) || !isNumeric(t1) || !isNumeric(t2)) {
            error("operand of BETWEEN operator should be of integer, real or string type", position);
        }
        return node(qnBetweenReal, etBoolean, toReal(value), toReal(low), toReal(high));
    }
    if (t0 == etString && t1 == etString && t2 == etString) {
        return node(qnBetweenString, etBoolean, value, low, high);
    }
    // The value itself has to be a field, since the size and the compare function for raw data
    // come from its descriptor.
    if (t0 == etRawBinary && t1 == etRawBinary && t2 == etRawBinary && isRawField(value)) {
        dbQueryNode* n = node(qnBetweenRaw, etBoolean, value, low, high);
        n->aux = value->field->storedSize;
        n->compare = value->field->keyCompare;
        return n;
    }
    error("operands of BETWEEN operator should be of integer, real or string type", position);
}

// Picks the node for a relation from the two operand types, converting where integers meet reals
// or references. Returns null with a message set when the types do not fit.
dbQueryNode* dbQueryCompiler::comparison(int rel, dbQueryNode* left, dbQueryNode* right, const char** message) {
    // A parameter on the left moves to the right, so "p < x" is built as "x > p".
    if (isParam(left)) {
        std::swap(left, right);
        rel = reversed(rel);
    }
    int lt = left->type, rt = right->type;
    // The six kinds of an operand type must stand in the order of the relation codes, since the
    // code is added to the first of them.
    if (lt == etInteger && rt == etInteger) return node(qnEqInt + rel, etBoolean, left, right);
    // Two integers were handled above, so at least one side is real here and the other is
    // converted if need be.
    if (isNumeric(lt) && isNumeric(rt)) {
        return node(qnEqReal + rel, etBoolean, toReal(left), toReal(right));
    }
    if (lt == etString && rt == etString) return node(qnEqString + rel, etBoolean, left, right);
    if (lt == etRectangle && rt == etRectangle) return node(qnEqRect + rel, etBoolean, left, right);
    if (lt == etRawBinary && rt == etRawBinary) {
        // Either side may supply the descriptor; if both are fields, the left one does.
        const dbQueryNode* f = isRawField(left) ? left : isRawField(right) ? right : nullptr;
        if (f == nullptr) {
            *message = "Operations with raw binary types should include at least one record field";
            return nullptr;
        }
        dbQueryNode* n = node(qnEqRaw + rel, etBoolean, left, right);
        n->aux = f->field->storedSize;
        n->compare = f->field->keyCompare;
        return n;
    }
    if (lt == etBoolean && rt == etBoolean) {
        if (rel != relEq && rel != relNe) {
            *message = "Boolean variables can be checked only for equality";
            return nullptr;
        }
        return node(qnEqBool + rel, etBoolean, left, right);
    }
    // At least one side is a reference and the other a reference or an integer. The word null is
    // typed as a reference, so "ref = null" also comes here.
    if ((lt == etReference || rt == etReference) && (lt == etReference || lt == etInteger) &&
        (rt == etReference || rt == etInteger)) {
        if (rel != relEq && rel != relNe) {
            *message = "References can be checked only for equality";
            return nullptr;
        }
        return node(qnEqRef + rel, etBoolean, toReference(left), toReference(right));
    }
    *message = "operands of relation operator should be of integer, real or string type";
    return nullptr;
}

dbQueryNode* dbQueryCompiler::inExpression(dbQueryNode* left, dbQueryNode* right, int position) {
    if (right->kind == qnList) {
        // x in (e1, ..., en) becomes x = e1 or ... or x = en, each comparison
        // with its own copy of x. The copies are made before any comparison
        // converts x in place.
        ChainList<dbQueryNode*> items;
        for (dbQueryNode* l = right; l != nullptr; l = l->operand[1]) {
            items.push(l->operand[0]);
            // Only the list cell is dropped; the expression it held lives on in a comparison.
            discard(l);
        }
        ChainList<dbQueryNode*> lefts;
        lefts.push(left);
        // The first comparison uses the parsed operand itself, so n items need n - 1 copies.
        for (size_t i = 1; i < items.size(); i++) lefts.push(copyTree(left));
        ChainList<dbQueryNode*> terms;
        for (size_t i = 0; i < items.size(); i++) {
            const char* message = nullptr;
            dbQueryNode* n = comparison(relEq, lefts[i], items[i], &message);
            if (n == nullptr) {
                char text[96];
                // Items are counted from 1 in the message.
                snprintf(text, sizeof text, "Expression %d in right part of IN operator have incompatible type",
                         int(i + 1));
                error(text, position);
            }
            terms.push(n);
        }
        dbQueryNode* result = terms.back();
        // "x in (1, 2, 3)" becomes x = 1 or (x = 2 or x = 3), the nesting that disjunction() would
        // give.
        for (size_t i = terms.size() - 1; i-- > 0;) result = node(qnOr, etBoolean, terms[i], result);
        return result;
    }
    // Without a list, the type of the right operand decides what IN means.
    switch (right->type) {
    case etString:
        if (left->type != etString) error("Left operand of IN expression hasn't string type", position);
        return node(qnInString, etBoolean, left, right);
    case etRectangle:
        if (left->type != etRectangle) error("Left operand of IN expression hasn't rectangle type", position);
        // param in rect reads as rect contains param, with the field on the left.
        if (isParam(left)) return node(qnGeRect, etBoolean, right, left);
        return node(qnLeRect, etBoolean, left, right);
    case etArray: {
        const dbFieldDesc* element = elementOf(right);
        // No descriptor means an array parameter, whose elements are references.
        uint32_t code = element != nullptr ? element->storedType : uint32_t(ftReference);
        int kind = -1;
        switch (code) {
        case ftBool:
            if (left->type == etBoolean) kind = qnInArrayBool;
            break;
        case ftInt1:
        case ftInt2:
        case ftInt4:
        case ftInt8:
            // Adding the field code to qnInArrayBool needs these kinds to follow the order of the
            // field types, with ftBool at zero.
            if (left->type == etInteger) kind = qnInArrayBool + code;
            break;
        case ftReal4:
        case ftReal8:
            // No conversion is made for real arrays: an integer on the left leaves kind at -1 and
            // is refused below.
            if (left->type == etReal) kind = qnInArrayBool + code;
            break;
        case ftString:
            if (left->type == etString) kind = qnInArrayString;
            break;
        case ftReference:
            // An integer is accepted here as well, wrapped as a reference first.
            if (left->type == etReference || left->type == etInteger) {
                left = toReference(left);
                kind = qnInArrayReference;
            }
            break;
        case ftRectangle:
            if (left->type == etRectangle) kind = qnInArrayRectangle;
            break;
        default:
            break;
        }
        if (kind < 0) error("Type of selective expression of IN operator doesn't match type of the array", position);
        return node(kind, etBoolean, left, right);
    }
    default:
        error("List of expressions or array expected", position);
    }
}

// additive: multiplicative { (+ | -) multiplicative }
dbQueryNode* dbQueryCompiler::additive() {
    // Folding into left on each round makes the operators group from the left: a - b - c is (a -
    // b) - c.
    dbQueryNode* left = multiplicative();
    for (;;) {
        int tok = scan();
        if (tok != tknAdd && tok != tknSub) break;
        int opEnd = offset_;
        dbQueryNode* right = multiplicative();
        left = arithmetic(tok, left, right, opEnd);
    }
    unget();
    return left;
}

// multiplicative: power { (* | /) power }
dbQueryNode* dbQueryCompiler::multiplicative() {
    // The same loop as in additive(), one level tighter, so a + b * c multiplies first.
    dbQueryNode* left = power();
    for (;;) {
        int tok = scan();
        if (tok != tknMul && tok != tknDiv) break;
        int opEnd = offset_;
        dbQueryNode* right = power();
        left = arithmetic(tok, left, right, opEnd);
    }
    unget();
    return left;
}

// power: operand [^ power]
dbQueryNode* dbQueryCompiler::power() {
    // The terms are gathered first and joined from the right: 2 ^ 3 ^ 2 is 2 ^ 9, which is 512,
    // not 64.
    ChainList<dbQueryNode*> terms;
    ChainList<int> positions;
    terms.push(operand());
    while (scan() == tknPower) {
        positions.push(offset_);
        terms.push(operand());
    }
    unget();
    dbQueryNode* result = terms.back();
    for (size_t i = terms.size() - 1; i-- > 0;) result = powerOf(terms[i], result, positions[i]);
    return result;
}

// Like error() it does not return, so arithmetic() and powerOf() may end with a call to it.
void dbQueryCompiler::arithmeticError(const dbQueryNode* left, const dbQueryNode* right, int position) {
    if (left->type == etReal || right->type == etReal) {
        if (!isNumeric(left->type)) error("operands of arithmetic operators should be of integer or real type", position);
        error("operands of arithmetic operator should be of integer or real type", position);
    }
    error("operands of arithmentic operator should be of integer or real type", position);
}

dbQueryNode* dbQueryCompiler::arithmetic(int op, dbQueryNode* left, dbQueryNode* right, int position) {
    // The numbering must match the order of the node kinds after qnAddReal and qnAddInt: add,
    // subtract, multiply, divide.
    int index = op == tknAdd ? 0 : op == tknSub ? 1 : op == tknMul ? 2 : 3;
    int lt = left->type, rt = right->type;
    if (lt == etReal || rt == etReal) {
        if (!isNumeric(lt) || !isNumeric(rt)) arithmeticError(left, right, position);
        return node(qnAddReal + index, etReal, toReal(left), toReal(right));
    }
    if (lt == etInteger && rt == etInteger) return node(qnAddInt + index, etInteger, left, right);
    // Strings and rectangles know only the + token. Minus has its own message, while * and / fall
    // through to the general error at the end.
    if (lt == etString && rt == etString) {
        if (op == tknAdd) return node(qnConcat, etString, left, right);
        if (op == tknSub) error("Operation - is not defined for strings", position);
    }
    if (lt == etRectangle && rt == etRectangle) {
        if (op == tknAdd) return node(qnRectUnion, etRectangle, left, right);
        if (op == tknSub) error("Operation - is not defined for rectangles", position);
    }
    arithmeticError(left, right, position);
}

dbQueryNode* dbQueryCompiler::powerOf(dbQueryNode* base, dbQueryNode* exponent, int position) {
    int bt = base->type, et = exponent->type;
    // Two integers stay integer. A real exponent makes the base real too, so 2 ^ 0.5 works on 2.0,
    // while a real base keeps an integer exponent as it is.
    if (bt == etInteger && et == etInteger) return node(qnPowInt, etInteger, base, exponent);
    if (isNumeric(bt) && et == etReal) return node(qnPowReal, etReal, toReal(base), exponent);
    if (bt == etReal && et == etInteger) return node(qnPowRealInt, etReal, base, exponent);
    arithmeticError(base, exponent, position);
}

dbQueryNode* dbQueryCompiler::operand() {
    // Every nested construct passes through here, so this bounds the
    // parser's recursion whatever the input.
    if (++nesting_ > maxNestingDepth) error("Expression is too deeply nested");
    dbQueryNode* n = operandBody();
    // Reached only on a normal return; after an abort the count stays raised until compile()
    // resets it.
    nesting_--;
    return n;
}

// operand: name path | literal | string path | parameter path | ( disjunction {, disjunction} )
//        | - operand | not relation | null | true | false | current path | first path
//        | last path | exists ... | function operand path | (empty before start/order/limit/end)
dbQueryNode* dbQueryCompiler::operandBody() {
    int tok = scan();
    if (tok == tknWhere) {
        // The end of "where" is remembered because relation() took its left position at the
        // "where" itself; adjustPosition() uses this to move such an error past the word.
        wherePosition_ = offset_;
        tok = scan();
    }
    int position = tokenPosition_;
    switch (tok) {
    case tknIdent: {
        // Searched from the innermost variable outwards, so an inner name hides an equal outer
        // one, and both hide a column of that name.
        for (auto v = loopVars_.rbegin(); v != loopVars_.rend(); ++v) {
            if (v->name == name_) {
                // Tells exists() that its body depends on the variable and really needs a loop.
                v->used = true;
                // The index has a type of its own that path() accepts between brackets but
                // arithmetic and comparisons refuse, so "a[i]" is valid and "a[i + 1]" is not.
                dbQueryNode* n = node(qnLoopVar, etLoopIndex);
                n->aux = static_cast<uint32_t>(v->number);
                return n;
            }
        }
        const dbFieldDesc* field = findColumn(table_, name_);
        if (field == nullptr) error("Field not found", position);
        return path(fieldValue(field, nullptr));
    }
    case tknIconst: {
        dbQueryNode* n = node(qnIntConst, etInteger);
        n->intValue = intValue_;
        return n;
    }
    case tknFconst: {
        dbQueryNode* n = node(qnRealConst, etReal);
        n->realValue = realValue_;
        return n;
    }
    case tknSconst: {
        PathValue v;
        v.node = stringConst(stringValue_);
        return path(v);
    }
    case tknParam: {
        int type = exprTypeOfPart(param_->kind);
        if (type < 0) error("operand expected", position);
        PathValue v;
        static_assert(dbInStep({{qnParamBool, qpBool}, {qnParamInt1, qpInt1}, {qnParamInt2, qpInt2},
                                {qnParamInt4, qpInt4}, {qnParamInt8, qpInt8}, {qnParamReal4, qpReal4},
                                {qnParamReal8, qpReal8}, {qnParamString, qpString},
                                {qnParamStringPtr, qpStringPtr}, {qnParamReference, qpReference},
                                {qnParamRectangle, qpRectangle}, {qnParamRefArray, qpRefArray},
                                {qnParamRefArrayPtr, qpRefArrayPtr}, {qnParamRawBinary, qpRawBinary}}));
        // Parameter nodes follow the order of the part kinds, so a fixed shift maps one to the
        // other; the assertion above holds the two enumerations together.
        v.node = node(int(qnParamBool) - int(qpBool) + int(param_->kind), type);
        // Compilation stores the address and never reads the value, so the variable must still
        // exist when the tree is evaluated.
        v.node->paramAddress = const_cast<void*>(param_->value);
        // The part's table lets path() resolve a field name written after a reference parameter.
        v.refTable = param_->extra;
        return path(v);
    }
    case tknLpar: {
        // Parentheses start again at the loosest level, so a full condition may stand inside them.
        dbQueryNode* n = disjunction();
        tok = scan();
        if (tok == tknComma) {
            // Each list cell holds its expression in the first operand and the next cell in the
            // second. No operator but IN has a use for the etList type.
            dbQueryNode* head = node(qnList, etList, n, nullptr);
            dbQueryNode* tail = head;
            do {
                dbQueryNode* item = node(qnList, etList, disjunction(), nullptr);
                // Linking a cell after it was built leaves the heights alone, so the length of a
                // list does not count as nesting.
                tail->operand[1] = item;
                tail = item;
                tok = scan();
            } while (tok == tknComma);
            n = head;
        }
        if (tok != tknRpar) error("')' expected", tokenPosition_);
        return n;
    }
    case tknSub: {
        int at = peekPosition();
        // The minus takes a single operand and so binds tighter than ^: -2 ^ 2 is (-2) ^ 2, which
        // is 4.
        dbQueryNode* n = operand();
        if (n->kind == qnIntConst) {
            // The unsigned subtraction avoids signed overflow: the smallest 64-bit integer,
            // reachable as "not 9223372036854775807", negates to itself.
            n->intValue = static_cast<int64_t>(0 - static_cast<uint64_t>(n->intValue));
            return n;
        }
        if (n->kind == qnRealConst) {
            n->realValue = -n->realValue;
            return n;
        }
        if (n->type == etInteger) return node(qnNegInt, etInteger, n);
        if (n->type == etReal) return node(qnNegReal, etReal, n);
        error("Unary minus can be applied only to integer or real expressions", at);
    }
    case tknAdd:
        error("Using of unary plus operator has no sence", offset_);
    case tknNot: {
        int at = peekPosition();
        // NOT covers a whole relation but no more: "not a = 1 and b" means (not (a = 1)) and b.
        dbQueryNode* n = relation();
        if (n->type == etBoolean) return node(qnNot, etBoolean, n);
        if (n->kind == qnIntConst) {
            // For an integer constant the complement is computed now: "not 5" becomes -6.
            n->intValue = ~n->intValue;
            return n;
        }
        if (n->type == etInteger) return node(qnBitNot, etInteger, n);
        error("NOT operator can be applied only to integer or boolean expressions", at);
    }
    case tknNull:
        // Typed as a reference, so null can be compared with references and with nothing else but
        // integers.
        return node(qnNull, etReference);
    case tknTrue:
        return node(qnTrue, etBoolean);
    case tknFalse:
        return node(qnFalse, etBoolean);
    case tknCurrent:
    case tknFirst:
    case tknLast: {
        PathValue v;
        v.node = node(tok == tknCurrent ? qnCurrent : tok == tknFirst ? qnFirst : qnLast, etReference);
        // These references point into the table being queried, so a path such as "first.name"
        // finds its columns there.
        v.refTable = table_;
        return path(v);
    }
    case tknExists:
        return exists();
    case tknAbs:
    case tknArea:
    case tknInteger:
    case tknLength:
    case tknLower:
    case tknReal:
    case tknString:
    case tknUpper:
        return function(tok);
    case tknLimit:
    case tknStart:
    case tknOrder:
    case tknEof:
        // The keyword or the end goes back for the caller, and the empty condition gets a type
        // that operators refuse, so "x and" followed by the end is still an error.
        unget();
        return node(qnNoCondition, etNoCondition);
    default:
        error("operand expected", position);
    }
}

dbQueryCompiler::PathValue dbQueryCompiler::fieldValue(const dbFieldDesc* field, dbQueryNode* base) {
    PathValue v;
    // A structure has no value to load. It is carried as a descriptor with its base, and no node
    // is made until a "." selects a member.
    if (field->storedType == ftStructure) {
        v.structure = field;
        v.base = base;
    } else {
        v.node = loadField(field, base);
        v.refTable = field->targetTable;
    }
    return v;
}

// path: { [ disjunction ] | . name }
dbQueryNode* dbQueryCompiler::path(PathValue v) {
    for (;;) {
        int tok = scan();
        if (tok == tknLbr) {
            if (v.structure != nullptr) error("'.' expected", tokenPosition_);
            dbQueryNode* e = v.node;
            if (e->type != etArray && e->type != etString && e->type != etRectangle) {
                error("Index can be applied only to arrays", offset_);
            }
            int at = peekPosition();
            dbQueryNode* index = disjunction();
            // Besides an integer expression, the bare variable of an enclosing EXISTS may be the
            // index.
            if (index->type != etInteger && index->type != etLoopIndex) error("Index should have integer type", at);
            if (scan() != tknRbr) error("']' expected", tokenPosition_);
            // A character or a coordinate is a plain number, so the path ends here and does not
            // look for a further "." or "[".
            if (e->type == etString) return node(qnCharAt, etInteger, e, index);
            if (e->type == etRectangle) return node(qnRectCoord, etReal, e, index);
            const dbFieldDesc* element = elementOf(e);
            // This node only locates the element; it becomes the base of the load that reads it,
            // and aux carries the size of one element.
            dbQueryNode* elem = node(qnElement, etInteger, e, index);
            if (element == nullptr) {
                // An array parameter: 4-byte references into the part's table.
                elem->aux = 4;
                dbQueryNode* n = node(qnBaseFieldReference, etReference, elem);
                // The table is saved first because resetting the path value would lose it.
                const dbTableDesc* target = v.refTable;
                v = PathValue();
                v.node = n;
                v.refTable = target;
            } else {
                elem->aux = element->storedSize;
                // The element may itself be a structure, in which case "a[2].name" continues with
                // this element as the base.
                v = fieldValue(element, elem);
            }
            continue;
        }
        if (tok == tknDot) {
            int dotEnd = offset_;
            if (v.structure == nullptr && v.node->type != etReference) {
                error("Left operand of '.' should be structure or reference", dotEnd);
            }
            if (scan() != tknIdent) error("identifier expected", tokenPosition_);
            int at = tokenPosition_;
            if (v.structure != nullptr) {
                const dbFieldDesc* f = findField(v.structure->members, name_);
                if (f == nullptr) error("Field not found", at);
                // Stepping into a structure adds no node and keeps the base, since the member's
                // storedOffset alone is used to locate it.
                v = fieldValue(f, v.base);
            } else {
                const dbFieldDesc* f = findColumn(v.refTable, name_);
                if (f == nullptr) error("Field not found", at);
                // Following a reference does add one: in "boss.name" the load of boss is wrapped
                // in qnDeref, which serves as the base for loading name.
                v = fieldValue(f, node(qnDeref, etReference, v.node));
            }
            continue;
        }
        // A path that stops at a structure has no value to return, so a member name is demanded.
        if (v.structure != nullptr) error("'.' expected", tokenPosition_);
        unget();
        return v.node;
    }
}

// function: (abs | area | integer | length | lower | real | string | upper) operand path
dbQueryNode* dbQueryCompiler::function(int keyword) {
    int at = peekPosition();
    // The argument is one operand with its path, so "length a.b + 1" is the length of a.b, plus 1.
    dbQueryNode* arg = operand();
    int t = arg->type;
    dbQueryNode* n = nullptr;
    switch (keyword) {
    case tknLength:
        if (t == etArray) {
            n = node(qnArrayLength, etInteger, arg);
        } else if (t == etString) {
            n = node(qnStringLength, etInteger, arg);
        } else {
            error("LENGTH function is defined only for arrays and strings", at);
        }
        break;
    case tknLower:
        if (t != etString) error("LOWER function can be applied only to string argument", at);
        n = node(qnLower, etString, arg);
        break;
    case tknUpper:
        if (t != etString) error("UPPER function can be applied only to string argument", at);
        n = node(qnUpper, etString, arg);
        break;
    case tknAbs:
        if (t == etInteger) {
            n = node(qnAbsInt, etInteger, arg);
        } else if (t == etReal) {
            n = node(qnAbsReal, etReal, arg);
        } else {
            error("ABS function can be applied only to integer or real expression", at);
        }
        break;
    case tknArea:
        if (t != etRectangle) error("AREA function can be applied only to rectangles", at);
        n = node(qnArea, etReal, arg);
        break;
    case tknInteger:
        if (t != etReal) error("INTEGER function can be applied only to expression of real type", at);
        n = node(qnRealToInt, etInteger, arg);
        break;
    case tknReal:
        if (t != etInteger) error("REAL function can be applied only to expression of integer type", at);
        n = node(qnIntToReal, etReal, arg);
        break;
    default:  // tknString
        if (t == etInteger) {
            n = node(qnIntToString, etString, arg);
        } else if (t == etReal) {
            n = node(qnRealToString, etString, arg);
        } else {
            error("STRING function can be applied only to integer or real expression", at);
        }
        break;
    }
    PathValue v;
    v.node = n;
    // The result may be indexed in turn: "upper (name)[0]" applies the index to the converted
    // string, because the parentheses end the argument.
    return path(v);
}

// exists: exists name : operand
dbQueryNode* dbQueryCompiler::exists() {
    if (existsDepth_ >= maxExistsDepth) error("Too many nested EXISTS clauses\n", offset_);
    if (scan() != tknIdent) error("Free variable name expected", tokenPosition_);
    const char* name = name_;
    if (scan() != tknColon) error("':' expected", tokenPosition_);
    // The number is the nesting depth: an inner variable gets 1 inside an outer 0, while two
    // clauses side by side both use 0.
    loopVars_.push_back(LoopVar{name, existsDepth_, false});
    existsDepth_++;
    int at = peekPosition();
    // The body is a single operand, so a comparison has to stand in parentheses, as in "exists i:
    // (a[i] = 3)".
    dbQueryNode* body = operand();
    existsDepth_--;
    LoopVar var = loopVars_.back();
    loopVars_.pop_back();
    if (body->type != etBoolean) error("Expresion in EXISTS clause should be of boolean type", at);
    // A body that never mentions the variable gives the same answer for each index, so no loop
    // node is built around it.
    if (!var.used) return body;
    dbQueryNode* n = node(qnExists, etBoolean, body);
    // The same number stands in the qnLoopVar nodes of the body and ties them to this loop.
    n->aux = static_cast<uint32_t>(var.number);
    return n;
}

// start from (first | last | parameter) [follow by item {, item}]
void dbQueryCompiler::startFrom() {
    if (scan() != tknFrom) error("FROM expected after START", tokenPosition_);
    int tok = scan();
    if (tok == tknFirst) {
        query_->startKind = sfFirst;
    } else if (tok == tknLast) {
        query_->startKind = sfLast;
    } else if (tok == tknParam) {
        switch (param_->kind) {
        case qpReference:
            // The records to start from must belong to the table being queried.
            if (param_->extra != table_) error("Incompatiable type of reference variable", tokenPosition_);
            query_->startKind = sfReference;
            break;
        case qpRefArray:
        case qpRefArrayPtr:
            if (param_->extra != table_) error("Incompatiable type of array of reference variable", tokenPosition_);
            query_->startKind = param_->kind == qpRefArray ? sfRefArray : sfRefArrayPtr;
            break;
        default:
            error("Reference or array of reference variable expected", tokenPosition_);
        }
        // As with other parameters only the address is kept, and startKind tells how to read what
        // lies there.
        query_->startParam = param_->value;
    } else {
        error("FIRST, LAST or reference varaible expected", tokenPosition_);
    }
    if (scan() != tknFollow) {
        unget();
        return;
    }
    if (scan() != tknBy) error("BY expected after FOLLOW", tokenPosition_);
    // Interned once, so that the words can be compared with name_ by address. They are not
    // keywords, which is why a column may bear either name.
    static const char* const nextName = dbNameTable::global().intern("next");
    static const char* const previousName = dbNameTable::global().intern("previous");
    do {
        if (scan() != tknIdent) error("Field name expected", tokenPosition_);
        const dbFieldDesc* field = findColumn(table_, name_);
        // Columns are looked up first, so a column called "next" wins over the built-in word.
        if (field == nullptr) {
            if (name_ == nextName) {
                query_->followFlags |= flNext;
                // In a do-while loop, continue goes to the condition at the bottom, so the comma
                // after this word is still read.
                continue;
            }
            if (name_ == previousName) {
                query_->followFlags |= flPrevious;
                continue;
            }
            error("Field not found", tokenPosition_);
        }
        // A structure cannot be followed, so the names go on until they reach a plain member.
        while (field->storedType == ftStructure) {
            if (scan() != tknDot) error("'.' expected", tokenPosition_);
            if (scan() != tknIdent) error("Field name expected", tokenPosition_);
            field = findField(field->members, name_);
            if (field == nullptr) error("Field not found", tokenPosition_);
        }
        bool follows = (field->storedType == ftReference && field->targetTable == table_) ||
                       (field->storedType == ftArray && field->members != nullptr &&
                        field->members->storedType == ftReference && field->members->targetTable == table_);
        if (!follows) {
            error("Follow field should be of compatibale reference or array of reference type", tokenPosition_);
        }
        dbFollowItem* item = new dbFollowItem;
        item->field = field;
        // Items are put in front, so the finished list runs in the reverse order of the text.
        item->next = followList_;
        followList_ = item;
    } while (scan() == tknComma);
    unget();
}

// order by key {, key}; key: [(] disjunction [)] [asc | desc] [)]
void dbQueryCompiler::orderBy() {
    if (scan() != tknBy) error("BY expected after ORDER", tokenPosition_);
    // Counts parentheses across all keys, as one may open before the first key and close after the
    // last: in "(a, b desc)" it is closed after "desc".
    int open = 0;
    auto closeParenthesis = [&] {
        if (scan() == tknRpar) {
            if (open == 0) error("Unbalanced parentheses ", tokenPosition_);
            open--;
            return;
        }
        unget();
    };
    do {
        if (scan() == tknLpar) {
            open++;
        } else {
            unget();
        }
        int at = peekPosition();
        dbQueryNode* key = disjunction();
        // Tried here and again after the direction, so both "(a) desc" and "(a desc)" are
        // accepted.
        closeParenthesis();
        uint8_t ascending = 1;
        int tok = scan();
        if (tok == tknDesc) {
            ascending = 0;
        } else if (tok != tknAsc) {
            unget();
        }
        closeParenthesis();

        dbOrderItem* item = new dbOrderItem;
        item->ascending = ascending;
        *orderTail_ = item;
        // The item is linked before its key is checked, so that giveBack() deletes it if the check
        // throws.
        orderTail_ = &item->next;
        int kind = key->kind;
        // A plain field of the record needs no expression: the item keeps the descriptor, and the
        // load node is dropped. Fields reached through a base do not qualify and stay expressions.
        if ((kind >= qnFieldBool && kind <= qnFieldArray) || kind == qnFieldRawBinary) {
            item->field = key->field;
            discard(key);
        } else if (kind == qnArrayLength && key->operand[0]->kind == qnFieldArray) {
            // The length of an array field gives the same item as the bare field. Both nodes are
            // discarded by name, since discard() does not follow operands.
            item->field = key->operand[0]->field;
            discard(key->operand[0]);
            discard(key);
        } else {
            int t = key->type;
            if (t != etBoolean && t != etInteger && t != etReal && t != etString && t != etReference) {
                error("Expressions in ORDER BY part should have scalar type", at);
            }
            // Other keys stay as trees, stored with the table whose records they are to be
            // evaluated on.
            item->table = table_;
            item->expression = key;
        }
    } while (scan() == tknComma);
    unget();
}

// limit value [, value]
void dbQueryCompiler::limit() {
    int32_t first = 0;
    const int32_t* firstParam = nullptr;
    // What the first number means is known only after looking for a comma: "limit 10" gives a
    // count of 10, "limit 20, 10" skips to start 20 with a count of 10.
    limitValue(first, firstParam);
    if (scan() == tknComma) {
        query_->limitStart = first;
        query_->limitStartParam = firstParam;
        limitValue(query_->limitCount, query_->limitCountParam);
    } else {
        unget();
        query_->limitStart = 0;
        query_->limitStartParam = nullptr;
        query_->limitCount = first;
        query_->limitCountParam = firstParam;
    }
    query_->limitGiven = 1;
}

void dbQueryCompiler::limitValue(int32_t& constant, const int32_t*& param) {
    int tok = scan();
    if (tok == tknIconst) {
        constant = static_cast<int32_t>(static_cast<uint32_t>(intValue_));
        // A null address marks a constant, so the pair always tells which of the two forms was
        // given.
        param = nullptr;
    } else if (tok == tknParam) {
        // The address is kept as a pointer to a 32-bit integer, so a parameter of another width
        // cannot be accepted.
        if (param_->kind != qpInt4) error("LIMIT parameter should have int4 type", tokenPosition_);
        constant = 0;
        param = static_cast<const int32_t*>(param_->value);
    } else {
        error("Parameter or integer constant expected", tokenPosition_);
    }
}
