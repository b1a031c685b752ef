#include "cli/alignedtable.h"

#include <algorithm>

#include "cli/displaywidth.h"

void AlignedTable::cell(std::string_view text) {
    cells_ += text;
    closeCell();
}

void AlignedTable::closeCell() {
    const uint32_t begin = cellEnds_.empty() ? 0 : cellEnds_.back();
    const uint32_t width = uint32_t(displayWidth(std::string_view(cells_).substr(begin)));
    const size_t column = cellEnds_.size() - (rowEnds_.empty() ? 0 : rowEnds_.back());
    if (widths_.size() <= column) widths_.resize(column + 1, 0);
    widths_[column] = std::max<size_t>(widths_[column], width);
    cellEnds_.push_back(uint32_t(cells_.size()));
    cellWidths_.push_back(width);
}

void AlignedTable::endRow() { rowEnds_.push_back(uint32_t(cellEnds_.size())); }

void AlignedTable::renderRow(std::string& out, size_t row) const {
    const size_t first = row == 0 ? 0 : rowEnds_[row - 1];
    const size_t end = rowEnds_[row];
    const size_t start = out.size();
    for (size_t k = first; k < end; k++) {
        const uint32_t begin = k == 0 ? 0 : cellEnds_[k - 1];
        out.append(cells_, begin, cellEnds_[k] - begin);
        if (k + 1 < end) out.append(widths_[k - first] - cellWidths_[k] + 2, ' ');
    }
    while (out.size() > start && out.back() == ' ') out.pop_back();
    out += '\n';
}

std::string AlignedTable::text() const {
    std::string all;
    all.reserve(cells_.size() + cellEnds_.size() * 2);
    for (size_t r = 0; r < rowEnds_.size(); r++) renderRow(all, r);
    return all;
}
