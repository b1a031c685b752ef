// Selects on a table whose record chain was damaged on disk: the whole table,
// a scan with a condition and a sorted scan, each walked to its end, stop with
// errFile instead of looping or reading outside the file.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/query/execution_test_support.h"
#include "engine/query/select.h"
#include "engine/records/cursor.h"
#include "engine/records/describe.h"

namespace {

using execution_test::TestDatabase;
using execution_test::TextQuery;

// Each kind of damage gets a fresh database of thirty chained records, which is committed, damaged
// through direct writes into a record's header, and committed again. Three selects then run on the
// same damaged database, and each must throw while it selects or while its cursor is walked.
struct Take {
    int32_t n;
    static dbFieldDesc* describe() { return dbDescribe<Take>().field("n", &Take::n); }
};

TEST(SelectDamage, DamagedChainsEndTheScanWithAFileError) {
    dbRegisterQueryExecution();
    // Each damage overwrites four header bytes: the record's size at offset 0 or its next link at
    // offset 4. In the first case record 20 leads back to record 5, so an unchecked walk would
    // repeat records 5 to 20 forever.
    struct Case {
        const char* name;
        std::function<void(dbDatabase&, const std::vector<oid>&)> damage;
    } cases[] = {
        {"next link back into the chain",
         [](dbDatabase& db, const std::vector<oid>& x) { dbPutU32(db.modifyInPlace(x[20]).get() + 4, x[5]); }},
        {"last record linked to itself",
         [](dbDatabase& db, const std::vector<oid>& x) { dbPutU32(db.modifyInPlace(x.back()).get() + 4, x.back()); }},
        {"record size past the end of the file",
         [](dbDatabase& db, const std::vector<oid>& x) { dbPutU32(db.modifyInPlace(x[7]).get(), 0x7FFFFFC0); }},
        {"next link to an oid never handed out",
         [](dbDatabase& db, const std::vector<oid>& x) { dbPutU32(db.modifyInPlace(x[7]).get() + 4, 4000); }},
    };
    const char* queries[] = {"", "n >= 0", "order by n desc"};
    for (const Case& c : cases) {
        // Declared before the database so that it exists when the database opens and outlives it.
        dbTableDesc takes{"h17Take", nullptr, sizeof(Take), &Take::describe};
        TestDatabase t;
        std::vector<oid> ids;
        for (int32_t i = 0; i < 30; ++i) {
            Take k{i};
            ids.push_back(dbInsertRecord(*t.db, takes, &k));
        }
        ASSERT_TRUE(t.db->commit());
        c.damage(*t.db, ids);
        ASSERT_TRUE(t.db->commit());
        for (const char* text : queries) {
            SCOPED_TRACE(std::string(c.name) + " / select \"" + text + "\"");
            TextQuery q(text);
            dbRecordCursor<Take> cursor(&takes);
            uint32_t visited = 0;
            try {
                cursor.select(q.query);
                // The empty query builds no oid list, so its error can surface as late as next().
                // The cap turns an endless walk into a test failure instead of a hang.
                for (Take* r = cursor.first(); r != nullptr && visited < 100000; r = cursor.next()) visited++;
                ADD_FAILURE() << "the damage went unnoticed: " << visited << " records visited";
            } catch (const dbException& e) {
                EXPECT_EQ(e.getErrCode(), errFile) << e.what();
            }
        }
    }
}

}  // namespace
