/*
 * Implements the track object over the shared track cursor and pendingTrack, the values for the
 * next new track. Getters read the current track if there is one and pendingTrack otherwise;
 * setters write pendingTrack and also the current track's record object, which is stored when the
 * cursor is updated. Insert builds its record from pendingTrack, so values set while standing on a
 * track carry over into the next insert. Album, artist and genre are references to name records,
 * which are looked up or created as soon as the property is written. The property accessors come
 * from the macros at the end.
 */
#include "library/detail.h"

#include "engine/records/recordops.h"

namespace {

bool isOpen() { return libraryModule().databaseOpen != 0; }

LibraryModule& state() { return libraryModule(); }

// Null when the cursor stands on no track; the property members use that to choose between the
// record object and pendingTrack.
DetailRecord* currentTrack() { return state().trackCursor.current(); }

}  // namespace

Detail::Detail() : CursorObject(libraryModule().trackCursor, libraryModule().trackQuery, libraryModule().trackCondition) {}

// Throws on engine errors, so it has to run inside a boundary. With referencesLive the caller
// vouches for the three references and the check of each is skipped.
oid libraryInsertPendingTrack(const std::vector<oid>& playLists, bool referencesLive) {
    LibraryModule& m = state();
    DetailRecord& p = m.pendingTrack.record;
    struct {
        dbTableDesc* table;
        oid DetailRecord::*member;
        std::optional<std::string>* pendingName;
        const char* defaultName;
    } const names[] = {{&tblAlbum, &DetailRecord::Album, &m.pendingAlbumName, "Unknown"},
                       {&tblArtist, &DetailRecord::Artist, &m.pendingArtistName, "Unknown"},
                       {&tblGenre, &DetailRecord::Genre, &m.pendingGenreName, "Other"}};
    for (const auto& n : names) {
        dbRecordCursor<NameRecord> all(n.table);
        // The default name is added only when the table is empty, and then replaces whatever
        // reference was pending. If the table has records, a reference of 0 stays 0: with one
        // album stored and none chosen, the new track belongs to no album.
        if (all.selectAll(cursorReadOnly) == 0) {
            *n.pendingName = n.defaultName;
            NameRecord r{n.defaultName};
            dbInsertRecord(libraryDatabase, *n.table, &r);
            // A selection does not see records inserted after it was made, so it is run again; the
            // new record is then the only one and thus the current one.
            all.selectAll(cursorReadOnly);
            p.*n.member = all.currentId();
        } else if (!referencesLive && p.*n.member != 0 && !libraryIsLiveRecord(*n.table, p.*n.member)) {
            // Left over from a rolled-back or closed transaction, or its
            // record was deleted: a track never refers to no record.
            p.*n.member = 0;
        }
    }
    // Texts nobody set become empty strings before the record is written. They stay set in
    // pendingTrack afterwards.
    for (int t = 0; t < dtCount; t++) {
        if (!m.pendingTrack.texts[t]) m.pendingTrack.setText(DetailText(t), std::string());
    }
    // The playlist entries belong to this one insert. Clearing first drops what an insert that
    // threw may have left, and clearing afterwards keeps them out of the next track.
    p.PlayList.clear();
    for (oid x : playLists) p.PlayList.push_back(x);
    const oid inserted = dbInsertRecord(libraryDatabase, tblDetail, &p);
    p.PlayList.clear();
    return inserted;
}

void Detail::Insert() {
    if (!isOpen()) return;
    libraryBoundary([&] { libraryInsertPendingTrack({}); });
}

// Changes module memory alone and so needs no open database. The pending album, artist and genre
// names are separate fields and keep their values.
void Detail::ClearPending() { state().pendingTrack = PendingTrack{}; }

void Detail::Delete() {
    if (!isOpen()) return;
    // Only the track goes. Name records it referred to remain, even if no other track uses them;
    // libraryUnusedNames finds those.
    libraryCursorBoundary(cursor_, [&] { cursor_.remove(); });
}

oid Detail::findPlayList(std::u16string_view name) {
    std::string text = libraryText(name);
    // An empty name stands for the playlist called Unknown. The lookup creates nothing and gives 0
    // when there is no such playlist.
    if (text.empty()) text = "Unknown";
    return libraryFindName(tblPlayList, text);
}

void Detail::InsertToPlayList(std::u16string_view playList) {
    if (!isOpen()) return;
    libraryCursorBoundary(cursor_, [&] {
        if (currentTrack() == nullptr) return;
        const oid x = findPlayList(playList);
        if (x == 0) return;
        // The lookup may have moved nothing, but check again: the record object
        // must still be the current track's.
        DetailRecord* track = currentTrack();
        if (track == nullptr) return;
        track->PlayList.push_back(x);  // copies the fetched elements into storage of its own first
        // Stores the whole record object, so properties written since the fetch are saved together
        // with the new entry. Adding the same playlist twice lists it twice.
        cursor_.update();
    });
}

void Detail::RemoveFromPlayList(std::u16string_view playList) {
    if (!isOpen()) return;
    libraryCursorBoundary(cursor_, [&] {
        if (currentTrack() == nullptr) return;
        // This is the first playlist of that name. Entries for a second playlist with the same
        // name stay in the list.
        const oid x = findPlayList(playList);
        if (x == 0) return;
        DetailRecord* track = currentTrack();
        if (track == nullptr) return;
        dbArray<oid>& list = track->PlayList;
        // Removes every occurrence, from the end backwards so that an erase does not shift entries
        // still to be checked: P, Q, P without P becomes Q.
        for (uint32_t k = list.size(); k-- > 0;) {
            if (list[k] == x) list.erase(k);  // erase works on a copy of its own, never on the fetched record
        }
        cursor_.update();
    });
}

// --- Properties ------------------------------------------------------------------

int32_t Detail::getInt(int32_t DetailRecord::*member) {
    // The 0 returned while closed looks the same to the caller as a stored 0.
    if (!isOpen()) return 0;
    const DetailRecord* track = currentTrack();
    return track != nullptr ? track->*member : state().pendingTrack.record.*member;
}

void Detail::putInt(int32_t DetailRecord::*member, int32_t v) {
    if (!isOpen()) return;
    // The pending value is written whether or not a track is current. Setting 3 on a current track
    // puts 3 in the next inserted track too, while the current one needs an Update to store it.
    state().pendingTrack.record.*member = v;
    if (DetailRecord* track = currentTrack()) track->*member = v;
}

std::u16string Detail::getText(DetailText t) {
    if (!isOpen()) return {};
    std::u16string result;
    libraryBoundary([&] {
        const DetailRecord* track = currentTrack();
        result = libraryText16(track != nullptr ? track->*detailTextMember(t) : state().pendingTrack.text(t));
    });
    return result;
}

void Detail::putText(DetailText t, std::u16string_view v) {
    if (!isOpen()) return;
    libraryBoundary([&] {
        LibraryModule& m = state();
        std::string text = libraryText(v);
        // Takes its copy before the text is moved away below.
        m.pendingTrack.setText(t, text);
        if (DetailRecord* track = currentTrack()) {
            // trackEdits owns the characters because the record object holds only a pointer. Each
            // text has its own slot, so editing one does not disturb the pointer of another.
            m.trackEdits[t] = std::move(text);
            track->*detailTextMember(t) = m.trackEdits[t].c_str();
        }
    });
}

std::u16string Detail::getName(oid DetailRecord::*member, dbTableDesc& table, std::optional<std::string>& fallback) {
    if (!isOpen()) return {};
    std::u16string result;
    libraryBoundary([&] {
        dbRecordCursor<NameRecord> all(&table);
        // With no name records at all the property reads as empty, even if a pending name is set.
        if (all.selectAll(cursorReadOnly) == 0) return;
        const DetailRecord* track = currentTrack();
        const oid ref = track != nullptr ? track->*member : state().pendingTrack.record.*member;
        std::string name;
        // A reference whose record is gone (deleted under another name, or
        // rolled back) is never followed: it reads like 0.
        if (ref != 0 && libraryIsLiveRecord(table, ref, &name)) {
            // Without a live reference the fallback is used even when a track is current, so a
            // track whose album was deleted shows the pending album name.
            result = libraryText16(name.c_str());
        } else if (fallback) {
            result = libraryText16(fallback->c_str());
        }
    });
    return result;
}

void Detail::putName(oid DetailRecord::*member, dbTableDesc& table, std::u16string_view v) {
    if (!isOpen()) return;
    libraryBoundary([&] {
        // A new name is inserted at once, even if the track itself is never stored. The lookup
        // comes first so that an exception leaves both references as they were.
        const oid x = libraryFindOrCreateName(table, libraryText(v));
        state().pendingTrack.record.*member = x;
        if (DetailRecord* track = currentTrack()) track->*member = x;
    });
}

// The name argument has to match a DetailRecord member, a table and a pending name together: Album
// yields get_Album and put_Album over tblAlbum and pendingAlbumName. The other three arguments are
// not used here.
#define AL_TRACK_NAME(name, dispid, stored, index)                                                   \
    std::u16string Detail::get_##name() {                                                            \
        return getName(&DetailRecord::name, tbl##name, state().pending##name##Name);                 \
    }                                                                                                \
    void Detail::put_##name(std::u16string_view v) { putName(&DetailRecord::name, tbl##name, v); }
#define AL_TRACK_INT(name, dispid, stored, index)                        \
    int32_t Detail::get_##name() { return getInt(&DetailRecord::name); } \
    void Detail::put_##name(int32_t v) { putInt(&DetailRecord::name, v); }
// Besides the accessor names, the argument picks the DetailText value by its dt prefix, so Title
// uses dtTitle.
#define AL_TRACK_TEXT(name, dispid, stored, index)                    \
    std::u16string Detail::get_##name() { return getText(dt##name); } \
    void Detail::put_##name(std::u16string_view v) { putText(dt##name, v); }
#include "library/trackproperties.inc"
