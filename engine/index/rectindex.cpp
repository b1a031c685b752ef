#include "engine/index/rectindex.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "engine/records/tabledesc.h"
#include "engine/storage/database.h"

// Shape of the algorithms. A step reads what it needs from a pinned page (or
// loads the page into a Node, a copy of its entries) and releases the pin
// before it recurses, so no pin is held across a recursion that writes. A
// change goes through copy-on-write (rowForWrite) and only when something
// changed: the few words of an appended entry or a grown box, or the whole
// page stored from a Node. Searches hold the pins of the current path while
// they walk below them.
//
// Areas are measured in 128-bit integers: a side of a rectangle spans up to
// 2^32 - 1, so an area needs 64 bits unsigned and the differences of areas
// one more. Measured in 32 bits they would wrap for large rectangles and make
// the choices of insert and split arbitrary.
//
// Removal: the record's entry is removed from its leaf; on the way back up a
// child left with fewer than minEntries is taken out of its parent and linked
// into the reinsertion list (through the word at reinsertLinkOffset, with its
// level kept alongside), others get their exact box. The pages of the list are
// then emptied from the highest level down, each entry inserted again at the
// level it came from, and freed. Finally an inner root with one entry gives way
// to its child.

namespace {

using namespace dbRectIndexLayout;
using Area = __int128;

struct Entry {
    dbRectangle r;
    oid_t oid;
};

// Low x, low y, high x, high y.
constexpr int lx = 0, ly = 1, hx = 2, hy = 3;

Area areaOf(const dbRectangle& r) {
    return Area(int64_t(r.boundary[hx]) - r.boundary[lx]) * Area(int64_t(r.boundary[hy]) - r.boundary[ly]);
}

dbRectangle boxOf(const dbRectangle& a, const dbRectangle& b) {
    return {{std::min(a.boundary[lx], b.boundary[lx]), std::min(a.boundary[ly], b.boundary[ly]),
             std::max(a.boundary[hx], b.boundary[hx]), std::max(a.boundary[hy], b.boundary[hy])}};
}

// Area of the bounding box of a and b; the hot step of choice and split, so
// written without helper calls.
Area unionArea(const dbRectangle& a, const dbRectangle& b) {
    const int32_t *p = a.boundary, *q = b.boundary;
    const int64_t w = int64_t(p[hx] > q[hx] ? p[hx] : q[hx]) - (p[lx] < q[lx] ? p[lx] : q[lx]);
    const int64_t h = int64_t(p[hy] > q[hy] ? p[hy] : q[hy]) - (p[ly] < q[ly] ? p[ly] : q[ly]);
    return Area(w) * h;
}

// a contains b: in both axes a's low is not above b's low and a's high not below b's high.
bool contains(const dbRectangle& a, const dbRectangle& b) {
    return a.boundary[lx] <= b.boundary[lx] && a.boundary[ly] <= b.boundary[ly] && b.boundary[hx] <= a.boundary[hx] &&
           b.boundary[hy] <= a.boundary[hy];
}

bool overlaps(const dbRectangle& a, const dbRectangle& b) {
    return a.boundary[lx] <= b.boundary[hx] && b.boundary[lx] <= a.boundary[hx] && a.boundary[ly] <= b.boundary[hy] &&
           b.boundary[ly] <= a.boundary[hy];
}

dbRectangle getRect(const uint8_t* p) {
    dbRectangle r;
    for (int i = 0; i < 4; i++) r.boundary[i] = int32_t(dbGetU32(p + 4 * i));
    return r;
}

void putRect(uint8_t* p, const dbRectangle& r) {
    for (int i = 0; i < 4; i++) dbPutU32(p + 4 * i, uint32_t(r.boundary[i]));
}

Entry getEntry(const uint8_t* page, uint32_t i) {
    const uint8_t* at = page + entriesOffset + i * entrySize;
    return {getRect(at), dbGetU32(at + oidInEntry)};
}

void putEntry(uint8_t* page, uint32_t i, const Entry& e) {
    uint8_t* at = page + entriesOffset + i * entrySize;
    putRect(at, e.r);
    dbPutU32(at + oidInEntry, e.oid);
}

struct Node {
    std::vector<Entry> e;

    dbRectangle box() const {
        if (e.empty()) return {};
        dbRectangle b = e[0].r;
        for (const Entry& x : e) b = boxOf(b, x.r);
        return b;
    }
};

struct Tree {
    Tree(dbDatabase& d, oid_t h) : db(d), header(h) {
        dbReadView view;
        db.rowForRead(header, view);
        const uint8_t* p = view.get();
        if (p == nullptr || view.size() < dbRectIndexHeader::size) damaged();
        height = dbGetU32(p + dbRectIndexHeader::heightOffset);
        root = dbGetU32(p + dbRectIndexHeader::rootOffset);
        // 409-way pages: 16 levels already exceed every oid there can be.
        if ((root == 0) != (height == 0) || height > 16) damaged();
    }

    [[noreturn]] void damaged() { db.reportDamage("Rectangle index header " + std::to_string(header) + " is damaged"); }
    [[noreturn]] void damagedPage(oid_t page) {
        db.reportDamage("Page " + std::to_string(page) + " of rectangle index " + std::to_string(header) + " is damaged");
    }

    void saveHeader() {
        dbWriteView view;
        uint8_t* p = db.rowForWrite(header, view);
        dbPutU32(p + dbRectIndexHeader::heightOffset, height);
        dbPutU32(p + dbRectIndexHeader::rootOffset, root);
    }

    uint32_t pageCount(oid_t page, const uint8_t* p) {
        uint32_t n = dbGetU32(p + countOffset);
        if (n > maxEntries) damagedPage(page);
        return n;
    }

    void load(oid_t page, Node& node) {
        dbPagePin pin(&db.pool(), db.pagePosition(page, "Rectangle index page"), false);
        const uint8_t* p = pin.page();
        uint32_t n = pageCount(page, p);
        node.e.resize(n);
        for (uint32_t i = 0; i < n; i++) node.e[i] = getEntry(p, i);
    }

    void store(oid_t page, const Node& node) {
        dbWriteView view;
        uint8_t* p = db.rowForWrite(page, view);
        uint32_t n = uint32_t(node.e.size());
        dbPutU32(p + countOffset, n);
        for (uint32_t i = 0; i < n; i++) putEntry(p, i, node.e[i]);
        // The unused rest is kept zero, so that a page shows only what it holds.
        std::memset(p + entriesOffset + n * entrySize, 0, dbPageSize - entriesOffset - n * entrySize);
    }

    oid_t newPage(const Node& node) {
        oid_t page = db.newPageObject();
        store(page, node);
        return page;
    }

    dbDatabase& db;
    oid_t header;
    uint32_t height = 0;
    oid_t root = 0;
};

dbRectangle recordRect(dbDatabase& db, oid_t record, uint32_t fieldOffset) {
    dbReadView view;
    db.rowForRead(record, view);
    if (view.get() == nullptr || fieldOffset < dbRecordHeader::size ||
        uint64_t(fieldOffset) + rectangleSize > view.size())
        db.reportDamage("Record " + std::to_string(record) + " is damaged: its rectangle lies outside it");
    return getRect(view.get() + fieldOffset);
}

// --- Insert ------------------------------------------------------------------------

// The child an entry goes to: the first with the smallest value below 1000000
// of (area of its box taken together with r) - (area of r); the first entry
// when no value is below that.
size_t chooseChild(Tree& t, oid_t page, const uint8_t* p, uint32_t n, const dbRectangle& r) {
    if (n == 0) t.damagedPage(page);  // an inner page always has entries
    size_t chosen = 0;
    Area least = 1000000;
    const Area own = areaOf(r);
    for (uint32_t i = 0; i < n; i++) {
        Area v = unionArea(getRect(p + entriesOffset + i * entrySize), r) - own;
        if (v < least) {
            least = v;
            chosen = i;
        }
    }
    return chosen;
}

// What an insertion below a page reports back to the parent.
struct Grown {
    bool split = false;
    Entry newPage{};       // box and oid of the page split off
    dbRectangle oldBox{};  // box of the page that split, after the split
};

// Splits the full page (maxEntries entries in node) receiving e. Candidate 0
// is e, candidate k the page's entry k - 1.
void split(Tree& t, oid_t page, Node& node, const Entry& e, Grown& g) {
    const size_t candidates = node.e.size() + 1;
    auto cand = [&](size_t k) -> const Entry& { return k == 0 ? e : node.e[k - 1]; };
    std::vector<Area> areas(candidates);
    for (size_t k = 0; k < candidates; k++) areas[k] = areaOf(cand(k).r);

    // Seeds: the pair that wastes most area when put together; the first such
    // pair in candidate order wins ties. (The pair search starts from the first
    // pair's value, so identical large rectangles, which waste a negative
    // amount beyond any fixed floor, still give seeds.)
    size_t s1 = 0, s2 = 1;
    Area best = 0;
    bool have = false;
    std::vector<dbRectangle> rects(candidates);
    for (size_t k = 0; k < candidates; k++) rects[k] = cand(k).r;
    for (size_t i = 0; i < candidates; i++)
        for (size_t j = i + 1; j < candidates; j++) {
            Area v = unionArea(rects[i], rects[j]) - areas[i] - areas[j];
            if (!have || v > best) {
                best = v;
                s1 = i;
                s2 = j;
                have = true;
            }
        }

    // The old page's array: when the first seed is a page entry, the new entry
    // takes its slot. The second seed (always a page entry) stays there.
    const Entry first = cand(s1);
    std::vector<Entry> a = node.e;
    if (s1 > 0) a[s1 - 1] = e;
    const size_t second = s2 - 1;

    enum : uint8_t { unassigned, toOld, toNew };
    std::vector<uint8_t> where(a.size(), unassigned);
    where[second] = toOld;
    std::vector<Entry> newEntries{first};
    dbRectangle newBox = first.r, oldBox = a[second].r;
    size_t newCount = 1, oldCount = 1, left = a.size() - 1;

    // Growth of each group's box by each entry; recomputed only when that box changes.
    std::vector<Area> growNew(a.size()), growOld(a.size());
    auto measure = [&](std::vector<Area>& grow, const dbRectangle& box) {
        const Area base = areaOf(box);
        for (size_t k = 0; k < a.size(); k++)
            if (where[k] == unassigned) grow[k] = unionArea(box, a[k].r) - base;
    };
    measure(growNew, newBox);
    measure(growOld, oldBox);

    auto assign = [&](size_t k, bool toNewPage) {
        where[k] = toNewPage ? toNew : toOld;
        left--;
        dbRectangle& box = toNewPage ? newBox : oldBox;
        const dbRectangle grown = boxOf(box, a[k].r);
        if (toNewPage) {
            newEntries.push_back(a[k]);
            newCount++;
        } else {
            oldCount++;
        }
        if (!(grown == box)) {
            box = grown;
            measure(toNewPage ? growNew : growOld, box);
        }
    };

    while (newCount < splitLimit && oldCount < splitLimit && left > 0) {
        size_t pick = 0;
        Area pickD = 0, pickAbs = -1;
        for (size_t k = 0; k < a.size(); k++) {
            if (where[k] != unassigned) continue;
            Area d = growNew[k] - growOld[k];
            Area abs = d < 0 ? -d : d;
            if (abs > pickAbs) {
                pick = k;
                pickD = d;
                pickAbs = abs;
            }
        }
        assign(pick, pickD < 0);
    }
    for (size_t k = 0; k < a.size() && left > 0; k++)
        if (where[k] == unassigned) assign(k, newCount < oldCount);

    Node oldNode, newNode;
    newNode.e = std::move(newEntries);
    for (size_t k = 0; k < a.size(); k++)
        if (where[k] == toOld) oldNode.e.push_back(a[k]);

    oid_t created = t.newPage(newNode);
    t.store(page, oldNode);
    g.split = true;
    g.newPage = {newBox, created};
    g.oldBox = oldBox;
}

// Appends e to the page held in node, or splits the page when it is full.
Grown addToPage(Tree& t, oid_t page, Node& node, const Entry& e) {
    Grown g;
    if (node.e.size() < maxEntries) {
        node.e.push_back(e);
        t.store(page, node);
        return g;
    }
    split(t, page, node, e, g);
    return g;
}

// Puts e into a page of level target in the subtree of page (at level). The
// common steps touch only the words they change: a page with room gets e
// appended, a parent whose child did not split gets that child's box.
Grown insertBelow(Tree& t, oid_t page, uint32_t level, uint32_t target, const Entry& e) {
    if (level == target) {
        uint32_t n;
        {
            dbPagePin pin(&t.db.pool(), t.db.pagePosition(page, "Rectangle index page"), false);
            n = t.pageCount(page, pin.page());
        }
        if (n < maxEntries) {
            dbWriteView view;
            uint8_t* p = t.db.rowForWrite(page, view);
            putEntry(p, n, e);
            dbPutU32(p + countOffset, n + 1);
            return Grown{};
        }
        Node node;
        t.load(page, node);
        return addToPage(t, page, node, e);
    }
    size_t i;
    Entry chosen;
    {
        dbPagePin pin(&t.db.pool(), t.db.pagePosition(page, "Rectangle index page"), false);
        const uint8_t* p = pin.page();
        i = chooseChild(t, page, p, t.pageCount(page, p), e.r);
        chosen = getEntry(p, uint32_t(i));
    }
    Grown below = insertBelow(t, chosen.oid, level - 1, target, e);
    if (!below.split) {
        dbRectangle b = boxOf(chosen.r, e.r);
        if (!(b == chosen.r)) {
            dbWriteView view;
            putRect(t.db.rowForWrite(page, view) + entriesOffset + uint32_t(i) * entrySize, b);
        }
        return Grown{};
    }
    Node node;
    t.load(page, node);
    node.e[i].r = below.oldBox;
    return addToPage(t, page, node, below.newPage);
}

// Inserts e at level target (1: a record into a leaf). REQUIRES: target <= height,
// or target 1 into an empty index.
void insertEntry(Tree& t, const Entry& e, uint32_t target) {
    if (t.height == 0) {
        Node node;
        node.e.push_back(e);
        t.root = t.newPage(node);
        t.height = 1;
        t.saveHeader();
        return;
    }
    Grown g = insertBelow(t, t.root, t.height, target, e);
    if (!g.split) return;
    Node node;
    node.e.push_back({g.oldBox, t.root});
    node.e.push_back(g.newPage);
    t.root = t.newPage(node);
    t.height++;
    t.saveHeader();
}

// --- Remove --------------------------------------------------------------------------

// Pages taken out of the tree during one removal, most recent (highest) first.
struct Reinsertion {
    oid_t head = 0;
    std::vector<std::pair<oid_t, uint32_t>> pages;  // (page, level) in the order taken out

    void take(Tree& t, oid_t page, uint32_t level) {
        dbWriteView view;
        uint8_t* p = t.db.rowForWrite(page, view);
        dbPutU32(p + reinsertLinkOffset, head);
        head = page;
        pages.emplace_back(page, level);
    }
};

struct Remaining {
    size_t n = 0;
    dbRectangle box{};
};

// Removes the record's entry from the subtree of page; false when not found.
bool removeBelow(Tree& t, oid_t page, uint32_t level, oid_t record, const dbRectangle& r, Reinsertion& list,
                 Remaining& left) {
    Node node;
    t.load(page, node);
    if (level == 1) {
        auto it = std::find_if(node.e.begin(), node.e.end(), [record](const Entry& x) { return x.oid == record; });
        if (it == node.e.end()) return false;
        node.e.erase(it);
        t.store(page, node);
        left = {node.e.size(), node.box()};
        return true;
    }
    for (size_t i = 0; i < node.e.size(); i++) {
        if (!contains(node.e[i].r, r)) continue;
        Remaining child;
        if (!removeBelow(t, node.e[i].oid, level - 1, record, r, list, child)) continue;
        if (child.n < minEntries) {
            list.take(t, node.e[i].oid, level - 1);
            node.e.erase(node.e.begin() + i);
            t.store(page, node);
        } else if (!(child.box == node.e[i].r)) {
            node.e[i].r = child.box;
            t.store(page, node);
        }
        left = {node.e.size(), node.box()};
        return true;
    }
    return false;
}

bool removeEntry(Tree& t, oid_t record, const dbRectangle& r) {
    if (t.height == 0) return false;
    Reinsertion list;
    Remaining left;
    if (!removeBelow(t, t.root, t.height, record, r, list, left)) return false;
    const uint32_t heightBefore = t.height;
    const oid_t rootBefore = t.root;

    for (oid_t page = list.head; page != 0;) {
        if (list.pages.empty() || list.pages.back().first != page) t.damagedPage(page);
        const uint32_t level = list.pages.back().second;
        list.pages.pop_back();
        Node node;
        oid_t next;
        {
            dbPagePin pin(&t.db.pool(), t.db.pagePosition(page, "Rectangle index page"), false);
            next = dbGetU32(pin.page() + reinsertLinkOffset);
        }
        t.load(page, node);
        for (const Entry& e : node.e) insertEntry(t, e, level);
        t.db.releasePageObject(page);
        page = next;
    }

    // An inner root left with one entry gives way to its child.
    while (t.height > 1) {
        Node node;
        t.load(t.root, node);
        if (node.e.size() != 1) break;
        t.db.releasePageObject(t.root);
        t.root = node.e[0].oid;
        t.height--;
    }
    if (t.height != heightBefore || t.root != rootBefore) t.saveHeader();
    return true;
}

// --- Find ------------------------------------------------------------------------------

struct Walk {
    Tree& t;
    dbIndexSearch& s;
    uint32_t kind;
    dbRectangle q;

    // Whether the subtree under box can hold a qualifying entry. Equality and
    // containment of the query need a box containing it; that also holds for a
    // query whose low exceeds its high, which no box overlaps.
    bool mayHold(const dbRectangle& box) const {
        switch (kind) {
            case rkEqual:
            case rkContainsStrictly:
            case rkContains:
                return contains(box, q);
            case rkOverlaps:
            case rkInsideStrictly:
            case rkInside:
                return overlaps(box, q);
            default:
                return false;
        }
    }

    // False when the whole search ends.
    bool walk(oid_t page, uint32_t level) {
        dbPagePin pin(&t.db.pool(), t.db.pagePosition(page, "Rectangle index page"), false);
        s.pagesVisited++;
        const uint8_t* p = pin.page();
        uint32_t n = t.pageCount(page, p);
        for (uint32_t i = 0; i < n; i++) {
            const uint8_t* at = p + entriesOffset + i * entrySize;
            dbRectangle r = getRect(at);
            oid_t x = dbGetU32(at + oidInEntry);
            if (level > 1) {
                if (mayHold(r) && !walk(x, level - 1)) return false;
            } else if (dbRectQualifies(kind, r, q)) {
                if (s.condition != nullptr && !s.condition->test(x)) continue;
                if (!s.cursor->add(x)) return false;
            }
        }
        return true;
    }
};

void freeSubtree(Tree& t, oid_t page, uint32_t level) {
    if (level > 1) {
        Node node;
        t.load(page, node);
        for (const Entry& e : node.e) freeSubtree(t, e.oid, level - 1);
    }
    t.db.releasePageObject(page);
}

// --- Check -------------------------------------------------------------------------------

struct Checker {
    Tree& t;
    uint32_t fieldOffset;
    dbRectIndexStats stats;
    std::set<oid_t> pages;
    std::set<oid_t> records;

    static std::string fail(oid_t page, const std::string& what) { return "page " + std::to_string(page) + ": " + what; }

    std::string record(oid_t page, const Entry& e) {
        if (e.oid < dbFirstUserOid || e.oid >= t.db.workingRoot().oidLimit())
            return fail(page, "entry names oid " + std::to_string(e.oid) + ", which is no record");
        uint32_t entry = t.db.getEntry(e.oid);
        if (entry & (oiFree | oiPageObject)) return fail(page, "record " + std::to_string(e.oid) + " does not exist");
        if (!records.insert(e.oid).second) return fail(page, "record " + std::to_string(e.oid) + " is indexed twice");
        dbReadView view;
        t.db.rowForRead(e.oid, view);
        if (uint64_t(fieldOffset) + rectangleSize > view.size())
            return fail(page, "record " + std::to_string(e.oid) + " is too short for the field");
        if (!(getRect(view.get() + fieldOffset) == e.r))
            return fail(page, "record " + std::to_string(e.oid) + " holds another rectangle than its entry");
        return "";
    }

    // box: the box the parent holds for this page (null for the root).
    std::string walk(oid_t page, uint32_t level, const dbRectangle* box) {
        if (!pages.insert(page).second) return fail(page, "reached twice");
        if (page >= t.db.workingRoot().oidLimit()) return fail(page, "is no object");
        uint32_t entry = t.db.getEntry(page);
        if ((entry & oiFree) || !(entry & oiPageObject)) return fail(page, "is not a live page object");
        Node node;
        {
            dbPagePin pin(&t.db.pool(), entry & ~uint32_t(oiFlagsMask), false);
            uint32_t n = dbGetU32(pin.page() + countOffset);
            if (n > maxEntries) return fail(page, "holds " + std::to_string(n) + " entries");
        }
        t.load(page, node);
        const size_t n = node.e.size();
        stats.pages++;
        if (box == nullptr) {
            if (level > 1 && n < 2) return fail(page, "inner root with " + std::to_string(n) + " entries");
        } else {
            if (n < minEntries) return fail(page, "holds " + std::to_string(n) + " entries, fewer than 204");
            if (!(node.box() == *box)) return fail(page, "its parent's box is not the bounding box of its entries");
        }
        if (level == 1) {
            stats.leafPages++;
            stats.entries += n;
            for (const Entry& e : node.e) {
                std::string r = record(page, e);
                if (!r.empty()) return r;
            }
            return "";
        }
        for (const Entry& e : node.e) {
            std::string r = walk(e.oid, level - 1, &e.r);
            if (!r.empty()) return r;
        }
        return "";
    }
};

}  // namespace

bool dbRectQualifies(uint32_t kind, const dbRectangle& entry, const dbRectangle& query) {
    switch (kind) {
        case rkEqual:
            return entry == query;
        case rkOverlaps:
            return overlaps(entry, query);
        case rkContainsStrictly:
            return contains(entry, query) && !(entry == query);
        case rkContains:
            return contains(entry, query);
        case rkInsideStrictly:
            return contains(query, entry) && !(entry == query);
        case rkInside:
            return contains(query, entry);
        default:
            return false;
    }
}

oid_t dbRectIndex::create(dbDatabase& db) {
    dbChangeScope scope(db);
    oid_t index = db.newOid();
    uint32_t position = db.allocateSpace(dbRectIndexHeader::size);
    db.setEntry(index, position | oiModified);
    dbWriteView view;
    uint8_t* p = view.set(&db.pool(), index, position, dbRectIndexHeader::size);
    std::memset(p, 0, dbRectIndexHeader::size);
    dbPutU32(p + dbRecordHeader::sizeOffset, dbRectIndexHeader::size);
    return index;
}

void dbRectIndex::insert(dbDatabase& db, oid_t index, oid_t record, uint32_t fieldOffset) {
    insert(db, index, record, recordRect(db, record, fieldOffset));
}

void dbRectIndex::insert(dbDatabase& db, oid_t index, oid_t record, const dbRectangle& rectangle) {
    Tree t(db, index);
    dbChangeScope scope(db);
    insertEntry(t, {rectangle, record}, 1);
}

bool dbRectIndex::remove(dbDatabase& db, oid_t index, oid_t record, uint32_t fieldOffset) {
    Tree t(db, index);
    if (t.height == 0) return false;
    return remove(db, index, record, recordRect(db, record, fieldOffset));
}

bool dbRectIndex::remove(dbDatabase& db, oid_t index, oid_t record, const dbRectangle& rectangle) {
    Tree t(db, index);
    if (t.height == 0) return false;
    dbChangeScope scope(db);
    return removeEntry(t, record, rectangle);
}

bool dbRectIndex::find(dbDatabase& db, oid_t index, dbIndexSearch& search) {
    if (search.cursor == nullptr || search.low == nullptr) return true;  // nothing to hand over, nothing to match
    Tree t(db, index);
    if (t.height == 0) return true;
    Walk w{t, search, search.lowInclusive, getRect(static_cast<const uint8_t*>(search.low))};
    return w.walk(t.root, t.height);
}

void dbRectIndex::purge(dbDatabase& db, oid_t index) {
    Tree t(db, index);
    dbChangeScope scope(db);
    if (t.height != 0) freeSubtree(t, t.root, t.height);
    t.height = 0;
    t.root = 0;
    t.saveHeader();
}

void dbRectIndex::drop(dbDatabase& db, oid_t index) {
    purge(db, index);
    dbChangeScope scope(db);
    db.freeObjectSpace(db.getEntry(index), dbRectIndexHeader::size);
    db.releaseOid(index);
}

uint32_t dbRectIndex::height(dbDatabase& db, oid_t index) { return Tree(db, index).height; }

oid_t dbRectIndex::root(dbDatabase& db, oid_t index) { return Tree(db, index).root; }

std::string dbRectIndex::check(dbDatabase& db, oid_t index, uint32_t fieldOffset, dbRectIndexStats* stats) {
    Tree t(db, index);
    Checker c{t, fieldOffset, {}, {}, {}};
    c.stats.height = t.height;
    std::string r;
    if (t.height != 0) r = c.walk(t.root, t.height, nullptr);
    if (stats != nullptr) *stats = c.stats;
    return r;
}
