#include "engine/query/select.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/index/btree.h"
#include "engine/index/rectindex.h"
#include "engine/query/compiler.h"
#include "engine/query/evaluator.h"
#include "engine/query/indexrange.h"
#include "engine/query/orderwalk.h"
#include "engine/query/selectsort.h"
#include "engine/query/workerpool.h"
#include "engine/storage/errors.h"
#include "engine/storage/objectreader.h"

namespace {

using dbIndexRanges::Constant;
using dbIndexRanges::PathStep;
using dbIndexRanges::Range;
using dbIndexRanges::constantOf;
using dbIndexRanges::putInt;
using dbIndexRanges::rangeOf;

thread_local dbSelectStatistics statistics;

constexpr uint32_t unlimited = dbCursorBase::unlimited;
constexpr uint32_t parallelScanMinimum = 1000;

// ---------------------------------------------------------------- the thread's compiler

struct dbCompilerExtension : dbThreadExtension {
    explicit dbCompilerExtension(dbDatabase* db) : compiler(db) {}
    dbQueryCompiler compiler;
};

// ---------------------------------------------------------------- selection add

bool seen(const dbCursorBase& c, oid x) { return x < c.seenWords * 32u && (c.seenBitmap[x >> 5] >> (x & 31)) & 1u; }

void markSeen(dbCursorBase& c, oid x) {
    if (x >= c.seenWords * 32u) {
        const uint32_t words = (x >> 5) + 1 + c.seenWords;
        auto bigger = std::make_unique<uint32_t[]>(words);
        if (c.seenWords != 0) std::memcpy(bigger.get(), c.seenBitmap.get(), c.seenWords * 4u);
        c.seenBitmap = std::move(bigger);
        c.seenWords = words;
    }
    c.seenBitmap[x >> 5] |= 1u << (x & 31);
}

// Turns the duplicate bitmap on; the oids already selected count as seen, so
// that an alternative's records are not selected a second time.
void activateDedup(dbDatabase& db, dbCursorBase& c) {
    if (c.dedupOn || c.maxSelection <= 1) return;
    const uint32_t capacity = db.workingRoot().indexCapacity();
    const uint32_t words = (capacity + 31) / 32;
    if (c.seenWords < words) {
        c.seenBitmap = std::make_unique<uint32_t[]>(words);
        c.seenWords = words;
    } else {
        std::memset(c.seenBitmap.get(), 0, c.seenWords * 4u);
    }
    c.dedupOn = true;
    c.selection.forEach([&](oid x) { markSeen(c, x); });
}

// The one way every strategy selects a record. False: the selection is
// complete and the caller stops.
bool addOid(dbCursorBase& c, oid x) {
    uint32_t n = c.selection.count();
    if (n >= c.maxSelection || n >= c.limitCount) return false;
    if (c.dedupOn && seen(c, x)) return true;
    if (c.skipped < c.limitStart) {
        // Marked too, so that a traversal or a second range never comes back to it.
        c.skipped++;
        if (c.dedupOn) markSeen(c, x);
        return true;
    }
    if (c.dedupOn) markSeen(c, x);
    c.selectionAdd(x);
    n++;
    return n < c.maxSelection && n < c.limitCount;
}

std::vector<oid> oidsOf(const dbCursorBase& c) {
    std::vector<oid> v(c.selection.count());
    if (!v.empty()) c.selection.copyTo(v.data());
    return v;
}

void replaceSelection(dbCursorBase& c, const std::vector<oid>& v, size_t from = 0, size_t to = SIZE_MAX) {
    c.selection.reset();
    to = std::min(to, v.size());
    for (size_t i = from; i < to; i++) c.selectionAdd(v[i]);
}

int32_t boundValue(const int32_t* param, int32_t constant, const void* argBase) {
    if (param == nullptr) return constant;
    const auto* p = reinterpret_cast<const uint8_t*>(param);
    if (argBase != nullptr) p = static_cast<const uint8_t*>(argBase) + reinterpret_cast<uintptr_t>(p);
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

struct Limits {
    uint32_t start = 0;
    uint32_t count = unlimited;
};

// A negative bound variable counts as 0.
Limits limitsOf(const dbQueryText& q, const void* argBase) {
    Limits l;
    if (!q.limitGiven) return l;
    const int32_t s = boundValue(q.limitStartParam, q.limitStart, argBase);
    const int32_t n = boundValue(q.limitCountParam, q.limitCount, argBase);
    l.start = s < 0 ? 0 : uint32_t(s);
    l.count = n < 0 ? 0 : std::min(uint32_t(n), unlimited);
    return l;
}

void setLimitCounters(dbCursorBase& c, const Limits& l) {
    c.limitStart = l.start;
    c.limitCount = l.count;
    c.skipped = 0;
}

void applyLimits(dbCursorBase& c, const Limits& l) {
    if (l.start == 0 && l.count >= c.selection.count()) return;
    std::vector<oid> v = oidsOf(c);
    const size_t from = std::min<size_t>(l.start, v.size());
    replaceSelection(c, v, from, from + std::min<size_t>(l.count, v.size() - from));
}

// ---------------------------------------------------------------- records

uint32_t recordWord(dbDatabase& db, oid x, uint32_t offset) {
    dbReadView r;
    db.rowForRead(x, r);
    if (r.size() < offset + 4) throw dbException(errFile, "Stored record is damaged");
    return dbGetU32(r.get() + offset);
}

// Reads the records of a chain through one pinned page at a time, so that
// consecutive records of one page cost one pin, and their entries through one
// pinned index page. Record positions are multiples of the allocation
// quantum, so a header never crosses a page.
class PageReader {
public:
    explicit PageReader(dbDatabase& db)
        : db_(db), oidLimit_(db.workingRoot().oidLimit()), usedSize_(db.workingRoot().usedSize()) {}

    // Position of record x, refusing entries that are no record inside the
    // file. A chain visits each record once, so asking for more positions than
    // there are oids means the chain runs in a cycle.
    uint32_t position(oid x) {
        if (++positions_ > oidLimit_) throw dbException(errFile, "Record chain is damaged: it runs in a cycle");
        const uint32_t entry = entries_.entry(x);
        const uint32_t pos = entry & ~uint32_t(oiFlagsMask);
        if ((entry & (oiFree | oiPageObject)) != 0 || pos < dbPageSize || pos >= usedSize_) {
            throw dbException(errFile, "Record chain leads to an object that is no record");
        }
        return pos;
    }
    // The record at pos, header first; whole is set when it lies in the page.
    const uint8_t* header(uint32_t pos, bool& whole) {
        const uint32_t page = pos & ~dbPageMask;
        if (!pin_ || page != page_) {
            pin_ = dbPagePin(&db_.pool(), page, false);
            page_ = page;
        }
        const uint8_t* rec = pin_.page() + (pos & dbPageMask);
        const uint32_t size = dbGetU32(rec);
        if (size < dbRecordHeader::size || uint64_t(pos) + size > usedSize_) {
            throw dbException(errFile, "Stored record is damaged");
        }
        whole = (pos & dbPageMask) + size <= dbPageSize;
        return rec;
    }
    void release() {
        pin_.release();
        entries_.release();
    }

private:
    dbDatabase& db_;
    dbObjectReader entries_{db_};
    const uint32_t oidLimit_;
    const uint32_t usedSize_;
    uint32_t positions_ = 0;
    dbPagePin pin_;
    uint32_t page_ = 0;
};

// Tests record x at pos, in its page when it fits there. inPage, when given,
// receives the record's bytes (header first) while the reader keeps their
// page pinned, or null for a record that crosses a page.
bool testAt(dbDatabase& db, PageReader& reader, const dbQueryNode* cond, oid x, uint32_t pos,
            const dbTableDesc* table, const void* argBase, oid* next, const uint8_t** inPage = nullptr) {
    bool whole;
    const uint8_t* rec = reader.header(pos, whole);
    if (next != nullptr) *next = dbGetU32(rec + dbRecordHeader::nextOffset);
    if (inPage != nullptr) *inPage = whole ? rec : nullptr;
    if (cond == nullptr || cond->kind == qnNoCondition) return true;
    if (whole) return dbQueryEvaluator::testRecord(db, cond, x, rec, table, argBase);
    return dbQueryEvaluator::test(db, cond, x, table, argBase);
}

// The oids of a reference or array-of-references field of record x.
void referencesOf(dbDatabase& db, oid x, const dbFieldDesc* f, std::vector<oid>& out) {
    dbReadView r;
    db.rowForRead(x, r);
    const uint8_t* rec = r.get();
    const uint32_t size = r.size();
    if (f->storedOffset + 8 > size && (f->storedType == ftArray || f->storedOffset + 4 > size)) {
        throw dbException(errFile, "Stored record is damaged");
    }
    if (f->storedType == ftReference) {
        out.push_back(dbGetU32(rec + f->storedOffset));
        return;
    }
    const uint32_t n = dbGetU32(rec + f->storedOffset);
    const uint32_t at = dbGetU32(rec + f->storedOffset + 4);
    if (n != 0 && (at > size || uint64_t(n) * 4 > size - at)) throw dbException(errFile, "Stored record is damaged");
    for (uint32_t i = 0; i < n; i++) out.push_back(dbGetU32(rec + at + 4 * i));
}

// Where each record of v lies, in the order of the file: the records a walk
// or a sort reads are read best in that order (one pin for a page's records,
// and an ascending sweep the page cache reads in runs). index: the record's
// place in v. Entries that name no plain record come last, in v's order,
// with position 0, for the usual read that reports what is wrong.
struct Place {
    uint32_t position;
    uint32_t index;
};

std::vector<Place> placeOrder(dbDatabase& db, const std::vector<oid>& v) {
    std::vector<Place> places;
    places.reserve(v.size());
    std::vector<Place> elsewhere;
    const uint32_t capacity = db.workingRoot().indexCapacity();
    const uint32_t usedSize = db.workingRoot().usedSize();
    for (size_t i = 0; i < v.size(); i++) {
        const oid x = v[i];
        const uint32_t entry = x != 0 && x < capacity ? db.getEntry(x) : oiFree;
        const uint32_t pos = entry & ~uint32_t(oiFlagsMask);
        if ((entry & (oiFree | oiPageObject)) != 0 || pos < dbPageSize || pos >= usedSize) {
            elsewhere.push_back({0, uint32_t(i)});
        } else {
            places.push_back({pos, uint32_t(i)});
        }
    }
    const auto byPosition = [](const Place& a, const Place& b) { return a.position < b.position; };
    // An index hands equal keys over newest first: often the file's order reversed.
    if (std::is_sorted(places.rbegin(), places.rend(), byPosition)) std::reverse(places.begin(), places.end());
    else std::sort(places.begin(), places.end(), byPosition);
    places.insert(places.end(), elsewhere.begin(), elsewhere.end());
    return places;
}

// ---------------------------------------------------------------- sinks and filters

class CursorSink : public dbIndexSink {
public:
    explicit CursorSink(dbCursorBase& c) : c_(c) {}
    bool add(oid_t x) override { return addOid(c_, x); }

private:
    dbCursorBase& c_;
};

// A LIKE pattern tested on a string field of the walked table, and the rest
// of the condition tested on records of the selected table.
class Filter : public dbIndexCondition {
public:
    Filter(dbDatabase& db, const dbTableDesc* table, const void* argBase) : db_(db), table_(table), argBase_(argBase) {}
    const dbFieldDesc* likeField = nullptr;
    std::string likePattern;
    int likeEscape = -1;
    const dbQueryNode* rest = nullptr;

    bool active() const { return likeField != nullptr || rest != nullptr; }
    bool test(oid_t x) override {
        if (likeField != nullptr) {
            dbReadView r;
            db_.rowForRead(x, r);
            if (!likeAt(r.get(), r.size())) return false;
        }
        if (rest != nullptr) {
            statistics.recordsTested++;
            return dbQueryEvaluator::test(db_, rest, x, table_, argBase_);
        }
        return true;
    }
    // The same for record x whose stored bytes (size bytes, header first) the caller holds.
    bool testAt(oid x, const uint8_t* rec, uint32_t size) {
        if (likeField != nullptr && !likeAt(rec, size)) return false;
        if (rest != nullptr) {
            statistics.recordsTested++;
            return dbQueryEvaluator::testRecord(db_, rest, x, rec, table_, argBase_);
        }
        return true;
    }

private:
    bool likeAt(const uint8_t* rec, uint32_t size) {
        const uint32_t at = likeField->storedOffset;
        if (at + 8 > size) throw dbException(errFile, "Stored record is damaged");
        const uint32_t n = dbGetU32(rec + at), off = dbGetU32(rec + at + 4);
        if (n == 0 || off > size || n > size - off || rec[off + n - 1] != 0) {
            throw dbException(errFile, "Stored record is damaged");
        }
        return dbLikeMatch(reinterpret_cast<const char*>(rec + off), likePattern.c_str(), likeEscape);
    }
    dbDatabase& db_;
    const dbTableDesc* table_;
    const void* argBase_;
};

// The oids a walk finds, in its order.
class OidList : public dbIndexSink {
public:
    bool add(oid_t x) override {
        oids.push_back(x);
        return true;
    }
    std::vector<oid> oids;
};

// Whether adding to c can refuse a record, so that a walk stops early.
bool canFill(const dbCursorBase& c) { return c.limitCount < unlimited || c.maxSelection < unlimited; }

// Adds the records of v that pass filter to target, in v's order. Where
// target takes every record, each is tested in the order of the records'
// places in the file (placeOrder); where it can fill up, they are tested in
// v's order until it does, so no record past that point is tested (its
// run-time error would end the select).
void addPassing(dbDatabase& db, dbCursorBase& target, const std::vector<oid>& v, Filter& filter) {
    if (canFill(target)) {
        for (oid x : v) {
            if (filter.test(x) && !addOid(target, x)) break;
        }
        return;
    }
    std::vector<uint8_t> pass(v.size(), 0);
    PageReader reader(db);
    for (const Place& p : placeOrder(db, v)) {
        const oid x = v[p.index];
        bool whole = false;
        const uint8_t* rec = p.position != 0 ? reader.header(p.position, whole) : nullptr;
        pass[p.index] = (whole ? filter.testAt(x, rec, dbGetU32(rec)) : filter.test(x)) ? 1 : 0;
    }
    reader.release();
    for (size_t i = 0; i < v.size(); i++) {
        if (pass[i] && !addOid(target, v[i])) break;
    }
}

// ---------------------------------------------------------------- the select of one query

class dbSelectRun {
public:
    dbSelectRun(dbDatabase& db, dbCursorBase& cursor, dbQueryText& query)
        : db_(db), cursor_(cursor), query_(query), argBase_(cursor.argBase) {}

    uint32_t run();

private:
    struct Order {
        bool early = false;
        const dbFieldDesc* wanted = nullptr;
        bool ascending = true;
    };

    bool startFrom();
    bool indexSearch(dbCursorBase& target, const dbQueryNode* condition, bool final, bool nested, bool& ordered);
    bool laterConjunct(dbCursorBase& target, const dbQueryNode* first, const dbQueryNode* rest, bool final,
                       bool& ordered);
    bool walk(dbCursorBase& target, const Range& r, const dbQueryNode* rest, bool ascending);
    bool walkField(dbCursorBase& target, const Range& r, const dbTableDesc* table, const dbQueryNode* rest,
                   bool ascending);
    bool throughReferences(dbCursorBase& target, const Range& r, const dbQueryNode* rest, bool nested);
    void walkReferenceIndex(dbCursorBase& target, const dbFieldDesc* refField, oid key, const dbQueryNode* rest);
    bool orderedWalk();
    void passedInIndexOrder(const dbFieldDesc* f, bool ascending);
    bool scan(bool early);
    void sortedScan();
    bool parallelScan();
    size_t wanted(bool limited) const;
    void sort(dbCursorBase& c, size_t keep);
    bool firstInIndexOrder(size_t keep);
    void offerInPlaceOrder(const std::vector<oid>& v, const dbSortKeys& keys, dbTopEntries& top);

    std::unique_ptr<dbCursorBase> temporary(dbTableDesc* table) {
        auto t = std::make_unique<dbCursorBase>(table, cursorReadOnly, nullptr);
        t->database = &db_;
        return t;
    }

    dbDatabase& db_;
    dbCursorBase& cursor_;
    dbQueryText& query_;
    const void* argBase_;
    dbTableDesc* table_ = nullptr;
    Order order_;
    Limits limits_;
    bool countersSet_ = false;  // the final selection counts LIMIT while it is filled

    void setFinalCounters() {
        setLimitCounters(cursor_, limits_);
        countersSet_ = true;
    }
};

bool dbSelectRun::walkField(dbCursorBase& target, const Range& r, const dbTableDesc* table, const dbQueryNode* rest,
                            bool ascending) {
    if (r.empty) return true;
    CursorSink sink(target);
    Filter filter(db_, table, argBase_);
    if (r.likeFilter) {
        filter.likeField = r.field;
        filter.likePattern = r.likePattern;
        filter.likeEscape = r.likeEscape;
    }
    filter.rest = rest;
    // A walk that cannot stop early finds its records first and tests them
    // in their places' order.
    const bool testLater = filter.active() && !canFill(target);
    OidList found;
    dbIndexSearch s;
    s.cursor = testLater ? static_cast<dbIndexSink*>(&found) : &sink;
    s.condition = filter.active() && !testLater ? &filter : nullptr;
    s.low = r.low();
    s.lowInclusive = r.lowInclusive;
    s.high = r.high();
    s.highInclusive = r.highInclusive;
    s.ascending = ascending ? 1 : 0;
    if (r.field->storedType == ftRectangle) {
        s.low = r.rectKey;
        s.lowInclusive = r.rectKind;
        dbRectIndex::find(db_, r.field->treeIndex, s);
    } else {
        dbBTreeIndex::find(db_, r.field->treeIndex, s, r.field->keyCompare);
    }
    statistics.indexSearches++;
    statistics.pagesVisited += s.pagesVisited;
    if (testLater) addPassing(db_, target, found.oids, filter);
    return true;
}

bool dbSelectRun::walk(dbCursorBase& target, const Range& r, const dbQueryNode* rest, bool ascending) {
    return walkField(target, r, table_, rest, ascending);
}

void dbSelectRun::walkReferenceIndex(dbCursorBase& target, const dbFieldDesc* refField, oid key,
                                     const dbQueryNode* rest) {
    Range r;
    r.field = refField;
    r.hasLow = r.hasHigh = r.lowInclusive = r.highInclusive = true;
    putInt(r.lowKey, key, 4);
    putInt(r.highKey, key, 4);
    walkField(target, r, table_, rest, true);
}

// Up to this many records found by one conjunct are tested against the other
// instead of walking the other's range and intersecting.
constexpr uint32_t fewRecordsToTest = 64;

std::vector<oid> intersect(std::vector<oid> a, std::vector<oid> b) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    std::vector<oid> out;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Adds the intersection of two oid lists to target, in oid order.
void addAll(dbCursorBase& target, const std::vector<oid>& v) {
    for (oid x : v) {
        if (!addOid(target, x)) break;
    }
}

// A comparison on a field reached through references. The referenced table is
// searched first; its records lead back to records of the selected table
// through an indexed reference field or through inverse references.
bool dbSelectRun::throughReferences(dbCursorBase& target, const Range& r, const dbQueryNode* rest, bool nested) {
    if (rest != nullptr && nested) return false;
    const PathStep& first = r.path.front();
    const bool indexedRef = r.path.size() == 1 && !first.arrayElement && first.field->storedType == ftReference &&
                            first.field->hasIndex() && first.field->treeIndex != 0 &&
                            first.field->targetTable != nullptr;
    bool inverse = true;
    for (const PathStep& s : r.path) {
        const dbFieldDesc* f = s.field;
        if (f->inverseField == nullptr) inverse = false;
        if (f->storedType == ftArray && (f->members == nullptr || f->members->targetTable == nullptr)) inverse = false;
        if (f->storedType == ftReference && f->targetTable == nullptr) inverse = false;
    }
    if (!indexedRef && !inverse) return false;
    order_.early = false;

    // The records of the last table on the path that satisfy the comparison.
    const dbFieldDesc* last = r.path.back().field;
    dbTableDesc* leafTable = last->storedType == ftArray ? last->members->targetTable : last->targetTable;
    auto found = temporary(leafTable);
    walkField(*found, r, leafTable, nullptr, true);
    std::vector<oid> leaves = oidsOf(*found);

    if (indexedRef) {
        const dbFieldDesc* ref = first.field;
        if (rest != nullptr && leaves.size() >= 101) {
            auto u = temporary(table_);
            bool ordered = false;
            if (indexSearch(*u, rest, false, true, ordered)) {
                if (u->selection.count() == 0) return true;
                auto all = temporary(table_);
                for (oid key : leaves) walkReferenceIndex(*all, ref, key, nullptr);
                addAll(target, intersect(oidsOf(*all), oidsOf(*u)));
                return true;
            }
        }
        for (oid key : leaves) walkReferenceIndex(target, ref, key, rest);
        return true;
    }

    // Inverse references, level by level back to the selected table. A record
    // reached from several referenced records is selected once.
    std::vector<oid> level = std::move(leaves);
    for (size_t i = r.path.size(); i-- > 0;) {
        const dbFieldDesc* back = r.path[i].field->inverseField;
        std::vector<oid> up;
        for (oid x : level) referencesOf(db_, x, back, up);
        std::sort(up.begin(), up.end());
        up.erase(std::unique(up.begin(), up.end()), up.end());
        if (!up.empty() && up.front() == 0) up.erase(up.begin());
        level = std::move(up);
    }
    activateDedup(db_, target);
    Filter filter(db_, table_, argBase_);
    filter.rest = rest;
    if (rest != nullptr) {
        addPassing(db_, target, level, filter);
    } else {
        addAll(target, level);
    }
    return true;
}

// `first and rest` where no index answers first: the rest's index search
// runs into a temporary cursor and first filters its records, in their order.
bool dbSelectRun::laterConjunct(dbCursorBase& target, const dbQueryNode* first, const dbQueryNode* rest, bool final,
                                bool& ordered) {
    auto found = temporary(table_);
    bool restOrdered = false;
    if (!indexSearch(*found, rest, false, true, restOrdered)) return false;
    if (final && order_.early && (order_.wanted == nullptr || restOrdered)) {
        if (!countersSet_) setFinalCounters();
    } else {
        order_.early = false;
    }
    Filter filter(db_, table_, argBase_);
    filter.rest = first;
    addPassing(db_, target, oidsOf(*found), filter);
    ordered = restOrdered;
    return true;
}

// The index search for condition into target. final: target is the selection
// being built (only it takes LIMIT counters). nested: called for a part of a
// condition. ordered: the result is in the order of the wanted order field.
bool dbSelectRun::indexSearch(dbCursorBase& target, const dbQueryNode* condition, bool final, bool nested,
                              bool& ordered) {
    ordered = false;
    const dbQueryNode* cmp = condition;
    const dbQueryNode* rest = nullptr;
    const dbQueryNode* alternative = nullptr;
    if (cmp->kind == qnAnd) {
        rest = cmp->operand[1];
        cmp = cmp->operand[0];
    } else if (cmp->kind == qnOr) {
        alternative = cmp->operand[1];
        cmp = cmp->operand[0];
    }
    bool underExists = false;
    while (cmp->kind == qnExists) {
        cmp = cmp->operand[0];
        underExists = true;
    }
    Range r;
    if (!rangeOf(cmp, argBase_, r)) {
        if (rest == nullptr) return false;
        return laterConjunct(target, condition->operand[0], rest, final, ordered);
    }
    // A comparison under EXISTS stands for "some element": only the inverse
    // walk over arrays answers it, and then the EXISTS is the whole comparison.
    if (underExists) {
        bool arrays = false;
        for (const PathStep& s : r.path) arrays |= s.arrayElement;
        if (!arrays) return false;
    }
    for (const PathStep& s : r.path) {
        if (s.arrayElement && !underExists) return false;
    }
    const bool wholeTableComparison = r.path.empty();
    // The walk's direction and whether its order is the wanted one.
    const bool orderedByField =
        wholeTableComparison && (r.field->indexFlags & ixFoldCase) == 0 && r.field->storedType != ftRectangle;
    const bool wantedHere = order_.wanted == r.field && orderedByField;
    const bool ascending = wantedHere ? order_.ascending : true;

    if (!wholeTableComparison) {
        if (alternative != nullptr) return false;
        return throughReferences(target, r, rest, nested);
    }
    if (alternative == nullptr && rest == nullptr) {
        if (final && order_.early && (order_.wanted == nullptr || wantedHere)) {
            if (!countersSet_) setFinalCounters();
        } else {
            order_.early = false;
        }
        walk(target, r, nullptr, ascending);
        ordered = orderedByField && wantedHere;
        return true;
    }
    if (alternative != nullptr) {
        if (order_.wanted != nullptr) order_.early = false;
        // The bitmap is on before either part runs, so records skipped under a
        // LIMIT start are remembered too.
        activateDedup(db_, target);
        bool ignored;
        if (!indexSearch(target, alternative, final, true, ignored)) return false;
        const uint32_t n = target.selection.count();
        if (n >= target.maxSelection || n >= target.limitCount) return true;
        if (final && order_.early && !countersSet_) setFinalCounters();
        walk(target, r, nullptr, ascending);
        return true;
    }
    // A rest: intersect with its own index search, or filter by it.
    if ((r.field->indexFlags & ixNoIntersect) == 0) {
        auto other = temporary(table_);
        bool restOrdered;
        const Order saved = order_;
        order_.early = false;
        const bool possible = indexSearch(*other, rest, false, true, restOrdered);
        order_ = saved;
        if (possible) {
            order_.early = false;
            if (other->selection.count() == 0) return true;
            // Few records left by the rest: testing this comparison on each of
            // them costs less than walking its range, which may hold most of
            // the table (a folder of every file, a year most records share).
            // Only where the evaluator answers the comparison as the index
            // does: a case-folding tree matches keys of any case.
            const bool testable = (r.field->indexFlags & ixFoldCase) == 0 && r.field->storedType != ftRectangle;
            if (testable && other->selection.count() <= fewRecordsToTest) {
                Filter filter(db_, table_, argBase_);
                filter.rest = condition->operand[0];
                std::vector<oid> v = oidsOf(*other);
                std::sort(v.begin(), v.end());
                v.erase(std::unique(v.begin(), v.end()), v.end());
                for (oid x : v) {
                    if (filter.test(x) && !addOid(target, x)) break;
                }
                return true;
            }
            auto mine = temporary(table_);
            walk(*mine, r, nullptr, true);
            addAll(target, intersect(oidsOf(*mine), oidsOf(*other)));
            return true;
        }
    }
    if (final && order_.early && (order_.wanted == nullptr || wantedHere)) {
        if (!countersSet_) setFinalCounters();
    } else {
        order_.early = false;
    }
    walk(target, r, rest, ascending);
    ordered = orderedByField && wantedHere;
    return true;
}

// ---------------------------------------------------------------- ORDER BY

// How many entries of the order the final selection can use: LIMIT a, b
// needs the first a + b; without LIMIT every one.
size_t dbSelectRun::wanted(bool limited) const {
    if (!limited) return SIZE_MAX;
    return limits_.count == 0 ? 0 : size_t(limits_.start) + limits_.count;
}

// Sorts the selection, keeping only its first `keep` records in order.
void dbSelectRun::sort(dbCursorBase& c, size_t keep) {
    if (query_.orderList == nullptr || c.selection.count() < 2) return;
    const std::vector<oid> v = oidsOf(c);
    dbSortKeys keys(db_, argBase_, query_.orderList);
    dbTopEntries top(keys, keep, statistics);
    if (keys.inRecord()) {
        offerInPlaceOrder(v, keys, top);
    } else {
        for (size_t i = 0; i < v.size(); i++) {
            dbSortEntry e{v[i], uint32_t(i), {0}};
            keys.shortKey(v[i], e);
            statistics.sortKeyReads++;
            top.offer(e);
        }
    }
    c.selection.reset();
    for (const dbSortEntry& e : top.finish()) c.selectionAdd(e.id);
}

// The first `keep` records of the selection's order from the index of the
// first ORDER BY key, when that is cheaper than the sort (orderwalk.h).
bool dbSelectRun::firstInIndexOrder(size_t keep) {
    if (query_.orderList == nullptr || query_.orderList->field == nullptr || cursor_.selection.count() < 2) {
        return false;
    }
    std::vector<oid> first;
    if (!dbFirstInIndexOrder(db_, argBase_, query_.orderList, table_->nRows, oidsOf(cursor_), keep, statistics,
                             first)) {
        return false;
    }
    replaceSelection(cursor_, first);
    return true;
}

// Offers the 8-byte keys of the records v to top, reading the records in the
// order of their places in the file rather than in v's order: consecutive
// records of one page cost one pin, and the page cache sees an ascending
// sweep, which it reads in runs into its few recycled scan frames instead of
// one fresh frame per page. Each entry keeps its position in v as its seq, so
// the order, ties included, is that of reading them in v's order.
void dbSelectRun::offerInPlaceOrder(const std::vector<oid>& v, const dbSortKeys& keys, dbTopEntries& top) {
    PageReader reader(db_);
    for (const Place& p : placeOrder(db_, v)) {
        dbSortEntry e{v[p.index], p.index, {0}};
        bool whole = false;
        const uint8_t* rec = p.position != 0 ? reader.header(p.position, whole) : nullptr;
        if (whole) keys.shortKeyAt(rec, dbGetU32(rec), e);
        else keys.shortKey(e.id, e);
        statistics.sortKeyReads++;
        top.offer(e);
    }
}

// ---------------------------------------------------------------- scans

// The scan of the record chain. Returns true when the selection it leaves is
// final (sorted and limited); false when the caller still sorts or limits.
bool dbSelectRun::scan(bool early) {
    const dbQueryNode* cond = query_.compiledRoot;
    const bool parallel = cursor_.selection.count() == 0 && db_.parallelScanThreads() > 1 &&
                          table_->nRows >= parallelScanMinimum && cursor_.maxSelection >= unlimited;
    if (parallel) {
        // The shares count nothing while they run: LIMIT is applied after the merge.
        return parallelScan();
    }
    if (query_.orderList != nullptr) {
        sortedScan();
        return true;
    }
    if (early) setFinalCounters();
    statistics.sequentialScans++;
    PageReader reader(db_);
    oid x = table_->firstRow;
    while (x != 0) {
        oid next = 0;
        statistics.recordsTested++;
        const bool pass = testAt(db_, reader, cond, x, reader.position(x), table_, argBase_, &next);
        if (pass && !addOid(cursor_, x)) break;
        x = next;
    }
    return false;
}

// A scan with ORDER BY: each passing record's 8-byte sort key is taken while
// the scan has the record in its page, and only the entries that can still be
// among the first a + b of LIMIT a, b are kept. As with an unsorted scan, at
// most maxSelection passing records (the first in chain order) are sorted.
void dbSelectRun::sortedScan() {
    const dbQueryNode* cond = query_.compiledRoot;
    statistics.sequentialScans++;
    dbSortKeys keys(db_, argBase_, query_.orderList);
    dbTopEntries top(keys, wanted(query_.limitGiven), statistics);
    const uint32_t most = cursor_.maxSelection;
    uint32_t passed = 0;
    PageReader reader(db_);
    for (oid x = table_->firstRow; x != 0 && passed < most;) {
        oid next = 0;
        const uint8_t* rec = nullptr;
        statistics.recordsTested++;
        if (testAt(db_, reader, cond, x, reader.position(x), table_, argBase_, &next, &rec)) {
            dbSortEntry e{x, passed, {0}};
            if (rec != nullptr && keys.inRecord()) {
                keys.shortKeyAt(rec, dbGetU32(rec), e);
                statistics.sortKeysInScan++;
            } else {
                keys.shortKey(x, e);
                statistics.sortKeyReads++;
            }
            top.offer(e);
            passed++;
        }
        x = next;
    }
    reader.release();
    std::vector<dbSortEntry>& sorted = top.finish();
    for (size_t i = limits_.start; i < sorted.size(); i++) cursor_.selectionAdd(sorted[i].id);
}

struct ScanJob {
    dbDatabase* db;
    const dbQueryText* query;
    const dbTableDesc* table;
    const void* argBase;
    const std::vector<std::pair<oid, uint32_t>>* chain;  // (oid, position)
    size_t from, to;  // this share: chain[from, to)
    size_t keep;      // with ORDER BY: the entries of the order the selection can use
    std::vector<std::pair<uint32_t, oid>> found;  // (position in the chain, oid); sorted with ORDER BY
    dbSelectStatistics stats;
    std::exception_ptr error;
};

void runScanJob(void* argument) {
    auto* job = static_cast<ScanJob*>(argument);
    try {
        const dbOrderItem* order = job->query->orderList;
        std::unique_ptr<dbSortKeys> keys;
        std::unique_ptr<dbTopEntries> top;
        if (order != nullptr) {
            keys = std::make_unique<dbSortKeys>(*job->db, job->argBase, order);
            top = std::make_unique<dbTopEntries>(*keys, job->keep, job->stats);
        }
        PageReader reader(*job->db);
        for (size_t i = job->from; i < job->to; i++) {
            const auto [x, pos] = (*job->chain)[i];
            job->stats.recordsTested++;
            const uint8_t* rec = nullptr;
            if (!testAt(*job->db, reader, job->query->compiledRoot, x, pos, job->table, job->argBase, nullptr, &rec)) {
                continue;
            }
            if (top == nullptr) {
                job->found.emplace_back(uint32_t(i), x);
                continue;
            }
            dbSortEntry e{x, uint32_t(i), {0}};
            if (rec != nullptr && keys->inRecord()) {
                keys->shortKeyAt(rec, dbGetU32(rec), e);
                job->stats.sortKeysInScan++;
            } else {
                keys->shortKey(x, e);
                job->stats.sortKeyReads++;
            }
            top->offer(e);
        }
        reader.release();
        if (top != nullptr) {
            for (const dbSortEntry& e : top->finish()) job->found.emplace_back(e.seq, e.id);
        }
    } catch (...) {
        job->error = std::current_exception();
    }
}

// The chain is read once; each of the n shares then tests one contiguous part
// of it. Without ORDER BY the lists are merged by chain position, so the
// result equals the sequential scan's. With ORDER BY each share keeps its
// first a + b records in order and the merge takes the first a + b of all
// (ties to the earlier share, which holds the earlier records of the chain).
// Returns true when the selection is final.
bool dbSelectRun::parallelScan() {
    statistics.parallelScans++;
    const uint32_t n = std::min<uint32_t>(db_.parallelScanThreads(), 64);
    std::vector<std::pair<oid, uint32_t>> chain;
    chain.reserve(table_->nRows);
    {
        PageReader reader(db_);
        for (oid x = table_->firstRow; x != 0;) {
            const uint32_t pos = reader.position(x);
            chain.emplace_back(x, pos);
            bool whole;
            x = dbGetU32(reader.header(pos, whole) + dbRecordHeader::nextOffset);
        }
    }
    const bool hasOrder = query_.orderList != nullptr;
    const size_t keep = wanted(hasOrder && query_.limitGiven);
    std::vector<ScanJob> jobs(n);
    for (uint32_t k = 0; k < n; k++) {
        jobs[k] = ScanJob{&db_,  &query_, table_, argBase_, &chain, chain.size() * k / n, chain.size() * (k + 1) / n,
                          keep, {},      {},     nullptr};
    }
    dbWorkerPool& pool = dbWorkerPool::instance();
    std::vector<dbWorkerPool::dbWorker*> workers;
    for (uint32_t k = 0; k + 1 < n; k++) workers.push_back(pool.submit(&runScanJob, &jobs[k]));
    runScanJob(&jobs[n - 1]);
    for (dbWorkerPool::dbWorker* w : workers) pool.wait(w);
    for (ScanJob& j : jobs) {
        statistics.recordsTested += j.stats.recordsTested;
        statistics.sortKeyReads += j.stats.sortKeyReads;
        statistics.sortKeysInScan += j.stats.sortKeysInScan;
        statistics.sortTieReads += j.stats.sortTieReads;
    }
    for (ScanJob& j : jobs) {
        if (j.error) std::rethrow_exception(j.error);
    }
    if (!hasOrder) {
        std::vector<std::pair<uint32_t, oid>> all;
        for (ScanJob& j : jobs) all.insert(all.end(), j.found.begin(), j.found.end());
        std::sort(all.begin(), all.end());
        for (auto& f : all) cursor_.selectionAdd(f.second);
        return false;
    }
    // Merge the sorted lists by the full comparison. Records equal on every
    // key go in chain order, as in the sequential scan.
    dbSortKeys keys(db_, argBase_, query_.orderList);
    std::vector<size_t> head(n, 0);
    std::vector<std::vector<dbFullKey>> headKey(n);
    for (uint32_t k = 0; k < n; k++) {
        if (!jobs[k].found.empty()) headKey[k] = keys.fullKeys(jobs[k].found[0].second);
    }
    for (size_t taken = 0; taken < keep; taken++) {
        int best = -1;
        for (uint32_t k = 0; k < n; k++) {
            if (head[k] >= jobs[k].found.size()) continue;
            if (best < 0 || keys.compare(headKey[k], headKey[best]) < 0) best = int(k);
        }
        if (best < 0) break;
        if (taken >= limits_.start) cursor_.selectionAdd(jobs[best].found[head[best]].second);
        if (++head[best] < jobs[best].found.size()) {
            headKey[best] = keys.fullKeys(jobs[best].found[head[best]].second);
        }
    }
    return true;
}

// The walk of the single ORDER BY field's index, testing each record.
bool dbSelectRun::orderedWalk() {
    const dbOrderItem* item = query_.orderList;
    if (item == nullptr || item->next != nullptr || item->field == nullptr) return false;
    const dbFieldDesc* f = item->field;
    if (!f->hasIndex() || f->treeIndex == 0 || f->storedType == ftRectangle || (f->indexFlags & ixFoldCase)) {
        return false;
    }
    const dbQueryNode* cond = query_.compiledRoot;
    // Every record is tested either way; the scan reads them in file order.
    if (!query_.limitGiven && cursor_.maxSelection >= unlimited && cond->kind != qnNoCondition) {
        passedInIndexOrder(f, item->ascending != 0);
        return true;
    }
    if (query_.limitGiven) setFinalCounters();
    Range r;
    r.field = f;
    walk(cursor_, r, cond->kind == qnNoCondition ? nullptr : cond, item->ascending != 0);
    return true;
}

// The records that passed a scan, one bit per oid, as the condition of a walk.
class PassedSet : public dbIndexCondition {
public:
    explicit PassedSet(uint32_t capacity) : bits_(size_t(capacity) / 64 + 1, 0) {}
    void add(oid x) {
        if (size_t(x) / 64 < bits_.size()) bits_[x / 64] |= uint64_t(1) << (x % 64);
    }
    bool test(oid_t x) override { return size_t(x) / 64 < bits_.size() && ((bits_[x / 64] >> (x % 64)) & 1) != 0; }

private:
    std::vector<uint64_t> bits_;
};

// The records that pass the condition, in the order of f's index, as testing
// each record along the index gives them (ties in the index's order): the
// chain is scanned for them first, in file order and a page's records under
// one pin, so the walk of the index then reads no record.
void dbSelectRun::passedInIndexOrder(const dbFieldDesc* f, bool ascending) {
    statistics.sequentialScans++;
    PassedSet passed(db_.workingRoot().indexCapacity());
    {
        PageReader reader(db_);
        for (oid x = table_->firstRow; x != 0;) {
            oid next = 0;
            statistics.recordsTested++;
            if (testAt(db_, reader, query_.compiledRoot, x, reader.position(x), table_, argBase_, &next)) passed.add(x);
            x = next;
        }
    }
    CursorSink sink(cursor_);
    dbIndexSearch s;
    s.cursor = &sink;
    s.condition = &passed;
    s.ascending = ascending ? 1 : 0;
    dbBTreeIndex::find(db_, f->treeIndex, s, f->keyCompare);
    statistics.indexSearches++;
    statistics.pagesVisited += s.pagesVisited;
}

// ---------------------------------------------------------------- START FROM

bool dbSelectRun::startFrom() {
    statistics.traversals++;
    if (query_.orderList == nullptr && query_.limitGiven) setFinalCounters();
    const dbQueryNode* cond = query_.compiledRoot;
    const bool filtered = cond != nullptr && cond->kind != qnNoCondition;
    std::vector<oid> stack;
    stack.reserve(1024);
    auto pushArray = [&](const dbArrayBase* a) {
        if (a == nullptr || a->items == nullptr) return;
        const oid* items = static_cast<const oid*>(a->items);
        for (uint32_t i = a->count; i-- > 0;) {
            if (items[i] != 0) stack.push_back(items[i]);
        }
    };
    const uint8_t* param = static_cast<const uint8_t*>(query_.startParam);
    if (param != nullptr && argBase_ != nullptr) {
        param = static_cast<const uint8_t*>(argBase_) + reinterpret_cast<uintptr_t>(param);
    }
    switch (query_.startKind) {
        case sfFirst:
            if (table_->firstRow != 0) stack.push_back(table_->firstRow);
            break;
        case sfLast:
            if (table_->lastRow != 0) stack.push_back(table_->lastRow);
            break;
        case sfReference: {
            oid x;
            std::memcpy(&x, param, 4);
            if (x != 0) stack.push_back(x);
            break;
        }
        case sfRefArray:
            pushArray(reinterpret_cast<const dbArrayBase*>(param));
            break;
        case sfRefArrayPtr: {
            const dbArrayBase* a;
            std::memcpy(&a, param, sizeof a);
            pushArray(a);
            break;
        }
        default:
            break;
    }
    // The bitmap doubles as the set of visited records.
    const uint32_t savedMax = cursor_.maxSelection;
    if (cursor_.maxSelection <= 1) cursor_.maxSelection = 2;  // the bitmap needs a cursor above 1
    activateDedup(db_, cursor_);
    cursor_.maxSelection = savedMax;
    std::vector<oid> links;
    while (!stack.empty()) {
        const oid r = stack.back();
        stack.pop_back();
        if (seen(cursor_, r)) continue;
        if (filtered) {
            statistics.recordsTested++;
            if (!dbQueryEvaluator::test(db_, cond, r, table_, argBase_)) {
                markSeen(cursor_, r);
            } else if (!addOid(cursor_, r)) {
                break;
            }
        } else if (!addOid(cursor_, r)) {
            break;
        }
        markSeen(cursor_, r);
        if (query_.followFlags & flNext) {
            const oid n = recordWord(db_, r, dbRecordHeader::nextOffset);
            if (n != 0 && !seen(cursor_, n)) stack.push_back(n);
        }
        if (query_.followFlags & flPrevious) {
            const oid p = recordWord(db_, r, dbRecordHeader::prevOffset);
            if (p != 0 && !seen(cursor_, p)) stack.push_back(p);
        }
        for (const dbFollowItem* f = query_.followList; f != nullptr; f = f->next) {
            links.clear();
            referencesOf(db_, r, f->field, links);
            for (size_t i = links.size(); i-- > 0;) {
                if (links[i] != 0 && !seen(cursor_, links[i])) stack.push_back(links[i]);
            }
        }
    }
    if (query_.orderList != nullptr) {
        sort(cursor_, wanted(query_.limitGiven));
        if (query_.limitGiven) applyLimits(cursor_, limits_);
    }
    return true;
}

// ---------------------------------------------------------------- select

bool isCurrentEqualsParam(const dbQueryNode* n, const dbQueryNode*& param) {
    if (n->kind != qnEqRef) return false;
    const dbQueryNode* a = n->operand[0];
    const dbQueryNode* b = n->operand[1];
    if (a->kind == qnCurrent && b->kind == qnParamReference) {
        param = b;
        return true;
    }
    if (b->kind == qnCurrent && a->kind == qnParamReference) {
        param = a;
        return true;
    }
    return false;
}

uint32_t dbSelectRun::run() {
    table_ = cursor_.table;
    limits_ = limitsOf(query_, argBase_);
    const dbQueryNode* cond = query_.compiledRoot;
    const bool hasOrder = query_.orderList != nullptr;

    if (query_.startKind != sfNone) {
        cursor_.link();
        startFrom();
        return cursor_.selection.count();
    }
    if (cond->kind == qnNoCondition && !hasOrder && !query_.limitGiven) {
        cursor_.link();
        cursor_.setWholeTable();
        return cursor_.chainCount;
    }
    const dbQueryNode* param = nullptr;
    if (isCurrentEqualsParam(cond, param)) {
        cursor_.link();
        Constant c;
        constantOf(param, argBase_, c);
        const oid x = oid(c.i);
        // A null or free oid names no record: nothing is selected.
        if (x != 0 && x < db_.workingRoot().indexCapacity()) {
            const uint32_t entry = db_.getEntry(x);
            const bool live = (entry & (oiFree | oiPageObject)) == 0 && (entry & ~uint32_t(oiFlagsMask)) != 0;
            if (live && limits_.start == 0 && limits_.count > 0) cursor_.selectionAdd(x);
        }
        return cursor_.selection.count();
    }

    cursor_.link();
    const dbOrderItem* single = hasOrder && query_.orderList->next == nullptr ? query_.orderList : nullptr;
    // Early LIMIT only when the delivered order can be the final one: no ORDER
    // BY, or a single key that is a field.
    order_.early = query_.limitGiven && (!hasOrder || (single != nullptr && single->field != nullptr));
    order_.wanted = single != nullptr ? single->field : nullptr;
    order_.ascending = single != nullptr ? single->ascending != 0 : true;

    bool ordered = false;
    if (cond->kind != qnNoCondition && indexSearch(cursor_, cond, true, false, ordered)) {
        if (hasOrder && !ordered) {
            const size_t keep = wanted(query_.limitGiven && !countersSet_);
            if (!firstInIndexOrder(keep)) sort(cursor_, keep);
        }
        if (query_.limitGiven && !countersSet_) applyLimits(cursor_, limits_);
        return cursor_.selection.count();
    }
    // The index search may have added records before it found a part it could
    // not answer: start again from an empty selection.
    cursor_.selection.reset();
    cursor_.dedupOn = false;
    setLimitCounters(cursor_, Limits{});
    countersSet_ = false;
    if (orderedWalk()) return cursor_.selection.count();
    if (scan(query_.limitGiven && !hasOrder)) return cursor_.selection.count();
    if (hasOrder) sort(cursor_, wanted(query_.limitGiven && !countersSet_));
    if (query_.limitGiven && !countersSet_) applyLimits(cursor_, limits_);
    return cursor_.selection.count();
}

struct Registration {
    Registration() { dbRegisterQueryExecution(); }
} registration;

}  // namespace

dbSelectStatistics& dbSelectStats() { return statistics; }

void dbRegisterQueryExecution() { dbSetSelectFunction(&dbSelect); }

uint32_t dbSelect(dbCursorBase& cursor, dbQueryText& query, uint32_t kind) {
    cursor.kind = kind;
    dbDatabase* db = cursor.database != nullptr ? cursor.database : cursor.table->database;
    if (db == nullptr || db == dbTableDesc::cloneEachDatabase()) {
        throw std::logic_error(std::string("table ") + cursor.table->name + " is not bound to a database");
    }
    dbThreadState* thread = db->attach();
    std::unique_ptr<dbCompilerExtension> own;
    dbQueryCompiler* compiler = nullptr;
    if (thread->compiler == nullptr) thread->compiler = std::make_unique<dbCompilerExtension>(db);
    if (auto* ext = dynamic_cast<dbCompilerExtension*>(thread->compiler.get())) {
        compiler = &ext->compiler;
    } else {
        own = std::make_unique<dbCompilerExtension>(db);
        compiler = &own->compiler;
    }
    if (!query.compileFor(*compiler, cursor.table)) return 0;
    try {
        dbSelectRun run(*db, cursor, query);
        return run.run();
    } catch (const dbException& e) {
        const bool runtime =
            e.getErrCode() == errArithmetic || e.getErrCode() == errIndexRange || e.getErrCode() == errNullReference;
        cursor.selection.reset();
        cursor.wholeTable = false;
        cursor.currentOid = 0;
        if (runtime) return 0;
        throw;
    }
}
