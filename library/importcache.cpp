#include "library/importcache.h"

#include <algorithm>
#include <stdexcept>

#include "engine/index/btree.h"
#include "engine/records/cursor.h"
#include "engine/records/recordops.h"
#include "library/cursorobject.h"
#include "library/module.h"

oid LibraryImportCache::findOrCreateName(dbTableDesc& table, const std::string& name) {
    Names* names = nullptr;
    for (Names& n : names_) {
        if (n.table == &table || n.table == nullptr) {
            n.table = &table;
            names = &n;
            break;
        }
    }
    if (names == nullptr) throw std::logic_error("import cache: more name tables than it keeps");
    const auto found = names->ids.find(name);
    if (found != names->ids.end()) return found->second;
    // A name is inserted only when the lookup finds none, and then under a key
    // the map did not hold: no later lookup of a cached name could find
    // another record first.
    const oid x = libraryFindOrCreateName(table, name);
    names->ids.emplace(name, x);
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

void LibraryImportCache::readFolder(const std::string& folder) {
    if (folderRead_ && folder == folder_) return;
    folderRead_ = false;
    files_.clear();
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
    dbRecordCursor<DetailRecord> c(&tblDetail);
    for (oid x : tracks.found) {
        c.at(x);
        if (c.current() == nullptr) continue;
        files_[c->FileName != nullptr ? c->FileName : ""].push_back(x);
    }
    folder_ = folder;
    folderRead_ = true;
}

void LibraryImportCache::removeTracksOf(const std::string& folder, const std::string& file) {
    readFolder(folder);
    const auto found = files_.find(file);
    if (found == files_.end()) return;
    const std::vector<oid> tracks = std::move(found->second);
    files_.erase(found);
    for (oid x : tracks) dbRemoveRecord(libraryDatabase, tblDetail, x);
}

void LibraryImportCache::trackInserted(const std::string& folder, const std::string& file, oid x) {
    readFolder(folder);
    std::vector<oid>& tracks = files_[file];
    tracks.insert(std::upper_bound(tracks.begin(), tracks.end(), x), x);
}

void LibraryImportCache::clear() {
    for (Names& n : names_) {
        n.table = nullptr;
        n.ids.clear();
    }
    folderRead_ = false;
    files_.clear();
}
