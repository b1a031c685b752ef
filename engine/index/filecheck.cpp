#include "engine/index/filecheck.h"

#include <algorithm>
#include <memory>

#include "engine/index/btree.h"
#include "engine/index/rectindex.h"
#include "engine/records/check.h"
#include "engine/storage/database.h"
#include "engine/storage/errors.h"
#include "engine/storage/multifile.h"

namespace {

// A database that binds no tables: the check names its objects itself.
class dbNoHooks : public dbDatabaseHooks {};

struct collect : dbIndexSink {
    std::vector<oid_t> oids;
    bool add(oid_t x) override {
        oids.push_back(x);
        return true;
    }
};

std::string checkBTree(dbDatabase& db, const dbStoredImage& image, const dbCheckedTable& table, const dbCheckedField& f) {
    dbBTreeStats stats;
    std::string fault = dbBTreeIndex::check(db, f.index, dbCompareBytes, &stats);
    if (!fault.empty()) return fault;
    collect all;
    dbBTreeIndex::traverseAscending(db, f.index, all);
    // The walk must hold each record of the table once and nothing else. The
    // records are distinct (their chain was walked), so a rank per oid and a
    // mark per record compare the two sets without sorting either.
    const std::vector<oid_t>& stored = table.records;
    constexpr uint32_t noRank = UINT32_MAX;
    const oid_t top = stored.empty() ? 0 : *std::max_element(stored.begin(), stored.end());
    std::vector<uint32_t> rankOf(size_t(top) + 1, noRank);
    for (uint32_t i = 0; i < stored.size(); ++i) rankOf[stored[i]] = i;
    std::vector<uint8_t> met(stored.size(), 0);
    bool same = all.oids.size() == stored.size();
    for (size_t i = 0; same && i < all.oids.size(); ++i) {
        const oid_t x = all.oids[i];
        same = x <= top && rankOf[x] != noRank && met[rankOf[x]]++ == 0;
    }
    if (!same) {
        return "index holds " + std::to_string(all.oids.size()) + " entries that are not the " +
               std::to_string(stored.size()) + " records of the table";
    }
    // Every record is found under its own key: one search per distinct key.
    // Keys are read in the table's order (the records' order in the file) and
    // searched in the walk's order, where the records of one key follow each
    // other, so no key is sorted; a record's key is found by its rank.
    std::vector<std::string> keys;
    keys.reserve(stored.size());
    // The records come from the image, which reads the file in large runs in
    // file order, not through the engine's small page pool.
    std::vector<uint8_t> bytes;
    const auto read = [&image, &bytes](oid_t x, uint32_t& size) -> const uint8_t* {
        if (!image.read(x, bytes)) throw dbException(errFile, "Object " + std::to_string(x) + " cannot be read");
        size = uint32_t(bytes.size());
        return bytes.data();
    };
    dbBTreeIndex::entriesOfRecords(
        db, f.index, stored, f.offset,
        [&keys](const dbBTreeEntry& entry) { keys.emplace_back(reinterpret_cast<const char*>(entry.key), entry.keyLength); },
        read);
    const std::string* key = nullptr;
    collect found;
    for (oid_t x : all.oids) {
        const std::string& k = keys[rankOf[x]];
        if (key == nullptr || k != *key) {
            key = &k;
            found.oids.clear();
            dbIndexSearch search;
            search.cursor = &found;
            search.low = search.high = key->data();
            search.lowInclusive = search.highInclusive = 1;
            dbBTreeIndex::find(db, f.index, search, dbCompareBytes);
            std::sort(found.oids.begin(), found.oids.end());
        }
        if (!std::binary_search(found.oids.begin(), found.oids.end(), x)) {
            return "record oid " + std::to_string(x) + " is not found under its key";
        }
    }
    return "";
}

std::string checkRect(dbDatabase& db, const dbCheckedTable& table, const dbCheckedField& f) {
    dbRectIndexStats stats;
    std::string fault = dbRectIndex::check(db, f.index, f.offset, &stats);
    if (!fault.empty()) return fault;
    if (stats.entries != table.records.size()) {
        return "index holds " + std::to_string(stats.entries) + " entries for " + std::to_string(table.records.size()) +
               " records";
    }
    return "";
}

void checkIndices(const char* path, const dbStoredImage& image, const std::vector<dbCheckedTable>& tables,
                  dbCheckReport& report) {
    dbNoHooks hooks;
    dbDatabase db(dbDatabase::dbReadOnly, 64, dbDatabase::defaultGrowthQuantum, 2048, 1);
    db.setHooks(&hooks);
    if (!db.open(path, 0, 0)) {
        report.add("the file cannot be opened by the engine: " + db.lastErrorText(), "file");
        return;
    }
    try {
        db.beginTransaction(lmRead);
        for (const dbCheckedTable& table : tables) {
            for (const dbCheckedField& f : table.fields) {
                if (f.index == 0 || !f.recordRelative) continue;
                const std::string where = "index of field " + f.path + " of table " + table.name;
                if (!table.chainWhole) {
                    report.notes.push_back(where + " is not checked: its table's chain is broken");
                    continue;
                }
                std::string fault;
                try {
                    fault = f.type == ftRectangle ? checkRect(db, table, f) : checkBTree(db, image, table, f);
                } catch (const dbException& e) {
                    fault = std::string("cannot be read: ") + e.what();
                }
                if (!fault.empty()) report.add(fault, where);
            }
        }
        db.endTransaction();
    } catch (const dbException& e) {
        report.add(std::string("cannot be read: ") + e.what(), "indices");
    }
    db.close();
}

}  // namespace

std::string dbDescribeProblem(const dbCheckProblem& problem) {
    return problem.where + ": " + problem.what;
}

dbCheckReport dbCheckFile(const char* path) {
    dbCheckReport report;
    std::unique_ptr<dbFile> opened;
    if (path[0] == '@') {
        // A configuration file naming the segments of one database.
        const char* message = "";
        opened = dbOpenConfiguredFile(path + 1, foReadOnly, &message);
        if (!opened) {
            report.add(std::string("cannot be opened for reading: ") + message, path);
            return report;
        }
    } else {
        opened = std::make_unique<dbFile>();
        if (const uint32_t rc = opened->open(path, foReadOnly); rc != dbFile::ok) {
            char text[256];
            dbFile::getErrorText(rc, text, sizeof text);
            report.add(std::string("cannot be opened for reading: ") + text, path);
            return report;
        }
    }
    dbFile& file = *opened;
    dbStoredImage image;
    dbCheckStorage(file, image, report);
    std::vector<dbCheckedTable> tables;
    dbCheckRecords(image, report, tables);
    bool anyIndex = false;
    for (const dbCheckedTable& t : tables) {
        for (const dbCheckedField& f : t.fields) anyIndex = anyIndex || f.index != 0;
    }
    if (anyIndex) {
        if (!report.sound()) {
            report.notes.push_back("indices are not checked: the levels below have faults");
        } else if (image.dirty()) {
            report.notes.push_back("indices are not checked: the file was not closed cleanly");
        } else {
            // The file stays open beside the engine's: the image reads the records.
            checkIndices(path, image, tables, report);
        }
    }
    return report;
}
