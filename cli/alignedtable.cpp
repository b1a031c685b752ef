#include "cli/alignedtable.h"

#include <algorithm>

#include "cli/displaywidth.h"

void AlignedTable::endRow() {
    const size_t first = rowEnds_.empty() ? 0 : rowEnds_.back();
    widestRow_ = std::max(widestRow_, cellEnds_.size() - first);
    rowEnds_.push_back(uint32_t(cellEnds_.size()));
}

AlignedTable::Layout AlignedTable::layout() const {
    // Column c pads in some row only when a row has more than c + 1 cells;
    // then every cell of column c counts for its width, a row's last too.
    Layout l;
    const size_t padded = widestRow_ == 0 ? 0 : widestRow_ - 1;
    l.widths.assign(padded, 0);
    l.cellWidths.assign(cellEnds_.size(), 0);
    for (size_t r = 0; r < rowEnds_.size(); r++) {
        const size_t first = r == 0 ? 0 : rowEnds_[r - 1];
        const size_t end = std::min<size_t>(rowEnds_[r], first + padded);
        for (size_t k = first; k < end; k++) {
            const uint32_t begin = k == 0 ? 0 : cellEnds_[k - 1];
            const uint32_t w = uint32_t(displayWidth(std::string_view(cells_).substr(begin, cellEnds_[k] - begin)));
            l.cellWidths[k] = w;
            l.widths[k - first] = std::max<size_t>(l.widths[k - first], w);
        }
    }
    return l;
}

void AlignedTable::renderRow(std::string& out, size_t row, const Layout& l) const {
    const size_t first = row == 0 ? 0 : rowEnds_[row - 1];
    const size_t end = rowEnds_[row];
    const size_t start = out.size();
    for (size_t k = first; k < end; k++) {
        const uint32_t begin = k == 0 ? 0 : cellEnds_[k - 1];
        out.append(cells_, begin, cellEnds_[k] - begin);
        if (k + 1 < end) out.append(l.widths[k - first] - l.cellWidths[k] + 2, ' ');
    }
    while (out.size() > start && out.back() == ' ') out.pop_back();
    out += '\n';
}

std::string AlignedTable::text() const {
    const Layout l = layout();
    std::string all;
    all.reserve(cells_.size() + cellEnds_.size() * 2);
    for (size_t r = 0; r < rowEnds_.size(); r++) renderRow(all, r, l);
    return all;
}
