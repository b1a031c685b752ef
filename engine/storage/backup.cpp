/*
 * Writes a compacted copy of a database's committed state into a new file. A plan first follows
 * the Metatable and the record chains of its tables to fix the order of the objects, and their
 * sizes then determine the whole layout: header page, two index copies, bitmap pages, records,
 * page objects. The objects are streamed out in that order while their new positions go into an
 * index held in memory; index, bitmap and finally the header follow. The backup entry point runs
 * all this on a temporary name and renames the file once it is complete and closed.
 */
#include "engine/storage/backup.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace {

// Metatable rows: the chain of a table's records.
constexpr uint32_t rowNRowsOffset = 32;
constexpr uint32_t rowFirstRowOffset = 40;
constexpr uint32_t rowMinimumSize = 48;
// Offset 0 holds the record's size, so the link to the next record follows directly after it.
constexpr uint32_t recordNextOffset = 4;

constexpr uint32_t writeChunk = 1u << 20;

// With a unit of 64, 300 becomes 320 and 320 stays 320. The sum value + unit - 1 has to fit into
// 32 bits.
uint32_t roundUp(uint32_t value, uint32_t unit) { return (value + unit - 1) / unit * unit; }
uint64_t roundUp64(uint64_t value) { return (value + dbPageSize - 1) / dbPageSize * dbPageSize; }

// The source's objects in the order they are laid out in the copy.
class dbCopyPlan {
public:
    // Each object is added at most once: taken_ guards the chain walks as well as the sweeps after
    // them. The order decides the positions in the copy, so records that follow each other in a
    // chain end up next to each other.
    explicit dbCopyPlan(dbDatabase& db) : db_(db) {
        const dbRootRecord root = db.workingRoot();
        oidLimit_ = root.oidLimit();
        entries_.resize(oidLimit_);
        // Bitmap oids get 0 here because the copy builds bitmap pages of its own; isRecord() and
        // the sweeps below skip them.
        for (oid_t x = 0; x < oidLimit_; ++x) entries_[x] = x >= dbFirstUserOid || x == dbMetatableOid ? db.getEntry(x) : 0;
        taken_.assign(oidLimit_, false);
        add(dbMetatableOid);
        // Table rows first, then each table's records in chain order.
        std::vector<oid_t> tables;
        // A link that is null, free, out of range or a page object ends the walk, and so does one
        // that leads back to a row already taken. add() must run before nextOf(), since it is what
        // reads the link.
        for (oid_t row = chainStart(dbMetatableOid); isRecord(row) && !taken_[row];) {
            tables.push_back(row);
            add(row);
            row = nextOf(row);
        }
        for (oid_t table : tables) {
            uint32_t steps = 0;
            for (oid_t r = chainStart(table); isRecord(r) && !taken_[r] && steps < oidLimit_; ++steps) {
                add(r);
                r = nextOf(r);
            }
        }
        // Records that no chain reached are still copied, in oid order, so a broken link costs
        // locality but loses no record.
        for (oid_t x = dbFirstUserOid; x < oidLimit_; ++x)
            if (isRecord(x) && !taken_[x]) add(x);
        // Everything in order_ before this index is a record and everything after it a page
        // object; the layout and the copy loop both split there.
        recordCount_ = order_.size();
        for (oid_t x = dbFirstUserOid; x < oidLimit_; ++x)
            if (isLive(x) && (entries_[x] & oiPageObject)) add(x);
    }

    const std::vector<oid_t>& order() const { return order_; }
    size_t recordCount() const { return recordCount_; }
    uint32_t oidLimit() const { return oidLimit_; }
    uint32_t entry(oid_t x) const { return entries_[x]; }
    uint32_t sizeOf(oid_t x) const { return sizes_[x]; }

private:
    bool isLive(oid_t x) const { return x < oidLimit_ && x != dbNullOid && !(entries_[x] & oiFree); }
    bool isRecord(oid_t x) const {
        return (x == dbMetatableOid || x >= dbFirstUserOid) && isLive(x) && !(entries_[x] & oiPageObject);
    }
    // Reads a record once and keeps its size and links, so that the chain walks need no second
    // access. Page objects are not read, their size being fixed.
    void add(oid_t x) {
        taken_[x] = true;
        order_.push_back(x);
        if (sizes_.size() < oidLimit_) sizes_.assign(oidLimit_, 0);
        if (entries_[x] & oiPageObject) {
            sizes_[x] = dbPageSize;
        } else {
            dbReadView view;
            db_.rowForRead(x, view);
            sizes_[x] = view.size();
            if (view.size() >= recordNextOffset + 4) next_[x] = dbGetU32(view.get() + recordNextOffset);
            // Stored for any record long enough, whether or not it is a table row; the value is
            // used only through chainStart(), which is asked only for the Metatable and the rows
            // in its chain.
            if (view.size() >= rowMinimumSize) first_[x] = dbGetU32(view.get() + rowFirstRowOffset);
        }
    }
    oid_t nextOf(oid_t x) const {
        auto it = next_.find(x);
        return it == next_.end() ? dbNullOid : it->second;
    }
    oid_t chainStart(oid_t row) const {
        auto it = first_.find(row);
        return it == first_.end() ? dbNullOid : it->second;
    }

    dbDatabase& db_;
    uint32_t oidLimit_ = 0;
    std::vector<uint32_t> entries_;
    std::vector<uint32_t> sizes_;
    std::vector<bool> taken_;
    std::vector<oid_t> order_;
    size_t recordCount_ = 0;
    std::unordered_map<oid_t, oid_t> next_;
    std::unordered_map<oid_t, oid_t> first_;
};

// Sequential writes through a buffer.
class dbSequentialWriter {
public:
    // Bytes reach the file in blocks of writeChunk. The first error code sticks: later calls write
    // nothing, and finish() returns that code.
    dbSequentialWriter(dbFile& file, uint32_t start) : file_(file), position_(start) { buffer_.reserve(writeChunk); }
    // Appends bytes; false once a write failed.
    bool append(const uint8_t* data, size_t size) {
        while (size > 0 && code_ == 0) {
            // Taking no more than the room left keeps the buffer from growing past writeChunk, so
            // the test for a full buffer can compare for equality.
            const size_t n = std::min(size, size_t(writeChunk) - buffer_.size());
            buffer_.insert(buffer_.end(), data, data + n);
            data += n;
            size -= n;
            if (buffer_.size() == writeChunk) drain();
        }
        return code_ == 0;
    }
    bool pad(uint32_t bytes) {
        static const uint8_t zeros[dbPageSize] = {};
        while (bytes > 0 && code_ == 0) {
            const uint32_t n = std::min(bytes, dbPageSize);
            append(zeros, n);
            bytes -= n;
        }
        return code_ == 0;
    }
    uint32_t finish() {
        // The last, partly filled block is written only here; without this call the tail of the
        // data would be missing.
        drain();
        return code_;
    }

private:
    void drain() {
        if (buffer_.empty() || code_ != 0) return;
        code_ = file_.write(position_, buffer_.data(), buffer_.size());
        position_ += uint32_t(buffer_.size());
        buffer_.clear();
    }
    dbFile& file_;
    uint32_t position_;
    uint32_t code_ = 0;
    std::vector<uint8_t> buffer_;
};

// Marks the quanta touched by the bytes from..to, with to excluded and rounded up. With 64-byte
// quanta, 0 to 130 marks quanta 0, 1 and 2; quantum 10 is bit 2 of byte 1. An empty range on a
// quantum boundary marks nothing.
void markUsed(std::vector<uint8_t>& bitmap, uint32_t from, uint32_t to) {
    for (uint32_t q = from / dbAllocationQuantum; q < roundUp(to, dbAllocationQuantum) / dbAllocationQuantum; ++q)
        bitmap[q >> 3] |= uint8_t(1u << (q & 7));
}

dbCopyResult failure(uint32_t code, const char* what) {
    dbCopyResult r;
    r.code = code;
    r.message = std::string(what) + ": " + osErrorText(code);
    return r;
}

// Read mode for the copy when the thread holds none.
class dbReadScope {
public:
    // began_ records whether this scope started the transaction, so a caller's own transaction is
    // left open at the end.
    explicit dbReadScope(dbDatabase& db) : db_(db), began_(db.threadMode() == lmNone) {
        if (began_) db.beginTransaction(lmRead);
    }
    ~dbReadScope() {
        if (began_) db_.endTransaction();
    }
    dbReadScope(const dbReadScope&) = delete;
    dbReadScope& operator=(const dbReadScope&) = delete;

private:
    dbDatabase& db_;
    bool began_;
};

}  // namespace

dbCopyResult dbCopyCommittedState(dbDatabase& source, dbFile& target, const dbCopyProgress& progress) {
    // The index entries are read through the working root, which stands for the committed state
    // only while nothing is modified.
    if (source.isModified()) {
        dbCopyResult r;
        r.message = "The database has changes that are not committed";
        return r;
    }
    // Taken before the plan is built and held until return, so that the plan and the copy loop run
    // under the same transaction.
    dbReadScope scope(source);
    const dbCopyPlan plan(source);
    const dbRootRecord committed = source.workingRoot();
    const uint32_t capacity = committed.indexCapacity();
    const uint32_t indexStart = dbPageSize;
    // Two index copies of 4 bytes per entry take 8 * capacity bytes. For 2,048 entries that is
    // 16,384, so the bitmap starts at 24,576 and, with one bitmap page, the data at 32,768.
    const uint32_t bitmapStart = indexStart + 8 * capacity;  // a page boundary: capacity is a multiple of 2,048

    // Sizes of the data: records packed by quanta, then page objects from a page boundary.
    uint64_t recordBytes = 0;
    // Summed in 64 bits, so that a total too large for one file is noticed below before anything
    // is narrowed to 32 bits.
    for (size_t i = 0; i < plan.recordCount(); ++i) recordBytes += roundUp(plan.sizeOf(plan.order()[i]), dbAllocationQuantum);
    const uint64_t pageBytes = uint64_t(plan.order().size() - plan.recordCount()) * dbPageSize;
    const uint64_t dataBytes = roundUp64(recordBytes) + pageBytes;
    // The bitmap has to cover its own pages too, hence the division by the net space of a bitmap
    // page. At least one page is written, even for little data.
    const uint64_t bitmapPages = std::max<uint64_t>(1, (bitmapStart + dataBytes + dbBitmapPageNetSpace - 1) / dbBitmapPageNetSpace);
    if (bitmapPages > dbBitmapPages) {
        dbCopyResult r;
        r.message = "The copy would not fit into one database file";
        return r;
    }
    const uint32_t dataStart = bitmapStart + uint32_t(bitmapPages) * dbPageSize;
    const uint32_t pagesStart = dataStart + uint32_t(roundUp64(recordBytes));
    const uint32_t end = pagesStart + uint32_t(pageBytes);

    // Object index of the copy, both copies alike.
    std::vector<uint8_t> index(size_t(capacity) * 4, 0);
    auto setEntry = [&](oid_t x, uint32_t e) { dbPutU32(index.data() + 4 * size_t(x), e); };
    setEntry(dbNullOid, oiFree);
    for (oid_t x = dbBitmapOid; x < dbFirstUserOid; ++x) {
        const uint32_t k = x - dbBitmapOid;
        // Position and flags share one word. Bitmap oids beyond the pages the copy needs are
        // marked free.
        setEntry(x, k < bitmapPages ? (bitmapStart + k * dbPageSize) | oiPageObject : oiFree);
    }
    // Free entries are taken over unchanged, to match the free oid head that the roots below copy
    // from the source.
    for (oid_t x = dbFirstUserOid; x < plan.oidLimit(); ++x)
        if (plan.entry(x) & oiFree) setEntry(x, plan.entry(x));
    std::vector<uint8_t> bitmap(size_t(bitmapPages) * dbPageSize, 0);
    // Covers header, index and bitmap pages as well as the records. The gap between the last
    // record and pagesStart stays unmarked and is therefore free space in the copy.
    markUsed(bitmap, 0, dataStart + uint32_t(recordBytes));
    markUsed(bitmap, pagesStart, end);

    dbSequentialWriter out(target, dataStart);
    uint32_t position = dataStart;
    const uint64_t total = plan.order().size();
    for (size_t i = 0; i < plan.order().size(); ++i) {
        const oid_t x = plan.order()[i];
        if (i == plan.recordCount()) {
            // Page objects must start on a page boundary, so the rest of the last record page is
            // filled with zeros.
            out.pad(pagesStart - position);
            position = pagesStart;
        }
        const bool page = plan.entry(x) & oiPageObject;
        dbReadView view;
        source.rowForRead(x, view);
        const uint32_t size = plan.sizeOf(x);
        // The positions were computed from the planned sizes; another size here would shift what
        // follows away from the layout.
        if (view.size() != size) source.reportDamage("object " + std::to_string(x) + " changed while it was copied");
        setEntry(x, position | (page ? uint32_t(oiPageObject) : 0u));
        if (!out.append(view.get(), size)) break;
        // A 300-byte record takes 320 bytes: 20 zeros follow it, and the next object starts on a
        // quantum again.
        const uint32_t stored = page ? dbPageSize : roundUp(size, dbAllocationQuantum);
        out.pad(stored - size);
        position += stored;
        if (progress && (i % 4096 == 4095)) progress(i + 1, total);
    }
    // Without page objects the loop never reaches the padding at recordCount(), so the last record
    // page is filled up here and the file extends to end.
    if (position < pagesStart) out.pad(pagesStart - position);
    if (uint32_t code = out.finish()) return failure(code, "Failed to write the copy");
    if (progress) progress(total, total);

    if (uint32_t code = target.write(indexStart, index.data(), index.size())) return failure(code, "Failed to write the copy's index");
    if (uint32_t code = target.write(indexStart + 4 * capacity, index.data(), index.size()))
        return failure(code, "Failed to write the copy's index");
    if (uint32_t code = target.write(bitmapStart, bitmap.data(), bitmap.size()))
        return failure(code, "Failed to write the copy's bitmap");

    std::vector<uint8_t> page(dbPageSize, 0);
    dbFileHeader header(page.data());
    header.setCurrentRoot(0);
    header.setDirtyMark(0);
    header.setInitDone(1);
    header.setFormatMajor(dbFormatMajor);
    header.setFormatMinor(dbFormatMinor);
    header.setCommitCount(source.headerField(dbFileHeader::commitCountOffset) + 1);
    // The roots name the same two index copies in opposite roles. With 2,048 entries, root 0 has
    // its index at 8,192 and the other at 16,384; root 1 has them the other way round.
    for (uint32_t i = 0; i < 2; ++i) {
        dbRootRecord root = header.root(i);
        root.setUsedSize(end);
        root.setIndexPos(indexStart + i * 4 * capacity);
        root.setOtherIndexPos(indexStart + (1 - i) * 4 * capacity);
        root.setIndexCapacity(capacity);
        root.setOtherIndexCapacity(capacity);
        root.setOidLimit(plan.oidLimit());
        root.setFreeOidHead(committed.freeOidHead());
        root.setBitmapEndOid(dbBitmapOid + uint32_t(bitmapPages));
    }
    // The header goes last and alone after a flush, so a copy cut short never
    // looks like a finished file.
    if (uint32_t code = target.flush()) return failure(code, "Failed to flush the copy");
    if (uint32_t code = target.write(0, page.data(), page.size())) return failure(code, "Failed to write the copy's header");
    if (uint32_t code = target.flush()) return failure(code, "Failed to flush the copy");
    dbCopyResult r;
    r.size = end;
    return r;
}

std::unique_ptr<dbFile> dbCopyFolder::create(const std::string& name, uint32_t& code) {
    auto file = std::make_unique<dbFile>();
    code = file->open(name.c_str(), foTruncate | foSequential);
    return file;
}

uint32_t dbCopyFolder::rename(const std::string& from, const std::string& to) { return osRenameFile(from.c_str(), to.c_str()); }

uint32_t dbCopyFolder::remove(const std::string& name) { return osRemoveFile(name.c_str()); }

uint32_t dbCopyFolder::flushFolderOf(const std::string& name) { return osFlushFolderOf(name.c_str()); }

std::string dbCopyTemporaryName(const std::string& path) { return path + ".partial"; }

dbCopyResult dbBackupDatabase(dbDatabase& source, const std::string& path, const dbCopyProgress& progress,
                              dbCopyFolder* folder) {
    dbCopyFolder system;
    dbCopyFolder& dir = folder ? *folder : system;
    const std::string temporary = dbCopyTemporaryName(path);
    uint32_t code = 0;
    std::unique_ptr<dbFile> file = dir.create(temporary, code);
    // The folder returns a file object even when opening failed, so the code has to be checked as
    // well as the pointer.
    if (code != 0 || !file) return failure(code, ("Failed to create " + temporary).c_str());
    struct Cleanup {
        dbCopyFolder& dir;
        const std::string& name;
        bool armed = true;
        // Removes the temporary file on each early return below, until the rename has succeeded
        // and the name is no longer in use.
        ~Cleanup() {
            if (armed) dir.remove(name);
        }
    } cleanup{dir, temporary};
    dbCopyResult r = dbCopyCommittedState(source, *file, progress);
    // Closed before the result is looked at, so that the file is no longer open when it is removed
    // or renamed. An error from the copy itself takes precedence over one from closing.
    const uint32_t closed = file->close();
    if (!r.ok()) return r;
    if (closed != 0) return failure(closed, "Failed to close the copy");
    // The final name is first touched here, after the copy has been written, flushed and closed.
    if (uint32_t c = dir.rename(temporary, path)) return failure(c, ("Failed to rename the copy to " + path).c_str());
    cleanup.armed = false;
    // The copy already stands under its final name, so a failure here is reported but the file
    // stays.
    if (uint32_t c = dir.flushFolderOf(path)) return failure(c, "Failed to flush the folder of the copy");
    return r;
}
