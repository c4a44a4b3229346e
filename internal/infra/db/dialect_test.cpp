#include "internal/infra/db/dialect.h"

#include <gtest/gtest.h>

namespace orvane::db {
namespace dialect_test {
namespace {

TEST(QuoteIdentifier, OnlyAllowListedNames) {
  EXPECT_EQ(*QuoteIdentifier(Dialect::kMysql, "created_at", {"name", "created_at"}), "`created_at`");
  EXPECT_EQ(*QuoteIdentifier(Dialect::kPostgres, "name", {"name", "created_at"}), "\"name\"");
  auto bad = QuoteIdentifier(Dialect::kMysql, "name; DROP TABLE roles", {"name"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "identifier \"name; DROP TABLE roles\" is not allowed here");
  EXPECT_EQ(DialectName(Dialect::kPostgres), "postgres");
  EXPECT_EQ(Placeholder(2), ":2");
}

}  // namespace
}  // namespace dialect_test
}  // namespace orvane::db
