/*
 * Simulates a disk in memory and what a crash or power cut leaves on it. current_ is what reads
 * return, durable_ what has been made permanent, and unflushed_ the accepted writes that the next
 * flush carries over. A crash freezes a copy in crashImage_ while the process goes on with
 * current_; the journal instead records stamped writes and flushes, from which images for
 * different cuts are rebuilt. mutex_ guards this state, and shouldFail and apply run under their
 * callers' lock. dbFaultFile forwards to the disk until it is closed.
 */
#include "testing/fault_file.h"

#include <cstring>
#include <random>

namespace testing_support {

// n is compared with the disk's running count of op, failed calls included, and not counted from
// this call: n = 3 with fromThenOn fails the third operation and later ones. The first matching
// fault in the order added wins.
void dbMemoryDisk::failAt(Op op, uint32_t n, bool fromThenOn, uint32_t code) {
    std::lock_guard<std::mutex> guard(mutex_);
    faults_.push_back({op, n, fromThenOn, code});
}

void dbMemoryDisk::clearFaults() {
    std::lock_guard<std::mutex> guard(mutex_);
    faults_.clear();
}

// n counts writes as writes() does; 0 means no crash. A write rejected by an injected fault
// returns before the crash test, so it does not trigger the crash.
void dbMemoryDisk::crashAfterWrite(uint32_t n, bool torn, bool keepUnflushed) {
    std::lock_guard<std::mutex> guard(mutex_);
    crashAfter_ = n;
    torn_ = torn;
    keepUnflushed_ = keepUnflushed;
}

bool dbMemoryDisk::crashed() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return crashed_;
}

std::vector<uint8_t> dbMemoryDisk::survivingImage() const {
    std::lock_guard<std::mutex> guard(mutex_);
    if (crashed_) return crashImage_;
    return keepUnflushed_ ? current_ : durable_;
}

std::vector<uint8_t> dbMemoryDisk::bytes() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return current_;
}

uint32_t dbMemoryDisk::reads() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return reads_;
}

uint32_t dbMemoryDisk::writes() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return writes_;
}

uint32_t dbMemoryDisk::flushes() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return flushes_;
}

std::vector<dbWriteRecord> dbMemoryDisk::writeLog() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return log_;
}

void dbMemoryDisk::clearWriteLog() {
    std::lock_guard<std::mutex> guard(mutex_);
    log_.clear();
}

void dbMemoryDisk::startJournal(dbPowerClock clock) {
    std::lock_guard<std::mutex> guard(mutex_);
    journaling_ = true;
    clock_ = clock ? std::move(clock) : makePowerClock();
    // Writes not yet flushed here are in neither the base nor the journal, so flush first if
    // rebuilt images must contain them.
    journalBase_ = durable_;
    journal_.clear();
}

uint32_t dbMemoryDisk::clockNow() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return clock_ ? *clock_ : 0;
}

std::vector<dbMemoryDisk::dbJournalRecord> dbMemoryDisk::journal() const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<dbJournalRecord> records;
    for (const JournalEntry& e : journal_) records.push_back({e.stamp, e.flush, e.position, uint32_t(e.bytes.size())});
    return records;
}

// Replays the journal up to stamp t: flushed writes are certain, and cut decides the rest. With a
// write at 1, a flush at 2 and a write at 3, t = 2 contains the first write and t = 3 leaves the
// second to cut.
std::vector<uint8_t> dbMemoryDisk::imageAfterPowerCut(uint32_t t, const dbPowerCut& cut) const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<uint8_t> image = journalBase_;
    std::vector<const JournalEntry*> pending;  // written since the last flush, in order
    for (const JournalEntry& e : journal_) {
        if (e.stamp > t) break;
        if (!e.flush) {
            pending.push_back(&e);
            continue;
        }
        for (const JournalEntry* w : pending) apply(image, w->position, w->bytes.data(), w->bytes.size());
        pending.clear();
    }
    std::vector<size_t> kept(pending.size());  // bytes of each pending write that survive
    // Raw generator output, whose sequence the standard fixes, makes a seed give the same image on
    // each platform.
    std::mt19937 random(cut.seed);
    for (size_t i = 0; i < pending.size(); ++i) {
        const size_t size = pending[i]->bytes.size();
        switch (cut.keep) {
            case dbPowerCut::none: kept[i] = 0; break;
            case dbPowerCut::all: kept[i] = size; break;
            case dbPowerCut::allTornLast: kept[i] = i + 1 == pending.size() ? size / 2 : size; break;
            case dbPowerCut::random: kept[i] = (random() & 1) ? size : 0; break;
        }
    }
    if (cut.keep == dbPowerCut::random && !pending.empty() && (random() & 1)) {
        // One write, kept or not, reaches the disk only in part.
        const size_t i = random() % pending.size();
        const size_t sectors = pending[i]->bytes.size() / 512;
        // Keeps at least one sector but not all: 4096 bytes are 8 sectors, so 512 to 3584 bytes
        // survive. With one sector the modulus would be zero.
        if (sectors > 1) kept[i] = 512 * (1 + random() % (sectors - 1));
    }
    for (size_t i = 0; i < pending.size(); ++i) {
        if (kept[i] > 0) apply(image, pending[i]->position, pending[i]->bytes.data(), kept[i]);
    }
    return image;
}

bool dbMemoryDisk::shouldFail(Op op, uint32_t count, uint32_t& code) const {
    for (const Fault& f : faults_) {
        if (f.op == op && (count == f.n || (f.fromThenOn && count > f.n))) {
            code = f.code;
            return true;
        }
    }
    return false;
}

void dbMemoryDisk::apply(std::vector<uint8_t>& image, uint32_t position, const void* buffer, size_t size) {
    // Growing fills the gap with zeros: 10 bytes at 200 in a 100-byte image give 210 bytes, with
    // 100 to 199 zero.
    if (image.size() < size_t(position) + size) image.resize(size_t(position) + size, 0);
    std::memcpy(image.data() + position, buffer, size);
}

void dbMemoryDisk::setReadHook(std::function<void(uint32_t)> hook) {
    std::lock_guard<std::mutex> guard(mutex_);
    readHook_ = std::move(hook);
}

uint32_t dbMemoryDisk::read(uint32_t position, void* buffer, size_t size) {
    std::function<void(uint32_t)> hook;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Copied under the lock and called without it, so the hook may use the disk itself; mutex_
        // is not recursive.
        hook = readHook_;
    }
    if (hook) hook(position);
    std::lock_guard<std::mutex> guard(mutex_);
    ++reads_;
    uint32_t code;
    if (shouldFail(Op::read, reads_, code)) return code;
    if (position >= current_.size()) return dbFile::eof;
    // A read across the end copies what exists and reports eof: 40 bytes at 80 of 100 copy 20.
    const size_t n = std::min(size, current_.size() - position);
    std::memcpy(buffer, current_.data() + position, n);
    return n < size ? uint32_t(dbFile::eof) : uint32_t(dbFile::ok);
}

uint32_t dbMemoryDisk::write(uint32_t position, const void* buffer, size_t size) {
    std::lock_guard<std::mutex> guard(mutex_);
    ++writes_;
    uint32_t code;
    if (shouldFail(Op::write, writes_, code)) return code;
    log_.push_back({position, uint32_t(size), flushes_});
    // After a crash the process goes on with its own view of the file, but
    // nothing reaches the surviving image any more.
    if (crashAfter_ != 0 && writes_ == crashAfter_) {
        crashed_ = true;
        if (keepUnflushed_) {
            // Taken before current_ receives this write, so that a torn one adds only its first
            // half.
            crashImage_ = current_;
            apply(crashImage_, position, buffer, torn_ ? size / 2 : size);
        } else {
            crashImage_ = durable_;
        }
    }
    apply(current_, position, buffer, size);
    const auto* p = static_cast<const uint8_t*>(buffer);
    if (!crashed_) unflushed_.emplace_back(position, std::vector<uint8_t>(p, p + size));
    if (journaling_) journal_.push_back({++*clock_, false, position, std::vector<uint8_t>(p, p + size)});
    return dbFile::ok;
}

uint32_t dbMemoryDisk::flush() {
    std::lock_guard<std::mutex> guard(mutex_);
    ++flushes_;
    uint32_t code;
    // A failed flush keeps unflushed_, so a later successful one still commits those writes.
    if (shouldFail(Op::flush, flushes_, code)) return code;
    if (!crashed_) {
        for (const auto& [position, data] : unflushed_) apply(durable_, position, data.data(), data.size());
    }
    unflushed_.clear();
    if (journaling_) journal_.push_back({++*clock_, true, 0, {}});
    return dbFile::ok;
}

uint32_t dbMemoryDisk::setSize(uint32_t size) {
    std::lock_guard<std::mutex> guard(mutex_);
    current_.resize(size);
    if (!crashed_) durable_.resize(size);  // setting the size is treated as durable at once
    return dbFile::ok;
}

// Calls on a closed file do not reach the disk, so its counters do not advance.
uint32_t dbFaultFile::write(uint32_t position, const void* buffer, size_t size) {
    if (closed_) return 9;  // EBADF
    return disk_->write(position, buffer, size);
}

uint32_t dbFaultFile::read(uint32_t position, void* buffer, size_t size) {
    if (closed_) return 9;
    return disk_->read(position, buffer, size);
}

uint32_t dbFaultFile::flush() {
    if (closed_) return 9;
    return disk_->flush();
}

// Closes only this handle: nothing is flushed, and a second close also succeeds.
uint32_t dbFaultFile::close() {
    closed_ = true;
    return dbFile::ok;
}

uint32_t dbFaultFile::setSize(uint32_t size) {
    if (closed_) return 9;
    return disk_->setSize(size);
}

}  // namespace testing_support
