// Field descriptors: where a field lies in the application object and in the
// stored record, its type, its index and attribute flags.
//
// A table descriptor (tabledesc.h) owns a tree of these. Each level of the tree
// (the top level of a table, the components of a structure, the element of an
// array) is a ring linked through next/prev in declaration order; every field of
// a table is also on the table's flat list (flatNext), each field before its
// components. The layout step of the table descriptor fills the stored offsets,
// path names and flags; before that a descriptor only carries what the
// describing code gave it (describe.h builds these from member pointers).
//
// Object-side forms: a string is `const char*` (never null when packed; a null
// pointer packs as the empty string), an array is a dbArray<T> (dbarray.h), a
// rectangle a dbRectangle, a reference an `oid`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

typedef uint32_t oid;  // object identifier; 0 is the null reference

class dbTableDesc;

// Type codes, one 32-bit code per field; stored in Metatable rows.
enum dbFieldType : uint32_t {
    ftBool = 0,       // 1 byte, nonzero true
    ftInt1 = 1,       // signed, little-endian from here on
    ftInt2 = 2,
    ftInt4 = 3,
    ftInt8 = 4,
    ftReal4 = 5,      // IEEE 754 single
    ftReal8 = 6,      // IEEE 754 double
    ftString = 7,     // u32 size (bytes with the NUL), u32 offset
    ftReference = 8,  // u32 oid
    ftArray = 9,      // u32 count, u32 offset of the first element
    // 10..18: computed fields, a value produced by a method (value type = code - 10).
    // No table of this system has one and the walks skip them.
    ftMethodBool = 10,
    ftMethodInt1,
    ftMethodInt2,
    ftMethodInt4,
    ftMethodInt8,
    ftMethodReal4,
    ftMethodReal8,
    ftMethodString,
    ftMethodReference = 18,
    ftStructure = 19,  // components inline
    ftRawBinary = 20,  // storedSize bytes as they are
    // 21 is not used.
    ftRectangle = 22,  // four i32: low x, low y, high x, high y
    ftUnknown = 23,    // no predecessor in a stored layout being converted
};

// True for the codes the record walks handle (0..9, 19, 20, 22); a walk stops
// at the first field of a ring with any other object type.
inline bool dbIsStoredType(uint32_t type) {
    return type <= ftArray || type == ftStructure || type == ftRawBinary || type == ftRectangle;
}

// Index flags, given by the describing code.
enum dbIndexFlags : uint32_t {
    ixHashWanted = 1,   // asks for a hashed index; the layout turns it into ixOrdered
    ixOrdered = 2,      // B-tree, or rectangle index for ftRectangle
    ixFoldCase = 4,     // string keys compare without regard to case
    ixCascade = 8,      // removing the last inverse reference removes the referenced record
    ixNoIntersect = 16,     // query execution does not intersect this index with another
    ixNoKeyCheck = 32,      // update does not check whether this field's key changed
};

// Attribute flags, computed by the layout step (faKeyChanged by record update).
enum dbAttrFlags : uint32_t {
    faInArray = 1,      // an array, or inside an array element
    faHasVarPart = 2,   // the field or a component has variable-length data
    faSameLayout = 4,   // object layout equals stored layout: block copy / map
    faKeyChanged = 8,   // indexed key changed by the update in progress
};

// Rectangle: the object-side and the stored form are the same 16 bytes.
struct dbRectangle {
    int32_t boundary[4];  // low x, low y, high x, high y
    bool operator==(const dbRectangle&) const = default;
};

// Comparison of raw binary keys: <0, 0, >0 like memcmp over size bytes.
typedef int (*dbKeyCompare)(const void* a, const void* b, size_t size);
int dbCompareBytes(const void* a, const void* b, size_t size);

// Sets the array object's count after freeing the elements it owns; given the
// address of stored elements it refers to them (owning none), given none and a
// nonzero count it allocates and constructs count elements (owning them).
typedef void (*dbArrayResize)(void* arrayObject, const void* storedElements, uint32_t count);

class dbFieldDesc {
public:
    // A field of a record class or structure. Interns name and inverseName.
    // Sets storedSize, objectSize and alignment to size, both types to
    // ftStructure, keyCompare to dbCompareBytes, everything else to zero; the
    // describing code then sets the type and, where they differ, sizes and alignment.
    dbFieldDesc(const char* name, uint32_t objectOffset, uint32_t size, uint32_t indexFlags,
                const char* inverseName, dbFieldDesc* members);
    // The element descriptor of a string or array (named "[]"): attrFlags faSameLayout.
    explicit dbFieldDesc(const char* name);
    ~dbFieldDesc() = default;
    dbFieldDesc(const dbFieldDesc&) = delete;
    dbFieldDesc& operator=(const dbFieldDesc&) = delete;

    // Appends the ring starting at other after the last field of this ring.
    void chain(dbFieldDesc* other);

    bool isStructure() const { return storedType == ftStructure; }
    bool isArray() const { return storedType == ftArray; }
    bool isString() const { return storedType == ftString; }
    bool hasIndex() const { return (indexFlags & ixOrdered) != 0; }

    dbFieldDesc* next;  // ring of siblings in declaration order
    dbFieldDesc* prev;
    dbFieldDesc* flatNext = nullptr;     // table's flat list, null at the end
    dbFieldDesc* indexedNext = nullptr;  // table's indexedList
    dbFieldDesc* inverseNext = nullptr;  // table's inverseList
    uint32_t flatIndex = 0;

    const char* name;        // interned
    std::string pathName;    // "fields", "fields[]", "fields[].name"
    dbTableDesc* targetTable = nullptr;  // reference target (on the element of an array of references)
    dbTableDesc* ownerTable = nullptr;
    dbFieldDesc* inverseField = nullptr;  // resolved at open; null when not found
    const char* inverseName = nullptr;    // interned, or null

    uint32_t storedType;
    uint32_t objectType;
    uint32_t indexFlags;
    uint32_t storedOffset = 0;  // in the record, or in the element for array components
    uint32_t objectOffset;      // in the application object, or in the element
    dbFieldDesc* members;       // element of a string or array, first component of a structure
    oid treeIndex = 0;          // B-tree or rectangle index, 0 if none

    uint32_t storedSize;        // bytes in the record
    uint32_t objectSize;        // bytes in the object
    uint32_t alignment;         // of the stored value; structures: largest of the components
    uint32_t objectAlignment;   // of the object-side value (sizes the described object)
    dbKeyCompare keyCompare = dbCompareBytes;
    uint32_t attrFlags = 0;

    // Stored layout being converted from (ftUnknown when the field had none).
    uint32_t prevType = 0;
    uint32_t prevOffset = 0;
    uint32_t prevSize = 0;

    void* valueMethod = nullptr;  // computed fields only; unused by this system
    dbArrayResize arrayResize = nullptr;
};
