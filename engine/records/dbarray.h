// The object-side form of an array field: count, elements, number owned.
//
// After an unpack an array either refers to the elements inside the fetched
// record (owned 0; valid until the cursor that fetched the record moves or is
// reset) or owns elements it allocated. The record's bytes are never written
// through an array: every mutating call first makes the array own a copy.
// Strings inside elements are plain pointers and are not copied.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <type_traits>
#include <utility>

// Untyped view used by the record walks; every dbArray<T> is one of these.
struct dbArrayBase {
    uint32_t count = 0;
    void* items = nullptr;
    uint32_t owned = 0;  // elements allocated by this object (capacity); 0 when referring
};

template <class T>
class dbArray : public dbArrayBase {
public:
    dbArray() = default;
    dbArray(std::initializer_list<T> values) { assign(values.begin(), static_cast<uint32_t>(values.size())); }
    dbArray(const dbArray& other) { assign(other.data(), other.count); }
    dbArray(dbArray&& other) noexcept { take(other); }
    dbArray& operator=(const dbArray& other) {
        if (this != &other) {
            dbArray copy(other);
            release();
            take(copy);
        }
        return *this;
    }
    dbArray& operator=(dbArray&& other) noexcept {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }
    ~dbArray() { release(); }

    uint32_t size() const { return count; }
    bool empty() const { return count == 0; }
    const T* data() const { return static_cast<const T*>(items); }
    const T* begin() const { return data(); }
    const T* end() const { return data() + count; }
    const T& operator[](uint32_t i) const { return data()[i]; }
    // True while the elements are those of a fetched record.
    bool refersToRecord() const { return owned == 0 && count != 0; }

    // Mutable element access; the array owns its elements afterwards.
    T& at(uint32_t i) {
        own();
        return static_cast<T*>(items)[i];
    }
    void assign(const T* values, uint32_t n) {
        T* fresh = n ? new T[n] : nullptr;
        std::copy(values, values + n, fresh);
        release();
        items = fresh;
        count = owned = n;
    }
    // Keeps the first min(n, size()) elements; new ones are value-initialised.
    void resize(uint32_t n) { reallocate(n, n); }
    void push_back(const T& value) {
        if (count == owned || owned == 0) reallocate(count, std::max<uint32_t>(count * 2, 4));
        static_cast<T*>(items)[count++] = value;
    }
    void erase(uint32_t i) {
        own();
        T* p = static_cast<T*>(items);
        std::move(p + i + 1, p + count, p + i);
        count--;
    }
    void clear() { release(); }

    // The dbArrayResize callback of a field of this array type.
    static void resizeCallback(void* arrayObject, const void* stored, uint32_t n) {
        auto* a = static_cast<dbArray*>(static_cast<dbArrayBase*>(arrayObject));
        a->release();
        if (n == 0) return;
        if (stored != nullptr) {
            if constexpr (std::is_trivially_copyable_v<T> && !std::is_same_v<T, bool>) {
                if (reinterpret_cast<uintptr_t>(stored) % alignof(T) == 0) {
                    a->items = const_cast<void*>(stored);
                    a->count = n;
                    return;
                }
            }
            // A misaligned block, or bools (any nonzero byte is true), is copied.
            a->reallocate(0, n);
            T* p = static_cast<T*>(a->items);
            const unsigned char* src = static_cast<const unsigned char*>(stored);
            for (uint32_t i = 0; i < n; i++) {
                if constexpr (std::is_same_v<T, bool>) {
                    p[i] = src[i] != 0;
                } else if constexpr (std::is_trivially_copyable_v<T>) {
                    std::memcpy(static_cast<void*>(&p[i]), src + i * sizeof(T), sizeof(T));
                }
            }
            a->count = n;
            return;
        }
        a->reallocate(n, n);
    }

private:
    void release() {
        if (owned != 0) delete[] static_cast<T*>(items);
        items = nullptr;
        count = owned = 0;
    }
    void take(dbArray& other) {
        count = other.count;
        items = other.items;
        owned = other.owned;
        other.items = nullptr;
        other.count = other.owned = 0;
    }
    void own() {
        if (owned == 0 && count != 0) reallocate(count, count);
    }
    // New storage of capacity cap holding the first min(n, count) elements, count := n.
    void reallocate(uint32_t n, uint32_t cap) {
        cap = std::max(cap, n);
        T* fresh = cap ? new T[cap]() : nullptr;
        std::copy(data(), data() + std::min(n, count), fresh);
        release();
        items = fresh;
        count = n;
        owned = cap;
    }
};
