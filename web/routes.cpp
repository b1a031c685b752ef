/*
 * Answers the server's requests through the table at the end, which pairs each method and path
 * with a handler. A handler that needs the library first checks the path, query and body, then
 * passes a lambda to api.worker.run and sends the JSON that comes back. run() blocks until the
 * lambda has finished on the library thread, so the lambdas may capture the handler's locals by
 * reference. Errors leave as exceptions, for the caller of the handler to turn into answers.
 * Imports go through api.imports instead, so their requests don't wait for the library.
 */
#include "web/routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "app/editing.h"
#include "app/listing.h"
#include "app/playlists.h"
#include "app/stats.h"
#include "web/audio.h"
#include "web/errors.h"
#include "web/page.h"

namespace {

using Req = httplib::Request;
using Res = httplib::Response;
using Access = LibraryWorker::Access;

// By default dump() throws on bytes that are not valid UTF-8; with the replace handler such a text
// still gives an answer, with replacement characters in it.
void sendJson(Res& res, const ojson& body, int status = 200) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, ojson::error_handler_t::replace), "application/json; charset=utf-8");
}

// Group 0 is the whole path, so the ids start at group 1. The routes' \d+ also matches 0, which is
// answered with 404 like any number that doesn't parse.
int32_t idAt(const Req& req, size_t group) {
    const std::optional<int32_t> id = parseInt32(req.matches[group].str());
    if (!id || *id <= 0) throw HttpError(404, "no record with Id " + req.matches[group].str());
    return *id;
}

// A query parameter as a count: absent gives fallback.
long countParam(const Req& req, const char* name, long fallback, long most) {
    if (!req.has_param(name)) return fallback;
    const std::optional<int32_t> n = parseInt32(req.get_param_value(name));
    if (!n || *n < 0) throw HttpError(400, std::string(name) + " takes a count, not '" + req.get_param_value(name) + "'");
    // A count above the limit is lowered without an error: limit=5000 with most 1000 gives 1000.
    return std::min<long>(*n, most);
}

ojson bodyObject(const Req& req) {
    // Malformed JSON, an empty body included, makes parse() throw before the object check.
    const ojson body = ojson::parse(req.body);
    if (!body.is_object()) throw HttpError(400, "the body must be a JSON object");
    return body;
}

std::vector<int32_t> bodyIds(const ojson& body) {
    const auto it = body.find("ids");
    if (it == body.end() || !it->is_array() || it->empty()) throw HttpError(400, "give \"ids\": a list of track Ids");
    std::vector<int32_t> ids;
    for (const ojson& v : *it) {
        // 3 passes; 3.0 and "3" are refused. The list keeps the request's order and any
        // duplicates.
        if (!v.is_number_integer()) throw HttpError(400, "a track Id is a whole number");
        ids.push_back(v.get<int32_t>());
    }
    return ids;
}

ojson nameList(const std::vector<NameEntry>& names) {
    ojson list = ojson::array();
    for (const NameEntry& n : names) list.push_back({{"id", n.id}, {"name", n.name}});
    return list;
}

// The name of record id of table, for the operations that take names.
std::string nameOf(Session& s, NameTable table, int32_t id) {
    // Scans the names read from the table, so the cost grows with its size. When the id is not
    // there the throw ends the caller's job, and a write job then leaves nothing changed.
    for (const NameEntry& n : selectNames(s, table, "")) {
        if (n.id == id) return n.name;
    }
    throwFailed("no " + nameTableSingular(table) + " with Id " + std::to_string(id));
}

// --- tracks

void listTracks(Api& api, const Req& req, Res& res) {
    const std::string where = req.get_param_value("where");
    // The cap of 2^30 keeps offset + limit below 2^31, so the sum in listTracks fits even a 32-bit
    // long.
    const long offset = countParam(req, "offset", 0, 1L << 30);
    const long limit = countParam(req, "limit", 100, maxTracksPerPage);
    sendJson(res, api.worker.run(Access::read, [&](Session& s) {
        ojson page = ojson::array();
        long total = 0;
        // Every match is counted but only the window is kept: offset 100 and limit 50 keep the
        // matches at positions 100 to 149, counted from 0, while total runs on to the end. A limit
        // of 0 gives the total alone.
        forEachTrack(s, where, [&](const ojson& t) {
            if (total >= offset && total < offset + limit) page.push_back(t);
            total += 1;
        });
        return ojson{{"total", total}, {"offset", offset}, {"limit", limit}, {"tracks", std::move(page)}};
    }));
}

void getTrack(Api& api, const Req& req, Res& res) {
    const int32_t id = idAt(req, 1);
    sendJson(res, api.worker.run(Access::read, [&](Session& s) { return showTrack(s, id); }));
}

// The body's fields as assignments, checked before the library is touched:
// a text, a whole number, or null for an empty text.
std::vector<Assignment> bodyAssignments(const ojson& body) {
    if (body.empty()) throw HttpError(400, "give the fields to change");
    std::vector<Assignment> list;
    // Each value becomes text for makeAssignment: 7 becomes "7" and null stays the empty text.
    // Fractions, booleans, arrays and objects are refused.
    for (const auto& [key, value] : body.items()) {
        std::string text;
        if (value.is_string()) {
            text = value.get<std::string>();
        } else if (value.is_number_integer()) {
            text = std::to_string(value.get<int64_t>());
        } else if (!value.is_null()) {
            throw HttpError(400, "field " + key + " takes a text or a whole number");
        }
        // The check below reads the field the assignment resolved to, not the key as the request
        // spelled it.
        Assignment a = makeAssignment(key, text);
        // A track's file is where an import found it: were its path editable
        // here, a request could have the server read any file of its machine.
        if (a.field->key == std::string_view("FolderName") || a.field->key == std::string_view("FileName")) {
            throw HttpError(400, "field " + std::string(a.field->key) + " cannot be set from the web: a track's file "
                                 "is where it was imported from");
        }
        list.push_back(std::move(a));
    }
    return list;
}

void editTrack(Api& api, const Req& req, Res& res) {
    const int32_t id = idAt(req, 1);
    const std::vector<Assignment> assignments = bodyAssignments(bodyObject(req));
    // Change and reading back share one write job, so the answer shows the track as this change
    // left it. Should showTrack throw, the change is not kept either.
    sendJson(res, api.worker.run(Access::write, [&](Session& s) {
        setTrack(s, id, assignments);
        return showTrack(s, id);
    }));
}

void deleteTrack(Api& api, const Req& req, Res& res) {
    const int32_t id = idAt(req, 1);
    sendJson(res, api.worker.run(Access::write, [&](Session& s) {
        removeTracks(s, {id});
        return ojson{{"deleted", id}};
    }));
}

// The file of a track, by its stored path only, read in pieces as the
// response is written; the server answers a byte range with 206.
void trackAudio(Api& api, const Req& req, Res& res) {
    const int32_t id = idAt(req, 1);
    // The library is needed only for the path and the type; this job ends before the file is
    // opened, so sending audio doesn't hold up the library thread.
    const ojson track = api.worker.run(Access::read, [&](Session& s) { return showTrack(s, id); });
    const std::string path = trackPath(track);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // fstat looks at the descriptor already open, so the size and type belong to the very file
    // that will be read. A directory can be opened read-only too, which is why the type is
    // checked.
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        throw HttpError(404, "the file of track " + std::to_string(id) + " cannot be read: " + path);
    }
    // The content provider outlives this handler and must be copyable, so its copies share the
    // descriptor. The last copy to go closes it, whether the response was completed or broken off.
    auto file = std::shared_ptr<int>(new int(fd), [](int* f) {
        ::close(*f);
        delete f;
    });
    res.set_header("Accept-Ranges", "bytes");
    res.set_content_provider(
        size_t(st.st_size), audioContentType(track["AudioType"].get<int32_t>()),
        [file](size_t offset, size_t length, httplib::DataSink& sink) {
            // The server calls this again with a higher offset until the range is sent. A file of
            // 150000 bytes goes out as 65536, 65536 and 18928.
            char buffer[65536];
            const size_t want = std::min(length, sizeof buffer);
            ssize_t n;
            do {
                // pread takes the offset with each call, so a range can start anywhere and no file
                // position has to be kept. A read broken off by a signal is tried again.
                n = ::pread(*file, buffer, want, off_t(offset));
            } while (n < 0 && errno == EINTR);
            if (n <= 0) return false;  // the file shrank or failed: end the response
            return sink.write(buffer, size_t(n));
        });
}

// --- names

template <NameTable table>
void listNames(Api& api, const Req& req, Res& res) {
    // The table is a template parameter because Route holds a plain function pointer, which cannot
    // carry a captured value.
    const std::string where = req.get_param_value("where");
    sendJson(res, api.worker.run(Access::read, [&](Session& s) { return nameList(selectNames(s, table, where)); }));
}

// A name record with its tracks (by name: the operations join tracks to
// their records' names).
template <NameTable table>
void showName(Api& api, const Req& req, Res& res) {
    const int32_t id = idAt(req, 1);
    sendJson(res, api.worker.run(Access::read, [&](Session& s) {
        const std::string name = nameOf(s, table, id);
        std::vector<ojson> tracks;
        // Playlists have an operation of their own for their tracks; the other tables select
        // tracks by the record's name.
        if (table == NameTable::playlists) {
            tracks = playListTracks(s, name);
        } else {
            // For an artist the query starts with Artist.Name =, and the order travels in the same
            // text.
            const char* field = table == NameTable::albums ? "Album" : table == NameTable::artists ? "Artist" : "Genre";
            tracks = selectTracks(s, std::string(field) + ".Name = " + queryString(name) + " order by Track");
        }
        return ojson{{"id", id}, {"name", name}, {"tracks", tracks}};
    }));
}

// --- playlists

void createPlayListRoute(Api& api, const Req& req, Res& res) {
    const ojson body = bodyObject(req);
    // contains() must come first: body is const, and [] with a missing key is undefined on a const
    // JSON object.
    if (!body.contains("name") || !body["name"].is_string()) throw HttpError(400, "give the playlist's \"name\"");
    const std::string name = body["name"].get<std::string>();
    sendJson(res, api.worker.run(Access::write, [&](Session& s) {
        newPlayList(s, name);
        // The new record's id is looked up by name within the same job, before another job can
        // touch the playlist.
        return ojson{{"id", findPlayList(s, name)}, {"name", name}};
    }), 201);
}

void addToPlayListRoute(Api& api, const Req& req, Res& res) {
    const int32_t id = idAt(req, 1);
    // The body is read before the job is queued, so a bad list never takes the write lock.
    const std::vector<int32_t> ids = bodyIds(bodyObject(req));
    sendJson(res, api.worker.run(Access::write, [&](Session& s) {
        // The name is looked up inside the write job, so no other write can rename or delete the
        // playlist between the lookup and its use.
        const std::string name = nameOf(s, NameTable::playlists, id);
        addToPlayList(s, name, ids);
        return ojson{{"id", id}, {"name", name}, {"tracks", playListTracks(s, name)}};
    }));
}

void removeFromPlayListRoute(Api& api, const Req& req, Res& res) {
    const int32_t id = idAt(req, 1);
    // For /api/playlists/3/tracks/15, group 1 gives playlist 3 and group 2 gives track 15.
    const int32_t track = idAt(req, 2);
    sendJson(res, api.worker.run(Access::write, [&](Session& s) {
        const std::string name = nameOf(s, NameTable::playlists, id);
        removeFromPlayList(s, name, {track});
        return ojson{{"id", id}, {"name", name}, {"tracks", playListTracks(s, name)}};
    }));
}

void deletePlayListRoute(Api& api, const Req& req, Res& res) {
    const int32_t id = idAt(req, 1);
    sendJson(res, api.worker.run(Access::write, [&](Session& s) {
        // The name must be read before the removal, which takes a name and leaves no record to
        // look up for the answer.
        const std::string name = nameOf(s, NameTable::playlists, id);
        removeName(s, NameTable::playlists, name);
        return ojson{{"deleted", id}, {"name", name}};
    }));
}

// --- stats and import

void statsRoute(Api& api, const Req&, Res& res) {
    // Totals and spreads come from one read job, so they describe the same commit and agree with
    // each other.
    sendJson(res, api.worker.run(Access::read, [&](Session& s) {
        const LibraryStats st = libraryStats(s);
        const TrackSpread spread = trackSpread(s);
        ojson genres = ojson::array(), years = ojson::array();
        for (const auto& [name, n] : spread.perGenre) genres.push_back({{"name", name}, {"tracks", n}});
        for (const auto& [year, n] : spread.perYear) years.push_back({{"year", year}, {"tracks", n}});
        return ojson{{"tracks", st.tracks},       {"albums", st.albums},       {"artists", st.artists},
                     {"genres", st.genres},       {"playlists", st.playlists}, {"fileSize", st.fileSize},
                     {"duration", st.duration},   {"perGenre", genres},        {"perYear", years}};
    }));
}

void startImport(Api& api, const Req& req, Res& res) {
    const ojson body = bodyObject(req);
    if (!body.contains("folder") || !body["folder"].is_string() || body["folder"].get<std::string>().empty()) {
        throw HttpError(400, "give the \"folder\" to import, a path on the server's machine");
    }
    // Subfolders are included unless the request says false; a value that is not a boolean makes
    // value() throw.
    const bool recursive = body.value("recursive", true);
    const int id = api.imports.start(body["folder"].get<std::string>(), recursive);
    // 202 because the import goes on after this answer; the id in it is what the client polls
    // /api/import/ with.
    sendJson(res, api.imports.status(id), 202);
}

void importStatus(Api& api, const Req& req, Res& res) {
    // Jobs are kept in memory only, so numbers from an earlier run of the server are unknown here
    // or belong to other jobs.
    const ojson status = api.imports.status(idAt(req, 1));
    if (status.is_null()) throw HttpError(404, "no import job " + req.matches[1].str());
    sendJson(res, status);
}

// --- the page

void pageRoute(Api& api, const Req&, Res& res) {
    res.set_content(pageHtml(api.token), "text/html; charset=utf-8");
}
void scriptRoute(Api&, const Req&, Res& res) {
    res.set_content(std::string(pageScript()), "text/javascript; charset=utf-8");
}
void styleRoute(Api&, const Req&, Res& res) { res.set_content(std::string(pageStyle()), "text/css; charset=utf-8"); }

}  // namespace

// The server's handlers keep references to these entries, so the table is static and const: it is
// built once and its entries never move. A pattern must match the whole path, so
// /api/tracks/5/audio does not reach getTrack. The third value switches on the token and origin
// check; a new route that changes anything must set it to true, as the POST, PATCH and DELETE
// entries do.
const std::vector<Route>& routes() {
    static const std::vector<Route> table = {
        {"GET", "/", false, pageRoute},
        {"GET", "/app.js", false, scriptRoute},
        {"GET", "/style.css", false, styleRoute},
        {"GET", "/api/tracks", false, listTracks},
        {"GET", R"(/api/tracks/(\d+))", false, getTrack},
        {"PATCH", R"(/api/tracks/(\d+))", true, editTrack},
        {"DELETE", R"(/api/tracks/(\d+))", true, deleteTrack},
        {"GET", R"(/api/tracks/(\d+)/audio)", false, trackAudio},
        {"GET", "/api/albums", false, listNames<NameTable::albums>},
        {"GET", R"(/api/albums/(\d+))", false, showName<NameTable::albums>},
        {"GET", "/api/artists", false, listNames<NameTable::artists>},
        {"GET", R"(/api/artists/(\d+))", false, showName<NameTable::artists>},
        {"GET", "/api/genres", false, listNames<NameTable::genres>},
        {"GET", R"(/api/genres/(\d+))", false, showName<NameTable::genres>},
        {"GET", "/api/playlists", false, listNames<NameTable::playlists>},
        {"GET", R"(/api/playlists/(\d+))", false, showName<NameTable::playlists>},
        {"POST", "/api/playlists", true, createPlayListRoute},
        {"POST", R"(/api/playlists/(\d+)/tracks)", true, addToPlayListRoute},
        {"DELETE", R"(/api/playlists/(\d+)/tracks/(\d+))", true, removeFromPlayListRoute},
        {"DELETE", R"(/api/playlists/(\d+))", true, deletePlayListRoute},
        {"GET", "/api/stats", false, statsRoute},
        {"POST", "/api/import", true, startImport},
        {"GET", R"(/api/import/(\d+))", false, importStatus},
    };
    return table;
}
