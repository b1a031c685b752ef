// Shared by the evaluator and select tests: a real database file in a
// temporary directory with small settings, and a query assigned from one text.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/index/indexops.h"
#include "engine/query/compiler.h"
#include "engine/query/querytext.h"
#include "engine/records/recordops.h"
#include "engine/storage/database.h"
#include "testing/temp_dir.h"

namespace execution_test {

// Opens a fresh database (every table declared in the test executable is
// created in it) and starts a write transaction.
struct TestDatabase {
    explicit TestDatabase(uint32_t threads = 1) {
        dbRegisterIndexOps();
        dbInstallRecordLayer();
        db = std::make_unique<dbDatabase>(dbDatabase::dbAllAccess, 1024, dbDatabase::defaultGrowthQuantum, 4096,
                                          threads);
        EXPECT_TRUE(db->open(dir.file("test.db").c_str(), 0, 0));
        db->beginTransaction(lmWrite);
    }
    ~TestDatabase() {
        if (db->isOpen()) {
            db->rollback();
            db->close();
        }
    }
    testing_support::TempDir dir;
    std::unique_ptr<dbDatabase> db;
};

// A query that keeps its own copy of the text.
struct TextQuery {
    explicit TextQuery(std::string t) : text(std::move(t)) { query = text.c_str(); }
    std::string text;
    dbQueryText query;
};

}  // namespace execution_test
