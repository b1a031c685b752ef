#include "engine/query/orderwalk.h"

#include <algorithm>
#include <utility>

#include "engine/index/btree.h"
#include "engine/query/selectsort.h"

namespace {

// Index entries walked for the cost of reading one record for its sort key:
// an entry is a few bytes of a leaf page, a record read costs its page.
constexpr uint64_t entriesPerRecordRead = 8;

class FirstEntries : public dbIndexKeySink {
public:
    FirstEntries(const dbSortKeys& keys, dbTopEntries& top, const std::vector<std::pair<oid, uint32_t>>& members,
                 size_t keep, uint64_t budget)
        : keys_(keys), top_(top), members_(members), keep_(keep), budget_(budget) {}

    bool add(const uint8_t* key, uint32_t length, oid_t record) override {
        if (++visited_ > budget_) {
            exhausted_ = true;
            return false;
        }
        const auto it = std::lower_bound(members_.begin(), members_.end(), std::make_pair(oid(record), uint32_t(0)));
        const bool selected = it != members_.end() && it->first == record;
        if (!selected && matched_ < keep_) return true;
        dbFullKey k = keys_.indexKey(key, length);
        // Past keep matches, the first key the order puts after the last of
        // them ends the walk: everything from here on comes later still.
        if (matched_ >= keep_ && keys_.compareFirst(boundary_, k) != 0) return false;
        if (!selected) return true;
        dbSortEntry e{record, it->second, {0}};
        dbSortKeys::shortKeyOf(k, e);
        top_.offer(e);
        if (++matched_ == keep_) boundary_ = std::move(k);
        return true;
    }
    // The walk found what it is for: keep selected entries, within the budget.
    bool complete() const { return !exhausted_ && matched_ >= keep_; }

private:
    const dbSortKeys& keys_;
    dbTopEntries& top_;
    const std::vector<std::pair<oid, uint32_t>>& members_;  // (oid, delivery position), by oid
    const size_t keep_;
    const uint64_t budget_;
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
    const uint64_t n = selected.size();
    if (keep == 0 || keep >= n) return false;
    // Entries expected before keep selected ones turn up, were the selected
    // spread evenly over the order; chosen at half the sort's cost at most.
    const uint64_t expected = uint64_t(keep) * std::max<uint32_t>(tableRows, 1) / n;
    const uint64_t budget = n * entriesPerRecordRead;
    if (expected * 2 > budget) return false;

    std::vector<std::pair<oid, uint32_t>> members(selected.size());
    for (size_t i = 0; i < selected.size(); i++) members[i] = {selected[i], uint32_t(i)};
    std::sort(members.begin(), members.end());
    dbSortKeys keys(db, argBase, list);
    dbTopEntries top(keys, keep, stats);
    FirstEntries sink(keys, top, members, keep, budget);
    dbIndexSearch s;
    s.keys = &sink;
    s.ascending = list->ascending != 0 ? 1 : 0;
    dbBTreeIndex::find(db, f->treeIndex, s, f->keyCompare);
    stats.indexSearches++;
    stats.pagesVisited += s.pagesVisited;
    // Fewer than keep selected entries in the whole tree: the tree lacks
    // entries of selected records, and only the sort sees them all.
    if (!sink.complete()) return false;
    stats.orderIndexWalks++;
    for (const dbSortEntry& e : top.finish()) out.push_back(e.id);
    return true;
}
