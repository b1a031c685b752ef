// Record conversion from a stored layout to the layout a descriptor describes.
//
// Every field carries prevType/prevOffset/prevSize: its predecessor in the old
// layout (prevType ftUnknown when it has none). Offsets of top-level fields are
// relative to the record start, those of array-element components to the
// element start, in both layouts. Each walk below visits a ring and recurses
// into structures and array elements; positions (pos) are relative to the
// start of the new record, as in packing.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "engine/records/schema.h"
#include "engine/records/metatable.h"
#include "engine/records/recordops.h"
#include "engine/records/selection.h"
#include "engine/records/tabledesc.h"
#include "engine/storage/errors.h"

namespace {

// Brings a database file into line with the program's table descriptors when it is opened.
// dbLoadSchema takes each descriptor through checkTable, which finds or appends its Metatable row,
// compares the layouts, rewrites the row and converts the records where they differ, and then
// settles the indices. Conversion is two walks over the same fields, one that sizes and one that
// writes; both must advance pos in the same way, and dbMatchStoredLayout must have filled in the
// predecessors first. References are resolved once all tables are bound, and the commit comes
// last.
const char damagedRecord[] = "Stored record is damaged: a string or array lies outside the record";

// A view of one stored record or Metatable row that owns nothing; the bytes must outlive it.
// Offsets and counts read from the file are checked here before they are followed, and a bad one
// ends the open with errDatabaseOpen.
struct oldRecordBytes {
    const uint8_t* start;
    uint32_t size;
    // Throws when [p, p + n) is not inside the old record.
    void check(const uint8_t* p, uint64_t n) const {
        // The sum is taken in 64 bits so that a huge damaged count cannot wrap round. With size
        // 100 and p at 96, n = 4 passes and n = 5 throws.
        if (p < start || uint64_t(p - start) + n > size) throw dbException(errDatabaseOpen, damagedRecord);
    }
    uint32_t u32(const uint8_t* p) const {
        check(p, 4);
        return dbGetU32(p);
    }
};

// Works for an alignment that is not a power of two as well; 0 and 1 leave pos alone. With
// alignment 4, 13 becomes 16 and 16 stays.
uint32_t alignUp(uint32_t pos, uint32_t alignment) {
    return alignment > 1 ? (pos + alignment - 1) / alignment * alignment : pos;
}

// This and isIntegral rely on the order of the type codes: bool and the integers first, then the
// two reals, then everything else.
bool isNumeric(uint32_t type) { return type <= ftReal8; }
bool isIntegral(uint32_t type) { return type <= ftInt8; }

// Widens with the sign of the stored type: the byte 0xFF is -1 as ftInt1 but 255 as ftBool. The
// default branch reads eight bytes, so callers must have tested isIntegral first.
int64_t readInteger(const oldRecordBytes& old, const uint8_t* p, uint32_t type) {
    switch (type) {
    case ftBool: old.check(p, 1); return p[0];
    case ftInt1: old.check(p, 1); return int8_t(p[0]);
    case ftInt2: old.check(p, 2); return int16_t(uint16_t(p[0] | (p[1] << 8)));
    case ftInt4: return int32_t(old.u32(p));
    default: old.check(p, 8); return int64_t(uint64_t(dbGetU32(p)) | (uint64_t(dbGetU32(p + 4)) << 32));
    }
}

// Assembles the bits from little-endian words and copies them into the real, so src needs no
// alignment. A type other than ftReal4 is read as eight bytes.
double readReal(const oldRecordBytes& old, const uint8_t* p, uint32_t type) {
    if (type == ftReal4) {
        uint32_t bits = old.u32(p);
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
    old.check(p, 8);
    uint64_t bits = uint64_t(dbGetU32(p)) | (uint64_t(dbGetU32(p + 4)) << 32);
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

// Truncation toward zero; a value out of range (or NaN) gives the most
// negative value of the width, as the machine conversion does.
int64_t truncateReal(double d, bool to64) {
    if (to64) {
        // Written as a negated range so that NaN, which fails both comparisons, lands here too.
        // The upper bound is exclusive because 2^63 itself does not fit.
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::numeric_limits<int64_t>::min();
        return int64_t(d);
    }
    // The bounds apply before truncation: -2147483648.9 is let through and becomes -2147483648,
    // which fits, and 2147483647.5 becomes 2147483647.
    if (!(d > -2147483649.0 && d < 2147483648.0)) return std::numeric_limits<int32_t>::min();
    return int32_t(d);
}

void writeLE(uint8_t* p, uint64_t v, uint32_t bytes) {
    for (uint32_t i = 0; i < bytes; i++) p[i] = uint8_t(v >> (8 * i));
}

uint32_t scalarBytes(uint32_t type) {
    switch (type) {
    case ftBool: case ftInt1: return 1;
    case ftInt2: return 2;
    case ftInt4: case ftReal4: return 4;
    default: return 8;
    }
}

// Converts between any two numeric types, bool included. A field whose predecessor is missing or
// not numeric becomes zero, and src is not read in that case.
void convertNumber(const dbFieldDesc* f, uint8_t* dst, const oldRecordBytes& old, const uint8_t* src) {
    uint32_t to = f->storedType;
    uint32_t from = f->prevType;
    uint32_t width = scalarBytes(to);
    if (!isNumeric(from)) {
        std::memset(dst, 0, width);  // 0, false and +0.0 are all-zero bytes
        return;
    }
    if (to == ftBool) {
        // NaN compares unequal to 0 and so counts as true.
        dst[0] = isIntegral(from) ? readInteger(old, src, from) != 0 : readReal(old, src, from) != 0.0;
        return;
    }
    if (to == ftReal4 || to == ftReal8) {
        // Integers pass through double, so an ftInt8 value beyond 2^53 may be rounded even when
        // the target is ftReal8.
        double d = isIntegral(from) ? double(readInteger(old, src, from)) : readReal(old, src, from);
        if (to == ftReal4) {
            float fl = float(d);
            uint32_t bits;
            std::memcpy(&bits, &fl, 4);
            dbPutU32(dst, bits);
        } else {
            uint64_t bits;
            std::memcpy(&bits, &d, 8);
            writeLE(dst, bits, 8);
        }
        return;
    }
    // Targets narrower than ftInt8 use the 32-bit range and are then cut to their width. The real
    // 300.7 stored as ftInt1 becomes 300, whose low byte is 44; 3e9 is out of range, and its
    // replacement has low bytes of 0.
    int64_t v = isIntegral(from) ? readInteger(old, src, from) : truncateReal(readReal(old, src, from), to == ftInt8);
    writeLE(dst, uint64_t(v), width);  // narrower targets keep the low bytes
}

uint32_t sizeWalk(const dbFieldDesc* ring, const oldRecordBytes& old, const uint8_t* oldBase, uint32_t pos);

// pos + n, refused when a converted record would pass 2 GB (a damaged count).
uint32_t grow(uint64_t pos, uint64_t n) {
    // Both parts are 64 bits wide, so a 32-bit count times a 32-bit element size plus pos is
    // compared without wrapping.
    if (pos + n > 0x7FFFFFFFu) throw dbException(errDatabaseOpen, damagedRecord);
    return uint32_t(pos + n);
}

// Returns the position behind the variable part of f. The fixed part is not added, since the
// caller has counted it in the record's fixedSize or in the element's storedSize. A change here
// needs the same change in convertField, or the write would overrun the buffer.
uint32_t sizeOfField(const dbFieldDesc* f, const oldRecordBytes& old, const uint8_t* oldBase, uint32_t pos) {
    const uint8_t* src = oldBase + f->prevOffset;
    switch (f->storedType) {
    case ftString: {
        // One byte for the terminator of the empty string that convertField writes.
        if (f->prevType != ftString) return pos + 1;
        uint32_t size = old.u32(src);
        old.check(oldBase + old.u32(src + 4), size);
        return grow(pos, size);
    }
    case ftArray: {
        if (f->prevType != ftArray) return pos;
        const dbFieldDesc* elem = f->members;
        uint32_t n = old.u32(src);
        const uint8_t* elems = oldBase + old.u32(src + 4);
        // The whole old array is checked at once, with the old element size, before the loop
        // trusts n.
        old.check(elems, uint64_t(n) * elem->prevSize);
        // Fixed parts of all elements lie side by side, and their variable parts follow the last
        // one. From pos 30 with alignment 4, three elements of 8 bytes take 32 to 56, and the
        // first string goes to 56.
        pos = grow(alignUp(pos, elem->alignment), uint64_t(n) * elem->storedSize);
        if (elem->attrFlags & faHasVarPart) {
            for (uint32_t i = 0; i < n; i++) pos = sizeOfField(elem, old, elems + uint64_t(i) * elem->prevSize, pos);
        }
        return pos;
    }
    case ftStructure:
        // Members of a structure keep offsets relative to the enclosing record or element, so
        // oldBase is passed on unchanged.
        return sizeWalk(f->members, old, oldBase, pos);
    default:
        return pos;
    }
}

uint32_t sizeWalk(const dbFieldDesc* ring, const oldRecordBytes& old, const uint8_t* oldBase, uint32_t pos) {
    const dbFieldDesc* f = ring;
    if (f == nullptr) return pos;
    do {
        // The first field of an unstored type ends the walk, so stored fields have to come before
        // such fields in the ring. convertWalk stops by the same rule.
        if (!dbIsStoredType(f->storedType)) break;
        pos = sizeOfField(f, old, oldBase, pos);
        f = f->next;
    } while (f != ring);
    return pos;
}

uint32_t convertWalk(const dbFieldDesc* ring, uint8_t* record, uint8_t* base, const oldRecordBytes& old,
                     const uint8_t* oldBase, uint32_t pos);

// Writes the fixed part of f at base + storedOffset and its variable part at record + pos, and
// returns the position behind it. base is the record for top-level fields and the element for
// components of an array. Alignment gaps are skipped, not written, so the buffer should be zeroed
// beforehand.
uint32_t convertField(const dbFieldDesc* f, uint8_t* record, uint8_t* base, const oldRecordBytes& old,
                      const uint8_t* oldBase, uint32_t pos) {
    uint8_t* dst = base + f->storedOffset;
    const uint8_t* src = oldBase + f->prevOffset;
    switch (f->storedType) {
    case ftBool: case ftInt1: case ftInt2: case ftInt4: case ftInt8: case ftReal4: case ftReal8:
        convertNumber(f, dst, old, src);
        return pos;
    case ftString: {
        uint32_t size = 1;
        const uint8_t* chars = nullptr;
        if (f->prevType == ftString) {
            size = old.u32(src);
            chars = oldBase + old.u32(src + 4);
            old.check(chars, size);
            // The size counts the terminating zero, so 0 is not a valid size; testing it first
            // also keeps chars[size - 1] inside the string.
            if (size == 0 || chars[size - 1] != 0) throw dbException(errDatabaseOpen, damagedRecord);
        }
        if (chars != nullptr) {
            std::memcpy(record + pos, chars, size);
        } else {
            record[pos] = 0;
        }
        dbPutU32(dst, size);
        // The offset counts from base, not from the record: characters at 60 in an element that
        // starts at 40 are stored as 20.
        dbPutU32(dst + 4, uint32_t(record + pos - base));
        return pos + size;
    }
    case ftReference:
        dbPutU32(dst, f->prevType == ftReference ? old.u32(src) : 0);
        return pos;
    case ftArray: {
        if (f->prevType != ftArray) {
            dbPutU32(dst, 0);
            dbPutU32(dst + 4, 0);
            return pos;
        }
        const dbFieldDesc* elem = f->members;
        uint32_t n = old.u32(src);
        const uint8_t* elems = oldBase + old.u32(src + 4);
        old.check(elems, uint64_t(n) * elem->prevSize);
        pos = alignUp(pos, elem->alignment);
        uint8_t* first = record + pos;
        // Room for all the fixed parts is reserved before the loop, so that the variable parts
        // land behind them. The product is taken in 32 bits and relies on the sizing walk having
        // refused larger arrays.
        pos += n * elem->storedSize;
        for (uint32_t i = 0; i < n; i++) {
            // The base moves on by storedSize in the new layout and by prevSize in the old one, as
            // the element may have changed its size.
            pos = convertField(elem, record, first + i * elem->storedSize, old, elems + uint64_t(i) * elem->prevSize,
                               pos);
        }
        dbPutU32(dst, n);
        dbPutU32(dst + 4, uint32_t(first - base));
        return pos;
    }
    case ftStructure:
        return convertWalk(f->members, record, base, old, oldBase, pos);
    case ftRawBinary:
        if (f->prevType == ftRawBinary) {
            // Keeps the common prefix: growing from 8 to 12 bytes copies 8 and zeroes 4, while
            // shrinking from 12 to 8 drops the last 4.
            uint32_t n = f->prevSize < f->storedSize ? f->prevSize : f->storedSize;
            old.check(src, n);
            std::memcpy(dst, src, n);
            std::memset(dst + n, 0, f->storedSize - n);
        } else {
            std::memset(dst, 0, f->storedSize);
        }
        return pos;
    case ftRectangle:
        if (f->prevType == ftRectangle) {
            old.check(src, 16);
            std::memcpy(dst, src, 16);
        } else {
            std::memset(dst, 0, 16);
        }
        return pos;
    default:
        return pos;
    }
}

uint32_t convertWalk(const dbFieldDesc* ring, uint8_t* record, uint8_t* base, const oldRecordBytes& old,
                     const uint8_t* oldBase, uint32_t pos) {
    const dbFieldDesc* f = ring;
    if (f == nullptr) return pos;
    do {
        if (!dbIsStoredType(f->storedType)) break;
        pos = convertField(f, record, base, old, oldBase, pos);
        f = f->next;
    } while (f != ring);
    return pos;
}

}  // namespace

// The walk starts at fixedSize because variable parts lie behind the fixed part. The result is the
// full size of the new record, counted from its start.
uint32_t dbConvertedSize(const dbFieldDesc* topFields, const uint8_t* oldRecord, uint32_t oldSize,
                         uint32_t fixedSize) {
    oldRecordBytes old{oldRecord, oldSize};
    return sizeWalk(topFields, old, oldRecord, fixedSize);
}

// newRecord must have the size dbConvertedSize returned for the same arguments, which also has to
// be called first because it does the overflow checks. Only field bytes are written; the record
// header is left to the caller.
uint32_t dbConvert(const dbFieldDesc* topFields, uint8_t* newRecord, const uint8_t* oldRecord, uint32_t oldSize,
                   uint32_t fixedSize) {
    oldRecordBytes old{oldRecord, oldSize};
    return convertWalk(topFields, newRecord, newRecord, old, oldRecord, fixedSize);
}

// --- Stored rows ---------------------------------------------------------------


namespace {

const char damagedRow[] = "Stored table description is damaged";

// word is a size and offset pair, and the offset counts from base: the row for the table name, the
// element for a field's strings. The terminator is checked and left out of the result, so a stored
// size of 4 gives three characters.
std::string rowString(const oldRecordBytes& r, const uint8_t* word, const uint8_t* base) {
    uint32_t size = r.u32(word);
    const uint8_t* chars = base + r.u32(word + 4);
    r.check(chars, size);
    if (size == 0 || chars[size - 1] != 0) throw dbException(errDatabaseOpen, damagedRow);
    return std::string(reinterpret_cast<const char*>(chars), size - 1);
}

// Kept per thread, so a load on another thread does not disturb it; each dbLoadSchema starts it
// from zero.
thread_local dbSchemaLoadStats loadStats;

// Clones made for each database, owned until it closes.
std::mutex clonesMutex;
std::map<const dbDatabase*, std::vector<std::unique_ptr<dbTableDesc>>> clones;

// Follows the flat list, which includes members of structures and array elements. Stored rows list
// their elements in this same order, and code below pairs the two by position.
void forEachField(dbTableDesc& t, auto&& f) {
    for (dbFieldDesc* fd = t.flatFirst; fd != nullptr; fd = fd->flatNext) f(*fd);
}

// Joins the end of db.tables, so the list keeps the order in which descriptors were checked. Call
// it once for each table in a load: a second call would link the table to itself and the list
// would have no end.
void bindTable(dbDatabase& db, dbTableDesc& t, oid row) {
    t.database = &db;
    t.descRow = row;
    t.nextInDatabase = nullptr;
    dbTableDesc** link = &db.tables;
    while (*link != nullptr) link = &(*link)->nextInDatabase;
    *link = &t;
    if (t.pendingInserts != nullptr) t.pendingInserts->reset();
    t.pending = 0;
}

// Raises the transaction to write mode and marks the database modified before the index layer
// frees anything.
void dropIndex(dbDatabase& db, uint32_t storedType, oid tree) {
    db.beginTransaction(lmWrite);
    db.markModified();
    dbRequireIndexOps().drop(db, storedType, tree);
}

// Looks at indexedList alone, so a tree id counts as held just when its field is on that list.
bool heldByIndexedField(dbTableDesc& t, oid tree) {
    for (dbFieldDesc* f = t.indexedList; f != nullptr; f = f->indexedNext) {
        if (f->treeIndex == tree) return true;
    }
    return false;
}

// The field gets ixOrdered and joins indexedList if it is not on it yet, so
// that an index kept in the file stays maintained.
void makeIndexed(dbTableDesc& t, dbFieldDesc& f) {
    f.indexFlags |= ixOrdered;
    for (dbFieldDesc* g = t.indexedList; g != nullptr; g = g->indexedNext) {
        if (g == &f) return;
    }
    f.indexedNext = t.indexedList;
    t.indexedList = &f;
}

void writeRow(dbDatabase& db, dbTableDesc& t, oid row) {
    // The row length depends on the number of fields and their names, so the row is sized anew
    // before it is written.
    const uint32_t size = t.tableRowSize();
    dbWriteView w;
    uint8_t* p = db.rowForWrite(row, size, w);
    t.writeTableRow(p);
}

// Treeindices worth keeping must be set in the descriptor before this call, because each stored
// index that no indexed field holds is dropped here. It also sets descRow, which convertRecords
// needs.
void rewriteTableRow(dbDatabase& db, dbTableDesc& t, oid row, const dbStoredTable& stored) {
    bindTable(db, t, row);
    for (const dbStoredField& e : stored.fields) {
        // The type comes from the stored row, since it has to describe the index as it was built,
        // not the field as it is now.
        if (e.bTree != 0 && !heldByIndexedField(t, e.bTree)) dropIndex(db, e.type, e.bTree);
    }
    writeRow(db, t, row);
}

// Rewrites each record in its new layout under its old oid, so references to it and index entries
// kept for it stay good. The predecessors of the fields must be set.
void convertRecords(dbDatabase& db, dbTableDesc& t, oid first) {
    std::vector<uint8_t> old, fresh;
    for (oid x = first; x != 0;) {
        {
            dbReadView r;
            db.rowForRead(x, r);
            // The old bytes are copied and the view released before the row is resized, as
            // conversion still reads them and the link to the next record comes from them.
            old.assign(r.get(), r.get() + r.size());
        }
        if (old.size() < dbRecordHeader::size) throw dbException(errDatabaseOpen, damagedRecord);
        const oid next = dbGetU32(old.data() + dbRecordHeader::nextOffset);
        const uint32_t size = dbConvertedSize(t.topFields, old.data(), uint32_t(old.size()), t.fixedSize);
        fresh.assign(size, 0);
        dbConvert(t.topFields, fresh.data(), old.data(), uint32_t(old.size()), t.fixedSize);
        dbWriteView w;
        uint8_t* rec = db.rowForWrite(x, size, w, t.descRow);
        // The header is skipped so that the record keeps the chain links it has in the file; the
        // converted buffer holds zeros there.
        std::memcpy(rec + dbRecordHeader::size, fresh.data() + dbRecordHeader::size, size - dbRecordHeader::size);
        x = next;
    }
}

// Works in three steps: decide for each field whether its index goes or has to be made, fill the
// new indices from the records, then write the ids into the Metatable row and free the indices
// given up. That row must already have the descriptor's layout.
void checkIndices(dbDatabase& db, dbTableDesc& t, const dbStoredTable& stored) {
    bool created = false, dropped = false;
    std::vector<dbFieldDesc*> fresh;
    forEachField(t, [&](dbFieldDesc& f) {
        // The field just forgets its tree here; the tree is freed in the last step, where its id
        // is still found in the stored row.
        if ((!(f.indexFlags & ixOrdered) || f.storedType == ftStructure) && f.treeIndex != 0) {
            f.treeIndex = 0;
            dropped = true;
        } else if ((f.indexFlags & ixOrdered) && f.storedType != ftStructure && f.treeIndex == 0) {
            db.beginTransaction(lmWrite);
            f.treeIndex = dbRequireIndexOps().create(db, f);
            fresh.push_back(&f);
            created = true;
        }
    });
    if (created) {
        db.markModified();
        for (oid x = t.firstRow; x != 0;) {
            for (dbFieldDesc* f = t.indexedList; f != nullptr; f = f->indexedNext) {
                // One pass over the chain fills all new indices. The test against fresh keeps
                // records from being entered twice in an index that was there before.
                if (f->treeIndex != 0 && std::find(fresh.begin(), fresh.end(), f) != fresh.end()) {
                    dbRequireIndexOps().insert(db, *f, f->treeIndex, x);
                }
            }
            dbReadView r;
            db.rowForRead(x, r);
            x = dbGetU32(r.get() + dbRecordHeader::nextOffset);
        }
    }
    if (created || dropped) {
        db.beginTransaction(lmWrite);
        db.markModified();
        dbWriteView w;
        uint8_t* row = db.rowForWrite(t.descRow, w);
        const uint32_t rowSize = dbGetU32(row);
        uint32_t i = 0;
        forEachField(t, [&](dbFieldDesc& f) {
            // Element i of the row belongs to field i of the flat list.
            uint8_t* e = row + dbMetaRow::elements + i * dbMetaRow::elementSize;
            if (dbMetaRow::elements + (i + 1) * dbMetaRow::elementSize > rowSize) {
                throw dbException(errDatabaseOpen, damagedRow);
            }
            oid was = dbGetU32(e + dbMetaField::bTree);
            uint32_t type = dbGetU32(e + dbMetaField::type);
            dbPutU32(e + dbMetaField::hashTable, 0);
            dbPutU32(e + dbMetaField::bTree, f.treeIndex);
            // An id that differs from the field's present one means its index was replaced or
            // given up.
            if (was != 0 && was != f.treeIndex) {
                // The stored row may name an index no field holds any more.
                bool stillHeld = heldByIndexedField(t, was);
                if (!stillHeld) dbRequireIndexOps().drop(db, type, was);
            }
            i++;
        });
    }
    (void)stored;
}

// Everything of one descriptor's check; false when the open must fail.
bool checkTable(dbDatabase& db, dbTableDesc& t, oid& searchPos, const oid metaFirst, const uint32_t metaCount,
                bool writable) {
    // Static descriptors outlive a database, so what an earlier open left in them is cleared
    // before the file is consulted.
    forEachField(t, [](dbFieldDesc& f) {
        f.attrFlags &= ~uint32_t(faKeyChanged);
        f.treeIndex = 0;
    });
    t.firstRow = t.lastRow = 0;
    t.nRows = 0;

    oid found = 0, afterFound = 0;
    dbStoredTable stored;
    oid pos = searchPos;
    loadStats.tables++;
    // Goes round the Metatable chain from searchPos and gives up after metaCount rows. With five
    // rows and a start at the third, the order is 3, 4, 5, 1, 2.
    for (uint32_t looked = 0; looked < metaCount && pos != 0; looked++) {
        loadStats.rowsLooked++;
        dbReadView r;
        db.rowForRead(pos, r);
        const uint8_t* row = r.get();
        oldRecordBytes rb{row, r.size()};
        oid next = rb.u32(row + dbRecordHeader::nextOffset);
        // The name alone is read while searching; the row is parsed in full once it matches.
        if (rowString(rb, row + dbMetaRow::name, row) == t.name) {
            stored = dbParseTableRow(row, r.size());
            found = pos;
            afterFound = next != 0 ? next : metaFirst;
            break;
        }
        pos = next != 0 ? next : metaFirst;
    }

    if (found == 0) {
        // The open succeeds and the table is left unbound.
        if (!writable && t.addedOnlyWhenWritable) return true;
        if (!writable) {
            db.markOpenNeedsWrite();
            db.reportError(errDatabaseOpen, "New table definition can not be added to read only database", 0);
            return false;
        }
        db.beginTransaction(lmWrite);
        // The appended row is zero-filled and already in the Metatable chain. It is filled in from
        // the descriptor next, and checkIndices then creates the indices and records their ids in
        // it.
        const oid row = dbAppendRow(db, dbMetatableOid, t.tableRowSize(), nullptr);
        bindTable(db, t, row);
        {
            dbWriteView w;
            t.writeTableRow(db.rowForWrite(row, w));
        }
        db.markModified();
        checkIndices(db, t, stored);
        return true;
    }
    // The next table is looked for from the row after this one, so rows in
    // the order of the descriptors are each found at the first row looked at.
    searchPos = afterFound;
    t.firstRow = stored.firstRow;
    t.lastRow = stored.lastRow;
    t.nRows = stored.nRows;

    // Identical: same counts and, in flat order, the same elements as the row
    // this descriptor would write.
    std::vector<uint8_t> mine(t.tableRowSize());
    t.writeTableRow(mine.data());
    dbPutU32(mine.data(), uint32_t(mine.size()));
    const dbStoredTable want = dbParseTableRow(mine.data(), uint32_t(mine.size()));
    bool identical = want.fields.size() == stored.fields.size() && t.nColumns == stored.nColumns &&
                     t.fixedSize == stored.fixedSize;
    // Starts with identical already false when the field counts differ, so stored.fields[i] stays
    // in range. Index ids are not compared, because the descriptor has none yet.
    for (size_t i = 0; identical && i < want.fields.size(); i++) {
        const dbStoredField& a = want.fields[i];
        const dbStoredField& b = stored.fields[i];
        identical = a.name == b.name && a.tableName == b.tableName && a.inverse == b.inverse && a.offset == b.offset &&
                    a.type == b.type;
    }
    if (identical) {
        size_t i = 0;
        forEachField(t, [&](dbFieldDesc& f) { f.treeIndex = stored.fields[i++].bTree; });
        bindTable(db, t, found);
    } else {
        if (!writable) {
            // Converting needs writes; a read-only file keeps its layout.
            db.markOpenNeedsWrite();
            db.reportError(errDatabaseOpen, "Changed table definition can not be applied to read only database", 0);
            return false;
        }
        db.beginTransaction(lmWrite);
        db.markModified();
        // With no records there is nothing to convert or to keep: tree ids are still zero, so the
        // stored indices are dropped and checkIndices makes empty ones.
        if (stored.nRows == 0) {
            rewriteTableRow(db, t, found, stored);
        } else {
            const bool compatible = dbMatchStoredLayout(t, stored);
            // Fields are matched by path name because their order may have changed. An index is
            // kept if the type is the same and the field still asks for it; otherwise it is
            // dropped with the old row and built again if needed.
            forEachField(t, [&](dbFieldDesc& f) {
                for (const dbStoredField& e : stored.fields) {
                    if (e.name == f.pathName) {
                        if (e.type == f.storedType && (f.indexFlags & ixOrdered) && e.bTree != 0) f.treeIndex = e.bTree;
                        break;
                    }
                }
            });
            rewriteTableRow(db, t, found, stored);
            // Must follow the row rewrite, which sets descRow. A compatible layout, such as one
            // where just an inverse name changed, leaves the records untouched.
            if (!compatible) convertRecords(db, t, stored.firstRow);
        }
    }
    // Covers a field whose descriptor no longer asks for an index while the file still has one: it
    // goes on being maintained with the records.
    forEachField(t, [&](dbFieldDesc& f) {
        if (f.treeIndex != 0) makeIndexed(t, f);
    });
    // Creating or dropping an index writes to the file, so a read-only open takes the indices as
    // they are.
    if (writable) checkIndices(db, t, stored);
    return true;
}

bool isClone(const dbTableDesc& t) { return t.clonedFrom != nullptr; }

// Runs after all tables are checked, since a field may refer to a table later in the list. Clones
// are redirected first, so that the inverse fields are then looked up in the descriptors this
// database uses.
void resolveReferences(dbDatabase& db) {
    // Clones point at the descriptors bound to this database.
    for (dbTableDesc* t = db.tables; t != nullptr; t = t->nextInDatabase) {
        if (!isClone(*t)) continue;
        forEachField(*t, [&](dbFieldDesc& f) {
            if (f.targetTable == nullptr) return;
            dbTableDesc* bound = nullptr;
            for (dbTableDesc* u = db.tables; u != nullptr; u = u->nextInDatabase) {
                // A clone still points at the static descriptor it was copied from, so the match
                // is either that descriptor or its clone here. With neither bound, the target
                // becomes null.
                if (u == f.targetTable || u->clonedFrom == f.targetTable) bound = u;
            }
            f.targetTable = bound;
        });
    }
    for (dbTableDesc* t = db.tables; t != nullptr; t = t->nextInDatabase) {
        for (dbFieldDesc* f = t->inverseList; f != nullptr; f = f->inverseNext) {
            // For an array of references the target table is held by the element, not by the array
            // field.
            const dbTableDesc* target = f->storedType == ftArray && f->members ? f->members->targetTable : f->targetTable;
            f->inverseField = target ? dbTableDesc::findField(target->topFields, f->inverseName) : nullptr;
        }
    }
}

}  // namespace

// Decodes a row into copies, so the result outlives the view on the row. Damage throws
// errDatabaseOpen.
dbStoredTable dbParseTableRow(const uint8_t* row, uint32_t size) {
    oldRecordBytes r{row, size};
    dbStoredTable t;
    t.name = rowString(r, row + dbMetaRow::name, row);
    uint32_t count = r.u32(row + dbMetaRow::fields);
    const uint8_t* elems = row + r.u32(row + dbMetaRow::fields + 4);
    // Checks the whole element array, which covers the plain word reads in the loop and keeps a
    // damaged count from reserving more entries than the row has room for.
    r.check(elems, uint64_t(count) * dbMetaRow::elementSize);
    t.fixedSize = r.u32(row + dbMetaRow::fixedSize);
    t.nRows = r.u32(row + dbMetaRow::nRows);
    t.nColumns = r.u32(row + dbMetaRow::nColumns);
    t.firstRow = r.u32(row + dbMetaRow::firstRow);
    t.lastRow = r.u32(row + dbMetaRow::lastRow);
    t.fields.reserve(count);
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t* e = elems + i * dbMetaRow::elementSize;
        dbStoredField f;
        // String offsets of an element count from the element itself, so e is the base.
        f.name = rowString(r, e + dbMetaField::name, e);
        f.tableName = rowString(r, e + dbMetaField::tableName, e);
        f.inverse = rowString(r, e + dbMetaField::inverse, e);
        f.type = dbGetU32(e + dbMetaField::type);
        f.offset = dbGetU32(e + dbMetaField::offset);
        f.size = dbGetU32(e + dbMetaField::size);
        f.bTree = dbGetU32(e + dbMetaField::bTree);
        t.fields.push_back(std::move(f));
    }
    // An array is always followed by its element, named after it. A row that
    // says otherwise is damaged: converting records by it would lose data.
    for (size_t i = 0; i < t.fields.size(); i++) {
        // An array "tags" must be followed by "tags[]". The end test comes first, so an array in
        // last place is refused without reading past the list.
        if (t.fields[i].type == ftArray && (i + 1 == t.fields.size() || t.fields[i + 1].name != t.fields[i].name + "[]")) {
            throw dbException(errDatabaseOpen, damagedRow);
        }
    }
    return t;
}

// Records each field's type, offset and size in the stored layout for the conversion, and returns
// true when the records can stay as they are. A field without a namesake keeps ftUnknown, which a
// conversion turns into zero or empty.
bool dbMatchStoredLayout(dbTableDesc& table, const dbStoredTable& stored) {
    // Equal fixed sizes too: a raw binary field that changed size in place
    // would otherwise leave records shorter than the new layout.
    bool compatible = stored.fields.size() == table.fieldCount && stored.fixedSize == table.fixedSize;
    forEachField(table, [&](dbFieldDesc& f) {
        f.prevType = ftUnknown;
        f.prevOffset = f.prevSize = 0;
        for (const dbStoredField& e : stored.fields) {
            if (e.name == f.pathName) {
                f.prevType = e.type;
                f.prevOffset = e.offset;
                f.prevSize = e.size;
                // A moved offset is enough to need conversion, even with type and size unchanged.
                if (e.type != f.storedType || e.offset != f.storedOffset || e.size != f.storedSize) compatible = false;
                break;
            }
        }
    });
    return compatible;
}

const dbSchemaLoadStats& dbLastSchemaLoadStats() { return loadStats; }

dbTableDesc* dbFindBoundTable(dbDatabase& db, const char* name) {
    for (dbTableDesc* t = db.tables; t != nullptr; t = t->nextInDatabase) {
        if (std::strcmp(t->name, name) == 0) return t;
    }
    return nullptr;
}

// Undoes the binding at close and after a failed load, and can be called when few or no tables
// were bound. Static descriptors are released for use by another database, and clones are
// destroyed.
void dbUnbindTables(dbDatabase& db) {
    for (dbTableDesc* t = db.tables; t != nullptr;) {
        // Read before the link is cleared, as the loop could not go on otherwise.
        dbTableDesc* next = t->nextInDatabase;
        t->descRow = 0;
        t->nextInDatabase = nullptr;
        delete t->pendingInserts;  // made by deferred inserts; empty after the last commit
        t->pendingInserts = nullptr;
        t->pending = 0;
        if (!isClone(*t) && !t->bound) t->database = nullptr;
        t = next;
    }
    db.tables = nullptr;
    // Declared outside the locked block, so the clones are destroyed at return, after the mutex is
    // released and when db.tables no longer leads to them.
    std::vector<std::unique_ptr<dbTableDesc>> gone;
    {
        std::lock_guard<std::mutex> lock(clonesMutex);
        auto it = clones.find(&db);
        if (it != clones.end()) {
            gone = std::move(it->second);
            clones.erase(it);
        }
    }
}

// Runs the whole check in one transaction, so a failure part way leaves no half-converted file.
// Every return of false has unbound the tables first.
bool dbLoadSchema(dbDatabase& db) {
    const bool writable = db.accessMode() != dbDatabase::dbReadOnly;
    loadStats = {};
    try {
        // Update mode is enough for comparing; the steps that change the file raise it to write
        // mode.
        db.beginTransaction(writable ? lmUpdate : lmRead);
        oid metaFirst;
        uint32_t metaCount;
        {
            dbReadView r;
            db.rowForRead(dbMetatableOid, r);
            oldRecordBytes rb{r.get(), r.size()};
            metaFirst = rb.u32(r.get() + dbMetaRow::firstRow);
            metaCount = rb.u32(r.get() + dbMetaRow::nRows);
        }
        oid searchPos = metaFirst;
        for (dbTableDesc* d = dbTableDesc::staticList(); d != nullptr; d = d->nextStatic) {
            dbTableDesc* t = d;
            // The static descriptor serves as a pattern and stays unbound, so several databases
            // can each have a copy of their own.
            if (d->database == dbTableDesc::cloneEachDatabase()) {
                std::unique_ptr<dbTableDesc> c = d->cloneForDatabase();
                t = c.get();
                std::lock_guard<std::mutex> lock(clonesMutex);
                // Handed over before checkTable runs, so that dbUnbindTables frees the clone if
                // the check fails. t stays valid, since the move passes on ownership and not the
                // object.
                clones[&db].push_back(std::move(c));
            } else if (d->database != nullptr && d->database != &db) {
                // The descriptor belongs to another database.
                continue;
            }
            if (!checkTable(db, *t, searchPos, metaFirst, metaCount, writable)) {
                dbUnbindTables(db);
                db.rollback();
                return false;
            }
        }
        resolveReferences(db);
        if (!db.commit()) {
            dbUnbindTables(db);
            return false;
        }
        return true;
    } catch (const dbException& e) {
        // Damage found above has this code and is reported here; an exception with another code
        // just ends the open with false. A missing index layer throws std::logic_error and reaches
        // the next handler.
        if (e.getErrCode() == errDatabaseOpen) db.reportError(errDatabaseOpen, e.what(), 0);
    } catch (const std::exception& e) {
        db.reportError(errDatabaseOpen, e.what(), 0);
    }
    try {
        // A rollback that fails as well is swallowed, so the tables are still unbound and the
        // caller gets false.
        db.rollback();
    } catch (const std::exception&) {
    }
    dbUnbindTables(db);
    return false;
}
