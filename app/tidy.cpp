/*
 * Walks the three name tables in a fixed order and gathers the unused records of each, passing
 * libraryUnusedNames a flag that is the reverse of dryRun.
 */
#include "app/tidy.h"

#include "library/cursorobject.h"
#include "library/schema.h"

std::vector<TidiedName> tidyNames(Session& s, bool dryRun) {
    const struct {
        NameTable table;
        dbTableDesc& descriptor;
    } tables[] = {{NameTable::albums, tblAlbum}, {NameTable::artists, tblArtist}, {NameTable::genres, tblGenre}};
    auto tidy = [&] {
        std::vector<TidiedName> removed;
        s.library();
        for (const auto& t : tables) {
            std::vector<LibraryNameRecord> unused;
            libraryBoundary([&] { unused = libraryUnusedNames(t.descriptor, !dryRun); });
            s.check();
            for (const LibraryNameRecord& r : unused) removed.push_back({t.table, {int32_t(r.id), r.name}});
        }
        return removed;
    };
    // A dry run calls the lambda directly; otherwise the same lambda runs inside s.change.
    if (dryRun) return tidy();
    return s.change(tidy);
}
