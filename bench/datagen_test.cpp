// The data generator: the same seed gives the same data, and the data has the
// shape the workload relies on (unique names and track paths, references in
// range, the scan pattern present, about a tenth of tracks of the deleted type).
#include "bench/datagen.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using bench::DataSet;

// Besides the digests, one title is read through its offset in both sets, which checks that offset
// and arena agree as a reader would see them.
TEST(DataGen, SameSeedSameBytesOtherSeedOtherBytes) {
    const DataSet a(7, 2000), b(7, 2000), c(8, 2000);
    EXPECT_EQ(a.digest(), b.digest());
    EXPECT_NE(a.digest(), c.digest());
    EXPECT_EQ(std::string(a.text(a.tracks[1234].Title)), std::string(b.text(b.tracks[1234].Title)));
}

TEST(DataGen, ShapeTheWorkloadReliesOn) {
    const uint32_t n = 5000;
    const DataSet d(1, n);
    EXPECT_EQ(d.genres.size(), 148u);
    EXPECT_EQ(d.albums.size(), n / 10);
    EXPECT_EQ(d.artists.size(), n / 20);
    EXPECT_EQ(d.playlists.size(), 50u);
    ASSERT_EQ(d.tracks.size(), n);

    // Compares the text and not the offsets, since equal names stored twice would have different
    // offsets.
    for (const auto* names : {&d.genres, &d.albums, &d.artists, &d.playlists}) {
        std::set<std::string> seen;
        for (uint32_t off : *names) EXPECT_TRUE(seen.insert(d.text(off)).second) << d.text(off);
    }

    // Folder and file stay a pair, the same two values the engine's path lookup binds.
    std::set<std::pair<std::string, std::string>> paths;
    uint64_t memberships = 0, withPattern = 0, deletedType = 0;
    for (const bench::Track& t : d.tracks) {
        EXPECT_TRUE(paths.emplace(d.text(t.FolderName), d.text(t.FileName)).second) << d.text(t.FileName);
        EXPECT_LT(t.album, d.albums.size());
        EXPECT_LT(t.artist, d.artists.size());
        EXPECT_LT(t.genre, d.genres.size());
        EXPECT_LE(t.playlistCount, 3);
        for (uint32_t k = 0; k < t.playlistCount; k++) EXPECT_LT(t.playlists[k], d.playlists.size());
        memberships += t.playlistCount;
        EXPECT_GT(t.Size, 0);
        EXPECT_GT(t.Samples, 0);
        EXPECT_GE(t.Year, 1955);
        EXPECT_NE(std::string(d.text(t.Title)), "");
        if (std::string(d.text(t.Title)).find("abc") != std::string::npos) withPattern++;
        if (t.AudioType == d.work.deleteAudioType) deletedType++;
    }
    EXPECT_EQ(memberships, d.memberships);
    // The limits are wide because the counts are random. With n = 5000 the pattern must hit 1 to
    // 499 titles, and the deleted type must cover 251 to 999 tracks, around an expected 500.
    EXPECT_GT(withPattern, 0u);
    EXPECT_LT(withPattern, n / 10);
    EXPECT_GT(deletedType, n / 20);
    EXPECT_LT(deletedType, n / 5);

    EXPECT_EQ(d.work.lookups.size(), 10000u);
    EXPECT_EQ(d.work.albumLookups.size(), 1000u);
    EXPECT_EQ(d.work.genreQueries.size(), 200u);
    EXPECT_EQ(d.work.updates.size(), 1000u);
    // The workload uses these numbers directly as subscripts into tracks and albums, so one out of
    // range would read past the end.
    for (uint32_t i : d.work.lookups) EXPECT_LT(i, n);
    for (uint32_t i : d.work.albumLookups) EXPECT_LT(i, d.albums.size());
}

}  // namespace
