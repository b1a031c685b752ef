/*
 * Gathers cells in flat buffers, then lays them out in two passes: widths() measures the columns
 * that pad, and renderRow() writes each line with those widths. Only ends are stored, so a cell or
 * row starts where the one before it ended, the first at 0. Cells added after the last endRow()
 * are not printed.
 */
#include "cli/alignedtable.h"

#include <algorithm>
#include <charconv>

#include "cli/displaywidth.h"

void AlignedTable::cell(std::string_view text) {
    text_.append(text.data(), text.size());
    cellEnds_.push_back(uint32_t(text_.size()));
}

void AlignedTable::cell(int64_t number) {
    char digits[24];
    // The longest int64_t, -9223372036854775808, takes 20 characters, so the conversion always
    // fits and ec needs no check.
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, number);
    cell(std::string_view(digits, size_t(end - digits)));
}

void AlignedTable::endRow() {
    const size_t first = rows_.size() == 0 ? 0 : rows_.back();
    widestRow_ = std::max(widestRow_, cellEnds_.size() - first);
    rows_.push_back(uint32_t(cellEnds_.size()));
}

std::string_view AlignedTable::cellText(size_t k) const {
    const uint32_t begin = k == 0 ? 0 : cellEnds_[k - 1];
    return std::string_view(text_.data() + begin, cellEnds_[k] - begin);
}

std::vector<size_t> AlignedTable::widths() const {
    // Column c pads in some row only when a row has more than c + 1 cells;
    // then every cell of column c counts for its width, a row's last too.
    std::vector<size_t> w(widestRow_ == 0 ? 0 : widestRow_ - 1, 0);
    for (size_t r = 0; r < rows_.size(); r++) {
        const size_t first = r == 0 ? 0 : rows_[r - 1];
        // Leaves out cells beyond the padding columns: with rows of 2 and 3 cells, w has 2 entries
        // and the third cell is not measured.
        const size_t end = std::min<size_t>(rows_[r], first + w.size());
        for (size_t k = first; k < end; k++) w[k - first] = std::max(w[k - first], displayWidth(cellText(k)));
    }
    return w;
}

void AlignedTable::renderRow(std::string& out, size_t row, const std::vector<size_t>& w) const {
    const size_t first = row == 0 ? 0 : rows_[row - 1];
    const size_t end = rows_[row];
    const size_t start = out.size();
    for (size_t k = first; k < end; k++) {
        const std::string_view text = cellText(k);
        out += text;
        // The width is at least this cell's own, so the subtraction cannot wrap. "7" in a column 4
        // wide gets 4 - 1 + 2 = 5 blanks.
        if (k + 1 < end) out.append(w[k - first] - displayWidth(text) + 2, ' ');
    }
    while (out.size() > start && out.back() == ' ') out.pop_back();
    out += '\n';
}

std::string AlignedTable::text() const {
    const std::vector<size_t> w = widths();
    std::string all;
    all.reserve(text_.size() + cellEnds_.size() * 2);
    for (size_t r = 0; r < rows_.size(); r++) renderRow(all, r, w);
    return all;
}
