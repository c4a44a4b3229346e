/*
 * Checks which file names ListUpMigrations accepts, how it orders them and when it fails, using
 * real files in a temporary directory made afresh for each test; no database is needed.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "internal/infra/db/migrate.h"

namespace orvane::db {
namespace migrate_list_test {
namespace {

namespace fs = std::filesystem;

class MigrationDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template must be a writable array, not
    // a string literal.
    char tmpl[] = "/tmp/orvane-migrations-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Touch(const std::string& name) { std::ofstream(dir_ / name) << "SELECT 1;"; }
  fs::path dir_;
};

TEST_F(MigrationDir, UpFilesInNumericOrder) {
  for (const char* name : {"10_ten.up.sql", "2_two.up.sql", "2_two.down.sql", "0001_one.up.sql", "notes.txt",
                           "3_three.sideways.sql", "x_bad.up.sql", "4_four.up.yaml"}) {
    Touch(name);
  }
  // The name fits the pattern, so only the regular-file check can keep version 5 out.
  fs::create_directory(dir_ / "5_dir.up.sql");
  auto files = ListUpMigrations(dir_);
  ASSERT_TRUE(files) << files.error().text();
  std::vector<uint64_t> versions;
  for (const auto& f : *files) versions.push_back(f.version);
  // Any extension counts, as the file-name convention says; directories do not.
  EXPECT_EQ(versions, (std::vector<uint64_t>{1, 2, 4, 10}));
  EXPECT_EQ((*files)[0].title, "one");
}

TEST_F(MigrationDir, DuplicateVersionsAndMissingDirectoryFail) {
  Touch("1_a.up.sql");
  // The names differ but both parse to version 1, so the clash is found by number, whichever file
  // is listed first.
  Touch("01_b.up.sql");
  auto dup = ListUpMigrations(dir_);
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().text().find("duplicate migration file"), std::string::npos);
  auto missing = ListUpMigrations(dir_ / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + (dir_ / "nope").string() + ": No such file or directory");
}

}  // namespace
}  // namespace migrate_list_test
}  // namespace orvane::db
