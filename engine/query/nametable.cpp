/*
 * Keeps one entry per distinct spelling in a chained hash table, so that equal names share one
 * pointer and one token code. lookup does the finding and adding; intern and enterKeywords both go
 * through it, the first copying the text, the second keeping the pointer it has. One mutex guards
 * the chains, but the destructor takes no lock and must run after the last use.
 */
#include "engine/query/nametable.h"

#include <cstring>

const dbKeyword dbKeywords[] = {
    {"all", tknAll},         {"abs", tknAbs},           {"and", tknAnd},       {"area", tknArea},
    {"asc", tknAsc},         {"between", tknBetween},   {"by", tknBy},         {"current", tknCurrent},
    {"desc", tknDesc},       {"escape", tknEscape},     {"exists", tknExists}, {"first", tknFirst},
    {"false", tknFalse},     {"follow", tknFollow},     {"from", tknFrom},     {"in", tknIn},
    {"insert", tknInsert},   {"into", tknInto},         {"is", tknIs},         {"integer", tknInteger},
    {"last", tknLast},       {"length", tknLength},     {"like", tknLike},     {"limit", tknLimit},
    {"lower", tknLower},     {"not", tknNot},           {"null", tknNull},     {"or", tknOr},
    {"order", tknOrder},     {"overlaps", tknOverlaps}, {"real", tknReal},     {"select", tknSelect},
    {"start", tknStart},     {"string", tknString},     {"table", tknTable},   {"true", tknTrue},
    {"upper", tknUpper},     {"where", tknWhere},
};
const unsigned dbKeywordCount = sizeof(dbKeywords) / sizeof(dbKeywords[0]);
static_assert(sizeof(dbKeywords) / sizeof(dbKeywords[0]) == tknLastKeyword);

dbNameTable& dbNameTable::global() {
    static dbNameTable table;
    return table;
}

dbNameTable::dbNameTable() = default;

// Frees the text only of entries that own a copy; keyword entries point at literals. The head
// moves on before the entry is deleted, since next is read from that entry.
dbNameTable::~dbNameTable() {
    for (dbNameEntry*& head : buckets_) {
        while (dbNameEntry* e = head) {
            head = e->next;
            if (e->owned) delete[] e->name;
            delete e;
        }
    }
}

// Multiplies by 31 and adds each byte, wrapping at 32 bits: "by" gives 98 * 31 + 121 = 3159.
uint32_t dbNameTable::hash(const char* name) {
    uint32_t h = 0;
    for (const char* p = name; *p != '\0'; ++p) {
        // The byte counts as signed, so bytes of 128 and above subtract.
        h = h * 31 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(*p)));
    }
    return h;
}

// Points name at the table's text and returns the code in force. A keyword code already in the
// entry wins over the one passed in.
int dbNameTable::lookup(const char*& name, int code, bool copy) {
    const uint32_t h = hash(name);
    dbNameEntry*& head = buckets_[h % hashTableSize];
    std::lock_guard<std::mutex> guard(lock_);
    for (dbNameEntry* e = head; e != nullptr; e = e->next) {
        if (e->hash == h && std::strcmp(e->name, name) == 0) {
            // A keyword entered after a descriptor already interned the same
            // word as a plain name still becomes reserved.
            if (e->code == tknName && code != tknName) e->code = static_cast<uint8_t>(code);
            name = e->name;
            return e->code;
        }
    }
    // Without copy the entry keeps the caller's pointer, so that text must outlive the table.
    auto* e = new dbNameEntry{head, name, h, static_cast<uint8_t>(code), 0};
    if (copy) {
        const size_t n = std::strlen(name) + 1;
        char* own = new char[n];
        std::memcpy(own, name, n);
        e->name = own;
        e->owned = 1;
    }
    head = e;
    name = e->name;
    return code;
}

const char* dbNameTable::intern(const char* name) {
    if (name == nullptr) return nullptr;
    lookup(name, tknName, true);
    return name;
}

// Later calls leave the table alone, and concurrent ones wait until the first has entered the
// whole list.
void dbNameTable::enterKeywords() {
    std::call_once(keywordsEntered_, [this] {
        for (unsigned i = 0; i < dbKeywordCount; i++) {
            const char* text = dbKeywords[i].text;
            lookup(text, dbKeywords[i].code, false);
        }
    });
}

// The newest entry comes first, because lookup adds at the head.
std::vector<const char*> dbNameTable::bucketNames(unsigned bucket) const {
    std::vector<const char*> names;
    std::lock_guard<std::mutex> guard(lock_);
    for (const dbNameEntry* e = buckets_[bucket % hashTableSize]; e != nullptr; e = e->next) {
        names.push_back(e->name);
    }
    return names;
}
