// The comparisons of a condition that a B-tree (or rectangle) index can
// answer, as a range over the index of one field: the bounds in the keys'
// stored form, the path of references from the selected table to the field,
// and what is left to test (a LIKE pattern beyond its prefix).
//
// rangeOf recognises a comparison of an indexed field with a constant (a
// literal or bound parameter, possibly converted): =, <, <=, >, >=, BETWEEN,
// LIKE with a prefix, = true/false, = reference, the rectangle relations.
// A constant beyond the field's range makes the range empty or open on that
// side; a NaN bound makes it empty. It returns false, leaving r partly
// filled, for anything else (4-byte reals, LIKE without a prefix, methods).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/query/querynode.h"
#include "engine/records/fielddesc.h"

namespace dbIndexRanges {

// A constant right operand: a literal or bound parameter, possibly converted.
struct Constant {
    int type = etInteger;
    int64_t i = 0;
    double r = 0;
    std::string s;
    const uint8_t* raw = nullptr;
};

// The value of a constant node, read through argBase for bound parameters;
// false for a node that is no constant (or a rectangle or array parameter).
bool constantOf(const dbQueryNode* n, const void* argBase, Constant& c);

// One step of a path from the selected table to the indexed field.
struct PathStep {
    const dbFieldDesc* field;  // reference field, or the array field whose element is dereferenced
    bool arrayElement;
};

// A range over the index of one field, reached from the selected table
// through path (outermost reference first; empty for a field of the table).
struct Range {
    const dbFieldDesc* field = nullptr;
    std::vector<PathStep> path;
    bool empty = false;  // no key can satisfy the comparison
    bool hasLow = false, hasHigh = false;
    bool lowInclusive = false, highInclusive = false;
    uint8_t lowKey[8] = {}, highKey[8] = {};
    std::string lowText, highText;
    const uint8_t* lowRaw = nullptr;
    const uint8_t* highRaw = nullptr;
    bool likeFilter = false;
    std::string likePattern;
    int likeEscape = -1;
    bool underExists = false;
    // A rectangle field: the relation kind and the query rectangle in its stored form.
    uint32_t rectKind = 0;
    uint8_t rectKey[16] = {};

    const void* low() const {
        if (!hasLow) return nullptr;
        if (lowRaw != nullptr) return lowRaw;
        return field->storedType == ftString ? static_cast<const void*>(lowText.c_str()) : lowKey;
    }
    const void* high() const {
        if (!hasHigh) return nullptr;
        if (highRaw != nullptr) return highRaw;
        return field->storedType == ftString ? static_cast<const void*>(highText.c_str()) : highKey;
    }
};

// The range of a comparison, when an index can answer it.
bool rangeOf(const dbQueryNode* cmp, const void* argBase, Range& r);

// Encodes an integer key of width bytes, little-endian.
void putInt(uint8_t* key, int64_t v, uint32_t width);

}  // namespace dbIndexRanges
