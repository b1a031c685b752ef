// A bulk load of tracks into the open library, inside the caller's
// transaction: the pending track's texts and numbers are put through the
// Detail object as usual; its names and playlists go through the loader,
// which finds or makes each name once and keeps its record id by name for the
// rest of the load, so a load runs no query per name and none to find the
// track it has just inserted.
//
// Errors are reported as the library objects report them (the last error);
// the host checks after each call. A loader lives within one transaction: a
// rollback may take records it keeps ids of.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "library/module.h"

class LibraryTrackLoader {
public:
    enum NameTable { album, artist, genre, playList, nameTableCount };

    // The pending track's reference member (Album, Artist or Genre) refers
    // to the record of that name (made when missing), or to no record for nullopt.
    void setName(oid DetailRecord::*member, const std::optional<std::string>& name);
    // Inserts the pending track as Detail::Insert does, in the playlists of
    // those names (made when missing) in that order; its oid, 0 on failure.
    oid insert(const std::vector<std::string>& playLists);
    // The playlist of that name that an insert of this loader put a track
    // in, or 0 when none did.
    oid playListId(const std::string& name) const;

private:
    oid nameId(NameTable table, const std::string& name);

    std::unordered_map<std::string, oid> ids_[nameTableCount];
};
