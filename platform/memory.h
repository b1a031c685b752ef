// Page-aligned, zero-filled memory from the virtual-memory allocator, and the
// machine figures that size the page cache and worker pools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Returns committed zero-filled memory aligned to the system page, or nullptr
// when the system refuses. Release with freePages and the same size.
void* allocatePages(size_t size);
void freePages(void* address, size_t size);
// Hints that the block at address (from allocatePages) is used densely from its
// start, so the system may back it with large pages: fewer faults while it
// fills and far less work to release it. Only a hint; the contents stay zero.
void adviseDenseUse(void* address, size_t size);

// A fixed array of count zero-filled Ts in memory from allocatePages. The
// system supplies the zeros lazily, so allocating and releasing cost nothing
// for the pages of the array that were never touched. Move-only.
template <class T>
class osPageArray {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                  "all-zero bytes must be a valid T and nothing needs destroying");

public:
    osPageArray() = default;
    ~osPageArray() { release(); }
    osPageArray(osPageArray&& other) noexcept : data_(other.data_), count_(other.count_) {
        other.data_ = nullptr;
        other.count_ = 0;
    }
    osPageArray& operator=(osPageArray&& other) noexcept {
        if (this != &other) {
            release();
            data_ = other.data_;
            count_ = other.count_;
            other.data_ = nullptr;
            other.count_ = 0;
        }
        return *this;
    }
    osPageArray(const osPageArray&) = delete;
    osPageArray& operator=(const osPageArray&) = delete;

    // Replaces the array by count zero elements; false (and empty) when the
    // system refuses the memory.
    bool allocate(size_t count) {
        release();
        if (count > SIZE_MAX / sizeof(T)) return false;
        data_ = static_cast<T*>(allocatePages(count * sizeof(T)));
        if (data_ == nullptr) return false;
        count_ = count;
        return true;
    }
    void release() {
        if (data_ != nullptr) freePages(data_, count_ * sizeof(T));
        data_ = nullptr;
        count_ = 0;
    }

    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }
    bool allocated() const { return data_ != nullptr; }
    T* data() { return data_; }
    const T* data() const { return data_; }
    size_t size() const { return count_; }

private:
    T* data_ = nullptr;
    size_t count_ = 0;
};

// Total physical memory in bytes (0 when unknown).
uint64_t physicalMemorySize();
// The most address space the process may map (the smaller of its address-space
// and data limits), UINT64_MAX when neither is set.
uint64_t addressSpaceLimit();
// Number of processors (at least 1).
unsigned processorCount();
