/*
 * Keeps an ordered list of oids in a ring of segments whose head lives inside the object, and
 * moves a current position over it. Appending fills the last segment and links a larger one behind
 * it; removal closes the gap within one segment and unlinks a segment it empties, unless that is
 * the head. Walking relies on this: an empty segment can only be the head, so one step to a
 * neighbour is enough to find an oid. With asserts enabled, add and removeCurrent recheck the
 * whole ring.
 */
#include "engine/records/selection.h"

#include <cassert>
#include <cstring>
#include <new>

namespace {

// A further segment is one block: the segment record followed by its slots.
dbOidSelection::segment* allocSegment(uint32_t capacity) {
    // One allocation holds links and slots, so the single operator delete in freeSegment releases
    // both.
    void* block = ::operator new(sizeof(dbOidSelection::segment) + size_t(capacity) * sizeof(uint32_t));
    auto* s = static_cast<dbOidSelection::segment*>(block);
    s->prev = s->next = s;
    s->used = 0;
    s->capacity = capacity;
    s->slots = reinterpret_cast<uint32_t*>(s + 1);
    return s;
}

}  // namespace

dbOidSelection::dbOidSelection() : cur(&head), pos(0), nOids(0) {
    head.prev = head.next = &head;
    head.used = 0;
    head.capacity = firstSegmentCapacity;
    head.slots = headSlots;
}

dbOidSelection::~dbOidSelection() { reset(); }

void dbOidSelection::freeSegment(segment* s) {
    assert(s != &head);
    s->prev->next = s->next;
    s->next->prev = s->prev;
    ::operator delete(static_cast<void*>(s));
}

void dbOidSelection::reset() {
    while (head.next != &head) freeSegment(head.next);
    head.used = 0;
    cur = &head;
    pos = 0;
    nOids = 0;
}

void dbOidSelection::add(oidType x) {
    segment* last = head.prev;
    if (last->used == last->capacity) {
        segment* s = allocSegment(last->capacity * 2);
        s->prev = last;
        s->next = &head;
        last->next = s;
        head.prev = s;
        last = s;
    }
    last->slots[last->used++] = x;
    nOids++;
    assert(*checkInvariants() == 0);
}

bool dbOidSelection::first() {
    // Skipping one segment suffices: with oids 1 to 16 removed and 17 in the second segment, the
    // walk starts at 17.
    cur = head.used == 0 && head.next != &head ? head.next : &head;
    pos = 0;
    return cur->used != 0;
}

bool dbOidSelection::last() {
    segment* s = head.prev;
    if (s->used == 0) return false;
    cur = s;
    pos = s->used - 1;
    return true;
}

bool dbOidSelection::next() {
    if (pos + 1 < cur->used) {
        pos++;
        return true;
    }
    if (cur->next == &head || cur->next->used == 0) return false;
    cur = cur->next;
    pos = 0;
    return true;
}

bool dbOidSelection::prev() {
    if (pos > 0) {
        pos--;
        return true;
    }
    // The used test stops at an emptied head and leaves the position on the first oid.
    if (cur == &head || cur->prev->used == 0) return false;
    cur = cur->prev;
    pos = cur->used - 1;
    return true;
}

bool dbOidSelection::isLast() const { return cur == head.prev && pos + 1 == cur->used; }

dbOidSelection::oidType dbOidSelection::removeCurrent() {
    assert(pos < cur->used);
    // The destructor runs after the return value is computed, so one declaration checks the ring
    // on all four return paths.
    struct checkOnExit {
        const dbOidSelection* s;
        ~checkOnExit() { assert(*s->checkInvariants() == 0); }
    } check{this};
    std::memmove(cur->slots + pos, cur->slots + pos + 1, size_t(cur->used - pos - 1) * sizeof(oidType));
    cur->used--;
    nOids--;
    if (cur->used != 0) {
        if (pos == cur->used) pos--;
        return cur->slots[pos];
    }
    // Must be read before freeSegment releases cur.
    segment* following = cur->next;
    if (cur != &head) freeSegment(cur);
    if (following != &head) {
        cur = following;
        pos = 0;
        return cur->slots[0];
    }
    // No later segment is left. head.prev is by now the segment before the freed one, and can be
    // empty only if it is the head.
    cur = head.prev;
    if (cur->used == 0) {
        pos = 0;
        return 0;
    }
    pos = cur->used - 1;
    return cur->slots[pos];
}

const char* dbOidSelection::checkInvariants() const {
    uint64_t n = 0;
    bool curFound = false;
    const segment* s = &head;
    do {
        if (s->next->prev != s) return "broken ring links";
        if (s->used > s->capacity) return "segment overflows";
        if (s != &head && s->used == 0) return "empty segment other than the first";
        n += s->used;
        curFound |= s == cur;
        s = s->next;
    } while (s != &head);
    if (n != nOids) return "count differs from the oids held";
    if (!curFound) return "position outside the ring";
    if (cur->used != 0 && pos >= cur->used) return "position beyond its segment";
    return "";
}

void dbOidSelection::copyTo(oidType* out) const {
    forEach([&out](oidType x) { *out++ = x; });
}
