/*
 * Checks the records of a stored image against its table descriptions and collects the faults in a
 * report. dbCheckRecords starts from the Metatable row, walks its chain to find the table rows,
 * decodes each with readTableRow and follows that table's own chain with walkChain. The walks fill
 * owner, which maps an oid to the row of the table that claimed it. Record contents are examined
 * by checkRecord only after all these walks, because a reference may lead into any table and is
 * judged by owner and rowOfTable.
 */
#include "engine/records/check.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "engine/records/metatable.h"
#include "engine/records/tabledesc.h"

namespace {

std::string oidName(oid_t x) {
    return "oid " + std::to_string(x);
}

struct Chain {
    uint32_t nRows, first, last;
};

// Checks nothing itself: callers compare the row's size with dbMetaRow::elements first.
Chain chainOf(const std::vector<uint8_t>& row) {
    return {dbGetU32(&row[dbMetaRow::nRows]), dbGetU32(&row[dbMetaRow::firstRow]), dbGetU32(&row[dbMetaRow::lastRow])};
}

// Walks one record chain: each link a live record not yet claimed, prev links
// agreeing, ending at last after nRows records. owner marks every record
// visited with the row of its table so that a second claim is seen.
std::vector<oid_t> walkChain(const dbStoredImage& image, const std::string& table, const Chain& chain,
                             std::vector<oid_t>& owner, oid_t ownerRow, dbCheckReport& report, bool& whole) {
    std::vector<oid_t> records;
    // Stays false on every early return. The records gathered up to that point are still returned,
    // and dbCheckRecords goes on to use them.
    whole = false;
    oid_t prev = 0;
    const std::string where = "table " + table;
    for (oid_t x = chain.first; x != 0;) {
        // Has to come before owner[x]: a damaged link can hold any number, while owner has only
        // image.oidLimit() entries.
        if (!image.isRecord(x)) {
            report.add("chain reaches " + oidName(x) + ", which is no live record", where);
            return records;
        }
        // Each step claims a record that had no owner, so the walk must end. With links 5, 7, 5
        // the second visit to 5 finds this table's own row in owner and reports a cycle.
        if (owner[x] != 0) {
            report.add(owner[x] == ownerRow ? "chain runs in a cycle at " + oidName(x)
                                            : "chain reaches " + oidName(x) + " of another chain",
                       where);
            return records;
        }
        // The links come from the record's head, read in file order with the
        // rest of the record by the storage check.
        const uint8_t* head = image.head(x);
        if (head == nullptr) {
            report.add("record cannot be read", oidName(x));
            return records;
        }
        owner[x] = ownerRow;
        // A wrong prev link is reported but neither ends the walk nor clears whole, as the walk
        // itself depends on the next links alone.
        if (dbGetU32(&head[dbRecordHeader::prevOffset]) != prev) {
            report.add("prev link is " + std::to_string(dbGetU32(&head[dbRecordHeader::prevOffset])) + ", not " +
                           std::to_string(prev),
                       oidName(x) + " of " + where);
        }
        records.push_back(x);
        prev = x;
        const oid_t next = dbGetU32(&head[dbRecordHeader::nextOffset]);
        // A dirty file's last record may link to a record appended after the
        // commit; the next opening for writing cuts that link.
        if (x == chain.last && image.dirty()) break;
        x = next;
    }
    // An empty chain passes this test and the next one only with nRows 0 and last 0, since prev is
    // then still 0.
    if (records.size() != chain.nRows) {
        report.add(
            "chain holds " + std::to_string(records.size()) + " records, the row says " + std::to_string(chain.nRows),
            where);
        return records;
    }
    if (prev != chain.last) {
        report.add("chain ends at " + oidName(prev) + ", the row says " + oidName(chain.last), where);
        return records;
    }
    whole = true;
    return records;
}

// On false the caller drops the table: its chain is not walked, and its name is not entered in
// rowOfTable.
bool readTableRow(const std::vector<uint8_t>& bytes, dbCheckedTable& table, const std::string& where,
                  dbCheckReport& report) {
    dbMetaTableRow row{};
    if (bytes.size() < dbMetaRow::elements || !dbMetatableDesc().unpack(&row, bytes.data(), bytes.size())) {
        report.add("table row has a string or field list outside the row", where);
        return false;
    }
    table.name = row.name;
    table.fixedSize = uint32_t(row.fixedSize);
    table.nRows = uint32_t(row.nRows);
    if (table.fixedSize < dbRecordHeader::size) {
        report.add("fixed size " + std::to_string(row.fixedSize) + " is smaller than a record header", where);
        return false;
    }
    // Fields in flat order: an array "a" is followed by its element "a[]" and
    // the element's components "a[].x", whose offsets are relative to the element.
    std::vector<std::string> arrays;
    // The character after the prefix decides. With "a" on top of the stack, "a[].x" is inside it
    // and "ab" is not. The stack must not be empty.
    auto insideArray = [&](const std::string& path) {
        const std::string& a = arrays.back();
        return path.size() > a.size() && path.compare(0, a.size(), a) == 0 && path[a.size()] == '[';
    };
    for (const dbMetaFieldRow& f : row.fields) {
        dbCheckedField field;
        field.path = f.name;
        field.tableName = f.tableName;
        field.type = uint32_t(f.type);
        field.offset = uint32_t(f.offset);
        field.size = uint32_t(f.size);
        field.index = f.bTree;
        while (!arrays.empty() && !insideArray(field.path)) arrays.pop_back();
        // Taken before the field itself is pushed, so an outermost array is record-relative while
        // its element and components are not. After "a[].b[]", a field "a[].c" pops "a[].b" but is
        // still inside "a".
        field.recordRelative = arrays.empty();
        // Added in 64 bits, since a 32-bit sum of a huge offset and size could wrap to a small
        // number and pass.
        if (field.recordRelative && uint64_t(field.offset) + field.size > table.fixedSize) {
            report.add("field lies outside the fixed part of " + std::to_string(table.fixedSize) + " bytes",
                       "field " + field.path + " of " + where);
            return false;
        }
        // checkRecord takes the field right after an array as its element, so that pairing is
        // enforced here, and after the loop for an array that comes last.
        if (!table.fields.empty() && table.fields.back().type == ftArray &&
            field.path != table.fields.back().path + "[]") {
            report.add("the element of array " + table.fields.back().path + " is named " + field.path, where);
            return false;
        }
        if (field.type == ftArray) arrays.push_back(field.path);
        table.fields.push_back(std::move(field));
    }
    if (!table.fields.empty() && table.fields.back().type == ftArray) {
        report.add("array " + table.fields.back().path + " has no element", where);
        return false;
    }
    return true;
}

// The variable parts and references of one record.
void checkRecord(const dbStoredImage& image, const dbCheckedTable& table, oid_t x, const std::vector<uint8_t>& bytes,
                 const std::map<std::string, oid_t>& rowOfTable, const std::vector<oid_t>& owner,
                 dbCheckReport& report) {
    const std::string where = oidName(x) + " of table " + table.name;
    const uint64_t size = bytes.size();
    // The fixed part must be present before field offsets are used as indexes below.
    if (size < table.fixedSize) {
        report.add("record of " + std::to_string(size) + " bytes is shorter than the fixed part (" +
                       std::to_string(table.fixedSize) + ")",
                   where);
        return;
    }
    // The table test compares the row whose chain claimed the target with the row of the named
    // table. A field that names no table, or one absent from rowOfTable, gets only the live-record
    // test, and 0 is a null reference.
    auto checkReference = [&](oid_t target, const dbCheckedField& f) {
        if (target == 0) return;
        if (!image.isRecord(target)) {
            report.add("references " + oidName(target) + ", which is no live record",
                       "field " + f.path + " of " + where);
            return;
        }
        if (f.tableName.empty()) return;
        auto it = rowOfTable.find(f.tableName);
        if (it != rowOfTable.end() && owner[target] != it->second) {
            report.add("references " + oidName(target) + ", which is no record of " + f.tableName,
                       "field " + f.path + " of " + where);
        }
    };
    for (size_t i = 0; i < table.fields.size(); ++i) {
        const dbCheckedField& f = table.fields[i];
        // Offsets inside an array are relative to an element and cannot index the record. Elements
        // that are themselves references are followed from the array's own case below.
        if (!f.recordRelative) continue;
        const uint8_t* at = &bytes[f.offset];
        if (f.type == ftString) {
            // The length counts the closing NUL, so an empty text has length 1.
            const uint32_t length = dbGetU32(at), offset = dbGetU32(at + 4);
            // The order of these tests matters: the last byte is read only once the length is
            // known to be nonzero and the range to fit. In a record of 40 bytes, a string of 5 at
            // offset 36 would end at 41 and is reported.
            if (length == 0 || offset < table.fixedSize || uint64_t(offset) + length > size ||
                bytes[offset + length - 1] != 0) {
                report.add("string of " + std::to_string(length) + " bytes at " + std::to_string(offset) +
                               " lies outside the variable part or lacks its NUL",
                           "field " + f.path + " of " + where);
            } else if (const void* nul = std::memchr(&bytes[offset], 0, length - 1)) {
                // The engine stores a text with one NUL, its last byte: a reader
                // would take the text as cut short there.
                report.add("string of " + std::to_string(length) + " bytes holds a NUL at " +
                               std::to_string(static_cast<const uint8_t*>(nul) - &bytes[offset]) +
                               ", before its end",
                           "field " + f.path + " of " + where);
            }
        } else if (f.type == ftReference) {
            checkReference(dbGetU32(at), f);
        } else if (f.type == ftArray) {
            const uint32_t count = dbGetU32(at), offset = dbGetU32(at + 4);
            const dbCheckedField* element = i + 1 < table.fields.size() ? &table.fields[i + 1] : nullptr;
            const uint32_t elementSize = element != nullptr ? element->size : 0;
            // An empty array may carry any offset, because nothing is read through it.
            if (count == 0) continue;
            // The product needs 64 bits: 1073741824 elements of 4 bytes would come to 0 in 32 bits
            // and seem to fit.
            if (offset < table.fixedSize || offset + uint64_t(count) * elementSize > size) {
                report.add("array of " + std::to_string(count) + " elements at " + std::to_string(offset) +
                               " lies outside the record",
                           "field " + f.path + " of " + where);
                continue;
            }
            if (element != nullptr && element->type == ftReference) {
                for (uint32_t k = 0; k < count; ++k) checkReference(dbGetU32(&bytes[offset + 4 * k]), f);
            }
        }
    }
}

}  // namespace

void dbCheckRecords(const dbStoredImage& image, dbCheckReport& report, std::vector<dbCheckedTable>& tables) {
    // Cleared before the first return, so an unusable image leaves no tables from an earlier call.
    tables.clear();
    if (!image.usable()) return;
    std::vector<uint8_t> meta;
    if (!image.isRecord(dbMetatableOid) || !image.read(dbMetatableOid, meta) || meta.size() < dbMetaRow::elements) {
        report.add("the Metatable row cannot be read", oidName(dbMetatableOid));
        return;
    }
    std::vector<oid_t> owner(image.oidLimit(), 0);
    // Claimed in advance, so a chain that links to the Metatable row is reported instead of
    // followed through it.
    owner[dbMetatableOid] = dbMetatableOid;
    bool rowsWhole = false;
    const std::vector<oid_t> rows =
        walkChain(image, "Metatable", chainOf(meta), owner, dbMetatableOid, report, rowsWhole);
    std::map<std::string, oid_t> rowOfTable;
    std::vector<uint8_t> bytes;
    for (oid_t row : rows) {
        dbCheckedTable table;
        table.row = row;
        if (!image.read(row, bytes) || !readTableRow(bytes, table, "table row " + oidName(row), report)) continue;
        // emplace keeps the first row, so references by this name are judged against the first
        // table. The second table is still walked and its records checked.
        if (!rowOfTable.emplace(table.name, row).second)
            report.add("a second table of this name", "table row " + oidName(row));
        const Chain chain = chainOf(bytes);
        table.records = walkChain(image, table.name, chain, owner, row, report, table.chainWhole);
        tables.push_back(std::move(table));
    }
    // Every record is read once, in the order of their places in the file; the
    // faults found are reported in the tables' and chains' order, as they
    // would be found walking them.
    struct Visit {
        uint32_t position;
        uint32_t table;
        uint32_t sequence;  // rank in the tables' and chains' order
        oid_t record;
    };
    std::vector<Visit> visits;
    uint32_t sequence = 0;
    // Visits store indexes into tables, which has its final size by now.
    for (uint32_t t = 0; t < tables.size(); ++t) {
        for (oid_t x : tables[t].records) visits.push_back({image.position(x), t, sequence++, x});
    }
    // Reading order alone depends on this sort, so it need not be stable; sequence restores the
    // reporting order afterwards.
    std::sort(visits.begin(), visits.end(), [](const Visit& a, const Visit& b) { return a.position < b.position; });
    std::vector<std::pair<uint32_t, dbCheckProblem>> found;
    // Holds the faults of one record at a time, so that each can be tagged with that record's rank
    // before the next record is checked.
    dbCheckReport one;
    for (const Visit& v : visits) {
        if (!image.read(v.record, bytes)) continue;
        checkRecord(image, tables[v.table], v.record, bytes, rowOfTable, owner, one);
        for (dbCheckProblem& p : one.problems) found.emplace_back(v.sequence, std::move(p));
        one.problems.clear();
    }
    // Several faults of one record share a rank, and a stable sort keeps them in the order
    // checkRecord found them: ranks 5, 2, 2 become 2, 2, 5.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [rank, p] : found) report.problems.push_back(std::move(p));
    // walkChain has already reported the break itself. Tables whose rows were reached before it
    // have been checked like the others.
    if (!rowsWhole) report.notes.push_back("the Metatable chain is broken: tables after the break are not checked");
}
