/*
 * Interns strings in a chained hash table: the hash picks a bucket, and lookup walks that chain
 * under the lock, then returns the entry it finds or links a new one at the head. intern and
 * enterKeywords both go through lookup, the first having the text copied, the second keeping the
 * caller's pointer. bucketNames takes the same lock while it copies out one chain.
 */
#include "engine/records/nametable.h"

#include <cstring>

dbNameTable& dbNameTable::global() {
    static dbNameTable table;
    return table;
}

dbNameTable::dbNameTable() = default;

dbNameTable::~dbNameTable() {
    for (dbNameEntry*& head : buckets_) {
        while (dbNameEntry* e = head) {
            // The head moves on before its entry is deleted, so the loop never reads a freed
            // entry.
            head = e->next;
            if (e->owned) delete[] e->name;
            delete e;
        }
    }
}

uint32_t dbNameTable::hash(const char* name) {
    uint32_t h = 0;
    for (const char* p = name; *p != '\0'; ++p) {
        // The byte counts as signed, so bytes of 128 and above subtract.
        h = h * 31 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(*p)));
    }
    return h;
}

int dbNameTable::lookup(const char*& name, int code, bool copy) {
    const uint32_t h = hash(name);
    dbNameEntry*& head = buckets_[h % hashTableSize];
    std::lock_guard<std::mutex> guard(lock_);
    for (dbNameEntry* e = head; e != nullptr; e = e->next) {
        // The full hash is compared first, so strcmp runs only when all 32 bits agree. It is still
        // needed: "Aa" and "BB" both hash to 2112.
        if (e->hash == h && std::strcmp(e->name, name) == 0) {
            // A keyword entered after a descriptor already interned the same
            // word as a plain name still becomes reserved.
            if (e->code == ordinaryName && code != ordinaryName) e->code = static_cast<uint8_t>(code);
            name = e->name;
            return e->code;
        }
    }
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
    // lookup rewrites the local pointer, so the result comes back through name and the returned
    // code is not needed.
    lookup(name, ordinaryName, true);
    return name;
}

void dbNameTable::enterKeywords(const dbKeyword* words, unsigned count) {
    std::call_once(keywordsEntered_, [this, words, count] {
        for (unsigned i = 0; i < count; i++) {
            const char* text = words[i].text;
            lookup(text, words[i].code, false);
        }
    });
}

std::vector<const char*> dbNameTable::bucketNames(unsigned bucket) const {
    std::vector<const char*> names;
    std::lock_guard<std::mutex> guard(lock_);
    for (const dbNameEntry* e = buckets_[bucket % hashTableSize]; e != nullptr; e = e->next) {
        names.push_back(e->name);
    }
    return names;
}
