#include "library/summary.h"

#include <filesystem>
#include <string>

#include "engine/records/cursor.h"
#include "engine/storage/multifile.h"
#include "engine/storage/objectreader.h"
#include "library/module.h"

namespace {

// Records of a table: its chain's count, without reading a record.
int32_t countOf(dbTableDesc& table) {
    dbCursorBase c(&table, cursorReadOnly, nullptr);
    return int32_t(c.selectAll());
}

// The sum of one 32-bit field over the table's chain, each record read in
// place: its header gives the next record, the field sits at its offset.
int64_t sumOf(dbTableDesc& table, const char* field) {
    dbCursorBase c(&table, cursorReadOnly, nullptr);
    const uint32_t count = c.selectAll();
    const dbFieldDesc* f = c.table->findColumn(field);
    dbDatabase& db = *c.database;
    const auto damaged = [&] {
        throw dbException(errFile, std::string("Stored record of table ") + c.table->name + " is damaged");
    };
    if (f == nullptr || f->storedSize != 4 || f->storedOffset + 4 > c.table->fixedSize) damaged();
    int64_t sum = 0;
    uint32_t seen = 0;
    // The reader keeps the index and data pages of the last record pinned, so
    // the records of one page cost one page-cache lookup, not one each.
    dbObjectReader reader(db);
    for (oid x = c.chainFirst; x != 0;) {
        // A chain longer than its count runs in a cycle or is damaged.
        if (++seen > count) damaged();
        uint32_t size = 0;
        const uint8_t* record = reader.read(x, size);
        if (size < c.table->fixedSize) damaged();
        sum += int32_t(dbGetU32(record + f->storedOffset));
        x = dbGetU32(record + dbRecordHeader::nextOffset);
    }
    return sum;
}

}  // namespace

std::optional<LibrarySummary> librarySummary() {
    LibraryModule& m = libraryModule();
    if (!m.databaseOpen) return std::nullopt;
    std::optional<LibrarySummary> result;
    libraryBoundary([&] {
        LibrarySummary s;
        s.tracks = countOf(tblDetail);
        s.duration = sumOf(tblDetail, "Duration");
        s.albums = countOf(tblAlbum);
        s.artists = countOf(tblArtist);
        s.genres = countOf(tblGenre);
        s.playlists = countOf(tblPlayList);
        result = s;
    });
    return result;
}

uint64_t libraryFileSize(const std::string& path) {
    std::error_code ec;
    if (path.empty() || path[0] != '@') {
        const uintmax_t size = std::filesystem::file_size(path, ec);
        return ec ? 0 : size;
    }
    dbConfiguration config;
    if (dbReadConfigurationFile(path.c_str() + 1, config) != nullptr) return 0;
    uint64_t total = 0;
    for (const dbSegmentSpec& segment : config.segments) {
        const uintmax_t size = std::filesystem::file_size(segment.name, ec);
        if (!ec) total += size;
    }
    return total;
}
