// Inverse references on database files: a reference and its inverse array,
// an array and its inverse array with ixCascade, and a single reference pair.
#include "engine/records/inverse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/records/cursor.h"
#include "engine/records/describe.h"
#include "engine/records/recordops.h"
#include "engine/records/recordops_test_model.h"

// The describe functions below take the addresses of these descriptors, and Parent and Child name
// each other, so all five are declared ahead of the structs. The definitions have to follow the
// structs because they use sizeof.
extern dbTableDesc h7ParentTable, h7ChildTable, h7TagTable, h7OwnerTable, h7PetTable;

namespace {

using records_test::TestDb;

// children is the inverse of Child::parent. Neither side has ixCascade, so removing a parent
// clears the reference in its children and leaves the children in place.
struct Parent {
    const char* name;
    dbArray<oid> children;
    static dbFieldDesc* describe() {
        return dbDescribe<Parent>()
            .field("name", &Parent::name)
            .ref("children", &Parent::children, &h7ChildTable, 0, "parent");
    }
};
// Only tags carries ixCascade: a tag goes when the last child naming it lets go, while a parent
// without children stays.
struct Child {
    const char* name;
    oid parent;
    dbArray<oid> tags;
    static dbFieldDesc* describe() {
        return dbDescribe<Child>()
            .field("name", &Child::name)
            .ref("parent", &Child::parent, &h7ParentTable, 0, "children")
            .ref("tags", &Child::tags, &h7TagTable, ixCascade, "items");
    }
};
// items has no ixCascade, so removing a tag takes it out of its children's tags but does not
// remove a child.
struct Tag {
    const char* name;
    dbArray<oid> items;
    static dbFieldDesc* describe() {
        return dbDescribe<Tag>().field("name", &Tag::name).ref("items", &Tag::items, &h7ChildTable, 0, "tags");
    }
};
// The single-reference pair: with ixCascade on pet, letting go of a pet removes it unless its
// owner field names another record.
struct Owner {
    oid pet;
    static dbFieldDesc* describe() {
        return dbDescribe<Owner>().ref("pet", &Owner::pet, &h7PetTable, ixCascade, "owner");
    }
};
struct Pet {
    oid owner;
    static dbFieldDesc* describe() { return dbDescribe<Pet>().ref("owner", &Pet::owner, &h7OwnerTable, 0, "pet"); }
};

}  // namespace

dbTableDesc h7ParentTable("h7Parent", nullptr, sizeof(Parent), &Parent::describe);
dbTableDesc h7ChildTable("h7Child", nullptr, sizeof(Child), &Child::describe);
dbTableDesc h7TagTable("h7Tag", nullptr, sizeof(Tag), &Tag::describe);
dbTableDesc h7OwnerTable("h7Owner", nullptr, sizeof(Owner), &Owner::describe);
dbTableDesc h7PetTable("h7Pet", nullptr, sizeof(Pet), &Pet::describe);

namespace {

// Copies the whole table into a map ordered by oid, so the checks can look up either side of a
// pair without moving a cursor. A name in a copy is only the copied pointer; the checks compare
// oids.
template <class T>
std::map<oid, T> readAll(dbTableDesc& table) {
    std::map<oid, T> out;
    dbRecordCursor<T> c(&table);
    c.selectAll();
    for (T* p = c.first(); p != nullptr; p = c.next()) {
        T copy = *p;  // arrays are copied out of the record
        out.emplace(c.currentId(), std::move(copy));
    }
    return out;
}

// Counts rather than searches, because a child may name the same tag twice and the inverse array
// must then hold the child twice.
size_t occurrences(const dbArray<oid>& a, oid x) { return size_t(std::count(a.begin(), a.end(), x)); }

// "" when both sides of every inverse pair agree.
std::string checkInverses() {
    auto parents = readAll<Parent>(h7ParentTable);
    auto children = readAll<Child>(h7ChildTable);
    auto tags = readAll<Tag>(h7TagTable);
    // Forward direction: what a child refers to must exist and refer back. The count() tests come
    // before operator[], which would otherwise insert an empty record for a dangling oid and hide
    // the error.
    for (auto& [c, child] : children) {
        if (child.parent != 0) {
            if (!parents.count(child.parent)) return "child " + std::to_string(c) + " has a dangling parent";
            // Exactly one, since a child has a single parent field; 2 would mean an insert or
            // update added the reference back twice.
            if (occurrences(parents[child.parent].children, c) != 1) return "parent lacks child " + std::to_string(c);
        }
        for (oid g : child.tags) {
            if (!tags.count(g)) return "child " + std::to_string(c) + " has a dangling tag";
            if (occurrences(tags[g].items, c) != occurrences(child.tags, g)) return "tag/child counts differ";
        }
    }
    // Backward direction, which finds stale entries. If a child moved from a to b but a still
    // listed it, the loop above would pass, because it looks only at b.
    for (auto& [p, parent] : parents) {
        for (oid c : parent.children) {
            if (!children.count(c) || children[c].parent != p) return "parent " + std::to_string(p) + " lists a stranger";
        }
    }
    for (auto& [g, tag] : tags) {
        for (oid c : tag.items) {
            if (!children.count(c) || occurrences(children[c].tags, g) != occurrences(tag.items, c)) {
                return "tag " + std::to_string(g) + " lists a stranger";
            }
        }
    }
    return "";
}

oid newTag(dbDatabase& db, const char* name) {
    Tag t{name, {}};
    return dbInsertRecord(db, h7TagTable, &t);
}
// The test passes only the child's side; the entries in the parent's children and the tags' items
// come from the insert itself. A parent of 0 means none.
oid newChild(dbDatabase& db, oid parent, std::initializer_list<oid> tags) {
    Child c{"c", parent, dbArray<oid>(tags)};
    return dbInsertRecord(db, h7ChildTable, &c);
}
// Replaces the whole record, so references left out of the arguments are dropped: an empty tag
// list lets go of every tag.
void setChild(dbDatabase& db, oid x, oid parent, std::initializer_list<oid> tags) {
    Child c{"c", parent, dbArray<oid>(tags)};
    dbUpdateRecord(db, x, h7ChildTable, &c);
}
// Tells whether the oid is in use now, not whether it still names the same record, since freed
// oids are reused. Ask before inserting anything else.
bool exists(dbDatabase& db, oid x) { return (db.getEntry(x) & oiFree) == 0; }

TEST(InverseReferences, BothSidesFollowInsertUpdateRemove) {
    TestDb t;
    dbDatabase& db = t.db();
    Parent p1{"p1", {}}, p2{"p2", {}};
    oid a = dbInsertRecord(db, h7ParentTable, &p1);
    oid b = dbInsertRecord(db, h7ParentTable, &p2);
    oid g1 = newTag(db, "g1"), g2 = newTag(db, "g2");
    // After both inserts a lists c1 and c2, g1 lists c1 and c2, and g2 lists c1 alone.
    oid c1 = newChild(db, a, {g1, g2});
    oid c2 = newChild(db, a, {g1});
    EXPECT_EQ(checkInverses(), "");
    EXPECT_EQ(readAll<Parent>(h7ParentTable)[a].children.size(), 2u);
    setChild(db, c1, b, {g2, g1});  // other parent; same tags reordered
    EXPECT_EQ(checkInverses(), "");
    EXPECT_EQ(readAll<Parent>(h7ParentTable)[b].children.size(), 1u);
    // g2 has no reference but c1's, so an update that dropped the old tags and cascaded before
    // looking at the new ones would have removed it.
    EXPECT_TRUE(exists(db, g1) && exists(db, g2));
    dbRemoveRecord(db, h7ParentTable, a);  // c2 loses its parent
    EXPECT_EQ(readAll<Child>(h7ChildTable)[c2].parent, 0u);
    EXPECT_EQ(checkInverses(), "");
    dbRemoveRecord(db, h7TagTable, g1);  // both children lose the tag
    EXPECT_EQ(checkInverses(), "");
    // c1 held {g2, g1}, so g2 is what remains.
    EXPECT_EQ(readAll<Child>(h7ChildTable)[c1].tags.size(), 1u);
    EXPECT_TRUE(db.commit());
    // The same check must hold for what was written to the file, not just for the state before
    // closing.
    ASSERT_TRUE(t.reopen());
    EXPECT_EQ(checkInverses(), "");
}

TEST(InverseReferences, CascadeRemovesOnlyRecordsNothingElseRefersTo) {
    TestDb t;
    dbDatabase& db = t.db();
    oid g1 = newTag(db, "g1"), g2 = newTag(db, "g2");
    oid a = newChild(db, 0, {g1});
    oid b = newChild(db, 0, {g1, g2});
    // Before this update g1 lists a and b, and g2 lists b alone. Keeping g1 in the new list leaves
    // g1 untouched while g2 becomes empty and cascades.
    setChild(db, b, 0, {g1});  // g2 loses its last reference
    EXPECT_FALSE(exists(db, g2));
    setChild(db, a, 0, {});  // g1 is still referenced by b
    EXPECT_TRUE(exists(db, g1));
    dbRemoveRecord(db, h7ChildTable, b);  // now g1 goes too
    EXPECT_FALSE(exists(db, g1));
    // A cascaded removal has to keep the table's row count as a direct one does: two tags
    // inserted, two removed.
    EXPECT_EQ(h7TagTable.nRows, 0u);
    EXPECT_EQ(checkInverses(), "");

    // A single inverse reference that names someone else: the pet stays.
    Pet pet{0};
    oid p = dbInsertRecord(db, h7PetTable, &pet);
    Owner o1{p}, o2{p};
    oid x1 = dbInsertRecord(db, h7OwnerTable, &o1);
    oid x2 = dbInsertRecord(db, h7OwnerTable, &o2);  // the pet's owner is now x2
    Owner none{0};
    // x1 still names the pet, but the pet's owner field was overwritten with x2 by the second
    // insert. Dropping x1's reference must therefore neither clear that field nor remove the pet.
    dbUpdateRecord(db, x1, h7OwnerTable, &none);
    EXPECT_TRUE(exists(db, p));
    EXPECT_EQ(readAll<Pet>(h7PetTable)[p].owner, x2);
    dbUpdateRecord(db, x2, h7OwnerTable, &none);  // its real owner lets go
    EXPECT_FALSE(exists(db, p));
    EXPECT_TRUE(db.commit());
    EXPECT_EQ(db.checkAllocation(), "");
}

TEST(InverseReferences, CursorOnTheReferencedRecordShowsTheNewInverse) {
    TestDb t;
    dbDatabase& db = t.db();
    Parent p{"p", {}};
    oid x = dbInsertRecord(db, h7ParentTable, &p);
    dbRecordCursor<Parent> c(&h7ParentTable);
    c.at(x);
    // Reads the record through the cursor before the inserts, so that the later checks would show
    // a stale copy if the cursor kept one.
    ASSERT_EQ(c->children.size(), 0u);
    oid a = newChild(db, x, {});
    oid b = newChild(db, x, {});
    ASSERT_EQ(c->children.size(), 2u);  // fetched again when the parent was written
    // Entries are appended, so the order is that of the inserts; removing a below closes the gap
    // and moves b to index 0.
    EXPECT_EQ(c->children[0], a);
    EXPECT_EQ(c->children[1], b);
    dbRemoveRecord(db, h7ChildTable, a);
    ASSERT_EQ(c->children.size(), 1u);
    EXPECT_EQ(c->children[0], b);
}

TEST(InverseReferences, InverseArrayGrowsInPlaceThenDoubles) {
    TestDb t;
    dbDatabase& db = t.db();
    Parent p{"parent", {}};
    oid x = dbInsertRecord(db, h7ParentTable, &p);
    // The view lives only inside the lambda, so it is gone before the next insert changes the
    // record.
    auto recordSize = [&] {
        dbReadView r;
        db.rowForRead(x, r);
        return r.size();
    };
    // Rounds up to the 4-byte alignment of the oids: a record of 35 bytes would give 36.
    // Subtracting this base later leaves just the array's room.
    const uint32_t base = (recordSize() + 3) / 4 * 4;  // where the array goes: the others need no more
    std::vector<uint32_t> roomSeen;
    for (int n = 1; n <= 16; n++) {
        newChild(db, x, {});
        uint32_t room = (recordSize() - base) / 4;
        // Notes a room only when it changes. The first child gets room for 2, the 3rd finds it
        // full and gets 2 * 3 = 6, the 7th gets 14 and the 15th gets 30, which is why 16 inserts
        // are enough.
        if (roomSeen.empty() || roomSeen.back() != room) roomSeen.push_back(room);
    }
    EXPECT_EQ(roomSeen, (std::vector<uint32_t>{2, 6, 14, 30}));  // 8, 24, 56, 120 bytes
    EXPECT_EQ(readAll<Parent>(h7ParentTable)[x].children.size(), 16u);
    EXPECT_EQ(checkInverses(), "");
}

// Children arrive in turn naming their parents, as tracks name their albums:
// every insert grows a parent's inverse array. The records of each table still
// lie in pages of their own, before and after updates that copy them.
TEST(InverseReferences, EachTablesRecordsLieInPagesOfTheirOwn) {
    TestDb t;
    dbDatabase& db = t.db();
    std::map<int, oid> parents;
    for (int i = 0; i < 2000; i++) {
        // 7 and 100 have no common factor, so the first 100 steps visit 100 different keys and
        // each parent ends with 20 children, never two in a row. A new map key starts at 0, which
        // marks a parent still to be inserted.
        oid& parent = parents[i * 7 % 100];
        if (parent == 0) {
            Parent p{"parent", {}};
            parent = dbInsertRecord(db, h7ParentTable, &p);
        }
        newChild(db, parent, {});
    }
    ASSERT_TRUE(db.commit());
    std::vector<oid> children;
    for (auto& [c, child] : readAll<Child>(h7ChildTable)) children.push_back(c);
    // Every tenth child moves to one of the first seven parents. The commit before this makes the
    // updates copy committed records.
    for (size_t i = 0; i < children.size(); i += 10) setChild(db, children[i], parents[int(i / 10) % 7], {});
    ASSERT_TRUE(db.commit());
    ASSERT_EQ(checkInverses(), "");

    // Follows the table's record chain and collects every page a record touches, along with the
    // bytes the records take.
    auto pagesOf = [&](dbTableDesc& table, uint64_t& bytes) {
        std::set<uint32_t> pages;
        bytes = 0;
        for (oid x = table.firstRow; x != 0;) {
            dbReadView r;
            db.rowForRead(x, r);
            const uint32_t pos = db.getPosition(x);
            // The - 1 makes this the page of the last byte, so a record ending exactly at a page
            // boundary does not count the next page, while one that crosses it counts both.
            for (uint32_t p = pos / dbPageSize; p <= (pos + r.size() - 1) / dbPageSize; ++p) pages.insert(p);
            // Counts space in units of 64 bytes: a record of 65 bytes takes 128.
            bytes += (r.size() + 63) / 64 * 64;
            x = dbGetU32(r.get() + dbRecordHeader::nextOffset);
        }
        return pages;
    };
    uint64_t parentBytes, childBytes;
    const std::set<uint32_t> parentPages = pagesOf(h7ParentTable, parentBytes);
    const std::set<uint32_t> childPages = pagesOf(h7ChildTable, childBytes);
    std::vector<uint32_t> shared;
    // Needs both ranges sorted, which std::set provides.
    std::set_intersection(parentPages.begin(), parentPages.end(), childPages.begin(), childPages.end(),
                          std::back_inserter(shared));
    EXPECT_TRUE(shared.empty()) << shared.size() << " pages hold parents and children";
    // Dense: a grown array reuses the space the smaller one left; the places
    // the 200 updated children were copied from (1.6 pages) are free since the
    // last commit.
    EXPECT_LE(parentPages.size(), parentBytes / dbPageSize + 2) << parentBytes << " bytes of parents";
    // The division rounds down, so part of the allowance covers a last page that is only partly
    // filled.
    EXPECT_LE(childPages.size(), childBytes / dbPageSize + 3) << childBytes << " bytes of children";
}

TEST(InverseReferences, RandomWorkloadWithRollbacksStaysConsistent) {
    // A fixed seed gives the same sequence of numbers on each run, so a failing step can be
    // reached again.
    const unsigned seed = 20261222;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    TestDb t;
    dbDatabase& db = t.db();
    std::vector<oid> parents, tags, children;
    // Returns 0 for an empty list, which also avoids a modulo by zero. As a reference 0 means
    // none; for updates and removals the callers skip it.
    auto pick = [&](std::vector<oid>& v) -> oid {
        return v.empty() ? 0 : v[rng() % v.size()];
    };
    // Rebuilds the lists from the tables. Without this a later step could pick an oid that a
    // cascade, removal or rollback has taken away.
    auto refresh = [&] {
        parents.clear();
        tags.clear();
        children.clear();
        for (auto& [x, _] : readAll<Parent>(h7ParentTable)) parents.push_back(x);
        for (auto& [x, _] : readAll<Tag>(h7TagTable)) tags.push_back(x);
        for (auto& [x, _] : readAll<Child>(h7ChildTable)) children.push_back(x);
    };
    for (int step = 0; step < 400; step++) {
        switch (rng() % 9) {
        case 0: {
            Parent p{"p", {}};
            // An insert removes nothing, so extending the list is enough and no refresh is needed.
            parents.push_back(dbInsertRecord(db, h7ParentTable, &p));
            break;
        }
        case 1:
            tags.push_back(newTag(db, "t"));
            break;
        case 2:
        case 3: {
            Child c{"c", pick(parents), {}};
            // Takes 0 to 3 tags, possibly the same one more than once, which exercises duplicate
            // entries in both arrays.
            for (int i = rng() % 4; i > 0; i--) {
                if (oid g = pick(tags)) c.tags.push_back(g);
            }
            children.push_back(dbInsertRecord(db, h7ChildTable, &c));
            break;
        }
        case 4: {
            oid x = pick(children);
            if (x == 0) break;
            Child c{"c", pick(parents), {}};
            for (int i = rng() % 4; i > 0; i--) {
                if (oid g = pick(tags)) c.tags.push_back(g);
            }
            dbUpdateRecord(db, x, h7ChildTable, &c);
            refresh();  // cascades remove tags, and freed oids are reused
            break;
        }
        case 5:
            if (oid x = pick(children)) dbRemoveRecord(db, h7ChildTable, x);
            refresh();
            break;
        case 6:
            if (rng() % 2) {
                if (oid x = pick(tags)) dbRemoveRecord(db, h7TagTable, x);
            } else {
                if (oid x = pick(parents)) dbRemoveRecord(db, h7ParentTable, x);
            }
            refresh();
            break;
        case 7:
            ASSERT_TRUE(db.commit());
            refresh();
            break;
        default:
            // Reached by one value in nine and then taken one time in three, so about one step in
            // 27 rolls back, leaving time for uncommitted changes to pile up.
            if (rng() % 3 == 0) {
                db.rollback();
                refresh();
            }
            break;
        }
        // Checks at steps 0, 20, up to 380, as each check reads all three tables. The check after
        // the loop covers the steps after 380.
        if (step % 20 == 0) {
            ASSERT_EQ(checkInverses(), "") << "step " << step;
            for (dbTableDesc* table : {&h7ParentTable, &h7ChildTable, &h7TagTable}) {
                ASSERT_EQ(dbCheckRecordChain(db, *table), "") << "step " << step;
            }
        }
    }
    ASSERT_EQ(checkInverses(), "");
    ASSERT_TRUE(db.commit());
    ASSERT_TRUE(t.reopen());
    EXPECT_EQ(checkInverses(), "");
    for (dbTableDesc* table : {&h7ParentTable, &h7ChildTable, &h7TagTable}) {
        EXPECT_EQ(dbCheckRecordChain(t.db(), *table), "");
    }
    EXPECT_EQ(t.db().checkAllocation(), "");
}

}  // namespace
