/*
 * Checks Clean against a table of inputs and results, then Join and Base case by case, with empty
 * and root-only paths among them.
 */
#include "internal/infra/config/file_path.h"

#include <gtest/gtest.h>

namespace orvane::config::file_path {
namespace file_path_test {
namespace {

TEST(FilePathTest, CleanJoinBase) {
  // In "../a/.." the last element cancels only the "a", so the leading ".." stays; "a/.." leaves
  // nothing and becomes ".".
  const std::pair<const char*, const char*> clean[] = {
      {"", "."},           {"/", "/"},       {"a//b/./c/", "a/b/c"}, {"/a/../b/", "/b"},
      {"/../x", "/x"},     {"../a/..", ".."}, {"a/..", "."},        {"/fixtures//sql", "/fixtures/sql"},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(Clean(in), want) << in;

  EXPECT_EQ(Join("/fixtures/", "sql"), "/fixtures/sql");
  EXPECT_EQ(Join("", "sql"), "sql");
  EXPECT_EQ(Join(".", "audit_sql"), "audit_sql");
  EXPECT_EQ(Join("", ""), "");

  EXPECT_EQ(Base("/x/y.yaml"), "y.yaml");
  EXPECT_EQ(Base("/x/y.yaml/"), "y.yaml");
  EXPECT_EQ(Base(""), ".");
  EXPECT_EQ(Base("/"), "/");
  EXPECT_EQ(Base("plain"), "plain");
}

}  // namespace
}  // namespace file_path_test
}  // namespace orvane::config::file_path
