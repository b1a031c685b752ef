/*
 * Turns the described fields of a class into a stored record layout and converts objects to and
 * from it. Constructing a table descriptor runs its describe function, then layoutRing assigns
 * offsets, flags and the flat, index and inverse lists; packing, unpacking and the metatable row
 * depend on those results. A record has a fixed part, where a string or array leaves a length and
 * an offset, and a variable part holding the contents. packRing serves both sizing and writing, so
 * both follow the same arithmetic. The walks recurse into structures and array elements and stop
 * at the first computed field.
 */
#include "engine/records/tabledesc.h"

#include <bit>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/records/nametable.h"
#include "engine/storage/errors.h"

// Scalars are copied between object and record as they lie in memory; the
// stored form is little-endian, so the host must be too.
static_assert(std::endian::native == std::endian::little, "record format needs a little-endian host");

namespace {

uint64_t roundUp(uint64_t n, uint32_t alignment) {
    // Alignments 0 and 1 both mean none, which also avoids a division by zero. For example, 13
    // with alignment 8 gives 20 / 8 * 8 = 16, and 16 stays 16.
    return alignment <= 1 ? n : (n + alignment - 1) / alignment * alignment;
}

// ---------------------------------------------------------------- layout

struct layoutState {
    dbTableDesc* table;
    uint32_t fixedSize;         // running stored offset (record or element)
    uint32_t objectSize;        // running described object size
    uint32_t maxObjectAlign;    // largest object-side alignment met at this level
};

// Lays out one ring; returns its largest stored alignment. parentFlags are the
// attribute flags of the enclosing field (a scratch word for the top level).
uint32_t layoutRing(layoutState& s, dbFieldDesc* ring, const std::string& prefix, uint32_t base,
                    uint32_t allowedIndex, uint32_t& parentFlags, bool topLevel) {
    uint32_t maxAlign = 1;
    if (ring == nullptr) return maxAlign;
    dbFieldDesc* f = ring;
    do {
        // The first computed field ends the layout, so stored fields must come before computed
        // ones in a ring. The computed ones get the offset of the ring's first field and a link
        // back to that ring.
        if (!dbIsStoredType(f->objectType)) {
            // Computed fields close a ring: nothing of theirs is stored.
            for (dbFieldDesc* c = f; c != ring; c = c->next) {
                c->storedOffset = ring->storedOffset;
                c->members = ring;
                c->ownerTable = s.table;
            }
            break;
        }
        // A structure passes its own path plus a dot as prefix, so member zip of addr becomes
        // "addr.zip".
        f->pathName = prefix + f->name;
        if (topLevel) s.table->nColumns++;
        // Clears only the two index flags the enclosing level does not allow; other bits survive.
        // A structure member keeps an index only if the structure carries the same flag, and array
        // elements keep none.
        f->indexFlags &= allowedIndex | ~uint32_t(ixHashWanted | ixOrdered);
        f->ownerTable = s.table;
        // Each field starts out as having the same layout in object and record; the cases below,
        // and the members of a nested ring through parentFlags, withdraw that.
        f->attrFlags = (parentFlags & faInArray) | faSameLayout;
        if (f->inverseName != nullptr) {
            f->inverseNext = s.table->inverseList;
            s.table->inverseList = f;
        }
        f->flatNext = nullptr;
        *s.table->flatLastLink = f;
        s.table->flatLastLink = &f->flatNext;
        // Numbered before any recursion, so the flat list holds a structure or array ahead of its
        // members, in declaration order.
        f->flatIndex = s.table->fieldCount++;

        const uint32_t objAlign = f->objectAlignment ? f->objectAlignment : 1;
        if (objAlign > s.maxObjectAlign) s.maxObjectAlign = objAlign;

        switch (f->storedType) {
            case ftString:
                // The object holds a character pointer and the record a length and offset, so
                // neither this field nor its parent can be copied as raw bytes.
                f->attrFlags = (f->attrFlags & ~faSameLayout) | faHasVarPart;
                parentFlags = (parentFlags & ~faSameLayout) | faHasVarPart;
                s.objectSize = static_cast<uint32_t>(roundUp(s.objectSize, objAlign)) + f->objectSize;
                break;
            case ftArray: {
                // The array's own faSameLayout is decided by its element.
                f->attrFlags |= faInArray | faHasVarPart;
                parentFlags = (parentFlags & ~faSameLayout) | faHasVarPart;
                // Element offsets count from the start of the element, not of the record, because
                // one descriptor serves every element of the array.
                layoutState inner{s.table, 0, 0, 1};
                layoutRing(inner, f->members, f->pathName, 0, 0, f->attrFlags, false);
                dbFieldDesc* element = f->members;
                // Copying the items as one block also needs equal strides: if elements took 12
                // bytes stored but 16 in memory, the second one would already be read from the
                // wrong place.
                if (element == nullptr || element->storedSize != element->objectSize) {
                    f->attrFlags &= ~faSameLayout;
                }
                s.objectSize = static_cast<uint32_t>(roundUp(s.objectSize, objAlign)) + f->objectSize;
                break;
            }
            case ftStructure: {
                const uint32_t start = s.fixedSize;
                // Members continue at the running offset, so their stored offsets are already
                // relative to the record or element and not to the structure.
                layoutState inner{s.table, s.fixedSize, 0, 1};
                uint32_t align = layoutRing(inner, f->members, f->pathName + ".", base + f->objectOffset,
                                            f->indexFlags & (ixHashWanted | ixOrdered), f->attrFlags, false);
                // The length and offset words of a variable part are 4 bytes each, so a structure
                // holding them is aligned to at least 4.
                if ((f->attrFlags & faHasVarPart) != 0 && align < 4) align = 4;
                f->alignment = align;
                // The structure starts where its first member landed. Say the running offset is 20
                // and the members take 1 and 8 bytes, each aligned to its size: they land at 20
                // and 24, the inner offset ends at 32, and the size is 32 - 20 = 12 rounded up to
                // 16, so the next field starts from 36.
                f->storedOffset = f->members != nullptr ? f->members->storedOffset
                                                        : static_cast<uint32_t>(roundUp(start, align));
                f->storedSize = static_cast<uint32_t>(roundUp(inner.fixedSize - f->storedOffset, align));
                s.fixedSize = f->storedOffset + f->storedSize;
                if (f->attrFlags & faHasVarPart) parentFlags |= faHasVarPart;
                if ((f->attrFlags & faSameLayout) == 0) parentFlags &= ~faSameLayout;
                s.objectSize = static_cast<uint32_t>(roundUp(s.objectSize, objAlign)) + f->objectSize;
                break;
            }
            default:
                s.objectSize = static_cast<uint32_t>(roundUp(s.objectSize, objAlign)) + f->objectSize;
                break;
        }

        // A structure has already advanced fixedSize through its members, and its index flags were
        // handed down to them, so only the other types are placed and indexed here.
        if (f->storedType != ftStructure) {
            f->storedOffset = static_cast<uint32_t>(roundUp(s.fixedSize, f->alignment));
            s.fixedSize = f->storedOffset + f->storedSize;
            // base is what must be added to an object offset to get the matching stored offset.
            // One field that lands elsewhere is enough to rule out a block copy of the parent.
            if (f->storedOffset != f->objectOffset + base) parentFlags &= ~faSameLayout;
            if (f->indexFlags & (ixHashWanted | ixOrdered)) {
                // A wanted hash index is turned into an ordered one, so a field on the indexed
                // list always carries ixOrdered and never ixHashWanted.
                f->indexFlags = (f->indexFlags & ~uint32_t(ixHashWanted)) | ixOrdered;
                f->indexedNext = s.table->indexedList;
                s.table->indexedList = f;
            }
        }
        if (f->alignment > maxAlign) maxAlign = f->alignment;
        f = f->next;
    } while (f != ring);
    return maxAlign;
}

void disposeField(dbFieldDesc* f) {
    // A string's element is not on the flat list; everything else is.
    if (f->storedType == ftString) delete f->members;
    delete f;
}

// ---------------------------------------------------------------- pack

// Walks ring for object; with rec null it only advances pos (the packed size).
// baseOff: offset of the record or element start that the ring's offsets and
// offset words are relative to; pos: end of the variable part, from rec start.
uint64_t packRing(const dbFieldDesc* ring, unsigned char* rec, uint64_t baseOff, const unsigned char* obj,
                  uint64_t pos) {
    if (ring == nullptr) return pos;
    const dbFieldDesc* f = ring;
    do {
        // Computed fields sit at the end of the ring and have no bytes in the record.
        if (!dbIsStoredType(f->objectType)) break;
        const unsigned char* src = obj + f->objectOffset;
        unsigned char* dst = rec != nullptr ? rec + baseOff + f->storedOffset : nullptr;
        switch (f->objectType) {
            case ftString: {
                const char* s;
                std::memcpy(&s, src, sizeof s);
                if (s == nullptr) s = "";  // packs as the empty value
                // The terminator is counted and stored, so an empty string has length 1.
                const size_t len = std::strlen(s) + 1;
                if (rec != nullptr) {
                    dbPutU32(dst, static_cast<uint32_t>(len));
                    // Offsets are relative to the enclosing record or element: for an element at
                    // 100 whose characters go to 140, the word holds 40.
                    dbPutU32(dst + 4, static_cast<uint32_t>(pos - baseOff));
                    std::memcpy(rec + pos, s, len);
                }
                pos += len;
                break;
            }
            case ftArray: {
                const auto* a = reinterpret_cast<const dbArrayBase*>(src);
                const dbFieldDesc* e = f->members;
                const uint32_t n = a->count;
                const uint64_t start = roundUp(pos, e->alignment);
                // The alignment gap before the elements is zeroed so that no old buffer content
                // reaches the record.
                if (rec != nullptr && start != pos) std::memset(rec + pos, 0, start - pos);
                pos = start;
                if (rec != nullptr) {
                    dbPutU32(dst, n);
                    dbPutU32(dst + 4, static_cast<uint32_t>(start - baseOff));
                }
                // The fixed parts of all elements are reserved first, and what their own strings
                // and arrays need follows behind them. Three 8-byte elements at 64 occupy 64 to
                // 87, and the first element's characters go to 88.
                pos += uint64_t(n) * e->storedSize;
                if (f->attrFlags & faSameLayout) {
                    if (rec != nullptr && n != 0) std::memcpy(rec + start, a->items, size_t(n) * e->storedSize);
                } else if (rec != nullptr || (e->attrFlags & faHasVarPart)) {
                    const auto* items = static_cast<const unsigned char*>(a->items);
                    // Also entered when only sizing, if the elements have variable parts;
                    // otherwise their size is already fully counted above. Record and object
                    // advance by different strides.
                    for (uint32_t i = 0; i < n; i++) {
                        pos = packRing(e, rec, start + uint64_t(i) * e->storedSize, items + size_t(i) * e->objectSize,
                                       pos);
                    }
                }
                break;
            }
            case ftStructure:
                if (rec != nullptr || (f->attrFlags & faHasVarPart)) {
                    // baseOff stays the same because member offsets already include the
                    // structure's place, while src moves to the structure because object offsets
                    // are relative to it.
                    pos = packRing(f->members, rec, baseOff, src, pos);
                }
                break;
            case ftBool:
                if (rec != nullptr) {
                    bool b;
                    std::memcpy(&b, src, 1);
                    *dst = b ? 1 : 0;
                }
                break;
            default:  // integers, reals, references, rectangles, raw binary
                if (rec != nullptr) std::memcpy(dst, src, f->storedSize);
                break;
        }
        f = f->next;
    } while (f != ring);
    return pos;
}

// packRing adds up in 64 bits so that a size beyond 32 bits arrives here intact and is refused
// instead of wrapping.
uint32_t checkedSize(uint64_t size) {
    if (size > UINT32_MAX) throw dbException(errFileLimit, "Record does not fit in 4 GB");
    return static_cast<uint32_t>(size);
}

// ---------------------------------------------------------------- unpack

bool unpackRing(const dbFieldDesc* ring, unsigned char* obj, const unsigned char* rec, uint64_t recSize,
                uint64_t baseOff) {
    if (ring == nullptr) return true;
    const dbFieldDesc* f = ring;
    do {
        if (!dbIsStoredType(f->objectType)) break;
        unsigned char* dst = obj + f->objectOffset;
        const uint64_t at = baseOff + f->storedOffset;
        // Structures are left out because their members are checked one by one in the recursion.
        if (f->objectType != ftStructure && at + f->storedSize > recSize) return false;
        const unsigned char* src = rec + at;
        switch (f->objectType) {
            case ftString: {
                const uint32_t size = dbGetU32(src);
                const uint64_t chars = baseOff + dbGetU32(src + 4);
                // A valid length is at least 1, since the terminator is counted. The last byte
                // must be zero because the object gets a plain C string with no length beside it.
                if (size == 0 || chars + size > recSize || rec[chars + size - 1] != 0) return false;
                const char* s = reinterpret_cast<const char*>(rec + chars);
                // The object's pointer leads into the record itself, so the record must stay in
                // place for as long as the string is used.
                std::memcpy(dst, &s, sizeof s);
                break;
            }
            case ftArray: {
                const dbFieldDesc* e = f->members;
                const uint32_t n = dbGetU32(src);
                const uint64_t start = baseOff + dbGetU32(src + 4);
                // An empty array's offset is never followed, so it is not checked.
                if (n != 0 && start + uint64_t(n) * e->storedSize > recSize) return false;
                // Elements of size 0 pass the test above with any count, so the count itself is
                // limited before the array is resized to it.
                if (e->storedSize == 0 && n > recSize) return false;
                assert(f->arrayResize != nullptr);
                if (f->attrFlags & faSameLayout) {
                    f->arrayResize(dst, n != 0 ? rec + start : nullptr, n);
                } else {
                    f->arrayResize(dst, nullptr, n);
                    // Read only after the resize, which may replace the item storage.
                    auto* items = static_cast<unsigned char*>(reinterpret_cast<dbArrayBase*>(dst)->items);
                    for (uint32_t i = 0; i < n; i++) {
                        if (!unpackRing(e, items + size_t(i) * e->objectSize, rec, recSize,
                                        start + uint64_t(i) * e->storedSize)) {
                            return false;
                        }
                    }
                }
                break;
            }
            case ftStructure:
                if (!unpackRing(f->members, dst, rec, recSize, baseOff)) return false;
                break;
            case ftBool: {
                // Any non-zero byte counts as true, so the object receives a proper bool whatever
                // the record holds.
                const bool b = *src != 0;
                std::memcpy(dst, &b, 1);
                break;
            }
            default:
                std::memcpy(dst, src, f->storedSize);
                break;
        }
        f = f->next;
    } while (f != ring);
    return true;
}

// Null counts as length 0, matching putString, which writes null as the empty string; tableRowSize
// relies on the two agreeing.
size_t nameLength(const char* s) { return s != nullptr ? std::strlen(s) : 0; }

// Writes a string's descriptor at field and its characters at pos; returns the new pos.
uint32_t putString(unsigned char* row, uint32_t field, uint32_t relativeTo, uint32_t pos, const char* s) {
    if (s == nullptr) s = "";
    const uint32_t len = static_cast<uint32_t>(std::strlen(s) + 1);
    dbPutU32(row + field, len);
    dbPutU32(row + field + 4, pos - relativeTo);
    std::memcpy(row + pos, s, len);
    return pos + len;
}

}  // namespace

// ---------------------------------------------------------------- dbTableDesc

dbTableDesc::dbTableDesc(const char* name, dbDatabase* database, uint32_t classSize, describeFunc describe,
                         dbTableDesc* clonedFrom)
    : name(dbNameTable::global().intern(name)),
      database(database),
      bound(database != nullptr ? 1 : 0),
      clonedFrom(clonedFrom),
      describe(describe),
      classSize(classSize),
      listed_(clonedFrom == nullptr) {
    // Only descriptors that are not clones join the static chain. The destructor uses the same
    // flag to decide whether there is anything to unlink.
    if (listed_) {
        nextStatic = staticChain;
        staticChain = this;
    }
    init(classSize);
}

dbTableDesc::dbTableDesc(unlisted, const char* name, uint32_t classSize, describeFunc describe)
    : name(dbNameTable::global().intern(name)),
      database(nullptr),
      bound(0),
      clonedFrom(nullptr),
      describe(describe),
      classSize(classSize),
      listed_(false) {
    init(classSize);
}

void dbTableDesc::init(uint32_t classSize) {
    // The table takes over the fields it gets here and deletes them through the flat list, so
    // describe must build new ones on each call.
    topFields = describe != nullptr ? describe() : nullptr;
    layoutState s{this, dbRecordHeader::size, 0, 1};
    uint32_t topFlags = 0;
    // Object offset 0 corresponds to the first byte after the record header, hence the header size
    // as base. Nothing reads topFlags afterwards.
    layoutRing(s, topFields, std::string(), dbRecordHeader::size, ixHashWanted | ixOrdered, topFlags, true);
    fixedSize = s.fixedSize;
    // Rounded like the compiler's tail padding: fields of 8 and 4 bytes with alignment 8 add up to
    // 12 and count as 16, so padding alone does not set off the warning.
    objectSize = static_cast<uint32_t>(roundUp(s.objectSize, s.maxObjectAlign));
    if (objectSize < classSize) {
        std::fprintf(stderr, "Warning: may be not all fields of the class '%s' were described\n", name);
    }
}

dbTableDesc::~dbTableDesc() {
    if (listed_) {
        // Walks the links instead of the nodes, so removing the first descriptor needs no special
        // case.
        for (dbTableDesc** link = &staticChain; *link != nullptr; link = &(*link)->nextStatic) {
            if (*link == this) {
                *link = nextStatic;
                break;
            }
        }
    }
    for (dbFieldDesc* f = flatFirst; f != nullptr;) {
        // Taken before disposeField deletes f.
        dbFieldDesc* next = f->flatNext;
        disposeField(f);
        f = next;
    }
}

std::unique_ptr<dbTableDesc> dbTableDesc::cloneForDatabase() {
    // The clone runs describe again and so owns separate field descriptors. Passing this as
    // clonedFrom keeps it off the static chain.
    return std::make_unique<dbTableDesc>(name, cloneEachDatabase(), classSize, describe, this);
}

dbFieldDesc* dbTableDesc::findColumn(const char* columnName) const {
    // Searches the top ring only; members of structures are not found by this call.
    return findField(topFields, dbNameTable::global().intern(columnName));
}

dbFieldDesc* dbTableDesc::findField(dbFieldDesc* ring, const char* internedName) {
    if (ring == nullptr || internedName == nullptr) return nullptr;
    dbFieldDesc* f = ring;
    do {
        // Names are compared by address, so both sides must come from the same name table. An
        // equal string stored elsewhere would not match.
        if (f->name == internedName) return f;
        f = f->next;
    } while (f != ring);
    return nullptr;
}

uint32_t dbTableDesc::packedSize(const void* object) const {
    // The variable part begins right behind the fixed part, so counting starts at fixedSize.
    return checkedSize(packRing(topFields, nullptr, 0, static_cast<const unsigned char*>(object), fixedSize));
}

uint32_t dbTableDesc::pack(void* record, const void* object) const {
    // Alignment gaps of the fixed part are stored as zeros, not as whatever the
    // buffer held before.
    std::memset(static_cast<unsigned char*>(record) + dbRecordHeader::size, 0, fixedSize - dbRecordHeader::size);
    return checkedSize(packRing(topFields, static_cast<unsigned char*>(record), 0,
                                static_cast<const unsigned char*>(object), fixedSize));
}

bool dbTableDesc::unpack(void* object, const void* record, size_t recordSize) const {
    // Rejected before the object is touched. A failure found later, inside unpackRing, leaves the
    // object partly filled.
    if (recordSize < fixedSize) return false;
    return unpackRing(topFields, static_cast<unsigned char*>(object), static_cast<const unsigned char*>(record),
                      recordSize, 0);
}

// pos is where the variable part would start, counted from the record start, and the result
// includes it.
uint32_t dbPackedSize(const dbFieldDesc* ring, const void* object, uint32_t pos) {
    return checkedSize(packRing(ring, nullptr, 0, static_cast<const unsigned char*>(object), pos));
}

uint32_t dbPack(const dbFieldDesc* ring, unsigned char* recordStart, unsigned char* base, const void* object,
                uint32_t pos) {
    // Ring offsets count from base but pos counts from recordStart, so the distance between the
    // two is passed along. Unlike dbTableDesc::pack, this does not zero the fixed part first.
    return checkedSize(packRing(ring, recordStart, static_cast<uint64_t>(base - recordStart),
                                static_cast<const unsigned char*>(object), pos));
}

bool dbUnpack(const dbFieldDesc* ring, void* object, const void* record, size_t recordSize) {
    return unpackRing(ring, static_cast<unsigned char*>(object), static_cast<const unsigned char*>(record),
                      recordSize, 0);
}

// ---------------------------------------------------------------- Metatable row

uint32_t dbTableDesc::tableRowSize() const {
    // 48 bytes of fixed columns, 44 for each field, then the characters. A table "ab" with fields
    // "id" and "x", without targets or inverses, needs 48 + 88 + 3 + 5 + 4 = 148.
    uint64_t size = 48 + uint64_t(44) * fieldCount + nameLength(name) + 1;
    for (const dbFieldDesc* f = flatFirst; f != nullptr; f = f->flatNext) {
        // The 3 is for the terminators of path, target table and inverse name, which are written
        // even when the name is empty.
        size += f->pathName.size() + nameLength(f->targetTable != nullptr ? f->targetTable->name : nullptr) +
                nameLength(f->inverseName) + 3;
    }
    return checkedSize(size);
}

// The buffer must hold tableRowSize() bytes; the two methods have to change together. Bytes 0 to
// 11 of the row are left untouched.
void dbTableDesc::writeTableRow(void* rowBytes) const {
    auto* row = static_cast<unsigned char*>(rowBytes);
    uint32_t pos = 48 + 44 * fieldCount;
    pos = putString(row, 12, 0, pos, name);
    dbPutU32(row + 20, fieldCount);
    // Count and offset describe the field array in the form packRing gives an array; the elements
    // start at byte 48.
    dbPutU32(row + 24, 48);
    dbPutU32(row + 28, fixedSize);
    dbPutU32(row + 32, nRows);
    dbPutU32(row + 36, nColumns);
    dbPutU32(row + 40, firstRow);
    dbPutU32(row + 44, lastRow);
    uint32_t element = 48;
    for (const dbFieldDesc* f = flatFirst; f != nullptr; f = f->flatNext, element += 44) {
        // String offsets inside an element are relative to that element, while pos keeps running
        // through one character area shared by the whole row. Three 8-byte descriptors and five
        // 4-byte words make up the 44 bytes.
        pos = putString(row, element + 0, element, pos, f->pathName.c_str());
        pos = putString(row, element + 8, element, pos, f->targetTable != nullptr ? f->targetTable->name : "");
        pos = putString(row, element + 16, element, pos, f->inverseName);
        dbPutU32(row + element + 24, f->storedType);
        dbPutU32(row + element + 28, f->storedOffset);
        dbPutU32(row + element + 32, f->storedSize);
        dbPutU32(row + element + 36, 0);
        dbPutU32(row + element + 40, f->treeIndex);
    }
}
