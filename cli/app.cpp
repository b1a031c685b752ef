#include "cli/app.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "automation/register.h"
#include "cli/check_command.h"
#include "cli/libraryfile.h"
#include "cli/progress.h"
#include "cli/trackfields.h"
#include "engine/storage/errors.h"
#include "library/audiolibrary.h"
#include "library/folderlist.h"
#include "mediatag/taglibreader.h"
#include "platform/text.h"

#ifndef AUDIOLIB_VERSION
#define AUDIOLIB_VERSION "1.0.0"
#endif

namespace {

// A command that cannot go on. An empty message means the reason has been
// printed already (the engine prints its own errors).
struct CliFailure : std::runtime_error {
    CliFailure(int s, const std::string& message) : std::runtime_error(message), status(s) {}
    int status;
};

[[noreturn]] void usageError(const std::string& message) { throw CliFailure(exitUsage, message); }
[[noreturn]] void failed(const std::string& message) { throw CliFailure(exitFailed, message); }

struct Options {
    std::string db;
    bool json = false;
    bool progress = false;
};

void out(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

std::string dumpJson(const ojson& j, int indent = -1) {
    return j.dump(indent, ' ', false, ojson::error_handler_t::replace);
}

// Display width of UTF-8 text, in code points.
size_t textWidth(const std::string& text) {
    size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

std::string padded(const std::string& text, size_t width) {
    const size_t w = textWidth(text);
    return w >= width ? text : text + std::string(width - w, ' ');
}

// Rows of columns, every column but the last padded to its widest cell.
std::string alignedRows(const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> widths;
    for (const auto& row : rows) {
        if (widths.size() < row.size()) widths.resize(row.size(), 0);
        for (size_t c = 0; c < row.size(); c++) widths[c] = std::max(widths[c], textWidth(row[c]));
    }
    std::string text;
    for (const auto& row : rows) {
        std::string line;
        for (size_t c = 0; c < row.size(); c++) {
            if (c + 1 < row.size()) {
                line += padded(row[c], widths[c]) + "  ";
            } else {
                line += row[c];
            }
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        text += line + "\n";
    }
    return text;
}

std::string trackPath(const ojson& t) {
    const std::string folder = t["FolderName"].get<std::string>();
    const std::string file = t["FileName"].get<std::string>();
    return folder.empty() ? file : folder + "/" + file;
}

std::string nameOrEmpty(const ojson& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// --- The open library ------------------------------------------------------------

class Session {
public:
    explicit Session(const Options& options) : library_(makeTagLibReader) {
        const std::optional<std::string> path = libraryFilePath(options.db, processEnvironment());
        if (!path) failed("no library file: give --db FILE or set AUDIOLIB_DB (no home folder is known)");
        path_ = *path;
        // Only the default file's folder is made: a --db path with a folder that
        // does not exist is more likely a typing error than a wish.
        if (options.db.empty() && !makeLibraryFolder(path_)) {
            failed("cannot make the folder of the library " + path_);
        }
        AudioLibrary2::clearLastError();
        library_.DBOpen(utf8ToUtf16(path_));
        if (!AudioLibrary2::isDatabaseOpen()) {
            if (libraryInUse(path_)) {
                failed("the library " + path_ +
                       " is in use: another audiolib is changing it; try again when it has finished");
            }
            failed("cannot open the library " + path_);
        }
        AudioLibrary2::clearLastError();
    }
    // Whatever was not committed is rolled back before the file is closed.
    ~Session() {
        if (!AudioLibrary2::isDatabaseOpen()) return;
        library_.DBRollback();
        library_.DBClose();
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    AudioLibrary2& library() { return library_; }
    Detail& tracks() { return *library_.get_Detail(); }
    const std::string& path() const { return path_; }

    // Fails the command when the engine reported an error since the last check.
    void check() {
        if (AudioLibrary2::lastErrorCode() != 0) failed("the command failed; nothing was changed");
    }

    // Selects with condition; a condition that does not compile or fails as it
    // runs is a query error.
    int32_t select(CursorObject& cursor, const std::string& condition) {
        AudioLibrary2::clearLastError();
        cursor.Query(utf8ToUtf16(condition));
        const int code = AudioLibrary2::lastErrorCode();
        if (code == errQuerySyntax || code == errArithmetic || code == errIndexRange || code == errNullReference) {
            AudioLibrary2::clearLastError();
            usageError("the condition cannot be run: " + condition);
        }
        check();
        return cursor.GetRecordCount().value_or(0);
    }

    // Every selected record's id, in selection order.
    std::vector<int32_t> selectIds(CursorObject& cursor, const std::string& condition) {
        const int32_t count = select(cursor, condition);
        std::vector<int32_t> ids;
        for (int32_t i = 0; i < count; i++) {
            ids.push_back(cursor.GetCurrentId().value_or(0));
            cursor.Next();
        }
        return ids;
    }

    int32_t countAll(CursorObject& cursor) { return select(cursor, ""); }

    // Stands the track cursor on track id alone; fails when there is none.
    void standOnTrack(int32_t id) {
        Detail& d = tracks();
        d.SetCurrentId(id);
        check();
        if (d.GetRecordCount().value_or(0) != 1 || d.GetCurrentId().value_or(0) != id) {
            failed("no track with Id " + std::to_string(id));
        }
    }

    void commit() {
        check();
        library_.DBCommit();
        if (AudioLibrary2::lastErrorCode() != 0) failed("the commit failed; nothing was changed");
    }

private:
    AudioLibrary2 library_;
    std::string path_;
};

// --- Track fields from the command line -------------------------------------------

struct Assignment {
    const TrackField* field;
    std::string text;
    int32_t number = 0;
};

// FIELD=VALUE arguments, all checked before anything is changed.
std::vector<Assignment> parseAssignments(const std::vector<std::string>& args) {
    std::vector<Assignment> result;
    for (const std::string& arg : args) {
        const size_t eq = arg.find('=');
        if (eq == std::string::npos) usageError("expected FIELD=VALUE, got '" + arg + "'");
        const std::string key = arg.substr(0, eq);
        Assignment a{findTrackField(key), arg.substr(eq + 1)};
        if (a.field == nullptr) {
            if (key == "Id" || key == "PlayList") {
                usageError("field " + key + " cannot be set" +
                           (key == "PlayList" ? ": use audiolib playlist add/remove" : ""));
            }
            usageError("unknown field '" + key + "'");
        }
        if (a.field->kind == FieldKind::integer) {
            const std::optional<int32_t> n = parseInt32(a.text);
            if (!n) usageError("field " + std::string(a.field->key) + " takes a 32-bit integer, not '" + a.text + "'");
            a.number = *n;
        }
        result.push_back(std::move(a));
    }
    return result;
}

void apply(Detail& d, const Assignment& a) {
    if (a.field->kind == FieldKind::integer) {
        (d.*a.field->putInt)(a.number);
    } else {
        (d.*a.field->putText)(utf8ToUtf16(a.text));
    }
}

// The track that the last Insert added: the one matching (folder, file) that
// was not there before. before holds the ids matching before the Insert.
int32_t findInserted(Session& s, const std::string& folder, const std::string& file,
                     const std::set<int32_t>& before) {
    for (int32_t id : s.selectIds(s.tracks(), "FolderName = " + queryString(folder) +
                                                  " and FileName = " + queryString(file))) {
        if (!before.count(id)) return id;
    }
    return 0;
}

std::set<int32_t> idsOf(Session& s, const std::string& folder, const std::string& file) {
    const std::vector<int32_t> ids =
        s.selectIds(s.tracks(), "FolderName = " + queryString(folder) + " and FileName = " + queryString(file));
    return {ids.begin(), ids.end()};
}

// --- Listing -------------------------------------------------------------------------

std::string joinCondition(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
    return text;
}

std::vector<std::string> plainTrackRow(const ojson& t) {
    const int32_t year = t["Year"].get<int32_t>();
    return {std::to_string(t["Id"].get<int32_t>()),
            nameOrEmpty(t["Artist"]),
            nameOrEmpty(t["Album"]),
            t["Title"].get<std::string>(),
            year != 0 ? std::to_string(year) : std::string(),
            formatDuration(t["Duration"].get<int32_t>()),
            trackPath(t)};
}

// Writes tracks as they come: JSON one object a line inside an array, or
// aligned plain lines (which have to wait for the widest cell).
class TrackPrinter {
public:
    explicit TrackPrinter(bool json) : json_(json) {}
    void add(const ojson& t) {
        if (json_) {
            out((count_ == 0 ? "[\n" : ",\n") + dumpJson(t));
        } else {
            rows_.push_back(plainTrackRow(t));
        }
        count_++;
    }
    void finish() {
        if (json_) {
            out(count_ == 0 ? "[]\n" : "\n]\n");
        } else {
            out(alignedRows(rows_));
        }
    }

private:
    bool json_;
    long count_ = 0;
    std::vector<std::vector<std::string>> rows_;
};

int listTracks(const Options& o, const std::string& condition) {
    Session s(o);
    Detail& d = s.tracks();
    const int32_t count = s.select(d, condition);
    TrackReader reader(s.library());
    TrackPrinter printer(o.json);
    for (int32_t i = 0; i < count; i++) {
        printer.add(reader.current());
        d.Next();
    }
    s.check();
    printer.finish();
    return exitOk;
}

NameObject& nameObject(Session& s, const std::string& table) {
    AudioLibrary2& l = s.library();
    if (table == "albums") return *l.get_Album();
    if (table == "artists") return *l.get_Artist();
    if (table == "genres") return *l.get_Genre();
    return *l.get_PlayList();
}

int listNames(const Options& o, const std::string& table, const std::string& condition) {
    Session s(o);
    NameObject& names = nameObject(s, table);
    const int32_t count = s.select(names, condition);
    ojson list = ojson::array();
    std::vector<std::vector<std::string>> rows;
    for (int32_t i = 0; i < count; i++) {
        const int32_t id = names.GetCurrentId().value_or(0);
        const std::string name = utf16ToUtf8(names.get_Name());
        list.push_back(ojson{{"Id", id}, {"Name", name}});
        rows.push_back({std::to_string(id), name});
        names.Next();
    }
    s.check();
    out(o.json ? dumpJson(list) + "\n" : alignedRows(rows));
    return exitOk;
}

int showTrack(const Options& o, int32_t id) {
    Session s(o);
    s.standOnTrack(id);
    TrackReader reader(s.library());
    const ojson t = reader.current();
    s.check();
    if (o.json) {
        out(dumpJson(t, 2) + "\n");
        return exitOk;
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto& [key, value] : t.items()) {
        std::string text;
        if (value.is_string()) {
            text = value.get<std::string>();
        } else if (value.is_array()) {
            for (const auto& e : value) text += (text.empty() ? "" : ", ") + e.get<std::string>();
        } else if (!value.is_null()) {
            text = value.dump();
        }
        rows.push_back({key + ":", text});
    }
    out(alignedRows(rows));
    return exitOk;
}

// --- Import ---------------------------------------------------------------------------

// Candidates of a folder by the rules the folder import uses: entries whose
// name ends in one of its extensions, then, when recursive, real sub-folders.
long countCandidates(const std::string& folder, bool recursive) {
    static const char* const extensions[] = {".wav", ".mp3", ".mp2", ".ogg", ".wma"};
    long n = 0;
    const std::vector<FolderEntry> entries = listFolder(folder);
    for (const FolderEntry& e : entries) {
        for (const char* ext : extensions) n += hasExtension(e.name, ext);
    }
    if (recursive) {
        for (const FolderEntry& e : entries) {
            if (e.isDirectory) n += countCandidates(folder + "/" + e.name, true);
        }
    }
    return n;
}

// An absolute, lexically normal form without a trailing slash, so one file is
// stored under one name however it was given.
std::string normalPath(const std::string& path) {
    std::string p = std::filesystem::absolute(std::filesystem::path(path)).lexically_normal().string();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

int importPaths(const Options& o, const std::vector<std::string>& paths, bool recursive) {
    struct Target {
        std::string path;
        bool folder;
    };
    std::vector<Target> targets;
    for (const std::string& p : paths) {
        std::error_code ec;
        const auto status = std::filesystem::status(p, ec);
        if (ec || !std::filesystem::exists(status)) failed("no such file or folder: " + p);
        targets.push_back({normalPath(p), std::filesystem::is_directory(status)});
    }
    Session s(o);
    AudioLibrary2& l = s.library();
    long candidates = 0;
    for (const Target& t : targets) candidates += t.folder ? countCandidates(t.path, recursive) : 1;

    long imported = 0;
    {
        ImportProgress progress(candidates, o.progress);
        const uint32_t cookie = l.Advise([&progress] { progress.tick(); });
        for (const Target& t : targets) {
            if (t.folder) {
                imported += l.InsertFromFolder(utf8ToUtf16(t.path), recursive).value_or(0);
            } else if (l.InsertFromFile(utf8ToUtf16(t.path)).value_or(false)) {
                imported++;
            } else {
                progress.finish();
                std::fprintf(stderr, "audiolib: not imported, not an audio file: %s\n", t.path.c_str());
            }
            s.check();
        }
        l.Unadvise(cookie);
    }
    s.commit();

    ojson summary;
    summary["imported"] = imported;
    summary["tracks"] = s.countAll(*l.get_Detail());
    summary["albums"] = s.countAll(*l.get_Album());
    summary["artists"] = s.countAll(*l.get_Artist());
    summary["genres"] = s.countAll(*l.get_Genre());
    if (o.json) {
        out(dumpJson(summary) + "\n");
    } else {
        out("imported " + std::to_string(imported) + (imported == 1 ? " file\n" : " files\n") + "library: " +
            summary["tracks"].dump() + " tracks, " + summary["albums"].dump() + " albums, " +
            summary["artists"].dump() + " artists, " + summary["genres"].dump() + " genres\n");
    }
    return exitOk;
}

// --- Editing -----------------------------------------------------------------------------

int setTrack(const Options& o, int32_t id, const std::vector<std::string>& args) {
    const std::vector<Assignment> assignments = parseAssignments(args);
    Session s(o);
    s.standOnTrack(id);
    Detail& d = s.tracks();
    for (const Assignment& a : assignments) apply(d, a);
    s.check();
    d.Update();
    s.commit();
    return exitOk;
}

int addTrack(const Options& o, const std::vector<std::string>& args) {
    const std::vector<Assignment> assignments = parseAssignments(args);
    Session s(o);
    Detail& d = s.tracks();
    std::string folder, file;
    for (const Assignment& a : assignments) {
        apply(d, a);
        if (a.field->putText == &Detail::put_FolderName) folder = a.text;
        if (a.field->putText == &Detail::put_FileName) file = a.text;
    }
    s.check();
    const std::set<int32_t> before = idsOf(s, folder, file);
    d.Insert();
    s.check();
    const int32_t id = findInserted(s, folder, file, before);
    s.commit();
    out(o.json ? dumpJson(ojson{{"Id", id}}) + "\n" : std::to_string(id) + "\n");
    return exitOk;
}

int removeTracks(const Options& o, const std::vector<int32_t>& ids) {
    Session s(o);
    for (int32_t id : ids) {
        s.standOnTrack(id);
        s.tracks().Delete();
        s.check();
    }
    s.commit();
    return exitOk;
}

int removeName(const Options& o, const std::string& table, const std::string& name) {
    Session s(o);
    NameObject& names = nameObject(s, table);
    const std::string singular = table.substr(0, table.size() - 1);
    const std::vector<int32_t> ids = s.selectIds(names, "Name = " + queryString(name));
    if (ids.empty()) failed("no " + singular + " named '" + name + "'");
    const int32_t tracksBefore = s.countAll(s.tracks());
    for (int32_t id : ids) {
        names.SetCurrentId(id);
        names.Delete();
        s.check();
    }
    const int32_t removedTracks = tracksBefore - s.countAll(s.tracks());
    s.commit();
    if (o.json) {
        out(dumpJson(ojson{{"removed", static_cast<int32_t>(ids.size())}, {"tracks", removedTracks}}) + "\n");
    } else if (table != "playlists") {
        out("removed " + singular + " '" + name + "' and " + std::to_string(removedTracks) +
            (removedTracks == 1 ? " track\n" : " tracks\n"));
    } else {
        out("removed playlist '" + name + "'\n");
    }
    return exitOk;
}

// --- Playlists ---------------------------------------------------------------------------

void checkPlayListName(const std::string& name) {
    if (name.empty()) usageError("a playlist name cannot be empty");
}

// The first playlist of that name (the one the track object joins), or 0.
int32_t findPlayList(Session& s, const std::string& name) {
    const std::vector<int32_t> ids = s.selectIds(*s.library().get_PlayList(), "Name = " + queryString(name));
    return ids.empty() ? 0 : ids.front();
}

int32_t requirePlayList(Session& s, const std::string& name) {
    const int32_t id = findPlayList(s, name);
    if (id == 0) failed("no playlist named '" + name + "'");
    return id;
}

void createPlayList(Session& s, const std::string& name) {
    PlayList& p = *s.library().get_PlayList();
    p.put_Name(utf8ToUtf16(name));
    p.Insert();
    s.check();
}

int newPlayList(const Options& o, const std::string& name) {
    checkPlayListName(name);
    Session s(o);
    if (findPlayList(s, name) != 0) failed("a playlist named '" + name + "' exists already");
    createPlayList(s, name);
    s.commit();
    return exitOk;
}

int changePlayList(const Options& o, const std::string& name, const std::vector<int32_t>& ids, bool add) {
    checkPlayListName(name);
    Session s(o);
    requirePlayList(s, name);
    for (int32_t id : ids) {
        s.standOnTrack(id);
        if (add) {
            s.tracks().InsertToPlayList(utf8ToUtf16(name));
        } else {
            s.tracks().RemoveFromPlayList(utf8ToUtf16(name));
        }
        s.check();
    }
    s.commit();
    return exitOk;
}

// Calls f for each entry of the playlist: a track listed twice comes twice.
void forEachEntry(Session& s, const std::string& name, const std::function<void(const ojson&)>& f) {
    const int32_t list = requirePlayList(s, name);
    Detail& d = s.tracks();
    const int32_t count = s.select(d, "exists i: (PlayList[i].Name = " + queryString(name) + ")");
    TrackReader reader(s.library());
    for (int32_t i = 0; i < count; i++) {
        const ojson t = reader.current();
        for (oid x : reader.currentPlayLists()) {
            if (x == oid(list)) f(t);
        }
        d.Next();
    }
    s.check();
}

int showPlayList(const Options& o, const std::string& name) {
    checkPlayListName(name);
    Session s(o);
    TrackPrinter printer(o.json);
    forEachEntry(s, name, [&](const ojson& t) { printer.add(t); });
    printer.finish();
    return exitOk;
}

int exportPlayList(const Options& o, const std::string& name) {
    checkPlayListName(name);
    Session s(o);
    std::string m3u = "#EXTM3U\n";
    forEachEntry(s, name, [&](const ojson& t) {
        m3u += "#EXTINF:" + std::to_string(t["Duration"].get<int32_t>() / 1000) + "," + nameOrEmpty(t["Artist"]) +
               " - " + t["Title"].get<std::string>() + "\n" + trackPath(t) + "\n";
    });
    out(m3u);
    return exitOk;
}

// --- Export and load -------------------------------------------------------------------

int exportTracks(const Options& o, const std::string& condition) {
    Session s(o);
    Detail& d = s.tracks();
    const int32_t count = s.select(d, condition);
    TrackReader reader(s.library());
    for (int32_t i = 0; i < count; i++) {
        out(dumpJson(reader.current()) + "\n");
        d.Next();
    }
    s.check();
    return exitOk;
}

[[noreturn]] void badLine(long line, const std::string& why) {
    failed("line " + std::to_string(line) + ": " + why + "; nothing was loaded");
}

// One JSON line, checked whole before it touches the library.
struct TrackLine {
    ojson values;
    std::vector<std::string> playLists;
};

TrackLine parseTrackLine(const std::string& text, long line) {
    TrackLine t;
    try {
        t.values = ojson::parse(text);
    } catch (const ojson::parse_error& e) {
        std::string what = e.what();
        const size_t bracket = what.find("] ");
        badLine(line, bracket != std::string::npos ? what.substr(bracket + 2) : what);
    }
    if (!t.values.is_object()) badLine(line, "not a JSON object");
    for (const auto& [key, value] : t.values.items()) {
        if (key == "Id") continue;
        if (key == "PlayList") {
            if (!value.is_array()) badLine(line, "PlayList is not an array of names");
            for (const auto& e : value) {
                if (!e.is_string() || e.get<std::string>().empty()) {
                    badLine(line, "PlayList is not an array of names");
                }
                t.playLists.push_back(e.get<std::string>());
            }
            continue;
        }
        const TrackField* f = findTrackField(key);
        if (f == nullptr || key != f->key) badLine(line, "unknown field '" + key + "'");
        switch (f->kind) {
        case FieldKind::integer:
            if (!value.is_number_integer() || value.get<int64_t>() < INT32_MIN || value.get<int64_t>() > INT32_MAX ||
                (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(INT32_MAX))) {
                badLine(line, "field " + key + " is not a 32-bit integer");
            }
            break;
        case FieldKind::text:
            if (!value.is_string()) badLine(line, "field " + key + " is not a string");
            break;
        case FieldKind::name:
            if (!value.is_string() && !value.is_null()) badLine(line, "field " + key + " is not a name or null");
            break;
        }
    }
    return t;
}

void insertTrackLine(Session& s, const TrackLine& t) {
    Detail& d = s.tracks();
    // Every field is written, so nothing of the line before carries over.
    for (const TrackField& f : trackFields()) {
        const auto it = t.values.find(f.key);
        const bool given = it != t.values.end();
        switch (f.kind) {
        case FieldKind::integer:
            (d.*f.putInt)(given ? it->get<int32_t>() : 0);
            break;
        case FieldKind::text:
            (d.*f.putText)(given ? utf8ToUtf16(it->get<std::string>()) : std::u16string());
            break;
        case FieldKind::name:
            if (given && it->is_string()) {
                (d.*f.putText)(utf8ToUtf16(it->get<std::string>()));
            } else {
                // A track that refers to no such record: the Detail object has
                // no put for that, so the pending reference is cleared here.
                libraryModule().pendingTrack.record.*f.reference = 0;
            }
            break;
        }
    }
    s.check();
    if (t.playLists.empty()) {
        d.Insert();
        s.check();
        return;
    }
    const std::string folder = t.values.value("FolderName", std::string());
    const std::string file = t.values.value("FileName", std::string());
    const std::set<int32_t> before = idsOf(s, folder, file);
    d.Insert();
    s.check();
    const int32_t id = findInserted(s, folder, file, before);
    if (id == 0) failed("the loaded track cannot be found again; nothing was loaded");
    for (const std::string& name : t.playLists) {
        if (findPlayList(s, name) == 0) createPlayList(s, name);
        s.standOnTrack(id);
        d.InsertToPlayList(utf8ToUtf16(name));
        s.check();
    }
}

int loadTracks(const Options& o, const std::string& source) {
    std::ifstream file;
    std::istream* in = &std::cin;
    if (source != "-") {
        file.open(source);
        if (!file) failed("cannot read " + source);
        in = &file;
    }
    Session s(o);
    long line = 0, loaded = 0;
    std::string text;
    while (std::getline(*in, text)) {
        line++;
        if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
        insertTrackLine(s, parseTrackLine(text, line));
        loaded++;
    }
    if (in->bad()) failed("cannot read " + source + "; nothing was loaded");
    s.commit();
    out(o.json ? dumpJson(ojson{{"loaded", loaded}}) + "\n"
               : "loaded " + std::to_string(loaded) + (loaded == 1 ? " track\n" : " tracks\n"));
    return exitOk;
}

// --- Stats -------------------------------------------------------------------------------

int stats(const Options& o) {
    Session s(o);
    AudioLibrary2& l = s.library();
    Detail& d = *l.get_Detail();
    ojson st;
    st["tracks"] = s.countAll(d);
    int64_t duration = 0;
    const int32_t count = st["tracks"].get<int32_t>();
    for (int32_t i = 0; i < count; i++) {
        duration += d.get_Duration();
        d.Next();
    }
    st["albums"] = s.countAll(*l.get_Album());
    st["artists"] = s.countAll(*l.get_Artist());
    st["genres"] = s.countAll(*l.get_Genre());
    st["playlists"] = s.countAll(*l.get_PlayList());
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(s.path(), ec);
    st["fileSize"] = ec ? 0 : size;
    st["duration"] = duration;
    s.check();
    if (o.json) {
        out(dumpJson(st) + "\n");
        return exitOk;
    }
    const int64_t seconds = duration / 1000;
    char total[48];
    std::snprintf(total, sizeof total, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    out(alignedRows({{"tracks", st["tracks"].dump()},
                     {"albums", st["albums"].dump()},
                     {"artists", st["artists"].dump()},
                     {"genres", st["genres"].dump()},
                     {"playlists", st["playlists"].dump()},
                     {"file size", st["fileSize"].dump() + " bytes"},
                     {"duration", total}}));
    return exitOk;
}

}  // namespace

int runAudiolib(int argc, char** argv) {
    CLI::App app{"Keeps a music library in one database file: imports audio files and folder trees, lists and "
                 "queries tracks, albums, artists, genres and playlists, and edits them.\n"
                 "Conditions are written in the library's query language, e.g. "
                 "\"Genre.Name = 'Rock' order by Title\".",
                 "audiolib"};
    app.set_version_flag("--version", std::string("audiolib ") + AUDIOLIB_VERSION);
    app.require_subcommand(1);
    app.fallthrough();

    Options o;
    app.add_option("--db", o.db,
                   "library file (default: $AUDIOLIB_DB, else $XDG_DATA_HOME/audiolib/library.db, else "
                   "~/.local/share/audiolib/library.db)");
    app.add_flag("--json", o.json, "write results as JSON");

    std::function<int()> run;
    std::vector<std::string> words, paths, assignments;
    std::vector<int64_t> ids;
    int64_t id = 0;
    bool recursive = false;
    std::string name, source;
    auto idCheck = CLI::Range(int64_t(1), int64_t(INT32_MAX));
    auto toIds = [&ids] { return std::vector<int32_t>(ids.begin(), ids.end()); };

    CLI::App* import = app.add_subcommand("import", "import audio files and folders (wav, mp3, mp2, ogg, wma)");
    import->add_option("PATH", paths, "audio files and folders")->required();
    import->add_flag("-r,--recursive", recursive, "also import the folders below each folder");
    import->callback([&] { run = [&] { return importPaths(o, paths, recursive); }; });

    CLI::App* tracks = app.add_subcommand("tracks", "list the tracks a condition selects (all without one)");
    tracks->add_option("CONDITION", words, "condition; one that begins with '-' goes after --");
    tracks->callback([&] { run = [&] { return listTracks(o, joinCondition(words)); }; });

    for (const char* table : {"albums", "artists", "genres", "playlists"}) {
        CLI::App* c = app.add_subcommand(table, std::string("list the ") + table + " a condition selects (Id, Name)");
        c->add_option("CONDITION", words, "condition on Name; all without one");
        c->callback([&, table] { run = [&, table] { return listNames(o, table, joinCondition(words)); }; });
    }

    CLI::App* show = app.add_subcommand("show", "show every field of one track");
    show->add_option("ID", id, "track Id")->required()->check(idCheck);
    show->callback([&] { run = [&] { return showTrack(o, int32_t(id)); }; });

    CLI::App* set = app.add_subcommand("set", "change fields of a track (Artist, Album, Genre by name)");
    set->add_option("ID", id, "track Id")->required()->check(idCheck);
    set->add_option("FIELD=VALUE", assignments, "e.g. Title=Intro Year=1999 Genre=Jazz")->required();
    set->callback([&] { run = [&] { return setTrack(o, int32_t(id), assignments); }; });

    CLI::App* add = app.add_subcommand("add", "add a track by hand and print its Id");
    add->add_option("FIELD=VALUE", assignments, "e.g. Title=Intro Artist=Someone FileName=intro.mp3")->required();
    add->callback([&] { run = [&] { return addTrack(o, assignments); }; });

    CLI::App* rm = app.add_subcommand("rm", "delete tracks");
    rm->add_option("ID", ids, "track Ids")->required()->check(idCheck);
    rm->callback([&] { run = [&] { return removeTracks(o, toIds()); }; });

    for (const char* table : {"album", "artist", "genre"}) {
        CLI::App* c = app.add_subcommand(std::string("rm-") + table,
                                         std::string("delete the ") + table + " of that name and its tracks");
        c->add_option("NAME", name, std::string(table) + " name")->required();
        c->callback([&, table] { run = [&, table] { return removeName(o, std::string(table) + "s", name); }; });
    }

    CLI::App* playlist = app.add_subcommand("playlist", "make, change, show and export playlists");
    playlist->require_subcommand(1);
    CLI::App* plNew = playlist->add_subcommand("new", "make an empty playlist");
    plNew->add_option("NAME", name, "playlist name")->required();
    plNew->callback([&] { run = [&] { return newPlayList(o, name); }; });
    CLI::App* plAdd = playlist->add_subcommand("add", "append tracks to a playlist");
    plAdd->add_option("NAME", name, "playlist name")->required();
    plAdd->add_option("ID", ids, "track Ids")->required()->check(idCheck);
    plAdd->callback([&] { run = [&] { return changePlayList(o, name, toIds(), true); }; });
    CLI::App* plRemove = playlist->add_subcommand("remove", "take tracks out of a playlist (every entry)");
    plRemove->add_option("NAME", name, "playlist name")->required();
    plRemove->add_option("ID", ids, "track Ids")->required()->check(idCheck);
    plRemove->callback([&] { run = [&] { return changePlayList(o, name, toIds(), false); }; });
    CLI::App* plShow = playlist->add_subcommand("show", "list the tracks of a playlist");
    plShow->add_option("NAME", name, "playlist name")->required();
    plShow->callback([&] { run = [&] { return showPlayList(o, name); }; });
    CLI::App* plExport = playlist->add_subcommand("export", "write a playlist as an M3U file to standard output");
    plExport->add_option("NAME", name, "playlist name")->required();
    plExport->callback([&] { run = [&] { return exportPlayList(o, name); }; });
    CLI::App* plDelete = playlist->add_subcommand("delete", "delete a playlist (its tracks stay)");
    plDelete->add_option("NAME", name, "playlist name")->required();
    plDelete->callback([&] { run = [&] { return removeName(o, "playlists", name); }; });

    CLI::App* exp = app.add_subcommand("export", "write the tracks a condition selects as JSON lines");
    exp->add_option("CONDITION", words, "condition; all tracks without one");
    exp->callback([&] { run = [&] { return exportTracks(o, joinCondition(words)); }; });

    CLI::App* load = app.add_subcommand("load", "add the tracks of JSON lines (as export writes them)");
    load->add_option("FILE", source, "file of JSON lines, - for standard input")->required();
    load->callback([&] { run = [&] { return loadTracks(o, source); }; });

    CLI::App* st = app.add_subcommand("stats", "counts, file size and total duration of the library");
    st->callback([&] { run = [&] { return stats(o); }; });
    CLI::App* chk = app.add_subcommand("check", "check the whole library file for damage, changing nothing");
    chk->callback([&] { run = [&] { return checkLibraryCommand(o.db, o.json); }; });

    // Registration works on the registry file, not on a library.
    for (const bool unregister : {false, true}) {
        CLI::App* c = app.add_subcommand(unregister ? "unregister" : "register",
                                         unregister ? "remove the automation components from the registry"
                                                    : "register the automation components (library objects "
                                                      "and media component) in the registry");
        c->callback([&, unregister] {
            run = [unregister] {
                const int rc = audiolibrary2::registerLibraryComponents(audiolibrary2::componentDirectory(),
                                                                        unregister, std::cout);
                return rc == 0 ? exitOk : exitFailed;
            };
        });
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return exitUsage;
    }
    o.progress = ::isatty(STDERR_FILENO) == 1;
    int status = exitFailed;
    try {
        status = run ? run() : exitUsage;
    } catch (const CliFailure& e) {
        if (e.what()[0] != '\0') std::fprintf(stderr, "audiolib: %s\n", e.what());
        status = e.status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "audiolib: %s\n", e.what());
        status = exitFailed;
    }
    std::fflush(stdout);
    if (std::ferror(stdout)) {
        std::fprintf(stderr, "audiolib: cannot write the results\n");
        if (status == exitOk) status = exitFailed;
    }
    return status;
}
