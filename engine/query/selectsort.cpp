/*
 * Orders records for ORDER BY in two stages, first on 8-byte key forms and then, where those tie,
 * on full keys. dbSortKeys settles from the first list item how short forms compare, and extracts
 * keys from record bytes, index entries or evaluated expressions. In dbTopEntries, offer gathers
 * entries, prune drops those that can no longer be wanted, and finish sorts the rest and fetches
 * full keys only inside runs of equal short forms. The two stages must agree, so a change to a
 * short form needs a matching one in compareItem.
 */
#include "engine/query/selectsort.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/query/evaluator.h"
#include "engine/storage/errors.h"

namespace {

// The first byte lands in the top bits and a short string is padded with zeros, so unsigned
// comparison orders the results as strcmp orders the first 8 bytes. "ab" packs to
// 0x6162000000000000, below "abc" at 0x6162630000000000.
uint64_t packPrefix(const uint8_t* s, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; i++) v = (v << 8) | (i < n ? s[i] : 0);
    return v;
}

[[noreturn]] void damaged() { throw dbException(errFile, "Stored record is damaged"); }

// Must give the same order as realLess. Subtracting the NaN flags yields 1 for NaN against a
// number, -1 for the reverse and 0 for two NaNs.
int orderReal(double x, double y) {
    const bool xn = x != x, yn = y != y;
    if (xn || yn) return int(xn) - int(yn);
    return x < y ? -1 : x > y ? 1 : 0;
}

}  // namespace

// ---------------------------------------------------------------- keys

dbSortKeys::dbSortKeys(dbDatabase& db, const void* argBase, const dbOrderItem* list)
    : db_(db), argBase_(argBase), list_(list), ascending_(list->ascending != 0) {
    // kind_ tells shortLess which member of the key union to read, so it has to fit what
    // shortKeyAt and shortKeyOf store.
    if (const dbFieldDesc* f = list->field; f != nullptr) {
        switch (f->storedType) {
            case ftReal4:
            case ftReal8: kind_ = skReal; break;
            case ftReference:
            case ftString:
            case ftRawBinary: kind_ = skUnsigned; break;
            default: kind_ = skSigned; break;
        }
        // Equal short forms prove nothing for these two types: "abcdefgh1" and "abcdefgh2" share
        // their first 8 bytes, and raw keys are all 0.
        tiesNeedFull_ = f->storedType == ftString || f->storedType == ftRawBinary;
    } else {
        const int t = list->expression->type;
        kind_ = t == etReal ? skReal : (t == etReference || t == etString) ? skUnsigned : skSigned;
        tiesNeedFull_ = t == etString;
    }
    // With a second key even an exact first key leaves ties open.
    tiesNeedFull_ = tiesNeedFull_ || list->next != nullptr;
}

void dbSortKeys::shortKeyAt(const uint8_t* record, uint32_t size, dbSortEntry& e) const {
    const dbFieldDesc* f = list_->field;
    if (f->storedType == ftString) {
        // The common case of a scan sorted by a name: no copy of the text.
        const uint32_t at = f->storedOffset;
        if (at + 8 > size) damaged();
        // A string field holds a length and an offset from the record's start. The length counts
        // the closing NUL, so the text has n - 1 bytes and 0 means damage.
        const uint32_t n = dbGetU32(record + at), off = dbGetU32(record + at + 4);
        // Comparing n with size - off, once off > size is ruled out, avoids the 32-bit wrap that
        // off + n could have. With size 100 and off 90, n may be at most 10.
        if (n == 0 || off > size || n > size - off) damaged();
        e.key.u = packPrefix(record + off, std::min<uint32_t>(n - 1, 8));
        return;
    }
    if (f->storedType == ftRawBinary) {
        if (f->storedOffset + std::max<uint32_t>(f->storedSize, 1) > size) damaged();
        e.key.u = 0;  // every raw key ties; the full comparison orders them
        return;
    }
    const dbFullKey k = fieldKeyAt(f, record, size, true);
    // A reference is stored through key.i although shortLess reads key.u; it comes from 32
    // unsigned bits, so both members give the same number.
    if (k.kind == skReal) e.key.r = k.r;
    else e.key.i = k.i;
}

void dbSortKeys::shortKey(oid x, dbSortEntry& e) const {
    if (list_->field != nullptr) {
        dbReadView view;
        db_.rowForRead(x, view);
        shortKeyAt(view.get(), view.size(), e);
        return;
    }
    shortKeyOf(expressionKey(list_, x, true), e);
}

// Has to yield the same form as shortKeyAt for the same value, or entries from the two could not
// be compared.
void dbSortKeys::shortKeyOf(const dbFullKey& k, dbSortEntry& e) {
    if (k.kind == etString) e.key.u = packPrefix(reinterpret_cast<const uint8_t*>(k.text.data()), k.text.size());
    else if (k.kind == etRawBinary) e.key.u = 0;
    else if (k.kind == skReal) e.key.r = k.r;
    else e.key.i = k.i;
}

dbFullKey dbSortKeys::indexKey(const uint8_t* key, uint32_t length) const {
    const dbFieldDesc* f = list_->field;
    if (f->storedType != ftString) return fixedKey(f, key);
    dbFullKey k;
    k.kind = etString;
    k.text.assign(reinterpret_cast<const char*>(key), length == 0 ? 0 : length - 1);
    return k;
}

// Checks the bounds on behalf of fixedKey, which reads at p without knowing where the record ends.
dbFullKey dbSortKeys::fieldKeyAt(const dbFieldDesc* f, const uint8_t* rec, uint32_t size, bool prefixOnly) const {
    const uint32_t at = f->storedOffset;
    if (at + std::max<uint32_t>(f->storedSize, 1) > size) damaged();
    const uint8_t* p = rec + at;
    if (f->storedType != ftString) return fixedKey(f, p);
    const uint32_t n = dbGetU32(p), off = dbGetU32(p + 4);
    if (n == 0 || off > size || n > size - off) damaged();
    dbFullKey k;
    k.kind = etString;
    k.text.assign(reinterpret_cast<const char*>(rec + off), prefixOnly ? std::min<uint32_t>(n - 1, 8) : n - 1);
    return k;
}

dbFullKey dbSortKeys::fixedKey(const dbFieldDesc* f, const uint8_t* p) {
    dbFullKey k;
    switch (f->storedType) {
        case ftBool:
        case ftInt1:
            k.i = int8_t(*p);
            break;
        case ftInt2:
            k.i = int16_t(uint16_t(p[0] | (p[1] << 8)));
            break;
        case ftInt4:
        case ftArray:  // an array orders by its element count
            k.i = int32_t(dbGetU32(p));
            break;
        case ftInt8:
            k.i = int64_t(uint64_t(dbGetU32(p)) | (uint64_t(dbGetU32(p + 4)) << 32));
            break;
        case ftReal4: {
            float v;
            const uint32_t bits = dbGetU32(p);
            std::memcpy(&v, &bits, 4);
            k.kind = skReal;
            k.r = v;
            break;
        }
        case ftReal8: {
            const uint64_t bits = uint64_t(dbGetU32(p)) | (uint64_t(dbGetU32(p + 4)) << 32);
            k.kind = skReal;
            std::memcpy(&k.r, &bits, 8);
            break;
        }
        case ftReference:
            k.kind = skUnsigned;
            k.i = dbGetU32(p);
            break;
        case ftRawBinary:
            k.kind = etRawBinary;
            k.text.assign(reinterpret_cast<const char*>(p), f->storedSize);
            break;
        default:
            break;
    }
    return k;
}

dbFullKey dbSortKeys::expressionKey(const dbOrderItem* item, oid x, bool prefixOnly) const {
    dbFullKey k;
    if (item->expression->type == etString) {
        k.kind = etString;
        if (prefixOnly) {
            char buf[8];
            const size_t n = dbQueryEvaluator::keyString(db_, item->expression, x, item->table, buf, 8, argBase_);
            k.text.assign(buf, std::min<size_t>(n, 8));
        } else {
            k.text = dbQueryEvaluator::keyText(db_, item->expression, x, item->table, argBase_);
        }
        return k;
    }
    const dbEvalValue v = dbQueryEvaluator::keyValue(db_, item->expression, x, item->table, argBase_);
    if (v.type == etReal) {
        k.kind = skReal;
        k.r = v.realValue;
    } else {
        k.kind = v.type == etReference ? skUnsigned : skSigned;
        k.i = v.intValue;
    }
    return k;
}

// Pushes one key for each item in list order, which lets compare pair a[i] with the i-th item. The
// record is read at the first field item, so a list of expressions alone does not read it here.
std::vector<dbFullKey> dbSortKeys::fullKeys(oid x) const {
    std::vector<dbFullKey> keys;
    dbReadView view;  // read once for every field key
    bool read = false;
    for (const dbOrderItem* item = list_; item != nullptr; item = item->next) {
        if (item->field == nullptr) {
            keys.push_back(expressionKey(item, x, false));
            continue;
        }
        if (!read) {
            db_.rowForRead(x, view);
            read = true;
        }
        keys.push_back(fieldKeyAt(item->field, view.get(), view.size(), false));
    }
    return keys;
}

int dbSortKeys::compareItem(const dbOrderItem* item, const dbFullKey& x, const dbFullKey& y) {
    int c = 0;
    if (x.kind == etString) {
        // strcmp compares bytes as unsigned, as packPrefix does, so full keys only refine the
        // order of the short forms.
        c = std::strcmp(x.text.c_str(), y.text.c_str());
    } else if (x.kind == etRawBinary) {
        const dbFieldDesc* f = item->field;
        dbKeyCompare cmp = f != nullptr && f->keyCompare != nullptr ? f->keyCompare : dbCompareBytes;
        c = cmp(x.text.data(), y.text.data(), x.text.size());
    } else if (x.kind == skReal) {
        c = orderReal(x.r, y.r);
    } else if (x.kind == skUnsigned) {
        c = uint64_t(x.i) < uint64_t(y.i) ? -1 : uint64_t(x.i) > uint64_t(y.i) ? 1 : 0;
    } else {
        c = x.i < y.i ? -1 : x.i > y.i ? 1 : 0;
    }
    // Under a descending key NaN therefore comes first, as it does when shortLess swaps its
    // arguments. The delivery position that settles full ties is not reversed.
    return item->ascending ? c : -c;
}

int dbSortKeys::compare(const std::vector<dbFullKey>& a, const std::vector<dbFullKey>& b) const {
    size_t i = 0;
    for (const dbOrderItem* item = list_; item != nullptr; item = item->next, i++) {
        if (const int c = compareItem(item, a[i], b[i]); c != 0) return c;
    }
    return 0;
}

// ---------------------------------------------------------------- the first `keep` entries

namespace {

// Entries are pruned when twice the wanted number are held, but never in
// batches so small that pruning itself would dominate.
constexpr size_t minimumBatch = 1024;

}  // namespace

dbTopEntries::dbTopEntries(const dbSortKeys& keys, size_t keep, dbSelectStatistics& stats)
    : keys_(keys), keep_(keep), stats_(stats) {
    // A huge keep turns off pruning in offer and keeps 2 * keep_ from overflowing. Otherwise keep
    // 10 prunes at 1024 entries and keep 1000 at 2000.
    pruneAt_ = keep_ >= SIZE_MAX / 4 ? SIZE_MAX : std::max(2 * keep_, minimumBatch);
}

bool dbTopEntries::offer(const dbSortEntry& e) {
    if (keep_ == 0) return false;
    // The cutoff may be out of date, which lets in extra entries but refuses none that belongs. An
    // entry equivalent to it is accepted, since full keys may put it ahead.
    if (hasCutoff_ && before(cutoff_, e)) return false;
    held_.push_back(e);
    if (held_.size() >= pruneAt_) prune();
    return true;
}

// Keeps the first keep_ entries by before() and every entry equivalent to
// the keep_-th (their full keys may still put them ahead of it).
void dbTopEntries::prune() {
    if (held_.size() <= keep_) return;
    // Both callers return early when keep_ is 0, which would make keep_ - 1 wrap.
    const auto nth = held_.begin() + std::ptrdiff_t(keep_ - 1);
    std::nth_element(held_.begin(), nth, held_.end(), [this](const dbSortEntry& a, const dbSortEntry& b) {
        return before(a, b);
    });
    cutoff_ = *nth;
    hasCutoff_ = true;
    // After nth_element nothing in the tail orders before the cutoff, so whatever the cutoff is
    // not before is equivalent to it and stays.
    held_.erase(std::partition(nth + 1, held_.end(), [this](const dbSortEntry& e) { return !before(cutoff_, e); }),
                held_.end());
    // Without this a long tie would cause a prune at each offer. If keep is 10 and all 1024 held
    // entries tie, none can be dropped and the next prune waits for 2048.
    pruneAt_ = std::max(pruneAt_, 2 * held_.size());
}

std::vector<dbSortEntry>& dbTopEntries::finish() {
    if (keep_ == 0) {
        held_.clear();
        return held_;
    }
    prune();
    const auto bySeq = [this](const dbSortEntry& a, const dbSortEntry& b) {
        if (keys_.shortLess(a, b)) return true;
        if (keys_.shortLess(b, a)) return false;
        return a.seq < b.seq;
    };
    // Brings equal short forms together as runs for the loop below; where no full keys are needed,
    // this is already the final order.
    std::sort(held_.begin(), held_.end(), bySeq);
    if (keys_.tiesNeedFullKeys()) {
        struct Tied {
            std::vector<dbFullKey> keys;
            dbSortEntry entry;
        };
        std::vector<Tied> run;
        size_t i = 0;
        // Only runs that start before keep_ matter; the last of them may cross it.
        while (i < held_.size() && i < keep_) {
            size_t j = i + 1;
            while (j < held_.size() && !keys_.shortLess(held_[i], held_[j])) j++;
            if (j - i > 1) {
                run.clear();
                for (size_t k = i; k < j; k++) {
                    run.push_back({keys_.fullKeys(held_[k].id), held_[k]});
                    stats_.sortTieReads++;
                }
                const auto less = [this](const Tied& a, const Tied& b) {
                    const int c = keys_.compare(a.keys, b.keys);
                    return c != 0 ? c < 0 : a.entry.seq < b.entry.seq;
                };
                // Only places below keep_ have to be filled. With keep 5 and a run from 3 up to 9,
                // need is 2: two of the six entries are ordered and written back, and the stale
                // ones behind them are cut off by the final resize.
                const size_t need = std::min(j, keep_) - i;
                if (need < run.size()) std::partial_sort(run.begin(), run.begin() + std::ptrdiff_t(need), run.end(), less);
                else std::sort(run.begin(), run.end(), less);
                for (size_t k = 0; k < need; k++) held_[i + k] = run[k].entry;
            }
            i = j;
        }
    }
    if (held_.size() > keep_) held_.resize(keep_);
    return held_;
}
