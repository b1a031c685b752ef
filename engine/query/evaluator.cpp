/*
 * Evaluates a compiled condition or key expression against one record. The entry points at the end
 * build a dbEvalContext for the call, load or adopt the record and call eval on the root; eval
 * picks a handler from a table by node kind, and the handlers call eval again for their operands.
 * Values that point at bytes carry a storage tag: page pins and heap blocks are entered in a held
 * list, small temporaries sit in a scratch stack. Operands in scratch must therefore be released
 * in reverse order, and what is still held goes when the context ends. Evaluation errors drop
 * everything held before they are reported and thrown.
 */
#include "engine/query/evaluator.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

#include "engine/records/dbarray.h"
#include "engine/storage/errors.h"
#include "engine/storage/format.h"

namespace {

// Leaves the EXISTS loop of frame `frame`: its index ran past the end.
struct dbLoopExit {
    // Thrown by checkedIndex and caught in exists. The number lets an inner loop pass on an exit
    // that belongs to a loop around it.
    int frame;
};

// The low word comes first. Both halves are widened to 64 bits before the shift, since shifting a
// 32-bit value by 32 is undefined.
int64_t getI64(const uint8_t* p) {
    uint64_t lo = dbGetU32(p), hi = dbGetU32(p + 4);
    return int64_t(lo | (hi << 32));
}
// The bits are copied rather than read through a double pointer, so neither the alignment of p nor
// the aliasing rules matter.
double getReal8(const uint8_t* p) {
    uint64_t bits = uint64_t(getI64(p));
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}
float getReal4(const uint8_t* p) {
    uint32_t bits = dbGetU32(p);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// Signed overflow is undefined in C++, so the product is taken unsigned, modulo 2^64. The largest
// 64-bit value times 2 gives -2.
int64_t wrapMul(int64_t a, int64_t b) { return int64_t(uint64_t(a) * uint64_t(b)); }

// Repeated squaring; the exponent's magnitude is taken as unsigned, so the
// smallest 64-bit value is a valid (even) exponent.
int64_t powInt(int64_t base, uint64_t e) {
    int64_t r = 1;
    while (e != 0) {
        // For 3 to the 5th, e is binary 101: r is multiplied by 3, then base goes through 9 to 81,
        // and r becomes 3 * 81 = 243. An exponent of 0 gives 1 for any base.
        if (e & 1) r = wrapMul(r, base);
        base = wrapMul(base, base);
        e >>= 1;
    }
    return r;
}
// The same scheme as powInt on doubles. It needs no logarithm, so a negative base works: the sign
// follows from the multiplications.
double powRealInt(double base, uint64_t e) {
    double r = 1;
    while (e != 0) {
        if (e & 1) r *= base;
        base *= base;
        e >>= 1;
    }
    return r;
}

// Negating the smallest 64-bit value as a signed number would overflow; subtracting it from an
// unsigned zero gives 2^63, its true magnitude.
uint64_t magnitude(int64_t v) { return v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v); }

int64_t realToInt(double d) {
    // Out of range and NaN give the most negative value, as record conversion does.
    if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0)) return std::numeric_limits<int64_t>::min();
    // The cast drops the fraction, so -2.7 gives -2. The range test above has to come first,
    // because casting a double outside the range of the integer is undefined.
    return int64_t(d);
}

bool containsPlain(const uint8_t* hay, size_t n, const uint8_t* needle, size_t m) {
    // The condition is written as a sum because n - m would wrap for a pattern longer than the
    // text; here the loop simply does not start.
    for (size_t i = 0; i + m <= n; i++) {
        if (std::memcmp(hay + i, needle, m) == 0) return true;
    }
    return false;
}

// Horspool: shifts from the pattern's last character, comparison from its end.
bool containsSkip(const uint8_t* hay, size_t n, const uint8_t* needle, size_t m) {
    size_t shift[256];
    for (size_t& s : shift) s = m;
    // The last pattern byte is left out, so no shift is ever 0. For "abc" the shifts are 2 for a,
    // 1 for b and 3 for any other byte, c included.
    for (size_t i = 0; i + 1 < m; i++) shift[needle[i]] = m - 1 - i;
    size_t pos = 0;
    while (pos + m <= n) {
        size_t j = m;
        while (j > 0 && hay[pos + j - 1] == needle[j - 1]) j--;
        if (j == 0) return true;
        // The text byte under the pattern's last position decides the shift, wherever the mismatch
        // was found. The shift brings that byte under its nearest earlier occurrence in the
        // pattern, or moves the pattern past it.
        pos += shift[hay[pos + m - 1]];
    }
    return false;
}

// Relies on the terminating zero and ignores size. For checked stored strings loadField has tested
// the terminator; other strings are built with one.
int compareStrings(const dbEvalValue& a, const dbEvalValue& b) {
    return std::strcmp(reinterpret_cast<const char*>(a.ptr), reinterpret_cast<const char*>(b.ptr));
}

// True when a contains b. Elements 0 and 1 are the low corner, 2 and 3 the high one; shared edges
// count, so a rectangle contains itself.
bool rectContains(const int32_t* a, const int32_t* b) {
    return a[0] <= b[0] && a[1] <= b[1] && b[2] <= a[2] && b[3] <= a[3];
}
bool rectEqual(const int32_t* a, const int32_t* b) { return std::memcmp(a, b, 16) == 0; }

// Fixed-width values as the file holds them: little-endian.
struct dbStoredBytes {
    // The width follows from T at compile time. One-byte types stop at the static_assert, as
    // scalarAt reads those directly from the byte.
    template <class T>
    static T read(const uint8_t* p) {
        if constexpr (std::is_same_v<T, float>) {
            return getReal4(p);
        } else if constexpr (std::is_same_v<T, double>) {
            return getReal8(p);
        } else if constexpr (sizeof(T) == 8) {
            return T(getI64(p));
        } else if constexpr (sizeof(T) == 4) {
            return T(dbGetU32(p));
        } else {
            static_assert(sizeof(T) == 2);
            return T(uint16_t(p[0] | (p[1] << 8)));
        }
    }
};

// Values as this process lays them out (bound variables, accessor results).
struct dbHostBytes {
    template <class T>
    static T read(const uint8_t* p) {
        T x;
        std::memcpy(&x, p, sizeof x);
        return x;
    }
};

// Results: integers, booleans (0, 1) and oids are held in intValue.
dbEvalValue intHeldValue(uint8_t type, int64_t x) {
    dbEvalValue v;
    v.type = type;
    v.intValue = x;
    return v;
}
dbEvalValue booleanValue(bool b) { return intHeldValue(etBoolean, b); }
dbEvalValue integerValue(int64_t x) { return intHeldValue(etInteger, x); }
dbEvalValue referenceValue(oid x) { return intHeldValue(etReference, x); }
dbEvalValue realValue(double x) {
    dbEvalValue v;
    v.type = etReal;
    v.realValue = x;
    return v;
}

// The scalar of a field load of kind t (qnBaseFieldBool .. qnBaseFieldReal8,
// qnBaseFieldReference) at p, its bytes laid out as Bytes reads them.
template <class Bytes>
dbEvalValue scalarAt(int t, const uint8_t* p) {
    // Narrow integers are sign-extended, so the byte 0xFF loads as -1, while an oid is read
    // unsigned and stays positive in the 64-bit intValue. Any nonzero byte counts as true and is
    // normalized to 1.
    switch (t) {
        case qnBaseFieldBool:
            return booleanValue(*p != 0);
        case qnBaseFieldInt1:
            return integerValue(int8_t(*p));
        case qnBaseFieldInt2:
            return integerValue(Bytes::template read<int16_t>(p));
        case qnBaseFieldInt4:
            return integerValue(Bytes::template read<int32_t>(p));
        case qnBaseFieldInt8:
            return integerValue(Bytes::template read<int64_t>(p));
        case qnBaseFieldReal4:
            return realValue(Bytes::template read<float>(p));
        case qnBaseFieldReal8:
            return realValue(Bytes::template read<double>(p));
        default:  // qnBaseFieldReference
            return referenceValue(Bytes::template read<uint32_t>(p));
    }
}

// How two operands of a comparison are ordered; every relation of a family is
// read off the ordering. Only reals are ever unordered (a NaN).
enum dbOrdering : uint8_t { odLess, odEqual, odGreater, odUnordered };

template <class T>
dbOrdering orderOf(T x, T y) {
    // With a NaN on either side all three tests fail, which leaves odUnordered. For integers one
    // of the first three always applies.
    return x < y ? odLess : y < x ? odGreater : x == y ? odEqual : odUnordered;
}
dbOrdering orderOfSign(int c) { return c < 0 ? odLess : c > 0 ? odGreater : odEqual; }

// relationHolds[relation][ordering], relation a dbRelation up to relLe.
constexpr bool relationHolds[6][4] = {
    // less, equal, greater, unordered
    {false, true, false, false},  // =
    {true, false, true, true},    // <>
    {false, false, true, false},  // >
    {false, true, true, false},   // >=
    {true, false, false, false},  // <
    {true, true, false, false},   // <=
};
// comparison picks the row by the distance of a node's kind from the first of its family, and
// between uses relLt and relLe, so the rows above depend on exactly this numbering.
static_assert(relEq == 0 && relNe == 1 && relGt == 2 && relGe == 3 && relLt == 4 && relLe == 5);

}  // namespace

// Works without recursion by remembering only the last wildcard. For "abcbd" against "a%b_", the
// first try after the % matches "bc" but leaves "bd" over; the restart one byte further fails on
// c, and the next one matches "bd" to the end. An escape below 0 means that there is none.
bool dbLikeMatch(const char* str, const char* pat, int escape) {
    const auto* s = reinterpret_cast<const unsigned char*>(str);
    const auto* p = reinterpret_cast<const unsigned char*>(pat);
    const unsigned char* retryString = nullptr;
    const unsigned char* retryPattern = nullptr;
    for (;;) {
        if (*p == '%') {
            while (*p == '%') p++;
            // A plain run of bytes after the wildcard (the common '%word%'):
            // its leftmost occurrence is as good as any, so it is searched for
            // at once and no earlier wildcard is ever retried.
            size_t n = 0;
            while (p[n] != 0 && p[n] != '%' && p[n] != '_' && !(escape >= 0 && p[n] == escape)) n++;
            // The run must end at the pattern's end or at another %. If it stops at _ or at the
            // escape character, memmem cannot search for it, and the byte by byte matching below
            // takes over.
            if (n != 0 && (p[n] == 0 || p[n] == '%')) {
                const size_t left = std::strlen(reinterpret_cast<const char*>(s));
                // The last run has to be the end of the string, so only the tail is compared. The
                // length test comes first, or s + left - n could point before s.
                if (p[n] == 0) return left >= n && std::memcmp(s + left - n, p, n) == 0;
                const void* at = ::memmem(s, left, p, n);
                if (at == nullptr) return false;
                s = static_cast<const unsigned char*>(at) + n;
                p += n;
                // p now stands on the next %, so the following pass handles a new wildcard.
                // Clearing the old retry point keeps a later mismatch from going back before the
                // run just found.
                retryString = retryPattern = nullptr;
                continue;
            }
            // A % at the very end also comes here, with p on the terminator. Each byte left in the
            // string then counts as a mismatch and moves s on, until the string ends and the match
            // succeeds.
            retryString = s;
            retryPattern = p;
            continue;
        }
        // Wildcards were skipped before this test, so "abc%" matches "abc": p has already reached
        // the terminator.
        if (*s == 0) return *p == 0;
        bool matched;
        // An escape takes the next pattern byte literally, so % or _ can be matched as such. As
        // the last byte of the pattern it has nothing to escape and is compared as an ordinary
        // character.
        if (escape >= 0 && *p == escape && p[1] != 0) {
            matched = *s == p[1];
            if (matched) p++;
        } else {
            matched = *p != 0 && (*p == '_' || *p == *s);
        }
        if (matched) {
            s++;
            p++;
            continue;
        }
        if (retryPattern == nullptr) return false;
        p = retryPattern;
        // Lets the last wildcard take one more byte and tries the rest of the pattern again from
        // there.
        s = ++retryString;
    }
}

// One evaluation: the record being tested, the held list, the scratch area
// and the EXISTS loop frames.
class dbEvalContext {
public:
    dbEvalContext(dbDatabase& db, const dbTableDesc* table, const void* argBase)
        : db_(db), table_(table), argBase_(static_cast<const uint8_t*>(argBase)) {}
    // Handlers may return without releasing a value; whatever is still pinned or allocated goes
    // here, also when an exception ends the evaluation.
    ~dbEvalContext() { releaseTo(0); }
    // A copy would hold the same pins and heap blocks and free them a second time.
    dbEvalContext(const dbEvalContext&) = delete;
    dbEvalContext& operator=(const dbEvalContext&) = delete;

    // Loads x as the record being tested.
    void loadTested(oid x) {
        current_ = x;
        // Loaded before any expression runs, the record lies below the marks that exists takes, so
        // loops cannot release it and record_ stays valid until the context ends.
        record_ = loadRecord(x);
    }
    // Takes bytes the caller holds as the record being tested.
    void useTested(oid x, const uint8_t* record) {
        // Nothing is pinned or copied, so the caller's bytes must outlive the evaluation. The size
        // comes from the record's first word, the same word loadRecord reads, and sets the limits
        // for the field checks.
        current_ = x;
        record_.type = etReference;
        record_.intValue = x;
        record_.ptr = record;
        record_.size = dbGetU32(record);
        record_.recordStart = record;
        record_.recordEnd = record + record_.size;
    }
    const dbEvalValue& tested() const { return record_; }

    dbEvalValue eval(const dbQueryNode* n);
    void release(dbEvalValue& v);
    // Ends the evaluation with errArithmetic and message.
    [[noreturn]] void arithmeticError(const char* message) { raise(errArithmetic, message, 0); }

private:
    // The operator groups of the language, one handler per family (a template
    // over the value type where a family spans several); Dispatch maps every
    // node kind to its handler.
    using Handler = dbEvalValue (dbEvalContext::*)(const dbQueryNode*);
    struct Dispatch;
    static const Dispatch dispatch_;

    dbEvalValue fieldOfTested(const dbQueryNode* n);
    dbEvalValue fieldThroughBase(const dbQueryNode* n);
    dbEvalValue parameter(const dbQueryNode* n);
    dbEvalValue literal(const dbQueryNode* n);
    dbEvalValue recordOid(const dbQueryNode* n);
    dbEvalValue loopIndex(const dbQueryNode* n);

    dbEvalValue andOr(const dbQueryNode* n);
    dbEvalValue isZero(const dbQueryNode* n);

    template <class Ops>
    dbEvalValue unary(const dbQueryNode* n);
    template <class Ops>
    dbEvalValue binary(const dbQueryNode* n);
    dbEvalValue powerRealInt(const dbQueryNode* n);
    dbEvalValue conversion(const dbQueryNode* n);

    // Ops::order(n, a, b) orders two operand values (dbOrdering); first is the
    // family's qnEq kind, from which the relation of the node's kind is counted.
    template <class Ops, int first>
    dbEvalValue comparison(const dbQueryNode* n);
    template <class Ops>
    dbEvalValue between(const dbQueryNode* n);

    dbEvalValue rectRelation(const dbQueryNode* n);
    dbEvalValue rectUnion(const dbQueryNode* n);
    dbEvalValue area(const dbQueryNode* n);
    dbEvalValue rectCoord(const dbQueryNode* n);

    dbEvalValue length(const dbQueryNode* n);
    dbEvalValue charAt(const dbQueryNode* n);
    dbEvalValue inString(const dbQueryNode* n);
    dbEvalValue like(const dbQueryNode* n);
    dbEvalValue caseMapping(const dbQueryNode* n);
    dbEvalValue toString(const dbQueryNode* n);
    dbEvalValue concatenation(const dbQueryNode* n);

    dbEvalValue element(const dbQueryNode* n);
    dbEvalValue inArrayOf(const dbQueryNode* n);
    dbEvalValue dereference(const dbQueryNode* n);
    dbEvalValue existsLoop(const dbQueryNode* n);
    dbEvalValue unknownKind(const dbQueryNode* n);


    struct Held {
        uint8_t kind;  // svHeap or svPinned
        // Values refer to their entry by this id and not by position, because dropHeld moves
        // entries down.
        uint32_t id;
        uint8_t* address;
    };
    // The state of one EXISTS loop: the current index, the scratch and held levels to return to
    // after each iteration, and whether loopIndex was asked for the index during the current one.
    struct LoopFrame {
        int64_t index = 0;
        uint32_t scratchMark = 0;
        size_t heldMark = 0;
        bool reached = false;
    };

    // Held list (a stack; values are usually released from its top).
    uint32_t hold(uint8_t kind, uint8_t* address) {
        // The first 32 entries lie inside the context, so spill_ allocates only when more values
        // than that are held at once.
        Held h{kind, nextId_++, address};
        if (heldCount_ < inlineHeld) {
            inline_[heldCount_] = h;
        } else {
            spill_.push_back(h);
        }
        heldCount_++;
        return h.id;
    }
    Held& heldAt(size_t i) { return i < inlineHeld ? inline_[i] : spill_[i - inlineHeld]; }
    // Heap blocks are freed with delete[], so whatever is entered as svHeap must come from new[].
    // A pin is entered by the start of its page, which is the address unpin gets, and not by that
    // of the record in it.
    void freeHeld(const Held& h) {
        if (h.kind == svHeap) {
            delete[] h.address;
        } else {
            db_.pool().unpin(h.address);
        }
    }
    void dropHeld(uint32_t id) {
        // Searches from the top, where a value being released usually lies. Entries above the
        // removed one move down one place and keep their order.
        for (size_t i = heldCount_; i-- > 0;) {
            if (heldAt(i).id != id) continue;
            freeHeld(heldAt(i));
            for (size_t j = i; j + 1 < heldCount_; j++) heldAt(j) = heldAt(j + 1);
            heldCount_--;
            // The count is already lowered here. Going from 33 to 32 removes the one entry in
            // spill_; going from 32 to 31 touches only inline_.
            if (heldCount_ >= inlineHeld) spill_.pop_back();
            return;
        }
    }
    void releaseTo(size_t mark) {
        while (heldCount_ > mark) {
            freeHeld(heldAt(heldCount_ - 1));
            heldCount_--;
            if (heldCount_ >= inlineHeld) spill_.pop_back();
        }
    }
    void restore(const LoopFrame& f) {
        releaseTo(f.heldMark);
        scratchUsed_ = f.scratchMark;
    }

    // A temporary of n bytes: scratch when it fits (8-byte aligned), else heap.
    uint8_t* allocate(uint32_t n, dbEvalValue& v) {
        // The handle keeps the level before rounding, so release returns to exactly that level.
        // With 13 bytes used and n = 10, start is 16, the handle is 13 and the new level is 26.
        const uint32_t start = (scratchUsed_ + 7) & ~uint32_t(7);
        // Testing start first keeps the subtraction from wrapping, and comparing n with what is
        // left avoids a sum that could overflow.
        if (start <= dbQueryEvaluator::scratchSize && n <= dbQueryEvaluator::scratchSize - start) {
            v.storage = svScratch;
            v.handle = scratchUsed_;
            scratchUsed_ = start + n;
            return scratch_ + start;
        }
        uint8_t* p = new uint8_t[n];
        v.storage = svHeap;
        v.handle = hold(svHeap, p);
        return p;
    }

    [[noreturn]] void raise(int code, const char* message, int64_t argument) {
        // Pins and heap blocks go before the database is told, so none are left if reportError
        // itself throws. When it returns, the exception below ends the evaluation; exists catches
        // only dbLoopExit and lets it through.
        releaseTo(0);
        db_.reportError(code, message, argument);
        throw dbException(code, message != nullptr ? message : "query evaluation error");
    }
    [[noreturn]] void damaged() {
        const char* name = table_ != nullptr ? table_->name : "?";
        std::string text = std::string("Stored record of table ") + name + " is damaged";
        // Releases everything first, as raise does. The function is declared noreturn, so it
        // depends on reportDamage not coming back.
        releaseTo(0);
        db_.reportDamage(text);
    }

    dbEvalValue loadRecord(oid x);
    dbEvalValue loadField(int t, const dbFieldDesc* field, const dbEvalValue& base, uint32_t offset);
    dbEvalValue callField(int t, const dbFieldDesc* field, const dbEvalValue& base);
    const uint8_t* paramAddress(const dbQueryNode* n) const {
        // With an argument base the node holds an offset, not an address: an offset of 16 is read
        // 16 bytes into the block at argBase_. Without a base the node's address is used as it is.
        const auto* p = static_cast<const uint8_t*>(n->paramAddress);
        return argBase_ != nullptr ? argBase_ + reinterpret_cast<uintptr_t>(p) : p;
    }
    int64_t checkedIndex(const dbQueryNode* indexNode, const dbEvalValue& index, uint64_t limit);
    dbEvalValue temporaryString(const char* chars, size_t length);
    dbEvalValue caseMapped(dbEvalValue s, bool upper);
    dbEvalValue concat(dbEvalValue a, dbEvalValue b);
    bool inArray(int kind, const dbEvalValue& left, const dbEvalValue& array);
    bool exists(const dbQueryNode* n);

    static constexpr size_t inlineHeld = 32;

    dbDatabase& db_;
    const dbTableDesc* table_;
    const uint8_t* argBase_;
    oid current_ = 0;
    dbEvalValue record_;
    Held inline_[inlineHeld];
    std::vector<Held> spill_;
    size_t heldCount_ = 0;
    uint32_t nextId_ = 1;
    uint32_t scratchUsed_ = 0;
    LoopFrame frames_[dbQueryEvaluator::maxLoopFrames];
    // allocate rounds offsets to multiples of 8; only with the array itself aligned do the
    // resulting addresses become aligned too.
    alignas(8) uint8_t scratch_[dbQueryEvaluator::scratchSize];
};


// For scratch this lowers the level to where it was before v was allocated, which also gives up
// everything allocated after v. Scratch values must therefore be released last one first. Marking
// v as borrowed makes a second release of the same value do nothing.
void dbEvalContext::release(dbEvalValue& v) {
    switch (v.storage) {
        case svScratch:
            scratchUsed_ = v.handle;
            break;
        case svHeap:
        case svPinned:
            dropHeld(v.handle);
            break;
        default:
            break;
    }
    v.storage = svBorrowed;
}

dbEvalValue dbEvalContext::loadRecord(oid x) {
    if (x == 0) raise(errNullReference, nullptr, 0);
    const uint32_t entry = db_.getEntry(x);
    // An entry holds the record's file position and flag bits in one word; the flags are masked
    // off here and tested below.
    const uint32_t pos = entry & ~uint32_t(oiFlagsMask);
    // A free or page object, or no position at all, is no record: the
    // reference dangles (its record was removed).
    if ((entry & (oiFree | oiPageObject)) != 0 || pos == 0) raise(errNullReference, nullptr, x);
    dbEvalValue v;
    v.type = etReference;
    v.intValue = x;
    const uint32_t offset = pos & dbPageMask;
    uint32_t pagePos = pos - offset;
    // The page comes back pinned. Until hold takes it over, each way out of this function has to
    // unpin it itself.
    uint8_t* page = db_.pool().find(pagePos);
    const uint32_t size = dbGetU32(page + offset);
    // A record cannot be shorter than its own header. The page is not on the held list yet, so it
    // is unpinned before damaged throws.
    if (size < dbRecordHeader::size) {
        db_.pool().unpin(page);
        damaged();
    }
    // A record that lies within one page is used in place, without a copy, and the pin stays as
    // long as the value is held.
    if (offset + size <= dbPageSize) {
        v.storage = svPinned;
        v.handle = hold(svPinned, page);
        v.ptr = page + offset;
    } else {
        // Crosses a page: copied page by page, each page pinned only while copied.
        uint8_t* copy;
        try {
            // allocate may throw when it has to go to the heap, and nothing else would unpin the
            // page then.
            copy = allocate(size, v);
        } catch (...) {
            db_.pool().unpin(page);
            throw;
        }
        // The first piece reaches to the end of the page, the following ones start at offset 0. If
        // pages had 8192 bytes, a record of 300 bytes at offset 8000 would give pieces of 192 and
        // 108 bytes.
        uint32_t n = dbPageSize - offset;
        std::memcpy(copy, page + offset, n);
        db_.pool().unpin(page);
        for (uint32_t done = n; done < size; done += n) {
            pagePos += dbPageSize;
            dbPagePin next(&db_.pool(), pagePos, false);
            n = std::min(dbPageSize, size - done);
            std::memcpy(copy + done, next.page(), n);
        }
        v.ptr = copy;
    }
    v.size = size;
    // These limits travel with the values taken from the record, so strings, arrays and nested
    // elements are checked against the whole record.
    v.recordStart = v.ptr;
    v.recordEnd = v.ptr + size;
    return v;
}

// t: the load's kind through a base (qnBaseFieldBool .. qnBaseFieldRawBinary);
// a direct load passes its kind - qnFieldBool, which is the same code.
dbEvalValue dbEvalContext::loadField(int t, const dbFieldDesc* field, const dbEvalValue& base, uint32_t offset) {
    uint32_t width;  // stored bytes read at the field
    switch (t) {
        case qnBaseFieldBool:
        case qnBaseFieldInt1:
            width = 1;
            break;
        case qnBaseFieldInt2:
            width = 2;
            break;
        case qnBaseFieldInt4:
        case qnBaseFieldReal4:
        case qnBaseFieldReference:
            width = 4;
            break;
        case qnBaseFieldInt8:
        case qnBaseFieldReal8:
        case qnBaseFieldString:  // size and offset words
        case qnBaseFieldArray:   // count and offset words
            width = 8;
            break;
        case qnBaseFieldRectangle:
            width = 16;
            break;
        case qnBaseFieldRawBinary:
            width = field != nullptr ? field->storedSize : 0;
            break;
        default:  // computed: nothing is read at the field
            width = 0;
            break;
    }
    const uint8_t* p = base.ptr + offset;
    // A base without a recordEnd has no known limits, and the tests below are skipped for it.
    const bool checked = base.recordEnd != nullptr;
    if (checked && (p < base.recordStart || uint64_t(base.recordEnd - p) < width)) damaged();
    dbEvalValue v;
    switch (t) {
        case qnBaseFieldBool:
        case qnBaseFieldInt1:
        case qnBaseFieldInt2:
        case qnBaseFieldInt4:
        case qnBaseFieldInt8:
        case qnBaseFieldReal4:
        case qnBaseFieldReal8:
        case qnBaseFieldReference:
            return scalarAt<dbStoredBytes>(t, p);
        case qnBaseFieldString:
        case qnBaseFieldArray: {
            // Size (or count) and offset words; offsets are relative to the
            // record or element that holds the field.
            const uint32_t count = dbGetU32(p);
            const uint8_t* data = base.ptr + dbGetU32(p + 4);
            if (t == qnBaseFieldString) {
                v.type = etString;
                v.size = count;
                v.ptr = data;
                // A stored count includes the terminating zero: "abc" has 4, an empty string 1. A
                // count of 0 or a last byte other than zero is treated as damage, because the
                // string handlers use strcmp and size - 1.
                if (checked && (count == 0 || data < base.recordStart || uint64_t(base.recordEnd - data) < count ||
                                data[count - 1] != 0)) {
                    damaged();
                }
                // Outside a record a count of 0 is accepted as the empty string. The size becomes
                // 1, so that size - 1 gives a length of 0 instead of wrapping.
                if (!checked && count == 0) {
                    v.ptr = reinterpret_cast<const uint8_t*>("");
                    v.size = 1;
                }
            } else {
                v.type = etArray;
                v.size = count;
                v.ptr = data;
                // The element width comes from the descriptor of the field's members; a field
                // without members has elements of 4 bytes.
                v.elementSize = field != nullptr && field->members != nullptr ? field->members->storedSize : 4;
                // An empty array is accepted whatever its offset word holds, as its data is not
                // read. The byte count is a 64-bit product, so a large count cannot wrap to a
                // small one.
                if (checked && count != 0 &&
                    (data < base.recordStart ||
                     uint64_t(base.recordEnd - data) < uint64_t(count) * v.elementSize)) {
                    damaged();
                }
            }
            v.recordStart = base.recordStart;
            v.recordEnd = base.recordEnd;
            return v;
        }
        case qnBaseFieldRectangle:
            v.type = etRectangle;
            for (int i = 0; i < 4; i++) v.rect[i] = int32_t(dbGetU32(p + 4 * i));
            return v;
        case qnBaseFieldRawBinary:
            v.type = etRawBinary;
            v.ptr = p;
            v.size = width;
            return v;
        default:
            return callField(t, field, base);
    }
}

dbEvalValue dbEvalContext::callField(int t, const dbFieldDesc* field, const dbEvalValue& base) {
    // A descriptor without a method cannot yield a value; this ends the evaluation like a damaged
    // record.
    if (field == nullptr || field->valueMethod == nullptr) damaged();
    auto method = reinterpret_cast<dbFieldMethod>(field->valueMethod);
    // Large enough and aligned for any scalar or a char pointer. The method writes its result here
    // in the layout of this process, which is why it is read through dbHostBytes and not as stored
    // bytes.
    alignas(8) uint8_t result[16] = {};
    method(base.ptr, result);
    // A computed field's value type is that of the stored field as far from qnBaseFieldBool.
    const int valueKind = t - qnBaseFieldCallBool + qnBaseFieldBool;
    if (valueKind != qnBaseFieldString) return scalarAt<dbHostBytes>(valueKind, result);
    char* s = dbHostBytes::read<char*>(result);
    dbEvalValue v;
    v.type = etString;
    if (s == nullptr) {
        v.ptr = reinterpret_cast<const uint8_t*>("");
        v.size = 1;
    } else {
        // The string now belongs to the evaluation and is freed with delete[], so the method must
        // return one allocated with new[].
        v.storage = svHeap;
        v.handle = hold(svHeap, reinterpret_cast<uint8_t*>(s));
        v.ptr = reinterpret_cast<const uint8_t*>(s);
        v.size = uint32_t(std::strlen(s) + 1);
    }
    return v;
}

dbEvalValue dbEvalContext::parameter(const dbQueryNode* n) {
    // Scalar parameters up to qnParamReal8 read like the stored field as far from qnBaseFieldBool.
    static_assert(dbInStep({{qnParamBool, qnBaseFieldBool}, {qnParamInt1, qnBaseFieldInt1},
                            {qnParamInt2, qnBaseFieldInt2}, {qnParamInt4, qnBaseFieldInt4},
                            {qnParamInt8, qnBaseFieldInt8}, {qnParamReal4, qnBaseFieldReal4},
                            {qnParamReal8, qnBaseFieldReal8}}));
    const uint8_t* p = paramAddress(n);
    dbEvalValue v;
    switch (n->kind) {
        case qnParamString:
        case qnParamStringPtr: {
            const char* s = n->kind == qnParamStringPtr ? dbHostBytes::read<const char*>(p) : reinterpret_cast<const char*>(p);
            if (s == nullptr) s = "";
            v.type = etString;
            v.ptr = reinterpret_cast<const uint8_t*>(s);
            // Like stored strings, a bound string counts its terminator in size, so the handlers
            // treat both alike. A null string pointer was turned into the empty string before.
            v.size = uint32_t(std::strlen(s) + 1);
            return v;
        }
        case qnParamReference:
            return scalarAt<dbHostBytes>(qnBaseFieldReference, p);
        case qnParamRectangle:
            v.type = etRectangle;
            std::memcpy(v.rect, p, 16);
            return v;
        case qnParamRefArray:
        case qnParamRefArrayPtr: {
            const auto* a = n->kind == qnParamRefArrayPtr ? dbHostBytes::read<const dbArrayBase*>(p)
                                                          : reinterpret_cast<const dbArrayBase*>(p);
            v.type = etArray;
            v.elementSize = 4;
            if (a != nullptr) {
                v.size = a->count;
                v.ptr = static_cast<const uint8_t*>(a->items);
            }
            // A null array pointer and null items both read as an empty array. An EXISTS over it
            // then ends at index 0 as false.
            if (v.ptr == nullptr) v.size = 0;
            return v;
        }
        case qnParamRawBinary:
            // No size is set, as the parameter does not carry one; dbRawOps takes the number of
            // bytes from the comparison node.
            v.type = etRawBinary;
            v.ptr = p;
            return v;
        default:  // qnParamBool .. qnParamReal8
            return scalarAt<dbHostBytes>(n->kind - qnParamBool + qnBaseFieldBool, p);
    }
}

// The cast turns a negative index into a huge one, so a single test covers both ends. With a limit
// of 3, index 3 of a bare loop variable ends its loop, while the same index from a constant or an
// expression such as i + 1 is an error.
int64_t dbEvalContext::checkedIndex(const dbQueryNode* indexNode, const dbEvalValue& index, uint64_t limit) {
    if (uint64_t(index.intValue) < limit) return index.intValue;
    if (indexNode->kind == qnLoopVar) throw dbLoopExit{int(indexNode->aux)};
    raise(errIndexRange, nullptr, index.intValue);
}

dbEvalValue dbEvalContext::temporaryString(const char* chars, size_t length) {
    // The terminator is added to the length, and the sum must still fit the 32-bit size.
    if (length >= UINT32_MAX) raise(errArithmetic, "String too long", 0);
    dbEvalValue v;
    v.type = etString;
    uint8_t* p = allocate(uint32_t(length + 1), v);
    std::memcpy(p, chars, length);
    p[length] = 0;
    v.ptr = p;
    v.size = uint32_t(length + 1);
    return v;
}

dbEvalValue dbEvalContext::caseMapped(dbEvalValue s, bool upper) {
    // Scratch and heap strings belong to this value alone and are changed in place. Borrowed
    // characters may lie in a page, a parameter or the query tree and must not be modified, so
    // they are copied first.
    if (s.storage == svBorrowed || s.storage == svPinned) {
        dbEvalValue copy = temporaryString(reinterpret_cast<const char*>(s.ptr), s.size - 1);
        // s (borrowed) needs no release; a pinned string does not occur.
        s = copy;
    }
    auto* p = const_cast<uint8_t*>(s.ptr);
    // Only the ASCII letters change, whatever the locale, and the terminator is left out. The
    // bytes of a multibyte character stay as they are.
    for (uint32_t i = 0; i + 1 < s.size; i++) {
        const uint8_t c = p[i];
        if (upper && c >= 'a' && c <= 'z') p[i] = uint8_t(c - 'a' + 'A');
        if (!upper && c >= 'A' && c <= 'Z') p[i] = uint8_t(c - 'A' + 'a');
    }
    return s;
}

dbEvalValue dbEvalContext::concat(dbEvalValue a, dbEvalValue b) {
    // Both sizes count a terminator and the result needs one: "ab" and "cd" have 3 each and give 3
    // + 3 - 1 = 5. The sum is taken in 64 bits so that the limit test sees its true value.
    const uint64_t size = uint64_t(a.size) + b.size - 1;
    if (size >= UINT32_MAX) raise(errArithmetic, "String too long", 0);
    dbEvalValue r;
    r.type = etString;
    uint8_t* p = allocate(uint32_t(size), r);
    std::memcpy(p, a.ptr, a.size - 1);
    std::memcpy(p + a.size - 1, b.ptr, b.size);
    r.ptr = p;
    r.size = uint32_t(size);
    // The result lies above its scratch operands: move it down to the lowest
    // of them, so the scratch area stays a stack.
    uint32_t lowest = UINT32_MAX;
    if (a.storage == svScratch) lowest = a.handle;
    if (b.storage == svScratch && b.handle < lowest) lowest = b.handle;
    // Operands in scratch are not released one by one; they vanish when the level is lowered
    // below. The others are dropped by id, so their order does not matter.
    if (a.storage != svScratch) release(a);
    if (b.storage != svScratch) release(b);
    if (lowest != UINT32_MAX) {
        if (r.storage == svScratch) {
            const uint32_t start = (lowest + 7) & ~uint32_t(7);
            // With a at offset 0 and b at 8, 3 bytes each, the result of 5 bytes is built at 16.
            // It moves down to 0 and the level ends at 5 instead of 21. Source and target can
            // overlap, hence memmove.
            std::memmove(scratch_ + start, p, r.size);
            r.ptr = scratch_ + start;
            r.handle = lowest;
            scratchUsed_ = start + r.size;
        } else {
            // Heap result: the scratch operands below it can go.
            scratchUsed_ = lowest;
        }
    }
    return r;
}


bool dbEvalContext::inArray(int kind, const dbEvalValue& left, const dbEvalValue& array) {
    const uint32_t es = array.elementSize;
    const uint8_t* e = array.ptr;
    for (uint32_t i = 0; i < array.size; i++, e += es) {
        switch (kind) {
            case qnInArrayBool:
                if (*e == (left.intValue != 0 ? 1 : 0)) return true;
                break;
            case qnInArrayInt1:
                if (int8_t(*e) == int8_t(left.intValue)) return true;
                break;
            case qnInArrayInt2:
                if (uint16_t(e[0] | (e[1] << 8)) == uint16_t(left.intValue)) return true;
                break;
            case qnInArrayInt4:
                if (dbGetU32(e) == uint32_t(left.intValue)) return true;
                break;
            case qnInArrayInt8:
                if (getI64(e) == left.intValue) return true;
                break;
            case qnInArrayReal4:
                // The left value is rounded to float first: 0.1 as a double never equals the
                // stored float nearest to 0.1, but rounded the same way it does.
                if (getReal4(e) == float(left.realValue)) return true;
                break;
            case qnInArrayReal8:
                if (getReal8(e) == left.realValue) return true;
                break;
            case qnInArrayString: {
                dbEvalValue base;
                // The offset word of a string element counts from the element itself, so the
                // element serves as the base, with the limits of the record that holds the array.
                base.ptr = e;
                base.recordStart = array.recordStart;
                base.recordEnd = array.recordEnd;
                dbEvalValue s = loadField(7, nullptr, base, 0);
                if (compareStrings(left, s) == 0) return true;
                break;
            }
            case qnInArrayReference:
                if (dbGetU32(e) == uint32_t(left.intValue)) return true;
                break;
            default: {  // rectangles
                int32_t r[4];
                for (int k = 0; k < 4; k++) r[k] = int32_t(dbGetU32(e + 4 * k));
                if (rectEqual(r, left.rect)) return true;
                break;
            }
        }
    }
    return false;
}

// An iteration that evaluated no index of its own variable can never reach
// the end of the array, so it ends the loop as false instead of repeating.
bool dbEvalContext::exists(const dbQueryNode* n) {
    const int k = int(n->aux);
    if (k < 0 || k >= dbQueryEvaluator::maxLoopFrames) raise(errIndexRange, nullptr, k);
    // Each pass evaluates the body with the next index until one is true. Over the oids 3 and 4, a
    // test for 4 is false at index 0 and true at index 1; a test for 5 goes on to index 2, where
    // checkedIndex throws and the loop ends as false.
    LoopFrame& f = frames_[k];
    const LoopFrame saved = f;  // an enclosing use of the same frame (none in compiled trees)
    f.index = 0;
    // Taken before the body runs, so returning to these levels drops just what the iteration left
    // behind.
    f.scratchMark = scratchUsed_;
    f.heldMark = heldCount_;
    bool result = false;
    for (;;) {
        f.reached = false;
        try {
            dbEvalValue v = eval(n->operand[0]);
            result = v.intValue != 0;
            release(v);
        } catch (const dbLoopExit& exit) {
            // An exit for an outer loop is passed on without cleaning up here: the marks of that
            // loop are lower and cover this one.
            if (exit.frame != k) throw;
            // The exception skipped the releases of the handlers it passed through, so their
            // values are dropped here.
            restore(f);
            result = false;
            break;
        }
        // Whatever the iteration still holds (records of referenced elements) goes now.
        restore(f);
        if (result || !f.reached) break;
        f.index++;
    }
    f = saved;
    return result;
}

// ---------------------------------------------------------------------------
// Value types of the arithmetic and comparison families. of() reads an
// operand, make() stores a result, order() orders two operands of a comparison;
// unary() and binary() apply the operator of a node's kind.

namespace {

// Signed 64-bit integers; arithmetic wraps around like unsigned arithmetic.
struct dbIntOps {
    static int64_t of(const dbEvalValue& v) { return v.intValue; }
    static dbEvalValue make(int64_t x) { return integerValue(x); }
    static dbOrdering order(const dbQueryNode*, const dbEvalValue& a, const dbEvalValue& b) {
        return orderOf(a.intValue, b.intValue);
    }
    // qnNegInt, qnBitNot, qnAbsInt.
    static int64_t unary(int kind, int64_t x) {
        if (kind == qnBitNot) return int64_t(~uint64_t(x));
        if (kind == qnAbsInt && x >= 0) return x;
        // Unsigned subtraction again: the smallest 64-bit value has no positive counterpart and
        // gives itself, both for negation and for the absolute value.
        return int64_t(uint64_t(0) - uint64_t(x));
    }
    // qnAddInt .. qnBitOr, qnPowInt.
    static int64_t binary(dbEvalContext& c, int kind, int64_t x, int64_t y) {
        switch (kind) {
            case qnAddInt:
                return int64_t(uint64_t(x) + uint64_t(y));
            case qnSubInt:
                return int64_t(uint64_t(x) - uint64_t(y));
            case qnMulInt:
                return wrapMul(x, y);
            case qnDivInt:
                // arithmeticError does not return, so the division below never sees a zero
                // divisor.
                if (y == 0) c.arithmeticError("Division by zero");
                // The one quotient that does not fit wraps like the other operations.
                return y == -1 ? int64_t(uint64_t(0) - uint64_t(x)) : x / y;
            case qnBitAnd:
                return x & y;
            case qnBitOr:
                return x | y;
            default:  // qnPowInt: a negative exponent powers 1 / x, which is 0 unless x is 1 or -1
                // This test must come before the next line, which divides 1 by x for a negative
                // exponent. There, 2 to the -1 becomes 0 to the 1st, which is 0, and -1 to the -3
                // becomes -1 cubed, which is -1.
                if (y < 0 && x == 0) c.arithmeticError("Raise zero to negative power");
                return powInt(y < 0 ? 1 / x : x, magnitude(y));
        }
    }
};

// 64-bit floating point.
struct dbRealOps {
    static double of(const dbEvalValue& v) { return v.realValue; }
    static dbEvalValue make(double x) { return realValue(x); }
    static dbOrdering order(const dbQueryNode*, const dbEvalValue& a, const dbEvalValue& b) {
        return orderOf(a.realValue, b.realValue);
    }
    // qnNegReal, qnAbsReal.
    static double unary(int kind, double x) { return kind == qnNegReal ? -x : std::fabs(x); }
    // qnAddReal .. qnDivReal, qnPowReal.
    static double binary(dbEvalContext& c, int kind, double x, double y) {
        switch (kind) {
            case qnAddReal:
                return x + y;
            case qnSubReal:
                return x - y;
            case qnMulReal:
                return x * y;
            case qnDivReal:
                if (y == 0.0) c.arithmeticError("Division by zero");
                return x / y;
            default:  // qnPowReal
                // A negative base is refused even for a whole exponent such as 2.0, because here
                // the exponent is a real. Powers with an integer exponent have their own kind and
                // go through powerRealInt.
                if (x < 0) c.arithmeticError("Power operator returns complex result");
                if (x == 0 && y < 0) c.arithmeticError("Raise zero to negative power");
                return std::pow(x, y);
        }
    }
};

// Characters, compared as unsigned bytes up to the first difference.
struct dbStringOps {
    static dbOrdering order(const dbQueryNode*, const dbEvalValue& a, const dbEvalValue& b) {
        return orderOfSign(compareStrings(a, b));
    }
};

// Raw bytes of a field, compared by the field's comparator over aux bytes.
struct dbRawOps {
    static dbOrdering order(const dbQueryNode* n, const dbEvalValue& a, const dbEvalValue& b) {
        // A field without its own comparator is ordered by plain bytes. The length is the node's
        // aux, since a raw parameter carries no size.
        const dbKeyCompare compare = n->compare != nullptr ? n->compare : dbCompareBytes;
        return orderOfSign(compare(a.ptr, b.ptr, n->aux));
    }
};

// Booleans and references: 32-bit words, compared for equality only.
struct dbWordOps {
    static dbOrdering order(const dbQueryNode*, const dbEvalValue& a, const dbEvalValue& b) {
        // Less and greater have no meaning for these types. Only the = and <> kinds are entered in
        // the dispatch table, and both just ask whether the words are equal.
        return orderOf(uint32_t(a.intValue), uint32_t(b.intValue));
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// Leaves: fields, parameters, literals, oids, loop indexes.

dbEvalValue dbEvalContext::fieldOfTested(const dbQueryNode* n) {
    return loadField(n->kind - qnFieldBool, n->field, record_, n->aux);
}

dbEvalValue dbEvalContext::fieldThroughBase(const dbQueryNode* n) {
    dbEvalValue base = eval(n->operand[0]);
    dbEvalValue v = loadField(n->kind, n->field, base, n->aux);
    // String, array and raw values point into the base, which stays held.
    if (v.type != etString && v.type != etArray && v.type != etRawBinary) release(base);
    return v;
}

dbEvalValue dbEvalContext::literal(const dbQueryNode* n) {
    switch (n->kind) {
        case qnIntConst:
            return integerValue(n->intValue);
        case qnRealConst:
            return realValue(n->realValue);
        case qnStringConst: {
            dbEvalValue v;
            v.type = etString;
            v.ptr = reinterpret_cast<const uint8_t*>(n->stringValue != nullptr ? n->stringValue : "");
            // stringSize has to count the terminator, as the other string values do. A null
            // constant becomes the empty string with size 1.
            v.size = n->stringValue != nullptr ? n->stringSize : 1;
            return v;
        }
        case qnNull:
            // The null reference is oid 0, so it can be compared like any other oid, and isZero
            // serves as the null test.
            return referenceValue(0);
        case qnFalse:
            return booleanValue(false);
        default:  // qnTrue, qnNoCondition
            return booleanValue(true);
    }
}

// current, first, last.
dbEvalValue dbEvalContext::recordOid(const dbQueryNode* n) {
    if (n->kind == qnCurrent) return referenceValue(current_);
    if (table_ == nullptr) return referenceValue(0);
    return referenceValue(n->kind == qnFirst ? table_->firstRow : table_->lastRow);
}

dbEvalValue dbEvalContext::loopIndex(const dbQueryNode* n) {
    const uint32_t k = n->aux;
    if (k >= uint32_t(dbQueryEvaluator::maxLoopFrames)) raise(errIndexRange, nullptr, k);
    // Tells exists that this iteration depends on the index, so that another one can differ from
    // it.
    frames_[k].reached = true;
    return integerValue(frames_[k].index);
}

// ---------------------------------------------------------------------------
// Logic.

dbEvalValue dbEvalContext::andOr(const dbQueryNode* n) {
    const dbEvalValue a = eval(n->operand[0]);
    const bool left = a.intValue != 0;
    // The right operand is not evaluated once the left one decides.
    if (left == (n->kind == qnOr)) return booleanValue(left);
    const dbEvalValue b = eval(n->operand[1]);
    return booleanValue(b.intValue != 0);
}

// not, is null.
dbEvalValue dbEvalContext::isZero(const dbQueryNode* n) {
    const dbEvalValue a = eval(n->operand[0]);
    return booleanValue(a.intValue == 0);
}

// ---------------------------------------------------------------------------
// Arithmetic and conversions.

template <class Ops>
dbEvalValue dbEvalContext::unary(const dbQueryNode* n) {
    // Numbers are held in the value itself, so the arithmetic handlers have nothing to release.
    const dbEvalValue a = eval(n->operand[0]);
    return Ops::make(Ops::unary(n->kind, Ops::of(a)));
}

template <class Ops>
dbEvalValue dbEvalContext::binary(const dbQueryNode* n) {
    const dbEvalValue a = eval(n->operand[0]);
    const dbEvalValue b = eval(n->operand[1]);
    return Ops::make(Ops::binary(*this, n->kind, Ops::of(a), Ops::of(b)));
}

// A real raised to an integer power (negative bases allowed).
dbEvalValue dbEvalContext::powerRealInt(const dbQueryNode* n) {
    const dbEvalValue a = eval(n->operand[0]);
    const dbEvalValue b = eval(n->operand[1]);
    double base = a.realValue;
    if (b.intValue < 0) {
        if (base == 0) arithmeticError("Raise zero to negative power");
        // The base is inverted first and then raised to the magnitude: -2.0 to the -3 becomes -0.5
        // cubed, -0.125. Zero is refused above because it has no inverse.
        base = 1 / base;
    }
    return realValue(powRealInt(base, magnitude(b.intValue)));
}

dbEvalValue dbEvalContext::conversion(const dbQueryNode* n) {
    const dbEvalValue a = eval(n->operand[0]);
    switch (n->kind) {
        case qnIntToRef:
            // Oids are 32 bits wide, so only the low half of the integer is kept.
            return referenceValue(uint32_t(a.intValue));
        case qnIntToReal:
            return realValue(double(a.intValue));
        default:  // qnRealToInt
            return integerValue(realToInt(a.realValue));
    }
}

// ---------------------------------------------------------------------------
// Comparisons.

template <class Ops, int first>
dbEvalValue dbEvalContext::comparison(const dbQueryNode* n) {
    dbEvalValue a = eval(n->operand[0]);
    dbEvalValue b = eval(n->operand[1]);
    // Strings and raw bytes are read through pointers here, so both operands must still be held.
    // They are released afterwards in reverse order, as the scratch stack requires.
    const dbOrdering order = Ops::order(n, a, b);
    release(b);
    release(a);
    // The six kinds of a family must be numbered in the order of the rows: for <= the distance
    // from first is 5, the last row. A NaN operand makes only <> true.
    return booleanValue(relationHolds[n->kind - first][order]);
}

// Inclusive at both ends; the high bound is not evaluated for a value below the low one.
template <class Ops>
dbEvalValue dbEvalContext::between(const dbQueryNode* n) {
    dbEvalValue a = eval(n->operand[0]);
    dbEvalValue low = eval(n->operand[1]);
    bool inside = false;
    // Asking for "not less" instead of "greater or equal" lets a NaN value pass this test, but it
    // then fails the <= against the high bound, so it is never inside.
    if (!relationHolds[relLt][Ops::order(n, a, low)]) {
        dbEvalValue high = eval(n->operand[2]);
        inside = relationHolds[relLe][Ops::order(n, a, high)];
        release(high);
    }
    release(low);
    release(a);
    return booleanValue(inside);
}

// ---------------------------------------------------------------------------
// Rectangles.

// qnEqRect .. qnLeRect (containment, not an ordering) and qnOverlaps.
dbEvalValue dbEvalContext::rectRelation(const dbQueryNode* n) {
    const dbEvalValue a = eval(n->operand[0]);
    const dbEvalValue b = eval(n->operand[1]);
    // Two rectangles side by side are neither >= nor <=, so no relation follows from negating
    // another, and relationHolds cannot be used. For the overlap touching is enough: {0, 0, 10,
    // 10} and {10, 10, 20, 20} overlap in one corner.
    const int32_t* x = a.rect;
    const int32_t* y = b.rect;
    switch (n->kind) {
        case qnOverlaps:
            return booleanValue(x[0] <= y[2] && y[0] <= x[2] && x[1] <= y[3] && y[1] <= x[3]);
        case qnEqRect:
            return booleanValue(rectEqual(x, y));
        case qnNeRect:
            return booleanValue(!rectEqual(x, y));
        case qnGeRect:
            return booleanValue(rectContains(x, y));
        case qnGtRect:
            return booleanValue(rectContains(x, y) && !rectEqual(x, y));
        case qnLeRect:
            return booleanValue(rectContains(y, x));
        default:  // qnLtRect
            return booleanValue(rectContains(y, x) && !rectEqual(x, y));
    }
}

dbEvalValue dbEvalContext::rectUnion(const dbQueryNode* n) {
    const dbEvalValue a = eval(n->operand[0]);
    const dbEvalValue b = eval(n->operand[1]);
    dbEvalValue v;
    v.type = etRectangle;
    // The smallest rectangle that covers both, including any space between them.
    v.rect[0] = std::min(a.rect[0], b.rect[0]);
    v.rect[1] = std::min(a.rect[1], b.rect[1]);
    v.rect[2] = std::max(a.rect[2], b.rect[2]);
    v.rect[3] = std::max(a.rect[3], b.rect[3]);
    return v;
}

// The product is taken as a 32-bit signed value before it becomes real.
dbEvalValue dbEvalContext::area(const dbQueryNode* n) {
    const dbEvalValue a = eval(n->operand[0]);
    // The sides are taken in 64 bits, as the difference of two 32-bit coordinates may need 33.
    // Sides of 100000 multiply to 10000000000, of which the low 32 bits, 1410065408, are the
    // result.
    const int64_t w = int64_t(a.rect[2]) - a.rect[0], h = int64_t(a.rect[3]) - a.rect[1];
    return realValue(double(int32_t(uint32_t(uint64_t(w) * uint64_t(h)))));
}

dbEvalValue dbEvalContext::rectCoord(const dbQueryNode* n) {
    const dbEvalValue r = eval(n->operand[0]);
    const dbEvalValue index = eval(n->operand[1]);
    // A rectangle has the four indexes 0 to 3. A loop variable used as the index ends its EXISTS
    // loop at 4.
    return realValue(r.rect[checkedIndex(n->operand[1], index, 4)]);
}

// ---------------------------------------------------------------------------
// Strings (and the length of arrays).

dbEvalValue dbEvalContext::length(const dbQueryNode* n) {
    dbEvalValue a = eval(n->operand[0]);
    const int64_t count = n->kind == qnArrayLength ? int64_t(a.size) : int64_t(a.size) - 1;
    release(a);
    return integerValue(count);
}

dbEvalValue dbEvalContext::charAt(const dbQueryNode* n) {
    dbEvalValue s = eval(n->operand[0]);
    const dbEvalValue index = eval(n->operand[1]);
    // The limit leaves out the terminator, so it cannot be read as a character. The byte is taken
    // while s is still held and comes back as 0 to 255. If the index ends a loop, s is released by
    // exists.
    const uint8_t c = s.ptr[checkedIndex(n->operand[1], index, s.size - 1)];
    release(s);
    return integerValue(c);
}

// The left operand occurs in the right one.
dbEvalValue dbEvalContext::inString(const dbQueryNode* n) {
    dbEvalValue a = eval(n->operand[0]);
    dbEvalValue b = eval(n->operand[1]);
    const size_t m = a.size - 1, len = b.size - 1;
    bool found;
    // The empty string occurs in every string. A pattern longer than the text is ruled out next,
    // before either search runs.
    if (m == 0) {
        found = true;
    } else if (m > len) {
        found = false;
    } else if (b.size < 513) {
        found = containsPlain(b.ptr, len, a.ptr, m);
    } else {
        // The skip search first fills a table of 256 shifts, which pays off only on longer texts;
        // up to 511 characters the plain search is used.
        found = containsSkip(b.ptr, len, a.ptr, m);
    }
    release(b);
    release(a);
    return booleanValue(found);
}

dbEvalValue dbEvalContext::like(const dbQueryNode* n) {
    dbEvalValue s = eval(n->operand[0]);
    dbEvalValue p = eval(n->operand[1]);
    int escape = -1;
    if (n->kind == qnLikeEscape) {
        dbEvalValue e = eval(n->operand[2]);
        // Only the first byte of the escape string counts. An empty one has size 1 and leaves
        // escape at -1, so no character escapes.
        if (e.size > 1) escape = e.ptr[0];
        release(e);
    }
    const bool matched =
        dbLikeMatch(reinterpret_cast<const char*>(s.ptr), reinterpret_cast<const char*>(p.ptr), escape);
    release(p);
    release(s);
    return booleanValue(matched);
}

dbEvalValue dbEvalContext::caseMapping(const dbQueryNode* n) {
    return caseMapped(eval(n->operand[0]), n->kind == qnUpper);
}

dbEvalValue dbEvalContext::toString(const dbQueryNode* n) {
    const dbEvalValue a = eval(n->operand[0]);
    char small[64];
    const int len = n->kind == qnIntToString
                        ? std::snprintf(small, sizeof small, "%lld", static_cast<long long>(a.intValue))
                        : std::snprintf(small, sizeof small, "%f", a.realValue);
    // snprintf returns the length the full text needs, without the terminator, even when it did
    // not fit. A length of 63 is the largest that still fits.
    if (len < int(sizeof small)) return temporaryString(small, size_t(len));
    // Only a real of very large magnitude needs more.
    std::string big(size_t(len) + 1, '\0');
    // An integer has at most 20 characters and never gets this far, so the value to format is
    // always the real. For 1e300 that is 301 digits, the point and 6 decimals, 308 characters.
    std::snprintf(big.data(), big.size(), "%f", a.realValue);
    return temporaryString(big.c_str(), size_t(len));
}

dbEvalValue dbEvalContext::concatenation(const dbQueryNode* n) {
    const dbEvalValue a = eval(n->operand[0]);
    const dbEvalValue b = eval(n->operand[1]);
    return concat(a, b);
}

// ---------------------------------------------------------------------------
// Arrays, references, EXISTS.

dbEvalValue dbEvalContext::element(const dbQueryNode* n) {
    const dbEvalValue array = eval(n->operand[0]);
    const dbEvalValue index = eval(n->operand[1]);
    const int64_t i = checkedIndex(n->operand[1], index, array.size);
    dbEvalValue v = array;  // keeps the array's storage: the element points into it
    v.type = etInteger;
    // aux is the width of an element, and the product is taken in 64 bits. The copied record
    // limits stay those of the whole record, so a field loaded through this element is still
    // checked.
    v.ptr = array.ptr + uint64_t(i) * n->aux;
    v.size = n->aux;
    return v;
}

dbEvalValue dbEvalContext::inArrayOf(const dbQueryNode* n) {
    dbEvalValue a = eval(n->operand[0]);
    dbEvalValue array = eval(n->operand[1]);
    const bool found = inArray(n->kind, a, array);
    release(array);
    release(a);
    return booleanValue(found);
}

dbEvalValue dbEvalContext::dereference(const dbQueryNode* n) {
    const dbEvalValue r = eval(n->operand[0]);
    // The value returned holds the pin or the copy of the record. A field load on top of it
    // releases that at once, unless its result points into the record. Oid 0 raises the null
    // reference error.
    return loadRecord(oid(r.intValue));
}

dbEvalValue dbEvalContext::existsLoop(const dbQueryNode* n) { return booleanValue(exists(n)); }

dbEvalValue dbEvalContext::unknownKind(const dbQueryNode* n) {
    raise(errQuerySyntax, "Unknown node kind in compiled query", n->kind);
}

// ---------------------------------------------------------------------------
// Dispatch. A handler is reached through this table and so is never inlined
// into eval: a level of a deep tree costs eval's frame and one small handler
// frame, and the handlers' locals never add up in one frame.

struct dbEvalContext::Dispatch {
    Handler at[256];

    // Starts with unknownKind everywhere and then fills in the families, so a kind without a
    // handler is reported as an error. The ranges rely on consecutive numbers in the enumeration:
    // a kind inserted inside a range gets the handler of that range.
    constexpr Dispatch() : at{} {
        using C = dbEvalContext;
        for (Handler& h : at) h = &C::unknownKind;
        // Leaves.
        set(qnBaseFieldBool, qnBaseFieldRawBinary, &C::fieldThroughBase);
        set(qnFieldBool, qnFieldRawBinary, &C::fieldOfTested);
        set(qnParamBool, qnParamRawBinary, &C::parameter);
        set(qnTrue, qnFalse, &C::literal);
        set(qnCurrent, qnLast, &C::recordOid);
        set(qnNull, qnStringConst, &C::literal);
        set(qnNoCondition, qnNoCondition, &C::literal);
        set(qnLoopVar, qnLoopVar, &C::loopIndex);
        // Logic.
        set(qnOr, qnAnd, &C::andOr);
        set(qnNot, qnIsNull, &C::isZero);
        // Integer arithmetic.
        set(qnNegInt, qnNegInt, &C::unary<dbIntOps>);
        set(qnAddInt, qnBitOr, &C::binary<dbIntOps>);
        set(qnBitNot, qnAbsInt, &C::unary<dbIntOps>);
        set(qnPowInt, qnPowInt, &C::binary<dbIntOps>);
        // Real arithmetic.
        set(qnNegReal, qnNegReal, &C::unary<dbRealOps>);
        set(qnAddReal, qnDivReal, &C::binary<dbRealOps>);
        set(qnAbsReal, qnAbsReal, &C::unary<dbRealOps>);
        set(qnPowReal, qnPowReal, &C::binary<dbRealOps>);
        set(qnPowRealInt, qnPowRealInt, &C::powerRealInt);
        set(qnIntToRef, qnRealToInt, &C::conversion);
        // Comparisons, per value type.
        set(qnEqInt, qnLeInt, &C::comparison<dbIntOps, qnEqInt>);
        set(qnBetweenInt, qnBetweenInt, &C::between<dbIntOps>);
        set(qnEqReal, qnLeReal, &C::comparison<dbRealOps, qnEqReal>);
        set(qnBetweenReal, qnBetweenReal, &C::between<dbRealOps>);
        set(qnEqString, qnLeString, &C::comparison<dbStringOps, qnEqString>);
        set(qnBetweenString, qnBetweenString, &C::between<dbStringOps>);
        set(qnEqRaw, qnLeRaw, &C::comparison<dbRawOps, qnEqRaw>);
        set(qnBetweenRaw, qnBetweenRaw, &C::between<dbRawOps>);
        set(qnEqBool, qnNeBool, &C::comparison<dbWordOps, qnEqBool>);
        set(qnEqRef, qnNeRef, &C::comparison<dbWordOps, qnEqRef>);
        // Rectangles.
        set(qnEqRect, qnLeRect, &C::rectRelation);
        set(qnOverlaps, qnOverlaps, &C::rectRelation);
        set(qnRectUnion, qnRectUnion, &C::rectUnion);
        set(qnArea, qnArea, &C::area);
        set(qnRectCoord, qnRectCoord, &C::rectCoord);
        // Strings.
        set(qnStringLength, qnStringLength, &C::length);
        set(qnCharAt, qnCharAt, &C::charAt);
        set(qnInString, qnInString, &C::inString);
        set(qnLike, qnLikeEscape, &C::like);
        set(qnUpper, qnLower, &C::caseMapping);
        set(qnIntToString, qnRealToString, &C::toString);
        set(qnConcat, qnConcat, &C::concatenation);
        // Arrays, references, EXISTS.
        set(qnArrayLength, qnArrayLength, &C::length);
        set(qnElement, qnElement, &C::element);
        set(qnInArrayBool, qnInArrayRectangle, &C::inArrayOf);
        set(qnDeref, qnDeref, &C::dereference);
        set(qnExists, qnExists, &C::existsLoop);
    }

    // Kinds first..last (inclusive) go to h.
    constexpr void set(int first, int last, Handler h) {
        // The table is built at compile time, so a range that runs past 255 does not compile.
        for (int k = first; k <= last; k++) at[k] = h;
    }
};

constexpr dbEvalContext::Dispatch dbEvalContext::dispatch_{};

// n must not be null. The handlers come back here for their operands, so the recursion is as deep
// as the tree.
dbEvalValue dbEvalContext::eval(const dbQueryNode* n) { return (this->*dispatch_.at[n->kind])(n); }

bool dbQueryEvaluator::test(dbDatabase& db, const dbQueryNode* condition, oid x, const dbTableDesc* table,
                            const void* argBase, oid* next) {
    dbEvalContext ctx(db, table, argBase);
    ctx.loadTested(x);
    // Read before the condition is looked at, so the caller gets the following oid also when the
    // record fails the test or there is no condition.
    if (next != nullptr) *next = dbGetU32(ctx.tested().ptr + dbRecordHeader::nextOffset);
    if (condition == nullptr || condition->kind == qnNoCondition) return true;
    dbEvalValue v = ctx.eval(condition);
    return v.intValue != 0;
}

bool dbQueryEvaluator::testRecord(dbDatabase& db, const dbQueryNode* condition, oid x, const uint8_t* record,
                                  const dbTableDesc* table, const void* argBase) {
    // Without a condition the record bytes are not touched at all. test differs here: it loads the
    // record even then.
    if (condition == nullptr || condition->kind == qnNoCondition) return true;
    dbEvalContext ctx(db, table, argBase);
    ctx.useTested(x, record);
    dbEvalValue v = ctx.eval(condition);
    return v.intValue != 0;
}

dbEvalValue dbQueryEvaluator::keyValue(dbDatabase& db, const dbQueryNode* expression, oid x,
                                       const dbTableDesc* table, const void* argBase) {
    dbEvalContext ctx(db, table, argBase);
    ctx.loadTested(x);
    dbEvalValue v = ctx.eval(expression);
    // Only the scalar parts are copied: a pointer in v could lead into a page or buffer that goes
    // with ctx on return. Strings are therefore fetched with keyString or keyText.
    dbEvalValue out;
    out.type = v.type == etBoolean ? uint8_t(etInteger) : v.type;
    out.intValue = v.intValue;
    out.realValue = v.realValue;
    return out;
}

size_t dbQueryEvaluator::keyString(dbDatabase& db, const dbQueryNode* expression, oid x,
                                   const dbTableDesc* table, char* buffer, size_t size, const void* argBase) {
    dbEvalContext ctx(db, table, argBase);
    ctx.loadTested(x);
    dbEvalValue v = ctx.eval(expression);
    const size_t length = v.size - 1;
    // Fills the buffer exactly: longer text is cut and shorter text padded with zeros. With a size
    // of 8, "abc" is followed by five zeros and returns 3, while "abcdefghij" stores 8 bytes
    // without a terminator and returns 10, which tells the caller that it was cut.
    const size_t n = std::min(size, length);
    std::memcpy(buffer, v.ptr, n);
    if (n < size) std::memset(buffer + n, 0, size - n);
    return length;
}

std::string dbQueryEvaluator::keyText(dbDatabase& db, const dbQueryNode* expression, oid x,
                                      const dbTableDesc* table, const void* argBase) {
    dbEvalContext ctx(db, table, argBase);
    ctx.loadTested(x);
    dbEvalValue v = ctx.eval(expression);
    // The characters are copied into the result before ctx is destroyed and the storage behind v
    // goes.
    return std::string(reinterpret_cast<const char*>(v.ptr), v.size - 1);
}
