#include "app/stats.h"

#include "library/summary.h"

LibraryStats libraryStats(Session& s) {
    s.library();
    const std::optional<LibrarySummary> summary = librarySummary();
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
