// Object index and space allocation of dbDatabase.
//
// Invariants (working state, inside a write transaction):
// - Every oid below the working oidLimit is in use, free (oiFree, on the free
//   list) or a bitmap oid not created yet (value oiFree with link 0).
// - An entry with oiModified names an object that exists only in the working
//   state; it may be changed in place. Any other entry names a committed object,
//   which is copied before its first change and freed only at commit.
// - Every quantum of a live object is set in the working bitmap; the committed
//   copies of changed objects stay set until commit frees them.
// - pendingAllocations holds the allocations whose bits are not set yet, so a
//   nested allocation (bitmap copy-on-write) never takes the same space.
//
// Placement (extents_) is policy, never state: which space is in use is told by
// the bitmap alone, so a table's extent may span commits and is simply
// forgotten at rollback, close and a crash; other allocations leave its free
// space alone only while it is current.
#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "engine/storage/database.h"

namespace {

// Free-run lengths for each value of a bitmap byte, where a 0 bit is a free quantum and bit 0 the
// lowest position. findRun reads them to test a whole byte at once. For 0x08 (only bit 3 set),
// lowFreeRun is 3 (bits 0-2), highFreeRun is 4 (bits 4-7), longestFreeRun is 4 and
// longestFreeRunStart is 4. For 0 the first three are 8 and the start is 0.
struct BitTables {
    uint8_t lowFreeRun[256];
    uint8_t highFreeRun[256];
    uint8_t longestFreeRun[256];
    uint8_t longestFreeRunStart[256];
    constexpr BitTables() : lowFreeRun(), highFreeRun(), longestFreeRun(), longestFreeRunStart() {
        for (int b = 0; b < 256; ++b) {
            int low = 0;
            while (low < 8 && !(b & (1 << low))) ++low;
            int high = 0;
            while (high < 8 && !(b & (0x80 >> high))) ++high;
            int best = 0, bestStart = 0, run = 0;
            for (int bit = 0; bit < 8; ++bit) {
                if (b & (1 << bit)) {
                    run = 0;
                } else if (++run > best) {
                    best = run;
                    bestStart = bit - run + 1;
                }
            }
            lowFreeRun[b] = uint8_t(low);
            highFreeRun[b] = uint8_t(high);
            longestFreeRun[b] = uint8_t(best);
            longestFreeRunStart[b] = uint8_t(bestStart);
        }
    }
};
constexpr BitTables bitTables;

// v + m - 1 must not wrap around 32 bits; allocateSpace refuses sizes near the limit before it
// rounds. Example: roundUp(100, 64) = 163 / 64 * 64 = 128.
constexpr uint32_t roundUp(uint32_t v, uint32_t m) { return (v + m - 1) / m * m; }
// An availableSpace_ value above anything findRun can need in one page, so a page marked with it
// is scanned.
constexpr int32_t nothingKnown = 0x7FFFFFFF;

}  // namespace

void dbDatabase::requireOpen() {
    if (!pool_.isOpen()) reportError(errFile, "Database is not open", EBADF);
}

// Called before a change. The read-only test comes before beginTransaction, so a refused change
// starts no write transaction; a thread already in write mode keeps the transaction it has.
void dbDatabase::requireWrite() {
    requireOpen();
    dbThreadState* t = attach();
    if (readOnly_) {
        reportError(errFile, "Can not change a database opened read only", EROFS);
    }
    if (t->mode_ != lmWrite) beginTransaction(lmWrite);
    markModified();
}

// Keeps one bit per page of index entries, in a vector that grows on demand. A stale page is
// levelled before its bit is set, so callers must come here before they write an entry of that
// page.
void dbDatabase::markIndexPageDirty(oid_t oid) {
    const uint32_t page = oid >> dbEntriesPerIndexPageBits;
    if (staleIndexPages_.count != 0 && staleIndexPages_.has(page)) levelIndexPage(page);
    if ((page >> 3) >= dirtyIndexPages_.size()) dirtyIndexPages_.resize((page >> 3) + 1, 0);
    dirtyIndexPages_[page >> 3] |= uint8_t(1u << (page & 7));
}

// A page past the end of the vector was not marked, so it counts as unchanged.
bool dbDatabase::isIndexPageDirty(uint32_t page) const {
    return (page >> 3) < dirtyIndexPages_.size() && ((dirtyIndexPages_[page >> 3] >> (page & 7)) & 1) != 0;
}

// Reads through entryPosition, not straight from indexPos as setEntry does: setEntry has levelled
// the page by then, a reader has not. Entries are 4 bytes in a region that starts on a quantum, so
// none crosses a page border and one pin is enough.
uint32_t dbDatabase::getEntry(oid_t oid) {
    requireOpen();
    dbRootRecord w = workingRoot();
    if (oid >= w.indexCapacity()) reportError(errIndexRange, "Object identifier out of range", oid);
    const uint32_t pos = entryPosition(oid);
    dbPagePin pin(&pool_, pos & ~dbPageMask, false);
    return dbGetU32(pin.page() + (pos & dbPageMask));
}

// Reads the committed index whatever the working state says. There is no range check, so the oid
// has to lie within the committed index.
uint32_t dbDatabase::getCommittedEntry(oid_t oid) {
    dbRootRecord c = committedRoot();
    const uint32_t pos = c.indexPos() + oid * 4;
    dbPagePin pin(&pool_, pos & ~dbPageMask, false);
    return dbGetU32(pin.page() + (pos & dbPageMask));
}

void dbDatabase::setEntry(oid_t oid, uint32_t entry) {
    dbChangeScope scope(*this);
    dbRootRecord w = workingRoot();
    if (oid >= w.indexCapacity()) reportError(errIndexRange, "Object identifier out of range", oid);
    markIndexPageDirty(oid);  // first: a stale page is levelled before it changes
    const uint32_t pos = w.indexPos() + oid * 4;
    dbPagePin pin(&pool_, pos & ~dbPageMask, true);
    dbPutU32(pin.page() + (pos & dbPageMask), entry);
}

// usedSize only rises here; a range that ends below it changes nothing.
void dbDatabase::growFile(uint32_t end) {
    dbRootRecord w = workingRoot();
    if (end > w.usedSize()) w.setUsedSize(end);
}

void dbDatabase::objectDamaged(oid_t oid) {
    throw dbException(errFile, "Object " + std::to_string(oid) + " is damaged: its entry or size leads outside the file");
}

// Opens an object for reading after its entry has been checked against usedSize. A page object
// needs no stored size, while a record's view can still refuse the size it finds; that case ends
// in objectDamaged just like a bad entry.
void dbDatabase::rowForRead(oid_t oid, dbReadView& view) {
    const uint32_t e = getEntry(oid);
    const uint32_t pos = e & ~uint32_t(oiFlagsMask);
    const uint32_t used = workingRoot().usedSize();
    switch (placeOf(e, used)) {
        case dbEntryPlace::page:
            view.setPage(&pool_, pos);
            return;
        case dbEntryPlace::record:
            if (view.set(&pool_, pos, used)) return;
            break;
        case dbEntryPlace::damaged:
            break;
    }
    objectDamaged(oid);
}

// Returns the position only if the entry is that of a page object in use, past the header page,
// page aligned and wholly inside the file. The sum is taken in 64 bits so that a position near 4
// GiB can not wrap and pass. The text in what only names the object in the error.
uint32_t dbDatabase::pagePosition(oid_t oid, const char* what) {
    const dbRootRecord w = workingRoot();
    if (oid != dbNullOid && oid < w.oidLimit()) {
        const uint32_t e = getEntry(oid);
        const uint32_t pos = e & ~uint32_t(oiFlagsMask);
        if ((e & (oiFree | oiPageObject)) == oiPageObject && pos >= dbPageSize && pos % dbPageSize == 0 &&
            uint64_t(pos) + dbPageSize <= w.usedSize()) {
            return pos;
        }
    }
    throw dbException(errFile, std::string(what) + " " + std::to_string(oid) + " is damaged: it is no page of the file");
}

// Gives a writable view of an object whose size stays the same. A committed object is first copied
// to new space, which also points its entry at the copy; one that is already oiModified is changed
// where it is.
uint8_t* dbDatabase::rowForWrite(oid_t oid, dbWriteView& view, oid_t table) {
    dbChangeScope scope(*this);
    uint32_t e = getEntry(oid);
    uint32_t pos = e & ~uint32_t(oiFlagsMask);
    uint32_t size;
    if (e & oiPageObject) {
        size = dbPageSize;
    } else {
        dbPagePin pin(&pool_, pos & ~dbPageMask, false);
        size = dbGetU32(pin.page() + (pos & dbPageMask));
    }
    if (!(e & oiModified)) {
        markIndexPageDirty(oid);
        // The bitmap pages over the old copy get working copies now, but its bits stay set: the
        // committed state still uses that space until commit.
        shadowBitmapRange(pos, size);
        // Passing oid makes the allocation copy the contents and redirect the entry, so the entry
        // is read again below. The object is also its own near object, so the copy goes into the
        // old page if it has room.
        allocateSpace(size, oid, {table, oid});
        e = getEntry(oid);
        pos = e & ~uint32_t(oiFlagsMask);
    }
    return view.set(&pool_, oid, pos, size);
}

// Gives a writable view of a record that may change its size. Only the size and the two links
// after it are carried over when the record moves; the caller has to write the rest.
uint8_t* dbDatabase::rowForWrite(oid_t oid, uint32_t newSize, dbWriteView& view, oid_t table) {
    dbChangeScope scope(*this);
    const uint32_t e = getEntry(oid);
    const uint32_t oldPos = e & ~uint32_t(oiFlagsMask);
    uint32_t oldSize, next, prev;
    {
        dbReadView old;
        old.set(&pool_, oldPos);
        oldSize = dbGetU32(old.get());
        next = dbGetU32(old.get() + 4);
        prev = dbGetU32(old.get() + 8);
    }
    uint32_t pos = oldPos;
    uint32_t size = newSize;
    if (e & oiModified) {
        // Compares whole quanta: growing from 100 to 120 bytes stays in place, as both take 128,
        // while growing from 120 to 130 moves, as that takes 192. The new space is taken before
        // the old is freed, so the two can not overlap.
        if (roundUp(oldSize, dbAllocationQuantum) < roundUp(newSize, dbAllocationQuantum)) {
            pos = allocateSpace(newSize, 0, {table, oid});
            shadowBitmapRange(oldPos, oldSize);
            freeSpace(oldPos, oldSize);
            setEntry(oid, pos | oiModified);
        } else {
            // A record that shrinks keeps its larger size. Its quanta are still set in the bitmap,
            // and the stored size is what tells later how many to free.
            size = std::max(oldSize, newSize);
        }
    } else {
        markIndexPageDirty(oid);
        shadowBitmapRange(oldPos, oldSize);
        // The old copy is committed, so it is left as it is and its bits stay set.
        pos = allocateSpace(newSize, 0, {table, oid});
        setEntry(oid, pos | oiModified);
    }
    uint8_t* p = view.set(&pool_, oid, pos, size);
    dbPutU32(p, size);
    dbPutU32(p + 4, next);
    dbPutU32(p + 8, prev);
    return p;
}

// Changes an object where it lies, without a copy even if it is committed, and notes its oid in
// inPlaceOids_. The returned object takes over the pin, so the pointer holds as long as the caller
// keeps it.
dbInPlaceObject dbDatabase::modifyInPlace(oid_t oid) {
    dbChangeScope scope(*this);
    const uint32_t pos = getPosition(oid);
    bool listed;
    {
        std::lock_guard<std::mutex> guard(headerMutex_);
        // 12 bytes are the record header: the size and the two links.
        listed = dbFileHeader(diskHeader_).dirtyMark() == 1 && dbCommitList::meets(diskHeader_, pos, 12);
    }
    if (listed) sayDirtyOnDisk(true);  // the disk's last commit lists this record as it is
    inPlaceOids_.push_back(oid);
    dbPagePin pin(&pool_, pos & ~dbPageMask, true);
    uint8_t* object = pin.page() + (pos & dbPageMask);
    return dbInPlaceObject(std::move(pin), object);
}

// Takes the head of the free list, or else the next oid past the limit, doubling the index when it
// is full. The entry of the returned oid is not set here: a reused one still reads as free until
// the caller calls setEntry.
oid_t dbDatabase::newOid() {
    dbChangeScope scope(*this);
    dbRootRecord w = workingRoot();
    const oid_t head = w.freeOidHead();
    if (head != 0) {
        // A free entry holds the next free oid above its three flag bits: releasing an oid while
        // 40 is the head stores 40 << 3 = 320 plus oiFree, and 320 >> 3 gives 40 back.
        w.setFreeOidHead(getEntry(head) >> 3);
        markIndexPageDirty(head);
        return head;
    }
    if (workingOidLimit_ + 1 > w.indexCapacity()) {
        const uint32_t capacity = w.indexCapacity();
        if (capacity >= (1u << 28)) reportError(errOutOfMemory, "Not enough memory", int64_t(capacity) * 8);
        levelStaleIndexPages();  // the copy below moves the working copy's own pages
        const uint32_t oldPos = w.indexPos();
        // Twice the entries at 4 bytes each is capacity * 8 bytes. Only entries below the oid
        // limit are copied; those above it mean nothing until their oid is handed out.
        const uint32_t newPos = allocateSpace(capacity * 8);
        pool_.copy(newPos, oldPos, workingOidLimit_ * 4);
        w = workingRoot();
        w.setIndexPos(newPos);
        w.setIndexCapacity(capacity * 2);
        // Freed at once, and only after the root points to the new index, because setBits and
        // freeSpace themselves read and write entries.
        freeSpace(oldPos, capacity * 4);
    }
    const oid_t x = workingOidLimit_;
    // workingOidLimit_ and the limit in the working root hold the same number and have to change
    // together.
    workingOidLimit_ = x + 1;
    workingRoot().setOidLimit(x + 1);
    return x;
}

// Puts the oid at the head of the free list. This overwrites the entry and with it the object's
// position, so the space has to be released first.
void dbDatabase::releaseOid(oid_t oid) {
    dbChangeScope scope(*this);
    dbRootRecord w = workingRoot();
    setEntry(oid, (w.freeOidHead() << 3) | oiFree);
    w.setFreeOidHead(oid);
}

// The new page's contents are not cleared; the caller has to fill it.
oid_t dbDatabase::newPageObject() {
    dbChangeScope scope(*this);
    const oid_t x = newOid();
    setEntry(x, allocateSpace(dbPageSize) | oiPageObject | oiModified);
    return x;
}

void dbDatabase::releasePageObject(oid_t oid) {
    dbChangeScope scope(*this);
    freeObjectSpace(getEntry(oid), dbPageSize);
    releaseOid(oid);
}

// Space that only the working state knows is freed at once. Space of a committed object keeps its
// bits until commit, and only the bitmap pages over it are made writable.
void dbDatabase::freeObjectSpace(uint32_t entry, uint32_t size) {
    dbChangeScope scope(*this);
    const uint32_t pos = entry & ~uint32_t(oiFlagsMask);
    if (entry & oiModified) freeSpace(pos, size);
    else shadowBitmapRange(pos, size);
}

// Copy-on-write for a bitmap page. The allocation may itself have to write bitmap pages and so
// come back here. This ends because claimSpace redirects the entry to the copy before it sets
// bits: if the copy's own bits belong in this very page, they go into the copy.
uint8_t* dbDatabase::writeBitmapPage(oid_t oid, dbWriteView& view) {
    uint32_t e = getEntry(oid);
    if (!(e & oiModified)) {
        markIndexPageDirty(oid);
        allocateSpace(dbPageSize, oid);
        shadowBitmapRange(e & ~uint32_t(oiFlagsMask), dbPageSize);
        e = getEntry(oid);
    }
    return view.set(&pool_, 0, e & ~uint32_t(oiFlagsMask), dbPageSize);
}

// Makes working copies of the bitmap pages that cover a range, without changing a bit of that
// range. One bitmap page covers 4 MiB, so a range across such a border needs two. The old place of
// each copied page is a committed object too and gets the same treatment; each step turns one more
// page oiModified, so the recursion ends.
void dbDatabase::shadowBitmapRange(uint32_t position, uint32_t size) {
    dbChangeScope scope(*this);
    // Without this test, size - 1 would wrap for an empty range at position 0.
    if (size == 0) return;
    const oid_t first = dbBitmapOid + (position >> dbBitmapPageBits);
    const oid_t last = dbBitmapOid + uint32_t((uint64_t(position) + size - 1) >> dbBitmapPageBits);
    const oid_t end = workingRoot().bitmapEndOid();
    for (oid_t p = first; p <= last && p < end; ++p) {
        const uint32_t e = getEntry(p);
        if (!(e & oiModified)) {
            markIndexPageDirty(p);
            allocateSpace(dbPageSize, p);
            shadowBitmapRange(e & ~uint32_t(oiFlagsMask), dbPageSize);
        }
    }
}

// Sets count bits from quantum q on, through the working copies of the bitmap pages.
void dbDatabase::setBits(uint32_t q, uint32_t count) {
    while (count > 0) {
        const oid_t p = dbBitmapOid + q / dbQuantaPerBitmapPage;
        uint32_t bit = q % dbQuantaPerBitmapPage;
        const uint32_t n = std::min(count, dbQuantaPerBitmapPage - bit);
        // Noted before writeBitmapPage, so that a search nested in it passes over a page that is
        // about to be full.
        if (bit == 0 && n == dbQuantaPerBitmapPage) availableSpace_[p] = 0;
        dbWriteView view;
        uint8_t* page = writeBitmapPage(p, view);
        uint32_t left = n;
        // Single bits up to a byte border, then whole bytes, then the rest. From bit 5 with 20
        // left: bits 5-7, then 2 bytes for bits 8-23, then bit 24.
        while (left > 0 && (bit & 7)) {
            page[bit >> 3] |= uint8_t(1u << (bit & 7));
            ++bit;
            --left;
        }
        if (left >= 8) {
            std::memset(page + (bit >> 3), 0xFF, left >> 3);
            bit += left & ~7u;
            left &= 7;
        }
        while (left > 0) {
            page[bit >> 3] |= uint8_t(1u << (bit & 7));
            ++bit;
            --left;
        }
        q += n;
        count -= n;
    }
}

// Clears the bits of a range at once, so it is only for space no committed object uses. Partly
// used quanta count as whole, as they did when the space was allocated.
void dbDatabase::freeSpace(uint32_t position, uint32_t size) {
    dbChangeScope scope(*this);
    uint32_t q = position / dbAllocationQuantum;
    uint32_t count = (size + dbAllocationQuantum - 1) / dbAllocationQuantum;
    while (count > 0) {
        const oid_t p = dbBitmapOid + q / dbQuantaPerBitmapPage;
        uint32_t bit = q % dbQuantaPerBitmapPage;
        const uint32_t n = std::min(count, dbQuantaPerBitmapPage - bit);
        dbWriteView view;
        uint8_t* page = writeBitmapPage(p, view);
        // Any bound on the free runs of this page is void now. It is reset after writeBitmapPage,
        // whose nested search could have lowered it again.
        availableSpace_[p] = nothingKnown;
        uint32_t left = n;
        while (left > 0 && (bit & 7)) {
            page[bit >> 3] &= uint8_t(~(1u << (bit & 7)));
            ++bit;
            --left;
        }
        if (left >= 8) {
            std::memset(page + (bit >> 3), 0, left >> 3);
            bit += left & ~7u;
            left &= 7;
        }
        while (left > 0) {
            page[bit >> 3] &= uint8_t(~(1u << (bit & 7)));
            ++bit;
            --left;
        }
        q += n;
        count -= n;
    }
    // Space freed just behind a cursor is found by the next scan.
    const oid_t page = dbBitmapOid + (position >> dbBitmapPageBits);
    const uint32_t offset = (position >> 9) & dbPageMask;
    // Whole aligned pages move the page cursor back, other space the record cursor, and only
    // within the cursor's own bitmap page.
    Cursor& c = ((position & dbPageMask) == 0 && size >= dbPageSize) ? pageCursor_ : recordCursor_;
    if (c.page == page && offset < c.offset) c.offset = offset;
    for (Extent& x : extents_) {
        // Space freed in the used part of an extent is offered to its table again; findFreeIn
        // steps over what is still in use behind it.
        if (position >= x.start && position < x.next) x.next = position;
    }
}

// Ranges are half open, so one that starts where another ends does not overlap it.
bool dbDatabase::overlapsPending(uint32_t position, uint32_t size) const {
    for (const auto& [p, s] : pendingAllocations_) {
        if (position < p + s && p < position + size) return true;
    }
    return false;
}

// Copies the contents to the new place and points the entry at it. The other flags are kept, so a
// page object stays one; the old place is left to the caller.
void dbDatabase::moveObject(oid_t oid, uint32_t position, uint32_t size) {
    const uint32_t e = getEntry(oid);
    pool_.copy(position, e & ~uint32_t(oiFlagsMask), size);
    setEntry(oid, position | (e & oiFlagsMask) | oiModified);
}

// Returns the end of an extent other than own that meets the range, or 0 if none does. An empty
// extent has start and end 0 and matches nothing.
uint32_t dbDatabase::reservedEnd(uint32_t position, uint32_t size, const Extent* own) const {
    for (const Extent& x : extents_) {
        if (&x != own && position < x.end && x.start < position + size) return x.end;
    }
    return 0;
}

// Turns a free run into an allocation. The order matters: the range is pending first, then the
// object moves, then the bits are set. setBits may copy a bitmap page and so allocate again; until
// the bits are set, only the pending entry keeps that allocation off this range.
uint32_t dbDatabase::claimSpace(uint64_t quantum, uint32_t S, oid_t oid) {
    const uint32_t position = uint32_t(quantum * dbAllocationQuantum);
    pendingAllocations_.emplace_back(position, S);
    struct Pop {
        std::vector<std::pair<uint32_t, uint32_t>>& v;
        // Runs on an exception too. Nested allocations have removed their own entries by then, so
        // the last entry is this one.
        ~Pop() { v.pop_back(); }
    } pop{pendingAllocations_};
    growFile(position + S);
    if (oid != 0) moveObject(oid, position, S);
    setBits(uint32_t(quantum), S / dbAllocationQuantum);
    return position;
}

// Returns the position of at least size bytes and, if oid is not 0, moves that object there. It
// tries the table's own placement, then a search of the bitmap, then growth of the file. Size 0
// takes one quantum.
uint32_t dbDatabase::allocateSpace(uint32_t size, oid_t oid, dbPlacement placement) {
    dbChangeScope scope(*this);
    if (size == 0) size = 1;
    if (size > 0xFFFFFFFFu - dbPageSize) reportError(errOutOfMemory, "Not enough memory", size);
    const uint32_t S = roundUp(size, dbAllocationQuantum);
    if (placement.table != 0 && S <= maxPlacedSize) {
        const uint32_t position = allocatePlaced(S, oid, placement);
        // 0 can stand for failure because the header page is there and is marked in use.
        if (position != 0) return position;
    }
    // Multiples of the page size are placed on page borders and searched with a cursor of their
    // own: 8192 bytes are 128 quanta, 16 bytes of bitmap.
    const bool pageMode = (S % dbPageSize) == 0;
    uint32_t endCarry = 0;
    const uint64_t q = findRun(S / dbAllocationQuantum, pageMode, pageMode ? pageCursor_ : recordCursor_, nullptr, endCarry);
    if (q != noRun) return claimSpace(q, S, oid);
    return allocateByGrowth(S, oid, endCarry);
}

// Next-fit search for n free quanta from the cursor on, then over the bitmap pages up to and
// including the one it started in. The carry is the free run that reaches the current byte, across
// page borders too. It changes no bits: the caller claims the result.
uint64_t dbDatabase::findRun(uint32_t n, bool pageMode, Cursor& cursor, const Extent* own, uint32_t& endCarry) {
    const oid_t E = workingRoot().bitmapEndOid();
    if (cursor.page < dbBitmapOid || cursor.page >= E) cursor = Cursor{};
    const oid_t startPage = cursor.page;
    const uint32_t startOffset = pageMode ? roundUp(cursor.offset, 16) : cursor.offset;
    const uint32_t S = n * dbAllocationQuantum;

    endCarry = 0;  // free run at the end of the bitmap, from the pass that reached it
    for (int pass = 0; pass < 2; ++pass) {
        oid_t from, to;  // [from, to)
        if (pass == 0) {
            from = startPage;
            to = E;
        } else {
            if (startPage == dbBitmapOid) break;
            from = dbBitmapOid;
            to = startPage + 1;
        }
        uint32_t carry = 0;
        for (oid_t p = from; p < to; ++p) {
            const uint32_t carryIn = carry;
            const uint32_t need = std::min(n - carry, dbQuantaPerBitmapPage);
            // The value is a bound no free run reaches: after a failed search for 5 it is 5, so
            // searches for 5 or more skip the page and one for 4 scans it. A carry of 2 lowers the
            // need for 5 to 3, so the page is scanned after all.
            if (availableSpace_[p] <= int32_t(need)) {
                carry = 0;
                continue;
            }
            uint32_t i = (pass == 0 && p == startPage) ? startOffset : 0;
            const bool fromStart = (i == 0);
            bool skipped = false;
            uint64_t candidate = noRun;
            uint32_t cursorOffset = 0;
            {
                const uint32_t pagePos = getPosition(p);
                dbPagePin pin(&pool_, pagePos, false);
                const uint8_t* bits = pin.page();
                const uint64_t base = uint64_t(p - dbBitmapOid) * dbQuantaPerBitmapPage;
                while (i < dbPageSize) {
                    const uint8_t b = bits[i];
                    uint64_t q = noRun;
                    uint32_t testedAt = i;
                    if (!pageMode) {
                        // Example with n = 3: byte 0x3F has only bits 6 and 7 free, so the carry
                        // becomes 2. If bit 0 of the next byte is free, 1 + 2 reaches 3 and the
                        // run starts 2 quanta before that byte.
                        if (bitTables.lowFreeRun[b] + carry >= n) {
                            q = base + 8 * uint64_t(i) - carry;
                        } else if (bitTables.longestFreeRun[b] >= n) {
                            q = base + 8 * uint64_t(i) + bitTables.longestFreeRunStart[b];
                        } else {
                            // A wholly free byte lengthens the run; any other byte starts a new
                            // one with its free high bits.
                            carry = bitTables.highFreeRun[b] < 8 ? bitTables.highFreeRun[b] : carry + 8;
                            ++i;
                            continue;
                        }
                    } else {
                        ++i;
                        if (b == 0) {
                            carry += 8;
                            if (carry == n) {
                                q = base + 8 * uint64_t(i) - carry;
                                testedAt = i;
                            } else {
                                continue;
                            }
                        } else {
                            // An aligned page with one quantum in use is no use here, so the scan
                            // goes on at the next page's 16 bytes.
                            i = roundUp(i, 16);
                            carry = 0;
                            continue;
                        }
                    }
                    const uint32_t position = uint32_t(q * dbAllocationQuantum);
                    if (overlapsPending(position, S)) {
                        i += (n + 7) / 8;
                        if (pageMode) i = roundUp(i, 16);
                        carry = 0;
                        skipped = true;
                        continue;
                    }
                    if (const uint32_t blockedTo = reservedEnd(position, S, own)) {
                        // Another table's extent: go on behind it (extents are whole pages).
                        const uint64_t at = blockedTo / dbAllocationQuantum;
                        // From quanta to a byte of this bitmap page: an extent that ends 256
                        // quanta after base continues at byte 32. One that ends beyond this page
                        // skips the rest of it.
                        const uint64_t byte = at <= base ? 0 : std::min<uint64_t>((at - base) / 8, dbPageSize);
                        i = std::max<uint32_t>(i + 1, uint32_t(byte));
                        if (pageMode) i = roundUp(i, 16);
                        carry = 0;
                        skipped = true;
                        continue;
                    }
                    candidate = q;
                    // In record mode this is the byte just tested, so the next search can use what
                    // is left of it; in page mode it is the byte after the run.
                    cursorOffset = testedAt;
                    break;
                }
            }
            if (candidate != noRun) {
                cursor.page = p;
                cursor.offset = cursorOffset;
                return candidate;
            }
            // No run of n quanta starts in this page unless it reaches past its end.
            if (fromStart && !skipped && carry == 0 && carryIn == 0) {
                // Noted only after a scan from the first byte with no run carried in or out and
                // nothing skipped. Pending and reserved space is free in the bitmap, and a bound
                // that ignored it would hide it once the reservation is gone.
                availableSpace_[p] = std::min<int32_t>(availableSpace_[p], int32_t(std::min(n, dbQuantaPerBitmapPage)));
            }
            if (p == E - 1) endCarry = carry;
        }
    }
    return noRun;
}

// The first run of n free quanta in [from, to) (bytes, multiples of the
// quantum) that no pending allocation and no other table's extent overlaps.
uint64_t dbDatabase::findFreeIn(uint32_t from, uint32_t to, uint32_t n, const Extent* own) {
    const oid_t E = workingRoot().bitmapEndOid();
    // Quanta beyond the last bitmap page have no bits to read, so the range is cut there.
    const uint64_t end = std::min<uint64_t>(to / dbAllocationQuantum, uint64_t(E - dbBitmapOid) * dbQuantaPerBitmapPage);
    uint64_t q = from / dbAllocationQuantum;
    uint32_t run = 0;
    while (q < end) {
        const oid_t p = dbBitmapOid + oid_t(q / dbQuantaPerBitmapPage);
        const uint64_t base = uint64_t(p - dbBitmapOid) * dbQuantaPerBitmapPage;
        const uint64_t pageEnd = std::min(end, base + dbQuantaPerBitmapPage);
        dbPagePin pin(&pool_, getPosition(p), false);
        const uint8_t* bits = pin.page();
        while (q < pageEnd) {
            const uint32_t bit = uint32_t(q - base);
            const uint8_t b = bits[bit >> 3];
            if ((bit & 7) == 0 && q + 8 <= pageEnd) {
                if (b == 0xFF) {
                    run = 0;
                    q += 8;
                    continue;
                }
                // Free bytes are taken whole only while they do not complete the run, so that its
                // end is found bit by bit. With n = 10 the first free byte gives 8, and the run is
                // complete after 2 bits of the second.
                if (b == 0 && run + 8 < n) {
                    run += 8;
                    q += 8;
                    continue;
                }
            }
            ++q;
            if ((b >> (bit & 7)) & 1) {
                run = 0;
                continue;
            }
            if (++run < n) continue;
            const uint64_t start = q - n;
            const uint32_t position = uint32_t(start * dbAllocationQuantum);
            if (overlapsPending(position, n * dbAllocationQuantum) ||
                reservedEnd(position, n * dbAllocationQuantum, own) != 0) {
                run = 0;
                continue;
            }
            return start;
        }
    }
    return noRun;
}

// Finds the table's extent, or gives it an empty one, taking over the one unused longest when all
// are taken. The table that loses its extent loses only the reservation, as the bitmap holds what
// is in use. The clock counts these calls, not time.
dbDatabase::Extent& dbDatabase::extentOf(oid_t table) {
    ++extentClock_;
    Extent* slot = nullptr;
    for (Extent& x : extents_) {
        if (x.table == table) {
            x.lastUse = extentClock_;
            return x;
        }
        if (slot == nullptr || x.lastUse < slot->lastUse) slot = &x;
    }
    extents_.reserve(maxExtents);  // callers hold references across later calls
    if (extents_.size() < maxExtents) {
        extents_.emplace_back();
        slot = &extents_.back();
    }
    *slot = Extent{};
    slot->table = table;
    slot->lastUse = extentClock_;
    return *slot;
}

// Gives back the whole pages behind next. With next 50000 and end 65536 the new end is 57344, so
// one page becomes free to others.
void dbDatabase::trimExtent(Extent& x) {
    const uint32_t end = std::min(x.end, roundUp(x.next, dbPageSize));
    if (end >= x.end) return;
    // The page cursor goes back to the pages given back, so they are taken first.
    const oid_t page = dbBitmapOid + (end >> dbBitmapPageBits);
    const uint32_t offset = (end >> 9) & dbPageMask;
    if (page < pageCursor_.page || (page == pageCursor_.page && offset < pageCursor_.offset)) {
        pageCursor_.page = page;
        pageCursor_.offset = offset;
    }
    x.end = end;
}

void dbDatabase::trimExtents() {
    for (Extent& x : extents_) trimExtent(x);
}

// A record of a placed table goes, in this order of preference: into the page
// of its near object (its own page for a copy, the table's last record for an
// append), into the table's current extent, into a new extent of whole free
// pages. When no whole page is free it is left to the general search (0), so
// the file grows only when no free run fits anywhere.
uint32_t dbDatabase::allocatePlaced(uint32_t S, oid_t oid, dbPlacement placement) {
    const uint32_t n = S / dbAllocationQuantum;
    Extent& x = extentOf(placement.table);
    const uint64_t covered = uint64_t(workingRoot().bitmapEndOid() - dbBitmapOid) * dbBytesPerBitmapPage;
    // An extent past the end of the bitmap stems from a state that has been undone, so it is
    // forgotten.
    if (x.end > covered) x.start = x.end = x.next = 0;
    const dbRootRecord w = workingRoot();
    if (placement.near != 0 && placement.near < w.oidLimit()) {
        const uint32_t e = getEntry(placement.near);
        const uint32_t page = e & ~uint32_t(oiFlagsMask) & ~dbPageMask;
        // The near object has to be a record in use beyond the header page. If its page lies in
        // the table's own extent, the search below from x.next serves instead.
        if (!(e & (oiFree | oiPageObject)) && page >= dbPageSize && page < w.usedSize() &&
            !(page >= x.start && page < x.end)) {
            const uint64_t q = findFreeIn(page, page + dbPageSize, n, &x);
            if (q != noRun) return claimSpace(q, S, oid);
        }
    }
    if (x.start < x.end) {
        const uint64_t q = findFreeIn(x.next, x.end, n, &x);
        if (q != noRun) {
            x.next = uint32_t((q + n) * dbAllocationQuantum);
            return claimSpace(q, S, oid);
        }
    }
    // A new extent: the first free whole page the page cursor finds and the free
    // pages after it, up to twice as many as last time (at most maxExtentPages).
    // Runs longer than that stay whole for large objects.
    x.start = x.end = x.next = 0;
    // Extents unused for more than idleAllocations placed allocations return their unused pages
    // first, so the search below can find them.
    for (Extent& other : extents_) {
        if (extentClock_ - other.lastUse > idleAllocations) trimExtent(other);
    }
    // The first extent has 1 page, the next ones 2, 4 and so on, so a small table does not reserve
    // much.
    x.pages = std::min(std::max(1u, 2 * x.pages), maxExtentPages);
    constexpr uint32_t pageQuanta = dbPageSize / dbAllocationQuantum;
    uint32_t unused = 0;
    const uint64_t q = findRun(pageQuanta, true, pageCursor_, &x, unused);
    if (q == noRun) return 0;
    x.start = uint32_t(q * dbAllocationQuantum);
    x.end = x.start + dbPageSize;
    while ((x.end - x.start) / dbPageSize < x.pages && pageIsFree(x.end, &x)) x.end += dbPageSize;
    x.next = x.start + S;
    return claimSpace(q, S, oid);
}

// Tells whether an extent may take in the page at this aligned position. The end of the bitmap is
// tested first, since a page beyond it has no entry to follow.
bool dbDatabase::pageIsFree(uint32_t position, const Extent* own) {
    const oid_t p = dbBitmapOid + (position >> dbBitmapPageBits);
    if (p >= workingRoot().bitmapEndOid() || position > 0xFFFFFFFFu - dbPageSize) return false;
    if (overlapsPending(position, dbPageSize) || reservedEnd(position, dbPageSize, own) != 0) return false;
    dbPagePin pin(&pool_, getPosition(p), false);
    const uint8_t* bits = pin.page() + ((position >> 9) & dbPageMask);
    for (uint32_t i = 0; i < dbPageSize / dbAllocationQuantum / 8; ++i) {
        if (bits[i] != 0) return false;
    }
    return true;
}

// Extends the file by k bitmap pages and the space they cover. The object starts in the C free
// quanta at the end of the old bitmap, goes on into the new range, and the new bitmap pages follow
// it on a page border.
uint32_t dbDatabase::allocateByGrowth(uint32_t S, oid_t oid, uint32_t C) {
    const uint32_t n = S / dbAllocationQuantum;
    const oid_t E = workingRoot().bitmapEndOid();
    if (C > n) C = n;
    if (E >= dbFirstUserOid) reportError(errOutOfMemory, "Not enough memory", S);
    auto pagesFor = [](uint64_t bytes) { return uint32_t((bytes + dbBitmapPageNetSpace - 1) / dbBitmapPageNetSpace); };
    uint32_t k = pagesFor(std::max<uint64_t>(growthQuantum_, S));
    // When the bitmap oids, which end at dbFirstUserOid, do not suffice for the usual growth, only
    // what the object needs is added.
    if (E + k > dbFirstUserOid) k = pagesFor(S);
    if (E + k > dbFirstUserOid) reportError(errOutOfMemory, "Not enough memory", S);
    if (k == 0) k = 1;

    const uint64_t A = uint64_t(E - dbBitmapOid) * dbQuantaPerBitmapPage;
    const uint32_t r = n - C;  // quanta of the object in the new range
    // With n = 200 and C = 40, r is 160 and rounds up to 256, so the bitmap pages start 2 pages
    // after quantum A and the object 40 quanta before it.
    const uint64_t B = (A + roundUp(r, 128)) * dbAllocationQuantum;
    // Positions are 32 bits wide, so the file has to end below 4 GiB.
    if (B + uint64_t(dbPageSize) * k > 0xFFFFFFFFull) reportError(errOutOfMemory, "Not enough memory", S);
    const uint32_t P = uint32_t((A - C) * dbAllocationQuantum);

    pendingAllocations_.emplace_back(P, S);
    struct Pop {
        std::vector<std::pair<uint32_t, uint32_t>>& v;
        ~Pop() { v.pop_back(); }
    } pop{pendingAllocations_};

    growFile(uint32_t(B + uint64_t(dbPageSize) * k));
    // The new bitmap pages lie beyond every allocated byte; they start as zeros
    // whatever an abandoned transaction may have left in the file there.
    {
        // Bits (relative to quantum A) set in the new pages: the object's part
        // [0, r), then the new bitmap pages themselves.
        const uint32_t own = roundUp(r, 128);
        // With r = 160 and k = 1, bits 0-159 and 256-383 are set; 160-255 stay free for later
        // allocations.
        const std::pair<uint32_t, uint32_t> ranges[] = {{0, r}, {own, own + k * 128}};
        for (uint32_t i = 0; i < k; ++i) {
            dbPagePin pin(&pool_, uint32_t(B) + dbPageSize * i, true);
            uint8_t* page = pin.page();
            std::memset(page, 0, dbPageSize);
            const uint32_t lo = i * dbQuantaPerBitmapPage, hi = lo + dbQuantaPerBitmapPage;
            for (const auto& [from, to] : ranges) {
                for (uint32_t bit = std::max(from, lo); bit < std::min(to, hi); ++bit) {
                    page[(bit - lo) >> 3] |= uint8_t(1u << (bit & 7));
                }
            }
        }
    }
    for (uint32_t i = 0; i < k; ++i) {
        setEntry(E + i, (uint32_t(B) + dbPageSize * i) | oiPageObject | oiModified);
        availableSpace_[E + i] = nothingKnown;
    }
    // Raised only after the entries are set, because searches follow the entry of each bitmap page
    // below this limit.
    workingRoot().setBitmapEndOid(E + k);
    Cursor& cursor = (S % dbPageSize == 0) ? pageCursor_ : recordCursor_;
    cursor.page = E + r / dbQuantaPerBitmapPage;
    cursor.offset = 0;
    // The object fills these pages completely, so searches can pass over them.
    for (oid_t p = E; p < cursor.page; ++p) availableSpace_[p] = 0;
    if (oid != 0) moveObject(oid, P, S);
    // Last, because these bits are in old bitmap pages that may have to be copied first. That copy
    // can take its space from the new range, and the pending entry keeps it off this part.
    if (C > 0) setBits(uint32_t(A - C), C);
    return P;
}

// Compares the objects with the bitmap and returns the first fault found, or an empty string.
// Committed copies of changed objects are marked but belong to no entry until commit frees them,
// so the totals agree only when none are waiting.
std::string dbDatabase::checkAllocation() {
    struct Extent {
        uint32_t pos, size;
        oid_t oid;
    };
    std::vector<Extent> extents;
    dbRootRecord w = workingRoot();
    const uint32_t used = w.usedSize();
    extents.push_back({w.indexPos(), 4 * w.indexCapacity(), 0});
    extents.push_back({w.otherIndexPos(), 4 * w.otherIndexCapacity(), 0});
    // The committed index copy lives at otherIndexPos unless the index grew.
    dbRootRecord c = committedRoot();
    if (c.indexPos() != w.otherIndexPos() && c.indexPos() != w.indexPos()) {
        extents.push_back({c.indexPos(), 4 * c.indexCapacity(), 0});
    }
    const uint32_t limit = w.oidLimit();
    for (oid_t x = 1; x < limit; ++x) {
        const uint32_t e = getEntry(x);
        if (e & oiFree) continue;
        if (x >= w.bitmapEndOid() && x < dbFirstUserOid) return "bitmap oid " + std::to_string(x) + " beyond the bitmap is not free";
        const uint32_t pos = e & ~uint32_t(oiFlagsMask);
        uint32_t size = dbPageSize;
        if (!(e & oiPageObject)) {
            dbPagePin pin(&pool_, pos & ~dbPageMask, false);
            size = dbGetU32(pin.page() + (pos & dbPageMask));
        }
        if (size == 0) return "object " + std::to_string(x) + " has size 0";
        extents.push_back({pos, size, x});
    }
    // Sorted by position, so an overlap shows between neighbours.
    std::sort(extents.begin(), extents.end(), [](const Extent& a, const Extent& b) { return a.pos < b.pos; });
    std::vector<uint8_t> bitmap(size_t(w.bitmapEndOid() - dbBitmapOid) * dbPageSize);
    for (oid_t page = dbBitmapOid; page < w.bitmapEndOid(); ++page) {
        dbPagePin pin(&pool_, getPosition(page), false);
        std::memcpy(&bitmap[size_t(page - dbBitmapOid) * dbPageSize], pin.page(), dbPageSize);
    }
    auto isSet = [&](uint32_t q) { return q / 8 < bitmap.size() && ((bitmap[q / 8] >> (q & 7)) & 1); };
    uint64_t usedQuanta = 0;
    for (size_t i = 0; i < extents.size(); ++i) {
        const Extent& x = extents[i];
        const uint32_t quanta = (x.size + dbAllocationQuantum - 1) / dbAllocationQuantum;
        if (uint64_t(x.pos) + x.size > used) return "object " + std::to_string(x.oid) + " lies beyond usedSize";
        if (i > 0) {
            const Extent& p = extents[i - 1];
            const uint64_t prevEnd = uint64_t(p.pos) + (p.size + dbAllocationQuantum - 1) / dbAllocationQuantum * 64;
            if (prevEnd > x.pos) {
                return "objects " + std::to_string(p.oid) + " and " + std::to_string(x.oid) + " overlap";
            }
        }
        for (uint32_t q = x.pos / 64; q < x.pos / 64 + quanta; ++q) {
            if (!isSet(q)) return "object " + std::to_string(x.oid) + " is not marked in the bitmap";
        }
        usedQuanta += quanta;
    }
    uint64_t setBits = 0;
    for (uint8_t b : bitmap) setBits += __builtin_popcount(b);
    // Header page and the space below the first index copy are marked too.
    const uint64_t headerQuanta = dbPageSize / dbAllocationQuantum;
    // Each object's bits were tested above, so a higher count here means quanta that are marked
    // but belong to nothing.
    if (setBits != usedQuanta + headerQuanta) {
        return "bitmap marks " + std::to_string(setBits) + " quanta, objects use " +
               std::to_string(usedQuanta + headerQuanta);
    }
    return "";
}
