// Migrations against the fixture's real servers, on both engines.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "internal/infra/db/db.h"
#include "internal/infra/db/migrate.h"
#include "internal/infra/log/capture_stderr.h"
#include "test/db/process.h"
#include "test/support/test_databases.h"

namespace orvane::db {
namespace {

namespace fs = std::filesystem;
using testsupport::Engine;
using testsupport::TestDatabase;

// A migration set of our own in a temporary directory: <root>/<dialect>/files.
class TempSqlDir {
 public:
  // mkdtemp fills in the X's in place, so the template has to be a writable array. The
  // subdirectory carries the engine's name because sqlPath names the root and the files are looked
  // up in the engine's own directory below it.
  explicit TempSqlDir(Engine e) {
    char tmpl[] = "/tmp/orvane-sql-XXXXXX";
    root_ = mkdtemp(tmpl);
    dir_ = root_ / std::string(testsupport::EngineName(e));
    fs::create_directories(dir_);
  }
  ~TempSqlDir() { fs::remove_all(root_); }
  void Write(const std::string& name, const std::string& sql) const { std::ofstream(dir_ / name) << sql; }
  std::string root() const { return root_.string(); }

 private:
  fs::path root_, dir_;
};

// The highest version among the repository's migration files of an engine,
// so that these tests follow the set as migrations are added.
std::string LatestRepoVersion(Engine e) {
  long long latest = 0;
  const fs::path dir = fs::path(testsupport::SourceDir()) / "sql" / std::string(testsupport::EngineName(e));
  for (const auto& f : fs::directory_iterator(dir)) {
    const std::string name = f.path().filename().string();
    if (!name.ends_with(".up.sql")) continue;
    // "000006_system_roles.up.sql" yields "000006" and then 6. Comparing numbers rather than names
    // puts 10 above 9, and printing the number drops the leading zeros, so the result equals the
    // text of the version column. A name that does not begin with a number makes stoll throw.
    latest = std::max(latest, std::stoll(name.substr(0, name.find('_'))));
  }
  return std::to_string(latest);
}

class MigrateTest : public ::testing::TestWithParam<Engine> {
 protected:
  // A fatal failure here keeps googletest from running the test body, so the tests may use db_
  // without checking it. Each test gets a database of its own, as some leave a dirty flag or extra
  // tables behind.
  void SetUp() override {
    auto db = TestDatabase::Create(GetParam());
    ASSERT_TRUE(db) << db.error().text();
    db_.emplace(std::move(*db));
  }
  // For queries that must succeed: a failure is reported with the error's text, and "<error>" then
  // fails the caller's comparison too. Tests that expect a query to fail call QueryText on db_
  // directly.
  std::string Query(const std::string& sql) {
    auto r = db_->QueryText(sql);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : "<error>";
  }
  std::optional<TestDatabase> db_;
};

// The first New runs the repository's set on an empty database and the second finds it up to date.
// Both succeed, so the log line is what tells them apart.
TEST_P(MigrateTest, FromScratchThenNothingChanged) {
  {
    log::testing::CaptureStderr capture;
    auto db = New(db_->MigratingConfig(), false);
    ASSERT_TRUE(db) << db.error().text();
    capture.Restore();
    std::string out = capture.Text();
    EXPECT_NE(out.find("migrate sql path: file://"), std::string::npos) << out;
    EXPECT_NE(out.find("database migrated successfully"), std::string::npos) << out;
  }
  EXPECT_EQ(Query("SELECT COUNT(*) FROM schema_migrations"), "1");
  EXPECT_EQ(Query("SELECT version FROM schema_migrations"), LatestRepoVersion(GetParam()));
  // A boolean reads back as different text on the two engines, so CASE turns it into words.
  EXPECT_EQ(Query("SELECT CASE WHEN dirty THEN 'dirty' ELSE 'clean' END FROM schema_migrations"), "clean");
  for (const char* table : {"distributed_lock", "members_roles_folders", "members_roles", "ssh_key_config",
                            "top_nav", "user_infos", "workspaces_resources", "certify_orders", "certify_infos",
                            "messages", "sms", "sms_templates", "sms_daily_counts", "ssh_key_owners",
                            "access_token_infos", "session_limits", "themes", "login_pages"}) {
    // The count also shows that the table exists, because a missing one would give "<error>".
    EXPECT_EQ(Query(std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
  }
  // The log-only SMS channel carries every kind of message until an operator adds another.
  EXPECT_EQ(Query("SELECT CONCAT(name, ':', verification, notification, marketing) FROM sms_channels"), "dummy:111");
  // The logout policy's switch comes with the schema, off; the session-limit
  // row is made by the API server at start, not here.
  EXPECT_EQ(Query("SELECT CONCAT(name, ':', CASE WHEN enabled THEN 'on' ELSE 'off' END) FROM config"),
            "logout-policy:off");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM roles WHERE type = 'internal'"), "12");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM roles"), "12");
  // The root folder and its self row; a new folder gets the next id.
  EXPECT_EQ(Query("SELECT CONCAT(id, ':', is_workspace, ':', alias) FROM folders"), "1:0:root");
  EXPECT_EQ(Query("SELECT CONCAT(ancestor_id, ':', descendant_id, ':', distance) FROM folder_tree"), "1:1:0");
  // The insert names no id. On PostgreSQL a row seeded with an explicit id does not advance the
  // sequence, so unless the migration moves it past 1, this row would be given 1 again.
  ASSERT_TRUE(db_->Execute("INSERT INTO folders (name, is_workspace, alias) VALUES ('', 0, 'next')"));
  EXPECT_EQ(Query("SELECT MAX(id) FROM folders"), "2");

  log::testing::CaptureStderr capture;
  auto again = New(db_->MigratingConfig(), false);
  ASSERT_TRUE(again) << again.error().text();
  capture.Restore();
  EXPECT_NE(capture.Text().find("database has migrated to latest version, nothing changed"), std::string::npos)
      << capture.Text();
}

TEST_P(MigrateTest, DirtyDatabaseIsRefused) {
  ASSERT_TRUE(New(db_->MigratingConfig(), false));
  // Setting the flag alone leaves the version at the latest one, which is the number the error
  // must name.
  ASSERT_TRUE(db_->Execute("UPDATE schema_migrations SET dirty = TRUE"));
  auto db = New(db_->MigratingConfig(), false);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().text(), "migrate failed: Dirty database version " + LatestRepoVersion(GetParam()) +
                                  ". Fix and force version.");
}

TEST_P(MigrateTest, FailingFileIsLeftDirtyAndEarlierOnesStay) {
  TempSqlDir sql(GetParam());
  sql.Write("1_first.up.sql", "CREATE TABLE first_t (id INT); INSERT INTO first_t VALUES (1);");
  sql.Write("1_first.down.sql", "DROP TABLE first_t;");
  sql.Write("2_broken.up.sql", "CREATE TABLE second_t (id INT);\nINSERT INTO no_such_table VALUES (1);");
  sql.Write("3_never.up.sql", "CREATE TABLE third_t (id INT);");
  sql.Write("README.md", "not a migration");
  auto conf = db_->Config();
  conf.migrate = true;
  conf.sqlPath = sql.root();
  auto db = New(conf, false);
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().text().starts_with("migrate failed: migration failed in line 2 of 2_broken.up.sql: "))
      << db.error().text();
  // The version recorded is that of the file that failed, not of the last one that worked.
  EXPECT_EQ(Query("SELECT version FROM schema_migrations"), "2");
  EXPECT_EQ(Query("SELECT CASE WHEN dirty THEN 'dirty' ELSE 'clean' END FROM schema_migrations"), "dirty");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM first_t"), "1");
  EXPECT_FALSE(db_->QueryText("SELECT COUNT(*) FROM third_t"));
  // MySQL commits implicitly at CREATE TABLE, so a failure later in the file does not undo
  // second_t there. The check is made for PostgreSQL, where creating a table rolls back with its
  // transaction.
  if (GetParam() == Engine::kPostgres) {
    // The failing file ran as one transaction: nothing of it remains.
    EXPECT_FALSE(db_->QueryText("SELECT COUNT(*) FROM second_t"));
  }
  // Until repaired, every later start is refused.
  auto again = New(conf, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "migrate failed: Dirty database version 2. Fix and force version.");
}

// The migration directory has to be opened before the version table is created; otherwise the
// failed start would leave a schema_migrations table behind.
TEST_P(MigrateTest, MissingDirectoryLeavesTheDatabaseAlone) {
  auto conf = db_->Config();
  conf.migrate = true;
  conf.sqlPath = "/nonexistent/orvane-sql";
  auto db = New(conf, false);
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().text().starts_with("migrate.NewWithDatabaseInstance:open /nonexistent/orvane-sql/"))
      << db.error().text();
  EXPECT_FALSE(db_->QueryText("SELECT COUNT(*) FROM schema_migrations"));
}

TEST_P(MigrateTest, ExistingVersionTableIsHonoured) {
  // A database migrated earlier by another tool: version 1 recorded, its
  // tables present; only newer files run.
  TempSqlDir sql(GetParam());
  sql.Write("1_first.up.sql", "CREATE TABLE first_t (id INT);");
  sql.Write("2_second.up.sql", "CREATE TABLE second_t (id INT);");
  ASSERT_TRUE(db_->Execute("CREATE TABLE schema_migrations (version bigint not null primary key, dirty boolean not null)"));
  ASSERT_TRUE(db_->Execute("INSERT INTO schema_migrations (version, dirty) VALUES (1, FALSE)"));
  auto conf = db_->Config();
  conf.migrate = true;
  conf.sqlPath = sql.root();
  auto db = New(conf, false);
  ASSERT_TRUE(db) << db.error().text();
  // File 1 counts as applied by its recorded number alone: first_t does not exist, which shows
  // that the file did not run and that nothing demanded its table.
  EXPECT_FALSE(db_->QueryText("SELECT COUNT(*) FROM first_t"));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM second_t"), "0");
  EXPECT_EQ(Query("SELECT version FROM schema_migrations"), "2");
}

// Three processes migrate one database at the same time. Those that find another at work must wait
// or find nothing left to do, and still exit with 0.
TEST_P(MigrateTest, ConcurrentProcessesApplyEachFileOnce) {
  TempSqlDir sql(GetParam());
  sql.Write("1_table.up.sql", "CREATE TABLE applied (file INT);");
  // Slow enough that the migrators overlap.
  sql.Write("2_count.up.sql", GetParam() == Engine::kMysql ? "DO SLEEP(1); INSERT INTO applied VALUES (2);"
                                                           : "SELECT pg_sleep(1); INSERT INTO applied VALUES (2);");
  sql.Write("3_count.up.sql", "INSERT INTO applied VALUES (3);");
  std::vector<std::string> env{"ORVANE_TEST_DRIVER=" + std::string(testsupport::EngineName(GetParam())),
                               "ORVANE_TEST_DSN=" + db_->dsn(), "ORVANE_TEST_SQL_PATH=" + sql.root()};
  // Growing the vector moves the Child objects. The move clears the source's path, so destroying
  // the old elements does not delete a standard-error file still in use.
  std::vector<dbtest::Child> children;
  for (int i = 0; i < 3; ++i) children.push_back(dbtest::StartHelper({"migrate"}, env));
  for (auto& c : children) EXPECT_EQ(dbtest::Wait(c), 0) << dbtest::StderrOf(c);
  // Files 2 and 3 add one row each, so a file applied twice would give 3 or more. File 1 run again
  // would fail on the existing table.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM applied"), "2");
  EXPECT_EQ(Query("SELECT version FROM schema_migrations"), "3");
}

TEST_P(MigrateTest, StatementTextRunsVerbatim) {
  // Built-in rows hold JSON (colons, quotes, semicolons), which must not be
  // taken for bound parameters or statement ends.
  TempSqlDir sql(GetParam());
  bool mysql = GetParam() == Engine::kMysql;
  // Row 1 has semicolons and ":name" inside a string, row 2 a doubled quote, and the comment line
  // a semicolon that ends no statement. Splitting at each semicolon would cut the first insert
  // inside its string.
  std::string seed =
      "CREATE TABLE seeds (id INT, doc TEXT);\n"
      "-- a comment; with a semicolon\n"
      "INSERT INTO seeds VALUES (1, '{\"zh-CN\":\"管理员; 1:2\",\"a\":\":name\"}');\n"
      "INSERT INTO seeds VALUES (2, 'it''s');\n";
  // MySQL reads || as a logical OR by default, so it gets CONCAT. The PostgreSQL text adds a ::
  // cast and a dollar-quoted function body with semicolons inside; creating the function is the
  // test, as nothing calls it.
  seed += mysql ? "INSERT INTO seeds VALUES (3, CONCAT('a', ':b'));\n"
                : "INSERT INTO seeds VALUES (3, 'a' || ':b'::text);\n"
                  "CREATE FUNCTION seed_touch() RETURNS trigger AS $fn$ BEGIN NEW.doc := NEW.doc || ';'; RETURN NEW; END; "
                  "$fn$ LANGUAGE plpgsql;\n";
  sql.Write("1_seed.up.sql", seed);
  auto conf = db_->Config();
  conf.migrate = true;
  conf.sqlPath = sql.root();
  auto db = New(conf, false);
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_EQ(Query("SELECT doc FROM seeds WHERE id = 1"), "{\"zh-CN\":\"管理员; 1:2\",\"a\":\":name\"}");
  EXPECT_EQ(Query("SELECT doc FROM seeds WHERE id = 2"), "it's");
  EXPECT_EQ(Query("SELECT doc FROM seeds WHERE id = 3"), "a:b");
}

// The system roles: all twelve with their scopes on a fresh database; on a
// database that has some of them already, those rows stay as they were and
// only the missing ones are added; the down migration leaves a bound role.
TEST_P(MigrateTest, SystemRolesAreSeededWithoutOverwritingExistingRows) {
  TempSqlDir sql(GetParam());
  const std::string dialect(testsupport::EngineName(GetParam()));
  const fs::path src = fs::path(testsupport::SourceDir()) / "sql" / dialect;
  // Copies up and down files whose number is below the limit: 6 takes files up to 5, and 7 then
  // adds file 6. The second call copies the earlier files again, hence overwrite_existing.
  auto copyBelow = [&](int version) {
    for (const auto& f : fs::directory_iterator(src)) {
      const std::string name = f.path().filename().string();
      if (std::stoi(name.substr(0, name.find('_'))) < version) {
        fs::copy_file(f.path(), fs::path(sql.root()) / dialect / name, fs::copy_options::overwrite_existing);
      }
    }
  };
  auto conf = db_->Config();
  conf.migrate = true;
  conf.sqlPath = sql.root();
  copyBelow(6);
  {
    auto before = New(conf, false);
    ASSERT_TRUE(before) << before.error().text();
    (*before)->Close();
  }
  // Put in after file 5 and before file 6, so that file 6 meets a row with a name it is about to
  // seed.
  ASSERT_TRUE(db_->Execute("INSERT INTO roles (name, alias, type, auth_scope, permissions) "
                           "VALUES ('Admin', 'tuned', 'internal', 'platform', '[\"orvane.user.get\"]')"));
  copyBelow(7);
  {
    auto after = New(conf, false);
    ASSERT_TRUE(after) << after.error().text();
    (*after)->Close();
  }
  EXPECT_EQ(Query("SELECT CONCAT(alias, ' ', permissions) FROM roles WHERE name = 'Admin'"),
            "tuned [\"orvane.user.get\"]");
  const std::vector<std::pair<std::string, std::string>> scopes{
      {"Lodmir Owner", "platform"},     {"Workspace and Folder Owner", "platform"},
      {"IAM Owner", "platform"},        {"Audit Owner", "platform"},
      {"Workspace Admin", "workspace"}, {"Workspace Editor", "workspace"},
      {"Workspace Viewer", "workspace"}, {"Folder Admin", "folder"},
      {"Folder Editor", "folder"},      {"Folder Viewer", "folder"},
      {"Tamsu Owner", "platform"}};
  for (const auto& [name, scope] : scopes) {
    EXPECT_EQ(Query("SELECT CONCAT(type, ' ', auth_scope) FROM roles WHERE name = '" + name + "'"),
              "internal " + scope)
        << name;
  }
  EXPECT_EQ(Query("SELECT permissions FROM roles WHERE name = 'Workspace Viewer'"), "[\"*.*.get\"]");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM roles"), "12");

  // Down: a role somebody holds stays; the others go.
  ASSERT_TRUE(db_->Execute("INSERT INTO members_roles (member_id, member_name, member_type, role_name) "
                           "VALUES ('u1', 'ann', 'user', 'IAM Owner')"));
  std::ifstream downFile(src / "000006_system_roles.down.sql");
  const std::string down((std::istreambuf_iterator<char>(downFile)), std::istreambuf_iterator<char>());
  // A file that could not be opened also reads as an empty string, so this stops the test before
  // an empty script is executed.
  ASSERT_FALSE(down.empty());
  ASSERT_TRUE(db_->Execute(down));
  // Eleven of the twelve go, the tuned Admin among them: what keeps a role is being named in
  // members_roles, not having been changed.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM roles"), "1");
  EXPECT_EQ(Query("SELECT name FROM roles"), "IAM Owner");
}

INSTANTIATE_TEST_SUITE_P(Engines, MigrateTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<Engine>>);

TEST(MigratePostgresFamily, KingbaseAndOpengaussUseThePostgresSet) {
  for (const char* driver : {"kingbase", "opengauss"}) {
    // A new database for each driver, since one already migrated would let the second driver pass
    // without running a file.
    auto tdb = TestDatabase::Create(Engine::kPostgres);
    ASSERT_TRUE(tdb) << tdb.error().text();
    auto conf = tdb->MigratingConfig();
    conf.driver = driver;
    // Key-value form as well.
    conf.dsn = testsupport::PostgresKeyValue(tdb->name());
    auto db = New(conf, false);
    ASSERT_TRUE(db) << driver << ": " << db.error().text();
    EXPECT_EQ((*db)->DialectName(), "postgres");
    EXPECT_EQ(*tdb->QueryText("SELECT COUNT(*) FROM distributed_lock"), "0");
  }
}

}  // namespace
}  // namespace orvane::db
