#include "internal/infra/db/sql_split.h"

#include <gtest/gtest.h>

namespace orvane::db {
namespace sql_split_test {
namespace {

std::vector<std::string> Texts(std::string_view sql, Dialect d) {
  std::vector<std::string> out;
  for (auto& s : SplitStatements(sql, d)) out.push_back(s.text);
  return out;
}

TEST(SplitStatements, SemicolonsInsideQuotesAndCommentsDoNotSplit) {
  std::string sql =
      "-- header; comment\n"
      "CREATE TABLE a (x varchar(10) DEFAULT 'a;b', y text COMMENT 'it''s; fine');\n"
      "/* block; comment */ INSERT INTO a VALUES ('c\\';d', \"e;f\");\n"
      "   ;  \n"
      "# mysql comment;\n"
      "INSERT INTO `we;ird` VALUES (1)";
  auto got = Texts(sql, Dialect::kMysql);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "CREATE TABLE a (x varchar(10) DEFAULT 'a;b', y text COMMENT 'it''s; fine')");
  EXPECT_EQ(got[1], "INSERT INTO a VALUES ('c\\';d', \"e;f\")");
  EXPECT_EQ(got[2], "INSERT INTO `we;ird` VALUES (1)");
}

TEST(SplitStatements, PostgresDollarQuotesAndStandardStrings) {
  std::string sql =
      "CREATE FUNCTION f() RETURNS trigger AS $body$ BEGIN NEW.x := 'a;b'; RETURN NEW; END; $body$ LANGUAGE plpgsql;\n"
      "SELECT $$x;y$$, 'back\\', E'it\\'s;';\n"
      "SELECT $1::int";
  auto got = Texts(sql, Dialect::kPostgres);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0],
            "CREATE FUNCTION f() RETURNS trigger AS $body$ BEGIN NEW.x := 'a;b'; RETURN NEW; END; $body$ LANGUAGE plpgsql");
  EXPECT_EQ(got[1], "SELECT $$x;y$$, 'back\\', E'it\\'s;'");
  EXPECT_EQ(got[2], "SELECT $1::int");
}

TEST(SplitStatements, LinesAndEmptyInput) {
  auto got = SplitStatements("\n\n  SELECT 1;\n-- only a comment\n;\nSELECT\n2;", Dialect::kPostgres);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].line, 3);
  EXPECT_EQ(got[1].line, 6);
  EXPECT_TRUE(SplitStatements("  -- nothing\n/* at all */", Dialect::kMysql).empty());
  // An unterminated quote runs to the end instead of being split.
  EXPECT_EQ(Texts("SELECT 'a;b", Dialect::kMysql), std::vector<std::string>{"SELECT 'a;b"});
}

}  // namespace
}  // namespace sql_split_test
}  // namespace orvane::db
