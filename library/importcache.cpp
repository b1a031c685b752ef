#include "library/importcache.h"

#include <algorithm>
#include <stdexcept>

#include "engine/index/btree.h"
#include "engine/records/cursor.h"
#include "engine/records/recordops.h"
#include "library/cursorobject.h"
#include "library/module.h"

LibraryImportCache::Names& LibraryImportCache::namesOf(dbTableDesc& table) {
    for (Names& n : names_) {
        if (n.table == &table || n.table == nullptr) {
            n.table = &table;
            return n;
        }
    }
    throw std::logic_error("import cache: more name tables than it keeps");
}

oid LibraryImportCache::findOrCreateName(dbTableDesc& table, const std::string& name) {
    Names& names = namesOf(table);
    const auto found = names.ids.find(name);
    if (found != names.ids.end()) return found->second;
    // A name is inserted only when the lookup finds none, and then under a key
    // the map did not hold: no later lookup of a cached name could find
    // another record first.
    const oid x = libraryFindOrCreateName(table, name);
    names.ids.emplace(name, x);
    return x;
}

oid LibraryImportCache::findName(dbTableDesc& table, const std::string& name) {
    Names& names = namesOf(table);
    const auto found = names.ids.find(name);
    if (found != names.ids.end()) return found->second;
    const oid x = libraryFindName(table, name);
    if (x != 0) names.ids.emplace(name, x);
    return x;
}

namespace {

// Collects the oids a walk of an index finds.
struct Collect : dbIndexSink {
    std::vector<oid> found;
    bool add(oid_t record) override {
        found.push_back(record);
        return true;
    }
};

}  // namespace

LibraryImportCache::Files& LibraryImportCache::readFolder(const std::string& folder) {
    if (const auto kept = folders_.find(folder); kept != folders_.end()) return kept->second;
    if (!everyFolder_) folders_.clear();
    const dbFieldDesc* field = tblDetail.findColumn("FolderName");
    if (field == nullptr || field->treeIndex == 0) throw std::logic_error("import cache: no index of FolderName");
    dbDatabase& db = libraryDatabase;
    db.beginTransaction(lmRead);
    Collect tracks;
    // A key the index cannot hold names no stored track: inserting it fails.
    if (dbBTreeIndex::stringKeyFits(uint32_t(folder.size() + 1))) {
        dbIndexSearch search;
        search.cursor = &tracks;
        search.low = search.high = folder.c_str();
        search.lowInclusive = search.highInclusive = 1;
        dbBTreeIndex::find(db, field->treeIndex, search, field->keyCompare);
    }
    std::sort(tracks.found.begin(), tracks.found.end());
    Files files;
    dbRecordCursor<DetailRecord> c(&tblDetail);
    for (oid x : tracks.found) {
        c.at(x);
        if (c.current() == nullptr) continue;
        files[c->FileName != nullptr ? c->FileName : ""].push_back(x);
    }
    // Inserted only when read whole: a failed read leaves nothing kept.
    return folders_.emplace(folder, std::move(files)).first->second;
}

std::vector<oid> LibraryImportCache::takeTracksOf(const std::string& folder, const std::string& file) {
    Files& files = readFolder(folder);
    const auto found = files.find(file);
    if (found == files.end()) return {};
    std::vector<oid> tracks = std::move(found->second);
    files.erase(found);
    return tracks;
}

void LibraryImportCache::removeTracksOf(const std::string& folder, const std::string& file) {
    for (oid x : takeTracksOf(folder, file)) dbRemoveRecord(libraryDatabase, tblDetail, x);
}

void LibraryImportCache::trackInserted(const std::string& folder, const std::string& file, oid x) {
    // A folder first read after the insert holds x already.
    std::vector<oid>& tracks = readFolder(folder)[file];
    const auto at = std::lower_bound(tracks.begin(), tracks.end(), x);
    if (at == tracks.end() || *at != x) tracks.insert(at, x);
}

void LibraryImportCache::clear() {
    for (Names& n : names_) {
        n.table = nullptr;
        n.ids.clear();
    }
    folders_.clear();
}
