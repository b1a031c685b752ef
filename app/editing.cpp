/*
 * Turns FIELD=VALUE texts into checked assignments, writes them to tracks, and deletes tracks or
 * name records along with the stored states of their files. An assignment is checked completely as
 * it is made, so writing it needs no second look. Deletions run in one transaction that is
 * committed only after the caller has had a chance to see the counts and decline; setting and
 * adding run inside Session::change. The helpers for single tracks leave the commit to their
 * caller, which lets a larger change such as a load use them too.
 */
#include "app/editing.h"

#include "app/programtables.h"
#include "platform/text.h"

namespace {

// Writes through the field's member pointer to the session's track object; the caller's Update or
// Insert then stores it. Names go the same way as texts, and a.number must already have been
// parsed by makeAssignment.
void apply(Detail& d, const Assignment& a) {
    if (a.field->kind == FieldKind::integer) {
        (d.*a.field->putInt)(a.number);
    } else {
        (d.*a.field->putText)(utf8ToUtf16(a.text));
    }
}

// What a field's value must be beyond its kind, said in the message that
// refuses one: names and file names are never empty, counts and sizes never
// negative. Fields not listed take any value of their kind.
struct FieldRule {
    const char* key;
    // True refuses an empty text, false refuses a negative number. A false entry therefore has to
    // name an integer field: number stays 0 for the other kinds, so the rule would refuse nothing.
    bool notEmpty;
    const char* meaning;  // "takes ..."
};
constexpr FieldRule fieldRules[] = {
    {"Artist", true, "a name, which cannot be empty"},
    {"Album", true, "a name, which cannot be empty"},
    {"Genre", true, "a name, which cannot be empty"},
    {"FileName", true, "the name of the file in its folder, which cannot be empty"},
    {"Duration", false, "milliseconds, 0 or more"},
    {"Size", false, "a size in bytes, 0 or more"},
    {"Samples", false, "a number of sample frames, 0 or more"},
    {"Bitrate", false, "kbit/s, 0 or more"},
    {"Frequency", false, "a sampling rate in Hz, 0 or more"},
    {"Channels", false, "a number of channels, 0 or more"},
    {"BitsPerSample", false, "a number of bits, 0 or more"},
    {"PlayCount", false, "a count of plays, 0 or more"},
    {"Track", false, "a track number, 0 or more"},
};

// Track=-1 is refused with "field Track takes a track number, 0 or more, not '-1'"; for an empty
// name the message leaves out the "not" part, since there is no value to quote.
void checkRule(const Assignment& a) {
    for (const FieldRule& rule : fieldRules) {
        if (std::string_view(rule.key) != a.field->key) continue;
        const bool bad = rule.notEmpty ? a.text.empty() : a.number < 0;
        if (!bad) continue;
        throwUsage("field " + std::string(rule.key) + " takes " + rule.meaning +
                   (rule.notEmpty ? std::string() : ", not '" + a.text + "'"));
    }
}

}  // namespace

Assignment makeAssignment(const std::string& key, std::string value) {
    Assignment a{findTrackField(key), std::move(value)};
    if (a.field == nullptr) {
        if (key == "Id" || key == "PlayList") {
            throwUsage("field " + key + " cannot be set" +
                       (key == "PlayList" ? ": use audiolib playlist add/remove" : ""));
        }
        throwUsage("unknown field '" + key + "'");
    }
    if (a.field->kind == FieldKind::integer) {
        const std::optional<int32_t> n = parseInt32(a.text);
        if (!n) throwUsage("field " + std::string(a.field->key) + " takes a 32-bit integer, not '" + a.text + "'");
        a.number = *n;
    }
    // Must follow the parsing above, because the rules for counts and sizes read a.number.
    checkRule(a);
    return a;
}

std::vector<Assignment> parseAssignments(const std::vector<std::string>& args) {
    std::vector<Assignment> result;
    for (const std::string& arg : args) {
        // Only the first '=' separates, so "Artist=a=b" sets Artist to "a=b", and "Artist="
        // carries an empty value for the rules to judge.
        const size_t eq = arg.find('=');
        if (eq == std::string::npos) throwUsage("expected FIELD=VALUE, got '" + arg + "'");
        result.push_back(makeAssignment(arg.substr(0, eq), arg.substr(eq + 1)));
    }
    return result;
}

std::set<int32_t> trackIdsAt(Session& s, const std::string& folder, const std::string& file) {
    const std::vector<int32_t> ids =
        s.selectIds(s.tracks(), "FolderName = " + queryString(folder) + " and FileName = " + queryString(file));
    return {ids.begin(), ids.end()};
}

// Repeats the query of trackIdsAt, so both calls need the same folder and file. Returns 0 when
// nothing new matches, which storeFileStateOf takes as nothing to do.
int32_t findInserted(Session& s, const std::string& folder, const std::string& file,
                     const std::set<int32_t>& before) {
    for (int32_t id : s.selectIds(s.tracks(), "FolderName = " + queryString(folder) +
                                                  " and FileName = " + queryString(file))) {
        if (!before.count(id)) return id;
    }
    return 0;
}

// The check stands between the two steps so that an engine error from Delete surfaces before the
// file states are touched.
void deleteTrack(Session& s, int32_t id) {
    s.standOnTrack(id);
    s.tracks().Delete();
    s.check();
    s.engine([&] { removeFileStatesOf(id); });
}

void storeFileStateOf(Session& s, int32_t id, const std::string& folder, const std::string& file) {
    if (id == 0 || file.empty()) return;
    const std::optional<FileStamp> stamp = fileStampOf(folder + "/" + file);
    // The track may have the oid of a track a host deleted, whose row would
    // describe the track a second time.
    if (stamp) {
        s.engine([&] {
            removeFileStatesOf(id);
            // Row 0 stands for no existing row, as stateRow does in app/filescan.cpp; the rows of
            // this id were removed just before.
            storeFileState(0, id, folder, file, *stamp);
        });
    }
}

// The stored file state is left alone. After a change of FolderName or FileName it no longer
// matches the track's names, and a scan then counts it as stale.
void setTrack(Session& s, int32_t id, const std::vector<Assignment>& assignments) {
    s.change([&] {
        s.standOnTrack(id);
        Detail& d = s.tracks();
        for (const Assignment& a : assignments) apply(d, a);
        s.check();
        d.Update();
    });
}

int32_t addTrack(Session& s, const std::vector<Assignment>& assignments) {
    return s.change([&] {
        Detail& d = s.tracks();
        // The track object is shared by the whole session; values left from an earlier use would
        // otherwise end up in the new track.
        d.ClearPending();
        std::string folder, file;
        for (const Assignment& a : assignments) {
            apply(d, a);
            // The setter's address identifies the field; the UTF-8 text is kept for the queries
            // below.
            if (a.field->putText == &Detail::put_FolderName) folder = a.text;
            if (a.field->putText == &Detail::put_FileName) file = a.text;
        }
        s.check();
        // Has to be read before Insert, or the new track would be in the set and findInserted
        // would pass over it.
        const std::set<int32_t> before = trackIdsAt(s, folder, file);
        d.Insert();
        s.check();
        const int32_t id = findInserted(s, folder, file, before);
        storeFileStateOf(s, id, folder, file);
        return id;
    });
}

namespace {

// Runs deleting (which fills in what it took) in the session's transaction,
// then commits, or rolls back when proceed declines or anything throws.
Removal removeThen(Session& s, const ProceedCheck& proceed, const std::function<Removal()>& deleting) {
    Removal r;
    try {
        r = deleting();
        // Without a proceed function the deletion is committed unasked. When it declines, r keeps
        // its counts, so a dry run can still report them.
        if (proceed && !proceed(r)) {
            s.rollback();
            r.done = false;
            return r;
        }
        s.commit();
    } catch (...) {
        s.rollback();
        throw;
    }
    return r;
}

}  // namespace

Removal removeTracks(Session& s, const std::vector<int32_t>& ids, const ProceedCheck& proceed) {
    return removeThen(s, proceed, [&] {
        // An Id given twice is one track, deleted once.
        std::set<int32_t> seen;
        for (int32_t id : ids) {
            // A second deletion of the same Id would try to stand on a track that is already gone.
            // For ids 7, 7, 9 the result counts 2 tracks.
            if (!seen.insert(id).second) continue;
            deleteTrack(s, id);
        }
        return Removal{0, int32_t(seen.size())};
    });
}

Removal removeName(Session& s, NameTable table, const std::string& name, const ProceedCheck& proceed) {
    return removeThen(s, proceed, [&] {
        NameObject& names = nameObject(s, table);
        const std::vector<int32_t> ids = s.selectIds(names, "Name = " + queryString(name));
        if (ids.empty()) throwFailed("no " + nameTableSingular(table) + " named '" + name + "'");
        // The tracks lost with the names are found by comparing all Ids before and after: with 1,
        // 2, 3, 4 before and 1, 4 after, tracks 2 and 3 are gone and the result says 2.
        const std::vector<int32_t> tracksBefore = s.selectIds(s.tracks(), "");
        for (int32_t id : ids) {
            names.SetCurrentId(id);
            names.Delete();
            s.check();
        }
        const std::vector<int32_t> tracksAfter = s.selectIds(s.tracks(), "");
        // The tracks that went with the names take their files' states along.
        std::set<int32_t> gone(tracksBefore.begin(), tracksBefore.end());
        for (int32_t id : tracksAfter) gone.erase(id);
        s.engine([&] {
            for (int32_t id : gone) removeFileStatesOf(id);
        });
        return Removal{int32_t(ids.size()), int32_t(gone.size())};
    });
}
