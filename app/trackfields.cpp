/*
 * Builds one table of track properties from the .inc rows and drives key lookup, JSON output and
 * listing columns from it. Each row carries member pointers, so one loop can read a value from the
 * stored record or, for numbers and texts, through the Detail getters. TrackReader keeps a
 * NameCache per name field, at that field's own index, and one more for playlists; they turn the
 * references in the record into names. Its calls describe whatever track the cursor stands on, so
 * the cursor must be placed first.
 */
#include "app/trackfields.h"

#include <charconv>
#include <cstdio>

#include "app/jsontext.h"
#include "platform/text.h"

namespace {

TrackField intField(const char* key, int32_t (Detail::*get)(), void (Detail::*put)(int32_t),
                    int32_t DetailRecord::*number) {
    TrackField f{key, FieldKind::integer};
    f.getInt = get;
    f.putInt = put;
    f.number = number;
    return f;
}

TrackField textField(const char* key, std::u16string (Detail::*get)(), void (Detail::*put)(std::u16string_view),
                     const char* DetailRecord::*text = nullptr) {
    TrackField f{key, FieldKind::text};
    f.getText = get;
    f.putText = put;
    f.text = text;
    return f;
}

TrackField nameField(const char* key, std::u16string (Detail::*get)(), void (Detail::*put)(std::u16string_view),
                     oid DetailRecord::*reference, NameObject& (*names)(AudioLibrary2&)) {
    // Name getters have the same signature as text getters, so the text row is reused. Its text
    // member stays null: the stored value of a name field is reached through reference.
    TrackField f = textField(key, get, put);
    f.kind = FieldKind::name;
    f.reference = reference;
    f.names = names;
    return f;
}

bool sameKey(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The Detail object reads a name through its table on every call; a listing
// reads the references from the track cursor's record object instead and
// names them from a cache, so a long listing stays linear.
const DetailRecord* currentTrackRecord() { return libraryModule().trackCursor.current(); }

size_t nameFieldOf(oid DetailRecord::*reference);

}  // namespace

// The included rows expand through the three macros, so their order fixes each field's index. The
// vector is built on the first call and not changed afterwards, which keeps pointers and indexes
// into it good.
const std::vector<TrackField>& trackFields() {
    static const std::vector<TrackField> fields = {
#define AL_TRACK_NAME(name, dispid, stored, index) \
    nameField(#name, &Detail::get_##name, &Detail::put_##name, &DetailRecord::name,       \
              [](AudioLibrary2& l) -> NameObject& { return *l.get_##name(); }),
#define AL_TRACK_INT(name, dispid, stored, index) \
    intField(#name, &Detail::get_##name, &Detail::put_##name, &DetailRecord::name),
#define AL_TRACK_TEXT(name, dispid, stored, index) \
    textField(#name, &Detail::get_##name, &Detail::put_##name, &DetailRecord::name),
#include "library/trackproperties.inc"
    };
    return fields;
}

namespace {

// The index in trackFields() of the name field with that reference.
size_t nameFieldOf(oid DetailRecord::*reference) {
    // REQUIRES: some name field has this reference, as the loop has no other end. Integer and text
    // fields hold a null reference and so never match a real one.
    size_t i = 0;
    while (trackFields()[i].reference != reference) i++;
    return i;
}

}  // namespace

const TrackField* findTrackField(std::string_view key) {
    for (const TrackField& f : trackFields()) {
        if (sameKey(f.key, key)) return &f;
    }
    return nullptr;
}

std::optional<int32_t> parseInt32(std::string_view text) {
    // from_chars takes a '-' but no '+'; one leading '+' is allowed, no more signs.
    if (!text.empty() && text.front() == '+') {
        // Without the second sign test "+-5" would lose its plus and then parse as -5.
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    int32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Rejects both a partial parse, such as "12a", which stops at the 'a', and a value out of
    // range, such as 2147483648.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Linear probing that ends at x's own slot or at an empty one. REQUIRES: slots_ is allocated and
// has an empty slot; readWholeTable leaves at least half of them empty. With 16 slots, an oid
// whose home slot 15 is taken goes on at (15 + 1) & 15 = 0.
size_t NameCache::slotOf(oid x) const {
    // The table's size is 2^(64 - shift_): the high bits of the product
    // spread oids that share their low bits.
    const size_t mask = slots_.size() - 1;
    size_t i = size_t((uint64_t(x) * 0x9E3779B97F4A7C15ull) >> shift_);
    while (slots_[i].second != 0 && slots_[i].first != x) i = (i + 1) & mask;
    return i;
}

void NameCache::readWholeTable() {
    std::vector<std::pair<oid, uint32_t>> read;
    whole_ = names_.forEachName([&](int32_t id, std::string_view n) {
        texts_ += n;
        ends_.push_back(uint32_t(texts_.size()));
        // The number stored is the count of names so far, the index plus one, which leaves 0 free
        // to mark an empty slot.
        read.emplace_back(oid(id), uint32_t(ends_.size()));
    });
    // If the walk reports false, lookups go on one by one and the partly filled texts_ and ends_
    // are not read.
    if (!whole_) return;
    size_t size = 16;
    shift_ = 60;
    // size and shift_ must change together, or slotOf would compute indexes for another table
    // size. For 20 names the goal is 40 slots: 16, 32, 64, with shift_ going 60, 59, 58.
    while (size < read.size() * 2) {
        size <<= 1;
        shift_--;
    }
    slots_.assign(size, {0, 0});
    for (const auto& entry : read) slots_[slotOf(entry.first)] = entry;
}

std::optional<std::string_view> NameCache::name(oid x) {
    if (x == 0) return std::nullopt;
    auto it = byId_.find(x);
    // Only oids not yet in byId_ are counted, so repeats cost nothing. The equality lets the 65th
    // distinct one start the whole read, and a read that failed is not tried again on the next
    // miss.
    if (it == byId_.end() && !whole_ && ++asked_ == wholeTableAfter + 1) readWholeTable();
    if (whole_) {
        const uint32_t k = slots_[slotOf(x)].second;
        if (k == 0) return std::nullopt;  // no live record
        // A name begins where the one before it ends. With "Abba" and "Queen" ends_ is 4, 9; for k
        // = 2 begin is 4 and the length 9 - 4 = 5.
        const uint32_t begin = k == 1 ? 0 : ends_[k - 2];
        return std::string_view(texts_).substr(begin, ends_[k - 1] - begin);
    }
    if (it == byId_.end()) {
        std::optional<std::string> name;
        names_.SetCurrentId(int32_t(x));
        // The id is read back to learn whether the cursor really stands on x. A miss is stored as
        // an empty optional, so the same oid is not looked up again.
        if (names_.GetCurrentId().value_or(0) == int32_t(x)) name = names_.nameText();
        it = byId_.emplace(x, std::move(name)).first;
    }
    if (!it->second) return std::nullopt;
    return std::string_view(*it->second);
}

TrackReader::TrackReader(AudioLibrary2& library)
    : library_(library), names_(trackFields().size()), playLists_(*library.get_PlayList()) {
    for (size_t i = 0; i < trackFields().size(); i++) {
        // The other kinds keep an empty optional, so that names_ can be indexed by field number;
        // only name fields may be dereferenced.
        if (trackFields()[i].names != nullptr) names_[i].emplace(trackFields()[i].names(library));
    }
}

bool TrackReader::currentListing(TrackListingView& view) {
    const DetailRecord* record = currentTrackRecord();
    if (record == nullptr) return false;
    const auto text = [](const char* t) { return t != nullptr ? std::string_view(t) : std::string_view(); };
    static const size_t artist = nameFieldOf(&DetailRecord::Artist), album = nameFieldOf(&DetailRecord::Album);
    const auto name = [&](size_t field) {
        // A reference of 0 and one that names no record both become an empty view here.
        return names_[field]->name(record->*trackFields()[field].reference).value_or(std::string_view());
    };
    view.id = library_.get_Detail()->GetCurrentId().value_or(0);
    view.artist = name(artist);
    view.album = name(album);
    view.title = text(record->Title);
    view.year = record->Year;
    view.duration = record->Duration;
    view.folder = text(record->FolderName);
    view.file = text(record->FileName);
    return true;
}

// REQUIRES: k is a text or name field, as an integer field has no text member to read. A null
// stored text gives an empty view, so nullopt comes only from a name field without a name.
std::optional<std::string_view> TrackReader::currentText(size_t k) {
    const DetailRecord* record = currentTrackRecord();
    const TrackField& f = trackFields()[k];
    if (f.kind == FieldKind::name) return names_[k]->name(record->*f.reference);
    const char* text = record->*f.text;
    return text != nullptr ? std::string_view(text) : std::string_view();
}

oid TrackReader::currentReference(size_t k) { return currentTrackRecord()->*trackFields()[k].reference; }

std::vector<oid> TrackReader::currentPlayLists() {
    std::vector<oid> lists;
    if (const DetailRecord* r = currentTrackRecord()) {
        for (uint32_t i = 0; i < r->PlayList.size(); i++) lists.push_back(r->PlayList[i]);
    }
    return lists;
}

std::vector<std::string> TrackReader::currentPlayListNames() {
    std::vector<std::string> names;
    for (oid x : currentPlayLists()) {
        if (const auto n = playLists_.name(x)) names.emplace_back(*n);
    }
    return names;
}

// Both forms read the stored record's members: the texts are the stored
// bytes, which the Detail object's UTF-16 getters would only convert there
// and back (losslessly).
ojson TrackReader::current() {
    Detail& d = *library_.get_Detail();
    const DetailRecord* record = currentTrackRecord();
    // Members are appended in order: the keys are distinct, so the object's
    // search by key on every insertion is not needed.
    ojson::object_t track;
    // Two more than the fields: Id at the front and PlayList at the end.
    track.reserve(trackFields().size() + 2);
    track.emplace_back("Id", d.GetCurrentId().value_or(0));
    for (size_t i = 0; i < trackFields().size(); i++) {
        const TrackField& f = trackFields()[i];
        switch (f.kind) {
        case FieldKind::integer:
            track.emplace_back(f.key, record != nullptr ? record->*f.number : (d.*f.getInt)());
            break;
        case FieldKind::text:
            track.emplace_back(f.key, record != nullptr ? std::string(record->*f.text != nullptr ? record->*f.text : "")
                                                        : utf16ToUtf8((d.*f.getText)()));
            break;
        case FieldKind::name: {
            // Without a stored record there is no reference to look up: name fields come out null
            // and PlayList empty, while numbers and texts come from the getters.
            const auto n = record != nullptr ? names_[i]->name(record->*f.reference) : std::nullopt;
            track.emplace_back(f.key, n ? ojson(std::string(*n)) : ojson(nullptr));
            break;
        }
        }
    }
    ojson lists = ojson::array();
    for (std::string& n : currentPlayListNames()) lists.push_back(std::move(n));
    track.emplace_back("PlayList", std::move(lists));
    return ojson(std::move(track));
}

void TrackReader::appendCurrentJson(std::string& out, std::string_view members) {
    const DetailRecord* record = currentTrackRecord();
    if (record == nullptr) {
        out += jsonText(current());
        // The text just appended ends with the object's closing brace, so inserting at size() - 1
        // puts members inside it.
        if (!members.empty()) out.insert(out.size() - 1, members);
        return;
    }
    out += "{\"Id\":";
    out += std::to_string(library_.get_Detail()->GetCurrentId().value_or(0));
    for (size_t i = 0; i < trackFields().size(); i++) {
        const TrackField& f = trackFields()[i];
        out += ",\"";
        // Keys are C++ identifiers turned into strings by the macros, so they need no escaping.
        out += f.key;
        out += "\":";
        switch (f.kind) {
        case FieldKind::integer:
            out += std::to_string(record->*f.number);
            break;
        case FieldKind::text:
            appendJsonString(out, record->*f.text != nullptr ? record->*f.text : "");
            break;
        case FieldKind::name:
            if (const auto n = names_[i]->name(record->*f.reference)) {
                appendJsonString(out, *n);
            } else {
                out += "null";
            }
            break;
        }
    }
    out += ",\"PlayList\":[";
    bool first = true;
    for (uint32_t i = 0; i < record->PlayList.size(); i++) {
        const auto n = playLists_.name(record->PlayList[i]);
        if (!n) continue;
        if (!first) out += ',';
        // Cleared only once a name is about to be written, so a skipped playlist leaves no stray
        // comma.
        first = false;
        appendJsonString(out, *n);
    }
    out += ']';
    out += members;
    out += '}';
}

// REQUIRES: t holds both members as strings. An empty folder gives the bare file name, without a
// leading slash.
std::string trackPath(const ojson& t) {
    const std::string folder = t["FolderName"].get<std::string>();
    const std::string file = t["FileName"].get<std::string>();
    return folder.empty() ? file : folder + "/" + file;
}

std::string nameOrEmpty(const ojson& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

void appendDuration(std::string& out, int64_t milliseconds) {
    if (milliseconds < 0) milliseconds = 0;
    // Parts of a second are dropped: 125999 ms is 125 s, then 125 / 60 = 2 and 125 % 60 = 5,
    // written "2:05". Negative input was raised to 0 and gives "0:00".
    const int64_t seconds = milliseconds / 1000;
    char text[32];
    char* end = std::to_chars(text, text + sizeof text, seconds / 60).ptr;
    *end++ = ':';
    *end++ = char('0' + seconds % 60 / 10);
    *end++ = char('0' + seconds % 10);
    out.append(text, end);
}

std::string formatDuration(int64_t milliseconds) {
    std::string text;
    appendDuration(text, milliseconds);
    return text;
}

std::string queryString(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        // Turns It's into 'It''s'; an empty text becomes two quotes.
        if (c == '\'') quoted += '\'';
        quoted += c;
    }
    quoted += '\'';
    return quoted;
}
