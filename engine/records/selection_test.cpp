/*
 * Tests the oid selection through its public interface: how the ring of segments grows and
 * shrinks, and where the position lands after each movement or removal. Two tests drive a
 * selection directly, while the movement cases are a table of scripts run by one parameterised
 * test. The helpers capacities and contents read the ring back in order, so the expectations cover
 * both the segment structure and the oids held.
 */
#include "engine/records/selection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<uint32_t> capacities(const dbOidSelection& s) {
    std::vector<uint32_t> caps;
    const dbOidSelection::segment* seg = s.firstSegment();
    // The walk tests after the push because it starts on the segment that also ends it; the first
    // segment is reported even when empty.
    do {
        caps.push_back(seg->capacity);
        seg = seg->next;
    } while (seg != s.firstSegment());
    return caps;
}

std::vector<uint32_t> contents(const dbOidSelection& s) {
    std::vector<uint32_t> v;
    s.forEach([&v](uint32_t x) { v.push_back(x); });
    return v;
}

TEST(OidSelection, SegmentsDoubleAfterTheInlineSixteen) {
    dbOidSelection s;
    for (uint32_t i = 1; i <= 16; i++) s.add(i);
    EXPECT_EQ(capacities(s), (std::vector<uint32_t>{16}));
    s.add(17);
    EXPECT_EQ(capacities(s), (std::vector<uint32_t>{16, 32}));
    // 16 + 32 = 48 oids fill both segments exactly, so the 49th is the first to need a third.
    for (uint32_t i = 18; i <= 48; i++) s.add(i);
    EXPECT_EQ(capacities(s), (std::vector<uint32_t>{16, 32}));
    s.add(49);
    EXPECT_EQ(capacities(s), (std::vector<uint32_t>{16, 32, 64}));
    EXPECT_EQ(s.count(), 49u);
    std::vector<uint32_t> want;
    for (uint32_t i = 1; i <= 49; i++) want.push_back(i);
    EXPECT_EQ(contents(s), want);

    s.reset();
    EXPECT_EQ(capacities(s), (std::vector<uint32_t>{16}));
    EXPECT_EQ(s.count(), 0u);
    EXPECT_FALSE(s.first());
    EXPECT_FALSE(s.last());
}

// One step of a movement script: an operation, what it must return, and the
// oid that must be current afterwards (0: the position holds none).
struct Step {
    const char* op;  // first last next prev remove isFirst isLast; "next*15" repeats, checking the last
    bool result;     // for remove: whether an oid is current afterwards
    uint32_t current;
};

struct MoveCase {
    const char* name;
    uint32_t size;  // oids 1..size are added
    // Steps share one selection, so each starts where the previous one ended. With 49 oids,
    // "next*17" reaches 18, "remove*30" takes out 18 to 47 and leaves 48 current, and the next
    // removal falls back to 17 because 48 sat in the segment's last used slot.
    std::vector<Step> steps;
    uint32_t finalCount;
    std::vector<uint32_t> finalCapacities;
};

class SelectionMoves : public ::testing::TestWithParam<MoveCase> {};

TEST_P(SelectionMoves, Script) {
    const MoveCase& c = GetParam();
    dbOidSelection s;
    // Oids start at 1 because 0 is what currentOid() and removeCurrent() return when there is
    // none.
    for (uint32_t i = 1; i <= c.size; i++) s.add(i);
    int n = 0;
    for (const Step& st : c.steps) {
        std::string op = st.op;
        // Puts the step's number and operation into each failure message, since all scripts share
        // the same expectations below.
        SCOPED_TRACE("step " + std::to_string(n++) + " " + op);
        int times = 1;
        if (size_t star = op.find('*'); star != std::string::npos) {
            // "next*15" becomes times = 15 and op = "next"; without a star the operation runs
            // once.
            times = std::stoi(op.substr(star + 1));
            op.resize(star);
        }
        bool r = false;
        for (int i = 0; i < times; i++) {
            if (op == "first") r = s.first();
            else if (op == "last") r = s.last();
            else if (op == "next") r = s.next();
            else if (op == "prev") r = s.prev();
            else if (op == "isFirst") r = s.isFirst();
            else if (op == "isLast") r = s.isLast();
            else if (op == "remove") r = s.removeCurrent() != 0;
            else FAIL() << "bad op";
        }
        EXPECT_EQ(r, st.result);
        EXPECT_EQ(s.currentOid(), st.current);
        // Repeated after every step so that the ring is also checked when NDEBUG removes the
        // selection's own asserts.
        EXPECT_STREQ(s.checkInvariants(), "");
    }
    EXPECT_EQ(s.count(), c.finalCount);
    EXPECT_EQ(capacities(s), c.finalCapacities);
    // Counts by walking the segments, independently of the counter that count() returns.
    EXPECT_EQ(contents(s).size(), c.finalCount);
}

// Segments of a 49-oid selection: 1..16 | 17..48 | 49.
const MoveCase moveCases[] = {
    {"EmptyFirstLast", 0,
     {{"first", false, 0}, {"last", false, 0}, {"next", false, 0}, {"prev", false, 0},
      {"isFirst", true, 0}, {"isLast", false, 0}},
     0, {16}},
    {"NextOnLastStays", 3,
     {{"last", true, 3}, {"isLast", true, 3}, {"next", false, 3}, {"isLast", true, 3}, {"prev", true, 2}},
     3, {16}},
    {"PrevOnFirstStays", 3,
     {{"first", true, 1}, {"isFirst", true, 1}, {"prev", false, 1}, {"next", true, 2}, {"isFirst", false, 2}},
     3, {16}},
    {"WalkAcrossSegments", 49,
     {{"first", true, 1}, {"prev", false, 1}, {"last", true, 49}, {"prev", true, 48}, {"next", true, 49},
      {"next", false, 49}}, 49, {16, 32, 64}},
    {"OnlyRecordRemoved", 1,
     {{"first", true, 1}, {"remove", false, 0}, {"next", false, 0}, {"prev", false, 0}, {"first", false, 0},
      {"last", false, 0}},
     0, {16}},
    {"MiddleOfSegmentGivesFollowing", 5,
     {{"first", true, 1}, {"next", true, 2}, {"remove", true, 3}, {"prev", true, 1}, {"next", true, 3}},
     4, {16}},
    {"LastSlotOfSegmentWithLaterSegmentsGivesPrevious", 49,
     {{"first", true, 1}, {"next*15", true, 16}, {"remove", true, 15}, {"next", true, 17}}, 48, {16, 32, 64}},
    {"OnlyOidOfMiddleSegmentGivesFirstOfFollowing", 49,
     // 18..48 go, leaving 17 alone in the 32-segment; removing it frees the segment.
     {{"first", true, 1}, {"next*17", true, 18}, {"remove*30", true, 48}, {"remove", true, 17},
      {"remove", true, 49}, {"prev", true, 16}, {"next", true, 49}},
     17, {16, 64}},
    {"OnlyOidOfLastSegmentGivesLastOfPrevious", 49,
     {{"last", true, 49}, {"remove", true, 48}, {"isLast", true, 48}, {"next", false, 48}},
     48, {16, 32}},
    {"VeryLastSelectedGivesOneBefore", 4,
     {{"last", true, 4}, {"remove", true, 3}, {"remove", true, 2}, {"isLast", true, 2}},
     2, {16}},
    {"EmptiedFirstSegmentIsKeptAndSkipped", 17,
     {{"first", true, 1}, {"remove*15", true, 16}, {"remove", true, 17}, {"prev", false, 17}, {"first", true, 17},
      {"last", true, 17}, {"remove", false, 0}, {"first", false, 0}},
     0, {16}},
};

// The case name becomes part of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, SelectionMoves, ::testing::ValuesIn(moveCases),
                         [](const ::testing::TestParamInfo<MoveCase>& i) { return std::string(i.param.name); });

TEST(OidSelection, AddingAfterAFreedSegmentDoublesTheLastOne) {
    dbOidSelection s;
    for (uint32_t i = 1; i <= 49; i++) s.add(i);
    ASSERT_TRUE(s.first());
    // Sixteen steps from oid 1 reach 17, the first slot of the second segment.
    for (int i = 0; i < 16; i++) ASSERT_TRUE(s.next());
    // Each removal makes the following oid current, so the loop takes out exactly 17 to 48. The
    // last one frees the segment and moves the position to 49.
    for (int i = 0; i < 32; i++) s.removeCurrent();  // the whole 32-segment
    EXPECT_EQ(capacities(s), (std::vector<uint32_t>{16, 64}));
    // Oid 49 already occupies one of the 64 slots, so 63 additions fill that segment and the 64th
    // opens a new one of 2 * 64 = 128.
    for (uint32_t i = 0; i < 64; i++) s.add(100 + i);
    EXPECT_EQ(capacities(s), (std::vector<uint32_t>{16, 64, 128}));
    EXPECT_EQ(s.count(), 17u + 64u);
}

}  // namespace
