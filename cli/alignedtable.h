// Rows of cells laid out as the program's plain listings are: every column
// but the last of a row padded with blanks to its widest cell (in display
// columns), two blanks between columns, no blanks at the end of a line.
// The cells are kept in one buffer, not a string each, so a listing of many
// rows costs a few allocations; the widths are known only once every row is
// in, so nothing is written before that.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class AlignedTable {
public:
    // Appends a cell to the current row.
    void cell(std::string_view text);
    // The buffer of the current row's next cell, to append its text to;
    // closeCell ends it.
    std::string& openCell() { return cells_; }
    void closeCell();
    void endRow();
    bool empty() const { return rowEnds_.empty(); }

    // The lines of every row ended so far, handed to write in pieces of
    // about pieceBytes.
    template <class Write>
    void render(Write&& write, size_t pieceBytes = 64 * 1024) const;
    std::string text() const;

private:
    void renderRow(std::string& out, size_t row) const;

    std::string cells_;                 // every cell's text, one after another
    std::vector<uint32_t> cellEnds_;    // end of each cell in cells_
    std::vector<uint32_t> cellWidths_;  // display width of each cell
    std::vector<uint32_t> rowEnds_;     // end of each row in cellEnds_
    std::vector<size_t> widths_;        // widest cell of each column
};

template <class Write>
void AlignedTable::render(Write&& write, size_t pieceBytes) const {
    std::string piece;
    piece.reserve(pieceBytes + 1024);
    for (size_t r = 0; r < rowEnds_.size(); r++) {
        renderRow(piece, r);
        if (piece.size() >= pieceBytes) {
            write(piece);
            piece.clear();
        }
    }
    if (!piece.empty()) write(piece);
}
