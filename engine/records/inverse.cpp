/*
 * Keeps both ends of a relation in step: when a record gains or loses a reference, its oid is
 * added to or taken out of the inverse field of the referenced record. Adding to an inverse array
 * may rebuild the record: one walk measures the other variable parts, a second copies them, and
 * the array goes last. A drop through a cascading field can remove the referenced record instead.
 * Thread-local notes, set by scoped objects, name records being updated or removed, and drops
 * leave those alone.
 */
#include "engine/records/inverse.h"

#include <algorithm>
#include <cstring>

#include "engine/records/recordops.h"
#include "engine/storage/errors.h"

namespace {

// The writing thread's notes. One writer at a time per database, and a thread
// writes to one database at a time through these calls, so per-thread state
// suffices.
struct writerNotes {
    dbDatabase* updatingDb = nullptr;
    oid updating = 0;
    // Both lists are stacks of equal height: a dbRemovingNote pushes one entry on each, one of
    // them a dummy whose null database matches no lookup.
    std::vector<std::pair<dbDatabase*, oid>> removing;
    std::vector<std::pair<dbDatabase*, const dbTableDesc*>> clearing;
};
thread_local writerNotes notes;

[[noreturn]] void damaged() { throw dbException(errFile, "Stored record is damaged"); }

// The Metatable row of the table that holds field inv: a changed record stays
// with its table's records.
oid tableRowOf(const dbFieldDesc& inv) { return inv.ownerTable != nullptr ? inv.ownerTable->descRow : 0; }

// Rounds up to a multiple: 13 with alignment 4 gives 16, and 16 stays 16. Alignments 0 and 1 leave
// pos as it is, which also avoids a division by zero.
uint32_t alignUp(uint32_t pos, uint32_t alignment) {
    return alignment > 1 ? (pos + alignment - 1) / alignment * alignment : pos;
}

// A record's bytes with bounds checks for the offsets read from it.
struct recordBytes {
    const uint8_t* start;
    uint32_t size;
    void check(const uint8_t* p, uint64_t n) const {
        // Summed in 64 bits, since an offset plus a length read from the record can exceed 32.
        // With size 64, 4 bytes at offset 60 pass and 5 throw.
        if (p < start || uint64_t(p - start) + n > size) damaged();
    }
    uint32_t u32(const uint8_t* p) const {
        check(p, 4);
        return dbGetU32(p);
    }
};

// Walks the variable parts of a ring, either measuring (out null) or copying
// them tightly into out. base/outBase: start of the enclosing element (or the
// record) in the old and new bytes; pos is relative to the record start.
struct repacker {
    recordBytes old;
    uint8_t* out;  // new record, or null to measure only
    const dbFieldDesc* skip;
    // Highest end, from the record start, of a non-empty part in the old bytes. An append in place
    // is allowed only if the inverse array starts at or after it.
    uint32_t highestOther = 0;

    uint32_t field(const dbFieldDesc* f, const uint8_t* base, uint8_t* outBase, uint32_t pos) {
        if (f == skip) return pos;
        const uint8_t* at = base + f->storedOffset;
        switch (f->storedType) {
        case ftString: {
            uint32_t n = old.u32(at);
            const uint8_t* chars = base + old.u32(at + 4);
            old.check(chars, n);
            note(chars, n);
            if (out) {
                std::memcpy(out + pos, chars, n);
                // Stored offsets count from the enclosing element, not the record: characters
                // copied to 72 for an element at 40 get offset 32.
                dbPutU32(outBase + f->storedOffset + 4, uint32_t(out + pos - outBase));
            }
            return pos + n;
        }
        case ftArray: {
            const dbFieldDesc* e = f->members;
            uint32_t n = old.u32(at);
            const uint8_t* elems = base + old.u32(at + 4);
            uint64_t bytes = uint64_t(n) * e->storedSize;
            old.check(elems, bytes);
            note(elems, bytes);
            pos = alignUp(pos, e->alignment);
            uint32_t first = pos;
            if (out) {
                std::memcpy(out + pos, elems, bytes);
                dbPutU32(outBase + f->storedOffset + 4, uint32_t(out + pos - outBase));
            }
            pos += uint32_t(bytes);
            // The block copy brought the old offsets along; this walk moves each element's
            // variable parts behind the whole block and rewrites their offsets. first stays at the
            // block's start while pos moves on.
            if (e->attrFlags & faHasVarPart) {
                for (uint32_t i = 0; i < n; i++) {
                    pos = field(e, elems + i * e->storedSize, out ? out + first + i * e->storedSize : nullptr, pos);
                }
            }
            return pos;
        }
        case ftStructure:
            return ring(f->members, base, outBase, pos);
        default:
            return pos;
        }
    }
    uint32_t ring(const dbFieldDesc* r, const uint8_t* base, uint8_t* outBase, uint32_t pos) {
        const dbFieldDesc* f = r;
        if (f == nullptr) return pos;
        do {
            if (!dbIsStoredType(f->storedType)) break;
            pos = field(f, base, outBase, pos);
            f = f->next;
        } while (f != r);
        return pos;
    }
    void note(const uint8_t* p, uint64_t n) {
        if (n != 0) highestOther = std::max(highestOther, uint32_t(p - old.start + n));
    }
};

bool isNotedRemoving(dbDatabase& db, oid to, const dbTableDesc* toTable) {
    for (auto& r : notes.removing) {
        if (r.first == &db && r.second == to) return true;
    }
    for (auto& c : notes.clearing) {
        if (c.first == &db && c.second == toTable) return true;
    }
    return false;
}

// False for an oid that names no live object of db (0, beyond the index, or free).
bool isLiveObject(dbDatabase& db, oid x) {
    // The range test comes first, so getEntry is asked only about oids below the limit.
    if (x == 0 || x >= db.workingRoot().oidLimit()) return false;
    return (db.getEntry(x) & oiFree) == 0;
}

}  // namespace

// Remembers the previous note, so an inner update on the same thread hands back the outer one when
// it ends.
dbUpdatingNote::dbUpdatingNote(dbDatabase& db, oid x) : prevDb_(notes.updatingDb), prev_(notes.updating) {
    notes.updatingDb = &db;
    notes.updating = x;
}
dbUpdatingNote::~dbUpdatingNote() {
    notes.updatingDb = prevDb_;
    notes.updating = prev_;
}

dbRemovingNote::dbRemovingNote(dbDatabase& db, oid x, const dbTableDesc* table) {
    if (table != nullptr) {
        notes.clearing.emplace_back(&db, table);
        notes.removing.emplace_back(nullptr, 0);  // keeps push and pop paired
    } else {
        notes.clearing.emplace_back(nullptr, nullptr);
        notes.removing.emplace_back(&db, x);
    }
}
dbRemovingNote::~dbRemovingNote() {
    notes.clearing.pop_back();
    notes.removing.pop_back();
}

// A reference field gives exactly one entry, even if 0; an array gives its elements in stored
// order, duplicates and zeros included.
std::vector<oid> dbStoredReferences(const dbFieldDesc& field, const uint8_t* record, uint32_t recordSize) {
    recordBytes r{record, recordSize};
    const uint8_t* at = record + field.storedOffset;
    std::vector<oid> refs;
    if (field.storedType == ftReference) {
        refs.push_back(r.u32(at));
    } else if (field.storedType == ftArray) {
        uint32_t n = r.u32(at);
        const uint8_t* elems = record + r.u32(at + 4);
        // Checked before reserve, so a damaged count throws here instead of asking for a huge
        // allocation.
        r.check(elems, uint64_t(n) * 4);
        refs.reserve(n);
        for (uint32_t i = 0; i < n; i++) refs.push_back(dbGetU32(elems + 4 * i));
    }
    return refs;
}

dbVarLayout dbMeasureOtherVarParts(const dbTableDesc& table, const uint8_t* record, uint32_t recordSize,
                                   const dbFieldDesc* skip) {
    repacker m{{record, recordSize}, nullptr, skip};
    uint32_t end = m.ring(table.topFields, record, nullptr, table.fixedSize);
    return {end, m.highestOther};
}

void dbAddInverseReference(dbDatabase& db, const dbFieldDesc& field, oid from, oid to) {
    const dbFieldDesc* inv = field.inverseField;
    // A self-reference is not mirrored, and an oid with no live record is passed over silently.
    if (inv == nullptr || from == to || !isLiveObject(db, to)) return;
    if (inv->storedType == ftReference) {
        dbWriteView w;
        uint8_t* rec = db.rowForWrite(to, w, tableRowOf(*inv));
        if (inv->storedOffset + 4 > dbGetU32(rec)) damaged();
        dbPutU32(rec + inv->storedOffset, from);
        return;
    }
    if (inv->storedType != ftArray) return;
    const dbTableDesc& target = *inv->ownerTable;

    // The old bytes, copied aside: making the record writable may move it.
    std::vector<uint8_t> old;
    {
        dbReadView r;
        db.rowForRead(to, r);
        old.assign(r.get(), r.get() + r.size());
    }
    const uint32_t oldSize = uint32_t(old.size());
    recordBytes ob{old.data(), oldSize};
    if (oldSize < target.fixedSize) damaged();
    const uint32_t n = ob.u32(old.data() + inv->storedOffset);
    const uint32_t arrayAt = ob.u32(old.data() + inv->storedOffset + 4);
    ob.check(old.data() + arrayAt, uint64_t(n) * 4);
    const dbVarLayout others = dbMeasureOtherVarParts(target, old.data(), oldSize, inv);
    const uint32_t p = alignUp(others.end, 4);

    uint64_t need = uint64_t(p) + 4ull * n + 4;
    // The size never shrinks, and growth leaves room for 2n + 2 oids. With p 100, n 3 and oldSize
    // 112, need is 116 and the new size 100 + 24 + 8 = 132, room for 8 oids.
    uint64_t newSize64 = need <= oldSize ? oldSize : uint64_t(p) + 8ull * n + 8;
    if (newSize64 > 0x7FFFFFFFu) throw dbException(errOutOfMemory, "Inverse reference array too large");
    const uint32_t newSize = uint32_t(newSize64);

    const uint32_t before = db.getPosition(to);
    dbWriteView w;
    uint8_t* rec = db.rowForWrite(to, newSize, w, tableRowOf(*inv));
    const bool inPlace = db.getPosition(to) == before;
    // Writing just the new oid and the count is enough only if the array already sits at p and
    // nothing else ends beyond it; otherwise the append could overwrite another part.
    if (inPlace && arrayAt == p && others.highestOther <= p) {
        dbPutU32(rec + p + 4 * n, from);
        dbPutU32(rec + inv->storedOffset, n + 1);
        return;
    }
    const uint32_t size = dbGetU32(rec);
    // The header in rec, which holds the record's current size, is kept; only the rest of the
    // fixed part comes from the old bytes.
    std::memcpy(rec + dbRecordHeader::size, old.data() + dbRecordHeader::size,
                target.fixedSize - dbRecordHeader::size);
    repacker copy{{old.data(), oldSize}, rec, inv};
    uint32_t end = copy.ring(target.topFields, old.data(), rec, target.fixedSize);
    // Clears alignment padding and spare room. This must precede the copy of the array, which lies
    // inside the cleared range.
    std::memset(rec + end, 0, size - end);
    std::memcpy(rec + p, old.data() + arrayAt, size_t(n) * 4);
    dbPutU32(rec + p + 4 * n, from);
    dbPutU32(rec + inv->storedOffset, n + 1);
    dbPutU32(rec + inv->storedOffset + 4, p);
}

void dbDropInverseReference(dbDatabase& db, const dbFieldDesc& field, oid from, oid to) {
    const dbFieldDesc* inv = field.inverseField;
    if (inv == nullptr || from == to || !isLiveObject(db, to)) return;
    if (notes.updatingDb == &db && notes.updating == to) return;
    if (isNotedRemoving(db, to, inv->ownerTable)) return;

    std::vector<oid> refs;
    {
        dbReadView r;
        db.rowForRead(to, r);
        // The references are copied out and the view closed before anything is removed or written.
        refs = dbStoredReferences(*inv, r.get(), r.size());
    }
    if (field.indexFlags & ixCascade) {
        // Removed only when nothing but from refers to it any more: a record
        // still referenced by another one must not go.
        bool onlyFrom = std::all_of(refs.begin(), refs.end(), [from](oid x) { return x == from || x == 0; });
        // An empty list passes too. With {7, 7} and from 7 the record stays and one entry is
        // dropped below; a second drop then finds {7} and removes the record.
        if (onlyFrom && refs.size() < 2) {
            dbRemoveRecord(db, *inv->ownerTable, to);
            return;
        }
    }
    if (inv->storedType == ftReference) {
        // The single slot holds another oid or 0, so from has nothing to clear.
        if (refs[0] != from) return;
        dbWriteView w;
        uint8_t* rec = db.rowForWrite(to, w, tableRowOf(*inv));
        dbPutU32(rec + inv->storedOffset, 0);
        return;
    }
    // Takes out the last occurrence only, so a reference held twice loses one entry per drop.
    auto last = std::find(refs.rbegin(), refs.rend(), from);
    if (last == refs.rend()) return;
    // With {5, 7, 9} and from 7, rend - last is 2, so i is 1 and one oid moves down.
    const uint32_t i = uint32_t(refs.rend() - last - 1);
    const uint32_t n = uint32_t(refs.size());
    dbWriteView w;
    uint8_t* rec = db.rowForWrite(to, w, tableRowOf(*inv));
    uint8_t* elems = rec + dbGetU32(rec + inv->storedOffset + 4);
    std::memmove(elems + 4 * i, elems + 4 * (i + 1), size_t(n - i - 1) * 4);
    // Only the count shrinks; the record keeps its size, so the freed slot can serve a later
    // addition.
    dbPutU32(rec + inv->storedOffset, n - 1);
}

void dbDropInverseReferences(dbDatabase& db, const dbTableDesc& table, oid x, const uint8_t* record) {
    // The references are read first: the drops below may change or remove
    // other records, never x itself (it is noted as being removed).
    uint32_t size = dbGetU32(record);
    std::vector<std::pair<const dbFieldDesc*, std::vector<oid>>> all;
    for (const dbFieldDesc* f = table.inverseList; f != nullptr; f = f->inverseNext) {
        all.emplace_back(f, dbStoredReferences(*f, record, size));
    }
    // The note spans all the drops, so a chain of cascades leading back to x does not change or
    // remove it again.
    dbRemovingNote note(db, x);
    for (auto& [f, refs] : all) {
        for (auto it = refs.rbegin(); it != refs.rend(); ++it) {
            if (*it != 0) dbDropInverseReference(db, *f, x, *it);
        }
    }
}
