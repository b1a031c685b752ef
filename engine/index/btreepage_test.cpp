// In-page operations of B-tree pages on plain page buffers.
#include "engine/index/btreepage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Exercises key comparison, the inserts, removes and replacements of a single page, and the
// arithmetic of splits, merges and redistribution, without a tree or a database. The page tests
// wrap a garbage-filled PageBuffer in a dbBTreePage, clear it first, then apply the same changes
// to the page and to a vector holding the entries in page order. The split and redistribution
// tests need no page: they build a dbBTreeSequence of keys and oids and check the index at which
// it is cut. keyOf, cstr and textOf convert between text and string keys, whose length counts the
// NUL.
struct PageBuffer {
    alignas(8) uint8_t bytes[dbPageSize];
    PageBuffer() { std::memset(bytes, 0xA5, sizeof bytes); }  // garbage, as a reused page would be
};

// The key borrows the bytes of s, so s must outlive the use of the key. "abc" with its NUL gives a
// length of 4.
dbBTreeKey keyOf(const std::string& s) {  // s includes its NUL
    return {reinterpret_cast<const uint8_t*>(s.data()), uint32_t(s.size())};
}

std::string cstr(const std::string& text) { return std::string(text.c_str(), text.size() + 1); }

std::string textOf(dbBTreeKey k) { return std::string(reinterpret_cast<const char*>(k.data), k.length - 1); }

// The counts agree with 8,184 usable bytes and a 4-byte oid beside each key: 8,184 / (1 + 4) gives
// 1,636 and 8,184 / (8 + 4) gives 682. Four entries of 2,042 + 4 bytes fill the page exactly, so
// 2,043 is the first size refused.
TEST(BTreeKeyKind, EntriesPerPageFollowTheKeySize) {
    struct Case {
        uint32_t type, keySize, k, m;
    } cases[] = {
        {ftBool, 1, 1, 1636},      {ftInt1, 1, 1, 1636},  {ftInt2, 2, 2, 1364},      {ftInt4, 4, 4, 1023},
        {ftReal4, 4, 4, 1023},     {ftReference, 4, 4, 1023}, {ftInt8, 8, 8, 682}, {ftReal8, 8, 8, 682},
        {ftRawBinary, 12, 12, 511}, {ftRawBinary, 2042, 2042, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        dbBTreeKeyKind kind(c.type, c.keySize, nullptr);
        EXPECT_EQ(kind.keySize(), c.k);
        EXPECT_EQ(kind.maxEntries(), c.m);
    }
    EXPECT_TRUE(dbBTreeKeyKind(ftString, 8, nullptr).isString());
    // Kinds a tree cannot hold: too few entries per page to split, no key at all.
    EXPECT_FALSE(dbBTreeKeyKind::isSupported(ftRawBinary, 2043));
    EXPECT_FALSE(dbBTreeKeyKind::isSupported(ftRawBinary, 0));
    EXPECT_FALSE(dbBTreeKeyKind::isSupported(ftArray, 8));
    EXPECT_FALSE(dbBTreeKeyKind::isSupported(ftRectangle, 16));
}

TEST(BTreeKeyKind, ComparesEachTypeByItsValue) {
    // Lays out the low n bytes of v, least significant first: -300 in 16 bits is 0xFED4 and
    // becomes D4 FE.
    auto le = [](uint64_t v, int n) {
        std::string s(n, '\0');
        for (int i = 0; i < n; i++) s[i] = char(v >> (8 * i));
        return s;
    };
    auto f4 = [&](float f) { return le(std::bit_cast<uint32_t>(f), 4); };
    auto f8 = [&](double d) { return le(std::bit_cast<uint64_t>(d), 8); };
    // A plain < is false both ways for NaN and would give such keys no place in the order; the
    // cases put NaN above 1e300 and equal to itself.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        uint32_t type;
        std::string a, b;
        int expected;
    } cases[] = {
        {ftInt1, le(uint8_t(-1), 1), le(1, 1), -1},  // signed bytes
        {ftBool, le(0, 1), le(1, 1), -1},
        {ftInt2, le(uint16_t(-300), 2), le(2, 2), -1},
        {ftInt4, le(uint32_t(-5), 4), le(3, 4), -1},
        {ftReference, le(0xFFFFFFF0u, 4), le(3, 4), 1},  // unsigned
        {ftInt8, le(uint64_t(-1), 8), le(0, 8), -1},
        {ftReal4, f4(-1.5f), f4(0.25f), -1},
        {ftReal8, f8(2.5), f8(2.5), 0},
        {ftReal8, f8(nan), f8(1e300), 1},  // NaN after every number
        {ftReal8, f8(nan), f8(nan), 0},
        {ftRawBinary, "\x01\xFF", "\x02\x00", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // The size 2 serves the raw binary case. Its second key takes its 0 byte from the string's
        // terminator, as the literal ends at its first NUL.
        dbBTreeKeyKind kind(c.type, 2, nullptr);
        auto* a = reinterpret_cast<const uint8_t*>(c.a.data());
        auto* b = reinterpret_cast<const uint8_t*>(c.b.data());
        EXPECT_EQ(kind.compare(a, 0, b, 0), c.expected);
        // Swapping the operands must give the exact negation, so results are held to -1, 0 and 1,
        // not merely to a sign.
        EXPECT_EQ(kind.compare(b, 0, a, 0), -c.expected);
    }
    dbBTreeKeyKind strings(ftString, 8, nullptr);
    struct StringCase {
        std::string a, b;
        int expected;
    } strCases[] = {{"abc", "abd", -1}, {"ab", "abc", -1}, {"", "a", -1}, {"\xE9", "z", 1}, {"same", "same", 0}};
    for (const StringCase& c : strCases) {
        // The named copies keep the bytes alive for both keys. The \xE9 case needs an unsigned
        // comparison: 233 sorts after 'z', which is 122.
        std::string a = cstr(c.a), b = cstr(c.b);
        EXPECT_EQ(strings.compare(keyOf(a).data, keyOf(a).length, keyOf(b).data, keyOf(b).length), c.expected)
            << c.a << " / " << c.b;
    }
}

// Random inserts and removes into one fixed-key page against a model.
TEST(BTreePage, FixedKeysStayOrderedThroughInsertsAndRemoves) {
    for (bool inner : {false, true}) {
        SCOPED_TRACE(inner);
        dbBTreeKeyKind kind(ftInt2, 2, nullptr);
        PageBuffer buffer;
        dbBTreePage page(buffer.bytes, kind);
        page.clear();
        std::multimap<int16_t, oid_t> model;  // equal keys: newest first, tracked by position below
        std::vector<std::pair<int16_t, oid_t>> expected;
        oid_t lastChild = 4242;
        // An inner page has one child more than keys. Set at index 0 while the page is empty, this
        // child must shift with each insert and remove so that it stays at index count().
        if (inner) page.setOidAt(0, lastChild);
        std::mt19937 rng(7);
        for (int step = 0; step < 3000; step++) {
            bool insert = expected.empty() || (rng() % 3 != 0 && page.hasRoom(inner, 2));
            if (insert) {
                int16_t v = int16_t(int(rng() % 200) - 100);
                uint8_t k[2] = {uint8_t(v), uint8_t(uint16_t(v) >> 8)};
                // The new entry goes in front of its equals, and the model below searches by the
                // same rule. With only 200 key values, from -100 to 99, equal keys are frequent,
                // and a different rule would show in the oids.
                uint32_t r = page.lowerBound({k, 2});
                oid_t oid = 1000 + step;
                page.insertAt(inner, r, {k, 2}, oid);
                auto pos = std::lower_bound(expected.begin(), expected.end(), v,
                                            [](const auto& e, int16_t x) { return e.first < x; });
                expected.insert(pos, {v, oid});
            } else {
                // The modulo needs a non-empty model, which holds here because an empty one forces
                // an insert.
                uint32_t i = rng() % expected.size();
                page.removeAt(inner, i);
                expected.erase(expected.begin() + i);
            }
            ASSERT_EQ(page.count(), expected.size());
        }
        for (uint32_t i = 0; i < expected.size(); i++) {
            dbBTreeKey k = page.key(i);
            EXPECT_EQ(int16_t(k.data[0] | (k.data[1] << 8)), expected[i].first);
            EXPECT_EQ(page.oidAt(i), expected[i].second);
        }
        if (inner) {
            EXPECT_EQ(page.oidAt(page.count()), lastChild);
        }
        EXPECT_EQ(page.checkLayout(inner), "");
    }
}

TEST(BTreePage, FixedLeafHoldsExactlyMEntries) {
    dbBTreeKeyKind kind(ftInt4, 4, nullptr);
    PageBuffer buffer;
    dbBTreePage page(buffer.bytes, kind);
    page.clear();
    for (uint32_t i = 0; i < 1023; i++) {
        ASSERT_TRUE(page.hasRoom(false, 4));
        uint8_t k[4];
        dbPutU32(k, i);
        // The oid is the key plus 1, so a key read where an oid belongs cannot pass for the right
        // value.
        page.insertAt(false, i, {k, 4}, i + 1);
    }
    EXPECT_FALSE(page.hasRoom(false, 4));
    EXPECT_EQ(page.usedBytes(false), 8184u);
    // First key and last oid do not overlap at the middle of the page.
    EXPECT_EQ(dbGetU32(page.key(1022).data), 1022u);
    EXPECT_EQ(page.oidAt(1022), 1023u);
    EXPECT_EQ(dbGetU32(page.key(0).data), 0u);
}

// String pages keep their key bytes packed at the end, through removes and
// replacements, so the space that a removal frees is usable again.
TEST(BTreePage, StringKeyBytesStayPackedThroughRemovesAndReplacements) {
    for (bool inner : {false, true}) {
        SCOPED_TRACE(inner);
        dbBTreeKeyKind kind(ftString, 8, nullptr);
        PageBuffer buffer;
        dbBTreePage page(buffer.bytes, kind);
        page.clear();
        if (inner) page.setOidAt(0, 99);
        std::vector<std::pair<std::string, oid_t>> expected;
        std::mt19937 rng(11);
        for (int step = 0; step < 4000; step++) {
            uint32_t length = rng() % 60;
            std::string text;
            for (uint32_t i = 0; i < length; i++) text += char('a' + rng() % 26);
            std::string key = cstr(text);
            int action = rng() % 4;
            // Half of the steps ask for an insert. One that finds no room falls through to the
            // replacement branch, so a full page is exercised too.
            if (expected.empty() || (action < 2 && page.hasRoom(inner, uint32_t(key.size())))) {
                if (!page.hasRoom(inner, uint32_t(key.size()))) continue;
                uint32_t r = page.lowerBound(keyOf(key));
                page.insertAt(inner, r, keyOf(key), step);
                // The position comes from the page, not from a search of the model. A replacement
                // can leave keys out of order, as when the first of two empty keys grows to
                // "\x01", and then a search of the model could land elsewhere.
                expected.insert(expected.begin() + r, {text, oid_t(step)});
            } else if (action == 2) {
                uint32_t i = rng() % expected.size();
                page.removeAt(inner, i);
                expected.erase(expected.begin() + i);
            } else {
                // A longer replacement; it may not fit, and then nothing changes.
                uint32_t i = rng() % expected.size();
                // The added bytes of value 1 sort below the letters, so "ab" grown to "ab\x01"
                // still comes before "aba".
                std::string longer = cstr(expected[i].first + std::string(rng() % 40, '\x01'));
                if (page.replaceKey(inner, i, keyOf(longer))) expected[i].first = textOf(keyOf(longer));
            }
            ASSERT_EQ(page.checkLayout(inner), "") << "step " << step;
            ASSERT_EQ(page.count(), expected.size());
        }
        for (uint32_t i = 0; i < expected.size(); i++) {
            EXPECT_EQ(textOf(page.key(i)), expected[i].first);
            EXPECT_EQ(page.oidAt(i), expected[i].second);
        }
        if (inner) {
            EXPECT_EQ(page.oidAt(page.count()), 99u);
        }
    }
}

TEST(BTreePage, StringPageIsFullWhenSlotAndKeyNoLongerFit) {
    dbBTreeKeyKind kind(ftString, 8, nullptr);
    PageBuffer buffer;
    dbBTreePage page(buffer.bytes, kind);
    page.clear();
    // 100 keys of 72 bytes + 8-byte slots = 8,000 bytes; 184 are left.
    std::string key = cstr(std::string(71, 'k'));
    for (int i = 0; i < 100; i++) page.insertAt(false, 0, keyOf(key), i);
    EXPECT_TRUE(page.hasRoom(false, 176));   // 8,000 + 8 + 176 = 8,184
    EXPECT_FALSE(page.hasRoom(false, 177));
    EXPECT_FALSE(page.hasRoom(true, 176));   // an inner page also keeps its last child slot
}

// Each length counts the NUL and must be at least 2, as substr(1) needs a character to skip. The
// first letter advances every 26 entries and the rest run through a to z, so the keys ascend:
// entry 25 is "Azz...", entry 26 "Baa...".
dbBTreeSequence stringSequence(const std::vector<uint32_t>& lengths, bool inner) {
    dbBTreeSequence seq;
    for (size_t i = 0; i < lengths.size(); i++) {
        std::string text(lengths[i] - 1, char('a' + i % 26));
        seq.append(keyOf(cstr(std::string(1, char('A' + i / 26)) + text.substr(1))));
        seq.oids.push_back(oid_t(i + 1));
    }
    if (inner) seq.oids.push_back(9999);
    return seq;
}

TEST(BTreeSplit, FixedPagesSplitAtHalfOfM) {
    dbBTreeKeyKind kind(ftInt4, 4, nullptr);
    dbBTreeSequence seq;
    // 1,024 entries are one more than a page of 4-byte keys holds, the state in which a split is
    // due.
    for (uint32_t i = 0; i < 1024; i++) {
        uint8_t k[4];
        dbPutU32(k, i);
        seq.append({k, 4});
        seq.oids.push_back(i);
    }
    EXPECT_EQ(dbBTreeSplitPoint(kind, false, seq), 511u);  // 511 left, 513 stay
    EXPECT_EQ(dbBTreeSplitPoint(kind, true, seq), 510u);   // 510 keys left, 1 up, 512 stay
}

TEST(BTreeSplit, StringPagesSplitWhereTheBytesBalance) {
    // One long key at the front: it alone balances most of the rest.
    std::vector<uint32_t> lengths = {2000};
    for (int i = 0; i < 70; i++) lengths.push_back(80);  // 70 * 88 = 6,160 bytes
    dbBTreeKeyKind kind(ftString, 8, nullptr);
    dbBTreeSequence seq = stringSequence(lengths, false);
    uint32_t b = dbBTreeSplitPoint(kind, false, seq);
    int64_t left = dbBTreeBytes(kind, false, seq, 0, b), right = dbBTreeBytes(kind, false, seq, b, seq.size());
    // A cut falls between entries, so the sides may differ by up to one short entry of 80 + 8
    // bytes. Cutting at 25 gives 2,008 + 24 * 88 = 4,120 bytes against 46 * 88 = 4,048.
    EXPECT_LE(std::llabs(left - right), 88);
    EXPECT_TRUE(dbBTreeFits(kind, false, seq, 0, b));
    EXPECT_TRUE(dbBTreeFits(kind, false, seq, b, seq.size()));
    // Three of the longest keys: every split leaves at least one on each side
    // and, in an inner page, one to move up.
    dbBTreeSequence three = stringSequence({2048, 2048, 2048, 2048}, true);
    // The key at the split point moves up. Of the four keys here, 1 leaves one on the left and two
    // on the right, 2 leaves two and one, while 0 or 3 would leave a side without a key.
    uint32_t s = dbBTreeSplitPoint(kind, true, three);
    EXPECT_GE(s, 1u);
    EXPECT_LE(s, 2u);
}

TEST(BTreeRedistribution, MovesEntriesTowardsTheUnderflowingPage) {
    dbBTreeKeyKind fixed(ftInt4, 4, nullptr);
    dbBTreeSequence seq;
    for (uint32_t i = 0; i < 510 + 900; i++) {
        uint8_t k[4];
        dbPutU32(k, i);
        seq.append({k, 4});
        seq.oids.push_back(i);
    }
    // Leaves of 510 and 900: 900 - 1410 / 2 = 195 move, either way.
    EXPECT_EQ(dbBTreeRedistributionPoint(fixed, false, seq, 510, true), 705u);
    // The count passed is that of the left page, and the result is the new boundary in the joined
    // sequence. Here the right page is the short one, so the boundary falls from 900 by 195; above
    // it rose from 510 by 195.
    EXPECT_EQ(dbBTreeRedistributionPoint(fixed, false, seq, 900, false), 705u);
    EXPECT_FALSE(dbBTreeCanMerge(fixed, false, seq, 510));

    dbBTreeKeyKind strings(ftString, 8, nullptr);
    std::vector<uint32_t> lengths(100, 72);  // 80 bytes per entry
    dbBTreeSequence s = stringSequence(lengths, false);
    // 30 entries (2,400 bytes) beside 70 (5,600): 20 move to balance at 50 / 50.
    EXPECT_EQ(dbBTreeRedistributionPoint(strings, false, s, 30, true), 50u);
    EXPECT_EQ(dbBTreeRedistributionPoint(strings, false, s, 70, false), 50u);
}

TEST(BTreeFoldCase, LowersOnlyAsciiLetters) {
    std::string s = cstr("ABC xyz \xC9");
    // Works in place and runs over the NUL too. The byte 0xC9 lies outside ASCII and must come
    // through unchanged.
    dbBTreeFoldCase(reinterpret_cast<uint8_t*>(s.data()), uint32_t(s.size()));
    EXPECT_EQ(s, cstr("abc xyz \xC9"));
}

}  // namespace
