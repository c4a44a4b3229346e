/*
 * Runs NumberedPlaceholders over a table of statements and checks both the rewritten text and the
 * placeholder count, printing the input text on a mismatch.
 */
#include "internal/infra/db/read_together.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::db {
namespace {

TEST(NumberedPlaceholdersTest, NamesBecomeNumbersInOrderOutsideQuotesAndCasts) {
  struct Case {
    std::string text, want;
    int count;
  };
  const std::vector<Case> cases = {
      {"SELECT a FROM t WHERE id = :1 AND kind = :2", "SELECT a FROM t WHERE id = $1 AND kind = $2", 2},
      {"SELECT :id, :kind_2", "SELECT $1, $2", 2},
      {"SELECT CAST(:v AS INT), x::text FROM t", "SELECT CAST($1 AS INT), x::text FROM t", 1},
      {"SELECT ':not' , \"a:b\", :real", "SELECT ':not' , \"a:b\", $1", 1},
      {"SELECT 1", "SELECT 1", 0},
      {"SELECT a: FROM t:", "SELECT a: FROM t:", 0},
  };
  for (const auto& c : cases) {
    // Starts at -1, so the cases that want 0 pass only if the function sets the count itself.
    int count = -1;
    EXPECT_EQ(NumberedPlaceholders(c.text, count), c.want) << c.text;
    EXPECT_EQ(count, c.count) << c.text;
  }
}

}  // namespace
}  // namespace orvane::db
