#include "library/importcache.h"

#include <stdexcept>

#include "library/cursorobject.h"

oid LibraryImportCache::findOrCreateName(dbTableDesc& table, const std::string& name) {
    Names* names = nullptr;
    for (Names& n : names_) {
        if (n.table == &table || n.table == nullptr) {
            n.table = &table;
            names = &n;
            break;
        }
    }
    if (names == nullptr) throw std::logic_error("import cache: more name tables than it keeps");
    const auto found = names->ids.find(name);
    if (found != names->ids.end()) return found->second;
    // A name is inserted only when the lookup finds none, and then under a key
    // the map did not hold: no later lookup of a cached name could find
    // another record first.
    const oid x = libraryFindOrCreateName(table, name);
    names->ids.emplace(name, x);
    return x;
}

void LibraryImportCache::clear() {
    for (Names& n : names_) {
        n.table = nullptr;
        n.ids.clear();
    }
}
