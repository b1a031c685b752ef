// Definitions of the shared test tables and helpers (compiler_test_support.h).
#include "engine/query/compiler_test_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>

dbFieldDesc* TestGenre::describe() {
    return dbDescribe<TestGenre>().field("Name", &TestGenre::Name, ixOrdered).field("Code", &TestGenre::Code);
}

// The three references take the addresses of the table descriptors defined below; Next and Related
// lead back to this same table. Addresses are valid before those objects are constructed, so the
// order of the definitions does not matter here.
dbFieldDesc* TestTrack::describe() {
    return dbDescribe<TestTrack>()
        .field("Name", &TestTrack::Name, ixOrdered)
        .field("Title", &TestTrack::Title)
        .field("Flag", &TestTrack::Flag)
        .field("Small", &TestTrack::Small)
        .field("Medium", &TestTrack::Medium)
        .field("Year", &TestTrack::Year, ixOrdered)
        .field("Big", &TestTrack::Big)
        .field("Ratio", &TestTrack::Ratio)
        .field("Score", &TestTrack::Score)
        .ref("Genre", &TestTrack::Genre, &testGenreTable, ixOrdered)
        .ref("Next", &TestTrack::Next, &testTrackTable)
        .ref("Related", &TestTrack::Related, &testTrackTable)
        .field("Counts", &TestTrack::Counts)
        .field("Tags", &TestTrack::Tags)
        .field("Bits", &TestTrack::Bits)
        .field("Weights", &TestTrack::Weights)
        .field("Areas", &TestTrack::Areas)
        .field("Pos", &TestTrack::Pos)
        .field("Points", &TestTrack::Points)
        .field("Digest", &TestTrack::Digest)
        .field("Box", &TestTrack::Box)
        .field("start", &TestTrack::start);
}

dbTableDesc testGenreTable("TestGenre", nullptr, sizeof(TestGenre), &TestGenre::describe);
dbTableDesc testTrackTable("TestTrack", nullptr, sizeof(TestTrack), &TestTrack::describe);

namespace {

// Bound variables the test conditions name as @kind.
bool boolParam = true;
int8_t int1Param = 1;
int16_t int2Param = 2;
int32_t int4Param = 4;
int32_t int4Param2 = 5;
int64_t int8Param = 8;
float real4Param = 1.5f;
double real8Param = 2.5;
// This array is entered in paramNames as the value itself, while stringPtrParam is entered by its
// own address, so the characters of "strptr" lie one pointer further away than those of "str".
char stringParam[16] = "abc";
const char* stringPtrParam = "def";
oid refParam = 7;
dbRectangle rectParam = {{0, 0, 10, 10}};
oid refs[2] = {3, 4};
// Reference array parameters are read in evaluator.cpp as dbArrayBase, through count and items, so
// these two members must lie where that type has them.
struct {
    uint32_t count;
    const oid* items;
} refArrayParam = {2, refs};
const void* refArrayPtrParam = &refArrayParam;
unsigned char rawParam[8] = {1, 2, 3, 4, 5, 6, 7, 8};
unsigned char rawParam2[8] = {9, 9, 9, 9, 9, 9, 9, 9};

struct ParamName {
    const char* name;
    dbPartKind kind;
    const void* value;
    const dbTableDesc* extra;
};

// Rows may share a value: "ref" and "refg" both bind oid 7 and differ only in the table they refer
// to. A name may begin another one, as int4 begins int4b; the constructor below picks the longest
// match, so the row order is free.
const ParamName paramNames[] = {
    {"bool", qpBool, &boolParam, nullptr},
    {"int1", qpInt1, &int1Param, nullptr},
    {"int2", qpInt2, &int2Param, nullptr},
    {"int4", qpInt4, &int4Param, nullptr},
    {"int4b", qpInt4, &int4Param2, nullptr},
    {"int8", qpInt8, &int8Param, nullptr},
    {"real4", qpReal4, &real4Param, nullptr},
    {"real8", qpReal8, &real8Param, nullptr},
    {"str", qpString, stringParam, nullptr},
    {"strptr", qpStringPtr, &stringPtrParam, nullptr},
    {"ref", qpReference, &refParam, &testTrackTable},
    {"refg", qpReference, &refParam, &testGenreTable},
    {"rect", qpRectangle, &rectParam, nullptr},
    {"refs", qpRefArray, &refArrayParam, &testTrackTable},
    {"refsg", qpRefArray, &refArrayParam, &testGenreTable},
    {"refsptr", qpRefArrayPtr, &refArrayPtrParam, &testTrackTable},
    {"raw", qpRawBinary, rawParam, nullptr},
    {"rawb", qpRawBinary, rawParam2, nullptr},
};

}  // namespace

// Cuts the condition at its @ markers and appends text and parameters in their original order.
// "Year = @int4b and Flag" becomes the text "Year = ", the parameter int4Param2 and the text " and
// Flag": both int4 and int4b match after the @, and the longer one wins.
BuiltQuery::BuiltQuery(const std::string& condition) {
    size_t i = 0;
    std::string text;
    while (i < condition.size()) {
        if (condition[i] != '@') {
            text += condition[i++];
            continue;
        }
        // The longest parameter name at this point, so markers need no separator.
    const ParamName* p = nullptr;
    for (const ParamName& candidate : paramNames) {
        size_t n = strlen(candidate.name);
        if (condition.compare(i + 1, n, candidate.name) == 0 && (p == nullptr || n > strlen(p->name))) {
            p = &candidate;
        }
    }
    size_t j = i + 1 + (p != nullptr ? strlen(p->name) : 0);
    // The failure is not fatal. Only the @ is skipped then, and the letters of the unknown name
    // stay in the text that follows.
    if (p == nullptr) ADD_FAILURE() << "unknown parameter in " << condition;
        if (!text.empty()) addText(text);
        text.clear();
        if (p != nullptr) query.append(p->kind, p->value, p->extra);
        i = j;
    }
    // An empty condition still appends one empty text, so the query has at least one piece. A
    // condition that ends in a parameter gets no text after it.
    if (!text.empty() || condition.empty()) addText(text);
}

// The query is handed a bare character pointer, so the string must stay where it is. Each text has
// its own heap allocation, which does not move when texts_ grows.
void BuiltQuery::addText(const std::string& text) {
    texts_.push_back(std::make_unique<std::string>(text));
    query.append(qpText, texts_.back()->c_str());
}


// Keeps the code and the formatted line for later checks and returns normally instead of throwing.
// A line longer than the buffer is cut.
void RecordingDatabase::reportError(int code, const char* message, int64_t argument) {
    codes.push_back(code);
    char text[8192];
    snprintf(text, sizeof text, "%s in position %d\n", message, int(argument));
    printed.push_back(text);
}

// Builds one line from the parts that are present, in a fixed order. A tree dumped as R, ordered
// by Year descending with limit 0 and 10, gives "R order Year desc limit 0,10".
std::string describeQuery(const dbQueryText& query) {
    std::string out = dumpQueryNode(query.compiledRoot);
    // Indexed directly by startKind, so the names must stay in the order of its values.
    static const char* const startNames[] = {"", "first", "last", "?", "?[]", "?*[]"};
    if (query.startKind != sfNone) {
        out += " start ";
        out += startNames[query.startKind];
        if (query.followList != nullptr || query.followFlags != 0) {
            out += " follow";
            for (const dbFollowItem* f = query.followList; f != nullptr; f = f->next) {
                out += ' ';
                out += f->field->pathName;
            }
            if (query.followFlags & flNext) out += " next";
            if (query.followFlags & flPrevious) out += " previous";
        }
    }
    if (query.orderList != nullptr) {
        out += " order";
        for (const dbOrderItem* o = query.orderList; o != nullptr; o = o->next) {
            out += o == query.orderList ? " " : ", ";
            out += o->field != nullptr ? o->field->pathName : dumpQueryNode(o->expression);
            if (!o->ascending) out += " desc";
        }
    }
    if (query.limitGiven) {
        out += " limit ";
        // A limit bound to a parameter prints as ?, whatever number limitStart holds; the count is
        // treated likewise.
        out += query.limitStartParam != nullptr ? "?" : std::to_string(query.limitStart);
        out += ',';
        out += query.limitCountParam != nullptr ? "?" : std::to_string(query.limitCount);
    }
    return out;
}
