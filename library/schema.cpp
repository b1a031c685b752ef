/*
 * Builds the field lists that the table descriptors get through their describe functions. A name
 * table has one indexed text. The track table's list comes from the rows of
 * library/trackproperties.inc, sorted by stored position because DetailRecord groups its members
 * by kind.
 */
#include "library/schema.h"

#include <algorithm>
#include <cassert>
#include <iterator>

dbFieldDesc* NameRecord::describe() { return dbDescribe<NameRecord>().field("Name", &NameRecord::Name, ixOrdered); }

dbFieldDesc* DetailRecord::describe() {
    using R = DetailRecord;
    struct Column {
        int stored;
        void (*add)(dbDescribe<R>&);
    };
    // The table's rows, described in their stored order.
    Column columns[] = {
#define AL_TRACK_NAME(name, dispid, stored, index) \
    {stored, [](dbDescribe<R>& d) { d.ref(#name, &R::name, &tbl##name, index); }},
#define AL_TRACK_INT(name, dispid, stored, index) {stored, [](dbDescribe<R>& d) { d.field(#name, &R::name, index); }},
#define AL_TRACK_TEXT(name, dispid, stored, index) {stored, [](dbDescribe<R>& d) { d.field(#name, &R::name, index); }},
#define AL_TRACK_LIST(name, stored) {stored, [](dbDescribe<R>& d) { d.ref(#name, &R::name, &tbl##name); }},
#include "library/trackproperties.inc"
    };
    std::sort(std::begin(columns), std::end(columns), [](const Column& a, const Column& b) { return a.stored < b.stored; });
    dbDescribe<R> d;
    for (int i = 0; i < int(std::size(columns)); i++) {
        // Checked only in builds with asserts: positions 0, 1, 1 fail at i = 2, and 0, 2, 3 at i =
        // 1.
        assert(columns[i].stored == i);  // every stored position once
        columns[i].add(d);
    }
    return d;
}
