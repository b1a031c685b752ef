/*
 * Takes the library's totals from one summary call, and counts tracks per genre and year by
 * walking them all.
 */
#include "app/stats.h"

#include "app/listing.h"
#include "library/summary.h"

LibraryStats libraryStats(Session& s) {
    // Opens the file if need be: librarySummary() is given no session and cannot do so itself.
    s.library();
    const std::optional<LibrarySummary> summary = librarySummary();
    // Comes before the test for a missing summary, so damage gets its own error.
    s.check();
    if (!summary) throwFailed("the command failed; nothing was changed");
    LibraryStats st;
    st.tracks = summary->tracks;
    st.albums = summary->albums;
    st.artists = summary->artists;
    st.genres = summary->genres;
    st.playlists = summary->playlists;
    st.duration = summary->duration;
    st.fileSize = libraryFileSize(s.path());
    return st;
}

TrackSpread trackSpread(Session& s) {
    TrackSpread spread;
    forEachTrack(s, "", [&](const ojson& t) {
        spread.perGenre[nameOrEmpty(t["Genre"])] += 1;
        spread.perYear[t["Year"].get<int32_t>()] += 1;
    });
    return spread;
}
