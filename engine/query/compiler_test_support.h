// Test tables and helpers shared by the compiler tests: two small record
// classes with fields of every kind the compiler types, a database whose error
// handler records what it is told, and a compact text form of a compiled query.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/query/compiler.h"
#include "engine/query/querytext.h"
#include "engine/records/describe.h"
#include "engine/records/tabledesc.h"
#include "engine/storage/database.h"

struct TestPoint {
    int32_t x;
    int32_t y;
    static dbFieldDesc* describe() {
        return dbDescribe<TestPoint>().field("x", &TestPoint::x).field("y", &TestPoint::y);
    }
};

struct TestGenre {
    const char* Name;
    int32_t Code;
    static dbFieldDesc* describe();
};

struct TestTrack {
    const char* Name;
    const char* Title;
    bool Flag;
    int8_t Small;
    int16_t Medium;
    int32_t Year;
    int64_t Big;
    float Ratio;
    double Score;
    oid Genre;
    oid Next;
    dbArray<oid> Related;
    dbArray<int32_t> Counts;
    dbArray<const char*> Tags;
    dbArray<bool> Bits;
    dbArray<double> Weights;
    dbArray<dbRectangle> Areas;
    TestPoint Pos;
    dbArray<TestPoint> Points;
    unsigned char Digest[8];
    dbRectangle Box;
    int32_t start;  // named like a keyword: cannot be used in a condition
    static dbFieldDesc* describe();
};

extern dbTableDesc testGenreTable;
extern dbTableDesc testTrackTable;

// A query built from a condition in which @name stands for a bound parameter:
// @bool @int1 @int2 @int4 @int4b @int8 @real4 @real8 @str @strptr @rect @raw
// @rawb, @ref / @refs / @refsptr (references into TestTrack), @refg / @refsg
// (into TestGenre). Owns the text fragments.
class BuiltQuery {
public:
    explicit BuiltQuery(const std::string& condition);
    dbQueryText query;

private:
    void addText(const std::string& text);
    std::vector<std::unique_ptr<std::string>> texts_;
};

// Records every report instead of printing it.
class RecordingDatabase : public dbDatabase {
public:
    void reportError(int code, const char* message, int64_t argument) override;
    // "message in position N\n" for each query error, as the handler prints it.
    std::vector<std::string> printed;
    std::vector<int> codes;
};

// The compiled form as text: the condition's dump, then the clauses, e.g.
//   (qnNoCondition) start first follow Next next order Name desc, Year limit 10,5
// Parameters of LIMIT and START FROM print as "?".
std::string describeQuery(const dbQueryText& query);
