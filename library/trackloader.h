// A bulk load of tracks into the open library, inside the caller's
// transaction: the pending track's texts and numbers are put through the
// Detail object as usual; its names and playlists go through the loader,
// which finds or makes each name once and keeps its record id by name for the
// rest of the load (in a LibraryImportCache, as an import does), so a load
// runs no query per name, none to find the track it has just inserted, and
// none to find the tracks a line replaces.
//
// Errors are reported as the library objects report them (the last error);
// the host checks after each call. A loader lives within one transaction, and
// nothing but the load changes the library meanwhile: a rollback may take
// records it keeps ids of.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "library/importcache.h"
#include "library/module.h"

class LibraryTrackLoader {
public:
    // replacing: the load asks tracksAt for the tracks each line replaces,
    // so the loader keeps the tracks it inserts by folder and file too.
    explicit LibraryTrackLoader(bool replacing) : replacing_(replacing), cache_(true) {}

    // The pending track's reference member (Album, Artist or Genre) refers
    // to the record of that name (made when missing), or to no record for nullopt.
    void setName(oid DetailRecord::*member, const std::optional<std::string>& name);
    // Inserts the pending track as Detail::Insert does, in the playlists of
    // those names (made when missing) in that order; its oid, 0 on failure.
    // listIds, when given, receives the playlists' oids in that order.
    oid insert(const std::vector<std::string>& playLists, std::vector<oid>* listIds = nullptr);
    // The tracks stored for folder and file (a non-empty name), in id order,
    // as a query of both names selects them; the loader forgets them, as the
    // caller deletes them before its next call. REQUIRES: replacing.
    std::vector<oid> tracksAt(const std::string& folder, const std::string& file);

private:
    bool replacing_;
    LibraryImportCache cache_;
};
