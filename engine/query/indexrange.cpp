/*
 * Turns one comparison node of a query condition into a Range over a field's index. rangeOf tries
 * the rectangle relations first. For other kinds it classifies the node, lets fieldPath resolve
 * the left operand and constantOf evaluate the right one, then hands the value to setBound, which
 * writes it in the field's key form. That order matters, because setBound reads the field that
 * fieldPath stored in the range. Results build up in the caller's Range, which has to start out
 * fresh: an open side or an unset flag is simply never written.
 */
#include "engine/query/indexrange.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/index/rectindex.h"

namespace dbIndexRanges {

// With a base, paramAddress holds an offset disguised as a pointer, so a stored 16 means 16 bytes
// past argBase. With a null base it is the address itself.
const uint8_t* paramAt(const dbQueryNode* n, const void* argBase) {
    const auto* p = static_cast<const uint8_t*>(n->paramAddress);
    return argBase != nullptr ? static_cast<const uint8_t*>(argBase) + reinterpret_cast<uintptr_t>(p) : p;
}

// Conversions evaluate their operand into the same c and then rewrite its type and value. The
// integer parameter cases set c.i alone and rely on the default type etInteger, so c must be newly
// constructed.
bool constantOf(const dbQueryNode* n, const void* argBase, Constant& c) {
    switch (n->kind) {
        case qnIntConst:
            c.type = etInteger;
            c.i = n->intValue;
            return true;
        case qnRealConst:
            c.type = etReal;
            c.r = n->realValue;
            return true;
        case qnStringConst:
            c.type = etString;
            c.s = n->stringValue != nullptr ? n->stringValue : "";
            return true;
        case qnTrue:
        case qnFalse:
            c.type = etBoolean;
            c.i = n->kind == qnTrue;
            return true;
        case qnNull:
            c.type = etReference;
            c.i = 0;
            return true;
        case qnNegInt:
            if (!constantOf(n->operand[0], argBase, c) || c.type != etInteger) return false;
            // Unsigned arithmetic avoids signed overflow: the smallest 64-bit value wraps round to
            // itself.
            c.i = int64_t(uint64_t(0) - uint64_t(c.i));
            return true;
        case qnNegReal:
            if (!constantOf(n->operand[0], argBase, c) || c.type != etReal) return false;
            c.r = -c.r;
            return true;
        case qnIntToRef:
            if (!constantOf(n->operand[0], argBase, c) || c.type != etInteger) return false;
            c.type = etReference;
            // Keeps the low 32 bits, the width of a reference key, so -1 becomes 4294967295.
            c.i = uint32_t(c.i);
            return true;
        case qnIntToReal:
            if (!constantOf(n->operand[0], argBase, c) || c.type != etInteger) return false;
            c.type = etReal;
            c.r = double(c.i);
            return true;
        default:
            break;
    }
    // The code below reads memory through the node, so other kinds must be turned away first. The
    // test depends on the parameter kinds being contiguous in the enumeration.
    if (n->kind < qnParamBool || n->kind > qnParamRawBinary) return false;
    const uint8_t* p = paramAt(n, argBase);
    switch (n->kind) {
        case qnParamBool:
            c.type = etBoolean;
            c.i = *p != 0;
            return true;
        case qnParamInt1:
            c.i = int8_t(*p);
            return true;
        case qnParamInt2: {
            int16_t v;
            // memcpy puts no alignment demand on the bound address; the assignment after it
            // sign-extends to 64 bits.
            std::memcpy(&v, p, 2);
            c.i = v;
            return true;
        }
        case qnParamInt4: {
            int32_t v;
            std::memcpy(&v, p, 4);
            c.i = v;
            return true;
        }
        case qnParamInt8:
            std::memcpy(&c.i, p, 8);
            return true;
        case qnParamReal4: {
            float v;
            std::memcpy(&v, p, 4);
            c.type = etReal;
            c.r = v;
            return true;
        }
        case qnParamReal8:
            c.type = etReal;
            std::memcpy(&c.r, p, 8);
            return true;
        case qnParamString:
        case qnParamStringPtr: {
            const char* s = reinterpret_cast<const char*>(p);
            // For qnParamString the parameter address is the text itself; for qnParamStringPtr it
            // holds a pointer to the text, which takes one more load.
            if (n->kind == qnParamStringPtr) std::memcpy(&s, p, sizeof s);
            c.type = etString;
            c.s = s != nullptr ? s : "";
            return true;
        }
        case qnParamReference: {
            uint32_t v;
            std::memcpy(&v, p, 4);
            c.type = etReference;
            c.i = v;
            return true;
        }
        case qnParamRawBinary:
            c.type = etRawBinary;
            // Keeps the address, not the bytes, and setBound passes it on to the range. The bound
            // memory must therefore outlive the range.
            c.raw = p;
            return true;
        default:  // rectangles and arrays
            return false;
    }
}



// Resolves the left operand of a comparison to an indexed field and the path to it.
bool fieldPath(const dbQueryNode* n, Range& r) {
    // These tests compare enumeration positions: the kinds reached through a base come before
    // those of a direct field, and qnFieldRawBinary is the last one accepted.
    const int k = n->kind;
    const bool method = (k >= qnBaseFieldCallBool && k <= qnBaseFieldCallReference) ||
                        (k >= qnFieldCallBool && k <= qnFieldCallReference);
    if (k > qnFieldRawBinary || method || n->field == nullptr) return false;
    const dbFieldDesc* f = n->field;
    // Rectangle fields are refused here because rectRangeOf handles them without low and high
    // bounds.
    if (!f->hasIndex() || f->treeIndex == 0 || f->storedType == ftRectangle) return false;
    r.field = f;
    // A field of the selected table itself needs no steps, so the path stays empty.
    if (k >= qnFieldBool) return true;
    // Through a base: the base must dereference a reference, level by level.
    const dbQueryNode* base = n->operand[0];
    // Steps are gathered from the indexed field outwards. For a.b.c with c indexed, the loop
    // pushes b, then a, and the reversal at the end yields a, b.
    std::vector<PathStep> steps;
    while (true) {
        if (base->kind != qnDeref) return false;
        const dbQueryNode* ref = base->operand[0];
        if (ref->kind == qnFieldReference && ref->field != nullptr) {
            steps.push_back({ref->field, false});
            break;
        }
        if (ref->kind != qnBaseFieldReference) return false;
        const dbQueryNode* under = ref->operand[0];
        if (under->kind == qnElement) {
            // An element of an array of references, indexed by a loop variable.
            const dbQueryNode* arr = under->operand[0];
            // A step records the array field but no position, so an index other than a loop
            // variable could not be represented.
            if (under->operand[1]->kind != qnLoopVar || ref->field == nullptr) return false;
            if (arr->kind == qnFieldArray && arr->field != nullptr) {
                steps.push_back({arr->field, true});
                break;
            }
            if (arr->kind != qnBaseFieldArray || arr->field == nullptr) return false;
            // One step with the flag set covers both picking the element and following it. The
            // array itself sits behind a base, so the walk goes on from there.
            steps.push_back({arr->field, true});
            base = arr->operand[0];
            continue;
        }
        if (ref->field == nullptr) return false;
        steps.push_back({ref->field, false});
        base = under;
    }
    std::reverse(steps.begin(), steps.end());
    r.path = std::move(steps);
    return true;
}

void putInt(uint8_t* key, int64_t v, uint32_t width) {
    // Shifting the unsigned value keeps the result well defined for negative numbers: -2 in two
    // bytes becomes FE FF.
    for (uint32_t i = 0; i < width; i++) key[i] = uint8_t(uint64_t(v) >> (8 * i));
}

enum Side { lowSide, highSide };

// Sets one bound of the range from a constant converted to the field's type.
bool setBound(Range& r, Side side, const Constant& c, bool inclusive) {
    // Returning true does not mean that a bound was set: the side may be left open, or the range
    // marked empty. False means the constant's type does not fit the field.
    const dbFieldDesc* f = r.field;
    bool& has = side == lowSide ? r.hasLow : r.hasHigh;
    bool& inc = side == lowSide ? r.lowInclusive : r.highInclusive;
    uint8_t* key = side == lowSide ? r.lowKey : r.highKey;
    switch (f->storedType) {
        case ftBool:
            if (c.type != etBoolean) return false;
            key[0] = c.i != 0;
            break;
        case ftInt1:
        case ftInt2:
        case ftInt4:
        case ftInt8: {
            if (c.type != etInteger) return false;
            const uint32_t width = f->storedSize;
            // One byte gives 127 and -128. Eight bytes are handled apart because the shift by 63
            // would overflow.
            const int64_t max = width == 8 ? std::numeric_limits<int64_t>::max() : (int64_t(1) << (8 * width - 1)) - 1;
            const int64_t min = -max - 1;
            int64_t v = c.i;
            // Values beyond the field's range: no stored value reaches them.
            if (side == lowSide) {
                // On a one-byte field, > 127 and >= 200 match nothing, while >= 127 still matches
                // 127.
                if (v > max || (v == max && !inclusive)) {
                    r.empty = true;
                    return true;
                }
                if (v < min) return true;  // no lower bound
            } else {
                // The mirror case: < -128 matches nothing on a one-byte field, while < 200 leaves
                // the upper side open.
                if (v < min || (v == min && !inclusive)) {
                    r.empty = true;
                    return true;
                }
                if (v > max) return true;  // no upper bound
            }
            putInt(key, v, width);
            break;
        }
        case ftReal8: {
            if (c.type != etReal) return false;
            // A NaN compares false with every value, and it has no place in an ordering of keys.
            if (std::isnan(c.r)) {
                r.empty = true;
                return true;
            }
            std::memcpy(key, &c.r, 8);
            break;
        }
        case ftReference:
            if (c.type != etReference) return false;
            putInt(key, c.i, 4);
            break;
        case ftString:
            if (c.type != etString) return false;
            (side == lowSide ? r.lowText : r.highText) = c.s;
            break;
        case ftRawBinary:
            if (c.type != etRawBinary || c.raw == nullptr) return false;
            (side == lowSide ? r.lowRaw : r.highRaw) = c.raw;
            break;
        default:
            // 4-byte reals: the condition compares the widened value with a
            // double, which a float key cannot represent exactly.
            return false;
    }
    // Reached only once the key, text or raw pointer is in place; low() and high() return null
    // until then.
    has = true;
    inc = inclusive;
    return true;
}

// The rectangle index relation of a rectangle comparison node, or -1.
int rectRelation(int kind) {
    switch (kind) {
        case qnEqRect: return rkEqual;
        case qnOverlaps: return rkOverlaps;
        case qnGtRect: return rkContainsStrictly;
        case qnGeRect: return rkContains;
        case qnLtRect: return rkInsideStrictly;
        case qnLeRect: return rkInside;
        default: return -1;
    }
}

// A rectangle comparison of an indexed field of the selected table with a
// bound rectangle (the compiler puts the field on the left).
bool rectRangeOf(const dbQueryNode* cmp, const void* argBase, uint32_t kind, Range& r) {
    // Only a field of the selected table qualifies, so no path is recorded.
    const dbQueryNode* left = cmp->operand[0];
    const dbQueryNode* right = cmp->operand[1];
    if (left->kind != qnFieldRectangle || left->field == nullptr || right->kind != qnParamRectangle) return false;
    const dbFieldDesc* f = left->field;
    if (!f->hasIndex() || f->treeIndex == 0) return false;
    const uint8_t* p = paramAt(right, argBase);
    // Each 32-bit coordinate is copied out without alignment demands, then encoded by dbPutU32
    // into the stored form.
    for (int i = 0; i < 4; i++) {
        int32_t v;
        std::memcpy(&v, p + 4 * i, 4);
        dbPutU32(r.rectKey + 4 * i, uint32_t(v));
    }
    r.field = f;
    r.rectKind = kind;
    return true;
}

bool rangeOf(const dbQueryNode* cmp, const void* argBase, Range& r) {
    if (const int kind = rectRelation(cmp->kind); kind >= 0) return rectRangeOf(cmp, argBase, uint32_t(kind), r);
    const int k = cmp->kind;
    enum { eq, gt, ge, lt, le, between, like, none } rel = none;
    // The relation of a comparison kind is its distance from its family's first kind.
    int relation = -1;
    if (k >= qnEqInt && k <= qnBetweenInt) relation = k - qnEqInt;
    else if (k >= qnEqReal && k <= qnBetweenReal) relation = k - qnEqReal;
    else if (k >= qnEqString && k <= qnBetweenString) relation = k - qnEqString;
    else if (k >= qnEqRaw && k <= qnBetweenRaw) relation = k - qnEqRaw;
    else if (k == qnEqBool || k == qnEqRef) relation = relEq;
    else if (k == qnLike || k == qnLikeEscape) rel = like;
    else return false;
    // LIKE leaves relation at -1 and keeps the rel set above. A kind inside a family that matches
    // no case here leaves rel at none and is refused below.
    switch (relation) {
        case relEq: rel = eq; break;
        case relGt: rel = gt; break;
        case relGe: rel = ge; break;
        case relLt: rel = lt; break;
        case relLe: rel = le; break;
        case relBetween: rel = between; break;
        default: break;
    }
    if (rel == none) return false;
    if (!fieldPath(cmp->operand[0], r)) return false;
    Constant a, b;
    if (!constantOf(cmp->operand[1], argBase, a)) return false;
    if (rel == between && !constantOf(cmp->operand[2], argBase, b)) return false;
    switch (rel) {
        case eq:
            // Equality is a range with the same inclusive bound on both sides. For = 300 on a
            // one-byte field the first call marks the range empty and the second leaves the upper
            // side open, so empty has to be checked before the bounds.
            return setBound(r, lowSide, a, true) && setBound(r, highSide, a, true);
        case gt:
            return setBound(r, lowSide, a, false);
        case ge:
            return setBound(r, lowSide, a, true);
        case lt:
            return setBound(r, highSide, a, false);
        case le:
            return setBound(r, highSide, a, true);
        case between:
            return setBound(r, lowSide, a, true) && setBound(r, highSide, b, true);
        default:
            break;
    }
    // LIKE: a prefix range, the full pattern as filter unless it is prefix%.
    if (r.field->storedType != ftString || a.type != etString) return false;
    // No byte value equals -1, so without an escape character the scan below stops at wildcards
    // alone.
    int escape = -1;
    if (cmp->kind == qnLikeEscape) {
        Constant e;
        if (!constantOf(cmp->operand[2], argBase, e) || e.type != etString) return false;
        if (!e.s.empty()) escape = uint8_t(e.s[0]);
    }
    const std::string& p = a.s;
    size_t w = 0;
    while (w < p.size() && p[w] != '%' && p[w] != '_' && int(uint8_t(p[w])) != escape) w++;
    // Without a wildcard or escape the pattern matches just its own text, so LIKE becomes
    // equality.
    if (w == p.size()) {
        Constant c;
        c.type = etString;
        c.s = p;
        return setBound(r, lowSide, c, true) && setBound(r, highSide, c, true);
    }
    if (p == "%") return true;  // every key
    // The pattern starts with a wildcard or the escape character, which leaves no literal prefix
    // to bound the scan.
    if (w == 0) return false;
    std::string prefix = p.substr(0, w);
    // Adding one to a last byte of 255 would wrap to 0 and put the upper bound below the lower
    // one.
    if (uint8_t(prefix.back()) == 255) return false;
    Constant lo, hi;
    lo.type = hi.type = etString;
    lo.s = prefix;
    hi.s = prefix;
    // The prefix ab gives the range from ab inclusive to ac exclusive, which holds every string
    // starting with ab when keys are ordered by unsigned bytes.
    hi.s.back() = char(uint8_t(hi.s.back()) + 1);
    // Both results can be ignored: the field and the constants are known to be strings here, a
    // case setBound accepts.
    setBound(r, lowSide, lo, true);
    setBound(r, highSide, hi, false);
    // For ab% the range is already exact. For ab%c or ab_ it also admits keys such as abzz, so the
    // whole pattern must still be tested on each key found.
    if (!(w + 1 == p.size() && p[w] == '%')) {
        r.likeFilter = true;
        r.likePattern = p;
        r.likeEscape = escape;
    }
    return true;
}

}  // namespace dbIndexRanges
