#include "internal/infra/db/dsn.h"

#include <gtest/gtest.h>

namespace orvane::db {
namespace dsn_test {
namespace {

TEST(MysqlDSN, ParsesTheDeploymentForm) {
  auto d = ParseMysqlDSN("root:p@ss:w/rd@tcp(db.example:3307)/orvane?parseTime=true&loc=Asia%2FShanghai&charset=utf8mb4");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->user, "root");
  EXPECT_EQ(d->password, "p@ss:w/rd");
  EXPECT_EQ(d->net, "tcp");
  EXPECT_EQ(d->Host(), "db.example");
  EXPECT_EQ(d->Port(), 3307);
  EXPECT_EQ(d->dbname, "orvane");
  EXPECT_EQ(d->params.at("loc"), "Asia/Shanghai");
  EXPECT_EQ(d->params.at("parseTime"), "true");
}

TEST(MysqlDSN, DefaultsAndOtherForms) {
  auto bare = ParseMysqlDSN("u@/x");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Host(), "127.0.0.1");
  EXPECT_EQ(bare->Port(), 3306);
  auto sock = ParseMysqlDSN("u:p@unix(/run/my sql/s.sock)/x");
  ASSERT_TRUE(sock);
  EXPECT_EQ(sock->net, "unix");
  EXPECT_EQ(sock->addr, "/run/my sql/s.sock");
  EXPECT_EQ(sock->dbname, "x");
  auto cs = MysqlConnectString(*sock);
  ASSERT_TRUE(cs);
  EXPECT_EQ(*cs, "unix_socket='/run/my sql/s.sock' user=u password=p db=x charset=utf8mb4 connect_timeout=10");
  auto v6 = ParseMysqlDSN("u:p@tcp([::1]:3310)/x?charset=utf8mb4,utf8&timeout=5s");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Host(), "::1");
  EXPECT_EQ(v6->Port(), 3310);
  EXPECT_EQ(*MysqlConnectString(*v6), "host=::1 port=3310 user=u password=p db=x charset=utf8mb4 connect_timeout=5");
}

TEST(MysqlDSN, BadFormsFailWithoutRepeatingTheDSN) {
  for (const char* dsn : {"no-slash-here", "u:secret@tcp(host:3306/db", "u:secret@tcp(host:port)/db",
                          "u:secret@bogus(host)/db", "u:secret@tcp(h:1)/db?a", "u:secret@tcp(h:1)/d%zzb"}) {
    auto d = ParseMysqlDSN(dsn);
    ASSERT_FALSE(d) << dsn;
    EXPECT_EQ(d.error().text().find("secret"), std::string::npos) << d.error().text();
  }
  auto quoted = ParseMysqlDSN("u:it's secret@tcp(h:1)/db");
  ASSERT_TRUE(quoted);
  auto cs = MysqlConnectString(*quoted);
  ASSERT_FALSE(cs);
  EXPECT_EQ(cs.error().text().find("secret"), std::string::npos);
}

TEST(PostgresDSN, BothFormsPassAndBadOnesFailQuietly) {
  auto url = PostgresConnectString("postgres://u:secret@127.0.0.1:5432/db?sslmode=disable");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "postgres://u:secret@127.0.0.1:5432/db?sslmode=disable&connect_timeout=10");
  auto kv = PostgresConnectString("host=127.0.0.1 user=u password=secret dbname=db connect_timeout=3");
  ASSERT_TRUE(kv);
  EXPECT_EQ(*kv, "host=127.0.0.1 user=u password=secret dbname=db connect_timeout=3");
  for (const char* dsn : {"host=127.0.0.1 password=secret bogus", "password='secret", "postgres://u:secret@h/db?nope=1"}) {
    auto r = PostgresConnectString(dsn);
    ASSERT_FALSE(r) << dsn;
    EXPECT_EQ(r.error().text().find("secret"), std::string::npos);
  }
}

TEST(GetDBName, ByDriverAndForm) {
  struct Case {
    const char* driver;
    const char* dsn;
    const char* want;
  } cases[] = {
      {"mysql", "u:p@tcp(h:3306)/orvane?parseTime=true", "orvane"},
      {"mysql", "not a dsn", ""},
      {"postgres", "postgres://u:p@h:5432/orvane?sslmode=disable", "orvane"},
      {"kingbase", "postgres://u:p@h/kb", "kb"},
      {"opengauss", "host=h user=u password=p dbname=og", ""},
      {"postgres", "postgres://u:p@h", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetDBName(c.driver, c.dsn), c.want) << c.driver << " " << c.dsn;
}

}  // namespace
}  // namespace dsn_test
}  // namespace orvane::db
