/*
 * Finds an object in two steps, each through its own pin: entry reads the index word of the oid,
 * then read has placeOf judge that word and takes the bytes from the data page.
 */
#include "engine/storage/objectreader.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/storage/errors.h"

const uint8_t* dbObjectReader::page(dbPagePin& pin, uint32_t& pinned, uint32_t position) {
    // The position alone proves nothing: both fields start at 0 and release leaves them as they
    // are, so an empty pin has to count as a miss.
    if (!pin || pinned != position) {
        pin = dbPagePin(&db_.pool(), position, false);
        pinned = position;
    }
    return pin.page();
}

uint32_t dbObjectReader::entry(oid_t x) {
    const dbRootRecord w = db_.workingRoot();
    // A closed database or an oid beyond the index: getEntry reports it.
    if (!db_.isOpen() || x >= w.indexCapacity()) return db_.getEntry(x);
    const uint32_t pos = db_.entryPosition(x);
    return dbGetU32(page(indexPin_, indexPage_, pos & ~dbPageMask) + (pos & dbPageMask));
}

const uint8_t* dbObjectReader::read(oid_t x, uint32_t& size) {
    const uint32_t e = entry(x);
    const uint32_t pos = e & ~uint32_t(oiFlagsMask);
    const uint32_t used = db_.workingRoot().usedSize();
    const dbDatabase::dbEntryPlace place = dbDatabase::placeOf(e, used);
    if (place == dbDatabase::dbEntryPlace::page) {
        size = dbPageSize;
        return page(dataPin_, dataPage_, pos);
    }
    if (place == dbDatabase::dbEntryPlace::record) {
        const uint32_t offset = pos & dbPageMask;
        const uint8_t* first = page(dataPin_, dataPage_, pos - offset);
        const uint32_t n = dbGetU32(first + offset);
        // The sum is taken in 64 bits, so a huge size word cannot wrap around and pass.
        if (n >= 4 && uint64_t(pos) + n <= used) {
            size = n;
            if (offset + n <= dbPageSize) return first + offset;
            copy_.resize(n);
            // The head is copied before the loop, because page moves dataPin_ on and first is then
            // no longer pinned. With offset 8000 and n 500, 192 bytes come from here and 308 from
            // the next page.
            uint32_t done = dbPageSize - offset;
            std::memcpy(copy_.data(), first + offset, done);
            for (uint32_t at = pos - offset + dbPageSize; done < n; at += dbPageSize) {
                const uint32_t part = std::min(dbPageSize, n - done);
                std::memcpy(copy_.data() + done, page(dataPin_, dataPage_, at), part);
                done += part;
            }
            return copy_.data();
        }
    }
    dbDatabase::objectDamaged(x);
}

void dbObjectReader::release() {
    indexPin_.release();
    dataPin_.release();
}
