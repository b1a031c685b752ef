// What one import has learnt of the open library, so each further file costs
// the library's thread a hash probe instead of a compiled query.
//
// It answers as the queries of the file import would: the first record of a
// name table with a name (created when there is none), and the tracks stored
// for a folder and file name. The tracks of one folder are read from the
// track table's FolderName index when the import first meets the folder, and
// kept until it meets another (the walk takes a folder's files together), or,
// for a load whose lines come in any order, for the cache's life. It
// stays true only while nothing but imports (or a load, library/trackloader.h)
// through it changes the name tables and the tracks' folder and file names,
// within one transaction on the library's thread: a host that imports a whole
// tree and commits once (no event sink, no other cursor writing meanwhile). An import
// that fails inside the engine clears it (the transaction is rolled back
// then), and it is dropped with the transaction, so nothing it holds outlives
// the state it was read from.
//
// The methods throw what the engine throws; callers run them inside
// libraryBoundary.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "engine/records/tabledesc.h"

class LibraryImportCache {
public:
    // everyFolder: keeps the tracks of every folder met, not only the last.
    explicit LibraryImportCache(bool everyFolder = false) : everyFolder_(everyFolder) {}

    // The first record of table (tblAlbum, tblArtist, tblGenre or
    // tblPlayList) named name, inserting one when there is none:
    // libraryFindOrCreateName, asked once per name.
    oid findOrCreateName(dbTableDesc& table, const std::string& name);
    // The same without inserting: 0 when there is none (asked again next time).
    oid findName(dbTableDesc& table, const std::string& name);

    // The tracks stored for folder and file, in id order, as the file
    // import's query of both names selects them; forgotten here, as the
    // caller removes them.
    std::vector<oid> takeTracksOf(const std::string& folder, const std::string& file);
    // Removes the tracks takeTracksOf gives.
    void removeTracksOf(const std::string& folder, const std::string& file);
    // Track x was inserted for folder and file.
    void trackInserted(const std::string& folder, const std::string& file, oid x);

    // Forgets everything, as after a rollback.
    void clear();

private:
    using Files = std::unordered_map<std::string, std::vector<oid>>;  // file name -> tracks, in id order

    // The tracks of folder, read when not kept.
    Files& readFolder(const std::string& folder);

    bool everyFolder_;
    std::unordered_map<std::string, Files> folders_;

    struct Names {
        const dbTableDesc* table = nullptr;
        std::unordered_map<std::string, oid> ids;
    };
    // The Names of table, taking a free slot for a table not met yet.
    Names& namesOf(dbTableDesc& table);

    Names names_[4];
};
