// A compact copy of a database's last committed state in a new file.
//
// The copy is read through the source's object index and page cache and
// written as a file of its own: a fresh header (cleanly closed, both roots
// alike), both object index copies, and space bitmap pages that mark exactly
// what the copy holds. Every live object keeps its oid (clients hold oids);
// free oids stay on the free list in the same order. The Metatable row comes
// first, then the tables' rows, then each table's records in record chain
// order, then the other records (index headers), then the page objects (index
// pages) one after another, so no free space is left between objects except
// the padding up to the first page object.
//
// REQUIRES: source is open and the calling thread has changed nothing in its
// transaction. The copy takes read mode for the calling thread when it holds
// none and ends that mode again. Read errors of the source are reported by the
// source (dbException); errors of the target are returned.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/storage/database.h"

// Called now and then with objects copied so far and the total.
using dbCopyProgress = std::function<void(uint64_t done, uint64_t total)>;

struct dbCopyResult {
    uint32_t code = 0;    // 0, or the result code of the failed target operation
    std::string message;  // what failed, "" on success
    uint64_t size = 0;    // bytes of the copy
    bool ok() const { return message.empty(); }
};

// Writes the copy into target, an empty file opened for writing, and flushes it.
dbCopyResult dbCopyCommittedState(dbDatabase& source, dbFile& target, const dbCopyProgress& progress = {});

// The folder operations of a copy, each returning a result code. The default
// ones are the operating system's; tests hand in a simulated folder that can
// lose power between any two of them.
class dbCopyFolder {
public:
    virtual ~dbCopyFolder() = default;
    // Creates the file at name, or empties it when it exists, opened for writing.
    virtual std::unique_ptr<dbFile> create(const std::string& name, uint32_t& code);
    // Renames from to to, replacing to atomically when it exists.
    virtual uint32_t rename(const std::string& from, const std::string& to);
    // Removes the file at name; a missing file is no error.
    virtual uint32_t remove(const std::string& name);
    // Makes the folder's entries (new names, renames) durable.
    virtual uint32_t flushFolderOf(const std::string& name);
};

// The name beside path that a copy is written under before it is renamed.
std::string dbCopyTemporaryName(const std::string& path);

// Writes the copy to dbCopyTemporaryName(path) (replacing a leftover of an
// earlier run), flushes it, renames it to path (replacing what is there) and
// flushes the folder. On failure the temporary file is removed and path is
// untouched. folder null means the operating system's.
dbCopyResult dbBackupDatabase(dbDatabase& source, const std::string& path, const dbCopyProgress& progress = {},
                              dbCopyFolder* folder = nullptr);
