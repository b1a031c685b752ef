// ORDER BY for query execution: the sort keys of records and their order.
//
// A record's place is decided first by a 16-byte entry: its oid, its delivery
// position and an 8-byte form of the first ORDER BY key (numbers as 64-bit
// values, strings as their first 8 bytes packed big-endian, raw binary keys
// all equal). Records are read again for their full keys only where those
// 8-byte forms tie and a full comparison can still tell them apart (a string
// key, a raw binary key, a second key). Records equal on every key keep the
// order they were delivered in, so the order is total and `limit a, b` gives
// exactly positions a to a+b-1 of the unlimited order. Real keys order NaN
// after every number, as the B-tree does.
//
// dbSortKeys takes keys from the bytes of a record the caller holds (the
// scan has each record in hand) or reads the record for them. dbTopEntries
// keeps the first `keep` entries of the order out of those offered to it,
// holding O(keep + entries tied at the boundary) of them at any time.
//
// Both throw dbException(errFile) for a damaged record; expression keys may
// throw the evaluator's run-time errors. The order list, the database and
// the bound variables must outlive them. One object belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/query/querynode.h"
#include "engine/query/select.h"
#include "engine/storage/database.h"

struct dbSortEntry {
    oid id;
    uint32_t seq;  // delivery position: decides between records equal on every key
    union {
        int64_t i;
        double r;
        uint64_t u;
    } key;
};
static_assert(sizeof(dbSortEntry) == 16, "sort entries are 16 bytes");

// The kind of an 8-byte key. The values stay clear of etString (3) and
// etRawBinary (7), which dbFullKey uses for its byte-string forms.
enum dbSortKeyKind { skSigned = 0, skReal = 1, skUnsigned = 2 };

// The full value of one ORDER BY key of one record.
struct dbFullKey {
    int kind = skSigned;  // dbSortKeyKind, or etString / etRawBinary
    int64_t i = 0;
    double r = 0;
    std::string text;
};

class dbSortKeys {
public:
    // REQUIRES: list != nullptr.
    dbSortKeys(dbDatabase& db, const void* argBase, const dbOrderItem* list);

    // The first key is a field, so its 8-byte form can be taken from record bytes.
    bool inRecord() const { return list_->field != nullptr; }
    // The 8-byte form of the first key from a stored record (header first,
    // size bytes). REQUIRES: inRecord().
    void shortKeyAt(const uint8_t* record, uint32_t size, dbSortEntry& e) const;
    // The same, reading record x (or evaluating the key expression for it).
    void shortKey(oid x, dbSortEntry& e) const;
    // Every ORDER BY key of record x in full, in the order written.
    std::vector<dbFullKey> fullKeys(oid x) const;
    // The first key in full from an entry of its field's B-tree (the stored
    // key form, see dbIndexKeySink). REQUIRES: inRecord().
    dbFullKey indexKey(const uint8_t* key, uint32_t length) const;
    // The 8-byte form of a full first key.
    static void shortKeyOf(const dbFullKey& k, dbSortEntry& e);
    // <0, 0 or >0 as first key a orders before, with or after b.
    int compareFirst(const dbFullKey& a, const dbFullKey& b) const { return compareItem(list_, a, b); }

    // a before b by the 8-byte forms alone.
    bool shortLess(const dbSortEntry& a, const dbSortEntry& b) const {
        bool lt;
        if (kind_ == skReal) lt = ascending_ ? realLess(a.key.r, b.key.r) : realLess(b.key.r, a.key.r);
        else if (kind_ == skUnsigned) lt = ascending_ ? a.key.u < b.key.u : b.key.u < a.key.u;
        else lt = ascending_ ? a.key.i < b.key.i : b.key.i < a.key.i;
        return lt;
    }
    // Whether entries with equal 8-byte forms need their full keys compared.
    bool tiesNeedFullKeys() const { return tiesNeedFull_; }
    // <0, 0 or >0 as a orders before, with or after b (full keys of fullKeys).
    int compare(const std::vector<dbFullKey>& a, const std::vector<dbFullKey>& b) const;

private:
    // NaN after every number; NaNs are equal among themselves, and -0 equals 0.
    static bool realLess(double x, double y) {
        if (x != x || y != y) return x == x && y != y;
        return x < y;
    }
    dbFullKey fieldKeyAt(const dbFieldDesc* f, const uint8_t* record, uint32_t size, bool prefixOnly) const;
    // A key of any type but a string from its stored bytes (records and B-tree keys store them alike).
    static dbFullKey fixedKey(const dbFieldDesc* f, const uint8_t* p);
    static int compareItem(const dbOrderItem* item, const dbFullKey& x, const dbFullKey& y);
    dbFullKey expressionKey(const dbOrderItem* item, oid x, bool prefixOnly) const;

    dbDatabase& db_;
    const void* argBase_;
    const dbOrderItem* list_;
    int kind_ = skSigned;
    bool ascending_ = true;
    bool tiesNeedFull_ = false;
};

class dbTopEntries {
public:
    // keep: how many entries of the order are wanted (SIZE_MAX for all).
    // Tie reads are counted in stats.sortTieReads.
    dbTopEntries(const dbSortKeys& keys, size_t keep, dbSelectStatistics& stats);

    // Takes e, or refuses it (false) when it orders after `keep` entries
    // already held.
    bool offer(const dbSortEntry& e);
    // Orders what is held; afterwards the first min(keep, offered) entries of
    // the order are held, in order. Call once.
    std::vector<dbSortEntry>& finish();

private:
    // Strict order of entries by their 8-byte forms, and by seq where those
    // are final; entries whose tie needs the full keys are equivalent here.
    bool before(const dbSortEntry& a, const dbSortEntry& b) const {
        if (keys_.shortLess(a, b)) return true;
        if (keys_.tiesNeedFullKeys() || keys_.shortLess(b, a)) return false;
        return a.seq < b.seq;
    }
    void prune();

    const dbSortKeys& keys_;
    size_t keep_;
    dbSelectStatistics& stats_;
    std::vector<dbSortEntry> held_;
    size_t pruneAt_;
    bool hasCutoff_ = false;
    dbSortEntry cutoff_{};  // the keep-th entry held at the last prune
};
