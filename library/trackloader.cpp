/*
 * Puts a track's names and playlists into the library by way of one name cache. Setting names
 * writes record ids into the module's shared pending track, and inserting stores that track, so
 * names must be set before the insert they belong to. Inserted tracks are noted by folder and file
 * when the load replaces, and the lookup for replaced tracks takes them from the same cache. Each
 * call does nothing while no database is open, and otherwise runs inside libraryBoundary.
 */
#include "library/trackloader.h"

#include "engine/records/recordops.h"
#include "library/cursorobject.h"
#include "library/detail.h"

void LibraryTrackLoader::setName(oid DetailRecord::*member, const std::optional<std::string>& name) {
    if (libraryModule().databaseOpen == 0) return;
    dbTableDesc* table = member == &DetailRecord::Album    ? &tblAlbum
                         : member == &DetailRecord::Artist ? &tblArtist
                         : member == &DetailRecord::Genre  ? &tblGenre
                                                           : nullptr;
    if (table == nullptr) return;
    libraryBoundary([&] {
        // An id of 0 means no record, so nullopt clears a reference left from the track before.
        libraryModule().pendingTrack.record.*member = name ? cache_.findOrCreateName(*table, *name) : 0;
    });
}

oid LibraryTrackLoader::insert(const std::vector<std::string>& playLists, std::vector<oid>* listIds) {
    if (libraryModule().databaseOpen == 0) return 0;
    oid inserted = 0;
    libraryBoundary([&] {
        std::vector<oid> lists;
        bool missing = false;
        for (const std::string& given : playLists) {
            // This only looks the name up. Creating it here would give the playlist its id before
            // the track has one.
            const oid x = cache_.findName(tblPlayList, given.empty() ? "Unknown" : given);
            missing = missing || x == 0;
            lists.push_back(x);
        }
        // The references were set by this loader in this transaction: they
        // name live records.
        if (!missing) {
            inserted = libraryInsertPendingTrack(lists, true);
        } else {
            // A playlist first named here is made after the track, as adding
            // the track to it by hand would: the records get the same ids
            // either way.
            inserted = libraryInsertPendingTrack({}, true);
            for (size_t k = 0; k < lists.size(); ++k) {
                if (lists[k] == 0) {
                    lists[k] = cache_.findOrCreateName(tblPlayList, playLists[k].empty() ? "Unknown" : playLists[k]);
                }
            }
            DetailRecord& p = libraryModule().pendingTrack.record;
            for (oid x : lists) p.PlayList.push_back(x);
            dbUpdateRecord(libraryDatabase, inserted, tblDetail, &p);
            // The pending record outlives this call, so ids left here would carry over to the next
            // track.
            p.PlayList.clear();
        }
        const DetailRecord& p = libraryModule().pendingTrack.record;
        if (replacing_ && p.FileName != nullptr && *p.FileName != '\0') {
            cache_.trackInserted(p.FolderName != nullptr ? p.FolderName : "", p.FileName, inserted);
        }
        // Moved last, since the steps above still read lists.
        if (listIds != nullptr) *listIds = std::move(lists);
    });
    return inserted;
}

std::vector<oid> LibraryTrackLoader::tracksAt(const std::string& folder, const std::string& file) {
    std::vector<oid> tracks;
    if (libraryModule().databaseOpen == 0) return tracks;
    libraryBoundary([&] { tracks = cache_.takeTracksOf(folder, file); });
    return tracks;
}
