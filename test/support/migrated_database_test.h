// Base fixture of store tests: each case gets a fresh database of the engine
// it is instantiated for, holding what <repo>/sql migrates to (a copy of the
// migrated template, see TestDatabase::CreateMigrated), and the handle the
// stores take, opened with migrations on as the product opens it (they find
// nothing to do). Register the suite over both engines:
//
//   class MyStoreTest : public testsupport::MigratedDatabaseTest {};
//   INSTANTIATE_TEST_SUITE_P(Engines, MyStoreTest, ::testing::ValuesIn(testsupport::AllEngines()),
//                            testsupport::EngineParamName);
//
// A subclass with its own SetUp calls MigratedDatabaseTest::SetUp() first and
// returns when HasFatalFailure().
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "internal/infra/db/db.h"
#include "test/support/test_databases.h"

namespace orvane::testsupport {

class MigratedDatabaseTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    auto tdb = TestDatabase::CreateMigrated(GetParam());
    ASSERT_TRUE(tdb) << tdb.error().text();
    tdb_.emplace(std::move(*tdb));
    auto db = db::New(tdb_->MigratingConfig(), false);
    ASSERT_TRUE(db) << db.error().text();
    db_ = *db;
  }

  std::optional<TestDatabase> tdb_;
  db::DBPtr db_;
};

}  // namespace orvane::testsupport
