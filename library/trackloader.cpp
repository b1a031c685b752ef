#include "library/trackloader.h"

#include "engine/records/recordops.h"
#include "library/cursorobject.h"
#include "library/detail.h"

namespace {

dbTableDesc& tableOf(LibraryTrackLoader::NameTable t) {
    switch (t) {
    case LibraryTrackLoader::album: return tblAlbum;
    case LibraryTrackLoader::artist: return tblArtist;
    case LibraryTrackLoader::genre: return tblGenre;
    default: return tblPlayList;
    }
}

}  // namespace

oid LibraryTrackLoader::nameId(NameTable table, const std::string& name) {
    auto it = ids_[table].find(name);
    if (it != ids_[table].end()) return it->second;
    const oid x = libraryFindOrCreateName(tableOf(table), name);
    ids_[table].emplace(name, x);
    return x;
}

void LibraryTrackLoader::setName(oid DetailRecord::*member, const std::optional<std::string>& name) {
    if (libraryModule().databaseOpen == 0) return;
    const NameTable table = member == &DetailRecord::Album    ? album
                            : member == &DetailRecord::Artist ? artist
                            : member == &DetailRecord::Genre  ? genre
                                                              : nameTableCount;
    if (table == nameTableCount) return;
    libraryBoundary([&] { libraryModule().pendingTrack.record.*member = name ? nameId(table, *name) : 0; });
}

oid LibraryTrackLoader::insert(const std::vector<std::string>& playLists) {
    if (libraryModule().databaseOpen == 0) return 0;
    oid inserted = 0;
    libraryBoundary([&] {
        std::vector<oid> lists;
        bool missing = false;
        for (const std::string& given : playLists) {
            const std::string name = given.empty() ? "Unknown" : given;
            auto it = ids_[playList].find(name);
            oid x = it != ids_[playList].end() ? it->second : libraryFindName(tblPlayList, name);
            if (x != 0) ids_[playList].emplace(name, x);
            missing = missing || x == 0;
            lists.push_back(x);
        }
        if (!missing) {
            inserted = libraryInsertPendingTrack(lists);
            return;
        }
        // A playlist first named here is made after the track, as adding the
        // track to it by hand would: the records get the same ids either way.
        inserted = libraryInsertPendingTrack({});
        for (size_t k = 0; k < lists.size(); ++k) {
            if (lists[k] == 0) lists[k] = nameId(playList, playLists[k].empty() ? "Unknown" : playLists[k]);
        }
        DetailRecord& p = libraryModule().pendingTrack.record;
        for (oid x : lists) p.PlayList.push_back(x);
        dbUpdateRecord(libraryDatabase, inserted, tblDetail, &p);
        p.PlayList.clear();
    });
    return inserted;
}

oid LibraryTrackLoader::playListId(const std::string& name) const {
    const auto it = ids_[playList].find(name.empty() ? "Unknown" : name);
    return it != ids_[playList].end() ? it->second : 0;
}
