// Table descriptors: the description of one persistent record class, its
// record layout, the record walks (packed size, pack, unpack) and its
// Metatable row.
//
// Stored record: a 12-byte header (size, next oid, prev oid, little-endian
// u32 each), then the fixed part (fields in flat order at their storedOffset),
// then from fixedSize the variable part: string characters with their NUL and
// array elements (start rounded up to the element alignment relative to the
// record start), in flat order of the fields owning them; the variable data of
// array elements follows that array's elements. String and array offset words
// are relative to the record start, or to the enclosing array element for
// components of an element.
//
// Ownership: a descriptor owns its field tree (built by its describe
// function) and frees it when destroyed. Descriptors that are not clones join
// the module-wide list at construction (head first, so the list runs in reverse
// order of construction) and leave it when destroyed. Construction and
// destruction of listed descriptors must not race with each other; static
// descriptors are built while the module's statics are constructed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/records/dbarray.h"
#include "engine/records/fielddesc.h"
#include "engine/storage/format.h"

class dbDatabase;
class dbOidSelection;

// Record header, in front of every stored record.
namespace dbRecordHeader {
constexpr uint32_t sizeOffset = 0;  // bytes allocated to the record, header included
constexpr uint32_t nextOffset = 4;  // next oid of the table's record chain, 0 at the end
constexpr uint32_t prevOffset = 8;  // previous oid, 0 at the start
constexpr uint32_t size = 12;
}  // namespace dbRecordHeader

// Little-endian record words are read and written with dbGetU32/dbPutU32 of
// engine/storage/format.h.

class dbTableDesc {
public:
    typedef dbFieldDesc* (*describeFunc)();

    // Interns name, calls describe and lays out its ring. classSize is
    // sizeof the record class; when the described fields cover less than that
    // a warning naming the table goes to the standard error stream. A
    // descriptor without clonedFrom joins the module-wide list.
    // database: the database it is bound to, null for a static descriptor not
    // yet bound, cloneEachDatabase() for one cloned by every database opening it.
    dbTableDesc(const char* name, dbDatabase* database, uint32_t classSize, describeFunc describe,
                dbTableDesc* clonedFrom = nullptr);
    ~dbTableDesc();
    dbTableDesc(const dbTableDesc&) = delete;
    dbTableDesc& operator=(const dbTableDesc&) = delete;

    // The "all bits set" database marker.
    static dbDatabase* cloneEachDatabase() { return reinterpret_cast<dbDatabase*>(~uintptr_t(0)); }
    // Head of the module-wide list, linked through nextStatic.
    static dbTableDesc* staticList() { return staticChain; }

    // A new descriptor of the same class: same name, classSize and describe,
    // database cloneEachDatabase(), clonedFrom this. The caller owns it.
    std::unique_ptr<dbTableDesc> cloneForDatabase();

    // The top-level field called name (interned first), or null.
    dbFieldDesc* findColumn(const char* name) const;
    // The field of a ring whose interned name is the given pointer, or null.
    static dbFieldDesc* findField(dbFieldDesc* ring, const char* internedName);
    static const dbFieldDesc* findField(const dbFieldDesc* ring, const char* internedName) {
        return findField(const_cast<dbFieldDesc*>(ring), internedName);
    }

    // Bytes a record of the object needs, header included.
    uint32_t packedSize(const void* object) const;
    // Packs the object into record (at least packedSize(object) bytes; the
    // header is not touched) and returns the end of the variable part, which
    // equals packedSize(object).
    uint32_t pack(void* record, const void* object) const;
    // Unpacks a record of recordSize bytes into the object. Strings and arrays
    // of the same layout end up pointing into record, which must stay as long
    // as the object uses them. Returns false, leaving the object partly
    // filled, when an offset or count of the record leads outside its bytes or
    // a string lacks its terminating NUL: the record is damaged.
    [[nodiscard]] bool unpack(void* object, const void* record, size_t recordSize) const;

    // Size of this table's Metatable row.
    uint32_t tableRowSize() const;
    // Fills a Metatable row of tableRowSize() bytes from this descriptor (the
    // header is not touched).
    void writeTableRow(void* row) const;

    dbTableDesc* nextStatic = nullptr;
    dbTableDesc* nextInDatabase = nullptr;
    const char* name;  // interned
    oid descRow = 0;   // the table's Metatable row
    dbFieldDesc* topFields = nullptr;
    dbFieldDesc* indexedList = nullptr;  // fields with ixOrdered, reverse flat order
    dbFieldDesc* inverseList = nullptr;  // fields with an inverseName, reverse flat order
    dbFieldDesc* flatFirst = nullptr;
    dbFieldDesc** flatLastLink = &flatFirst;
    dbDatabase* database;
    uint8_t bound;
    dbTableDesc* clonedFrom;
    uint32_t objectSize = 0;  // described size of the application object
    uint32_t fixedSize = 0;   // fixed part of a record, header included
    uint32_t fieldCount = 0;  // fields and components in flat order
    uint32_t nColumns = 0;    // top-level fields
    oid firstRow = 0;         // mirror of the record chain and the Metatable row
    oid lastRow = 0;
    uint32_t nRows = 0;
    dbTableDesc* pendingNext = nullptr;  // database's list of tables with deferred index inserts
    uint8_t pending = 0;
    dbOidSelection* pendingInserts = nullptr;  // owned by the record-maintenance layer
    describeFunc describe;
    uint32_t classSize;
    // A read-only open of a file without this table leaves it unbound
    // (descRow 0) instead of failing for want of a write; a writable open adds
    // it as any other. For tables a program keeps beside a schema that other
    // programs write too: its readers must cope with the table's absence.
    bool addedOnlyWhenWritable = false;

private:
    struct unlisted {};
    dbTableDesc(unlisted, const char* name, uint32_t classSize, describeFunc describe);
    void init(uint32_t classSize);
    friend const dbTableDesc& dbMetatableDesc();

    bool listed_;  // on the module-wide list
    static inline dbTableDesc* staticChain = nullptr;
};

// The ring walks over any ring (recursing into structures and array elements),
// for callers that work below the table level. base is the record (or array
// element) start, offsets of the ring are relative to it; recordStart anchors
// element alignment; pos is the current end of the variable part, relative to
// recordStart.
uint32_t dbPackedSize(const dbFieldDesc* ring, const void* object, uint32_t pos);
uint32_t dbPack(const dbFieldDesc* ring, unsigned char* recordStart, unsigned char* base, const void* object,
                uint32_t pos);
// Unpacks a ring whose offsets are relative to record (of recordSize bytes).
[[nodiscard]] bool dbUnpack(const dbFieldDesc* ring, void* object, const void* record, size_t recordSize);
