// Whole-file check, record level, on the committed state that the storage
// check vouched for (engine/storage/check.h): the Metatable row and its chain
// of table rows, every table's record chain against its row's first, last and
// count words and its prev links, each record's size against its table's fixed
// size, every string and array of a record inside the record, and references
// that name no live record (of the named table, when the field names one).
//
// Walks are bounded by the number of live objects and remember what they
// visited, so a cycle or a record claimed by two chains is reported, not
// followed. Only the image is read; nothing is written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/storage/check.h"

// One stored field of a table, as its Metatable row describes it.
struct dbCheckedField {
    std::string path;
    std::string tableName;  // referenced table, "" if none
    uint32_t type = 0;
    uint32_t offset = 0;
    uint32_t size = 0;
    oid_t index = 0;             // the field's index object, 0 if none
    bool recordRelative = true;  // false inside an array element (offsets relative to the element)
};

// One table whose row could be read, with the records of its chain in order.
struct dbCheckedTable {
    oid_t row = 0;
    std::string name;
    uint32_t fixedSize = 0;
    uint32_t nRows = 0;
    std::vector<dbCheckedField> fields;
    std::vector<oid_t> records;
    bool chainWhole = false;  // the chain was walked to its end without a fault
};

// Checks the tables and records of image; fills tables with every table row
// that could be read. Never throws for a damaged file.
void dbCheckRecords(const dbStoredImage& image, dbCheckReport& report, std::vector<dbCheckedTable>& tables);
