// Rows of cells laid out as the program's plain listings are: every column
// but the last of a row padded with blanks to its widest cell (in display
// columns), two blanks between columns, no blanks at the end of a line.
// The cells are kept in a few buffers, not a string each, and the buffers
// grow by realloc, which moves a large one's pages instead of copying them
// into pages faulted in anew: a listing of many rows costs a few allocations.
// The widths are known only once every row is in, so nothing is written
// before that. Only the widths that pad are measured: a column that is the
// last of every row that has it is not.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

class AlignedTable {
public:
    AlignedTable() = default;
    AlignedTable(const AlignedTable&) = delete;
    AlignedTable& operator=(const AlignedTable&) = delete;

    // Appends a cell to the current row: the text, or a number in decimal.
    void cell(std::string_view text);
    void cell(int64_t number);
    void endRow();
    bool empty() const { return rows_.size() == 0; }

    // The lines of every row ended so far, handed to write in pieces of
    // about pieceBytes.
    template <class Write>
    void render(Write&& write, size_t pieceBytes = 64 * 1024) const;
    std::string text() const;

private:
    // A growing array of plain values.
    template <class T>
    class Buffer {
    public:
        Buffer() = default;
        Buffer(const Buffer&) = delete;
        Buffer& operator=(const Buffer&) = delete;
        ~Buffer() { std::free(data_); }
        void append(const T* values, size_t n) {
            if (n == 0) return;  // values may be null then, which memcpy must not be given
            if (size_ + n > capacity_) grow(size_ + n);
            std::memcpy(data_ + size_, values, n * sizeof(T));
            size_ += n;
        }
        void push_back(T value) { append(&value, 1); }
        const T* data() const { return data_; }
        size_t size() const { return size_; }
        T operator[](size_t i) const { return data_[i]; }
        T back() const { return data_[size_ - 1]; }

    private:
        // A small table stays in one small block; a large one moves to a
        // block big enough for malloc to map it on its own, so that realloc
        // moves its pages from then on rather than copying them, and pages
        // never written are never faulted in.
        static constexpr size_t smallBytes = 16 * 1024, largeBytes = 1024 * 1024;
        void grow(size_t least) {
            const size_t bytes = capacity_ * sizeof(T);
            size_t capacity = (bytes == 0 ? smallBytes : bytes < largeBytes ? largeBytes : 2 * bytes) / sizeof(T);
            while (capacity < least) capacity *= 2;
            void* p = std::realloc(data_, capacity * sizeof(T));
            if (p == nullptr) throw std::bad_alloc();
            data_ = static_cast<T*>(p);
            capacity_ = capacity;
        }
        T* data_ = nullptr;
        size_t size_ = 0, capacity_ = 0;
    };

    std::string_view cellText(size_t k) const;
    // The widest cell of each column that pads.
    std::vector<size_t> widths() const;
    void renderRow(std::string& out, size_t row, const std::vector<size_t>& widths) const;

    Buffer<char> text_;         // every cell's text, one after another
    Buffer<uint32_t> cellEnds_;  // end of each cell in text_
    Buffer<uint32_t> rows_;      // end of each row in cellEnds_
    size_t widestRow_ = 0;       // cells of the longest row
};

template <class Write>
void AlignedTable::render(Write&& write, size_t pieceBytes) const {
    const std::vector<size_t> w = widths();
    std::string piece;
    piece.reserve(pieceBytes + 1024);
    for (size_t r = 0; r < rows_.size(); r++) {
        renderRow(piece, r, w);
        if (piece.size() >= pieceBytes) {
            write(piece);
            piece.clear();
        }
    }
    if (!piece.empty()) write(piece);
}
