// Interned names of tables, fields and query keywords.
//
// Every name the engine compares (table and field names of the descriptors,
// identifiers and keywords of the query lexer) is interned here once; after
// interning two names are equal exactly when their pointers are equal.
//
// The table has 1009 buckets, each a singly linked chain with the newest entry
// first. Entries live until the table is destroyed (module unload); copies the
// table made are freed with it. A name entered without copying must outlive the
// table (string literals, descriptor names held for the life of the module).
//
// Thread safety: every lookup runs under the table's own lock; the table may be
// shared by all threads. Nothing here throws except std::bad_alloc.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

// A word entered with a code of its own (a keyword of the query language);
// what the codes mean is up to the layer that enters them.
struct dbKeyword {
    const char* text;  // keywords are case-sensitive
    uint8_t code;      // never dbNameTable::ordinaryName
};

struct dbNameEntry {
    dbNameEntry* next;  // next (older) entry of the same bucket
    const char* name;   // the interned, NUL-terminated name
    uint32_t hash;
    uint8_t code;   // keyword code, ordinaryName for an ordinary name
    uint8_t owned;  // 1 when the table made its own copy of name
};

class dbNameTable {
public:
    static constexpr unsigned hashTableSize = 1009;
    // The code of a name that is no keyword.
    static constexpr int ordinaryName = 0;

    // The module-wide table, constructed on first use (so static descriptors of
    // any translation unit may intern during their own construction) and
    // destroyed after every static object that used it during construction.
    static dbNameTable& global();

    dbNameTable();
    ~dbNameTable();
    dbNameTable(const dbNameTable&) = delete;
    dbNameTable& operator=(const dbNameTable&) = delete;

    // h = h * 31 + c over the bytes of name, c as a signed 8-bit value, modulo 2^32.
    static uint32_t hash(const char* name);
    static unsigned bucketOf(const char* name) { return hash(name) % hashTableSize; }

    // If an entry with the same bytes exists, name is replaced by the interned
    // pointer and the entry's code is returned. Otherwise a new entry with the
    // given code goes to the head of its bucket, holding a copy of name when copy
    // is set and the caller's pointer otherwise; name is replaced by the stored
    // pointer and code is returned. An existing ordinary name looked up with a
    // keyword code takes that code, so keywords stay reserved whatever was
    // interned first.
    // REQUIRES: name != nullptr.
    int lookup(const char*& name, int code, bool copy);

    // Interns an ordinary name with copying; returns the interned pointer.
    // A null name stays null (descriptors use null for "no name").
    const char* intern(const char* name);

    // Enters words[0..count) with their codes, without copying (the texts must
    // outlive the table). Only the first call enters anything: a module has
    // one keyword set. Safe to call from several threads.
    void enterKeywords(const dbKeyword* words, unsigned count);

    // The names of one bucket's chain, newest first (for checks and tests).
    std::vector<const char*> bucketNames(unsigned bucket) const;

private:
    mutable std::mutex lock_;
    dbNameEntry* buckets_[hashTableSize] = {};
    std::once_flag keywordsEntered_;
};
