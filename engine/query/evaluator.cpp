#include "engine/query/evaluator.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "engine/storage/errors.h"
#include "engine/storage/format.h"

namespace {

// Leaves the EXISTS loop of frame `frame`: its index ran past the end.
struct dbLoopExit {
    int frame;
};

int64_t getI64(const uint8_t* p) {
    uint64_t lo = dbGetU32(p), hi = dbGetU32(p + 4);
    return int64_t(lo | (hi << 32));
}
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

int64_t wrapMul(int64_t a, int64_t b) { return int64_t(uint64_t(a) * uint64_t(b)); }

// Repeated squaring; the exponent's magnitude is taken as unsigned, so the
// smallest 64-bit value is a valid (even) exponent.
int64_t powInt(int64_t base, uint64_t e) {
    int64_t r = 1;
    while (e != 0) {
        if (e & 1) r = wrapMul(r, base);
        base = wrapMul(base, base);
        e >>= 1;
    }
    return r;
}
double powRealInt(double base, uint64_t e) {
    double r = 1;
    while (e != 0) {
        if (e & 1) r *= base;
        base *= base;
        e >>= 1;
    }
    return r;
}

uint64_t magnitude(int64_t v) { return v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v); }

int64_t realToInt(double d) {
    // Out of range and NaN give the most negative value, as record conversion does.
    if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0)) return std::numeric_limits<int64_t>::min();
    return int64_t(d);
}

bool containsPlain(const uint8_t* hay, size_t n, const uint8_t* needle, size_t m) {
    for (size_t i = 0; i + m <= n; i++) {
        if (std::memcmp(hay + i, needle, m) == 0) return true;
    }
    return false;
}

// Horspool: shifts from the pattern's last character, comparison from its end.
bool containsSkip(const uint8_t* hay, size_t n, const uint8_t* needle, size_t m) {
    size_t shift[256];
    for (size_t& s : shift) s = m;
    for (size_t i = 0; i + 1 < m; i++) shift[needle[i]] = m - 1 - i;
    size_t pos = 0;
    while (pos + m <= n) {
        size_t j = m;
        while (j > 0 && hay[pos + j - 1] == needle[j - 1]) j--;
        if (j == 0) return true;
        pos += shift[hay[pos + m - 1]];
    }
    return false;
}

int compareStrings(const dbEvalValue& a, const dbEvalValue& b) {
    return std::strcmp(reinterpret_cast<const char*>(a.ptr), reinterpret_cast<const char*>(b.ptr));
}

bool rectContains(const int32_t* a, const int32_t* b) {
    return a[0] <= b[0] && a[1] <= b[1] && b[2] <= a[2] && b[3] <= a[3];
}
bool rectEqual(const int32_t* a, const int32_t* b) { return std::memcmp(a, b, 16) == 0; }

}  // namespace

bool dbLikeMatch(const char* str, const char* pat, int escape) {
    const auto* s = reinterpret_cast<const unsigned char*>(str);
    const auto* p = reinterpret_cast<const unsigned char*>(pat);
    const unsigned char* retryString = nullptr;
    const unsigned char* retryPattern = nullptr;
    for (;;) {
        if (*p == '%') {
            p++;
            retryString = s;
            retryPattern = p;
            continue;
        }
        if (*s == 0) return *p == 0;
        bool matched;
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
        s = ++retryString;
    }
}

// One evaluation: the record being tested, the held list, the scratch area
// and the EXISTS loop frames.
class dbEvalContext {
public:
    dbEvalContext(dbDatabase& db, const dbTableDesc* table, const void* argBase)
        : db_(db), table_(table), argBase_(static_cast<const uint8_t*>(argBase)) {}
    ~dbEvalContext() { releaseTo(0); }
    dbEvalContext(const dbEvalContext&) = delete;
    dbEvalContext& operator=(const dbEvalContext&) = delete;

    // Loads x as the record being tested.
    void loadTested(oid x) {
        current_ = x;
        record_ = loadRecord(x);
    }
    // Takes bytes the caller holds as the record being tested.
    void useTested(oid x, const uint8_t* record) {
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
    dbEvalValue evalThroughBase(const dbQueryNode* n);
    dbEvalValue evalInArray(const dbQueryNode* n);
    dbEvalValue evalInString(const dbQueryNode* n);
    dbEvalValue evalRectRelation(const dbQueryNode* n);
    dbEvalValue evalArea(const dbQueryNode* n);
    dbEvalValue evalLength(const dbQueryNode* n);
    dbEvalValue evalElement(const dbQueryNode* n);
    dbEvalValue evalCharAt(const dbQueryNode* n);
    dbEvalValue evalRectCoord(const dbQueryNode* n);
    dbEvalValue evalAndOr(const dbQueryNode* n);
    dbEvalValue evalNot(const dbQueryNode* n);
    dbEvalValue evalIsNull(const dbQueryNode* n);
    dbEvalValue evalIntUnary(const dbQueryNode* n);
    dbEvalValue evalIntArithmetic(const dbQueryNode* n);
    dbEvalValue evalIntCompare(const dbQueryNode* n);
    dbEvalValue evalBetweenInt(const dbQueryNode* n);
    dbEvalValue evalRawCompare(const dbQueryNode* n);
    dbEvalValue evalBetweenRaw(const dbQueryNode* n);
    dbEvalValue evalRealUnary(const dbQueryNode* n);
    dbEvalValue evalRealArithmetic(const dbQueryNode* n);
    dbEvalValue evalPowRealInt(const dbQueryNode* n);
    dbEvalValue evalRectUnion(const dbQueryNode* n);
    dbEvalValue evalRealCompare(const dbQueryNode* n);
    dbEvalValue evalBetweenReal(const dbQueryNode* n);
    dbEvalValue evalEqualWords(const dbQueryNode* n);
    dbEvalValue evalStringCompare(const dbQueryNode* n);
    dbEvalValue evalBetweenString(const dbQueryNode* n);
    // operand 0 between operands 1 and 2 (inclusive) for values that may hold
    // scratch space or pins until released; order(x, y) is <0, 0 or >0.
    template <class Order>
    dbEvalValue evalBetweenHeld(const dbQueryNode* n, Order order);
    dbEvalValue evalLike(const dbQueryNode* n);
    dbEvalValue evalCaseMapping(const dbQueryNode* n);
    dbEvalValue evalIntToRef(const dbQueryNode* n);
    dbEvalValue evalIntToReal(const dbQueryNode* n);
    dbEvalValue evalRealToInt(const dbQueryNode* n);
    dbEvalValue evalToString(const dbQueryNode* n);
    dbEvalValue evalConcat(const dbQueryNode* n);
    dbEvalValue evalDeref(const dbQueryNode* n);
    dbEvalValue evalExists(const dbQueryNode* n);
    void release(dbEvalValue& v);

private:
    struct Held {
        uint8_t kind;  // svHeap or svPinned
        uint32_t id;
        uint8_t* address;
    };
    struct LoopFrame {
        int64_t index = 0;
        uint32_t scratchMark = 0;
        size_t heldMark = 0;
        bool reached = false;
    };

    // Held list (a stack; values are usually released from its top).
    uint32_t hold(uint8_t kind, uint8_t* address) {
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
    void freeHeld(const Held& h) {
        if (h.kind == svHeap) {
            delete[] h.address;
        } else {
            db_.pool().unpin(h.address);
        }
    }
    void dropHeld(uint32_t id) {
        for (size_t i = heldCount_; i-- > 0;) {
            if (heldAt(i).id != id) continue;
            freeHeld(heldAt(i));
            for (size_t j = i; j + 1 < heldCount_; j++) heldAt(j) = heldAt(j + 1);
            heldCount_--;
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
        const uint32_t start = (scratchUsed_ + 7) & ~uint32_t(7);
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
        releaseTo(0);
        db_.reportError(code, message, argument);
        throw dbException(code, message != nullptr ? message : "query evaluation error");
    }
    [[noreturn]] void damaged() {
        const char* name = table_ != nullptr ? table_->name : "?";
        std::string text = std::string("Stored record of table ") + name + " is damaged";
        releaseTo(0);
        db_.reportDamage(text);
    }

    dbEvalValue loadRecord(oid x);
    dbEvalValue loadField(int t, const dbFieldDesc* field, const dbEvalValue& base, uint32_t offset);
    dbEvalValue callField(int t, const dbFieldDesc* field, const dbEvalValue& base);
    dbEvalValue param(const dbQueryNode* n);
    const uint8_t* paramAddress(const dbQueryNode* n) const {
        const auto* p = static_cast<const uint8_t*>(n->paramAddress);
        return argBase_ != nullptr ? argBase_ + reinterpret_cast<uintptr_t>(p) : p;
    }
    int64_t checkedIndex(const dbQueryNode* indexNode, const dbEvalValue& index, uint64_t limit);
    dbEvalValue temporaryString(const char* chars, size_t length);
    dbEvalValue caseMapped(dbEvalValue s, bool upper);
    dbEvalValue concat(dbEvalValue a, dbEvalValue b);
    bool inArray(int kind, const dbEvalValue& left, const dbEvalValue& array);
    bool exists(const dbQueryNode* n);
    bool rawCompare(const dbQueryNode* n, int& result);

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
    alignas(8) uint8_t scratch_[dbQueryEvaluator::scratchSize];
};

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
    const uint32_t pos = entry & ~uint32_t(oiFlagsMask);
    // A free or page object, or no position at all, is no record: the
    // reference dangles (its record was removed).
    if ((entry & (oiFree | oiPageObject)) != 0 || pos == 0) raise(errNullReference, nullptr, x);
    dbEvalValue v;
    v.type = etReference;
    v.intValue = x;
    const uint32_t offset = pos & dbPageMask;
    uint32_t pagePos = pos - offset;
    uint8_t* page = db_.pool().find(pagePos);
    const uint32_t size = dbGetU32(page + offset);
    if (size < dbRecordHeader::size) {
        db_.pool().unpin(page);
        damaged();
    }
    if (offset + size <= dbPageSize) {
        v.storage = svPinned;
        v.handle = hold(svPinned, page);
        v.ptr = page + offset;
    } else {
        // Crosses a page: copied page by page, each page pinned only while copied.
        uint8_t* copy;
        try {
            copy = allocate(size, v);
        } catch (...) {
            db_.pool().unpin(page);
            throw;
        }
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
    v.recordStart = v.ptr;
    v.recordEnd = v.ptr + size;
    return v;
}

// t: field-load code 0..20 (the kind through a base, or kind - 21 directly).
dbEvalValue dbEvalContext::loadField(int t, const dbFieldDesc* field, const dbEvalValue& base, uint32_t offset) {
    static constexpr uint8_t widths[21] = {1, 1, 2, 4, 8, 4, 8, 8, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0};
    uint32_t width = widths[t];
    if (t == 20) width = field != nullptr ? field->storedSize : 0;
    const uint8_t* p = base.ptr + offset;
    const bool checked = base.recordEnd != nullptr;
    if (checked && (p < base.recordStart || uint64_t(base.recordEnd - p) < width)) damaged();
    dbEvalValue v;
    switch (t) {
        case 0:
            v.type = etBoolean;
            v.intValue = *p != 0;
            break;
        case 1:
            v.intValue = int8_t(*p);
            break;
        case 2:
            v.intValue = int16_t(uint16_t(p[0] | (p[1] << 8)));
            break;
        case 3:
            v.intValue = int32_t(dbGetU32(p));
            break;
        case 4:
            v.intValue = getI64(p);
            break;
        case 5:
            v.type = etReal;
            v.realValue = getReal4(p);
            break;
        case 6:
            v.type = etReal;
            v.realValue = getReal8(p);
            break;
        case 8:
            v.type = etReference;
            v.intValue = dbGetU32(p);
            break;
        case 7:
        case 9: {
            // Size (or count) and offset words; offsets are relative to the
            // record or element that holds the field.
            const uint32_t count = dbGetU32(p);
            const uint8_t* data = base.ptr + dbGetU32(p + 4);
            if (t == 7) {
                v.type = etString;
                v.size = count;
                v.ptr = data;
                if (checked && (count == 0 || data < base.recordStart || uint64_t(base.recordEnd - data) < count ||
                                data[count - 1] != 0)) {
                    damaged();
                }
                if (!checked && count == 0) {
                    v.ptr = reinterpret_cast<const uint8_t*>("");
                    v.size = 1;
                }
            } else {
                v.type = etArray;
                v.size = count;
                v.ptr = data;
                v.elementSize = field != nullptr && field->members != nullptr ? field->members->storedSize : 4;
                if (checked && count != 0 &&
                    (data < base.recordStart ||
                     uint64_t(base.recordEnd - data) < uint64_t(count) * v.elementSize)) {
                    damaged();
                }
            }
            v.recordStart = base.recordStart;
            v.recordEnd = base.recordEnd;
            break;
        }
        case 19:
            v.type = etRectangle;
            for (int i = 0; i < 4; i++) v.rect[i] = int32_t(dbGetU32(p + 4 * i));
            break;
        case 20:
            v.type = etRawBinary;
            v.ptr = p;
            v.size = width;
            break;
        default:
            return callField(t, field, base);
    }
    return v;
}

dbEvalValue dbEvalContext::callField(int t, const dbFieldDesc* field, const dbEvalValue& base) {
    if (field == nullptr || field->valueMethod == nullptr) damaged();
    auto method = reinterpret_cast<dbFieldMethod>(field->valueMethod);
    alignas(8) uint8_t result[16] = {};
    method(base.ptr, result);
    dbEvalValue v;
    switch (t - 10) {
        case 0:
            v.type = etBoolean;
            v.intValue = result[0] != 0;
            break;
        case 1:
            v.intValue = int8_t(result[0]);
            break;
        case 2: {
            int16_t x;
            std::memcpy(&x, result, 2);
            v.intValue = x;
            break;
        }
        case 3: {
            int32_t x;
            std::memcpy(&x, result, 4);
            v.intValue = x;
            break;
        }
        case 4:
            std::memcpy(&v.intValue, result, 8);
            break;
        case 5: {
            float f;
            std::memcpy(&f, result, 4);
            v.type = etReal;
            v.realValue = f;
            break;
        }
        case 6:
            v.type = etReal;
            std::memcpy(&v.realValue, result, 8);
            break;
        case 7: {
            char* s;
            std::memcpy(&s, result, sizeof s);
            v.type = etString;
            if (s == nullptr) {
                v.ptr = reinterpret_cast<const uint8_t*>("");
                v.size = 1;
            } else {
                v.storage = svHeap;
                v.handle = hold(svHeap, reinterpret_cast<uint8_t*>(s));
                v.ptr = reinterpret_cast<const uint8_t*>(s);
                v.size = uint32_t(std::strlen(s) + 1);
            }
            break;
        }
        default: {
            uint32_t r;
            std::memcpy(&r, result, 4);
            v.type = etReference;
            v.intValue = r;
            break;
        }
    }
    return v;
}

dbEvalValue dbEvalContext::param(const dbQueryNode* n) {
    const uint8_t* p = paramAddress(n);
    dbEvalValue v;
    switch (n->kind) {
        case qnParamBool:
            v.type = etBoolean;
            v.intValue = *p != 0;
            break;
        case qnParamInt1:
            v.intValue = *reinterpret_cast<const int8_t*>(p);
            break;
        case qnParamInt2: {
            int16_t x;
            std::memcpy(&x, p, 2);
            v.intValue = x;
            break;
        }
        case qnParamInt4: {
            int32_t x;
            std::memcpy(&x, p, 4);
            v.intValue = x;
            break;
        }
        case qnParamInt8:
            std::memcpy(&v.intValue, p, 8);
            break;
        case qnParamReal4: {
            float f;
            std::memcpy(&f, p, 4);
            v.type = etReal;
            v.realValue = f;
            break;
        }
        case qnParamReal8:
            v.type = etReal;
            std::memcpy(&v.realValue, p, 8);
            break;
        case qnParamString:
        case qnParamStringPtr: {
            const char* s = reinterpret_cast<const char*>(p);
            if (n->kind == qnParamStringPtr) std::memcpy(&s, p, sizeof s);
            if (s == nullptr) s = "";
            v.type = etString;
            v.ptr = reinterpret_cast<const uint8_t*>(s);
            v.size = uint32_t(std::strlen(s) + 1);
            break;
        }
        case qnParamReference: {
            uint32_t x;
            std::memcpy(&x, p, 4);
            v.type = etReference;
            v.intValue = x;
            break;
        }
        case qnParamRectangle:
            v.type = etRectangle;
            std::memcpy(v.rect, p, 16);
            break;
        case qnParamRefArray:
        case qnParamRefArrayPtr: {
            const dbArrayBase* a = reinterpret_cast<const dbArrayBase*>(p);
            if (n->kind == qnParamRefArrayPtr) std::memcpy(&a, p, sizeof a);
            v.type = etArray;
            v.elementSize = 4;
            if (a != nullptr) {
                v.size = a->count;
                v.ptr = static_cast<const uint8_t*>(a->items);
            }
            if (v.ptr == nullptr) v.size = 0;
            break;
        }
        default:  // qnParamRawBinary
            v.type = etRawBinary;
            v.ptr = p;
            break;
    }
    return v;
}

int64_t dbEvalContext::checkedIndex(const dbQueryNode* indexNode, const dbEvalValue& index, uint64_t limit) {
    if (uint64_t(index.intValue) < limit) return index.intValue;
    if (indexNode->kind == qnLoopVar) throw dbLoopExit{int(indexNode->aux)};
    raise(errIndexRange, nullptr, index.intValue);
}

dbEvalValue dbEvalContext::temporaryString(const char* chars, size_t length) {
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
    if (s.storage == svBorrowed || s.storage == svPinned) {
        dbEvalValue copy = temporaryString(reinterpret_cast<const char*>(s.ptr), s.size - 1);
        // s (borrowed) needs no release; a pinned string does not occur.
        s = copy;
    }
    auto* p = const_cast<uint8_t*>(s.ptr);
    for (uint32_t i = 0; i + 1 < s.size; i++) {
        const uint8_t c = p[i];
        if (upper && c >= 'a' && c <= 'z') p[i] = uint8_t(c - 'a' + 'A');
        if (!upper && c >= 'A' && c <= 'Z') p[i] = uint8_t(c - 'A' + 'a');
    }
    return s;
}

dbEvalValue dbEvalContext::concat(dbEvalValue a, dbEvalValue b) {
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
    if (a.storage != svScratch) release(a);
    if (b.storage != svScratch) release(b);
    if (lowest != UINT32_MAX) {
        if (r.storage == svScratch) {
            const uint32_t start = (lowest + 7) & ~uint32_t(7);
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
                if (getReal4(e) == float(left.realValue)) return true;
                break;
            case qnInArrayReal8:
                if (getReal8(e) == left.realValue) return true;
                break;
            case qnInArrayString: {
                dbEvalValue base;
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
    LoopFrame& f = frames_[k];
    const LoopFrame saved = f;  // an enclosing use of the same frame (none in compiled trees)
    f.index = 0;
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
            if (exit.frame != k) throw;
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

bool dbEvalContext::rawCompare(const dbQueryNode* n, int& result) {
    dbEvalValue a = eval(n->operand[0]);
    dbEvalValue b = eval(n->operand[1]);
    dbKeyCompare cmp = n->compare != nullptr ? n->compare : dbCompareBytes;
    result = cmp(a.ptr, b.ptr, n->aux);
    release(b);
    release(a);
    return true;
}

dbEvalValue dbEvalContext::evalThroughBase(const dbQueryNode* n) {
    dbEvalValue base = eval(n->operand[0]);
    dbEvalValue v = loadField(n->kind, n->field, base, n->aux);
    // String, array and raw values point into the base, which stays held.
    if (v.type != etString && v.type != etArray && v.type != etRawBinary) release(base);
    return v;
}

// Each operator group has its own function, so that the frame of the
// recursive eval stays small and deep trees fit the stack.
dbEvalValue dbEvalContext::evalInArray(const dbQueryNode* n) {
    [[maybe_unused]] const int kind = n->kind;
    dbEvalValue v;
    v.type = etBoolean;
    switch (kind) {
        case qnInArrayBool:
        case qnInArrayInt1:
        case qnInArrayInt2:
        case qnInArrayInt4:
        case qnInArrayInt8:
        case qnInArrayReal4:
        case qnInArrayReal8:
        case qnInArrayString:
        case qnInArrayReference:
        case qnInArrayRectangle: {
            dbEvalValue a = eval(n->operand[0]);
            dbEvalValue arr = eval(n->operand[1]);
            v.intValue = inArray(kind, a, arr);
            release(arr);
            release(a);
            return v;
        }
        default:
            break;
    }
    return v;
}

dbEvalValue dbEvalContext::evalInString(const dbQueryNode* n) {
    [[maybe_unused]] const int kind = n->kind;
    dbEvalValue v;
    v.type = etBoolean;
    switch (kind) {
        case qnInString: {
            dbEvalValue a = eval(n->operand[0]);
            dbEvalValue b = eval(n->operand[1]);
            const size_t m = a.size - 1, len = b.size - 1;
            if (m == 0) {
                v.intValue = 1;
            } else if (m > len) {
                v.intValue = 0;
            } else if (b.size < 513) {
                v.intValue = containsPlain(b.ptr, len, a.ptr, m);
            } else {
                v.intValue = containsSkip(b.ptr, len, a.ptr, m);
            }
            release(b);
            release(a);
            return v;
        }
        default:
            break;
    }
    return v;
}

dbEvalValue dbEvalContext::evalRectRelation(const dbQueryNode* n) {
    [[maybe_unused]] const int kind = n->kind;
    dbEvalValue v;
    v.type = etBoolean;
    switch (kind) {
        case qnOverlaps:
        case qnEqRect:
        case qnNeRect:
        case qnGtRect:
        case qnGeRect:
        case qnLtRect:
        case qnLeRect: {
            dbEvalValue a = eval(n->operand[0]);
            dbEvalValue b = eval(n->operand[1]);
            const int32_t* x = a.rect;
            const int32_t* y = b.rect;
            switch (kind) {
                case qnOverlaps:
                    v.intValue = x[0] <= y[2] && y[0] <= x[2] && x[1] <= y[3] && y[1] <= x[3];
                    break;
                case qnEqRect:
                    v.intValue = rectEqual(x, y);
                    break;
                case qnNeRect:
                    v.intValue = !rectEqual(x, y);
                    break;
                case qnGeRect:
                    v.intValue = rectContains(x, y);
                    break;
                case qnGtRect:
                    v.intValue = rectContains(x, y) && !rectEqual(x, y);
                    break;
                case qnLeRect:
                    v.intValue = rectContains(y, x);
                    break;
                default:
                    v.intValue = rectContains(y, x) && !rectEqual(x, y);
                    break;
            }
            return v;
        }
        default:
            break;
    }
    return v;
}

dbEvalValue dbEvalContext::evalArea(const dbQueryNode* n) {
    [[maybe_unused]] const int kind = n->kind;
    dbEvalValue v;
    v.type = etBoolean;
    switch (kind) {
        case qnArea: {
            dbEvalValue a = eval(n->operand[0]);
            const int64_t w = int64_t(a.rect[2]) - a.rect[0], h = int64_t(a.rect[3]) - a.rect[1];
            v.type = etReal;
            v.realValue = double(int32_t(uint32_t(uint64_t(w) * uint64_t(h))));
            return v;
        }
        default:
            break;
    }
    return v;
}

dbEvalValue dbEvalContext::evalLength(const dbQueryNode* n) {
    [[maybe_unused]] const int kind = n->kind;
    dbEvalValue v;
    v.type = etBoolean;
    switch (kind) {
        case qnArrayLength:
        case qnStringLength: {
            dbEvalValue a = eval(n->operand[0]);
            v.type = etInteger;
            v.intValue = kind == qnArrayLength ? int64_t(a.size) : int64_t(a.size) - 1;
            release(a);
            return v;
        }
        default:
            break;
    }
    return v;
}

dbEvalValue dbEvalContext::evalElement(const dbQueryNode* n) {
    [[maybe_unused]] const int kind = n->kind;
    dbEvalValue v;
    v.type = etBoolean;
    switch (kind) {
        case qnElement: {
            dbEvalValue arr = eval(n->operand[0]);
            dbEvalValue idx = eval(n->operand[1]);
            const int64_t i = checkedIndex(n->operand[1], idx, arr.size);
            v = arr;  // keeps the array's storage: the element points into it
            v.type = etInteger;
            v.ptr = arr.ptr + uint64_t(i) * n->aux;
            v.size = n->aux;
            return v;
        }
        default:
            break;
    }
    return v;
}

dbEvalValue dbEvalContext::evalCharAt(const dbQueryNode* n) {
    [[maybe_unused]] const int kind = n->kind;
    dbEvalValue v;
    v.type = etBoolean;
    switch (kind) {
        case qnCharAt: {
            dbEvalValue s = eval(n->operand[0]);
            dbEvalValue idx = eval(n->operand[1]);
            const int64_t i = checkedIndex(n->operand[1], idx, s.size - 1);
            v.type = etInteger;
            v.intValue = s.ptr[i];
            release(s);
            return v;
        }
        default:
            break;
    }
    return v;
}

dbEvalValue dbEvalContext::evalRectCoord(const dbQueryNode* n) {
    [[maybe_unused]] const int kind = n->kind;
    dbEvalValue v;
    v.type = etBoolean;
    switch (kind) {
        case qnRectCoord: {
            dbEvalValue r = eval(n->operand[0]);
            dbEvalValue idx = eval(n->operand[1]);
            const int64_t i = checkedIndex(n->operand[1], idx, 4);
            v.type = etReal;
            v.realValue = r.rect[i];
            return v;
        }
        default:
            break;
    }
    return v;
}

dbEvalValue dbEvalContext::evalAndOr(const dbQueryNode* n) {
    [[maybe_unused]] const int kind = n->kind;
    dbEvalValue v;
    v.type = etBoolean;
    switch (kind) {
        case qnOr:
        case qnAnd: {
            dbEvalValue a = eval(n->operand[0]);
            const bool left = a.intValue != 0;
            if (left == (kind == qnOr)) {
                v.intValue = left;
                return v;
            }
            dbEvalValue b = eval(n->operand[1]);
            v.intValue = b.intValue != 0;
            return v;
        }
        default:
            break;
    }
    return v;
}

dbEvalValue dbEvalContext::evalNot(const dbQueryNode* n) {
    [[maybe_unused]] const int kind = n->kind;
    dbEvalValue v;
    v.type = etBoolean;
    switch (kind) {
        case qnNot: {
            dbEvalValue a = eval(n->operand[0]);
            v.intValue = a.intValue == 0;
            return v;
        }
        default:
            break;
    }
    return v;
}

dbEvalValue dbEvalContext::evalIsNull(const dbQueryNode* n) {
    [[maybe_unused]] const int kind = n->kind;
    dbEvalValue v;
    v.type = etBoolean;
    switch (kind) {
        case qnIsNull: {
            dbEvalValue a = eval(n->operand[0]);
            v.intValue = a.intValue == 0;
            return v;
        }
        default:
            break;
    }
    return v;
}

dbEvalValue dbEvalContext::evalIntUnary(const dbQueryNode* n) {
    [[maybe_unused]] const int kind = n->kind;
    dbEvalValue v;
    v.type = etBoolean;
    switch (kind) {
        case qnNegInt:
        case qnBitNot:
        case qnAbsInt: {
            dbEvalValue a = eval(n->operand[0]);
            v.type = etInteger;
            const uint64_t x = uint64_t(a.intValue);
            v.intValue = kind == qnBitNot ? int64_t(~x)
                         : kind == qnNegInt || a.intValue < 0 ? int64_t(uint64_t(0) - x)
                                                              : a.intValue;
            return v;
        }
        default:
            break;
    }
    return v;
}

dbEvalValue dbEvalContext::evalIntArithmetic(const dbQueryNode* n) {
    [[maybe_unused]] const int kind = n->kind;
    dbEvalValue v;
    v.type = etBoolean;
    switch (kind) {
        case qnAddInt:
        case qnSubInt:
        case qnMulInt:
        case qnDivInt:
        case qnBitAnd:
        case qnBitOr:
        case qnPowInt: {
            dbEvalValue a = eval(n->operand[0]);
            dbEvalValue b = eval(n->operand[1]);
            const int64_t x = a.intValue, y = b.intValue;
            v.type = etInteger;
            switch (kind) {
                case qnAddInt:
                    v.intValue = int64_t(uint64_t(x) + uint64_t(y));
                    break;
                case qnSubInt:
                    v.intValue = int64_t(uint64_t(x) - uint64_t(y));
                    break;
                case qnMulInt:
                    v.intValue = wrapMul(x, y);
                    break;
                case qnDivInt:
                    if (y == 0) raise(errArithmetic, "Division by zero", 0);
                    // The one quotient that does not fit wraps like the other operations.
                    v.intValue = y == -1 ? int64_t(uint64_t(0) - uint64_t(x)) : x / y;
                    break;
                case qnBitAnd:
                    v.intValue = x & y;
                    break;
                case qnBitOr:
                    v.intValue = x | y;
                    break;
                default: {
                    int64_t base = x;
                    if (y < 0) {
                        if (x == 0) raise(errArithmetic, "Raise zero to negative power", 0);
                        base = 1 / x;
                    }
                    v.intValue = powInt(base, magnitude(y));
                    break;
                }
            }
            return v;
        }
        default:
            break;
    }
    return v;
}

dbEvalValue dbEvalContext::evalIntCompare(const dbQueryNode* n) {
    [[maybe_unused]] const int kind = n->kind;
    dbEvalValue v;
    v.type = etBoolean;
    switch (kind) {
        case qnEqInt:
        case qnNeInt:
        case qnGtInt:
        case qnGeInt:
        case qnLtInt:
        case qnLeInt: {
            dbEvalValue a = eval(n->operand[0]);
            dbEvalValue b = eval(n->operand[1]);
            const int64_t x = a.intValue, y = b.intValue;
            const bool r[6] = {x == y, x != y, x > y, x >= y, x < y, x <= y};
            v.intValue = r[kind - qnEqInt];
            return v;
        }
        default:
            break;
    }
    return v;
}

dbEvalValue dbEvalContext::evalBetweenInt(const dbQueryNode* n) {
    [[maybe_unused]] const int kind = n->kind;
    dbEvalValue v;
    v.type = etBoolean;
    switch (kind) {
        case qnBetweenInt: {
            dbEvalValue a = eval(n->operand[0]);
            dbEvalValue lo = eval(n->operand[1]);
            if (a.intValue < lo.intValue) return v;
            dbEvalValue hi = eval(n->operand[2]);
            v.intValue = a.intValue <= hi.intValue;
            return v;
        }
        default:
            break;
    }
    return v;
}

dbEvalValue dbEvalContext::evalRawCompare(const dbQueryNode* n) {
    [[maybe_unused]] const int kind = n->kind;
    dbEvalValue v;
    v.type = etBoolean;
    switch (kind) {
        case qnEqRaw:
        case qnNeRaw:
        case qnGtRaw:
        case qnGeRaw:
        case qnLtRaw:
        case qnLeRaw: {
            int c;
            rawCompare(n, c);
            const bool r[6] = {c == 0, c != 0, c > 0, c >= 0, c < 0, c <= 0};
            v.intValue = r[kind - qnEqRaw];
            return v;
        }
        default:
            break;
    }
    return v;
}

template <class Order>
dbEvalValue dbEvalContext::evalBetweenHeld(const dbQueryNode* n, Order order) {
    dbEvalValue v;
    v.type = etBoolean;
    dbEvalValue a = eval(n->operand[0]);
    dbEvalValue lo = eval(n->operand[1]);
    if (order(a, lo) >= 0) {
        dbEvalValue hi = eval(n->operand[2]);
        v.intValue = order(a, hi) <= 0;
        release(hi);
    }
    release(lo);
    release(a);
    return v;
}

dbEvalValue dbEvalContext::evalBetweenRaw(const dbQueryNode* n) {
    const dbKeyCompare cmp = n->compare != nullptr ? n->compare : dbCompareBytes;
    return evalBetweenHeld(n, [&](const dbEvalValue& x, const dbEvalValue& y) { return cmp(x.ptr, y.ptr, n->aux); });
}

dbEvalValue dbEvalContext::evalRealUnary(const dbQueryNode* n) {
    [[maybe_unused]] const int kind = n->kind;
    dbEvalValue v;
    v.type = etBoolean;
    switch (kind) {
        case qnNegReal:
        case qnAbsReal: {
            dbEvalValue a = eval(n->operand[0]);
            v.type = etReal;
            v.realValue = kind == qnNegReal ? -a.realValue : std::fabs(a.realValue);
            return v;
        }
        default:
            break;
    }
    return v;
}

dbEvalValue dbEvalContext::evalRealArithmetic(const dbQueryNode* n) {
    [[maybe_unused]] const int kind = n->kind;
    dbEvalValue v;
    v.type = etBoolean;
    switch (kind) {
        case qnAddReal:
        case qnSubReal:
        case qnMulReal:
        case qnDivReal:
        case qnPowReal: {
            dbEvalValue a = eval(n->operand[0]);
            dbEvalValue b = eval(n->operand[1]);
            const double x = a.realValue, y = b.realValue;
            v.type = etReal;
            switch (kind) {
                case qnAddReal:
                    v.realValue = x + y;
                    break;
                case qnSubReal:
                    v.realValue = x - y;
                    break;
                case qnMulReal:
                    v.realValue = x * y;
                    break;
                case qnDivReal:
                    if (y == 0.0) raise(errArithmetic, "Division by zero", 0);
                    v.realValue = x / y;
                    break;
                default:
                    if (x < 0) raise(errArithmetic, "Power operator returns complex result", 0);
                    if (x == 0 && y < 0) raise(errArithmetic, "Raise zero to negative power", 0);
                    v.realValue = std::pow(x, y);
                    break;
            }
            return v;
        }
        default:
            break;
    }
    return v;
}

dbEvalValue dbEvalContext::evalPowRealInt(const dbQueryNode* n) {
    [[maybe_unused]] const int kind = n->kind;
    dbEvalValue v;
    v.type = etBoolean;
    switch (kind) {
        case qnPowRealInt: {
            dbEvalValue a = eval(n->operand[0]);
            dbEvalValue b = eval(n->operand[1]);
            double base = a.realValue;
            if (b.intValue < 0) {
                if (base == 0) raise(errArithmetic, "Raise zero to negative power", 0);
                base = 1 / base;
            }
            v.type = etReal;
            v.realValue = powRealInt(base, magnitude(b.intValue));
            return v;
        }
        default:
            break;
    }
    return v;
}

dbEvalValue dbEvalContext::evalRectUnion(const dbQueryNode* n) {
    [[maybe_unused]] const int kind = n->kind;
    dbEvalValue v;
    v.type = etBoolean;
    switch (kind) {
        case qnRectUnion: {
            dbEvalValue a = eval(n->operand[0]);
            dbEvalValue b = eval(n->operand[1]);
            v.type = etRectangle;
            v.rect[0] = std::min(a.rect[0], b.rect[0]);
            v.rect[1] = std::min(a.rect[1], b.rect[1]);
            v.rect[2] = std::max(a.rect[2], b.rect[2]);
            v.rect[3] = std::max(a.rect[3], b.rect[3]);
            return v;
        }
        default:
            break;
    }
    return v;
}

dbEvalValue dbEvalContext::evalRealCompare(const dbQueryNode* n) {
    [[maybe_unused]] const int kind = n->kind;
    dbEvalValue v;
    v.type = etBoolean;
    switch (kind) {
        case qnEqReal:
        case qnNeReal:
        case qnGtReal:
        case qnGeReal:
        case qnLtReal:
        case qnLeReal: {
            dbEvalValue a = eval(n->operand[0]);
            dbEvalValue b = eval(n->operand[1]);
            const double x = a.realValue, y = b.realValue;
            const bool r[6] = {x == y, x != y, x > y, x >= y, x < y, x <= y};
            v.intValue = r[kind - qnEqReal];
            return v;
        }
        default:
            break;
    }
    return v;
}

dbEvalValue dbEvalContext::evalBetweenReal(const dbQueryNode* n) {
    [[maybe_unused]] const int kind = n->kind;
    dbEvalValue v;
    v.type = etBoolean;
    switch (kind) {
        case qnBetweenReal: {
            dbEvalValue a = eval(n->operand[0]);
            dbEvalValue lo = eval(n->operand[1]);
            if (a.realValue < lo.realValue) return v;
            dbEvalValue hi = eval(n->operand[2]);
            v.intValue = a.realValue <= hi.realValue;
            return v;
        }
        default:
            break;
    }
    return v;
}

dbEvalValue dbEvalContext::evalEqualWords(const dbQueryNode* n) {
    [[maybe_unused]] const int kind = n->kind;
    dbEvalValue v;
    v.type = etBoolean;
    switch (kind) {
        case qnEqBool:
        case qnNeBool:
        case qnEqRef:
        case qnNeRef: {
            dbEvalValue a = eval(n->operand[0]);
            dbEvalValue b = eval(n->operand[1]);
            const bool eq = uint32_t(a.intValue) == uint32_t(b.intValue);
            v.intValue = (kind == qnEqBool || kind == qnEqRef) ? eq : !eq;
            return v;
        }
        default:
            break;
    }
    return v;
}

dbEvalValue dbEvalContext::evalStringCompare(const dbQueryNode* n) {
    [[maybe_unused]] const int kind = n->kind;
    dbEvalValue v;
    v.type = etBoolean;
    switch (kind) {
        case qnEqString:
        case qnNeString:
        case qnGtString:
        case qnGeString:
        case qnLtString:
        case qnLeString: {
            dbEvalValue a = eval(n->operand[0]);
            dbEvalValue b = eval(n->operand[1]);
            const int c = compareStrings(a, b);
            const bool r[6] = {c == 0, c != 0, c > 0, c >= 0, c < 0, c <= 0};
            v.intValue = r[kind - qnEqString];
            release(b);
            release(a);
            return v;
        }
        default:
            break;
    }
    return v;
}

dbEvalValue dbEvalContext::evalBetweenString(const dbQueryNode* n) { return evalBetweenHeld(n, compareStrings); }

dbEvalValue dbEvalContext::evalLike(const dbQueryNode* n) {
    [[maybe_unused]] const int kind = n->kind;
    dbEvalValue v;
    v.type = etBoolean;
    switch (kind) {
        case qnLike:
        case qnLikeEscape: {
            dbEvalValue s = eval(n->operand[0]);
            dbEvalValue p = eval(n->operand[1]);
            int escape = -1;
            if (kind == qnLikeEscape) {
                dbEvalValue e = eval(n->operand[2]);
                if (e.size > 1) escape = e.ptr[0];
                release(e);
            }
            v.intValue = dbLikeMatch(reinterpret_cast<const char*>(s.ptr), reinterpret_cast<const char*>(p.ptr), escape);
            release(p);
            release(s);
            return v;
        }
        default:
            break;
    }
    return v;
}

dbEvalValue dbEvalContext::evalCaseMapping(const dbQueryNode* n) {
    [[maybe_unused]] const int kind = n->kind;
    dbEvalValue v;
    v.type = etBoolean;
    switch (kind) {
        case qnUpper:
        case qnLower:
            return caseMapped(eval(n->operand[0]), kind == qnUpper);
        default:
            break;
    }
    return v;
}

dbEvalValue dbEvalContext::evalIntToRef(const dbQueryNode* n) {
    [[maybe_unused]] const int kind = n->kind;
    dbEvalValue v;
    v.type = etBoolean;
    switch (kind) {
        case qnIntToRef: {
            dbEvalValue a = eval(n->operand[0]);
            v.type = etReference;
            v.intValue = uint32_t(a.intValue);
            return v;
        }
        default:
            break;
    }
    return v;
}

dbEvalValue dbEvalContext::evalIntToReal(const dbQueryNode* n) {
    [[maybe_unused]] const int kind = n->kind;
    dbEvalValue v;
    v.type = etBoolean;
    switch (kind) {
        case qnIntToReal: {
            dbEvalValue a = eval(n->operand[0]);
            v.type = etReal;
            v.realValue = double(a.intValue);
            return v;
        }
        default:
            break;
    }
    return v;
}

dbEvalValue dbEvalContext::evalRealToInt(const dbQueryNode* n) {
    [[maybe_unused]] const int kind = n->kind;
    dbEvalValue v;
    v.type = etBoolean;
    switch (kind) {
        case qnRealToInt: {
            dbEvalValue a = eval(n->operand[0]);
            v.type = etInteger;
            v.intValue = realToInt(a.realValue);
            return v;
        }
        default:
            break;
    }
    return v;
}

dbEvalValue dbEvalContext::evalToString(const dbQueryNode* n) {
    [[maybe_unused]] const int kind = n->kind;
    dbEvalValue v;
    v.type = etBoolean;
    switch (kind) {
        case qnIntToString:
        case qnRealToString: {
            dbEvalValue a = eval(n->operand[0]);
            char small[64];
            const int len = kind == qnIntToString
                                ? std::snprintf(small, sizeof small, "%lld", static_cast<long long>(a.intValue))
                                : std::snprintf(small, sizeof small, "%f", a.realValue);
            if (len < int(sizeof small)) return temporaryString(small, size_t(len));
            std::string big(size_t(len) + 1, '\0');
            std::snprintf(big.data(), big.size(), "%f", a.realValue);
            return temporaryString(big.c_str(), size_t(len));
        }
        default:
            break;
    }
    return v;
}

dbEvalValue dbEvalContext::evalConcat(const dbQueryNode* n) {
    [[maybe_unused]] const int kind = n->kind;
    dbEvalValue v;
    v.type = etBoolean;
    switch (kind) {
        case qnConcat: {
            dbEvalValue a = eval(n->operand[0]);
            dbEvalValue b = eval(n->operand[1]);
            return concat(a, b);
        }
        default:
            break;
    }
    return v;
}

dbEvalValue dbEvalContext::evalDeref(const dbQueryNode* n) {
    [[maybe_unused]] const int kind = n->kind;
    dbEvalValue v;
    v.type = etBoolean;
    switch (kind) {
        case qnDeref: {
            dbEvalValue r = eval(n->operand[0]);
            return loadRecord(oid(r.intValue));
        }
        default:
            break;
    }
    return v;
}

dbEvalValue dbEvalContext::evalExists(const dbQueryNode* n) {
    [[maybe_unused]] const int kind = n->kind;
    dbEvalValue v;
    v.type = etBoolean;
    switch (kind) {
        case qnExists:
            v.intValue = exists(n);
            return v;
        default:
            break;
    }
    return v;
}

dbEvalValue dbEvalContext::eval(const dbQueryNode* n) {
    const int kind = n->kind;
    if (kind <= qnBaseFieldRawBinary) return evalThroughBase(n);
    dbEvalValue v;
    if (kind <= qnFieldRawBinary) return loadField(kind - qnFieldBool, n->field, record_, n->aux);
    if (kind >= qnParamBool && kind <= qnParamRawBinary) return param(n);

    v.type = etBoolean;
    switch (kind) {
        case qnInArrayBool:
        case qnInArrayInt1:
        case qnInArrayInt2:
        case qnInArrayInt4:
        case qnInArrayInt8:
        case qnInArrayReal4:
        case qnInArrayReal8:
        case qnInArrayString:
        case qnInArrayReference:
        case qnInArrayRectangle:
            return evalInArray(n);
        case qnInString:
            return evalInString(n);
        case qnOverlaps:
        case qnEqRect:
        case qnNeRect:
        case qnGtRect:
        case qnGeRect:
        case qnLtRect:
        case qnLeRect:
            return evalRectRelation(n);
        case qnArea:
            return evalArea(n);
        case qnArrayLength:
        case qnStringLength:
            return evalLength(n);
        case qnElement:
            return evalElement(n);
        case qnCharAt:
            return evalCharAt(n);
        case qnRectCoord:
            return evalRectCoord(n);
        case qnTrue:
            v.intValue = 1;
            return v;
        case qnFalse:
            return v;
        case qnCurrent:
        case qnFirst:
        case qnLast:
        case qnNull:
            v.type = etReference;
            v.intValue = kind == qnCurrent ? current_
                         : kind == qnNull  ? 0
                         : table_ == nullptr ? 0
                         : kind == qnFirst ? table_->firstRow
                                           : table_->lastRow;
            return v;
        case qnIntConst:
            v.type = etInteger;
            v.intValue = n->intValue;
            return v;
        case qnRealConst:
            v.type = etReal;
            v.realValue = n->realValue;
            return v;
        case qnStringConst:
            v.type = etString;
            v.ptr = reinterpret_cast<const uint8_t*>(n->stringValue != nullptr ? n->stringValue : "");
            v.size = n->stringValue != nullptr ? n->stringSize : 1;
            return v;
        case qnOr:
        case qnAnd:
            return evalAndOr(n);
        case qnNot:
            return evalNot(n);
        case qnIsNull:
            return evalIsNull(n);
        case qnNegInt:
        case qnBitNot:
        case qnAbsInt:
            return evalIntUnary(n);
        case qnAddInt:
        case qnSubInt:
        case qnMulInt:
        case qnDivInt:
        case qnBitAnd:
        case qnBitOr:
        case qnPowInt:
            return evalIntArithmetic(n);
        case qnEqInt:
        case qnNeInt:
        case qnGtInt:
        case qnGeInt:
        case qnLtInt:
        case qnLeInt:
            return evalIntCompare(n);
        case qnBetweenInt:
            return evalBetweenInt(n);
        case qnEqRaw:
        case qnNeRaw:
        case qnGtRaw:
        case qnGeRaw:
        case qnLtRaw:
        case qnLeRaw:
            return evalRawCompare(n);
        case qnBetweenRaw:
            return evalBetweenRaw(n);
        case qnNegReal:
        case qnAbsReal:
            return evalRealUnary(n);
        case qnAddReal:
        case qnSubReal:
        case qnMulReal:
        case qnDivReal:
        case qnPowReal:
            return evalRealArithmetic(n);
        case qnPowRealInt:
            return evalPowRealInt(n);
        case qnRectUnion:
            return evalRectUnion(n);
        case qnEqReal:
        case qnNeReal:
        case qnGtReal:
        case qnGeReal:
        case qnLtReal:
        case qnLeReal:
            return evalRealCompare(n);
        case qnBetweenReal:
            return evalBetweenReal(n);
        case qnEqBool:
        case qnNeBool:
        case qnEqRef:
        case qnNeRef:
            return evalEqualWords(n);
        case qnEqString:
        case qnNeString:
        case qnGtString:
        case qnGeString:
        case qnLtString:
        case qnLeString:
            return evalStringCompare(n);
        case qnBetweenString:
            return evalBetweenString(n);
        case qnLike:
        case qnLikeEscape:
            return evalLike(n);
        case qnUpper:
        case qnLower:
            return evalCaseMapping(n);
        case qnIntToRef:
            return evalIntToRef(n);
        case qnIntToReal:
            return evalIntToReal(n);
        case qnRealToInt:
            return evalRealToInt(n);
        case qnIntToString:
        case qnRealToString:
            return evalToString(n);
        case qnConcat:
            return evalConcat(n);
        case qnDeref:
            return evalDeref(n);
        case qnExists:
            return evalExists(n);
        case qnLoopVar: {
            const uint32_t k = n->aux;
            if (k >= uint32_t(dbQueryEvaluator::maxLoopFrames)) raise(errIndexRange, nullptr, k);
            frames_[k].reached = true;
            v.type = etInteger;
            v.intValue = frames_[k].index;
            return v;
        }
        case qnNoCondition:
            v.intValue = 1;
            return v;
        default:
            raise(errQuerySyntax, "Unknown node kind in compiled query", kind);
    }
}

bool dbQueryEvaluator::test(dbDatabase& db, const dbQueryNode* condition, oid x, const dbTableDesc* table,
                            const void* argBase, oid* next) {
    dbEvalContext ctx(db, table, argBase);
    ctx.loadTested(x);
    if (next != nullptr) *next = dbGetU32(ctx.tested().ptr + dbRecordHeader::nextOffset);
    if (condition == nullptr || condition->kind == qnNoCondition) return true;
    dbEvalValue v = ctx.eval(condition);
    return v.intValue != 0;
}

bool dbQueryEvaluator::testRecord(dbDatabase& db, const dbQueryNode* condition, oid x, const uint8_t* record,
                                  const dbTableDesc* table, const void* argBase) {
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
    return std::string(reinterpret_cast<const char*>(v.ptr), v.size - 1);
}
