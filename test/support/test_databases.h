// The databases of the test fixture (test/fixtures/databases.sh): a private
// PostgreSQL and a private MariaDB on loopback, with fixed test-only
// credentials. Tests that use them are registered with
// `orvane_test(... FIXTURES databases)` and run against both engines:
//
//   class MyTest : public ::testing::TestWithParam<testsupport::Engine> {};
//   TEST_P(MyTest, Works) {
//     auto db = testsupport::TestDatabase::Create(GetParam());   // fresh, dropped at the end
//     ASSERT_TRUE(db) << db.error().text();
//     auto conf = db->Config();   // driver + DSN, ready for db::New
//   }
//   INSTANTIATE_TEST_SUITE_P(Engines, MyTest, ::testing::ValuesIn(testsupport::AllEngines()),
//                            testsupport::EngineParamName);
//
// Each TestDatabase has its own uniquely named database, so tests may run in
// parallel (ctest -j). Ports and the data directory follow the same
// environment overrides as the script (ORVANE_TEST_PG_PORT,
// ORVANE_TEST_MYSQL_PORT).
#pragma once

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/infra/config/config.h"
#include "pkg/base/result.h"

namespace orvane::testsupport {

enum class Engine { kMysql, kPostgres };

// "mysql" or "postgres": the driver name and the migration set.
std::string_view EngineName(Engine e);
std::vector<Engine> AllEngines();
// For INSTANTIATE_TEST_SUITE_P: "mysql" / "postgres".
template <class Info>
std::string EngineParamName(const Info& info) {
  return std::string(EngineName(info.param));
}

// Test names show the engine ("mysql"), not its bytes.
inline void PrintTo(Engine e, std::ostream* os) { *os << EngineName(e); }

struct ServerSettings {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string user = "orvane";
  std::string password = "orvane-test";
  std::string admin_db = "orvane";  // exists on both servers
};
ServerSettings Settings(Engine e);

// DSNs as deployments write them.
std::string MysqlDsn(std::string_view db);         // user:pass@tcp(127.0.0.1:port)/db?parseTime=true&loc=Local&charset=utf8mb4
std::string PostgresUrl(std::string_view db);       // postgres://user:pass@127.0.0.1:port/db?sslmode=disable
std::string PostgresKeyValue(std::string_view db);  // host=127.0.0.1 port=... user=... password=... dbname=db sslmode=disable
// MySQL form for kMysql, URL form for kPostgres.
std::string Dsn(Engine e, std::string_view db);

// The repository root (ORVANE_SOURCE_DIR, else the working directory) and
// the directory of the built executables (ORVANE_BIN_DIR).
std::string SourceDir();
std::string BinDir();

// A fresh database on one engine, dropped when the object is destroyed.
class TestDatabase {
 public:
  static Result<TestDatabase> Create(Engine e);
  // A fresh database holding what the migrations of <repo>/sql/<engine> make
  // (the tables, their rows and the version table), copied from a template
  // migrated once per server (see migration_template.h) in a fraction of the
  // time a migration takes. Tests of the migrations themselves use Create.
  static Result<TestDatabase> CreateMigrated(Engine e);
  // The same for the migration directory `migrations` of engine e.
  static Result<TestDatabase> CreateMigrated(Engine e, const std::filesystem::path& migrations);
  TestDatabase(TestDatabase&& o) noexcept;
  TestDatabase& operator=(TestDatabase&&) = delete;
  ~TestDatabase();

  Engine engine() const { return engine_; }
  const std::string& name() const { return name_; }
  std::string dsn() const { return Dsn(engine_, name_); }
  // driver and dsn set; migrate off.
  config::DBConfig Config() const;
  // The same with migrations from <repo>/sql turned on.
  config::DBConfig MigratingConfig() const;

  // Runs one statement on this database as the test user (set-up and
  // checks in tests; never with outside input). Statements share one
  // connection, opened at the first and kept until the database is dropped:
  // a new server connection costs a process on PostgreSQL, and set-up code
  // runs many statements. Each statement commits on its own.
  Result<void> Execute(const std::string& sql) const;
  // The first column of the first row as text ("" when there is no row).
  Result<std::string> QueryText(const std::string& sql) const;
  // Ends every server connection to this database but the one of Execute,
  // as a restart of the server would (pg_terminate_backend or KILL), and
  // waits until those are gone from the server's list (connections the
  // clients open again meanwhile are new ones); the number ended.
  Result<int> EndOtherConnections() const;

 private:
  struct SharedConnection;
  TestDatabase(Engine e, std::string name);
  Engine engine_;
  std::string name_;
  std::unique_ptr<SharedConnection> connection_;
};

}  // namespace orvane::testsupport
