#include "app/stats.h"

#include <filesystem>

LibraryStats libraryStats(Session& s) {
    AudioLibrary2& l = s.library();
    Detail& d = *l.get_Detail();
    LibraryStats st;
    st.tracks = s.countAll(d);
    for (int32_t i = 0; i < st.tracks; i++) {
        st.duration += d.get_Duration();
        d.Next();
    }
    st.albums = s.countAll(*l.get_Album());
    st.artists = s.countAll(*l.get_Artist());
    st.genres = s.countAll(*l.get_Genre());
    st.playlists = s.countAll(*l.get_PlayList());
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(s.path(), ec);
    st.fileSize = ec ? 0 : size;
    s.check();
    return st;
}
