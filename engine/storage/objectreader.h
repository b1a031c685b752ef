// dbObjectReader: reads stored objects one after another, as a walk over many
// records does. It keeps the object-index page and the data page of the last
// read pinned, so a read whose entry and bytes lie in pages it holds already
// takes no lock of the page cache; dbDatabase::rowForRead pins and unpins both
// on every read.
//
// The pins see every change made to those pages meanwhile (a pinned frame is
// the cached page itself), and each read takes the entry's position anew
// (dbDatabase::entryPosition, which knows the index pages still stale after
// an open), so reads stay right when the transaction writes between them.
// REQUIRES: the calling thread is in a transaction of db; the reader is
// released (or destroyed) before that transaction ends.
//
// Errors: what getEntry reports for an oid beyond the index or a closed
// database; dbException(errFile) for an entry or size word that leads outside
// the used part of the file, as rowForRead throws; page errors from find.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/storage/database.h"

class dbObjectReader {
public:
    explicit dbObjectReader(dbDatabase& db) : db_(db) {}
    dbObjectReader(const dbObjectReader&) = delete;
    dbObjectReader& operator=(const dbObjectReader&) = delete;

    // The bytes of object x, its size word first (a page object: its page,
    // size 8,192). They stay valid until the next read, release or
    // destruction.
    const uint8_t* read(oid_t x, uint32_t& size);
    // The entry of x in the working index, as getEntry gives it.
    uint32_t entry(oid_t x);
    void release();

private:
    // The 8,192 bytes of the page at position, pinned in slot.
    const uint8_t* page(dbPagePin& pin, uint32_t& pinned, uint32_t position);

    dbDatabase& db_;
    dbPagePin indexPin_;
    uint32_t indexPage_ = 0;
    dbPagePin dataPin_;
    uint32_t dataPage_ = 0;
    std::vector<uint8_t> copy_;  // an object that crosses a page boundary
};
