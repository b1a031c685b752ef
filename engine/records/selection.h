// dbOidSelection: the ordered list of record oids that a cursor holds, with a
// walking position.
//
// The oids live in a ring of segments. The first segment is part of the
// selection object (16 slots, never freed) and is the ring's head; every
// further segment is allocated when the last one is full, with twice the
// capacity of that last segment (32, 64, 128, ...), and appended at the ring's
// end. So the first 16 oids need no allocation and n oids need about
// log2(n / 16) allocations.
//
// Only the first segment can be empty while the selection holds oids (a
// removal that empties any other segment frees it).
//
// The walking position is (segment, slot). Movements return false and leave
// the position where it was when there is nowhere to go. The selection knows
// nothing of records: the cursor decides whether it stands on one.
//
// Not thread-safe: a selection belongs to the cursor of one thread. Nothing
// here throws except std::bad_alloc from add().
#pragma once

#include <cstddef>
#include <cstdint>

class dbOidSelection {
public:
    using oidType = uint32_t;
    static constexpr uint32_t firstSegmentCapacity = 16;

    struct segment {
        segment* prev;
        segment* next;
        uint32_t used;
        uint32_t capacity;
        oidType* slots;
    };

    dbOidSelection();
    ~dbOidSelection();
    dbOidSelection(const dbOidSelection&) = delete;
    dbOidSelection& operator=(const dbOidSelection&) = delete;

    // Frees every segment but the first; empty, positioned at slot 0 of the first.
    void reset();

    // Appends x at the end and raises the count. The position does not move.
    void add(oidType x);

    uint32_t count() const { return nOids; }

    // Walking. Each returns whether it reached an oid; the oid reached is
    // currentOid() afterwards. On false the position is unchanged (first and
    // last may have moved to an empty segment, which holds no oid).
    bool first();
    bool last();
    bool next();
    bool prev();
    bool isFirst() const { return cur == &head && pos == 0; }
    bool isLast() const;

    // The oid at the position, 0 when the position holds none.
    oidType currentOid() const { return pos < cur->used ? cur->slots[pos] : 0; }

    // Takes the oid at the position out of the list and returns the oid that
    // becomes current: the following one in its segment, or (if the removed
    // one was the segment's last) the one before it; when the segment is
    // emptied, the first of the following segment, or, if the ring wraps, the
    // last oid of the last segment. Returns 0 when none remains there.
    // REQUIRES: currentOid() != 0.
    oidType removeCurrent();

    // Calls f(oid) for every oid in list order. f must not change the selection.
    template <typename F>
    void forEach(F&& f) const {
        const segment* s = &head;
        do {
            for (uint32_t i = 0; i < s->used; i++) f(s->slots[i]);
            s = s->next;
        } while (s != &head);
    }

    // Copies the oids in list order into out[0 .. count()-1].
    void copyTo(oidType* out) const;

    // "" when the ring is consistent: count equals the oids held, only the
    // first segment may be empty, no segment overflows, the position lies in
    // a segment of the ring. Otherwise a description of the first fault.
    const char* checkInvariants() const;

    // Inspection for tests and checkers: the segments in ring order.
    const segment* firstSegment() const { return &head; }
    const segment* currentSegment() const { return cur; }
    uint32_t position() const { return pos; }

private:
    void freeSegment(segment* s);

    segment head;
    oidType headSlots[firstSegmentCapacity];
    segment* cur;
    uint32_t pos;
    uint32_t nOids;
};
