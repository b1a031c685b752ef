#include "app/programtables.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>

#include "engine/index/btree.h"
#include "engine/records/cursor.h"
#include "engine/records/describe.h"
#include "engine/records/recordops.h"
#include "engine/query/querytext.h"
#include "library/module.h"

namespace {

// Oids are stored as plain integers, not references: a host deletes tracks
// and playlists without knowing this table, and a dangling entry is the
// repair's to drop, not a fault of the file.
struct PlayListEntryRecord {
    int32_t PlayList;
    int32_t Position;
    int32_t Track;

    static dbFieldDesc* describe() {
        using R = PlayListEntryRecord;
        return dbDescribe<R>()
            .field("PlayList", &R::PlayList)
            .field("Position", &R::Position)
            .field("Track", &R::Track);
    }
};

// Built at first use rather than with the statics: the program calls
// enableProgramTables before it opens, whichever of its object files the
// linker keeps, and nothing depends on the order of static construction.
dbTableDesc& playListEntryTable() {
    static dbTableDesc table("tblPlayListEntry", nullptr, sizeof(PlayListEntryRecord), &PlayListEntryRecord::describe);
    static const bool flagged = (table.addedOnlyWhenWritable = true);
    (void)flagged;
    return table;
}

// The file a track was read from. Track is a plain integer for the reason
// above; it is indexed, so a track's row is found without a scan.
struct FileStateRecord {
    int64_t Size;
    int64_t Modified;  // ns since the epoch
    int64_t Inode;
    const char* FolderName;
    const char* FileName;
    int32_t Track;

    static dbFieldDesc* describe() {
        using R = FileStateRecord;
        return dbDescribe<R>()
            .field("FolderName", &R::FolderName)
            .field("FileName", &R::FileName)
            .field("Size", &R::Size)
            .field("Modified", &R::Modified)
            .field("Inode", &R::Inode)
            .field("Track", &R::Track, ixOrdered);
    }
};

dbTableDesc& fileStateTable() {
    static dbTableDesc table("tblFileState", nullptr, sizeof(FileStateRecord), &FileStateRecord::describe);
    static const bool flagged = (table.addedOnlyWhenWritable = true);
    (void)flagged;
    return table;
}

bool fileStatesPresent() { return fileStateTable().descRow != 0; }

StoredFileState storedState(oid row, const FileStateRecord& r) {
    return {row, r.Track, r.FolderName != nullptr ? r.FolderName : "", r.FileName != nullptr ? r.FileName : "",
            FileStamp{r.Size, r.Modified, r.Inode}};
}

struct StoredEntry {
    oid row;
    PlayListEntryRecord entry;
};

std::vector<StoredEntry> storedEntries() {
    std::vector<StoredEntry> entries;
    if (!programTablesPresent()) return entries;
    dbRecordCursor<PlayListEntryRecord> c(&playListEntryTable());
    c.selectAll();
    for (PlayListEntryRecord* r = c.first(); r != nullptr; r = c.next()) entries.push_back({c.currentId(), *r});
    std::sort(entries.begin(), entries.end(), [](const StoredEntry& a, const StoredEntry& b) {
        return std::tie(a.entry.PlayList, a.entry.Position, a.row) < std::tie(b.entry.PlayList, b.entry.Position, b.row);
    });
    return entries;
}

// For each playlist, how often each track's array names it: (track, count)
// in Id order. Sorted vectors, not maps of maps: a library has many entries.
using TrackCounts = std::vector<std::pair<int32_t, int32_t>>;
using Memberships = std::map<int32_t, TrackCounts>;

// Where track stands in counts, or counts.end().
TrackCounts::const_iterator findTrack(const TrackCounts& counts, int32_t track) {
    const auto it = std::lower_bound(counts.begin(), counts.end(), std::pair<int32_t, int32_t>(track, INT32_MIN));
    return it != counts.end() && it->first == track ? it : counts.end();
}

Memberships arrayMemberships() {
    std::vector<std::pair<int32_t, int32_t>> pairs;  // (playlist, track)
    // Every writing command runs this: the condition is tested on the stored
    // records, so only the few tracks in playlists are unpacked.
    dbQueryText inPlayLists;
    inPlayLists = "length(PlayList) > 0";
    dbRecordCursor<DetailRecord> c(&tblDetail);
    c.select(inPlayLists, cursorReadOnly);
    for (DetailRecord* r = c.first(); r != nullptr; r = c.next()) {
        for (uint32_t i = 0; i < r->PlayList.size(); i++) pairs.emplace_back(int32_t(r->PlayList[i]), int32_t(c.currentId()));
    }
    std::sort(pairs.begin(), pairs.end());
    Memberships m;
    TrackCounts* counts = nullptr;
    int32_t list = 0;
    for (size_t i = 0; i < pairs.size(); i++) {
        if (counts == nullptr || pairs[i].first != list) {
            list = pairs[i].first;
            counts = &m[list];
        }
        if (!counts->empty() && counts->back().first == pairs[i].second) {
            counts->back().second++;
        } else {
            counts->emplace_back(pairs[i].second, 1);
        }
    }
    return m;
}

// The stored order of each playlist brought in line with the arrays; counts
// what that dropped and appended.
PlayListOrders reconcile(const std::vector<StoredEntry>& stored, const Memberships& memberships,
                         ProgramTablesRepair* repair) {
    PlayListOrders orders;
    // Entries taken so far, parallel to each playlist's TrackCounts.
    std::map<int32_t, std::vector<int32_t>> used;
    for (const auto& [list, tracks] : memberships) used[list].assign(tracks.size(), 0);
    const Memberships::const_iterator none = memberships.end();
    Memberships::const_iterator list = none;
    for (const StoredEntry& e : stored) {
        // stored is in playlist order: one search per playlist.
        if (list == none || list->first != e.entry.PlayList) list = memberships.find(e.entry.PlayList);
        const auto track = list != none ? findTrack(list->second, e.entry.Track) : TrackCounts::const_iterator{};
        if (list != none && track != list->second.end()) {
            int32_t& n = used[list->first][size_t(track - list->second.begin())];
            if (n < track->second) {
                n++;
                orders[e.entry.PlayList].push_back(e.entry.Track);
                continue;
            }
        }
        if (repair != nullptr) repair->dropped++;
    }
    for (const auto& [id, tracks] : memberships) {
        std::vector<int32_t>& order = orders[id];
        const std::vector<int32_t>& taken = used[id];
        for (size_t i = 0; i < tracks.size(); i++) {
            for (int32_t k = taken[i]; k < tracks[i].second; k++) {
                order.push_back(tracks[i].first);
                if (repair != nullptr) repair->appended++;
            }
        }
    }
    return orders;
}

// Rewrites the rows of playList (rows, in position order) to hold tracks.
void writeOrder(int32_t playList, const std::vector<oid>& rows, const std::vector<int32_t>& tracks) {
    dbTableDesc& table = playListEntryTable();
    for (size_t i = 0; i < std::max(rows.size(), tracks.size()); i++) {
        if (i >= tracks.size()) {
            dbRemoveRecord(libraryDatabase, table, rows[i]);
            continue;
        }
        const PlayListEntryRecord e{playList, int32_t(i + 1), tracks[i]};
        if (i < rows.size()) {
            dbUpdateRecord(libraryDatabase, rows[i], table, &e);
        } else {
            dbInsertRecord(libraryDatabase, table, &e);
        }
    }
}

std::map<int32_t, std::vector<StoredEntry>> byPlayList(const std::vector<StoredEntry>& stored) {
    std::map<int32_t, std::vector<StoredEntry>> lists;
    for (const StoredEntry& e : stored) lists[e.entry.PlayList].push_back(e);
    return lists;
}

}  // namespace

void enableProgramTables() {
    playListEntryTable();
    fileStateTable();
}

bool programTablesPresent() { return playListEntryTable().descRow != 0; }

PlayListOrders playListOrders() { return reconcile(storedEntries(), arrayMemberships(), nullptr); }

std::vector<int32_t> playListOrder(int32_t playList) {
    PlayListOrders orders = playListOrders();
    const auto it = orders.find(playList);
    return it != orders.end() ? std::move(it->second) : std::vector<int32_t>{};
}

void storePlayListOrder(int32_t playList, const std::vector<int32_t>& tracks) {
    storePlayListOrders({{playList, tracks}});
}

void storePlayListOrders(const PlayListOrders& orders) {
    if (!programTablesPresent()) return;  // opened before enableProgramTables: the arrays' order stands
    // One read of the entries for every playlist given: a load orders many.
    std::map<int32_t, std::vector<oid>> rows;
    for (const StoredEntry& e : storedEntries()) {
        if (orders.count(e.entry.PlayList) != 0) rows[e.entry.PlayList].push_back(e.row);
    }
    for (const auto& [list, tracks] : orders) writeOrder(list, rows[list], tracks);
}

ProgramTablesRepair repairProgramTables() {
    ProgramTablesRepair repair;
    if (!programTablesPresent()) return repair;
    const std::vector<StoredEntry> stored = storedEntries();
    PlayListOrders orders = reconcile(stored, arrayMemberships(), &repair);
    if (!repair.changed()) return repair;
    std::map<int32_t, std::vector<StoredEntry>> lists = byPlayList(stored);
    for (const auto& [list, entries] : lists) orders.try_emplace(list);
    for (const auto& [list, tracks] : orders) {
        std::vector<oid> rows;
        bool same = true;
        const std::vector<StoredEntry>& entries = lists[list];
        for (size_t i = 0; i < entries.size(); i++) {
            rows.push_back(entries[i].row);
            same = same && i < tracks.size() && entries[i].entry.Track == tracks[i] && entries[i].entry.Position == int32_t(i + 1);
        }
        if (!same || entries.size() != tracks.size()) writeOrder(list, rows, tracks);
    }
    return repair;
}

std::optional<FileStamp> fileStampOf(const std::string& path, int* error) {
    FileStamp stamp;
    const int rc = osStampFile(path, stamp);
    if (error != nullptr) *error = rc;
    if (rc != 0) return std::nullopt;
    return stamp;
}

void forEachFileState(const std::function<void(const FileStateView&)>& f) {
    if (!fileStatesPresent()) return;
    dbRecordCursor<FileStateRecord> c(&fileStateTable());
    c.selectAll();
    for (FileStateRecord* r = c.first(); r != nullptr; r = c.next()) {
        f({c.currentId(), r->Track, r->FolderName != nullptr ? r->FolderName : "",
           r->FileName != nullptr ? r->FileName : "", FileStamp{r->Size, r->Modified, r->Inode}});
    }
}

std::vector<StoredFileState> fileStates() {
    std::vector<StoredFileState> states;
    forEachFileState([&](const FileStateView& v) {
        states.push_back({v.row, v.track, std::string(v.folder), std::string(v.file), v.stamp});
    });
    return states;
}

std::vector<StoredFileState> fileStatesOf(int32_t track) {
    std::vector<StoredFileState> states;
    if (!fileStatesPresent()) return states;
    dbRecordCursor<FileStateRecord> c(&fileStateTable());
    dbQueryText q;
    const std::string condition = "Track = " + std::to_string(track);
    q = condition.c_str();
    c.select(q, cursorReadOnly);
    for (FileStateRecord* r = c.first(); r != nullptr; r = c.next()) states.push_back(storedState(c.currentId(), *r));
    return states;
}

void storeFileState(uint32_t row, int32_t track, const std::string& folder, const std::string& file,
                    const FileStamp& stamp) {
    if (!fileStatesPresent()) return;  // opened before enableProgramTables
    const FileStateRecord r{stamp.size, stamp.modifiedNs, stamp.inode, folder.c_str(), file.c_str(), track};
    if (row != 0) {
        dbUpdateRecord(libraryDatabase, row, fileStateTable(), &r);
    } else {
        // An import adds a row per file: the Track index takes the new rows in
        // key order at commit, which is cheaper than one by one. Until then a
        // lookup by track misses them (removeFileStatesOf puts them in first).
        dbInsertRecord(libraryDatabase, fileStateTable(), &r, true);
    }
}

void removeFileState(uint32_t row) {
    if (fileStatesPresent()) dbRemoveRecord(libraryDatabase, fileStateTable(), row);
}

void removeFileStatesOf(int32_t track) {
    // A row added in this transaction is not in the Track index yet: missed,
    // it would stay behind and describe a second time the file of a track the
    // transaction then adds under the freed oid (a load naming a file twice).
    if (fileStatesPresent() && fileStateTable().pending != 0) dbInsertDeferred(libraryDatabase);
    for (const StoredFileState& s : fileStatesOf(track)) removeFileState(s.row);
}

namespace {

// The tracks' folder and file names straight from the FolderName and FileName
// indices, whose leaves hold the names beside the tracks' oids: a few hundred
// pages instead of every track's record. False (nothing told) where the
// indices cannot stand for the records: records whose index entries wait for
// the commit, names kept in lower case, or entry counts that differ from the
// table's.
bool trackFilesFromIndices(const std::function<void(int32_t, std::string_view, std::string_view)>& f) {
    const dbFieldDesc* folderField = tblDetail.findColumn("FolderName");
    const dbFieldDesc* fileField = tblDetail.findColumn("FileName");
    if (folderField == nullptr || fileField == nullptr || folderField->treeIndex == 0 || fileField->treeIndex == 0 ||
        ((folderField->indexFlags | fileField->indexFlags) & ixFoldCase) != 0 || tblDetail.pending != 0) {
        return false;
    }
    auto text = [](const uint8_t* key, uint32_t length) {
        return std::string_view(reinterpret_cast<const char*>(key), length > 0 ? length - 1 : 0);  // without the NUL
    };
    std::vector<std::string> folders;                       // distinct, in key order
    std::unordered_map<oid, uint32_t> folderOf;             // track -> index into folders
    folderOf.reserve(tblDetail.nRows);
    dbBTreeIndex::forEachEntry(libraryDatabase, folderField->treeIndex, [&](const uint8_t* key, uint32_t length, oid x) {
        const std::string_view folder = text(key, length);
        if (folders.empty() || folders.back() != folder) folders.emplace_back(folder);
        folderOf.emplace(x, uint32_t(folders.size() - 1));
    });
    if (folderOf.size() != tblDetail.nRows) return false;
    std::vector<std::pair<oid, std::string>> files;
    files.reserve(tblDetail.nRows);
    dbBTreeIndex::forEachEntry(libraryDatabase, fileField->treeIndex, [&](const uint8_t* key, uint32_t length, oid x) {
        files.emplace_back(x, std::string(text(key, length)));
    });
    if (files.size() != tblDetail.nRows) return false;
    for (const auto& [x, file] : files) {
        const auto folder = folderOf.find(x);
        if (folder == folderOf.end()) return false;
    }
    for (const auto& [x, file] : files) f(int32_t(x), folders[folderOf.at(x)], file);
    return true;
}

}  // namespace

void forEachTrackFile(const std::function<void(int32_t id, std::string_view folder, std::string_view file)>& f) {
    dbRecordCursor<DetailRecord> c(&tblDetail);
    c.selectAll(cursorReadOnly);  // starts the transaction the indices are read in
    if (trackFilesFromIndices(f)) return;
    for (DetailRecord* r = c.first(); r != nullptr; r = c.next()) {
        f(int32_t(c.currentId()), r->FolderName != nullptr ? r->FolderName : "", r->FileName != nullptr ? r->FileName : "");
    }
}

namespace {

// Rows of tracks that are there and still name the row's file: a track
// described twice, or a size no file has, is a fault; stale rows are not.
void checkFileStates(std::vector<dbCheckProblem>& problems) {
    if (!fileStatesPresent()) return;
    const std::vector<StoredFileState> states = fileStates();
    if (states.empty()) return;
    // Only the tracks some row names are kept: a library's states may be few
    // beside its tracks (loaded tracks whose files are elsewhere have none).
    std::unordered_map<int32_t, std::optional<std::pair<std::string, std::string>>> tracks;
    for (const StoredFileState& s : states) tracks.try_emplace(s.track);
    forEachTrackFile([&](int32_t id, std::string_view folder, std::string_view file) {
        if (const auto t = tracks.find(id); t != tracks.end()) t->second.emplace(std::string(folder), std::string(file));
    });
    std::set<int32_t> described;
    for (const StoredFileState& s : states) {
        const auto t = tracks.find(s.track);
        if (!t->second || t->second->first != s.folder || t->second->second != s.file) continue;
        const std::string where = "tblFileState, track " + std::to_string(s.track);
        if (!described.insert(s.track).second) problems.push_back({"the track's file is described twice", where});
        if (s.stamp.size < 0) problems.push_back({"a negative file size", where});
    }
}

}  // namespace

std::vector<dbCheckProblem> checkProgramTables() {
    std::vector<dbCheckProblem> problems;
    checkFileStates(problems);
    if (!programTablesPresent()) return problems;
    const std::vector<StoredEntry> stored = storedEntries();
    const Memberships memberships = arrayMemberships();
    const std::map<int32_t, std::vector<StoredEntry>> lists = byPlayList(stored);
    for (const auto& [list, entries] : lists) {
        const std::string where = "tblPlayListEntry, playlist " + std::to_string(list);
        std::map<int32_t, int32_t> counts;
        for (size_t i = 0; i < entries.size(); i++) {
            const PlayListEntryRecord& e = entries[i].entry;
            if (e.Position != int32_t(i + 1)) {
                problems.push_back({"entry at position " + std::to_string(e.Position) + " where " +
                                        std::to_string(i + 1) + " was expected",
                                    where});
            }
            counts[e.Track]++;
        }
        const auto m = memberships.find(list);
        for (const auto& [track, n] : counts) {
            const auto at = m != memberships.end() ? findTrack(m->second, track) : TrackCounts::const_iterator{};
            const int32_t listed = m != memberships.end() && at != m->second.end() ? at->second : 0;
            if (listed != n) {
                problems.push_back({"track " + std::to_string(track) + " stands " + std::to_string(n) +
                                        " times in the entries but its PlayList names the playlist " +
                                        std::to_string(listed) + " times",
                                    where});
            }
        }
    }
    for (const auto& [list, tracks] : memberships) {
        std::set<int32_t> entered;
        if (const auto l = lists.find(list); l != lists.end()) {
            for (const StoredEntry& e : l->second) entered.insert(e.entry.Track);
        }
        for (const auto& [track, n] : tracks) {
            if (entered.count(track) == 0) {
                problems.push_back({"track " + std::to_string(track) + " lists the playlist but has no entry",
                                    "tblPlayListEntry, playlist " + std::to_string(list)});
            }
        }
    }
    return problems;
}
