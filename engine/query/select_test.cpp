// Select tests: a randomized comparison of every strategy with a model of the
// records, the cost constraints shown by counting, and the strategies whose
// result order or extent matters on its own (whole table, START FROM, LIMIT,
// current = p, errors).
#include "engine/query/select.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/index/btree.h"
#include "engine/query/execution_test_support.h"
#include "engine/records/cursor.h"
#include "engine/records/describe.h"

namespace {

using execution_test::TestDatabase;
using execution_test::TextQuery;

// The three tables refer to one another in a cycle, and each describe() takes the address of a
// table that is defined further down. The extern declarations make that possible; the definitions
// follow once all the structs are complete, because they need sizeof.
struct STrack;
struct SAlbum;
struct SList;
extern dbTableDesc sTrackTable;
extern dbTableDesc sAlbumTable;
extern dbTableDesc sListTable;

// Tracks and STrack::Album are two ends of one relation: each ref() names the other's field as its
// inverse, so the two names must be changed together. fill() inserts albums with an empty Tracks
// and sets only the track's side.
struct SAlbum {
    const char* Name;
    int32_t Year;
    dbArray<oid> Tracks;
    static dbFieldDesc* describe() {
        return dbDescribe<SAlbum>()
            .field("Name", &SAlbum::Name, ixOrdered)
            .field("Year", &SAlbum::Year, ixOrdered)
            .ref("Tracks", &SAlbum::Tracks, &sTrackTable, 0, "Album");
    }
};

// The many-to-many counterpart of SAlbum: both ends, SList::Tracks and STrack::Lists, are arrays
// that name each other as inverse. The exists conditions go through this relation.
struct SList {
    const char* Name;
    dbArray<oid> Tracks;
    static dbFieldDesc* describe() {
        return dbDescribe<SList>()
            .field("Name", &SList::Name, ixOrdered)
            .ref("Tracks", &SList::Tracks, &sTrackTable, 0, "Lists");
    }
};

// The choice of indexes matters to the tests. Title, Year, Small, Score and Album carry ixOrdered;
// Rank and Note do not, so a condition or sort on those two cannot walk an index of their own.
// Adding an index to either would change the strategies and counters that the tests below expect.
struct STrack {
    const char* Title;
    const char* Note;
    int32_t Year;
    int32_t Rank;
    int8_t Small;
    double Score;
    oid Album;
    // Declared without index flag and without inverse, unlike Album, so a condition through it has
    // no index path back to the tracks. fill() stores the same album in both fields.
    oid Other;
    // Zero after fill(); only the test that follows this reference sets it, and only on two
    // records.
    oid Next;
    dbArray<oid> Lists;
    static dbFieldDesc* describe() {
        return dbDescribe<STrack>()
            .field("Title", &STrack::Title, ixOrdered)
            .field("Note", &STrack::Note)
            .field("Year", &STrack::Year, ixOrdered)
            .field("Rank", &STrack::Rank)
            .field("Small", &STrack::Small, ixOrdered)
            .field("Score", &STrack::Score, ixOrdered)
            .ref("Album", &STrack::Album, &sAlbumTable, ixOrdered, "Tracks")
            .ref("Other", &STrack::Other, &sAlbumTable)
            .ref("Next", &STrack::Next, &sTrackTable)
            .ref("Lists", &STrack::Lists, &sListTable, 0, "Tracks");
    }
};

dbTableDesc sAlbumTable("SAlbum", nullptr, sizeof(SAlbum), &SAlbum::describe);
dbTableDesc sListTable("SList", nullptr, sizeof(SList), &SList::describe);
dbTableDesc sTrackTable("STrack", nullptr, sizeof(STrack), &STrack::describe);

// The model of the stored records.
struct MTrack {
    oid id;
    std::string Title, Note;
    // Small is an int here although the stored field has one byte, so the model can compare it
    // with literals such as 150 or -200 without narrowing them.
    int Year, Rank, Small;
    double Score;
    oid Album;
    // May hold the same list twice, because fill() draws the entries independently.
    std::vector<oid> Lists;
};
struct MAlbum {
    oid id;
    std::string Name;
    int Year;
};
struct MList {
    oid id;
    std::string Name;
};

// What fill() stored, kept as plain values. The order of tracks is the order of insertion, which
// the tests also use as the expected chain order. The maps are ordered by oid, so stepping a drawn
// number of entries from begin() finds the same entry for the same seed.
struct Library {
    std::vector<MTrack> tracks;
    std::map<oid, MAlbum> albums;
    std::map<oid, MList> lists;
    // at() throws for an id that is not in the model, so a wrong reference stops the test instead
    // of adding an empty album.
    const MAlbum& album(oid x) const { return albums.at(x); }
};

// Builds a word from a prefix and 1 to maxLength letters out of a, b and c, so it is never empty
// and contains no quote or wildcard. Three of the five prefixes are empty. The 12 letters of
// "commonprefix" exceed an 8-byte sort prefix, which gives distinct words that tie on it. With
// maxLength 3, prefix "ab" and two letters "ca" give "abca".
std::string randomWord(std::mt19937& rng, int maxLength) {
    static const char* prefixes[] = {"", "", "", "commonprefix", "ab"};
    std::string s = prefixes[rng() % 5];
    const int n = 1 + int(rng() % maxLength);
    for (int i = 0; i < n; i++) s += char('a' + rng() % 3);
    return s;
}

// Albums and lists go in first because tracks store their oids. The same seed and sizes repeat the
// same draws, so reordering or adding a draw changes the data of each test that calls this.
// Nothing is committed here; a test whose other threads must see the records commits itself.
Library fill(dbDatabase& db, uint32_t seed, int nTracks, int nAlbums = 12, int nLists = 6) {
    std::mt19937 rng(seed);
    Library lib;
    std::vector<oid> albumIds, listIds;
    for (int i = 0; i < nAlbums; i++) {
        std::string name = randomWord(rng, 3);
        // The record points into the local string, which lives until the end of this iteration;
        // the model keeps its own std::string.
        SAlbum a{name.c_str(), int32_t(1980 + rng() % 10), {}};
        const oid id = dbInsertRecord(db, sAlbumTable, &a);
        lib.albums[id] = MAlbum{id, name, a.Year};
        albumIds.push_back(id);
    }
    for (int i = 0; i < nLists; i++) {
        std::string name = randomWord(rng, 2);
        SList l{name.c_str(), {}};
        const oid id = dbInsertRecord(db, sListTable, &l);
        lib.lists[id] = MList{id, name};
        listIds.push_back(id);
    }
    for (int i = 0; i < nTracks; i++) {
        MTrack m;
        m.Title = randomWord(rng, 4);
        m.Note = randomWord(rng, 2);
        // Years run from 1985 to 2004. Tests depend on these ends: 2004 is the top of a descending
        // walk, and 1700 matches nothing.
        m.Year = 1985 + int(rng() % 20);
        // Ranks run from -3 to 3, so "Rank >= -3" holds for every track and still makes the engine
        // read the record, as Rank has no index.
        m.Rank = int(rng() % 7) - 3;
        // Covers the full range of the one-byte field, -128 to 127, so the cast to int8_t below
        // loses nothing.
        m.Small = int(rng() % 256) - 128;
        // Quarters from 0 to 2 are exact in binary and print exactly with std::to_string, so the
        // literal in a query and the value in the model are equal, not merely close.
        m.Score = double(rng() % 9) / 4;
        m.Album = albumIds[rng() % albumIds.size()];
        const int nl = int(rng() % 3);
        for (int k = 0; k < nl; k++) m.Lists.push_back(listIds[rng() % listIds.size()]);
        // Value initialization leaves Next at zero, which is the null reference.
        STrack t{};
        t.Title = m.Title.c_str();
        t.Note = m.Note.c_str();
        t.Year = m.Year;
        t.Rank = m.Rank;
        t.Small = int8_t(m.Small);
        t.Score = m.Score;
        t.Album = m.Album;
        // Same target as Album, so the model can answer conditions on Other by looking up its
        // Album.
        t.Other = m.Album;
        t.Lists.assign(m.Lists.data(), uint32_t(m.Lists.size()));
        // The oid is known only after the insertion, so the model entry is completed here and
        // appended afterwards.
        m.id = dbInsertRecord(db, sTrackTable, &t);
        lib.tracks.push_back(m);
    }
    return lib;
}

// Walks the cursor from its first record and returns the oids in delivery order, or an empty
// vector when gotoFirst() finds nothing. The cursor is moved by this, so a test that looks at the
// position select() left must do so before calling it.
std::vector<oid> selectedOids(dbCursorBase& c) {
    std::vector<oid> v;
    if (c.gotoFirst()) {
        do v.push_back(c.currentId());
        while (c.gotoNext());
    }
    return v;
}

// Keeps the number select() returned beside the oids the walk delivered, so that a test can check
// one against the other.
struct Selected {
    uint32_t count;
    std::vector<oid> oids;
};

// Runs one query text from parsing to the last record. The cursor ends with the call, so the
// result is copied out as oids. Counters in dbSelectStats() are not reset here; a test that checks
// them clears them just before.
Selected runSelect(dbDatabase& db, const std::string& text) {
    (void)db;
    dbRegisterQueryExecution();
    TextQuery q(text);
    dbRecordCursor<STrack> c(&sTrackTable);
    uint32_t n = c.select(q.query);
    return {n, selectedOids(c)};
}

// ---------------------------------------------------------------- generated conditions

// LIKE without escapes, by plain recursion.
bool modelLike(const std::string& s, const std::string& p, size_t i = 0, size_t j = 0) {
    // A used-up pattern matches only when the text is used up too, so "a" does not match "ab".
    if (j == p.size()) return i == s.size();
    if (p[j] == '%') {
        // The wildcard tries every remaining tail, including the empty one at k == s.size(). For
        // "abb" against "a%b", the tail "bb" fails because one letter is left over, then the tail
        // "b" matches.
        for (size_t k = i; k <= s.size(); k++) {
            if (modelLike(s, p, k, j + 1)) return true;
        }
        return false;
    }
    // The length test comes first, so s[i] is read only inside the text. An underscore needs
    // exactly one character and therefore fails at the end.
    return i < s.size() && (p[j] == '_' || p[j] == s[i]) && modelLike(s, p, i + 1, j + 1);
}

using Pred = std::function<bool(const MTrack&)>;
// One condition in two forms: the text for the engine and the predicate for the model. Both must
// mean the same, or the comparison reports an error that is not in the engine.
struct Cond {
    std::string text;
    Pred pred;
};

// Draws random conditions from its own generator. The sequence of draws is what makes a seed
// repeatable, so a new case or an extra pick() changes all later conditions. lib is held by
// reference and the predicates keep pointers to it, so it must outlive both.
struct Generator {
    std::mt19937 rng;
    const Library& lib;

    // Returns a value from 0 to n - 1; n must be greater than zero.
    int pick(int n) { return int(rng() % uint32_t(n)); }
    std::string word() { return randomWord(rng, 3); }

    // Pairs one of seven comparisons with its model. as and bs are the query spellings of a and b
    // and must denote the same values. Callers name V explicitly, since it cannot be deduced from
    // a lambda passed for a std::function. The lambdas capture by value because they outlive this
    // call.
    template <class V>
    Cond relation(const std::string& name, std::function<V(const MTrack&)> get, V a, V b,
                  const std::string& as, const std::string& bs) {
        switch (pick(7)) {
            case 0:
                return {name + " = " + as, [=](const MTrack& t) { return get(t) == a; }};
            case 1:
                return {name + " < " + as, [=](const MTrack& t) { return get(t) < a; }};
            case 2:
                return {name + " <= " + as, [=](const MTrack& t) { return get(t) <= a; }};
            case 3:
                return {name + " > " + as, [=](const MTrack& t) { return get(t) > a; }};
            case 4:
                return {name + " >= " + as, [=](const MTrack& t) { return get(t) >= a; }};
            case 5:
                // Both ends belong to the range: "between 1990 and 1993" accepts 1990 and 1993. b
                // is used by this form only.
                return {name + " between " + as + " and " + bs,
                        [=](const MTrack& t) { return get(t) >= a && get(t) <= b; }};
            default:
                return {name + " <> " + as, [=](const MTrack& t) { return get(t) != a; }};
        }
    }

    // Adds no escapes, which is enough because the generated words and patterns hold only letters,
    // % and _.
    static std::string quoted(const std::string& s) { return "'" + s + "'"; }

    // Draws one of eleven equally likely simple conditions. Together they cover indexed and
    // unindexed fields, LIKE, paths through a reference and a test over an array of references, so
    // the engine has to choose among its strategies.
    Cond atom() {
        switch (pick(11)) {
            case 0: {
                // Bounds from 1983 to 2006 reach past the stored years on both sides, so ranges
                // that match nothing or everything occur as well.
                int a = 1983 + pick(24), b = a + pick(6);
                return relation<int>("Year", [](const MTrack& t) { return t.Year; }, a, b, std::to_string(a),
                                     std::to_string(b));
            }
            case 1: {
                int a = pick(7) - 3, b = a + pick(3);
                return relation<int>("Rank", [](const MTrack& t) { return t.Rank; }, a, b, std::to_string(a),
                                     std::to_string(b));
            }
            case 2: {
                // Literals beyond the 1-byte field's range too.
                int a = pick(400) - 200, b = a + pick(100);
                std::string as = a < 0 ? "-" + std::to_string(-a) : std::to_string(a);
                std::string bs = b < 0 ? "-" + std::to_string(-b) : std::to_string(b);
                // The literals run from -200 to 298. "Small > 150" must match no track and "Small
                // <= 150" every track; a literal cut down to one byte would turn 150 into -106 and
                // give other answers.
                return relation<int>("Small", [](const MTrack& t) { return t.Small; }, a, b, as, bs);
            }
            case 3: {
                std::string a = word(), b = word();
                // Ordered so that "between" gets a range that is not reversed. This must happen
                // before the literals are quoted.
                if (b < a) std::swap(a, b);
                return relation<std::string>("Title", [](const MTrack& t) { return t.Title; }, a, b, quoted(a),
                                             quoted(b));
            }
            case 4: {
                std::string a = word(), b = word();
                if (b < a) std::swap(a, b);
                return relation<std::string>("Note", [](const MTrack& t) { return t.Note; }, a, b, quoted(a),
                                             quoted(b));
            }
            case 5: {
                // Quarters again, so that equality with a stored Score is exact.
                double a = double(pick(9)) / 4, b = a + double(pick(4)) / 4;
                return relation<double>("Score", [](const MTrack& t) { return t.Score; }, a, b,
                                        std::to_string(a), std::to_string(b));
            }
            case 6: {
                // LIKE: prefix%, prefix with a later wildcard, leading wildcard, no wildcard.
                std::string p = word().substr(0, 1 + pick(3));
                static const char* forms[] = {"%", "_%", "%a", ""};
                // One draw in five puts the wildcard first, which leaves no prefix to search for.
                // Otherwise a form is appended: "co" with "_%" gives "co_%", which needs at least
                // one more character after "co". The second pick() happens only on that branch.
                std::string pattern = pick(5) == 0 ? "%" + p : p + forms[pick(4)];
                std::string text = "Title like " + quoted(pattern);
                return {text, [pattern](const MTrack& t) { return modelLike(t.Title, pattern); }};
            }
            case 7: {
                // Takes the name of an existing album so that the condition can match. Several
                // albums may share a name, so the predicate compares names and not oids.
                const MAlbum& a = std::next(lib.albums.begin(), pick(int(lib.albums.size())))->second;
                std::string name = a.Name;
                const Library* l = &lib;
                if (pick(2) == 0) {
                    return {"Album.Name = " + quoted(name),
                            [l, name](const MTrack& t) { return l->album(t.Album).Name == name; }};
                }
                // Up to two letters of the name are kept; a name of one letter gives a prefix of
                // one.
                std::string p = name.substr(0, 2) + "%";
                return {"Album.Name like " + quoted(p), [l, p](const MTrack& t) {
                            return modelLike(l->album(t.Album).Name, p);
                        }};
            }
            case 8: {
                // Album years are drawn from the same ten values, so 1980 accepts every track and
                // 1989 only those of the latest albums.
                int y = 1980 + pick(10);
                const Library* l = &lib;
                return {"Album.Year >= " + std::to_string(y),
                        [l, y](const MTrack& t) { return l->album(t.Album).Year >= y; }};
            }
            case 9: {
                const MList& li = std::next(lib.lists.begin(), pick(int(lib.lists.size())))->second;
                std::string name = li.Name;
                const Library* l = &lib;
                return {"exists i: (Lists[i].Name = " + quoted(name) + ")", [l, name](const MTrack& t) {
                            // A track without lists gives false, and a list entered twice changes
                            // nothing.
                            for (oid x : t.Lists) {
                                if (l->lists.at(x).Name == name) return true;
                            }
                            return false;
                        }};
            }
            default: {
                // Through a reference without an index or inverse: answered by the scan.
                std::string name = word();
                const Library* l = &lib;
                // Looks up t.Album although the query names Other; fill() stores the same oid in
                // both.
                return {"Other.Name >= " + quoted(name),
                        [l, name](const MTrack& t) { return l->album(t.Album).Name >= name; }};
            }
        }
    }

    // Combines up to three atoms: a third of the draws stay a single atom, the others become and,
    // or, a mix of both, or not. The predicates hold copies of the parts, so they remain valid
    // after this returns.
    Cond condition() {
        Cond a = atom();
        switch (pick(6)) {
            case 0:
            case 1:
                return a;
            case 2: {
                Cond b = atom();
                return {a.text + " and " + b.text, [=](const MTrack& t) { return a.pred(t) && b.pred(t); }};
            }
            case 3: {
                Cond b = atom();
                return {a.text + " or " + b.text, [=](const MTrack& t) { return a.pred(t) || b.pred(t); }};
            }
            case 4: {
                Cond b = atom(), c = atom();
                if (pick(2) == 0) {
                    // Written without parentheses on purpose: "and" must bind tighter than "or",
                    // as the predicate spells out. The other branch forces the opposite grouping
                    // with parentheses.
                    return {a.text + " and " + b.text + " or " + c.text,
                            [=](const MTrack& t) { return (a.pred(t) && b.pred(t)) || c.pred(t); }};
                }
                return {a.text + " and (" + b.text + " or " + c.text + ")",
                        [=](const MTrack& t) { return a.pred(t) && (b.pred(t) || c.pred(t)); }};
            }
            default:
                // The atom is not put in parentheses, so "not" has to cover the whole relation. In
                // "not Year between 1990 and 1992" the word "and" belongs to the range, and the
                // model negates the complete test.
                return {"not " + a.text, [=](const MTrack& t) { return !a.pred(t); }};
        }
    }
};

// ORDER BY keys as model values: the keys of one track compared like the engine does.
struct Key {
    std::string text;
    // One type serves numeric and text keys. The slots a key does not need are constant, so they
    // compare equal and the used one decides.
    std::function<std::tuple<int, double, std::string>(const MTrack&)> value;
    bool ascending;
};

// Picks a sort key among indexed fields, unindexed fields and a field behind a reference. The
// direction is a default that the caller overwrites.
Key orderKey(Generator& g) {
    const Library* l = &g.lib;
    switch (g.pick(6)) {
        case 0:
            return {"Year", [](const MTrack& t) { return std::make_tuple(0, double(t.Year), std::string()); }, true};
        case 1:
            return {"Title", [](const MTrack& t) { return std::make_tuple(0, 0.0, t.Title); }, true};
        case 2:
            return {"Note", [](const MTrack& t) { return std::make_tuple(0, 0.0, t.Note); }, true};
        case 3:
            return {"Score", [](const MTrack& t) { return std::make_tuple(0, t.Score, std::string()); }, true};
        case 4:
            return {"Album.Name",
                    [l](const MTrack& t) { return std::make_tuple(0, 0.0, l->album(t.Album).Name); }, true};
        default:
            return {"Rank", [](const MTrack& t) { return std::make_tuple(0, double(t.Rank), std::string()); }, true};
    }
}

// Each round draws a condition, up to two sort keys and perhaps a LIMIT, works out the expected
// tracks from the model and runs the same text through the engine. What is compared depends on
// what the query fixes: the number of records and their qualification always, key order with ORDER
// BY, and the exact set only without LIMIT.
TEST(Select, EveryStrategyAgreesWithTheModel) {
    TestDatabase t;
    // AL_SELECT_SEED replays or explores other seeds.
    const char* given = std::getenv("AL_SELECT_SEED");
    // strtoul yields 0 for text that is not a number, so such a value runs with seed 0.
    const uint32_t seed = given != nullptr ? uint32_t(std::strtoul(given, nullptr, 10)) : 20261222;
    Library lib = fill(*t.db, seed, 400);
    // A different seed from the data's, so that the conditions do not repeat the draws that built
    // the records.
    Generator g{std::mt19937(seed + 1), lib};
    dbSelectStats() = {};
    for (int round = 0; round < 600; round++) {
        Cond c = g.condition();
        std::vector<Key> keys;
        const int nKeys = g.pick(3);
        std::string text = c.text;
        for (int k = 0; k < nKeys; k++) {
            Key key = orderKey(g);
            key.ascending = g.pick(2) == 0;
            // The same field may be drawn twice, as in "Year, Year desc". The second key then
            // never decides, because it is reached only when the first is equal.
            text += (k == 0 ? " order by " : ", ") + key.text + (key.ascending ? "" : " desc");
            keys.push_back(key);
        }
        // A count of -1 stands for no LIMIT in this test. A drawn count of 0 is a real limit and
        // expects an empty result.
        int start = 0, count = -1;
        switch (g.pick(4)) {
            case 0:
                count = g.pick(12);
                text += " limit " + std::to_string(count);
                break;
            case 1:
                start = g.pick(12);
                count = g.pick(12);
                text += " limit " + std::to_string(start) + ", " + std::to_string(count);
                break;
            default:
                break;
        }
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round) + ": " + text);

        std::vector<const MTrack*> expected;
        for (const MTrack& m : lib.tracks) {
            if (c.pred(m)) expected.push_back(&m);
        }
        // The first key that differs decides, with its own direction. Without keys no track is
        // less than another, and the stable sort leaves the chain order as it is.
        auto keyLess = [&](const MTrack* a, const MTrack* b) {
            for (const Key& k : keys) {
                auto x = k.value(*a), y = k.value(*b);
                if (x != y) return k.ascending ? x < y : y < x;
            }
            return false;
        };
        std::stable_sort(expected.begin(), expected.end(), keyLess);
        const size_t total = expected.size();
        // Clips the window to the result. With 10 matches, "limit 8, 5" gives from 8 and to 10, so
        // two records; "limit 11, 5" gives 10 and 10, so none.
        size_t from = std::min<size_t>(size_t(start), total);
        size_t to = count < 0 ? total : std::min(total, from + size_t(count));

        Selected got = runSelect(*t.db, text);
        ASSERT_EQ(got.count, got.oids.size());
        // Must come before the key comparison below, since it keeps expected[from + i] within
        // bounds.
        ASSERT_EQ(got.oids.size(), to - from);
        std::map<oid, const MTrack*> byId;
        for (const MTrack& m : lib.tracks) byId[m.id] = &m;
        std::set<oid> distinct(got.oids.begin(), got.oids.end());
        ASSERT_EQ(distinct.size(), got.oids.size()) << "a record was selected twice";
        for (oid x : got.oids) ASSERT_TRUE(c.pred(*byId.at(x))) << "record " << x << " does not qualify";
        if (!keys.empty()) {
            // The delivered keys are exactly the expected ones, in order.
            for (size_t i = 0; i < got.oids.size(); i++) {
                // Keys are compared instead of oids, because tracks with equal keys may come in
                // either order and a LIMIT may cut through such a group.
                const MTrack* a = byId.at(got.oids[i]);
                const MTrack* b = expected[from + i];
                ASSERT_FALSE(keyLess(a, b) || keyLess(b, a)) << "position " << i;
            }
        }
        // With a LIMIT the choice among equal records is open, so the exact set is required only
        // without one.
        if (count < 0) {
            std::set<oid> want;
            for (const MTrack* m : expected) want.insert(m->id);
            ASSERT_EQ(distinct, want);
        }
    }
    // Both the index strategies and the scan were exercised.
    EXPECT_GT(dbSelectStats().indexSearches, 300u);
    // The counters add up over all rounds, as nothing clears them inside the loop. These bounds
    // guard the mix: if the generator changes so that one side is hardly reached, the test fails
    // here even though the results agree.
    EXPECT_GT(dbSelectStats().sequentialScans, 100u);
}

// ---------------------------------------------------------------- costs, by counting

class SelectCosts : public ::testing::Test {
protected:
    // Enough tracks for the Year index to be more than one page high and for wasted reads to show
    // clearly in the counters.
    void SetUp() override {
        dbRegisterQueryExecution();
        lib = fill(*t.db, 7, 3000);
    }
    TestDatabase t;
    Library lib;
};

TEST_F(SelectCosts, WholeTableBuildsNoOidList) {
    TextQuery q("");
    dbRecordCursor<STrack> c(&sTrackTable);
    EXPECT_EQ(c.select(q.query), 3000u);
    // The flag stands in for the list: select() reports 3000 records while selection stays empty,
    // and the walk goes along the table's chain.
    EXPECT_TRUE(c.wholeTable);
    EXPECT_EQ(c.selection.count(), 0u);
    std::vector<oid> chain;
    for (const MTrack& m : lib.tracks) chain.push_back(m.id);
    EXPECT_EQ(selectedOids(c), chain);

    TextQuery five("limit 5");
    // The same cursor is used again, so the new result must replace the old one. The flag has to
    // be off now, or the walk would run past the five records.
    EXPECT_EQ(c.select(five.query), 5u);
    EXPECT_FALSE(c.wholeTable);
    EXPECT_EQ(selectedOids(c), std::vector<oid>(chain.begin(), chain.begin() + 5));
}

TEST_F(SelectCosts, EqualityOnAnIndexedFieldVisitsOnePathOfPages) {
    const uint32_t height = dbBTreeIndex::height(*t.db, sTrackTable.findColumn("Year")->treeIndex);
    // In a tree of a single page the bound on visited pages would prove little.
    ASSERT_GE(height, 2u);
    dbSelectStats() = {};
    Selected s = runSelect(*t.db, "Year = 1990");
    size_t want = 0;
    for (const MTrack& m : lib.tracks) want += m.Year == 1990;
    EXPECT_EQ(s.oids.size(), want);
    // The index range alone settles the equality, so no record is evaluated.
    EXPECT_EQ(dbSelectStats().recordsTested, 0u);
    EXPECT_EQ(dbSelectStats().indexSearches, 1u);
    // One path down, plus at most the neighbouring leaf a run of equal keys spills into.
    EXPECT_LE(dbSelectStats().pagesVisited, height + 2);
}

TEST_F(SelectCosts, OrderedLimitStopsAfterItsRecords) {
    dbSelectStats() = {};
    Selected s = runSelect(*t.db, "Year > 1990 order by Year desc limit 3");
    ASSERT_EQ(s.oids.size(), 3u);
    for (oid x : s.oids) {
        auto it = std::find_if(lib.tracks.begin(), lib.tracks.end(), [&](const MTrack& m) { return m.id == x; });
        // 2004 is the highest year fill() draws. Each year has about 150 of the 3000 tracks, so
        // the first three of a descending walk all carry it.
        EXPECT_EQ(it->Year, 2004);
    }
    // No sort takes place: the Year range is already ordered and is walked from its upper end.
    EXPECT_EQ(dbSelectStats().sortKeyReads, 0u);
    EXPECT_LE(dbSelectStats().pagesVisited, 3u);

    // The same through the ordered walk of the ORDER BY field's index: each
    // record tested is one delivered.
    dbSelectStats() = {};
    s = runSelect(*t.db, "Rank >= -3 order by Year desc limit 3");
    ASSERT_EQ(s.oids.size(), 3u);
    // The condition holds for every track, so the first three on the index walk all qualify and
    // the walk ends there.
    EXPECT_EQ(dbSelectStats().recordsTested, 3u);
    EXPECT_EQ(dbSelectStats().sequentialScans, 0u);

    // Without ORDER BY the scan stops too.
    dbSelectStats() = {};
    s = runSelect(*t.db, "Rank >= -3 limit 2, 3");
    std::vector<oid> chain;
    for (const MTrack& m : lib.tracks) chain.push_back(m.id);
    EXPECT_EQ(s.oids, std::vector<oid>(chain.begin() + 2, chain.begin() + 5));
    // Two records are skipped and three delivered, which makes five tested out of 3000.
    EXPECT_EQ(dbSelectStats().recordsTested, 5u);
}

TEST_F(SelectCosts, SortReadsRecordsAgainOnlyForTiedShortKeys) {
    // ties tells whether records must be read a second time to settle equal short keys. The
    // queries keep all 3000 tracks, so the counters depend on the sort alone.
    struct Case {
        const char* query;
        bool ties;
        bool keyInScan;  // a field key: taken from the record the scan holds
    };
    // Neither Rank, Note nor an expression has an index to walk, so every one
    // of these scans and sorts.
    const Case cases[] = {
        {"Rank >= -3 order by Rank", false, true},             // integer key: the short key decides
        {"Rank >= -3 order by Score * 2 desc", false, false},  // real key of an expression
        {"Rank >= -3 order by Rank, Year", true, true},        // a second key
        {"Rank >= -3 order by Note", true, true},              // strings whose 8-byte prefixes tie
    };
    for (const Case& c : cases) {
        dbSelectStats() = {};
        Selected s = runSelect(*t.db, c.query);
        EXPECT_EQ(s.oids.size(), 3000u) << c.query;
        // Only records that cross a page boundary (at most one per page) are read again for a field key.
        const uint64_t inScan = dbSelectStats().sortKeysInScan, read = dbSelectStats().sortKeyReads;
        // Each record's key is obtained in exactly one of the two ways, so the counters add up to
        // the number of records.
        EXPECT_EQ(inScan + read, 3000u) << c.query;
        if (c.keyInScan) {
            // Fewer than a tenth as many repeated reads as reads within the scan: with 3000
            // records, 272 pass (2720 < 2728) and 273 do not (2730 > 2727).
            EXPECT_LT(read * 10, inScan) << c.query;
        } else {
            // The key of an expression is not taken from the record in the scan, so all 3000 keys
            // are counted as separate reads.
            EXPECT_EQ(inScan, 0u) << c.query;
        }
        if (c.ties) {
            EXPECT_GT(dbSelectStats().sortTieReads, 0u) << c.query;
        } else {
            EXPECT_EQ(dbSelectStats().sortTieReads, 0u) << c.query;
        }
    }
    // Exactly the records whose 8-byte prefix is shared are read again.
    std::map<std::string, size_t> prefixes;
    for (const MTrack& m : lib.tracks) prefixes[m.Note.substr(0, 8)]++;
    uint64_t inRuns = 0;
    // A group of n equal prefixes needs all n records, a single one needs none: groups of 3, 1 and
    // 2 give 5.
    for (const auto& [prefix, n] : prefixes) inRuns += n > 1 ? n : 0;
    dbSelectStats() = {};
    runSelect(*t.db, "Rank >= -3 order by Note desc");
    EXPECT_EQ(dbSelectStats().sortTieReads, inRuns);
}

TEST_F(SelectCosts, LikePrefixWalksTheIndexAndLeadingWildcardScans) {
    dbSelectStats() = {};
    Selected s = runSelect(*t.db, "Title like 'ab%'");
    size_t want = 0;
    // compare() clips to the title's length, so the title "a" compares as "a" against "ab" and
    // does not count.
    for (const MTrack& m : lib.tracks) want += m.Title.compare(0, 2, "ab") == 0;
    EXPECT_EQ(s.oids.size(), want);
    EXPECT_EQ(dbSelectStats().indexSearches, 1u);
    EXPECT_EQ(dbSelectStats().recordsTested, 0u);

    dbSelectStats() = {};
    s = runSelect(*t.db, "Title like '%b'");
    // Without a leading literal there is no range to look up in the Title index, so every record
    // is read and tested.
    EXPECT_EQ(dbSelectStats().sequentialScans, 1u);
    EXPECT_EQ(dbSelectStats().recordsTested, 3000u);
}

// ---------------------------------------------------------------- parallel scan

TEST(SelectParallel, StartsAtAThousandRecordsAndMatchesTheSequentialScan) {
    const char* queries[] = {
        "Rank > 0",
        "Rank > 0 limit 7, 20",
        "Note >= 'b' order by Title desc, Year",
        "Note >= 'b' order by Album.Name limit 30",
    };
    // Results of the database built with 1, kept as the reference for the one built with 4. The
    // oids can be compared across the two only because the same seed and size repeat the same
    // insertions.
    std::vector<std::vector<oid>> sequential;
    {
        TestDatabase t(1);
        dbRegisterQueryExecution();
        fill(*t.db, 11, 1000);
        for (const char* q : queries) sequential.push_back(runSelect(*t.db, q).oids);
    }
    // One record below the threshold and exactly on it. The smaller table checks the choice of
    // strategy only, because the reference results come from 1000 records.
    for (int records : {999, 1000}) {
        TestDatabase t(4);
        dbRegisterQueryExecution();
        fill(*t.db, 11, records);
        for (size_t i = 0; i < std::size(queries); i++) {
            dbSelectStats() = {};
            std::vector<oid> got = runSelect(*t.db, queries[i]).oids;
            EXPECT_EQ(dbSelectStats().parallelScans, records >= 1000 ? 1u : 0u) << queries[i];
            // Records equal on every key come in chain order on both sides, so the orders are the same.
            if (records == 1000) {
                // The whole vector is compared, including order among equal keys, so parts scanned
                // in parallel must be joined in chain order.
                EXPECT_EQ(got, sequential[i]) << queries[i];
            }
        }
    }
}

// ---------------------------------------------------------------- single strategies

class SelectCases : public ::testing::Test {
protected:
    // A small table, so that a test can state the complete expected walk. chain[i] is the oid of
    // lib.tracks[i].
    void SetUp() override {
        dbRegisterQueryExecution();
        lib = fill(*t.db, 3, 60);
        for (const MTrack& m : lib.tracks) chain.push_back(m.id);
    }
    TestDatabase t;
    Library lib;
    std::vector<oid> chain;
};

TEST_F(SelectCases, StartFromFirstFollowByNextWalksTheChainAndSkipsFailures) {
    Selected all = runSelect(*t.db, "start from first follow by next");
    EXPECT_EQ(all.oids, chain);
    std::vector<oid> want;
    for (const MTrack& m : lib.tracks) {
        // A record that fails the condition is left out, but the walk continues through it to the
        // next one.
        if (m.Rank != 0) want.push_back(m.id);
    }
    EXPECT_EQ(runSelect(*t.db, "Rank <> 0 start from first follow by next").oids, want);
    // Skips the first match and takes two: want[1] and want[2].
    EXPECT_EQ(runSelect(*t.db, "Rank <> 0 start from first follow by next limit 1, 2").oids,
              std::vector<oid>(want.begin() + 1, want.begin() + 3));
    std::vector<oid> backwards(chain.rbegin(), chain.rend());
    EXPECT_EQ(runSelect(*t.db, "start from last follow by previous").oids, backwards);
    // With ORDER BY the LIMIT takes the first records of the sorted walk, not
    // the first ones walked.
    std::vector<int> years;
    for (const MTrack& m : lib.tracks) years.push_back(m.Year);
    std::sort(years.begin(), years.end());
    std::vector<int> got;
    for (oid x : runSelect(*t.db, "start from first follow by next order by Year limit 1, 3").oids) {
        got.push_back(std::find_if(lib.tracks.begin(), lib.tracks.end(), [&](const MTrack& m) { return m.id == x; })->Year);
    }
    // Years are compared, not oids, because tracks of the same year may come in either order.
    // "limit 1, 3" is positions 1 to 3 of the sorted years.
    EXPECT_EQ(got, std::vector<int>(years.begin() + 1, years.begin() + 4));
}

// Case matters in these queries: "next" is the neighbour in the table's chain, while "Next" is the
// reference field of STrack.
TEST_F(SelectCases, FollowByAReferenceFieldIsDepthFirst) {
    // A chain 0 -> 5 -> 2 through Next, then next-links from each.
    dbRecordCursor<STrack> c(&sTrackTable, cursorWritable);
    // Each change needs its own update() before the cursor moves to another record.
    c.at(chain[0]);
    c->Next = chain[5];
    c.update();
    c.at(chain[5]);
    c->Next = chain[2];
    c.update();
    Selected s = runSelect(*t.db, "start from first follow by Next limit 3");
    EXPECT_EQ(s.oids, (std::vector<oid>{chain[0], chain[5], chain[2]}));
    // Next is explored before next: 0, 5, 2, 3, 4, 6, ... then 1.
    Selected both = runSelect(*t.db, "start from first follow by next, Next");
    // Every record appears once although some can be reached twice: chain[5] through Next from
    // chain[0] and as the neighbour of chain[4].
    ASSERT_EQ(both.oids.size(), chain.size());
    EXPECT_EQ(both.oids[1], chain[5]);
    EXPECT_EQ(both.oids[2], chain[2]);
    // chain[1] waits as the chain neighbour of chain[0] until everything behind the Next branch is
    // done. Its own neighbour chain[2] has been visited by then, so the walk ends with it.
    EXPECT_EQ(both.oids.back(), chain[1]);
}

TEST_F(SelectCases, IndexStrategiesAnswerWithoutAScan) {
    struct Case {
        const char* query;
        uint64_t indexSearches;  // range walks, 0 for "any number"
        bool testsRecords;       // whether records are evaluated (a filter)
    };
    // The counts follow from the shape of the query. Three alternatives on three indexed fields
    // take three searches, and a conjunct that is not answered from an index makes the engine test
    // records.
    const Case cases[] = {
        {"Year = 1990", 1, false},
        {"Year >= 1990 and Title >= 'b'", 1, true},         // the few the rest finds, tested
        {"Year >= 1990 and Rank > 0", 1, true},             // the rest as filter
        {"Rank > 0 and Note < 'b' and Year >= 1990", 1, true},  // a later conjunct's index
        {"Title = 'ab' or Year < 1990 or Small > 3", 3, false},
        {"Small > 300 or Small < -300", 0, false},          // beyond the field: nothing to walk
        {"Title like 'a%b'", 1, false},                     // LIKE filter on the walked keys
        {"Album.Name = 'x'", 0, false},                     // indexed reference field
        {"Album.Name like 'a%' and Rank > 0", 0, true},
        {"exists i: (Lists[i].Name = 'ab')", 1, false},     // inverse references
    };
    for (const Case& c : cases) {
        dbSelectStats() = {};
        runSelect(*t.db, c.query);
        EXPECT_EQ(dbSelectStats().sequentialScans, 0u) << c.query;
        if (c.indexSearches != 0) {
            EXPECT_EQ(dbSelectStats().indexSearches, c.indexSearches) << c.query;
        }
        // Only whether records were tested is compared, not how many, since that number depends on
        // the data.
        EXPECT_EQ(dbSelectStats().recordsTested != 0, c.testsRecords) << c.query;
    }
}

TEST_F(SelectCases, OrOfOverlappingRangesSelectsEachRecordOnce) {
    // Both pairs of ranges overlap in the middle and together cover all values, so a record in the
    // overlap is found by both searches and has to be merged into one.
    for (const char* q : {"Title >= 'b' or Title <= 'c'", "Year >= 1990 or Year <= 2000 limit 5, 100"}) {
        Selected s = runSelect(*t.db, q);
        std::set<oid> distinct(s.oids.begin(), s.oids.end());
        EXPECT_EQ(distinct.size(), s.oids.size()) << q;
    }
    EXPECT_EQ(runSelect(*t.db, "Title >= 'b' or Title <= 'c'").oids.size(), chain.size());
    // 60 records less the 5 skipped leave 55; the count of 100 is more than what remains and cuts
    // nothing.
    EXPECT_EQ(runSelect(*t.db, "Year >= 1990 or Year <= 2000 limit 5, 100").oids.size(), chain.size() - 5);
}

TEST_F(SelectCases, ReferencedFieldWithABoundParameter) {
    const MAlbum& album = lib.albums.begin()->second;
    const char* name = album.Name.c_str();
    dbQueryText q;
    q = "Album.Name = ";
    // The parameter is the address of the pointer variable, not of the text, so name must stay
    // alive until select() has run.
    q.append(qpStringPtr, &name);
    dbRecordCursor<STrack> c(&sTrackTable);
    dbSelectStats() = {};
    c.select(q);
    std::set<oid> want;
    for (const MTrack& m : lib.tracks) {
        // Matches by name, as other albums may carry the same one and their tracks belong to the
        // result too.
        if (lib.album(m.Album).Name == album.Name) want.insert(m.id);
    }
    std::vector<oid> got = selectedOids(c);
    EXPECT_EQ(std::set<oid>(got.begin(), got.end()), want);
    EXPECT_EQ(dbSelectStats().recordsTested, 0u);
    EXPECT_EQ(dbSelectStats().sequentialScans, 0u);
}

TEST_F(SelectCases, CurrentEqualsParameterSelectsThatRecord) {
    oid x = chain[7];
    dbQueryText q;
    q = "current = ";
    // Binds the address of x. The later assignments to x therefore take effect at the next
    // select() without building the query again.
    q.append(qpReference, &x, &sTrackTable);
    dbRecordCursor<STrack> c(&sTrackTable);
    EXPECT_EQ(c.select(q), 1u);
    // select() leaves the cursor on the first selected record; no gotoFirst() is needed before
    // reading it.
    EXPECT_EQ(c.currentId(), x);
    EXPECT_EQ(c->Year, lib.tracks[7].Year);
    // A null or removed record selects nothing instead of fetching garbage.
    x = 0;
    EXPECT_EQ(c.select(q), 0u);
    x = chain[8];
    dbRemoveRecord(*t.db, sTrackTable, x);
    EXPECT_EQ(c.select(q), 0u);
}

TEST_F(SelectCases, FailuresSelectNothing) {
    ::testing::internal::CaptureStderr();
    dbRecordCursor<STrack> c(&sTrackTable);
    TextQuery bad("Year = = 1");
    EXPECT_EQ(c.select(bad.query), 0u);
    // A failed select() leaves the cursor without a current record.
    EXPECT_EQ(c.currentId(), 0u);
    EXPECT_EQ(t.db->lastErrorCode(), errQuerySyntax);
    // A run-time error while testing: reported, nothing selected.
    TextQuery divide("Rank > 0 and Year / (Rank - Rank) = 1");
    // Rank - Rank is 0 for each track, so the division fails on a record that reaches it. The
    // records accepted up to then must not remain in the selection.
    EXPECT_EQ(c.select(divide.query), 0u);
    EXPECT_EQ(c.getNumberOfRecords(), 0u);
    EXPECT_EQ(t.db->lastErrorCode(), errArithmetic);
    ::testing::internal::GetCapturedStderr();
}

TEST_F(SelectCases, NegativeLimitVariablesCountAsZero) {
    int32_t start = -4, count = 3;
    dbQueryText q;
    q = "Rank >= -3 limit ";
    q.append(qpInt4, &start);
    q.append(qpText, ", ");
    q.append(qpInt4, &count);
    dbRecordCursor<STrack> c(&sTrackTable);
    // The start of -4 counts as 0, so the first three records are delivered.
    EXPECT_EQ(c.select(q), 3u);
    EXPECT_EQ(selectedOids(c), std::vector<oid>(chain.begin(), chain.begin() + 3));
    count = -1;
    // A negative count gives an empty result and does not mean "no limit". The variable is read
    // again at each select(), so changing it is enough.
    EXPECT_EQ(c.select(q), 0u);
}

}  // namespace

namespace {

// Two indexed conjuncts: when the second finds many records, both ranges are
// walked and intersected; when it finds few, each of them is tested against
// the first instead of walking the first's range, however large that is.
TEST(SelectConjunction, FewRecordsOfOneConjunctAreTestedAgainstTheOther) {
    TestDatabase t;
    dbRegisterQueryExecution();
    Library lib = fill(*t.db, 7, 600);
    // indexSearches of 0 means the number is not checked for that query; testsRecords tells the
    // two ways of combining conjuncts apart.
    struct Case {
        const char* query;
        std::function<bool(const MTrack&)> pred;
        uint64_t indexSearches;
        bool testsRecords;
    };
    // With 600 tracks, "Small >= 0" finds about 300, so both ranges are walked. "Small = 5" finds
    // about two, so one search and a few tests suffice. "Year = 1700" finds none, which settles
    // the conjunction after a single search and without testing a record.
    const Case cases[] = {
        {"Year >= 1986 and Small >= 0", [](const MTrack& m) { return m.Year >= 1986 && m.Small >= 0; }, 2, false},
        {"Year >= 1986 and Small = 5", [](const MTrack& m) { return m.Year >= 1986 && m.Small == 5; }, 1, true},
        {"Year >= 1986 and Title like 'a%' and Small = 5",
         [](const MTrack& m) { return m.Year >= 1986 && m.Title.rfind('a', 0) == 0 && m.Small == 5; }, 0, true},
        {"Small >= 0 and Year = 1700", [](const MTrack&) { return false; }, 1, false},
    };
    for (const Case& c : cases) {
        dbSelectStats() = {};
        Selected s = runSelect(*t.db, c.query);
        std::vector<oid> want;
        for (const MTrack& m : lib.tracks) {
            if (c.pred(m)) want.push_back(m.id);
        }
        // The result is compared as a vector, so these strategies must deliver their records in
        // ascending order of oid.
        std::sort(want.begin(), want.end());
        EXPECT_EQ(s.oids, want) << c.query;
        EXPECT_EQ(dbSelectStats().sequentialScans, 0u) << c.query;
        if (c.indexSearches != 0) {
            EXPECT_EQ(dbSelectStats().indexSearches, c.indexSearches) << c.query;
        }
        EXPECT_EQ(dbSelectStats().recordsTested != 0, c.testsRecords) << c.query;
        // Keeps the tested records to a small part of the 600, even when tests are expected.
        EXPECT_LE(dbSelectStats().recordsTested, 64u) << c.query;
    }
}

TEST(SelectJoin, ManyReferencedRecordsIntersectWithTheRestsOwnSearch) {
    TestDatabase t;
    dbRegisterQueryExecution();
    // 150 albums instead of the default 12, so that the reference side of the join finds many
    // records.
    Library lib = fill(*t.db, 5, 600, 150);
    struct Case {
        const char* query;
        std::function<bool(const MTrack&)> pred;
        uint64_t indexSearches;  // 0: not checked
    };
    // Album years start at 1980, so the first conjunct holds for every track and the predicates
    // need only the second.
    const Case cases[] = {
        // 150 albums qualify: the rest gets its own search and the walks are intersected with it.
        {"Album.Year >= 1980 and Year = 1990", [](const MTrack& m) { return m.Year == 1990; }, 0},
        // The rest's search finds nothing: no album is walked.
        {"Album.Year >= 1980 and Year = 1700", [](const MTrack&) { return false; }, 2},
    };
    for (const Case& c : cases) {
        dbSelectStats() = {};
        Selected s = runSelect(*t.db, c.query);
        std::set<oid> want;
        for (const MTrack& m : lib.tracks) {
            if (c.pred(m)) want.insert(m.id);
        }
        EXPECT_EQ(std::set<oid>(s.oids.begin(), s.oids.end()), want) << c.query;
        // The set comparison hides repeated records; the size reveals them.
        EXPECT_EQ(s.oids.size(), want.size()) << c.query;
        EXPECT_EQ(dbSelectStats().recordsTested, 0u) << c.query;
        EXPECT_EQ(dbSelectStats().sequentialScans, 0u) << c.query;
        if (c.indexSearches != 0) {
            EXPECT_EQ(dbSelectStats().indexSearches, c.indexSearches) << c.query;
        }
    }
}

}  // namespace

namespace {

TEST_F(SelectCases, StartFromABoundArrayTakesElementZeroFirst) {
    // The null reference in the middle must be skipped without ending the list of starting points.
    dbArray<oid> start{chain[3], 0, chain[1]};
    dbQueryText q;
    q = "start from ";
    q.append(qpRefArray, &start, &sTrackTable);
    q.append(qpText, " follow by next");
    dbRecordCursor<STrack> c(&sTrackTable);
    c.select(q);
    std::vector<oid> want(chain.begin() + 3, chain.end());
    // The walk from chain[3] runs to the end of the table. The one from chain[1] then adds
    // chain[1] and chain[2] and stops, because chain[3] has already been visited.
    want.push_back(chain[1]);
    want.push_back(chain[2]);
    EXPECT_EQ(selectedOids(c), want);
}

TEST(SelectThreads, ThreadsSelectWithOneQueryAtOnce) {
    TestDatabase t;
    dbRegisterQueryExecution();
    Library lib = fill(*t.db, 9, 1200);
    // The other threads read in transactions of their own, so the records have to be committed
    // first.
    ASSERT_TRUE(t.db->commit());
    TextQuery q("Rank > 0 and Title >= 'b' order by Note, Title");
    std::vector<oid> want;
    {
        dbRecordCursor<STrack> c(&sTrackTable);
        c.select(q.query);
        want = selectedOids(c);
    }
    // Ends this thread's transaction before the others start theirs.
    t.db->endTransaction();
    ASSERT_FALSE(want.empty());
    // With the compiled form dropped the threads race to compile it under the
    // query's compile lock; each has its own transaction, compiler and cursor.
    q.query.freeCompiledForm();
    // Sized before the threads start, so each writes only its own element and no lock is needed.
    // The results are read after the joins.
    std::vector<std::vector<oid>> got(4);
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; k++) {
        // k is captured by value because the loop goes on changing it. The rest is shared by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, k] {
            for (int i = 0; i < 5; i++) {
                dbRecordCursor<STrack> c(&sTrackTable);
                c.select(q.query);
                // Each round overwrites the last, so the comparison sees the fifth result.
                got[k] = selectedOids(c);
                t.db->endTransaction();
            }
            // Each thread releases its own attachment to the database before it ends.
            t.db->detach();
        });
    }
    for (std::thread& th : threads) th.join();
    for (const auto& g : got) {
        ASSERT_EQ(g.size(), want.size());
        // Equal keys may come in any order; the key sequence is the same.
        std::vector<std::pair<std::string, std::string>> a, b;
        std::map<oid, const MTrack*> byId;
        for (const MTrack& m : lib.tracks) byId[m.id] = &m;
        for (oid x : g) a.emplace_back(byId[x]->Note, byId[x]->Title);
        for (oid x : want) b.emplace_back(byId[x]->Note, byId[x]->Title);
        EXPECT_EQ(a, b);
    }
}

}  // namespace

namespace {

TEST_F(SelectCases, ParametersAreReadRelativeToTheCursorsBase) {
    struct Params {
        int32_t year;
        int32_t rank;
        int32_t count;
    };
    dbQueryText q;
    q = "Year >= ";
    // The pointer holds an offset within Params, not an address. It becomes meaningful only with
    // the base given to select(), and the offset 0 of year is as good a parameter as the others.
    q.append(qpInt4, reinterpret_cast<const void*>(offsetof(Params, year)));
    q.append(qpText, " and Rank > ");
    q.append(qpInt4, reinterpret_cast<const void*>(offsetof(Params, rank)));
    q.append(qpText, " limit ");
    q.append(qpInt4, reinterpret_cast<const void*>(offsetof(Params, count)));
    // One query object serves three parameter blocks. The second has its result cut by the count
    // of 3; the third asks for ranks above 5, which no track has, and expects nothing.
    for (Params p : {Params{1990, 0, 100}, Params{1995, -2, 3}, Params{2000, 5, 100}}) {
        std::vector<oid> want;
        for (const MTrack& m : lib.tracks) {
            if (m.Year >= p.year && m.Rank > p.rank) want.push_back(m.id);
        }
        dbRecordCursor<STrack> c(&sTrackTable);
        // The third argument is the base to which the offsets are added, so p must be alive during
        // the call.
        c.select(q, cursorReadOnly, &p);
        std::vector<oid> got = selectedOids(c);
        EXPECT_EQ(got.size(), std::min<size_t>(want.size(), size_t(p.count)));
        // Without ORDER BY a LIMIT may keep whichever matches it meets first, so only membership
        // is checked.
        for (oid x : got) EXPECT_NE(std::find(want.begin(), want.end(), x), want.end());
    }
}

}  // namespace
