#include "engine/index/btree.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <vector>

#include "engine/records/tabledesc.h"
#include "engine/storage/database.h"
#include "engine/storage/objectreader.h"

// Shape of the algorithms. Insert and remove descend recursively from the root;
// each level pins its page only to search it, releases it, recurses, and takes
// the page for writing (copy-on-write) only when the level below reports a split
// or an underflow. Searches hold the pages of the current path pinned for
// reading while they walk below them.
//
// Splits: a full page is loaded into a dbBTreeSequence with the new entry at its
// place, a new page becomes the left sibling with the lower part, and the old
// page keeps the upper part; the separator moves up. Removal: a page that
// underflows is merged with a sibling when both fit in one page, otherwise
// entries are redistributed between them and the parent's separator replaced.
// A string separator that no longer fits splits the parent, which can propagate
// to the root like an insertion.

namespace {

using namespace dbBTreeLayout;

// A key or a tree the operation cannot take (damage is reportDamage, errFile).
[[noreturn]] void refuse(dbDatabase& db, const std::string& message) {
    db.reportError(errArithmetic, message.c_str(), 0);
    throw dbException(errArithmetic, message);  // reportError does not return for this code
}

struct Header {
    oid_t root = 0;
    uint32_t height = 0;
    uint32_t type = 0;
    uint32_t keySize = 0;
    bool foldCase = false;
};

Header readHeader(dbDatabase& db, oid_t tree) {
    dbReadView view;
    db.rowForRead(tree, view);
    const uint8_t* p = view.get();
    if (p == nullptr || view.size() < dbBTreeHeader::size)
        db.reportDamage("B-tree header " + std::to_string(tree) + " is damaged");
    Header h;
    h.root = dbGetU32(p + dbBTreeHeader::rootOffset);
    h.height = dbGetU32(p + dbBTreeHeader::heightOffset);
    h.type = dbGetU32(p + dbBTreeHeader::typeOffset);
    h.keySize = dbGetU32(p + dbBTreeHeader::keySizeOffset);
    h.foldCase = p[dbBTreeHeader::foldCaseOffset] != 0;
    if (!dbBTreeKeyKind::isSupported(h.type, h.keySize) || (h.root == 0) != (h.height == 0) || h.height > 64)
        db.reportDamage("B-tree header " + std::to_string(tree) + " is damaged");
    return h;
}

// One tree being worked on: its header as read at the start of the operation.
struct Tree {
    Tree(dbDatabase& d, oid_t t, dbKeyCompare compare)
        : db(d), header(t), h(readHeader(d, t)), kind(h.type, h.keySize, compare) {}

    void saveHeader() {
        dbWriteView view;
        uint8_t* p = db.rowForWrite(header, view);
        dbPutU32(p + dbBTreeHeader::rootOffset, h.root);
        dbPutU32(p + dbBTreeHeader::heightOffset, h.height);
    }
    int compare(dbBTreeKey a, dbBTreeKey b) const { return kind.compare(a.data, a.length, b.data, b.length); }

    dbDatabase& db;
    oid_t header;
    Header h;
    dbBTreeKeyKind kind;
};

[[noreturn]] void damagedPage(Tree& t, oid_t oid) {
    t.db.reportDamage("B-tree page " + std::to_string(oid) + " of index " + std::to_string(t.header) + " is damaged");
}

// A page pinned for reading. Unless told otherwise it is checked to be safe to
// search (counts in range), so a damaged file cannot lead reads off the page.
class ReadPage {
public:
    ReadPage(Tree& t, oid_t oid, bool validate = true)
        : pin_(&t.db.pool(), t.db.pagePosition(oid, "B-tree page"), false), page(pin_.page(), t.kind) {
        if (validate && !page.isSane(false)) damagedPage(t, oid);
    }

private:
    dbPagePin pin_;

public:
    dbBTreePage page;
};

// A page made writable through the transaction's copy-on-write. An existing
// page is checked first (every slot of a string page, since changes move key
// bytes) when it comes from the committed state; a string page already created
// or copied in this transaction was checked then and has only been changed here
// since (a fixed-key page costs nothing to check). A fresh one is the caller's
// to initialise.
enum class Fresh { no, yes };
class WritePage {
public:
    WritePage(Tree& t, oid_t oid, Fresh fresh = Fresh::no)
        : checked_(fresh == Fresh::yes || (t.kind.isString() && (t.db.getEntry(oid) & oiModified) != 0)),
          page(t.db.rowForWrite(oid, view_), t.kind) {
        if (!checked_ && !page.isSane(true)) damagedPage(t, oid);
    }

private:
    bool checked_;
    dbWriteView view_;

public:
    dbBTreePage page;
};

void setEntryKey(dbBTreeEntry& e, dbBTreeKey key, oid_t oid) {
    std::memcpy(e.key, key.data, key.length);
    e.keyLength = key.length;
    e.oid = oid;
}

// Equal keys are kept in descending oid order, so that one entry among many
// equal keys is found by its (key, oid) pair in logarithmic time. Trees written
// otherwise stay valid: a search by the pair that misses falls back to walking
// the whole run of equal keys.

// Whether the last entry of the subtree at pageOid (level 1: a leaf) comes at or
// after (key, record) in that order. An empty subtree does not.
bool lastEntryReaches(Tree& t, oid_t pageOid, uint32_t level, dbBTreeKey key, oid_t record) {
    for (;;) {
        ReadPage p(t, pageOid);
        const uint32_t n = p.page.count();
        if (level == 1) {
            if (n == 0) return false;
            const int c = t.compare(p.page.key(n - 1), key);
            return c > 0 || (c == 0 && p.page.oidAt(n - 1) <= record);
        }
        pageOid = p.page.oidAt(n);
        level--;
    }
}

// The child of an inner page where (key, record) belongs. Children r..u can hold
// key (separators r..u-1 equal it); the first of r..u-1 whose last entry reaches
// the pair is the one, else u. Probes read the last leaf of log2(u - r) children.
uint32_t childFor(Tree& t, oid_t pageOid, uint32_t level, dbBTreeKey key, oid_t record) {
    uint32_t lo, hi;
    oid_t first;
    {
        ReadPage p(t, pageOid);
        lo = p.page.lowerBound(key);
        hi = p.page.upperBound(key);
        if (lo == hi) return lo;
        first = p.page.oidAt(lo);
    }
    // A record newer than every equal one (the usual insertion) goes first: one probe.
    if (lastEntryReaches(t, first, level - 1, key, record)) return lo;
    lo++;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        oid_t child;
        {
            ReadPage p(t, pageOid);
            child = p.page.oidAt(mid);
        }
        if (lastEntryReaches(t, child, level - 1, key, record)) hi = mid;
        else lo = mid + 1;
    }
    return lo;
}

// Position of (key, record) in a leaf: the first entry at or after the pair.
uint32_t leafPositionFor(const dbBTreePage& page, dbBTreeKey key, oid_t record) {
    uint32_t lo = page.lowerBound(key), hi = page.upperBound(key);
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (page.oidAt(mid) <= record) hi = mid;
        else lo = mid + 1;
    }
    return lo;
}

// Stores an overfull sequence into a new left page and the old page; up gets the
// separator and the new page.
void splitInto(Tree& t, WritePage& old, bool inner, const dbBTreeSequence& seq, dbBTreeEntry& up) {
    uint32_t b = dbBTreeSplitPoint(t.kind, inner, seq);
    // The key size limits make both halves fit; never store a page that does not.
    if (!dbBTreeFits(t.kind, inner, seq, 0, b) || !dbBTreeFits(t.kind, inner, seq, inner ? b + 1 : b, seq.size()))
        t.db.reportDamage("B-tree page of index " + std::to_string(t.header) + " cannot be split");
    oid_t left = t.db.newPageObject();
    {
        WritePage lp(t, left, Fresh::yes);
        lp.page.store(inner, seq, 0, b);
    }
    setEntryKey(up, seq.key(inner ? b : b - 1), left);
    old.page.store(inner, seq, inner ? b + 1 : b, seq.size());
}

// Inserts e at position r of the page; true when the page split (up filled).
bool insertIntoPage(Tree& t, oid_t pageOid, bool inner, uint32_t r, const dbBTreeEntry& e, dbBTreeEntry& up) {
    WritePage p(t, pageOid);
    if (p.page.hasRoom(inner, e.keyLength)) {
        p.page.insertAt(inner, r, e.keyView(), e.oid);
        return false;
    }
    dbBTreeSequence seq;
    p.page.load(inner, seq);
    seq.insert(r, e.keyView());
    seq.oids.insert(seq.oids.begin() + r, e.oid);
    splitInto(t, p, inner, seq, up);
    return true;
}

// Inserts e below pageOid; true when the page split (up filled). Unless ordered,
// each level takes the first child that can hold the key, which is where the
// pair belongs unless it sorts after the end of the leaf reached while separators
// equal to the key were passed (the run of equal keys goes on to the right):
// then retry is set and nothing has changed. Ordered, children are chosen by the
// (key, oid) order, at the price of probing children.
bool insertBelow(Tree& t, oid_t pageOid, uint32_t level, const dbBTreeEntry& e, dbBTreeEntry& up, bool ordered,
                 bool passedEqual, bool& retry) {
    uint32_t r;
    if (level == 1) {
        {
            ReadPage p(t, pageOid);
            r = leafPositionFor(p.page, e.keyView(), e.oid);
            if (!ordered && passedEqual && r == p.page.count()) {
                retry = true;
                return false;
            }
        }
        return insertIntoPage(t, pageOid, false, r, e, up);
    }
    bool equal = false;
    oid_t child;
    if (ordered) r = childFor(t, pageOid, level, e.keyView(), e.oid);
    {
        ReadPage p(t, pageOid);
        if (!ordered) {
            r = p.page.lowerBound(e.keyView());
            equal = r < p.page.count() && t.compare(p.page.key(r), e.keyView()) == 0;
        }
        child = p.page.oidAt(r);
    }
    dbBTreeEntry childUp;
    if (!insertBelow(t, child, level - 1, e, childUp, ordered, passedEqual || equal, retry)) return false;
    return insertIntoPage(t, pageOid, true, r, childUp, up);
}

// A new root over a split: the new left page as child 0, the old root as child 1.
void growRoot(Tree& t, const dbBTreeEntry& up) {
    dbBTreeSequence seq;
    seq.append(up.keyView());
    seq.oids = {up.oid, t.h.root};
    oid_t root = t.db.newPageObject();
    {
        WritePage p(t, root, Fresh::yes);
        p.page.store(true, seq, 0, 1);
    }
    t.h.root = root;
    t.h.height++;
}

void insertEntry(Tree& t, const dbBTreeEntry& e) {
    if (t.h.root == 0) {
        oid_t root = t.db.newPageObject();
        {
            WritePage p(t, root, Fresh::yes);
            p.page.clear();
            p.page.insertAt(false, 0, e.keyView(), e.oid);
        }
        t.h.root = root;
        t.h.height = 1;
        t.saveHeader();
        return;
    }
    dbBTreeEntry up;
    bool retry = false;
    bool split = insertBelow(t, t.h.root, t.h.height, e, up, false, false, retry);
    if (retry) split = insertBelow(t, t.h.root, t.h.height, e, up, true, false, retry);
    if (split) {
        growRoot(t, up);
        t.saveHeader();
    }
}

enum class Removed { notFound, done, split };

// Child i of the parent underflows: merge it with a sibling or move entries
// between them.
Removed rebalance(Tree& t, oid_t parentOid, uint32_t level, uint32_t i, dbBTreeEntry& up) {
    const bool childInner = level - 1 > 1;
    WritePage parent(t, parentOid);
    uint32_t n = parent.page.count();
    if (n == 0) return Removed::done;  // a lone child has no sibling; the root collapse handles it
    uint32_t j = i < n ? i + 1 : i - 1;
    uint32_t left = std::min(i, j), right = std::max(i, j);
    oid_t leftOid = parent.page.oidAt(left), rightOid = parent.page.oidAt(right);

    dbBTreeSequence seq;
    {
        ReadPage l(t, leftOid);
        l.page.load(childInner, seq);
    }
    uint32_t leftKeys = seq.size();
    if (childInner) seq.append(parent.page.key(left));  // the separator comes down between the halves
    {
        ReadPage r(t, rightOid);
        r.page.load(childInner, seq);
    }

    if (dbBTreeCanMerge(t.kind, childInner, seq, leftKeys)) {
        // The sibling's entries join the underflowing page; the sibling is freed
        // and the parent loses the separator and the pointer to it.
        oid_t survivor = i == left ? leftOid : rightOid;
        oid_t freed = i == left ? rightOid : leftOid;
        {
            WritePage s(t, survivor);
            s.page.store(childInner, seq, 0, seq.size());
        }
        t.db.releasePageObject(freed);
        if (freed == rightOid) parent.page.setOidAt(right, leftOid);
        parent.page.removeAt(true, left);
        return Removed::done;
    }

    uint32_t b = dbBTreeRedistributionPoint(t.kind, childInner, seq, leftKeys, i == left);
    if (b == leftKeys) return Removed::done;
    {
        WritePage l(t, leftOid);
        l.page.store(childInner, seq, 0, b);
    }
    {
        WritePage r(t, rightOid);
        r.page.store(childInner, seq, childInner ? b + 1 : b, seq.size());
    }
    dbBTreeKey separator = seq.key(childInner ? b : b - 1);
    if (parent.page.replaceKey(true, left, separator)) return Removed::done;
    // A longer string separator that no longer fits: the parent splits.
    dbBTreeSequence pseq;
    parent.page.load(true, pseq);
    pseq.replace(left, separator);
    splitInto(t, parent, true, pseq, up);
    return Removed::split;
}

Removed removeBelow(Tree& t, oid_t pageOid, uint32_t level, const dbBTreeEntry& e, dbBTreeEntry& up) {
    if (level == 1) {
        uint32_t at = 0;
        bool found = false;
        {
            ReadPage p(t, pageOid);
            uint32_t n = p.page.count();
            at = leafPositionFor(p.page, e.keyView(), e.oid);
            found = at < n && p.page.oidAt(at) == e.oid && t.compare(p.page.key(at), e.keyView()) == 0;
            for (uint32_t i = p.page.lowerBound(e.keyView()); !found && i < n; i++) {
                if (t.compare(p.page.key(i), e.keyView()) != 0) break;
                if (p.page.oidAt(i) == e.oid) {
                    at = i;
                    found = true;
                    break;
                }
            }
        }
        if (!found) return Removed::notFound;
        WritePage p(t, pageOid);
        p.page.removeAt(false, at);
        return Removed::done;
    }
    uint32_t r, n;
    {
        ReadPage p(t, pageOid);
        r = p.page.lowerBound(e.keyView());
        n = p.page.count();
    }
    // The child the ordered search names first; when the entry is not there (equal
    // keys stored in another order), every child that can hold the key in turn.
    const uint32_t guess = childFor(t, pageOid, level, e.keyView(), e.oid);
    for (uint32_t k = r; k <= n + 1; k++) {
        const uint32_t i = k == r ? guess : k - 1;
        if (k != r && i == guess) continue;
        oid_t child;
        bool more;
        {
            ReadPage p(t, pageOid);
            child = p.page.oidAt(i);
            // Child i + 1 starts at separator i, so equal keys can continue there.
            more = i < n && t.compare(p.page.key(i), e.keyView()) == 0;
        }
        dbBTreeEntry childUp;
        Removed res = removeBelow(t, child, level - 1, e, childUp);
        if (res == Removed::notFound) {
            if (k == r || more) continue;
            return Removed::notFound;
        }
        if (res == Removed::split) return insertIntoPage(t, pageOid, true, i, childUp, up) ? Removed::split : Removed::done;
        bool under;
        {
            ReadPage c(t, child);
            under = c.page.underflows(level - 1 > 1);
        }
        if (!under) return Removed::done;
        return rebalance(t, pageOid, level, i, up);
    }
    return Removed::notFound;
}

bool removeEntry(Tree& t, const dbBTreeEntry& e) {
    if (t.h.root == 0) return false;
    dbBTreeEntry up;
    Removed res = removeBelow(t, t.h.root, t.h.height, e, up);
    if (res == Removed::notFound) return false;
    bool changed = false;
    if (res == Removed::split) {
        growRoot(t, up);
        changed = true;
    }
    // A root inner page left without keys gives way to its only child.
    while (t.h.height > 1) {
        oid_t child;
        {
            ReadPage p(t, t.h.root);
            if (p.page.count() != 0) break;
            child = p.page.oidAt(0);
        }
        t.db.releasePageObject(t.h.root);
        t.h.root = child;
        t.h.height--;
        changed = true;
    }
    if (changed) t.saveHeader();
    return true;
}

// --- Walks -------------------------------------------------------------------------

struct Walk {
    Walk(Tree& tree, dbIndexSearch& search) : t(tree), s(search) {}
    Tree& t;
    dbIndexSearch& s;
    bool hasLow = false, hasHigh = false;
    dbBTreeKey low, high;

    // Hands one entry over; false when the walk ends.
    bool visit(dbBTreeKey key, oid_t record) {
        if (s.condition != nullptr && !s.condition->test(record)) return true;
        return s.keys != nullptr ? s.keys->add(key.data, key.length, record) : s.cursor->add(record);
    }
    bool belowHigh(dbBTreeKey k) const {  // k not beyond the high bound
        if (!hasHigh) return true;
        int c = t.compare(k, high);
        return c < 0 || (c == 0 && s.highInclusive);
    }
    bool aboveLow(dbBTreeKey k) const {  // k not beyond the low bound
        if (!hasLow) return true;
        int c = t.compare(k, low);
        return c > 0 || (c == 0 && s.lowInclusive);
    }
};

// Both return false when the whole search ends.
bool walkAscending(Walk& w, oid_t pageOid, uint32_t level) {
    ReadPage p(w.t, pageOid);
    w.s.pagesVisited++;
    const dbBTreePage& page = p.page;
    uint32_t n = page.count();
    uint32_t start = !w.hasLow ? 0 : (w.s.lowInclusive ? page.lowerBound(w.low) : page.upperBound(w.low));
    if (level > 1) {
        for (uint32_t i = start; i <= n; i++) {
            // Child i holds keys from separator i - 1 up: past the high bound, done.
            if (i > start && w.hasHigh && w.t.compare(page.key(i - 1), w.high) > 0) return false;
            if (!walkAscending(w, page.oidAt(i), level - 1)) return false;
        }
        return true;
    }
    for (uint32_t i = start; i < n; i++) {
        const dbBTreeKey key = page.key(i);
        if (!w.belowHigh(key)) return false;
        if (!w.visit(key, page.oidAt(i))) return false;
    }
    return true;
}

bool walkDescending(Walk& w, oid_t pageOid, uint32_t level) {
    ReadPage p(w.t, pageOid);
    w.s.pagesVisited++;
    const dbBTreePage& page = p.page;
    uint32_t n = page.count();
    // In a leaf, one past the last key not beyond high; in an inner page, the last
    // child that can hold such a key.
    uint32_t end = !w.hasHigh ? n : (w.s.highInclusive ? page.upperBound(w.high) : page.lowerBound(w.high));
    if (level > 1) {
        for (uint32_t i = end + 1; i-- > 0;) {
            // Child i holds keys up to separator i: below the low bound, done.
            if (i < end && !w.aboveLow(page.key(i))) return false;
            if (!walkDescending(w, page.oidAt(i), level - 1)) return false;
        }
        return true;
    }
    for (uint32_t i = end; i-- > 0;) {
        const dbBTreeKey key = page.key(i);
        if (!w.aboveLow(key)) return false;
        if (!w.visit(key, page.oidAt(i))) return false;
    }
    return true;
}

void runWalk(Tree& t, dbIndexSearch& s) {
    if (t.h.root == 0 || (s.cursor == nullptr && s.keys == nullptr)) return;
    Walk w(t, s);
    std::string lowBuffer, highBuffer;
    auto bound = [&](const void* b, std::string& buffer, dbBTreeKey& key) {
        if (!t.kind.isString()) {
            key = {static_cast<const uint8_t*>(b), t.kind.keySize()};
            return;
        }
        const char* text = static_cast<const char*>(b);
        buffer.assign(text, std::strlen(text) + 1);
        if (t.h.foldCase) dbBTreeFoldCase(reinterpret_cast<uint8_t*>(buffer.data()), uint32_t(buffer.size()));
        key = {reinterpret_cast<const uint8_t*>(buffer.data()), uint32_t(buffer.size())};
    };
    if (s.low != nullptr) {
        w.hasLow = true;
        bound(s.low, lowBuffer, w.low);
    }
    if (s.high != nullptr) {
        w.hasHigh = true;
        bound(s.high, highBuffer, w.high);
    }
    if (s.ascending)
        walkAscending(w, t.h.root, t.h.height);
    else
        walkDescending(w, t.h.root, t.h.height);
}

void freeSubtree(Tree& t, oid_t pageOid, uint32_t level) {
    if (level > 1) {
        std::vector<oid_t> children;
        {
            ReadPage p(t, pageOid);
            uint32_t n = p.page.count();
            for (uint32_t i = 0; i <= n; i++) children.push_back(p.page.oidAt(i));
        }
        for (oid_t c : children) freeSubtree(t, c, level - 1);
    }
    t.db.releasePageObject(pageOid);
}

void prepareEntry(Tree& t, dbBTreeEntry& e) {
    if (!t.kind.isString()) {
        e.keyLength = t.kind.keySize();
        return;
    }
    if (e.keyLength == 0 || e.keyLength > dbBTreeMaxStringKey)
        refuse(t.db, "Key of " + std::to_string(e.keyLength) + " bytes does not fit in an index page (at most " +
                         std::to_string(dbBTreeMaxStringKey - 1) + " characters)");
    // The key ends at its first NUL.
    const void* nul = std::memchr(e.key, 0, e.keyLength);
    if (nul == nullptr) refuse(t.db, "String key without its terminating NUL");
    e.keyLength = uint32_t(static_cast<const uint8_t*>(nul) - e.key) + 1;
    if (t.h.foldCase) dbBTreeFoldCase(e.key, e.keyLength);
}

// The entry of record from its stored bytes p (size bytes, header included).
void entryOfBytes(Tree& t, oid_t record, const uint8_t* p, uint64_t size, uint32_t keyOffset, dbBTreeEntry& e) {
    e.oid = record;
    if (!t.kind.isString()) {
        uint32_t k = t.kind.keySize();
        if (uint64_t(keyOffset) + k > size)
            t.db.reportDamage("Record " + std::to_string(record) + " is damaged: its key lies outside it");
        std::memcpy(e.key, p + keyOffset, k);
        e.keyLength = k;
        return;
    }
    if (uint64_t(keyOffset) + 8 > size)
        t.db.reportDamage("Record " + std::to_string(record) + " is damaged: its key lies outside it");
    uint32_t length = dbGetU32(p + keyOffset);
    uint32_t offset = dbGetU32(p + keyOffset + 4);
    if (offset > size || length == 0)
        t.db.reportDamage("Record " + std::to_string(record) + " is damaged: its key lies outside it");
    uint64_t available = std::min<uint64_t>(length, size - offset);
    const uint8_t* text = p + offset;
    const void* nul = std::memchr(text, 0, available);
    uint64_t chars = nul != nullptr ? uint64_t(static_cast<const uint8_t*>(nul) - text) : available;
    if (chars + 1 > dbBTreeMaxStringKey)
        refuse(t.db, "Key of " + std::to_string(chars + 1) + " bytes does not fit in an index page (at most " +
                         std::to_string(dbBTreeMaxStringKey - 1) + " characters)");
    std::memcpy(e.key, text, chars);
    e.key[chars] = 0;
    e.keyLength = uint32_t(chars + 1);
    if (t.h.foldCase) dbBTreeFoldCase(e.key, e.keyLength);
}

void recordEntry(Tree& t, oid_t record, uint32_t keyOffset, dbBTreeEntry& e) {
    dbReadView view;
    t.db.rowForRead(record, view);
    entryOfBytes(t, record, view.get(), view.size(), keyOffset, e);
}

// --- Check ---------------------------------------------------------------------------

struct Checker {
    explicit Checker(Tree& tree) : t(tree) {}
    Tree& t;
    dbBTreeStats stats;
    std::set<oid_t> seen;
    uint32_t longestKey = 0;
    std::vector<std::pair<oid_t, uint32_t>> stringFill;  // non-root string pages and their fill

    std::string fail(oid_t page, const std::string& what) { return "page " + std::to_string(page) + ": " + what; }

    std::string walk(oid_t pageOid, uint32_t level, const dbBTreeKey* lo, const dbBTreeKey* hi, bool isRoot) {
        if (!seen.insert(pageOid).second) return fail(pageOid, "reached twice");
        uint32_t entry = t.db.getEntry(pageOid);
        if ((entry & oiFree) || !(entry & oiPageObject)) return fail(pageOid, "is not a live page object");
        ReadPage p(t, pageOid, false);
        const dbBTreePage& page = p.page;
        bool inner = level > 1;
        std::string layout = page.checkLayout(inner);
        if (!layout.empty()) return fail(pageOid, layout);
        uint32_t n = page.count();
        stats.pages++;
        if (!inner) {
            stats.leafPages++;
            stats.entries += n;
        }
        // Fill bounds.
        if (inner && n == 0) return fail(pageOid, "inner page without keys");
        if (!isRoot) {
            if (!t.kind.isString()) {
                uint32_t least = t.kind.maxEntries() / 2;
                uint32_t have = n + (inner ? 1 : 0);
                if (have < least)
                    return fail(pageOid, "holds " + std::to_string(have) + (inner ? " children" : " entries") +
                                             ", fewer than " + std::to_string(least));
            } else {
                if (n == 0) return fail(pageOid, "empty page below the root");
                stringFill.emplace_back(pageOid, page.stringBytes() + slotSize * n + slotSize);
            }
        }
        for (uint32_t i = 0; i < n; i++) {
            dbBTreeKey k = page.key(i);
            longestKey = std::max(longestKey, k.length);
            if (i > 0 && t.compare(page.key(i - 1), k) > 0) return fail(pageOid, "keys out of order at " + std::to_string(i));
            if (lo != nullptr && t.compare(k, *lo) < 0) return fail(pageOid, "key below its separator");
            if (hi != nullptr && t.compare(k, *hi) > 0) return fail(pageOid, "key above its separator");
            if (t.kind.isString() && t.h.foldCase)
                for (uint32_t j = 0; j < k.length; j++)
                    if (std::tolower(k.data[j]) != k.data[j]) return fail(pageOid, "upper-case key in a case-insensitive tree");
        }
        if (!inner) return "";
        for (uint32_t i = 0; i <= n; i++) {
            dbBTreeKey clo, chi;
            if (i > 0) clo = page.key(i - 1);
            if (i < n) chi = page.key(i);
            std::string r = walk(page.oidAt(i), level - 1, i > 0 ? &clo : lo, i < n ? &chi : hi, false);
            if (!r.empty()) return r;
        }
        return "";
    }
};

}  // namespace

// --- Entry -----------------------------------------------------------------------------

bool dbBTreeEntry::setString(const char* text) {
    size_t length = std::strlen(text) + 1;
    if (length > dbBTreeMaxStringKey) return false;
    std::memcpy(key, text, length);
    keyLength = uint32_t(length);
    return true;
}

void dbBTreeEntry::setFixed(const void* data, uint32_t size) {
    std::memcpy(key, data, size);
    keyLength = size;
}

// --- Operations -------------------------------------------------------------------------

oid_t dbBTreeIndex::create(dbDatabase& db, uint32_t type, uint32_t keySize, bool foldCase) {
    if (!dbBTreeKeyKind::isSupported(type, keySize))
        refuse(db, "Field type " + std::to_string(type) + " of size " + std::to_string(keySize) +
                       " cannot have a B-tree index");
    dbChangeScope scope(db);
    oid_t tree = db.newOid();
    uint32_t position = db.allocateSpace(dbBTreeHeader::size);
    db.setEntry(tree, position | oiModified);
    dbWriteView view;
    uint8_t* p = view.set(&db.pool(), tree, position, dbBTreeHeader::size);
    std::memset(p, 0, dbBTreeHeader::size);
    dbPutU32(p + dbRecordHeader::sizeOffset, dbBTreeHeader::size);
    dbPutU32(p + dbBTreeHeader::typeOffset, type);
    dbPutU32(p + dbBTreeHeader::keySizeOffset, keySize);
    p[dbBTreeHeader::foldCaseOffset] = foldCase ? 1 : 0;
    return tree;
}

void dbBTreeIndex::entryOfRecord(dbDatabase& db, oid_t tree, oid_t record, uint32_t keyOffset, dbBTreeEntry& entry) {
    Tree t(db, tree, nullptr);
    recordEntry(t, record, keyOffset, entry);
}

void dbBTreeIndex::entriesOfRecords(dbDatabase& db, oid_t tree, const std::vector<oid_t>& records, uint32_t keyOffset,
                                    const std::function<void(const dbBTreeEntry&)>& add, const dbRecordBytes& read) {
    Tree t(db, tree, nullptr);
    dbObjectReader reader(db);
    dbBTreeEntry entry;
    for (oid_t x : records) {
        uint32_t size = 0;
        const uint8_t* p = read ? read(x, size) : reader.read(x, size);
        entryOfBytes(t, x, p, size, keyOffset, entry);
        add(entry);
    }
}

void dbBTreeIndex::insert(dbDatabase& db, oid_t tree, oid_t record, uint32_t keyOffset, dbKeyCompare keyCompare) {
    Tree t(db, tree, keyCompare);
    dbBTreeEntry e;
    recordEntry(t, record, keyOffset, e);
    dbChangeScope scope(db);
    insertEntry(t, e);
}

void dbBTreeIndex::insert(dbDatabase& db, oid_t tree, dbBTreeEntry& entry, dbKeyCompare keyCompare) {
    Tree t(db, tree, keyCompare);
    prepareEntry(t, entry);
    dbChangeScope scope(db);
    insertEntry(t, entry);
}

bool dbBTreeIndex::remove(dbDatabase& db, oid_t tree, oid_t record, uint32_t keyOffset, dbKeyCompare keyCompare) {
    Tree t(db, tree, keyCompare);
    if (t.h.root == 0) return false;
    dbBTreeEntry e;
    recordEntry(t, record, keyOffset, e);
    dbChangeScope scope(db);
    return removeEntry(t, e);
}

bool dbBTreeIndex::remove(dbDatabase& db, oid_t tree, dbBTreeEntry& entry, dbKeyCompare keyCompare) {
    Tree t(db, tree, keyCompare);
    if (t.h.root == 0) return false;
    prepareEntry(t, entry);
    dbChangeScope scope(db);
    return removeEntry(t, entry);
}

void dbBTreeIndex::find(dbDatabase& db, oid_t tree, dbIndexSearch& search, dbKeyCompare keyCompare) {
    Tree t(db, tree, keyCompare);
    runWalk(t, search);
}

namespace {

void eachEntry(Tree& t, oid_t pageOid, uint32_t level,
               const std::function<void(const uint8_t*, uint32_t, oid_t)>& f) {
    ReadPage p(t, pageOid);
    const dbBTreePage& page = p.page;
    const uint32_t n = page.count();
    if (level > 1) {
        for (uint32_t i = 0; i <= n; i++) eachEntry(t, page.oidAt(i), level - 1, f);
        return;
    }
    for (uint32_t i = 0; i < n; i++) {
        const dbBTreeKey key = page.key(i);
        f(key.data, key.length, page.oidAt(i));
    }
}

}  // namespace

void dbBTreeIndex::forEachEntry(dbDatabase& db, oid_t tree,
                                const std::function<void(const uint8_t* key, uint32_t length, oid_t record)>& f) {
    Tree t(db, tree, nullptr);
    if (t.h.root != 0) eachEntry(t, t.h.root, t.h.height, f);
}

void dbBTreeIndex::traverseAscending(dbDatabase& db, oid_t tree, dbIndexSink& cursor, dbIndexCondition* condition) {
    Tree t(db, tree, nullptr);
    dbIndexSearch s;
    s.cursor = &cursor;
    s.condition = condition;
    runWalk(t, s);
}

void dbBTreeIndex::traverseDescending(dbDatabase& db, oid_t tree, dbIndexSink& cursor, dbIndexCondition* condition) {
    Tree t(db, tree, nullptr);
    dbIndexSearch s;
    s.cursor = &cursor;
    s.condition = condition;
    s.ascending = 0;
    runWalk(t, s);
}

void dbBTreeIndex::purge(dbDatabase& db, oid_t tree) {
    Tree t(db, tree, nullptr);
    dbChangeScope scope(db);
    if (t.h.root != 0) freeSubtree(t, t.h.root, t.h.height);
    t.h.root = 0;
    t.h.height = 0;
    t.saveHeader();
}

void dbBTreeIndex::drop(dbDatabase& db, oid_t tree) {
    purge(db, tree);
    dbChangeScope scope(db);
    db.freeObjectSpace(db.getEntry(tree), dbBTreeHeader::size);
    db.releaseOid(tree);
}

uint32_t dbBTreeIndex::height(dbDatabase& db, oid_t tree) { return readHeader(db, tree).height; }

oid_t dbBTreeIndex::root(dbDatabase& db, oid_t tree) { return readHeader(db, tree).root; }

std::string dbBTreeIndex::check(dbDatabase& db, oid_t tree, dbKeyCompare keyCompare, dbBTreeStats* stats) {
    Tree t(db, tree, keyCompare);
    Checker c(t);
    c.stats.height = t.h.height;
    std::string r;
    if (t.h.root != 0) r = c.walk(t.h.root, t.h.height, nullptr, nullptr, true);
    if (r.empty()) {
        // String pages can stay below half full by up to the entries that did not
        // move in a split or redistribution; bound that by the longest key.
        int64_t least = int64_t(halfPage) - 2 * int64_t(c.longestKey + slotSize);
        for (auto& [page, fill] : c.stringFill)
            if (int64_t(fill) < least) {
                r = "page " + std::to_string(page) + ": uses " + std::to_string(fill) + " bytes, fewer than " +
                    std::to_string(least);
                break;
            }
    }
    if (stats != nullptr) *stats = c.stats;
    return r;
}
