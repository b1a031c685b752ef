// The workload on the engine, through the paths the library takes: the
// library's table descriptors, record insert, cursors selecting by query
// texts with bound strings, cursor update and removal, commit, close and
// open with the library's database settings.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/workload.h"
#include "engine/index/btree.h"
#include "engine/index/indexops.h"
#include "engine/query/querytext.h"
#include "engine/query/select.h"
#include "engine/records/cursor.h"
#include "engine/records/recordops.h"
#include "engine/storage/backup.h"
#include "engine/storage/database.h"
#include "library/schema.h"

namespace bench {

namespace {

// A bound string parameter: the query reads the characters in place, so the
// buffer keeps its address while its contents change from one select to the next.
struct Bound {
    char text[1024];
    void set(const char* s) {
        const size_t n = std::strlen(s);
        // Leaves room for the terminator, so the longest text is 1023 characters. Cutting a longer
        // one would silently search for a different value.
        if (n >= sizeof text) throw std::runtime_error("bound text too long");
        // Copies the terminator as well, which hides what is left of a longer text set before.
        std::memcpy(text, s, n + 1);
    }
};

// The database file with counts of its transfers and flushes, to show what a
// step costs in I/O (the database owns the file while it is open).
class dbCountingFile : public dbFile {
public:
    // Counts the call and the bytes asked for before passing them on, so a transfer that fails or
    // falls short is counted in full.
    uint32_t read(uint32_t position, void* buffer, size_t size) override {
        reads++;
        readBytes += size;
        return dbFile::read(position, buffer, size);
    }
    uint32_t write(uint32_t position, const void* buffer, size_t size) override {
        writes++;
        writeBytes += size;
        return dbFile::write(position, buffer, size);
    }
    uint32_t flush() override {
        flushes++;
        return dbFile::flush();
    }
    // Never reset: each open gets a new object that starts at zero, and a step that needs its own
    // share takes the difference of two readings.
    uint64_t reads = 0, readBytes = 0, writes = 0, writeBytes = 0, flushes = 0;
};

// Opens db on path through a counting file; returns the counts (owned by db).
dbCountingFile* openCounted(dbDatabase& db, const std::string& path) {
    auto file = std::make_unique<dbCountingFile>();
    // The plain pointer is taken before the move empties the unique_ptr. It belongs to this one
    // opening of the database, so each later open must replace it.
    dbCountingFile* counts = file.get();
    if (file->open(path.c_str(), 0) != dbFile::ok) throw std::runtime_error("cannot open " + path);
    if (!db.open(std::move(file))) throw std::runtime_error("cannot open " + path + ": " + db.lastErrorText());
    return counts;
}

// Maps a null field to an empty view, because building a string_view from a null pointer is
// undefined.
std::string_view sv(const char* s) { return s ? std::string_view(s) : std::string_view(); }

// Sums over a walk of the whole track table (outside the timed part of a step).
struct TrackTotals {
    uint64_t tracks = 0, playlistEntries = 0, playCount = 0;
};
TrackTotals totals(dbDatabase& db) {
    TrackTotals t;
    {
        // The inner scope destroys the cursor before the commit that ends the reading.
        dbRecordCursor<DetailRecord> c(&tblDetail);
        c.selectAll();
        for (DetailRecord* p = c.current(); p != nullptr; p = c.next()) {
            t.tracks++;
            t.playlistEntries += p->PlayList.size();
            t.playCount += uint64_t(p->PlayCount);
        }
    }
    db.commit();
    return t;
}

// Where the file's bytes go: B-tree pages and entries of every index (for the
// closing table of the run; it reads every index page, outside the timed steps).
std::string indexSpace(dbDatabase& db) {
    uint64_t pages = 0, leafPages = 0, entries = 0;
    for (dbTableDesc* t = db.tables; t != nullptr; t = t->nextInDatabase) {
        for (dbFieldDesc* f = t->indexedList; f != nullptr; f = f->indexedNext) {
            dbBTreeStats stats;
            dbBTreeIndex::check(db, f->treeIndex, f->keyCompare, &stats);
            // The variable only has to exist, whatever its value, to print one line per index to
            // stderr.
            if (std::getenv("BENCH_SPACE"))
                std::fprintf(stderr, "  %s.%s: %u pages, %u leaves, %llu entries\n", t->name, f->name, stats.pages,
                             stats.leafPages, (unsigned long long)stats.entries);
            pages += stats.pages;
            leafPages += stats.leafPages;
            entries += stats.entries;
        }
    }
    db.commit();
    char line[200];
    // Pages are 8192 bytes, so 128 pages print as 1.0 MiB. The test on leafPages avoids dividing
    // by zero when there are no leaves.
    std::snprintf(line, sizeof line, "B-trees %llu pages (%.1f MiB, %llu leaves, %.1f entries per leaf)",
                  (unsigned long long)pages, pages * 8192.0 / (1024.0 * 1024.0), (unsigned long long)leafPages,
                  leafPages ? double(entries) / double(leafPages) : 0.0);
    return line;
}

// Every name record and the tracks, but those of skipAudioType (-1: none), in
// the running transaction; adds the tracks' packed sizes and their sizes in
// 64-byte quanta.
void loadLibrary(dbDatabase& db, const DataSet& data, int skipAudioType, uint64_t& packedBytes, uint64_t& quantaBytes) {
    // Returns the record ids in the order of the names, so position i in the result is the record
    // for index i in the data set. The track loop below depends on this to turn indexes into
    // references.
    auto insertNames = [&](dbTableDesc& table, const std::vector<uint32_t>& names) {
        std::vector<oid> ids;
        ids.reserve(names.size());
        for (uint32_t off : names) {
            NameRecord r{data.text(off)};
            ids.push_back(dbInsertRecord(db, table, &r));
        }
        return ids;
    };
    // Name records go in before the tracks, because a track stores their ids and these exist only
    // once the records are inserted.
    const std::vector<oid> genres = insertNames(tblGenre, data.genres);
    const std::vector<oid> albums = insertNames(tblAlbum, data.albums);
    const std::vector<oid> artists = insertNames(tblArtist, data.artists);
    const std::vector<oid> playlists = insertNames(tblPlayList, data.playlists);
    // One record is reused for the whole table, so every field must be set on each pass; a field
    // left out would carry over the value of the previous track.
    DetailRecord r{};
    for (const Track& t : data.tracks) {
        // Only the track is skipped. Names are inserted in full, even those that no remaining
        // track refers to.
        if (int(t.AudioType) == skipAudioType) continue;
        r.Album = albums[t.album];
        r.Artist = artists[t.artist];
        r.Genre = genres[t.genre];
        // Three slots are enough because the generator draws at most three playlists per track.
        oid list[3];
        for (uint32_t k = 0; k < t.playlistCount; k++) list[k] = playlists[t.playlists[k]];
        r.PlayList.assign(list, t.playlistCount);
        r.AudioType = t.AudioType;
        r.Frequency = t.Frequency;
        r.Bitrate = t.Bitrate;
        r.Duration = t.Duration;
        r.Size = t.Size;
        r.Samples = t.Samples;
        r.Channels = t.Channels;
        r.BitsPerSample = t.BitsPerSample;
        r.FormatTag = t.FormatTag;
        // PlayCount starts at zero, so the total reported after step 7 comes from the updates
        // alone.
        r.Rating = r.Protected = r.PlayCount = 0;
        r.Year = t.Year;
        r.Track = t.TrackNo;
        r.FolderName = data.text(t.FolderName);
        r.FileName = data.text(t.FileName);
        r.FormatString = data.text(t.FormatString);
        r.Comments = data.text(t.Comments);
        r.Copyright = data.text(t.Copyright);
        r.Title = data.text(t.Title);
        r.URL = data.text(t.URL);
        r.EncodedBy = data.text(t.EncodedBy);
        r.Composer = data.text(t.Composer);
        r.OriginalArtist = data.text(t.OriginalArtist);
        // Measured once all fields are set, since strings and the playlist array count towards the
        // packed size.
        const uint32_t size = tblDetail.packedSize(&r);
        packedBytes += size;
        // Rounds up to the next multiple of 64: 130 bytes count as 192, while 128 stay 128.
        quantaBytes += (size + 63) / 64 * 64;
        dbInsertRecord(db, tblDetail, &r);
    }
}

}  // namespace

// Runs the ten steps in order on one file, each starting from the state the one before left, so
// they can't be reordered or run alone. Step k fills result.steps[k - 1] with its time and a text
// describing the outcome. An exception stops the run, puts its message in result.error and returns
// false; the steps already finished keep their results.
bool runEngine(const DataSet& data, const std::string& path, SideResult& result) {
    try {
        dbRegisterIndexOps();
        dbRegisterQueryExecution();
        // Clears what an earlier run left, so that the load starts without old records and the
        // file sizes describe this run only.
        removeDatabaseFiles(path);
        // The library's settings: pool from DB_POOL_SIZE or sized automatically,
        // 4 MiB growth, an index of 524,288 entries, one thread.
        auto db = std::make_unique<dbDatabase>(dbDatabase::dbAllAccess, 0, dbDatabase::defaultGrowthQuantum,
                                               dbDatabase::defaultInitialIndexCapacity, 1);
        dbCountingFile* io = openCounted(*db, path);

        // 1. Every name record and every track in one transaction.
        {
            // Timing covers the inserts and the commit. The clock is read before file sizes, index
            // statistics and totals are gathered, which keeps the checking out of the result.
            Stopwatch w(1);
            uint64_t packedBytes = 0, quantaBytes = 0;
            loadLibrary(*db, data, -1, packedBytes, quantaBytes);
            if (!db->commit()) throw std::runtime_error("load: commit rolled back");
            result.steps[0].seconds = w.seconds();
            result.loadedBytes = fileSize(path);
            // The averages divide by the number of tracks, so an empty data set gets no note here.
            if (!data.tracks.empty()) {
                char line[200];
                std::snprintf(line, sizeof line,
                              "page pool %u frames (%.0f MiB); track records: %.0f bytes packed on average, %.0f in "
                              "64-byte quanta, %.1f MiB in all",
                              db->pool().poolSize(), db->pool().poolSize() * 8192.0 / (1024.0 * 1024.0),
                              double(packedBytes) / data.tracks.size(), double(quantaBytes) / data.tracks.size(),
                              double(quantaBytes) / (1024.0 * 1024.0));
                result.note = line;
            }
            if (std::getenv("BENCH_SPACE")) std::fprintf(stderr, "after load: %s\n", indexSpace(*db).c_str());
            const TrackTotals t = totals(*db);
            // Name counts come from the table descriptors, while track and playlist counts come
            // from walking the records, so the check covers both.
            result.steps[0].check = checkLoad(tblGenre.nRows, tblAlbum.nRows, tblArtist.nRows, tblPlayList.nRows,
                                              t.tracks, t.playlistEntries);
        }

        // Filled in step 7 but appended to the note only in step 9, hence declared outside both.
        std::string stepSeven;
        Bound folder, file;
        // Built once and used by steps 2 and 7. It refers to the two buffers above, which must
        // therefore live as long as the query; set() changes the values without touching the query
        // text.
        dbQueryText byPath;
        byPath = "FolderName=";
        byPath.bind(folder.text).text(" and FileName=").bind(file.text);

        // 2. Lookups by (FolderName, FileName), each its own read transaction.
        {
            dbRecordCursor<DetailRecord> c(&tblDetail);
            uint64_t found = 0, h = fnvStart;
            std::string first;
            Stopwatch w(2);
            for (uint32_t i : data.work.lookups) {
                const Track& t = data.tracks[i];
                folder.set(data.text(t.FolderName));
                file.set(data.text(t.FileName));
                c.select(byPath);
                for (DetailRecord* p = c.current(); p != nullptr; p = c.next()) {
                    if (found++ == 0) first = p->Title;
                    // The digest is chained from row to row, so it depends on the order of the
                    // lookups as well as on the rows found.
                    h = trackDigest(h, sv(p->Title), sv(p->FileName), p->Year, p->Size, p->PlayCount);
                }
                // Inside the timed loop, so each lookup also pays for ending its transaction.
                db->commit();
            }
            // Values in a braced list are evaluated left to right, so the clock is read before the
            // check text is built. The steps below that use the same form depend on it too.
            result.steps[1] = {w.seconds(), checkCountDigest(found, h, first)};
        }

        // 3. Albums by name.
        {
            dbRecordCursor<NameRecord> c(&tblAlbum);
            Bound name;
            dbQueryText q;
            // This query binds a buffer of its own, declared in the same block, so both go away
            // together.
            q = "Name=";
            q.bind(name.text);
            uint64_t found = 0, h = fnvStart;
            std::string first;
            Stopwatch w(3);
            for (uint32_t a : data.work.albumLookups) {
                name.set(data.text(data.albums[a]));
                c.select(q);
                for (NameRecord* p = c.current(); p != nullptr; p = c.next()) {
                    if (found++ == 0) first = p->Name;
                    h = fnv(h, sv(p->Name));
                }
                db->commit();
            }
            result.steps[2] = {w.seconds(), checkCountDigest(found, h, first)};
        }

        // 4. The join through the genre reference, sorted by title.
        {
            dbRecordCursor<DetailRecord> c(&tblDetail);
            Bound genre;
            dbQueryText q;
            // The dotted name goes from the track through its Genre reference to the name of the
            // genre record, so the condition needs no id from the caller.
            q = "Genre.Name=";
            q.bind(genre.text).text(" order by Title");
            uint64_t rows = 0, h = fnvStart;
            std::string first;
            Stopwatch w(4);
            for (uint32_t g : data.work.genreQueries) {
                genre.set(data.text(data.genres[g]));
                c.select(q);
                for (DetailRecord* p = c.current(); p != nullptr; p = c.next()) {
                    if (rows++ == 0) first = p->Title;
                    // Only titles enter the digest, so tracks with equal titles may come in either
                    // order without changing it.
                    h = fnv(h, sv(p->Title));
                }
                db->commit();
            }
            result.steps[3] = {w.seconds(), checkCountDigest(rows, h, first)};
        }

        // 5. Full scan with a pattern no index serves.
        {
            dbRecordCursor<DetailRecord> c(&tblDetail);
            const std::string text = std::string("Title like '") + data.work.scanPattern + "'";
            dbQueryText q;
            q = text.c_str();
            uint64_t rows = 0, h = 0;
            std::string first;
            Stopwatch w(5);
            c.select(q);
            for (DetailRecord* p = c.current(); p != nullptr; p = c.next()) {
                rows++;
                // The query asks for no order, so the row hashes are added up: a sum is the same
                // whatever order the rows arrive in. For that reason it starts at 0 and not at
                // fnvStart.
                h += fnv(fnvStart, sv(p->FileName));
                // Keeps the smallest file name instead of the first one seen, again to be
                // independent of row order.
                if (first.empty() || sv(p->FileName) < first) first = p->FileName;
            }
            db->commit();
            result.steps[4] = {w.seconds(), checkCountDigest(rows, h, first)};
        }

        // 6. The first ten titles.
        {
            dbRecordCursor<DetailRecord> c(&tblDetail);
            dbQueryText q;
            // Ties at equal titles do not disturb the check, as only the titles are hashed.
            q = "order by Title limit 10";
            uint64_t rows = 0, h = fnvStart;
            std::string first;
            Stopwatch w(6);
            c.select(q);
            for (DetailRecord* p = c.current(); p != nullptr; p = c.next()) {
                if (rows++ == 0) first = p->Title;
                h = fnv(h, sv(p->Title));
            }
            db->commit();
            result.steps[5] = {w.seconds(), checkCountDigest(rows, h, first)};
        }

        // 7. One small update per durable transaction.
        {
            uint64_t changed = 0;
            // The counters have been running since the file was opened and include the load, so
            // the step subtracts these starting values.
            const uint64_t writes0 = io->writes, bytes0 = io->writeBytes, flushes0 = io->flushes;
            Stopwatch w(7);
            {
                dbRecordCursor<DetailRecord> c(&tblDetail);
                for (uint32_t i : data.work.updates) {
                    const Track& t = data.tracks[i];
                    folder.set(data.text(t.FolderName));
                    file.set(data.text(t.FileName));
                    // The same cursor is selected again after each commit. A track that appears
                    // twice in the update list is incremented twice, in two transactions.
                    c.select(byPath, cursorWritable);
                    for (DetailRecord* p = c.current(); p != nullptr; p = c.next()) {
                        p->PlayCount++;
                        c.update();
                        changed++;
                    }
                    if (!db->commit()) throw std::runtime_error("update: commit rolled back");
                }
            }
            // Read after the cursor's scope closes, so its destruction is timed, but before
            // totals() walks the table.
            const double seconds = w.seconds();
            const double commits = double(data.work.updates.size());
            char line[160];
            // Averages per commit: 3000 writes over 1000 updates print as 3.0 times.
            std::snprintf(line, sizeof line, "; a durable update wrote %.1f times (%.1f KiB) and flushed %.1f times",
                          double(io->writes - writes0) / commits, double(io->writeBytes - bytes0) / 1024 / commits,
                          double(io->flushes - flushes0) / commits);
            stepSeven = line;
            result.steps[6] = {seconds, "updated " + std::to_string(changed) + ", PlayCount total " +
                                            std::to_string(totals(*db).playCount)};
        }

        // 8. Delete the tracks of one audio type (their playlist entries live in
        // the records), one transaction.
        {
            const std::string text = "AudioType=" + std::to_string(data.work.deleteAudioType);
            uint64_t deleted = 0;
            Stopwatch w(8);
            {
                dbRecordCursor<DetailRecord> c(&tblDetail);
                dbQueryText q;
                q = text.c_str();
                // The select returns the number of rows it matched, which is kept as the deleted
                // count before the rows are removed.
                deleted = c.select(q, cursorWritable);
                c.removeAllSelected();
                if (!db->commit()) throw std::runtime_error("delete: commit rolled back");
            }
            const double seconds = w.seconds();
            // Walks what is left after the commit, so the reported tracks and playlist entries are
            // counted from records and not worked out from the number deleted.
            const TrackTotals t = totals(*db);
            result.steps[7] = {seconds, "deleted " + std::to_string(deleted) + ", tracks left " +
                                            std::to_string(t.tracks) + ", playlist entries left " +
                                            std::to_string(t.playlistEntries)};
        }

        // 9. Close, reopen; the open checks the stored schema against the descriptors.
        {
            Stopwatch w(9);
            db->close();
            // The second clock starts after the close, so openSeconds covers the open alone while
            // the step's time covers both.
            Stopwatch openOnly;
            io = openCounted(*db, path);
            result.openSeconds = openOnly.seconds();
            // Saved before totals(), whose walk over the table could add reads of its own to the
            // counters.
            const uint64_t openReads = io->reads, openBytes = io->readBytes;
            const double seconds = w.seconds();
            result.steps[8] = {seconds, "tracks " + std::to_string(totals(*db).tracks)};
            result.note += stepSeven + "; the reopen read " + std::to_string(openReads) + " times, " +
                           std::to_string(openBytes) + " bytes";
            // Closed before the file size is taken, so fileBytes is the size after the close has
            // finished.
            db->close();
        }
        result.fileBytes = fileSize(path);

        // 10. Compaction: the committed state copied beside the file and renamed
        // over it, as the program's compact does, while the file is open.
        {
            io = openCounted(*db, path);
            // Starts after the open, so only the copy and the rename are timed.
            Stopwatch w(10);
            const dbCopyResult r = dbBackupDatabase(*db, path);
            const double seconds = w.seconds();
            if (!r.ok()) throw std::runtime_error("compact: " + r.message);
            // Closing and opening again makes totals() read the file now found at the path, which
            // is the compacted copy, and not the one opened before the rename.
            db->close();
            io = openCounted(*db, path);
            result.steps[9] = {seconds, "tracks " + std::to_string(totals(*db).tracks)};
            db->close();
        }
        result.compactedBytes = fileSize(path);

        // What a compaction is measured against: a fresh load of what is left.
        {
            const std::string fresh = path + ".fresh";
            removeDatabaseFiles(fresh);
            io = openCounted(*db, fresh);
            uint64_t packedBytes = 0, quantaBytes = 0;
            // Leaves out the type that step 8 deleted, so the new file holds the same set of
            // tracks as the compacted one.
            loadLibrary(*db, data, int(data.work.deleteAudioType), packedBytes, quantaBytes);
            if (!db->commit()) throw std::runtime_error("fresh load: commit rolled back");
            db->close();
            char line[160];
            // A ratio of 1.000 means compaction gets as small as a new load; 1.050 means its file
            // is five percent larger.
            std::snprintf(line, sizeof line, "; a fresh load of the tracks left: %.1f MiB (compacted / fresh: %.3f)",
                          double(fileSize(fresh)) / (1024.0 * 1024.0), double(result.compactedBytes) / double(fileSize(fresh)));
            result.note += line;
            removeDatabaseFiles(fresh);
        }
        return true;
    } catch (const std::exception& e) {
        // The database object was declared inside the try block, so it has already been destroyed
        // when this line runs.
        result.error = e.what();
        return false;
    }
}

}  // namespace bench
