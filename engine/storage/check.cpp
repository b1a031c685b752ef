/*
 * Checks a database file as it lies on disk and fills an image through which its objects can be
 * read. dbCheckStorage goes from the header to the committed root, from there to the index
 * entries, then to the extents those entries claim and at the end to the space bitmap; each stage
 * relies on values the earlier one has tested, so their order matters. Problems go into the report
 * and end the run where later stages would have nothing sound to work on. Objects that pass get a
 * kind and a size in the image, and dbStoredImage::read refuses the others.
 */
#include "engine/storage/check.h"

#include <algorithm>
#include <cstring>

namespace {

std::string hex(uint32_t v) {
    char text[16];
    snprintf(text, sizeof text, "0x%x", v);
    return text;
}

std::string oidName(oid_t x) {
    return "oid " + std::to_string(x);
}

// Size of the file in bytes: the largest position that reads, plus one. The
// file interface has no size query; 33 one-byte reads find it.
uint32_t fileSizeOf(dbFile& file) {
    // The search keeps one invariant: a file of low bytes still reads at its last byte, one of
    // high bytes does not. Halving the gap from 2^32 down to 1 takes 32 steps, and mid - 1 stays
    // below 2^32, so the cast loses nothing. An empty file already fails the read at 0.
    uint8_t byte;
    if (file.read(0, &byte, 1) != dbFile::ok) return 0;
    uint64_t low = 1, high = uint64_t(1) << 32;  // low reads as size, high does not
    while (high - low > 1) {
        const uint64_t mid = low + (high - low) / 2;
        if (file.read(uint32_t(mid - 1), &byte, 1) == dbFile::ok)
            low = mid;
        else
            high = mid;
    }
    return uint32_t(std::min<uint64_t>(low, 0xFFFFFFFFu));
}

// Reads as the page cache does: bytes past the end of the file read as zeros,
// since space that was allocated but never written has no bytes in the file.
bool readBytes(dbFile& file, uint32_t fileSize, uint32_t position, void* buffer, size_t size) {
    // Zeroing the whole buffer first is what makes the part past the end read as zeros, since the
    // read below is cut to the bytes the file has. With a file of 1000 bytes, 100 bytes asked at
    // 950 give n = 50 and leave 50 zeros.
    std::memset(buffer, 0, size);
    if (position >= fileSize) return true;
    const size_t n = std::min<uint64_t>(size, uint64_t(fileSize) - position);
    const uint32_t rc = file.read(position, buffer, n);
    return rc == dbFile::ok || rc == dbFile::eof;
}

// Bytes read at a time by dbStoredImage: a run of the file, so that a check
// costs a read per run instead of one per object.
constexpr uint32_t windowBytes = 256 * 1024;

// The root checks that make its index copies readable and its limits coherent.
void checkRoot(const dbRootRecord& r, const std::string& where, dbCheckReport& report) {
    // Held in 64 bits so that the rounding up to whole bitmap pages further down cannot wrap for a
    // used size close to 4 GB.
    const uint64_t used = r.usedSize();
    if (used % dbAllocationQuantum != 0) report.add("used size is not a multiple of 64", where);
    const struct {
        uint32_t pos, capacity;
        const char* name;
    } copies[] = {{r.indexPos(), r.indexCapacity(), "index copy"},
                  {r.otherIndexPos(), r.otherIndexCapacity(), "other index copy"}};
    for (const auto& c : copies) {
        if (c.capacity == 0 || c.capacity % dbEntriesPerIndexPage != 0) {
            report.add(
                std::string(c.name) + " capacity " + std::to_string(c.capacity) + " is not a positive multiple of 2048",
                where);
        }
        if (c.pos == 0 || c.pos % dbPageSize != 0) {
            report.add(std::string(c.name) + " position " + std::to_string(c.pos) + " is not a page after the header",
                       where);
        }
        // An index entry takes 4 bytes. The product and the sum are formed in 64 bits, because a
        // damaged capacity could otherwise wrap round to a small number and pass.
        if (c.pos + uint64_t(c.capacity) * 4 > used)
            report.add(std::string(c.name) + " lies beyond the used size", where);
    }
    if (r.indexCapacity() != r.otherIndexCapacity()) report.add("the two index copies differ in capacity", where);
    // The lower bound lets later code index the entries of the reserved oids without a test of its
    // own, and the upper one keeps the read of the entries inside the index copy.
    if (r.oidLimit() < dbFirstUserOid || r.oidLimit() > r.indexCapacity()) {
        report.add("oid limit " + std::to_string(r.oidLimit()) + " outside 1026 .. index capacity", where);
    }
    // Head 0 stands for an empty free list, which is why it is let through here.
    if (r.freeOidHead() != 0 && (r.freeOidHead() < dbFirstUserOid || r.freeOidHead() >= r.oidLimit())) {
        report.add("free oid head " + std::to_string(r.freeOidHead()) + " is no user oid below the limit", where);
    }
    // The end oid is exclusive: 3 means that oid 2 is the one bitmap page, so at least one page is
    // required. The subtraction in the next test depends on this lower bound having held.
    if (r.bitmapEndOid() <= dbBitmapOid || r.bitmapEndOid() > dbFirstUserOid) {
        report.add("bitmap end oid " + std::to_string(r.bitmapEndOid()) + " outside 3 .. 1026", where);
    } else if ((used + dbBytesPerBitmapPage - 1) / dbBytesPerBitmapPage > r.bitmapEndOid() - dbBitmapOid) {
        report.add("the bitmap pages do not describe the whole used size", where);
    }
}

}  // namespace

// Serves small reads from a cached run and moves the run when the request is not wholly inside it.
// The window changes although the method is const, so threads sharing one image must not read at
// the same time. Callers gain from asking in ascending order of position, since jumping back and
// forth reloads the run.
bool dbStoredImage::readThroughWindow(uint32_t position, void* buffer, size_t size) const {
    const uint64_t end = uint64_t(position) + size;
    // A request over half the window (128 KB) goes straight to the file and leaves the window as
    // it is. Smaller ones still fit after the start is rounded down to a page.
    if (size > windowBytes / 2) return readBytes(*file_, fileSize_, position, buffer, size);
    if (windowLength_ == 0 || position < windowStart_ || end > uint64_t(windowStart_) + windowLength_) {
        const uint32_t start = position / dbPageSize * dbPageSize;
        window_.resize(windowBytes);
        if (!readBytes(*file_, fileSize_, start, window_.data(), windowBytes)) {
            // A fault in the run fails only the objects whose own bytes it holds.
            windowLength_ = 0;
            return readBytes(*file_, fileSize_, position, buffer, size);
        }
        windowStart_ = start;
        // The length is the full window even near the end of the file, because readBytes has
        // filled the rest with zeros. It is set after the read succeeded; a length of 0 marks the
        // buffer as holding nothing usable.
        windowLength_ = windowBytes;
    }
    std::memcpy(buffer, window_.data() + (position - windowStart_), size);
    return true;
}

// Returns false for an oid outside the index, a free oid, an object that failed a check, or one
// whose bytes cannot be read; out has no meaning then. An image that was never filled has an empty
// kind_, so the range test refuses each oid.
bool dbStoredImage::read(oid_t x, std::vector<uint8_t>& out) const {
    if (file_ == nullptr || x >= kind_.size() || kind_[x] == kindNone) return false;
    if (unreadable_[x]) return false;
    out.resize(sizes_[x]);
    // Objects start at multiples of 64, so the low bits of an entry are free to carry flags and
    // must be masked off to get the position.
    return readThroughWindow(entries_[x] & ~uint32_t(oiFlagsMask), out.data(), out.size());
}

// The commit counts as whole when each listed range still hashes to the value stored in the list;
// one mismatch or failed read is enough for false. An empty list gives true.
bool dbCommitListHolds(dbFile& file, const uint8_t* header) {
    const uint32_t n = dbCommitList::count(header);
    // Tested before the loop, since a damaged count would otherwise index past the entries the
    // header can hold.
    if (n > dbCommitList::capacity) return false;
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t length = dbCommitList::length(header, i);
        if (length > 64u << 20) return false;  // no object of a small commit is that large
        // Past the end of the file bytes read as zeros, as the page cache reads them.
        bytes.assign(length, 0);
        const uint32_t rc = file.read(dbCommitList::position(header, i), bytes.data(), length);
        if (rc != dbFile::ok && rc != dbFile::eof) return false;
        dbHasher h;
        h.add(bytes.data(), bytes.size());
        if (h.value() != dbCommitList::hash(header, i)) return false;
    }
    return true;
}

void dbCheckStorage(dbFile& file, dbStoredImage& image, dbCheckReport& report) {
    // Drops what an earlier check left in the image. The image then keeps a plain pointer to file
    // and reads through it later, so file must outlive the use of the image.
    image = dbStoredImage();
    image.file_ = &file;
    const uint32_t fileSize = fileSizeOf(file);
    image.fileSize_ = fileSize;
    if (fileSize < dbPageSize) {
        report.add("file of " + std::to_string(fileSize) + " bytes is shorter than its header page", "header");
        return;
    }
    uint8_t header[dbPageSize];
    if (!readBytes(file, fileSize, 0, header, dbPageSize)) {
        report.add("header page cannot be read", "header");
        return;
    }
    dbFileHeader h(header);
    if (h.initDone() != 1) report.add("initialisation flag is " + std::to_string(h.initDone()) + ", not 1", "header");
    if (h.dirtyMark() > 2) report.add("dirty mark is " + std::to_string(h.dirtyMark()) + ", not 0, 1 or 2", "header");
    if (h.formatMajor() != dbFormatMajor || h.formatMinor() < dbOldestFormatMinor || h.formatMinor() > dbFormatMinor) {
        report.add("format version " + std::to_string(h.formatMajor()) + "." + std::to_string(h.formatMinor()) +
                       " is not 2.78 .. 2.80",
                   "header");
    }
    // Only a file closed with stale pages of its working index copy names
    // them, and only a dirty one the pages of its last commit.
    const bool staleMap = h.dirtyMark() == 2;
    const bool listed = h.dirtyMark() == 1 && dbCommitList::count(header) != 0;
    if (listed && dbCommitList::count(header) > dbCommitList::capacity) {
        report.add("commit list of " + std::to_string(dbCommitList::count(header)) + " pages is longer than " +
                       std::to_string(dbCommitList::capacity),
                   "header");
    }
    // Where the header's meaningful bytes end depends on what follows the fixed fields: a stale
    // map, a commit list or nothing. The cap at 512 keeps a damaged list count from moving the
    // start of the zero check further out.
    const size_t fieldsEnd = staleMap ? dbStaleMap::end
                             : listed ? std::min<size_t>(dbCommitList::end(header), 512)
                                      : dbFileHeader::size;
    // A commit whose pages did not all reach the disk: the state before it is the committed one.
    if (listed && h.currentRoot() <= 1 && !dbCommitListHolds(file, header)) {
        report.notes.push_back("the last commit did not reach the disk whole: the state before it is committed");
        // The switch is made in memory and the file is not written. All later steps take their
        // root from h, so from here on they judge the older state. The condition has admitted just
        // 0 and 1, so 1 - root names the other one.
        h.setCurrentRoot(1 - h.currentRoot());
    }
    for (size_t i = fieldsEnd; i < dbPageSize; ++i) {
        if (header[i] != 0) {
            report.add("byte " + std::to_string(i) + " after the header fields is not zero", "header");
            break;
        }
    }
    // Must come before root(cr) is taken, since there are two roots and the value selects one of
    // them.
    if (h.currentRoot() > 1) {
        report.add("current root is " + std::to_string(h.currentRoot()) + ", not 0 or 1", "header");
        return;
    }
    const uint32_t cr = h.currentRoot();
    image.dirty_ = h.dirtyMark() == 1;
    if (image.dirty_)
        report.notes.push_back("the file was not closed cleanly: its next opening for writing recovers it");
    // Remembers how many problems exist so far, so that the loop below can look at those the root
    // checks add and pass over header faults found earlier.
    const size_t before = report.problems.size();
    const dbRootRecord c = h.root(cr);
    const std::string committedName = "root " + std::to_string(cr) + " (committed)";
    checkRoot(c, committedName, report);
    // The working root of a clean file is the base of the next transaction;
    // the next open rebuilds it in a file closed with stale pages.
    if (h.dirtyMark() == 0) checkRoot(h.root(1 - cr), "root " + std::to_string(1 - cr) + " (working)", report);
    if (h.initDone() != 1 || h.dirtyMark() > 2) return;
    // Only faults of the committed root make its index unreadable.
    for (size_t i = before; i < report.problems.size(); ++i) {
        // Problems are told apart by their where text, so checkRoot has to be given this same
        // string. A fault of the working root carries another name and does not end the check.
        if (report.problems[i].where == committedName) return;
    }
    const uint32_t limit = c.oidLimit();
    const uint32_t used = c.usedSize();
    const uint32_t endOid = c.bitmapEndOid();

    // Safe to size by limit because the root checks passed: limit is at most the index capacity,
    // and the index copy lies within the used size.
    image.entries_.resize(limit);
    if (!readBytes(file, fileSize, c.indexPos(), image.entries_.data(), size_t(limit) * 4)) {
        report.add("committed index copy cannot be read", committedName);
        return;
    }
    for (uint32_t& e : image.entries_) e = dbGetU32(&e);  // stored little-endian
    // A clean file's working index copy starts out equal to the committed one;
    // so do the pages a stale map does not name.
    if (staleMap) {
        std::vector<uint32_t> other(dbEntriesPerIndexPage);
        // The last index page may be partly used. With 2048 entries a page and a limit of 5000,
        // pages 0 to 2 are visited and page 2 compares 5000 - 4096 = 904 entries.
        for (uint32_t page = 0; page * dbEntriesPerIndexPage < limit; ++page) {
            if (dbStaleMap::isStale(header, page)) continue;
            const uint32_t first = page * dbEntriesPerIndexPage;
            const uint32_t n = std::min(dbEntriesPerIndexPage, limit - first);
            // The position comes from the committed root, which has been checked; the working
            // root's own record is not checked in a file closed with stale pages.
            if (!readBytes(file, fileSize, c.otherIndexPos() + first * 4, other.data(), size_t(n) * 4)) {
                report.add("working index copy cannot be read", "root " + std::to_string(1 - cr) + " (working)");
                break;
            }
            const auto differs = [&] {
                for (uint32_t i = 0; i < n; ++i) {
                    if (dbGetU32(&other[i]) != image.entries_[first + i]) return true;
                }
                return false;
            };
            if (differs()) {
                report.add("working index entry differs from the committed one in a page the stale map calls level",
                           "index page " + std::to_string(page));
                break;
            }
        }
    } else if (!image.dirty_) {
        std::vector<uint32_t> other(limit);
        const dbRootRecord w = h.root(1 - cr);
        // The two copies are compared when the limits agree, as both buffers hold limit entries;
        // unequal limits are reported instead.
        if (w.oidLimit() == limit && readBytes(file, fileSize, w.indexPos(), other.data(), size_t(limit) * 4)) {
            for (uint32_t x = 0; x < limit; ++x) {
                if (dbGetU32(&other[x]) != image.entries_[x]) {
                    report.add("working index entry differs from the committed one in a clean file", oidName(x));
                    break;
                }
            }
        } else if (w.oidLimit() != limit) {
            report.add("working oid limit differs from the committed one in a clean file", "header");
        }
    }
    // Set once the entries are loaded and not taken back by later problems. Faulty objects are
    // kept out one by one, by leaving their kind at kindNone.
    image.usable_ = true;
    image.kind_.assign(limit, dbStoredImage::kindNone);
    image.sizes_.assign(limit, 0);
    const std::vector<uint32_t>& entries = image.entries_;

    // Entry flags and the reserved oids.
    if (!(entries[0] & oiFree)) report.add("the null oid is not marked free", oidName(0));
    if (entries[dbMetatableOid] & (oiFree | oiPageObject))
        report.add("the Metatable row is not a live record", oidName(1));
    for (oid_t x = dbBitmapOid; x < dbFirstUserOid; ++x) {
        const bool free = entries[x] & oiFree;
        // endOid splits the reserved range. With an end oid of 4, oids 2 and 3 must be live page
        // objects and 4 to 1025 must be free.
        if (x < endOid && (free || !(entries[x] & oiPageObject))) {
            report.add("bitmap page is not a live page object", oidName(x));
        } else if (x >= endOid && !free) {
            report.add("oid of a bitmap page not yet created is not free", oidName(x));
        }
    }
    // The free list: oids at or above 1026, each once, no cycle.
    std::vector<uint8_t> onFreeList(limit, 0);
    uint32_t steps = 0;
    // A free entry holds the next free oid above its three low bits: 8240 >> 3 leads to oid 1030.
    // The range test has to come first in the body, because x indexes both entries and onFreeList.
    // After a break the rest of the list stays unmarked, so its oids are reported again in the
    // loop over all oids.
    for (oid_t x = c.freeOidHead(); x != 0; x = entries[x] >> 3) {
        if (x >= limit || x < dbFirstUserOid) {
            report.add("free list reaches oid " + std::to_string(x) + ", no user oid below the limit", "free oid list");
            break;
        }
        if (!(entries[x] & oiFree)) {
            report.add("live object is on the free list", oidName(x));
            break;
        }
        if (onFreeList[x] || ++steps > limit) {
            report.add("free list runs in a cycle", oidName(x));
            break;
        }
        onFreeList[x] = 1;
    }

    struct Extent {
        uint32_t pos;
        uint32_t size;
        oid_t oid;  // 0 for the header and the index copies
        const char* name;
    };
    // Records are read in the order of their places in the file, each once
    // with its whole extent, before the loop below judges them in oid order:
    // a read per run of the file instead of one per record.
    constexpr uint32_t headBytes = dbStoredImage::headBytes;
    image.heads_.assign(size_t(limit) * headBytes, 0);
    image.unreadable_.assign(limit, 0);
    std::vector<uint8_t> headRead(limit, 0);
    {
        std::vector<std::pair<uint32_t, oid_t>> byPlace;
        for (oid_t x = 1; x < limit; ++x) {
            const uint32_t e = entries[x];
            // Free entries hold a link and not a position, and page objects have a fixed size, so
            // neither has a record head to fetch.
            if ((e & (oiFree | oiPageObject)) || (x >= dbBitmapOid && x < dbFirstUserOid && x >= endOid)) continue;
            const uint32_t pos = e & ~uint32_t(oiFlagsMask);
            // The four bytes of the size field must lie within the used size. A record that is
            // left out here keeps headRead at 0, which the loop over the oids turns into a
            // problem.
            if (pos % dbAllocationQuantum == 0 && uint64_t(pos) + 4 <= used) byPlace.emplace_back(pos, x);
        }
        std::sort(byPlace.begin(), byPlace.end());
        std::vector<uint8_t> scratch;
        for (const auto& [pos, x] : byPlace) {
            uint8_t* head = &image.heads_[size_t(x) * headBytes];
            if (!image.readThroughWindow(pos, head, headBytes)) continue;
            headRead[x] = 1;
            const uint32_t size = dbGetU32(head);
            // A record no longer than the head has been read whole already. A size running past
            // the used size is not trusted for a read or for sizing the buffer.
            if (size <= headBytes || uint64_t(pos) + size > used) continue;  // judged below
            scratch.resize(size);
            // The bytes are thrown away; the read is there to find out whether they can be had,
            // and dbStoredImage::read consults the mark.
            if (!image.readThroughWindow(pos, scratch.data(), size)) image.unreadable_[x] = 1;
        }
    }

    std::vector<Extent> extents;
    extents.reserve(size_t(limit) + 3);
    // These three areas belong to no oid but occupy space like objects, so they take part in the
    // overlap and bitmap checks under a fixed name.
    extents.push_back({0, dbPageSize, 0, "header"});
    extents.push_back({c.indexPos(), 4 * c.indexCapacity(), 0, "committed index copy"});
    extents.push_back({c.otherIndexPos(), 4 * c.otherIndexCapacity(), 0, "other index copy"});
    // Judges the entries in oid order. Each continue after a problem leaves the object without
    // kind, size and extent, so it is unreadable through the image and covers no space below.
    for (oid_t x = 1; x < limit; ++x) {
        const uint32_t e = entries[x];
        if (e & oiFree) {
            if (x >= dbFirstUserOid && !onFreeList[x]) report.add("free oid is not on the free list", oidName(x));
            continue;
        }
        if (x >= dbBitmapOid && x < dbFirstUserOid && x >= endOid) continue;
        // The one fault in this loop that does not reject the object: its position and size can
        // still be judged.
        if (e & oiModified) report.add("committed entry " + hex(e) + " carries the modified flag", oidName(x));
        const uint32_t pos = e & ~uint32_t(oiFlagsMask);
        if (pos % dbAllocationQuantum != 0) {
            report.add("position " + std::to_string(pos) + " is not a multiple of 64", oidName(x));
            continue;
        }
        uint32_t size = dbPageSize;
        if (e & oiPageObject) {
            if (pos % dbPageSize != 0) {
                report.add("page object at " + std::to_string(pos) + " does not start a page", oidName(x));
                continue;
            }
        } else {
            if (!headRead[x]) {
                report.add("record at " + std::to_string(pos) + " lies beyond the used size", oidName(x));
                continue;
            }
            size = dbGetU32(&image.heads_[size_t(x) * headBytes]);
            if (size < 12) {
                report.add("record size " + std::to_string(size) + " is smaller than its header", oidName(x));
                continue;
            }
        }
        if (uint64_t(pos) + size > used) {
            report.add(
                "object at " + std::to_string(pos) + " of " + std::to_string(size) + " bytes ends beyond the used size",
                oidName(x));
            continue;
        }
        if (pos < dbPageSize) {
            report.add("object at " + std::to_string(pos) + " lies in the header page", oidName(x));
            continue;
        }
        extents.push_back({pos, size, x, nullptr});
        image.kind_[x] = (e & oiPageObject) ? dbStoredImage::kindPage : dbStoredImage::kindRecord;
        image.sizes_[x] = size;
        ++image.live_;
    }
    auto nameOf = [](const Extent& x) { return x.name != nullptr ? std::string(x.name) : oidName(x.oid); };

    // The bitmap, from the committed bitmap pages that passed.
    std::vector<uint8_t> bitmap(size_t(endOid - dbBitmapOid) * dbPageSize, 0);
    bool bitmapWhole = true;
    for (oid_t page = dbBitmapOid; page < endOid; ++page) {
        // A bitmap page that is missing would look like a page of unmarked space, so one failure
        // switches the bitmap comparison off. The overlap check does not need the bitmap and still
        // runs.
        if (!image.isPage(page) || !readBytes(file, fileSize, entries[page] & ~uint32_t(oiFlagsMask),
                                              &bitmap[size_t(page - dbBitmapOid) * dbPageSize], dbPageSize)) {
            bitmapWhole = false;
        }
    }
    std::sort(extents.begin(), extents.end(), [](const Extent& a, const Extent& b) { return a.pos < b.pos; });
    std::vector<uint8_t> covered(bitmap.size(), 0);  // quanta of live objects, same layout as the bitmap
    const uint64_t quantaDescribed = uint64_t(bitmap.size()) * 8;
    uint64_t unmarkedReported = 0;
    uint64_t previousEnd = 0;
    const Extent* previous = nullptr;
    for (const Extent& x : extents) {
        // Space is given out in quanta of 64 bytes, so the end is rounded up. An object of 100
        // bytes at 640000 ends at 640128 and covers quanta 10000 and 10001, which are bits 0 and 1
        // of byte 1250.
        const uint64_t end =
            uint64_t(x.pos) + (uint64_t(x.size) + dbAllocationQuantum - 1) / dbAllocationQuantum * dbAllocationQuantum;
        if (previous != nullptr && previousEnd > x.pos) {
            report.add("overlaps " + nameOf(*previous), nameOf(x));
        }
        // previous is the extent that reaches furthest, not the one seen last. If A covers 6400 to
        // 12800 and B 6464 to 6528, then C at 9600 is still found to overlap A, although B ended
        // before it.
        if (end > previousEnd) {
            previousEnd = end;
            previous = &x;
        }
        for (uint64_t q = x.pos / dbAllocationQuantum; q < end / dbAllocationQuantum && q < quantaDescribed; ++q) {
            covered[q / 8] |= uint8_t(1u << (q & 7));
            // The counter makes sure that one unmarked quantum is reported for the whole run, as a
            // damaged bitmap could otherwise yield a message for each quantum.
            if (bitmapWhole && !((bitmap[q / 8] >> (q & 7)) & 1) && unmarkedReported++ == 0) {
                report.add(
                    "space at " + std::to_string(q * dbAllocationQuantum) + " is in use but not marked in the bitmap",
                    nameOf(x));
            }
        }
    }
    if (!bitmapWhole) return;
    uint64_t markedUnused = 0, firstUnused = 0;
    for (size_t i = 0; i < bitmap.size(); ++i) {
        // Leaves the bits that are marked but covered by no accepted extent. Space of objects
        // rejected above shows up here too, so this problem can be a consequence of an earlier
        // one.
        const uint8_t extra = bitmap[i] & ~covered[i];
        if (extra == 0) continue;
        // The lowest set bit gives the first unused quantum. With extra = 12 in byte 1250 the bit
        // is 2, so the space starts at (10000 + 2) * 64 = 640128, and the two set bits add 128
        // bytes to the total.
        if (markedUnused == 0) firstUnused = (uint64_t(i) * 8 + __builtin_ctz(extra)) * dbAllocationQuantum;
        markedUnused += __builtin_popcount(extra);
    }
    if (markedUnused != 0) {
        report.add(std::to_string(markedUnused * dbAllocationQuantum) +
                       " bytes are marked in the bitmap but used by no object, the first at " +
                       std::to_string(firstUnused),
                   "space bitmap");
    }
}
