/*
 * Builds a complete synthetic music library in memory from a single seed, together with the lists
 * of lookups and updates a workload runs against it. The constructor makes a vocabulary, draws
 * unique names for genres, albums, artists and playlists from it, then makes tracks that refer to
 * those names by position. Text goes into one arena as terminated strings, and the tables keep
 * offsets into it. One random generator feeds all the steps in turn, so adding, dropping or moving
 * a draw changes everything generated after it. The digest hashes the result, so that two data
 * sets can be compared by one number.
 */
#include "bench/datagen.h"

#include <cstdio>
#include <unordered_set>

namespace bench {

namespace {

constexpr uint32_t genreCount = 148;
constexpr uint32_t playlistCount = 50;
constexpr uint32_t vocabularySize = 3000;

const char* const consonants[] = {"b", "c", "d", "f", "g", "h", "k", "l", "m", "n", "p", "r",
                                  "s", "t", "v", "w", "z", "br", "st", "tr", "ch", "sh", "gl"};
const char* const vowels[] = {"a", "e", "i", "o", "u", "ai", "ou", "ee", "y"};

// Takes the array by reference, so a pointer does not compile and the bound handed to rng.below()
// follows a table when entries are added.
template <class T, size_t N>
constexpr uint32_t countOf(const T (&)[N]) {
    return N;
}

// One to three consonant-vowel syllables, then a closing consonant one time in three. The result
// has at least two letters, and no word holds "abc" by itself, because a consonant is followed by
// a vowel or ends the word.
std::string makeWord(Rng& rng) {
    std::string w;
    const uint32_t syllables = 1 + rng.below(3);
    for (uint32_t i = 0; i < syllables; i++) {
        w += consonants[rng.below(countOf(consonants))];
        w += vowels[rng.below(countOf(vowels))];
    }
    if (rng.below(3) == 0) w += consonants[rng.below(countOf(consonants))];
    return w;
}

// Takes its argument by value, so the word in the vocabulary keeps its lower case. Only ASCII a to
// z is changed.
std::string capitalised(std::string w) {
    if (!w.empty() && w[0] >= 'a' && w[0] <= 'z') w[0] = char(w[0] - 'a' + 'A');
    return w;
}

// Words from the vocabulary, separated by spaces; the first capitalised when asked.
std::string phrase(Rng& rng, const std::vector<std::string>& vocabulary, uint32_t words, bool capitalFirst) {
    std::string s;
    for (uint32_t i = 0; i < words; i++) {
        if (i) s += ' ';
        const std::string& w = vocabulary[rng.below(uint32_t(vocabulary.size()))];
        s += (i == 0 && capitalFirst) ? capitalised(w) : w;
    }
    return s;
}

// count names made by make(), made unique by a number where a name repeats.
template <class Make>
std::vector<std::string> uniqueNames(uint32_t count, Make make) {
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    names.reserve(count);
    while (names.size() < count) {
        std::string s = make();
        if (!seen.insert(s).second) {
            // The suffix is the number of names accepted so far: with 12 names in the list, a
            // repeated "Bado" becomes "Bado 12".
            s += " " + std::to_string(names.size());
            // A name still taken is dropped and a new one drawn; the loop counts accepted names,
            // not attempts.
            if (!seen.insert(s).second) continue;
        }
        names.push_back(std::move(s));
    }
    return names;
}

}  // namespace

// Hands out an offset rather than a pointer, because the arena may move when it grows. The
// terminator lets a reader take the text from the offset alone; an empty string still uses one
// byte and gets an offset of its own.
uint32_t DataSet::add(std::string_view s) {
    const uint32_t at = uint32_t(arena_.size());
    arena_.append(s);
    arena_.push_back('\0');
    return at;
}

DataSet::DataSet(uint64_t seed_, uint32_t n_) : seed(seed_), n(n_) {
    Rng rng(seed);
    std::vector<std::string> vocabulary;
    vocabulary.reserve(vocabularySize);
    for (uint32_t i = 0; i < vocabularySize; i++) {
        std::string w = makeWord(rng);
        // A few words carry "abc", so the full-scan pattern finds a small share of titles.
        if (i % 211 == 0) w.insert(rng.below(uint32_t(w.size()) + 1), "abc");
        vocabulary.push_back(std::move(w));
    }

    // The floor of one leaves small sets an album and an artist to refer to: n = 7 gives one of
    // each, n = 2000 gives 200 albums and 100 artists.
    const uint32_t albumCount = n / 10 > 0 ? n / 10 : 1;
    const uint32_t artistCount = n / 20 > 0 ? n / 20 : 1;
    arena_.reserve(size_t(n) * 190 + 1024);

    // uniqueNames() finishes all its draws before the loop adds the first name, and its vector
    // lives until the loop ends.
    for (auto& s : uniqueNames(genreCount, [&] { return phrase(rng, vocabulary, 1 + rng.below(2), true); }))
        genres.push_back(add(s));
    for (auto& s : uniqueNames(albumCount, [&] { return phrase(rng, vocabulary, 1 + rng.below(3), true); }))
        albums.push_back(add(s));
    for (auto& s : uniqueNames(artistCount, [&] {
             return capitalised(vocabulary[rng.below(vocabularySize)]) + " " +
                    capitalised(vocabulary[rng.below(vocabularySize)]);
         }))
        artists.push_back(add(s));
    for (auto& s : uniqueNames(playlistCount, [&] { return phrase(rng, vocabulary, 2, true); }))
        playlists.push_back(add(s));

    // Each album has one artist and one genre most of its tracks share.
    std::vector<uint32_t> albumArtist(albumCount), albumGenre(albumCount), albumNextTrack(albumCount, 0);
    for (uint32_t a = 0; a < albumCount; a++) {
        albumArtist[a] = rng.below(artistCount);
        albumGenre[a] = rng.below(genreCount);
    }

    struct Format {
        const char* name;
        const char* extension;
        int32_t formatTag;
    };
    static const Format formats[] = {
        {"MPEG 1 Layer 3", "mp3", 85}, {"Ogg Vorbis", "ogg", 26447}, {"FLAC", "flac", 61868}, {"PCM WAVE", "wav", 1}};
    // Repeated entries weight the draw: 44100 comes up two times in five, as do 192000 and the
    // empty encoder.
    static const int32_t frequencies[] = {44100, 44100, 48000, 22050, 96000};
    static const int32_t bitrates[] = {128000, 192000, 192000, 256000, 320000};
    static const char* const encoders[] = {"", "", "ripper 1.4", "encoder 3.100", "studio suite 12"};

    tracks.resize(n);
    for (uint32_t i = 0; i < n; i++) {
        Track& t = tracks[i];
        // The album comes first, since the usual artist and genre, the track number and the folder
        // all follow from it.
        t.album = rng.below(albumCount);
        t.artist = rng.below(8) == 0 ? rng.below(artistCount) : albumArtist[t.album];
        t.genre = rng.below(6) == 0 ? rng.below(genreCount) : albumGenre[t.album];
        t.playlistCount = uint8_t(rng.below(4));
        // Draws are independent, so a track may list the same playlist twice; memberships counts
        // both entries.
        for (uint32_t k = 0; k < t.playlistCount; k++) t.playlists[k] = uint8_t(rng.below(playlistCount));
        memberships += t.playlistCount;

        t.AudioType = rng.between(1, 10);
        const Format& f = formats[rng.below(countOf(formats))];
        t.FormatTag = f.formatTag;
        t.Frequency = frequencies[rng.below(countOf(frequencies))];
        t.Channels = rng.below(10) == 0 ? 1 : 2;
        t.BitsPerSample = f.formatTag == 1 || f.formatTag == 61868 ? (rng.below(4) == 0 ? 24 : 16) : 16;
        t.Duration = rng.between(45, 720) * 1000 + rng.between(0, 999);
        // PCM has no choice of bitrate, it follows from the format: 44100 Hz * 2 channels * 16
        // bits = 1,411,200 bits per second.
        t.Bitrate = f.formatTag == 1 ? t.Frequency * t.Channels * t.BitsPerSample
                                     : bitrates[rng.below(countOf(bitrates))];
        // Bytes per second times milliseconds needs 64 bits before the division: 176,400 * 300,000
        // is about 52.9 billion, yet the size is 52,920,000. The largest case, 96000 Hz stereo at
        // 24 bits for 720,999 ms, is about 415 million and fits int32_t.
        t.Size = int32_t(int64_t(t.Bitrate) / 8 * t.Duration / 1000 + rng.between(0, 4095));
        t.Samples = int32_t(int64_t(t.Frequency) * t.Duration / 1000);
        t.Year = rng.between(1955, 2025);
        t.TrackNo = int32_t(++albumNextTrack[t.album]);

        // The album's folder and a number per track of the album make the pair unique.
        std::string folder = std::string("/home/listener/Music/") + text(artists[albumArtist[t.album]]) + "/" +
                             text(albums[t.album]);
        std::string title = phrase(rng, vocabulary, 1 + rng.below(5), true);
        char number[16];
        // Pads to three digits, so track 7 gives "007 Title.mp3"; larger numbers simply get
        // longer.
        std::snprintf(number, sizeof number, "%03d", int(t.TrackNo));
        std::string file = std::string(number) + " " + title + "." + f.extension;
        t.FolderName = add(folder);
        t.FileName = add(file);
        t.Title = add(title);
        char formatText[96];
        std::snprintf(formatText, sizeof formatText, "%s, %d Hz, %d kbps, %s", f.name, int(t.Frequency),
                      int(t.Bitrate / 1000), t.Channels == 1 ? "mono" : "stereo");
        t.FormatString = add(formatText);
        t.Comments = add(rng.below(4) == 0 ? phrase(rng, vocabulary, 2 + rng.below(6), true) : std::string());
        t.Copyright = add(rng.below(3) == 0 ? "(C) " + std::to_string(t.Year) + " " +
                                                  phrase(rng, vocabulary, 1 + rng.below(2), true) + " Records"
                                            : std::string());
        t.URL = add(rng.below(10) == 0 ? "http://music.example/" + std::to_string(i) : std::string());
        t.EncodedBy = add(encoders[rng.below(countOf(encoders))]);
        // The copy gives add() a source apart from the arena it is appending to.
        t.Composer = add(rng.below(3) == 0 ? std::string(text(artists[rng.below(artistCount)])) : std::string());
        t.OriginalArtist =
            add(rng.below(20) == 0 ? std::string(text(artists[rng.below(artistCount)])) : std::string());
    }

    // Draws with replacement, so a list may name the same row more than once.
    auto draw = [&](uint32_t count, uint32_t bound) {
        std::vector<uint32_t> v(count);
        for (auto& x : v) x = rng.below(bound);
        return v;
    };
    work.lookups = draw(10000, n);
    work.albumLookups = draw(1000, albumCount);
    work.genreQueries = draw(200, genreCount);
    work.updates = draw(1000, n);
}

uint64_t DataSet::digest() const {
    uint64_t h = fnv(fnvStart, std::string_view(arena_));
    for (const Track& t : tracks) {
        // Hashes the raw bytes of the struct, so the digest depends on field layout and byte
        // order, and on playlist slots beyond playlistCount as well.
        h = fnv(h, std::string_view(reinterpret_cast<const char*>(&t), sizeof t));
    }
    // The order of the lists is part of the digest, and a list added to the data set is covered
    // only once it is named here.
    for (const auto* v : {&genres, &albums, &artists, &playlists, &work.lookups, &work.albumLookups,
                          &work.genreQueries, &work.updates}) {
        h = fnv(h, std::string_view(reinterpret_cast<const char*>(v->data()), v->size() * sizeof(uint32_t)));
    }
    return h;
}

}  // namespace bench
