// Tidying the library: the albums, artists and genres that no track refers
// to any more (after a retag, an rm-genre, a load) are removed. Playlists
// stay, empty ones too: a playlist is made on purpose, a name record by the
// tracks that carry it.
#pragma once

#include <vector>

#include "app/listing.h"

struct TidiedName {
    NameTable table;
    NameEntry record;
};

// The name records no track uses, by table (albums, artists, genres) and
// then in stored order; removed and committed unless dryRun.
std::vector<TidiedName> tidyNames(Session& s, bool dryRun);
