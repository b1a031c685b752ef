#include "engine/query/orderwalk.h"

#include <algorithm>
#include <utility>

#include "engine/index/btree.h"
#include "engine/query/selectsort.h"

namespace {

// Index entries walked for the cost of reading one record for its sort key:
// an entry is a few bytes of a leaf page, a record read costs its page.
constexpr uint64_t entriesPerRecordRead = 8;

// The selected oids: a bitmap for the many entries that are not selected,
// and (oid, delivery position) pairs by oid for those that are.
class Members {
public:
    explicit Members(const std::vector<oid>& selected) : pairs_(selected.size()) {
        oid most = 0;
        for (size_t i = 0; i < selected.size(); i++) {
            pairs_[i] = {selected[i], uint32_t(i)};
            most = std::max(most, selected[i]);
        }
        std::sort(pairs_.begin(), pairs_.end());
        bits_.assign(size_t(most) / 64 + 1, 0);
        for (oid x : selected) bits_[x / 64] |= uint64_t(1) << (x % 64);
    }
    size_t size() const { return pairs_.size(); }
    // The delivery position of x, or -1 when x is not selected.
    int64_t seq(oid x) const {
        if (size_t(x) / 64 >= bits_.size() || !((bits_[x / 64] >> (x % 64)) & 1)) return -1;
        const auto it = std::lower_bound(pairs_.begin(), pairs_.end(), std::make_pair(x, uint32_t(0)));
        return it->second;
    }

private:
    std::vector<std::pair<oid, uint32_t>> pairs_;
    std::vector<uint64_t> bits_;
};

class FirstEntries : public dbIndexKeySink {
public:
    // keyLength: the size of the field's fixed keys, 0 for strings.
    FirstEntries(const dbSortKeys& keys, dbTopEntries& top, const Members& members, size_t wanted, uint64_t budget,
                 uint32_t keyLength)
        : keys_(keys), top_(top), members_(members), wanted_(wanted), budget_(budget), keyLength_(keyLength) {}

    bool add(const uint8_t* key, uint32_t length, oid_t record) override {
        if (matched_ == members_.size()) return false;  // every selected record found
        // Keys of another size than the field's: a tree that does not match
        // its field, which the sort does without.
        if (++visited_ > budget_ || (keyLength_ != 0 && length != keyLength_)) {
            exhausted_ = true;
            return false;
        }
        const int64_t seq = members_.seq(record);
        if (seq < 0 && matched_ < wanted_) return true;
        dbFullKey k = keys_.indexKey(key, length);
        // Past the wanted matches, the first key the order puts after the last
        // of them ends the walk: everything from here on comes later still.
        if (matched_ >= wanted_ && keys_.compareFirst(boundary_, k) != 0) return false;
        if (seq < 0) return true;
        dbSortEntry e{record, uint32_t(seq), {0}};
        dbSortKeys::shortKeyOf(k, e);
        top_.offer(e);
        if (++matched_ == wanted_) boundary_ = std::move(k);
        return true;
    }
    // The walk found what it is for: the wanted selected entries, within the budget.
    bool complete() const { return !exhausted_ && matched_ >= wanted_; }

private:
    const dbSortKeys& keys_;
    dbTopEntries& top_;
    const Members& members_;
    const size_t wanted_;
    const uint64_t budget_;
    const uint32_t keyLength_;
    uint64_t visited_ = 0;
    size_t matched_ = 0;
    dbFullKey boundary_;
    bool exhausted_ = false;
};

}  // namespace

bool dbFirstInIndexOrder(dbDatabase& db, const void* argBase, const dbOrderItem* list, uint32_t tableRows,
                         const std::vector<oid>& selected, size_t keep, dbSelectStatistics& stats,
                         std::vector<oid>& out) {
    out.clear();
    const dbFieldDesc* f = list->field;
    if (f == nullptr || !f->hasIndex() || f->treeIndex == 0 || f->storedType == ftRectangle ||
        (f->indexFlags & ixFoldCase) != 0) {
        return false;
    }
    const uint32_t keyLength = f->storedType == ftString ? 0 : dbBTreeKeyKind::fixedSizeOf(f->storedType, f->storedSize);
    if (f->storedType != ftString && keyLength == 0) return false;
    const uint64_t n = selected.size();
    if (keep == 0 || n < 2) return false;
    const uint64_t wanted = std::min<uint64_t>(keep, n);
    // Entries expected until the wanted ones turn up, were the selected spread
    // evenly over the order (all of them: about the whole tree); chosen at
    // half the sort's cost at most.
    const uint64_t rows = std::max<uint64_t>(tableRows, n);
    const uint64_t expected = wanted < n ? wanted * rows / n : rows;
    const uint64_t budget = n * entriesPerRecordRead;
    if (expected * 2 > budget) return false;

    const Members members(selected);
    dbSortKeys keys(db, argBase, list);
    dbTopEntries top(keys, keep, stats);
    FirstEntries sink(keys, top, members, size_t(wanted), budget, keyLength);
    dbIndexSearch s;
    s.keys = &sink;
    s.ascending = list->ascending != 0 ? 1 : 0;
    dbBTreeIndex::find(db, f->treeIndex, s, f->keyCompare);
    stats.indexSearches++;
    stats.pagesVisited += s.pagesVisited;
    // Past the budget, or fewer than the wanted selected entries in the whole
    // tree (it lacks entries of selected records): only the sort sees them all.
    if (!sink.complete()) return false;
    stats.orderIndexWalks++;
    for (const dbSortEntry& e : top.finish()) out.push_back(e.id);
    return true;
}
