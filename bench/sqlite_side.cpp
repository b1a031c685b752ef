// The workload on SQLite through its C API with prepared statements, on a
// schema with the library's tables, fields and single-field indices. The
// playlist array of a track becomes rows of tblDetailPlayList keyed by
// (Detail, Position). LIKE is made case-sensitive, as the engine's is.
#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/workload.h"

namespace bench {

namespace {

// The INTEGER PRIMARY KEY ids are SQLite's own row ids and need no extra index. Names are not
// unique, so the lookups read on until no row is left. Title has no index, which means steps 4 and
// 6 sort and step 5 scans. No foreign keys are declared, so step 8 has to remove the playlist
// entries itself. WITHOUT ROWID stores those entries in key order, keeping the entries of one
// track together.
const char* const schemaSql = R"(
CREATE TABLE tblAlbum(id INTEGER PRIMARY KEY, Name TEXT NOT NULL);
CREATE INDEX tblAlbum_Name ON tblAlbum(Name);
CREATE TABLE tblArtist(id INTEGER PRIMARY KEY, Name TEXT NOT NULL);
CREATE INDEX tblArtist_Name ON tblArtist(Name);
CREATE TABLE tblGenre(id INTEGER PRIMARY KEY, Name TEXT NOT NULL);
CREATE INDEX tblGenre_Name ON tblGenre(Name);
CREATE TABLE tblPlayList(id INTEGER PRIMARY KEY, Name TEXT NOT NULL);
CREATE INDEX tblPlayList_Name ON tblPlayList(Name);
CREATE TABLE tblDetail(
  id INTEGER PRIMARY KEY,
  Album INTEGER NOT NULL, Artist INTEGER NOT NULL, Genre INTEGER NOT NULL, AudioType INTEGER NOT NULL,
  Frequency INTEGER NOT NULL, Bitrate INTEGER NOT NULL, Duration INTEGER NOT NULL, Size INTEGER NOT NULL,
  Samples INTEGER NOT NULL, Channels INTEGER NOT NULL, BitsPerSample INTEGER NOT NULL,
  FormatTag INTEGER NOT NULL, Rating INTEGER NOT NULL, Protected INTEGER NOT NULL,
  PlayCount INTEGER NOT NULL, Year INTEGER NOT NULL,
  FolderName TEXT NOT NULL, FileName TEXT NOT NULL, FormatString TEXT NOT NULL, Comments TEXT NOT NULL,
  Copyright TEXT NOT NULL, Title TEXT NOT NULL, URL TEXT NOT NULL, Track INTEGER NOT NULL,
  EncodedBy TEXT NOT NULL, Composer TEXT NOT NULL, OriginalArtist TEXT NOT NULL);
CREATE INDEX tblDetail_Album ON tblDetail(Album);
CREATE INDEX tblDetail_Artist ON tblDetail(Artist);
CREATE INDEX tblDetail_Genre ON tblDetail(Genre);
CREATE INDEX tblDetail_AudioType ON tblDetail(AudioType);
CREATE INDEX tblDetail_FolderName ON tblDetail(FolderName);
CREATE INDEX tblDetail_FileName ON tblDetail(FileName);
CREATE TABLE tblDetailPlayList(Detail INTEGER NOT NULL, Position INTEGER NOT NULL, PlayList INTEGER NOT NULL,
  PRIMARY KEY(Detail, Position)) WITHOUT ROWID;
)";

// Every stored column of a track, so a read hands back the whole record as a
// cursor fetch does. Title, FileName, Year, Size, PlayCount are columns 0-4.
#define TRACK_COLUMNS                                                                                    \
    "d.Title, d.FileName, d.Year, d.Size, d.PlayCount, d.Album, d.Artist, d.Genre, d.AudioType, "        \
    "d.Frequency, d.Bitrate, d.Duration, d.Samples, d.Channels, d.BitsPerSample, d.FormatTag, d.Rating, " \
    "d.Protected, d.FolderName, d.FormatString, d.Comments, d.Copyright, d.URL, d.Track, d.EncodedBy, "   \
    "d.Composer, d.OriginalArtist"

// Owns one connection and turns SQLite's error codes into exceptions. It cannot be copied, as two
// owners would close the same handle twice.
class Db {
public:
    explicit Db(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
            // SQLite hands out a handle even when opening fails, unless memory ran out. The
            // message is copied before the handle is closed, and the closing is done here because
            // the destructor does not run for an object whose constructor throws.
            std::string m = db_ ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close(db_);
            throw std::runtime_error("cannot open " + path + ": " + m);
        }
    }
    ~Db() {
        // close_v2 accepts statements that are still open, which suits unwinding after an
        // exception, where a destructor must not throw. In the normal course close() has already
        // set db_ to null.
        if (db_) sqlite3_close_v2(db_);
    }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    void close() {
        // Plain sqlite3_close refuses while a statement is not finalized and leaves the connection
        // open. db_ is then still set, so the destructor can release it. After success db_ is null
        // and a second call does nothing.
        if (db_ && sqlite3_close(db_) != SQLITE_OK) throw std::runtime_error("sqlite3_close: statements left open");
        db_ = nullptr;
    }
    void exec(const char* sql) {
        char* err = nullptr;
        // Runs all statements in the text, as the schema needs, and drops any rows they return.
        // The error text is allocated by SQLite, so it is copied and freed before the throw.
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
            std::string m = err ? err : "?";
            sqlite3_free(err);
            throw std::runtime_error(std::string("sqlite: ") + m + " in: " + sql);
        }
    }
    sqlite3* get() const { return db_; }
    int64_t scalar(const char* sql);

private:
    sqlite3* db_ = nullptr;
};

// Owns one prepared statement. It has to be destroyed before its Db is closed, which is why the
// steps below keep their statements in inner blocks.
class Stmt {
public:
    Stmt(Db& db, const char* sql) : db_(db.get()) {
        // The flag tells SQLite that the statement will be kept and reused many times. Only the
        // first statement in the text is compiled. If that fails s_ is null, so the throw leaves
        // nothing to finalize.
        if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s_, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("sqlite prepare: ") + sqlite3_errmsg(db_) + " in: " + sql);
    }
    ~Stmt() { sqlite3_finalize(s_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    // Parameters count from 1, while the columns read by integer and text count from 0. Returning
    // the object lets the calls be chained up to run().
    Stmt& bind(int i, int64_t v) {
        check(sqlite3_bind_int64(s_, i, v));
        return *this;
    }
    Stmt& bind(int i, const char* text) {
        // SQLITE_STATIC makes SQLite keep the pointer without copying, so the text must stay alive
        // and unchanged until the statement is reset or bound again. The texts passed in come from
        // the data set, which outlives the statements. The -1 means the length is found from the
        // terminating zero.
        check(sqlite3_bind_text(s_, i, text, -1, SQLITE_STATIC));
        return *this;
    }
    // true while a row is there.
    bool step() {
        const int rc = sqlite3_step(s_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw std::runtime_error(std::string("sqlite step: ") + sqlite3_errmsg(db_));
    }
    // For statements whose rows do not matter: steps to the end and resets, so the next bind can
    // follow at once. An error leaves through the exception in step().
    void run() {
        while (step()) {
        }
        reset();
    }
    void reset() {
        // The reset has to come first, because SQLite refuses to bind to a statement that is still
        // running. Its return code only repeats the error of the last step, which step() has
        // already thrown. Clearing the bindings turns a forgotten parameter into NULL, not the
        // value of the previous round.
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    int64_t integer(int col) const { return sqlite3_column_int64(s_, col); }
    // The view points into memory owned by SQLite and is good only until the next step or reset,
    // so callers copy what they keep. The text is fetched before its length, since fetching it may
    // convert the value and change the byte count. NULL gives an empty view.
    std::string_view text(int col) const {
        const unsigned char* p = sqlite3_column_text(s_, col);
        return p ? std::string_view(reinterpret_cast<const char*>(p), size_t(sqlite3_column_bytes(s_, col)))
                 : std::string_view();
    }

private:
    void check(int rc) {
        if (rc != SQLITE_OK) throw std::runtime_error(std::string("sqlite bind: ") + sqlite3_errmsg(db_));
    }
    sqlite3* db_;
    sqlite3_stmt* s_ = nullptr;
};

// Defined down here because it needs the complete Stmt. It returns the first column of the first
// row, and the statement is finalized on return, so it does not stand in the way of a later
// close(). A NULL, as sum() gives over no rows, reads as 0.
int64_t Db::scalar(const char* sql) {
    Stmt s(*this, sql);
    if (!s.step()) throw std::runtime_error(std::string("no row from: ") + sql);
    return s.integer(0);
}

// To be called after every open: the synchronous and LIKE settings belong to the connection and
// are lost when it closes. With FULL, SQLite syncs at each commit in both journal modes, which is
// what makes the commits of step 7 durable.
void configure(Db& db, bool wal) {
    db.exec(wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE");
    db.exec("PRAGMA synchronous=FULL");
    db.exec("PRAGMA case_sensitive_like=ON");
}

// Shared by step 2, which runs it, and step 9, which merely prepares it to make SQLite read the
// schema.
const char* const lookupSql =
    "SELECT " TRACK_COLUMNS " FROM tblDetail d WHERE d.FolderName = ?1 AND d.FileName = ?2";

}  // namespace

// Runs the ten steps in order on one file, each on the state the earlier ones left. On failure it
// returns false with the message in result.error, and the steps completed by then keep their times
// and checks.
bool runSqlite(const DataSet& data, const std::string& path, bool wal, SideResult& result) {
    try {
        // A file left from an earlier run would already have the tables, and CREATE TABLE would
        // fail on it.
        removeDatabaseFiles(path);
        // Held by pointer because steps 9 and 10 close the connection and put a new one in its
        // place.
        auto db = std::make_unique<Db>(path);
        configure(*db, wal);
        db->exec(schemaSql);

        // 1. Every name record and every track in one transaction.
        {
            Stopwatch w(1);
            db->exec("BEGIN");
            {
                const std::pair<const char*, const std::vector<uint32_t>*> names[] = {
                    {"INSERT INTO tblGenre(id, Name) VALUES(?1, ?2)", &data.genres},
                    {"INSERT INTO tblAlbum(id, Name) VALUES(?1, ?2)", &data.albums},
                    {"INSERT INTO tblArtist(id, Name) VALUES(?1, ?2)", &data.artists},
                    {"INSERT INTO tblPlayList(id, Name) VALUES(?1, ?2)", &data.playlists},
                };
                for (auto& [sql, list] : names) {
                    Stmt s(*db, sql);
                    // Ids are list positions plus one: the genre at position 4 gets id 5. The
                    // tracks below add the same 1 to their album, artist, genre and playlist
                    // numbers, and the two must stay in step or the join of step 4 would hit the
                    // wrong genres.
                    for (size_t i = 0; i < list->size(); i++) s.bind(1, int64_t(i + 1)).bind(2, data.text((*list)[i])).run();
                }
                // Rating, Protected and PlayCount are the three literal zeros after ?13, so the
                // parameter numbers no longer match the column positions from there on: Year is
                // the 17th column but ?14. The zero PlayCount is the starting point for the total
                // checked in step 7.
                Stmt track(*db,
                           "INSERT INTO tblDetail(id, Album, Artist, Genre, AudioType, Frequency, Bitrate, Duration, "
                           "Size, Samples, Channels, BitsPerSample, FormatTag, Rating, Protected, PlayCount, Year, "
                           "FolderName, FileName, FormatString, Comments, Copyright, Title, URL, Track, EncodedBy, "
                           "Composer, OriginalArtist) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
                           "?13, 0, 0, 0, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25)");
                // The key is the track with the position in its list, so the same playlist may
                // occur twice for one track. The track at position 6 with playlists 4 and 0 gives
                // the rows (7, 0, 5) and (7, 1, 1).
                Stmt member(*db, "INSERT INTO tblDetailPlayList(Detail, Position, PlayList) VALUES(?1, ?2, ?3)");
                for (size_t i = 0; i < data.tracks.size(); i++) {
                    const Track& t = data.tracks[i];
                    const int64_t id = int64_t(i + 1);
                    track.bind(1, id).bind(2, t.album + 1).bind(3, t.artist + 1).bind(4, t.genre + 1);
                    track.bind(5, t.AudioType).bind(6, t.Frequency).bind(7, t.Bitrate).bind(8, t.Duration);
                    track.bind(9, t.Size).bind(10, t.Samples).bind(11, t.Channels).bind(12, t.BitsPerSample);
                    track.bind(13, t.FormatTag).bind(14, t.Year).bind(15, data.text(t.FolderName));
                    track.bind(16, data.text(t.FileName)).bind(17, data.text(t.FormatString));
                    track.bind(18, data.text(t.Comments)).bind(19, data.text(t.Copyright));
                    track.bind(20, data.text(t.Title)).bind(21, data.text(t.URL)).bind(22, t.TrackNo);
                    track.bind(23, data.text(t.EncodedBy)).bind(24, data.text(t.Composer));
                    track.bind(25, data.text(t.OriginalArtist)).run();
                    for (uint32_t k = 0; k < t.playlistCount; k++)
                        member.bind(1, id).bind(2, k).bind(3, t.playlists[k] + 1).run();
                }
            }
            db->exec("COMMIT");
            // Read after COMMIT, since that is where the data is forced to disk, and before the
            // counting queries, which are not part of the load.
            result.steps[0].seconds = w.seconds();
            // In WAL mode committed pages may still sit in the -wal file and not in the main one,
            // so the two sizes are added.
            result.loadedBytes = fileSize(path) + fileSize(path + "-wal");
            result.steps[0].check =
                checkLoad(uint64_t(db->scalar("SELECT count(*) FROM tblGenre")),
                          uint64_t(db->scalar("SELECT count(*) FROM tblAlbum")),
                          uint64_t(db->scalar("SELECT count(*) FROM tblArtist")),
                          uint64_t(db->scalar("SELECT count(*) FROM tblPlayList")),
                          uint64_t(db->scalar("SELECT count(*) FROM tblDetail")),
                          uint64_t(db->scalar("SELECT count(*) FROM tblDetailPlayList")));
        }

        // 2. Lookups by (FolderName, FileName), each its own read transaction.
        {
            // Prepared before the clock starts, so step 2 times the lookups alone and not the
            // compiling of the SQL. Steps 3 to 8 follow the same order.
            Stmt s(*db, lookupSql);
            uint64_t found = 0, h = fnvStart;
            std::string first;
            Stopwatch w(2);
            for (uint32_t i : data.work.lookups) {
                const Track& t = data.tracks[i];
                s.bind(1, data.text(t.FolderName)).bind(2, data.text(t.FileName));
                // Loops because nothing in the schema makes the pair of folder and file name
                // unique; a duplicate would raise the count and change the digest.
                while (s.step()) {
                    // Copies the title of the very first row over all lookups into a string, as
                    // the view would not survive the next step.
                    if (found++ == 0) first = s.text(0);
                    // Each digest feeds the next, so the value depends on the order of the rows as
                    // well as on their content.
                    h = trackDigest(h, s.text(0), s.text(1), s.integer(2), s.integer(3), s.integer(4));
                }
                s.reset();
            }
            // Items in a braced list are evaluated from left to right, so the clock is read before
            // the check text is built.
            result.steps[1] = {w.seconds(), checkCountDigest(found, h, first)};
        }

        // 3. Albums by name.
        {
            Stmt s(*db, "SELECT id, Name FROM tblAlbum WHERE Name = ?1");
            uint64_t found = 0, h = fnvStart;
            std::string first;
            Stopwatch w(3);
            for (uint32_t a : data.work.albumLookups) {
                s.bind(1, data.text(data.albums[a]));
                while (s.step()) {
                    if (found++ == 0) first = s.text(1);
                    h = fnv(h, s.text(1));
                }
                s.reset();
            }
            result.steps[2] = {w.seconds(), checkCountDigest(found, h, first)};
        }

        // 4. The join through the genre reference, sorted by title.
        {
            // Sorting is part of the measured time. The digest takes in titles only: tracks with
            // equal titles may come in any order among themselves, which leaves the sequence of
            // titles unchanged, while a digest over further columns could differ between correct
            // answers.
            Stmt s(*db, "SELECT " TRACK_COLUMNS
                        " FROM tblDetail d JOIN tblGenre g ON d.Genre = g.id WHERE g.Name = ?1 ORDER BY d.Title");
            uint64_t rows = 0, h = fnvStart;
            std::string first;
            Stopwatch w(4);
            for (uint32_t g : data.work.genreQueries) {
                s.bind(1, data.text(data.genres[g]));
                while (s.step()) {
                    if (rows++ == 0) first = s.text(0);
                    h = fnv(h, s.text(0));
                }
                s.reset();
            }
            result.steps[3] = {w.seconds(), checkCountDigest(rows, h, first)};
        }

        // 5. Full scan with a pattern no index serves.
        {
            // The pattern becomes part of the SQL text and is not bound, so it must not contain a
            // single quote, which would end the literal early.
            const std::string sql =
                std::string("SELECT " TRACK_COLUMNS " FROM tblDetail d WHERE d.Title LIKE '") +
                data.work.scanPattern + "'";
            Stmt s(*db, sql.c_str());
            // The digest starts at 0 because the rows' separate hashes are added to it: a sum is
            // the same in any order, and unsigned overflow simply wraps. The other query steps
            // chain from fnvStart because there the order counts.
            uint64_t rows = 0, h = 0;
            std::string first;
            Stopwatch w(5);
            while (s.step()) {
                rows++;
                // Scan order is the engine's business: digest as a set, report the least file name.
                h += fnv(fnvStart, s.text(1));
                // An empty first means no name has been kept yet. After that a smaller name
                // replaces it, so the outcome does not depend on the scan order.
                if (first.empty() || s.text(1) < first) first = s.text(1);
            }
            s.reset();
            result.steps[4] = {w.seconds(), checkCountDigest(rows, h, first)};
        }

        // 6. The first ten titles.
        {
            // Rows that tie on the tenth title may be chosen freely, so again only titles enter
            // the digest.
            Stmt s(*db, "SELECT " TRACK_COLUMNS " FROM tblDetail d ORDER BY d.Title LIMIT 10");
            uint64_t rows = 0, h = fnvStart;
            std::string first;
            Stopwatch w(6);
            while (s.step()) {
                if (rows++ == 0) first = s.text(0);
                h = fnv(h, s.text(0));
            }
            s.reset();
            result.steps[5] = {w.seconds(), checkCountDigest(rows, h, first)};
        }

        // 7. One small update per durable transaction.
        {
            // There is no BEGIN, so each run() is a transaction of its own and returns after its
            // commit. Wrapping the loop in one transaction would remove the very cost this step
            // measures.
            Stmt s(*db, "UPDATE tblDetail SET PlayCount = PlayCount + 1 WHERE FolderName = ?1 AND FileName = ?2");
            uint64_t changed = 0;
            Stopwatch w(7);
            for (uint32_t i : data.work.updates) {
                const Track& t = data.tracks[i];
                s.bind(1, data.text(t.FolderName)).bind(2, data.text(t.FileName)).run();
                // Has to be read before another statement changes rows, as it reports on the
                // latest one. An update that finds no track adds 0.
                changed += uint64_t(sqlite3_changes(db->get()));
            }
            const double seconds = w.seconds();
            // PlayCount began at 0 for all tracks, so the total must equal the number of changed
            // rows: 500 single-row updates give "updated 500, PlayCount total 500".
            result.steps[6] = {seconds, "updated " + std::to_string(changed) + ", PlayCount total " +
                                            std::to_string(db->scalar("SELECT sum(PlayCount) FROM tblDetail"))};
        }

        // 8. Delete the tracks of one audio type with their playlist entries, one transaction.
        {
            // The playlist entries are found through the AudioType of their tracks, so this
            // statement must run before the tracks are deleted. In the other order the subquery
            // would find nothing and the entries would stay behind.
            Stmt members(*db,
                         "DELETE FROM tblDetailPlayList WHERE Detail IN (SELECT id FROM tblDetail WHERE AudioType = ?1)");
            Stmt tracks(*db, "DELETE FROM tblDetail WHERE AudioType = ?1");
            Stopwatch w(8);
            db->exec("BEGIN");
            members.bind(1, data.work.deleteAudioType).run();
            tracks.bind(1, data.work.deleteAudioType).run();
            // Counts the rows of the second DELETE, so this is the number of tracks without their
            // playlist entries.
            const uint64_t deleted = uint64_t(sqlite3_changes(db->get()));
            db->exec("COMMIT");
            const double seconds = w.seconds();
            result.steps[7] = {seconds, "deleted " + std::to_string(deleted) + ", tracks left " +
                                            std::to_string(db->scalar("SELECT count(*) FROM tblDetail")) +
                                            ", playlist entries left " +
                                            std::to_string(db->scalar("SELECT count(*) FROM tblDetailPlayList"))};
        }

        // 9. Close, reopen, and let the schema be read (by preparing a statement).
        {
            Stopwatch w(9);
            // All earlier statements were finalized at the end of their blocks, so the close
            // succeeds. In WAL mode closing the last connection also copies the log into the main
            // file, and that work counts in step 9.
            db->close();
            // A second clock inside the first: w covers closing and reopening, openOnly the
            // reopening with its settings and the first prepare. A close of 0.30 s and a reopen of
            // 0.02 s give 0.32 for the step and 0.02 for openSeconds.
            Stopwatch openOnly;
            db = std::make_unique<Db>(path);
            configure(*db, wal);
            { Stmt s(*db, lookupSql); }
            result.openSeconds = openOnly.seconds();
            result.steps[8] = {w.seconds(), "tracks " + std::to_string(db->scalar("SELECT count(*) FROM tblDetail"))};
            db->close();
        }
        result.fileBytes = fileSize(path) + fileSize(path + "-wal");

        // 10. VACUUM rebuilds the file without its free pages.
        {
            // Opened and configured before the clock starts, so step 10 times VACUUM alone. VACUUM
            // cannot run inside a transaction, so no BEGIN may precede it.
            db = std::make_unique<Db>(path);
            configure(*db, wal);
            Stopwatch w(10);
            db->exec("VACUUM");
            const double seconds = w.seconds();
            result.steps[9] = {seconds, "tracks " + std::to_string(db->scalar("SELECT count(*) FROM tblDetail"))};
            // Closed before the size is taken, so that in WAL mode the rebuilt pages have moved
            // from the log to the main file.
            db->close();
        }
        result.compactedBytes = fileSize(path) + fileSize(path + "-wal");
        return true;
    } catch (const std::exception& e) {
        // By now unwinding has finalized the open statements and closed the connection, which
        // rolls back a transaction left unfinished. Only exceptions derived from std::exception
        // are turned into a result here.
        result.error = e.what();
        return false;
    }
}

}  // namespace bench
