/*
 * Checks the interning table mostly through pointer comparisons: the same text must give one
 * pointer, whichever buffer or thread it came from. Most tests build a table of their own, so
 * entries and keyword sets do not carry over between them; the last one uses the global table. The
 * hash cases fix exact values, which the bucket test relies on to force names into one chain.
 */
#include "engine/records/nametable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(NameTable, SameTextGivesSamePointerAndCaseMatters) {
    dbNameTable table;
    char first[] = "Title";
    char second[] = "Title";
    char upper[] = "TITLE";
    // Two separate arrays with equal text guarantee different addresses, so a and b can become
    // equal only through the table.
    const char* a = first;
    const char* b = second;
    const char* c = upper;
    EXPECT_EQ(table.lookup(a, dbNameTable::ordinaryName, true), dbNameTable::ordinaryName);
    EXPECT_EQ(table.lookup(b, dbNameTable::ordinaryName, true), dbNameTable::ordinaryName);
    EXPECT_EQ(table.lookup(c, dbNameTable::ordinaryName, true), dbNameTable::ordinaryName);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_STREQ(c, "TITLE");
}

TEST(NameTable, CopyKeepsTheNameWhenTheCallersBufferIsReused) {
    dbNameTable table;
    char buffer[16];
    std::strcpy(buffer, "Genre");
    const char* copied = buffer;
    table.lookup(copied, dbNameTable::ordinaryName, true);
    EXPECT_NE(copied, buffer);

    std::strcpy(buffer, "Album");  // the lexer reuses its buffer for the next identifier
    EXPECT_STREQ(copied, "Genre");
    const char* again = "Genre";
    // The copy flag matters only for a new entry. Here "Genre" is found, so the earlier copy is
    // returned even though copying is off.
    table.lookup(again, dbNameTable::ordinaryName, false);
    EXPECT_EQ(again, copied);

    // Without copying the caller's own pointer becomes the interned one.
    static const char literal[] = "Artist";
    const char* kept = literal;
    table.lookup(kept, dbNameTable::ordinaryName, false);
    EXPECT_EQ(kept, literal);
}

TEST(NameTable, HashTreatsBytesAsSigned) {
    struct {
        const char* name;
        uint32_t hash;
    } cases[] = {
        {"", 0},
        {"a", 97},
        {"ab", 97 * 31 + 98},
        {"\xE9", 0xFFFFFFE9u},                      // -23
        {"a\xE9", uint32_t(97 * 31 - 23)},
        {"\x80\x80", uint32_t(-128 * 31 - 128)},
    };
    // For "a" followed by the byte E9 the sum is 97 * 31 - 23 = 2984; two bytes of 80 give -4096,
    // which wraps to 0xFFFFF000.
    for (const auto& c : cases) {
        EXPECT_EQ(dbNameTable::hash(c.name), c.hash) << c.name;
        EXPECT_EQ(dbNameTable::bucketOf(c.name), c.hash % dbNameTable::hashTableSize) << c.name;
    }
}

TEST(NameTable, NamesSharingABucketAreAllFoundNewestFirst) {
    dbNameTable table;
    // "Aa" and "BB" have the same hash; "!S" hashes to 1106 = 97 + 1009, the bucket of "a".
    const std::vector<std::vector<std::string>> groups = {{"Aa", "BB"}, {"a", "!S"}};
    // One table serves both groups because their buckets differ: 2112 % 1009 = 94 for the first
    // and 97 for the second. Otherwise the chain length below would not match the group size.
    for (const auto& group : groups) {
        const unsigned bucket = dbNameTable::bucketOf(group[0].c_str());
        std::vector<const char*> interned;
        for (const auto& name : group) {
            ASSERT_EQ(dbNameTable::bucketOf(name.c_str()), bucket);
            interned.push_back(table.intern(name.c_str()));
        }
        // Interning again must reach past the head of the chain, since the first name of each
        // group now sits behind the second.
        for (size_t i = 0; i < group.size(); i++) {
            EXPECT_EQ(table.intern(group[i].c_str()), interned[i]);
            EXPECT_STREQ(interned[i], group[i].c_str());
        }
        const std::vector<const char*> chain = table.bucketNames(bucket);
        ASSERT_EQ(chain.size(), group.size());
        EXPECT_EQ(chain[0], interned.back());  // the later one first
        EXPECT_EQ(chain[1], interned.front());
    }
}

TEST(NameTable, AWordEnteredWithACodeKeepsItAndOnlyTheFirstSetIsEntered) {
    static const dbKeyword words[] = {{"order", 7}, {"limit", 9}};
    static const dbKeyword later[] = {{"other", 5}};
    // A descriptor may intern a field called "order" before the keywords are
    // entered; the word must still come back with its code.
    dbNameTable table;
    const char* field = table.intern("order");
    // "order" already has an entry, so only its code changes and its pointer stays the copy made
    // by intern. "limit" is new and stores the pointer from words.
    table.enterKeywords(words, 2);
    table.enterKeywords(later, 1);  // one keyword set per table
    const char* name = "order";
    EXPECT_EQ(table.lookup(name, dbNameTable::ordinaryName, true), 7);
    EXPECT_EQ(name, field);
    const char* limit = "limit";
    EXPECT_EQ(table.lookup(limit, dbNameTable::ordinaryName, true), 9);
    EXPECT_EQ(limit, words[1].text) << "keywords are entered without copying";
    const char* other = "other";
    // Had the second set been entered, this would return 5; an ordinary code shows that it was
    // skipped.
    EXPECT_EQ(table.lookup(other, dbNameTable::ordinaryName, true), dbNameTable::ordinaryName);
}

TEST(NameTable, ConcurrentLookupsAgreeOnOnePointerPerName) {
    dbNameTable table;
    constexpr int threads = 8;
    constexpr int names = 400;
    std::vector<std::vector<const char*>> seen(threads, std::vector<const char*>(names));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < names; i++) {
                // Each thread walks the names in its own order, from its own buffers.
                const int n = (i * 7 + t * 13) % names;
                // The text dies at the end of each pass, so the pointers kept in seen stay valid
                // only because the table copies the name.
                std::string text = "field" + std::to_string(n);
                const char* p = text.c_str();
                table.lookup(p, dbNameTable::ordinaryName, true);
                // Each thread writes only its own row, and the rows are sized beforehand, so seen
                // needs no lock; it is read after the joins. As 7 and 400 share no factor, n takes
                // each value once per thread and no slot stays null.
                seen[t][n] = p;
            }
        });
    }
    for (auto& w : workers) w.join();
    std::set<const char*> distinct;
    for (int i = 0; i < names; i++) {
        for (int t = 1; t < threads; t++) EXPECT_EQ(seen[t][i], seen[0][i]) << i;
        EXPECT_EQ(std::string(seen[0][i]), "field" + std::to_string(i));
        distinct.insert(seen[0][i]);
    }
    // Agreement between threads is not enough: 400 distinct pointers show that no two names were
    // merged.
    EXPECT_EQ(distinct.size(), size_t(names));
}

TEST(NameTable, GlobalTableIsOneObject) {
    EXPECT_EQ(&dbNameTable::global(), &dbNameTable::global());
    EXPECT_EQ(dbNameTable::global().intern(nullptr), nullptr);
}

}  // namespace
