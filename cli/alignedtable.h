// Rows of cells laid out as the program's plain listings are: every column
// but the last of a row padded with blanks to its widest cell (in display
// columns), two blanks between columns, no blanks at the end of a line.
// The cells are kept in one buffer, not a string each, so a listing of many
// rows costs a few allocations; the widths are known only once every row is
// in, so nothing is written before that. Only the widths that pad are
// measured: a column that is the last of every row that has it is not.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class AlignedTable {
public:
    // Appends a cell to the current row.
    void cell(std::string_view text) {
        cells_ += text;
        closeCell();
    }
    // The buffer of the current row's next cell, to append its text to;
    // closeCell ends it.
    std::string& openCell() { return cells_; }
    void closeCell() { cellEnds_.push_back(uint32_t(cells_.size())); }
    void endRow();
    bool empty() const { return rowEnds_.empty(); }

    // The lines of every row ended so far, handed to write in pieces of
    // about pieceBytes.
    template <class Write>
    void render(Write&& write, size_t pieceBytes = 64 * 1024) const;
    std::string text() const;

private:
    struct Layout {
        std::vector<size_t> widths;      // widest cell of each column that pads
        std::vector<uint32_t> cellWidths;  // each cell's width, where its column pads
    };
    Layout layout() const;
    void renderRow(std::string& out, size_t row, const Layout& layout) const;

    std::string cells_;               // every cell's text, one after another
    std::vector<uint32_t> cellEnds_;  // end of each cell in cells_
    std::vector<uint32_t> rowEnds_;   // end of each row in cellEnds_
    size_t widestRow_ = 0;            // cells of the longest row
};

template <class Write>
void AlignedTable::render(Write&& write, size_t pieceBytes) const {
    const Layout l = layout();
    std::string piece;
    piece.reserve(pieceBytes + 1024);
    for (size_t r = 0; r < rowEnds_.size(); r++) {
        renderRow(piece, r, l);
        if (piece.size() >= pieceBytes) {
            write(piece);
            piece.clear();
        }
    }
    if (!piece.empty()) write(piece);
}
