/*
 * Searches and edits a single B-tree page in its buffer, and computes where a run of entries is
 * cut when pages split, join or share. The key kind picks one of two layouts, fixed-size keys or
 * string slots, and supplies the key order. Small changes go straight to the page through
 * insertAt, removeAt and replaceKey. Larger ones load pages into a dbBTreeSequence, pick a
 * boundary, and store the parts back. A page does not record whether it is a leaf or inner, so
 * callers pass that in, and they check for room before insertAt and store, which merely assert it.
 */
#include "engine/index/btreepage.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cctype>
#include <cstring>

using namespace dbBTreeLayout;

namespace {

uint16_t getU16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
// Keeps the low 16 bits of v. Offsets and lengths within the data area are at most 8,184, so they
// fit.
void putU16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
uint64_t getU64(const uint8_t* p) { return uint64_t(dbGetU32(p)) | (uint64_t(dbGetU32(p + 4)) << 32); }

template <typename T>
int order(T a, T b) {
    // Compares rather than subtracts, because a difference can overflow: INT32_MIN minus 1 has no
    // int32_t value.
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Reals order as numbers; a NaN sorts after every number and equals every other
// NaN, so the order stays total and a tree holding NaN keys stays searchable.
template <typename T>
int orderReal(T a, T b) {
    // A NaN is the one value that differs from itself. NaN against 5.0 gives 1 - 0 = 1, and two
    // NaNs give 0.
    bool an = a != a, bn = b != b;
    if (an || bn) return int(an) - int(bn);
    return order(a, b);
}

int compareStrings(const uint8_t* a, uint32_t aLength, const uint8_t* b, uint32_t bLength) {
    // Both end in their NUL, so the shorter one decides at its NUL unless the
    // lengths are equal.
    int r = std::memcmp(a, b, std::min(aLength, bLength));
    // For "ab" (3 bytes) and "abc" (4 bytes), memcmp sees 3 bytes and decides at NUL against 'c',
    // giving -1.
    if (r != 0) return r < 0 ? -1 : 1;
    return order(aLength, bLength);
}

}  // namespace

// --- Key kind ------------------------------------------------------------------

uint32_t dbBTreeKeyKind::fixedSizeOf(uint32_t type, uint32_t keySize) {
    switch (type) {
        case ftBool:
        case ftInt1: return 1;
        case ftInt2: return 2;
        case ftInt4:
        case ftReal4:
        case ftReference: return 4;
        case ftInt8:
        case ftReal8: return 8;
        case ftRawBinary: return keySize;
        // Strings land here as well, and isSupported reads 0 as "no fixed size", so it has to
        // accept ftString before asking.
        default: return 0;
    }
}

bool dbBTreeKeyKind::isSupported(uint32_t type, uint32_t keySize) {
    if (type == ftString) return true;
    // The upper limit guarantees four entries a page: 2,042 key bytes plus a 4-byte oid make
    // 2,046, and 8,184 / 2,046 = 4. The split point for inner pages, M / 2 - 1, relies on this to
    // be at least 1.
    if (type == ftRawBinary) return keySize >= 1 && keySize <= dbBTreeMaxFixedKey;
    return fixedSizeOf(type, keySize) != 0;
}

dbBTreeKeyKind::dbBTreeKeyKind(uint32_t type, uint32_t keySize, dbKeyCompare compare)
    : type_(type),
      keySize_(fixedSizeOf(type, keySize)),
      maxEntries_(0),
      string_(type == ftString),
      raw_(compare != nullptr ? compare : dbCompareBytes) {
    assert(isSupported(type, keySize));
    // Each entry costs its key plus a 4-byte oid, so a 4-byte key gives 8,184 / 8 = 1,023. String
    // pages have no fixed limit and are measured in bytes instead.
    if (!string_) maxEntries_ = dataSize / (keySize_ + 4);
}

int dbBTreeKeyKind::compare(const uint8_t* a, uint32_t aLength, const uint8_t* b, uint32_t bLength) const {
    switch (type_) {
        case ftBool:
        case ftInt1: return order(int8_t(a[0]), int8_t(b[0]));
        case ftInt2: return order(int16_t(getU16(a)), int16_t(getU16(b)));
        case ftInt4: return order(int32_t(dbGetU32(a)), int32_t(dbGetU32(b)));
        // References compare unsigned, so 0x80000000 sorts after 1; as an ftInt4 the same bytes
        // would sort before it.
        case ftReference: return order(dbGetU32(a), dbGetU32(b));
        case ftReal4: return orderReal(std::bit_cast<float>(dbGetU32(a)), std::bit_cast<float>(dbGetU32(b)));
        case ftInt8: return order(int64_t(getU64(a)), int64_t(getU64(b)));
        case ftReal8: return orderReal(std::bit_cast<double>(getU64(a)), std::bit_cast<double>(getU64(b)));
        case ftString: return compareStrings(a, aLength, b, bLength);
        default: {
            // The raw comparison may return any int, so its sign is reduced to -1, 0 or 1 like the
            // other cases.
            int r = raw_(a, b, keySize_);
            return r < 0 ? -1 : (r > 0 ? 1 : 0);
        }
    }
}

// --- Sequence ------------------------------------------------------------------

void dbBTreeSequence::clear() {
    bytes_.clear();
    offsets_.clear();
    lengths_.clear();
    oids.clear();
}

void dbBTreeSequence::reserve(uint32_t keys, uint32_t bytes) {
    bytes_.reserve(bytes);
    offsets_.reserve(keys);
    lengths_.reserve(keys);
    // One more than the keys, for the last child of an inner sequence.
    oids.reserve(keys + 1);
}

void dbBTreeSequence::append(dbBTreeKey key) { insert(size(), key); }

// The oids are left alone, so the caller has to insert the matching one at the same position. The
// key must not point into this sequence's own arena, since growing the arena can move it; for the
// same reason, keys obtained earlier from key() may dangle afterwards.
void dbBTreeSequence::insert(uint32_t i, dbBTreeKey key) {
    // Key bytes are only ever appended to the arena; erased keys leave garbage
    // behind, which is fine for the short life of a sequence.
    uint32_t at = uint32_t(bytes_.size());
    bytes_.insert(bytes_.end(), key.data, key.data + key.length);
    // Offsets follow key order while the arena follows arrival order. With keys at 0 and 5 and an
    // arena of 9 bytes, inserting at position 1 gives offsets 0, 9, 5.
    offsets_.insert(offsets_.begin() + i, at);
    lengths_.insert(lengths_.begin() + i, key.length);
}

// The matching oid stays in oids until the caller removes it; which one goes depends on the child
// being dropped.
void dbBTreeSequence::erase(uint32_t i) {
    offsets_.erase(offsets_.begin() + i);
    lengths_.erase(lengths_.begin() + i);
}

void dbBTreeSequence::replace(uint32_t i, dbBTreeKey key) {
    uint32_t at = uint32_t(bytes_.size());
    bytes_.insert(bytes_.end(), key.data, key.data + key.length);
    offsets_[i] = at;
    lengths_[i] = key.length;
}

// --- Page ------------------------------------------------------------------------

dbBTreeKey dbBTreePage::key(uint32_t i) const {
    // The result points into the page buffer, so a later change to this page can alter or move the
    // bytes behind it.
    if (!kind_->isString()) return {fixedKey(i), kind_->keySize()};
    const uint8_t* s = slot(i);
    uint32_t offset = getU16(s + 6), length = getU16(s + 4);
    // A damaged slot must not lead outside the page; it reads as the empty key
    // (and fails checkLayout).
    static const uint8_t empty[1] = {0};
    // Both values are at most 65,535, so the 32-bit sum cannot wrap. Offset 8,180 with length 10
    // ends at 8,190, past 8,184, and yields the empty key, whose length 1 is its NUL.
    if (length == 0 || offset + length > dataSize) return {empty, 1};
    return {p_ + dataOffset + offset, length};
}

bool dbBTreePage::isSane(bool slots) const {
    uint32_t n = count();
    // The page kind is not known here, so a count of M passes even for an inner page; checkLayout
    // applies the tighter M - 1.
    if (!kind_->isString()) return n <= kind_->maxEntries() && stringBytes() == 0;
    // Widened to 64 bits because a damaged count can be any 32-bit value: 0x20000000 slots of 8
    // bytes would wrap to 0 and pass.
    uint64_t bytes = stringBytes();
    // n slots and the key bytes share the data area; an inner page's last slot
    // (slot n) must lie inside it too.
    if (bytes > dataSize || uint64_t(n) * slotSize + bytes > dataSize || (uint64_t(n) + 1) * slotSize > dataSize)
        return false;
    // Without the slot walk, key() still guards its own reads, but dropKeyBytes trusts the offsets
    // and lengths that the walk verifies.
    if (!slots) return true;
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t* s = slot(i);
        uint32_t offset = getU16(s + 6), length = getU16(s + 4);
        // The test above holds bytes to at most dataSize, so the subtraction cannot wrap.
        if (length == 0 || offset < dataSize - bytes || offset + length > dataSize) return false;
    }
    return true;
}

oid_t dbBTreePage::oidAt(uint32_t i) const {
    // Keys grow up from the front and oids down from the end, so neither array shifts when the
    // other grows. With 4-byte keys, key 2 is at 16 and oid 2 at 8,180.
    if (!kind_->isString()) return dbGetU32(p_ + lastOidOffset - 4 * i);
    return dbGetU32(slot(i));
}

void dbBTreePage::setOidAt(uint32_t i, oid_t value) {
    if (!kind_->isString())
        dbPutU32(p_ + lastOidOffset - 4 * i, value);
    else
        dbPutU32(slot(i), value);
}

void dbBTreePage::clear() {
    // Apart from the header and the first slot, old bytes stay in place; with both counts at 0
    // they are free space.
    setCount(0);
    setStringBytes(0);
    // The first slot of a string page becomes the child-only slot of an empty
    // inner page: no key.
    std::memset(p_ + dataOffset, 0, slotSize);
}

namespace {

// Binary search for the first position whose key is not less than (upper: is
// greater than) the searched key. The comparison is chosen once per search.
template <typename Less>
uint32_t searchPage(uint32_t n, Less less) {
    // Positions below lo satisfy less and those from hi on do not. With n = 5 and three smaller
    // keys, mid runs 2, 4, 3 and the result is 3; an empty page gives 0.
    uint32_t lo = 0, hi = n;
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        if (less(mid))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

template <typename Decode, typename Order>
uint32_t searchFixed(const uint8_t* keys, uint32_t size, uint32_t n, const uint8_t* key, bool upper, Decode decode,
                     Order cmp) {
    auto k = decode(key);
    // Accepting equal keys moves the result past duplicates: for 7 in 5, 7, 7, 9 the upper bound
    // is 3 and the lower bound 1.
    if (upper) return searchPage(n, [&](uint32_t i) { return cmp(decode(keys + i * size), k) <= 0; });
    return searchPage(n, [&](uint32_t i) { return cmp(decode(keys + i * size), k) < 0; });
}

}  // namespace

// The typed cases avoid a switch on the key type for each probe. Their decoding and order must
// stay the same as in dbBTreeKeyKind::compare, or searches would disagree with the order used
// elsewhere.
static uint32_t boundOf(const dbBTreePage& page, const dbBTreeKeyKind& kind, const uint8_t* keys, dbBTreeKey key,
                        bool upper) {
    uint32_t n = page.count();
    const uint8_t* k = key.data;
    switch (kind.type()) {
        case ftBool:
        case ftInt1:
            return searchFixed(keys, 1, n, k, upper, [](const uint8_t* p) { return int8_t(p[0]); },
                               order<int8_t>);
        case ftInt2:
            return searchFixed(keys, 2, n, k, upper, [](const uint8_t* p) { return int16_t(getU16(p)); },
                               order<int16_t>);
        case ftInt4:
            return searchFixed(keys, 4, n, k, upper, [](const uint8_t* p) { return int32_t(dbGetU32(p)); },
                               order<int32_t>);
        case ftReference:
            return searchFixed(keys, 4, n, k, upper, [](const uint8_t* p) { return dbGetU32(p); },
                               order<uint32_t>);
        case ftInt8:
            return searchFixed(keys, 8, n, k, upper, [](const uint8_t* p) { return int64_t(getU64(p)); },
                               order<int64_t>);
        case ftReal4:
            return searchFixed(keys, 4, n, k, upper,
                               [](const uint8_t* p) { return std::bit_cast<float>(dbGetU32(p)); },
                               orderReal<float>);
        case ftReal8:
            return searchFixed(keys, 8, n, k, upper,
                               [](const uint8_t* p) { return std::bit_cast<double>(getU64(p)); },
                               orderReal<double>);
        // Strings and raw binary go through compare, as they need the stored length or the
        // comparison callback. The keys pointer is not used here.
        default:
            if (upper)
                return searchPage(n, [&](uint32_t i) {
                    dbBTreeKey ki = page.key(i);
                    return kind.compare(ki.data, ki.length, key.data, key.length) <= 0;
                });
            return searchPage(n, [&](uint32_t i) {
                dbBTreeKey ki = page.key(i);
                return kind.compare(ki.data, ki.length, key.data, key.length) < 0;
            });
    }
}

uint32_t dbBTreePage::lowerBound(dbBTreeKey key) const { return boundOf(*this, *kind_, fixedKey(0), key, false); }

uint32_t dbBTreePage::upperBound(dbBTreeKey key) const { return boundOf(*this, *kind_, fixedKey(0), key, true); }

bool dbBTreePage::hasRoom(bool inner, uint32_t keyLength) const {
    uint32_t n = count();
    // An inner page gives up one entry's space to its extra child: with M = 1,023 a leaf takes
    // 1,023 keys, an inner page 1,022.
    if (!kind_->isString()) return n < kind_->maxEntries() - (inner ? 1 : 0);
    uint32_t slots = n + (inner ? 1 : 0);
    // Counts the new slot and the key bytes. A leaf with 100 keys and 7,000 string bytes needs
    // 7,000 + 808 = 7,808 before the key, so 376 more bytes just fit.
    return uint64_t(stringBytes()) + slotSize * (slots + 1) + keyLength <= dataSize;
}

uint32_t dbBTreePage::usedBytes(bool inner) const {
    uint32_t n = count();
    if (!kind_->isString()) return (n + (inner ? 1 : 0)) * (kind_->keySize() + 4);
    return stringBytes() + slotSize * (n + (inner ? 1 : 0));
}

bool dbBTreePage::underflows(bool inner) const {
    if (!kind_->isString()) return usedBytes(inner) < halfPage;
    // Counts n + 1 slots for leaves as well as inner pages, so a string leaf using 4,084 bytes
    // reaches 4,092 and does not underflow.
    return stringBytes() + slotSize * count() + slotSize < halfPage;
}

// The key area grows towards the slots, with no check here, so callers test the space first. In an
// empty page a 6-byte key goes to offset 8,178, and a 4-byte key after it to 8,174.
uint32_t dbBTreePage::placeKeyBytes(dbBTreeKey key) {
    uint32_t s = stringBytes() + key.length;
    uint32_t offset = dataSize - s;
    std::memcpy(p_ + dataOffset + offset, key.data, key.length);
    setStringBytes(s);
    return offset;
}

void dbBTreePage::dropKeyBytes(uint32_t i, uint32_t slots) {
    uint8_t* s = slot(i);
    uint32_t length = getU16(s + 4);
    // A slot without a key, such as the last one of an inner page, owns no bytes.
    if (length == 0) return;
    uint32_t offset = getU16(s + 6);
    uint32_t bytes = stringBytes();
    uint32_t start = dataSize - bytes;  // front of the packed key area
    // Keys in front of the removed one move up by its length, closing the gap.
    std::memmove(p_ + dataOffset + start + length, p_ + dataOffset + start, offset - start);
    // Only keys in front of the gap moved, so only their offsets change. With keys at 8,170, 8,174
    // and 8,178, dropping the 4 bytes at 8,174 shifts the first key to 8,174 and leaves the third
    // where it is.
    for (uint32_t j = 0; j < slots; j++) {
        uint8_t* t = slot(j);
        if (j != i && getU16(t + 4) != 0 && getU16(t + 6) < offset) putU16(t + 6, getU16(t + 6) + length);
    }
    putU16(s + 4, 0);
    putU16(s + 6, 0);
    setStringBytes(bytes - length);
}

// The key must not point into this page, because entries are shifted before its bytes are copied.
void dbBTreePage::insertAt(bool inner, uint32_t i, dbBTreeKey key, oid_t oid) {
    assert(hasRoom(inner, key.length));
    uint32_t n = count();
    uint32_t oids = n + (inner ? 1 : 0);
    if (!kind_->isString()) {
        uint32_t k = kind_->keySize();
        std::memmove(fixedKey(i + 1), fixedKey(i), (n - i) * k);
        std::memcpy(fixedKey(i), key.data, k);
        // oids i .. oids-1 lie at [8192 - 4 * oids, 8192 - 4 * i) and move down by 4.
        std::memmove(p_ + dbPageSize - 4 * oids - 4, p_ + dbPageSize - 4 * oids, 4 * (oids - i));
        setOidAt(i, oid);
    } else {
        // Moves the child-only slot of an inner page too, since oids counts it. hasRoom has made
        // sure that the longer slot array stops short of the packed keys.
        std::memmove(slot(i + 1), slot(i), slotSize * (oids - i));
        uint32_t offset = placeKeyBytes(key);
        uint8_t* s = slot(i);
        dbPutU32(s, oid);
        putU16(s + 4, key.length);
        putU16(s + 6, offset);
    }
    setCount(n + 1);
}

void dbBTreePage::removeAt(bool inner, uint32_t i) {
    uint32_t n = count();
    assert(i < n);
    uint32_t oids = n + (inner ? 1 : 0);
    if (!kind_->isString()) {
        uint32_t k = kind_->keySize();
        std::memmove(fixedKey(i), fixedKey(i + 1), (n - 1 - i) * k);
        // oids i + 1 .. oids-1 lie at [8192 - 4 * oids, 8188 - 4 * i) and move up by 4.
        std::memmove(p_ + dbPageSize - 4 * oids + 4, p_ + dbPageSize - 4 * oids, 4 * (oids - 1 - i));
    } else {
        // Has to run before the slots shift, because it finds the key's bytes through slot i. It
        // also needs the full slot count to correct the other offsets.
        dropKeyBytes(i, oids);
        std::memmove(slot(i), slot(i + 1), slotSize * (oids - 1 - i));
    }
    setCount(n - 1);
}

bool dbBTreePage::replaceKey(bool inner, uint32_t i, dbBTreeKey key) {
    if (!kind_->isString()) {
        std::memcpy(fixedKey(i), key.data, kind_->keySize());
        return true;
    }
    uint8_t* s = slot(i);
    uint32_t oldLength = getU16(s + 4);
    uint32_t slots = count() + (inner ? 1 : 0);
    // The slot count stays the same, so only the key bytes are exchanged. The test comes before
    // the page is touched, which is what leaves it unchanged on false.
    if (uint64_t(stringBytes()) - oldLength + key.length + slotSize * slots > dataSize) return false;
    // Shifts packed key bytes, so the new key must not point into this page. The oid in the slot
    // is kept.
    dropKeyBytes(i, slots);
    uint32_t offset = placeKeyBytes(key);
    putU16(s + 4, key.length);
    putU16(s + 6, offset);
    return true;
}

void dbBTreePage::load(bool inner, dbBTreeSequence& seq) const {
    uint32_t n = count();
    seq.reserve(seq.size() + n, 0);
    for (uint32_t i = 0; i < n; i++) {
        // Copies the key bytes, so the page can be overwritten by store afterwards. Loading
        // appends: an inner page with 2 keys, a separator added by the caller, then a page with 1
        // key give 4 keys and 5 oids.
        seq.append(key(i));
        seq.oids.push_back(oidAt(i));
    }
    if (inner) seq.oids.push_back(oidAt(n));
}

void dbBTreePage::store(bool inner, const dbBTreeSequence& seq, uint32_t from, uint32_t to) {
    assert(dbBTreeFits(*kind_, inner, seq, from, to));
    // Resets stringBytes to 0, from which placeKeyBytes packs the keys anew.
    clear();
    uint32_t n = to - from;
    if (!kind_->isString()) {
        uint32_t k = kind_->keySize();
        for (uint32_t i = 0; i < n; i++) {
            std::memcpy(fixedKey(i), seq.key(from + i).data, k);
            setOidAt(i, seq.oids[from + i]);
        }
        // The last child is the oid at to, while key to is not stored. Cutting 5 inner keys at 2
        // stores [0, 2) with children 0 to 2 and [3, 5) with children 3 to 5; key 2 goes to the
        // parent.
        if (inner) setOidAt(n, seq.oids[to]);
    } else {
        for (uint32_t i = 0; i < n; i++) {
            uint32_t offset = placeKeyBytes(seq.key(from + i));
            uint8_t* s = slot(i);
            dbPutU32(s, seq.oids[from + i]);
            putU16(s + 4, seq.keyLength(from + i));
            putU16(s + 6, offset);
        }
        if (inner) {
            uint8_t* s = slot(n);
            dbPutU32(s, seq.oids[to]);
            putU16(s + 4, 0);
            putU16(s + 6, 0);
        }
    }
    setCount(n);
}

std::string dbBTreePage::checkLayout(bool inner) const {
    uint32_t n = count();
    if (!kind_->isString()) {
        if (stringBytes() != 0) return "stringBytes is not 0 in a fixed-key page";
        uint32_t most = kind_->maxEntries() - (inner ? 1 : 0);
        if (n > most) return "page holds " + std::to_string(n) + " keys, at most " + std::to_string(most) + " fit";
        return "";
    }
    uint32_t slots = n + (inner ? 1 : 0);
    uint64_t bytes = stringBytes();
    if (uint64_t(slots) * slotSize + bytes > dataSize) return "slots and key bytes overlap";
    uint64_t sum = 0;
    std::vector<std::pair<uint32_t, uint32_t>> areas;
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t* s = slot(i);
        uint32_t length = getU16(s + 4), offset = getU16(s + 6);
        if (length == 0 || length > dbBTreeMaxStringKey) return "key " + std::to_string(i) + " has length " +
                                                                  std::to_string(length);
        if (offset < dataSize - bytes || offset + length > dataSize)
            return "key " + std::to_string(i) + " lies outside the key area";
        const uint8_t* k = p_ + dataOffset + offset;
        // A key of length 1 is the empty string; memchr then searches 0 bytes and finds nothing,
        // so it passes.
        if (k[length - 1] != 0 || std::memchr(k, 0, length - 1) != nullptr)
            return "key " + std::to_string(i) + " does not end at its only NUL";
        sum += length;
        areas.emplace_back(offset, length);
    }
    if (inner && getU16(slot(n) + 4) != 0) return "last slot of an inner page carries a key";
    if (sum != bytes) return "stringBytes " + std::to_string(bytes) + " but keys take " + std::to_string(sum);
    // Slots are in key order but bytes are in order of placement, so areas are sorted by offset
    // before neighbours are compared. Touching neighbours, with the sum equal to stringBytes, mean
    // the area is packed exactly.
    std::sort(areas.begin(), areas.end());
    for (size_t i = 1; i < areas.size(); i++)
        if (areas[i - 1].first + areas[i - 1].second != areas[i].first) return "key bytes overlap or leave a gap";
    return "";
}

// --- Splits, merges, redistribution ------------------------------------------

uint32_t dbBTreeBytes(const dbBTreeKeyKind& kind, bool inner, const dbBTreeSequence& seq, uint32_t from,
                      uint32_t to) {
    uint32_t slots = to - from + (inner ? 1 : 0);
    if (!kind.isString()) return slots * (kind.keySize() + 4);
    uint32_t bytes = slots * slotSize;
    for (uint32_t i = from; i < to; i++) bytes += seq.keyLength(i);
    return bytes;
}

bool dbBTreeFits(const dbBTreeKeyKind& kind, bool inner, const dbBTreeSequence& seq, uint32_t from, uint32_t to) {
    if (!kind.isString()) return to - from <= kind.maxEntries() - (inner ? 1 : 0);
    return dbBTreeBytes(kind, inner, seq, from, to) <= dataSize;
}

uint32_t dbBTreeSplitPoint(const dbBTreeKeyKind& kind, bool inner, const dbBTreeSequence& seq) {
    uint32_t n = seq.size();
    if (!kind.isString()) {
        // Leaf: the first M / 2 entries go left. Inner: the first M / 2 keys go
        // left and the last of them moves up, so the left page keeps M / 2 - 1.
        uint32_t half = kind.maxEntries() / 2;
        // Depends on M alone, so it expects a sequence one entry over a full page. With M = 1,023,
        // a leaf of 1,024 splits into 511 and 513; an inner run of 1,023 keys splits at 510,
        // leaving 510 keys left and 512 right.
        return inner ? half - 1 : half;
    }
    // Entries (key bytes + slot) move to the new page from the front while each
    // move makes the difference between the two pages smaller.
    int64_t total = 0;
    for (uint32_t i = 0; i < n; i++) total += seq.keyLength(i) + slotSize;
    int64_t moved = 0;
    uint32_t b = 0;
    while (b < n) {
        int64_t e = seq.keyLength(b) + slotSize;
        int64_t before = total - 2 * moved;
        int64_t after = total - 2 * (moved + e);
        // The differences are old page minus new page. For entries of 100, 100, 300 and 100 bytes
        // it falls 600, 400, 200, and moving the 300 would make it -400, so b is 2. A tie stops
        // too.
        if (std::llabs(after) >= std::llabs(before)) break;
        moved += e;
        b++;
    }
    // A leaf keeps an entry on each side; an inner page needs a separator and a
    // key on each side of it.
    uint32_t lo = 1, hi = inner ? n - 2 : n - 1;
    // clamp needs its lower limit not above its upper one, and max ensures that when an inner run
    // of 2 keys makes hi 0.
    return std::clamp(b, lo, std::max(lo, hi));
}

bool dbBTreeCanMerge(const dbBTreeKeyKind& kind, bool inner, const dbBTreeSequence& seq, uint32_t) {
    // Only the total size matters, so the position of the join is not used.
    return dbBTreeFits(kind, inner, seq, 0, seq.size());
}

uint32_t dbBTreeRedistributionPoint(const dbBTreeKeyKind& kind, bool inner, const dbBTreeSequence& seq,
                                    uint32_t leftKeys, bool underflowLeft) {
    uint32_t n = seq.size();
    uint32_t skip = inner ? 1 : 0;  // the separator between the halves of an inner sequence
    auto leftBytes = [&](uint32_t b) { return int64_t(dbBTreeBytes(kind, inner, seq, 0, b)); };
    auto rightBytes = [&](uint32_t b) { return int64_t(dbBTreeBytes(kind, inner, seq, b + skip, n)); };
    auto fits = [&](uint32_t b) {
        return dbBTreeFits(kind, inner, seq, 0, b) && dbBTreeFits(kind, inner, seq, b + skip, n);
    };
    // Each side keeps at least one key.
    uint32_t lo = 1, hi = n - skip - 1;
    // With fewer keys no boundary leaves one on each side. hi can have wrapped in that case, so
    // this return has to precede its use.
    if (n < 2 + skip) return leftKeys;

    uint32_t b;
    if (!kind.isString()) {
        // Counts as entries of a leaf or children of an inner page.
        uint32_t na = underflowLeft ? leftKeys + skip : n - leftKeys;
        uint32_t nb = underflowLeft ? n - leftKeys : leftKeys + skip;
        // Brings the underflowing page up to half of the total: 400 and 700 entries give 700 - 550
        // = 150 to move. The unsigned subtraction relies on the sibling holding at least about as
        // many entries.
        uint32_t move = nb - (na + nb) / 2;
        b = underflowLeft ? leftKeys + move : leftKeys - move;
    } else {
        // One slot at a time into the underflowing page while it uses fewer bytes
        // than its sibling; then the better of the last two boundaries.
        auto under = [&](uint32_t x) { return underflowLeft ? leftBytes(x) : rightBytes(x); };
        auto sibling = [&](uint32_t x) { return underflowLeft ? rightBytes(x) : leftBytes(x); };
        uint32_t cur = leftKeys, prev = leftKeys;
        // The second condition keeps the boundary within lo and hi, so the sibling is not emptied.
        while (under(cur) < sibling(cur) && (underflowLeft ? cur + 1 <= hi : cur >= lo + 1)) {
            prev = cur;
            cur = underflowLeft ? cur + 1 : cur - 1;
        }
        if (cur == leftKeys) return leftKeys;
        int64_t dCur = std::llabs(leftBytes(cur) - rightBytes(cur));
        int64_t dPrev = std::llabs(leftBytes(prev) - rightBytes(prev));
        // The last step may overshoot. A leaf using 1,500 bytes beside one using 3,000 whose first
        // entry takes 2,000 would become 3,500 and 1,000; the gap grows from 1,500 to 2,500, so
        // the earlier boundary wins.
        b = dPrev < dCur ? prev : cur;
        if (b != leftKeys && !fits(b)) b = (b == cur) ? prev : cur;
    }
    // The fallback boundary is tested here as well; leftKeys tells the caller to leave both pages
    // as they are.
    if (b < lo || b > hi || !fits(b)) return leftKeys;
    return b;
}

// The length and the closing NUL do not change. The mapping follows the current C locale, so
// stored and searched keys match reliably only when folded under the same one.
void dbBTreeFoldCase(uint8_t* key, uint32_t length) {
    // The bytes are unsigned, which keeps values from 128 up within the range tolower accepts;
    // negative ones other than EOF would be undefined.
    for (uint32_t i = 0; i < length; i++) key[i] = uint8_t(std::tolower(key[i]));
}
