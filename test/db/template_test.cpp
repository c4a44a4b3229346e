// Databases copied from a migrated template against freshly migrated ones, on
// both engines: their descriptions, rows and migration versions are the same;
// a changed migration set gets a template of its own; test processes that
// need a missing template at once build it once between them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "internal/infra/db/db.h"
#include "internal/infra/db/migrate.h"
#include "test/db/process.h"
#include "test/support/migration_template.h"
#include "test/support/test_databases.h"

namespace orvane::db {
namespace {

namespace fs = std::filesystem;
using testsupport::Engine;
using testsupport::TestDatabase;

// The engine's name is the last part of the path, giving <source>/sql/<engine>. FreshlyMigrated
// relies on that shape, since it hands the migration runner the parent directory only.
fs::path RepoMigrations(Engine e) { return fs::path(testsupport::SourceDir()) / "sql" / std::string(testsupport::EngineName(e)); }

// Every row of a query whose columns are all text, its columns joined by
// " | " (NULL as "NULL"), sorted.
std::vector<std::string> Lines(DB& db, const std::string& query) {
  std::vector<std::string> out;
  // Failures are recorded with EXPECT because gtest's ASSERT macros cannot be used in a function
  // that returns a value. A failed session therefore gives an empty list, which looks like an
  // empty result, so callers check HasFailure() or rely on the failure recorded here.
  auto s = db.Session(Context::Background());
  EXPECT_TRUE(s) << s.error().text();
  if (!s) return out;
  auto r = s->Run([&](soci::session& sql) {
    // The rowset reads through this session as it is iterated, so the rows are turned into strings
    // inside the callback and nothing of SOCI's leaves it.
    soci::rowset<soci::row> rows = sql.prepare << query;
    for (const soci::row& row : rows) {
      std::string line;
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (i > 0) line += " | ";
        // The indicator is asked first because SOCI throws when a NULL is read as a plain value.
        // It also throws when a column's type is not the one asked for, which is why the queries
        // below cast numbers to text.
        line += row.get_indicator(i) == soci::i_null ? "NULL" : row.get<std::string>(i);
      }
      out.push_back(std::move(line));
    }
  });
  EXPECT_TRUE(r) << query << ": " << r.error().text();
  // Neither server promises an order without ORDER BY, so the lines are sorted before they are
  // compared. Duplicates stay, so a row copied twice still shows as a difference.
  std::sort(out.begin(), out.end());
  return out;
}

// What tests can observe of a database, by aspect ("columns", "rows of
// roles", ...).
using Description = std::map<std::string, std::vector<std::string>>;

// Reads the catalogue first, one aspect per kind of object, then builds one query per base table
// from its column list to read the rows. Whatever must differ between two equal databases, such as
// object ids and times of day, has to be kept out or replaced, or equal databases would compare as
// different.
Description DescribePostgres(DB& db) {
  Description d;
  d["tables"] = Lines(db,
                      "SELECT table_name::text, table_type::text FROM information_schema.tables "
                      "WHERE table_schema = 'public'");
  d["columns"] = Lines(db,
                       "SELECT table_name::text, column_name::text, ordinal_position::text, data_type::text, "
                       "character_maximum_length::text, numeric_precision::text, numeric_scale::text, "
                       "datetime_precision::text, is_nullable::text, column_default::text, is_identity::text, "
                       "identity_generation::text, collation_name::text "
                       "FROM information_schema.columns WHERE table_schema = 'public'");
  d["indexes"] = Lines(db, "SELECT indexdef FROM pg_indexes WHERE schemaname = 'public'");
  // The cast to regclass prints the table's name in place of its oid, which differs from one
  // database to the next. The oid given to pg_get_constraintdef goes in only as an argument and
  // never reaches the text.
  d["constraints"] = Lines(db,
                           "SELECT conrelid::regclass::text, conname::text, contype::text, "
                           "pg_get_constraintdef(oid) FROM pg_constraint "
                           "WHERE connamespace = 'public'::regnamespace");
  // last_value is NULL until the sequence is first used: the next id either way.
  d["sequences"] = Lines(db,
                         "SELECT sequencename::text, data_type::text, start_value::text, increment_by::text, "
                         "max_value::text, last_value::text FROM pg_sequences WHERE schemaname = 'public'");
  // The kind in front of each name keeps a view and a function of the same name apart in the
  // merged list. Internal triggers are left out because PostgreSQL makes them for foreign keys
  // under names that contain oids; the constraints themselves are compared above.
  d["views, triggers, functions"] =
      Lines(db,
            "SELECT 'view ' || viewname, definition FROM pg_views WHERE schemaname = 'public' "
            "UNION ALL SELECT 'trigger ' || tgname, tgrelid::regclass::text FROM pg_trigger WHERE NOT tgisinternal "
            "UNION ALL SELECT 'function ' || proname, pg_get_functiondef(oid) FROM pg_proc "
            "WHERE pronamespace = 'public'::regnamespace");
  d["extensions"] = Lines(db, "SELECT extname::text FROM pg_extension");
  // Times the migrations set are those of the migration run: compared as
  // present or absent.
  auto columns = Lines(db,
                       "SELECT table_name::text, ordinal_position::text, column_name::text, "
                       "CASE WHEN data_type LIKE 'time%' OR data_type = 'date' THEN 'time' ELSE 'value' END "
                       "FROM information_schema.columns WHERE table_schema = 'public' "
                       "AND table_name IN (SELECT table_name FROM information_schema.tables "
                       "WHERE table_schema = 'public' AND table_type = 'BASE TABLE')");
  // The inner map is keyed by number to restore the column order: Lines sorts as text, which puts
  // position 10 before position 2.
  std::map<std::string, std::map<int, std::string>> exprs;  // table -> position -> expression
  for (const std::string& c : columns) {
    std::vector<std::string> f;
    // Splits a line at each " | ". For "roles | 3 | alias | value" the separators are found at 5,
    // 9 and 17, so the fields start at 0, 8, 12 and 20. After the last field `next` is npos, which
    // becomes `at` and ends the loop.
    for (std::size_t at = 0, next; at != std::string::npos; at = next == std::string::npos ? next : next + 3) {
      next = c.find(" | ", at);
      f.push_back(c.substr(at, next == std::string::npos ? std::string::npos : next - at));
    }
    // Quoted so that a column named like a keyword, or with capitals, is still found.
    const std::string col = "\"" + f[2] + "\"";
    // Each expression has to turn NULL into text, because in PostgreSQL joining anything to NULL
    // with || gives NULL, and one empty column would blank out the whole row.
    exprs[f[0]][std::stoi(f[1])] = f[3] == "time" ? "CASE WHEN " + col + " IS NULL THEN 'NULL' ELSE 'time' END"
                                                  : "COALESCE(" + col + "::text, 'NULL')";
  }
  for (const auto& [table, by_position] : exprs) {
    std::string select;
    // Joins the expressions into a single text column that already has the " | " form Lines gives
    // to separate columns. For two columns it reads: first || ' | ' || second.
    for (const auto& [pos, expr] : by_position) select += (select.empty() ? "" : " || ' | ' || ") + expr;
    // A table without rows still gets its aspect, with an empty list, so a table missing on one
    // side is told apart from one that is merely empty.
    d["rows of " + table] = Lines(db, "SELECT " + select + " FROM \"" + table + "\"");
  }
  return d;
}

// Follows the same plan as DescribePostgres: catalogue aspects first, then the rows of each base
// table. Numbers are cast to CHAR because Lines reads every column as a string.
Description DescribeMysql(DB& db) {
  Description d;
  d["tables"] = Lines(db,
                      "SELECT TABLE_NAME, TABLE_TYPE, ENGINE, ROW_FORMAT, TABLE_COLLATION, CREATE_OPTIONS, "
                      "TABLE_COMMENT, CAST(AUTO_INCREMENT AS CHAR) FROM information_schema.TABLES "
                      "WHERE TABLE_SCHEMA = DATABASE()");
  d["columns"] = Lines(db,
                       "SELECT TABLE_NAME, COLUMN_NAME, CAST(ORDINAL_POSITION AS CHAR), COLUMN_TYPE, IS_NULLABLE, "
                       "COLUMN_DEFAULT, EXTRA, CHARACTER_SET_NAME, COLLATION_NAME, COLUMN_KEY, COLUMN_COMMENT, "
                       "GENERATION_EXPRESSION FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE()");
  d["indexes"] = Lines(db,
                       "SELECT TABLE_NAME, INDEX_NAME, CAST(NON_UNIQUE AS CHAR), CAST(SEQ_IN_INDEX AS CHAR), "
                       "COLUMN_NAME, CAST(SUB_PART AS CHAR), INDEX_TYPE, COLLATION, INDEX_COMMENT "
                       "FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE()");
  d["constraints"] = Lines(db,
                           "SELECT TABLE_NAME, CONSTRAINT_NAME, CONSTRAINT_TYPE FROM "
                           "information_schema.TABLE_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = DATABASE()");
  // The referenced schema is compared with the current database and not printed, since the two
  // databases have different names. The column reads 1 for a reference within the database and
  // NULL for a key that references nothing.
  d["key columns"] = Lines(db,
                           "SELECT TABLE_NAME, CONSTRAINT_NAME, COLUMN_NAME, CAST(ORDINAL_POSITION AS CHAR), "
                           "CAST(REFERENCED_TABLE_SCHEMA = DATABASE() AS CHAR), REFERENCED_TABLE_NAME, REFERENCED_COLUMN_NAME "
                           "FROM information_schema.KEY_COLUMN_USAGE WHERE CONSTRAINT_SCHEMA = DATABASE()");
  d["foreign keys"] = Lines(db,
                            "SELECT TABLE_NAME, CONSTRAINT_NAME, REFERENCED_TABLE_NAME, UPDATE_RULE, DELETE_RULE "
                            "FROM information_schema.REFERENTIAL_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = DATABASE()");
  d["checks"] = Lines(db,
                      "SELECT TABLE_NAME, CONSTRAINT_NAME, CHECK_CLAUSE FROM information_schema.CHECK_CONSTRAINTS "
                      "WHERE CONSTRAINT_SCHEMA = DATABASE()");
  // The kind is put before each name so that objects of different kinds with the same name stay
  // distinct in the one sorted list.
  d["views, triggers, routines, events"] =
      Lines(db,
            "SELECT CONCAT('view ', TABLE_NAME), VIEW_DEFINITION FROM information_schema.VIEWS "
            "WHERE TABLE_SCHEMA = DATABASE() "
            "UNION ALL SELECT CONCAT('trigger ', TRIGGER_NAME), ACTION_STATEMENT FROM information_schema.TRIGGERS "
            "WHERE TRIGGER_SCHEMA = DATABASE() "
            "UNION ALL SELECT CONCAT('routine ', ROUTINE_NAME), ROUTINE_DEFINITION FROM information_schema.ROUTINES "
            "WHERE ROUTINE_SCHEMA = DATABASE() "
            "UNION ALL SELECT CONCAT('event ', EVENT_NAME), EVENT_DEFINITION FROM information_schema.EVENTS "
            "WHERE EVENT_SCHEMA = DATABASE()");
  // Views are left out here: they hold no rows of their own, and their definitions are compared
  // above.
  auto tables = Lines(db,
                      "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
                      "AND TABLE_TYPE = 'BASE TABLE'");
  for (const std::string& table : tables) {
    // The definition as the server writes it, AUTO_INCREMENT counter included.
    d["definition of " + table] = Lines(db, "SHOW CREATE TABLE `" + table + "`");
    // The position is padded with zeros so that the text sort in Lines is also the column order: 2
    // and 10 become "0002" and "0010", where unpadded "10" would come first.
    auto columns = Lines(db,
                         "SELECT LPAD(ORDINAL_POSITION, 4, '0'), COLUMN_NAME, "
                         "IF(DATA_TYPE IN ('datetime', 'timestamp', 'date', 'time'), 'time', 'value') "
                         "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '" +
                             table + "'");
    std::string select;
    for (const std::string& c : columns) {
      // The name lies between the first and the last separator. In "0003 | alias | value" these
      // are at 4 and 12, so the name is the 5 characters from 7 and the kind starts at 15.
      // Searching from both ends keeps a name whole even if it contains the separator.
      std::size_t a = c.find(" | "), b = c.rfind(" | ");
      const std::string col = "`" + c.substr(a + 3, b - a - 3) + "`";
      // Times are reduced to present or absent, as for PostgreSQL, because two migration runs set
      // different ones.
      const std::string expr = c.substr(b + 3) == "time" ? "IF(" + col + " IS NULL, 'NULL', 'time')"
                                                         : "IFNULL(CAST(" + col + " AS CHAR), 'NULL')";
      // The columns are selected separately and joined by Lines, unlike the single expression
      // built for PostgreSQL; the resulting lines have the same form.
      select += (select.empty() ? "" : ", ") + expr;
    }
    d["rows of " + table] = Lines(db, "SELECT " + select + " FROM `" + table + "`");
  }
  return d;
}

// Opens a handle of its own on the database for the length of the description. If that fails, the
// result is empty and the failure is recorded, so two empty descriptions that compare equal cannot
// make a test pass.
Description Describe(Engine e, const TestDatabase& tdb) {
  auto db = New(tdb.Config(), false);
  EXPECT_TRUE(db) << db.error().text();
  if (!db) return {};
  return e == Engine::kMysql ? DescribeMysql(**db) : DescribePostgres(**db);
}

// Compares aspect by aspect, so that a difference names what differs.
void ExpectSameDescription(const Description& copied, const Description& migrated) {
  // The aspects of both sides are gathered because the keys depend on the tables found: a table
  // present on one side only would go unseen if just the other side's keys were walked.
  std::set<std::string> aspects;
  for (const auto& [k, v] : copied) aspects.insert(k);
  for (const auto& [k, v] : migrated) aspects.insert(k);
  for (const std::string& a : aspects) {
    // A missing aspect ends the comparison, as there is nothing to compare it with, while
    // differing contents let it go on to the other aspects. The ASSERTs leave only this function,
    // not the test that called it.
    auto c = copied.find(a), m = migrated.find(a);
    ASSERT_TRUE(c != copied.end()) << "the copy has no " << a;
    ASSERT_TRUE(m != migrated.end()) << "the migrated database has no " << a;
    EXPECT_EQ(c->second, m->second) << a;
  }
}

// Holds no state between tests: each one creates the databases it needs for the engine it is run
// with.
class TemplateTest : public ::testing::TestWithParam<Engine> {
 protected:
  // A database migrated here and now, the way the product migrates one.
  TestDatabase FreshlyMigrated(const fs::path& dir) {
    auto tdb = TestDatabase::Create(GetParam());
    EXPECT_TRUE(tdb) << tdb.error().text();
    auto conf = tdb->MigratingConfig();
    // The runner is given the parent and finds the engine's directory in it by name, so `dir` must
    // end in the engine's name: for <root>/<engine> this sets <root>.
    conf.sqlPath = dir.parent_path().string();
    auto db = New(conf, false);
    EXPECT_TRUE(db) << db.error().text();
    // Opening the handle is what runs the migrations, so it has no further use. Describe opens
    // another one later.
    if (db) (*db)->Close();
    return std::move(*tdb);
  }
};

TEST_P(TemplateTest, CopyEqualsAFreshMigrationOfTheRepositorySet) {
  const fs::path dir = RepoMigrations(GetParam());
  auto copied = TestDatabase::CreateMigrated(GetParam());
  ASSERT_TRUE(copied) << copied.error().text();
  TestDatabase migrated = FreshlyMigrated(dir);
  // ASSERTs inside a helper cannot stop the test, and FreshlyMigrated only records its failures,
  // so they are looked for here before its database is used.
  ASSERT_FALSE(HasFailure());

  // Both descriptions are taken before the probe rows go in further down, as those add a row and
  // move the id counters.
  Description c = Describe(GetParam(), *copied);
  Description m = Describe(GetParam(), migrated);
  ASSERT_FALSE(HasFailure());
  // The description sees what the migrations make.
  ASSERT_FALSE(m["tables"].empty());
  // Indexing the map adds an empty aspect when the name is missing, and the assertion then fails
  // on it, so an added aspect never reaches the comparison.
  ASSERT_FALSE(m["rows of roles"].empty());
  ASSERT_FALSE(m["indexes"].empty());
  ExpectSameDescription(c, m);

  // The version table records the newest file, clean.
  auto files = ListUpMigrations(dir);
  ASSERT_TRUE(files) << files.error().text();
  // Builds the line Lines gives for the version table: the version, then the flag, which prints as
  // 0 on MySQL and as false on PostgreSQL. Version 900 would read "900 | 0" or "900 | false". This
  // relies on ListUpMigrations putting the newest file last.
  const std::string want = std::to_string(files->back().version) + " | " +
                           (GetParam() == Engine::kMysql ? "0" : "false");
  EXPECT_EQ(c["rows of schema_migrations"], std::vector<std::string>{want});

  // Ids handed out next are the same: the first new role of each gets one id.
  for (TestDatabase* tdb : {&*copied, &migrated}) {
    ASSERT_TRUE(tdb->Execute(
        "INSERT INTO roles (name, alias, description, type, auth_scope, qproduct, permissions, created_at, "
        "updated_at) VALUES ('probe', 'probe', '', 'custom', 'platform', 'orvane', '[]', CURRENT_TIMESTAMP, "
        "CURRENT_TIMESTAMP)"));
  }
  // The length in CHAR(20) matters: on PostgreSQL a bare CHAR means one character, so ids 12 and
  // 15 would both read "1" and compare as equal. The blanks PostgreSQL pads with are the same on
  // both sides.
  EXPECT_EQ(*copied->QueryText("SELECT CAST(id AS CHAR(20)) FROM roles WHERE name = 'probe'"),
            *migrated.QueryText("SELECT CAST(id AS CHAR(20)) FROM roles WHERE name = 'probe'"));
}

// A copy of the repository's migration set in a temporary directory, named
// after its engine as the migration runner expects.
class MigrationCopy {
 public:
  // mkdtemp writes the unique name into the array it is given, so `tmpl` has to be a writable
  // local and not a string literal. Each object gets its own directory, which keeps tests running
  // side by side apart. The copy takes the files directly in the directory, without the contents
  // of subdirectories.
  explicit MigrationCopy(Engine e) {
    char tmpl[] = "/tmp/orvane-template-XXXXXX";
    root_ = mkdtemp(tmpl);
    dir_ = root_ / std::string(testsupport::EngineName(e));
    fs::copy(RepoMigrations(e), dir_);
  }
  // The object owns the directory on disk. Pass it by reference: a copy would remove the directory
  // at its own end, while the original still needs it.
  ~MigrationCopy() { fs::remove_all(root_); }
  const fs::path& dir() const { return dir_; }
  // Replaces a file that already has this name. The stream is a temporary, so the file is written
  // out and closed before the call returns.
  void Write(const std::string& name, const std::string& text) const { std::ofstream(dir_ / name) << text; }

 private:
  fs::path root_, dir_;
};

// Drops the template of a migration set made by a test, however the test ends.
struct TemplateDropper {
  // Declare it after the MigrationCopy whose directory it names: locals are destroyed in reverse
  // order, so the files are still there when DropTemplate is given their directory. The result is
  // ignored because the template may already be gone, as at the end of the test with several
  // processes.
  Engine e;
  fs::path dir;
  ~TemplateDropper() { (void)testsupport::DropTemplate(e, dir); }
};

// An added migration that leaves a mark, with a comment that differs on each
// run so its template is new to the server.
void AddProbeMigration(const MigrationCopy& copy) {
  // The random number sits in an SQL comment, so it changes the file's bytes, and with them the
  // digest, but not the schema. Version 900 has to stay above every version in the repository,
  // since the tests expect it to be the final one.
  std::random_device rd;
  copy.Write("000900_probe.up.sql", "-- run " + std::to_string(rd()) + "\nCREATE TABLE template_probe (id INT);\n");
  copy.Write("000900_probe.down.sql", "DROP TABLE template_probe;\n");
}

TEST_P(TemplateTest, DigestFollowsEveryChangeOfTheMigrationFiles) {
  const fs::path repo = RepoMigrations(GetParam());
  MigrationCopy copy(GetParam());
  auto original = testsupport::MigrationDigest(repo);
  ASSERT_TRUE(original) << original.error().text();
  // Only names and contents count, not where the directory is.
  EXPECT_EQ(testsupport::MigrationDigest(copy.dir()).value_or(""), *original);

  auto files = ListUpMigrations(repo);
  ASSERT_TRUE(files) << files.error().text();
  const std::string first = files->front().path.filename().string();
  const std::string last = files->back().path.filename().string();
  struct Change {
    const char* what;
    std::function<void(const fs::path&)> apply;
  };
  // Each change touches one thing: contents alone, a name alone, one file fewer, one file more.
  // The rename keeps the bytes, so only a digest that covers names can notice it. The lambdas hold
  // `first` and `last` by reference and are called while both still exist.
  const std::vector<Change> changes{
      {"a byte appended to the first file", [&](const fs::path& d) { std::ofstream(d / first, std::ios::app) << ' '; }},
      {"the last file renamed", [&](const fs::path& d) { fs::rename(d / last, d / ("9" + last)); }},
      {"the last file removed", [&](const fs::path& d) { fs::remove(d / last); }},
      {"a file added", [&](const fs::path& d) { std::ofstream(d / "000901_more.up.sql") << "SELECT 1;\n"; }},
  };
  // Starting with the original digest makes the insertion below check two things at once: each
  // digest must differ from the original and from those of the earlier changes.
  std::set<std::string> seen{*original};
  for (const Change& change : changes) {
    // A new copy for each change, so that changes do not add up and hide one that has no effect of
    // its own.
    MigrationCopy changed(GetParam());
    change.apply(changed.dir());
    auto digest = testsupport::MigrationDigest(changed.dir());
    ASSERT_TRUE(digest) << change.what << ": " << digest.error().text();
    EXPECT_TRUE(seen.insert(*digest).second) << change.what << " gives a digest seen before: " << *digest;
  }
}

TEST_P(TemplateTest, AChangedMigrationSetIsCopiedFromItsOwnTemplate) {
  MigrationCopy copy(GetParam());
  AddProbeMigration(copy);
  // Set up before the template is made, so that an ASSERT that leaves the test early still gets it
  // dropped.
  TemplateDropper dropper{GetParam(), copy.dir()};
  auto changed = TestDatabase::CreateMigrated(GetParam(), copy.dir());
  ASSERT_TRUE(changed) << changed.error().text();
  auto repo = TestDatabase::CreateMigrated(GetParam());
  ASSERT_TRUE(repo) << repo.error().text();
  EXPECT_EQ(*changed->QueryText("SELECT COUNT(*) FROM template_probe"), "0");
  EXPECT_EQ(*changed->QueryText("SELECT version FROM schema_migrations"), "900");
  // The query has to fail, because the table does not exist in a database copied from the
  // repository's set. This shows that the probe's template was not used for both.
  EXPECT_FALSE(repo->QueryText("SELECT COUNT(*) FROM template_probe"));

  // And it equals that set freshly migrated.
  TestDatabase migrated = FreshlyMigrated(copy.dir());
  ASSERT_FALSE(HasFailure());
  ExpectSameDescription(Describe(GetParam(), *changed), Describe(GetParam(), migrated));
}

// Triggers come along: a probe migration keeps a tally of the rows of a
// table in another one (named to be copied first) through two triggers
// whose order matters, and seeds a row. The copy's tally is the template's,
// not counted again for the copied rows, and its triggers fire on the
// copy's own tables, in the template's order.
TEST_P(TemplateTest, TriggersAreCopiedAfterTheRowsAndFireInTheCopy) {
  MigrationCopy copy(GetParam());
  std::random_device rd;
  const std::string run = "-- run " + std::to_string(rd()) + "\n";
  if (GetParam() == Engine::kMysql) {
    // FOLLOWS sets the order of two triggers on the same event in MySQL. The order shows in the
    // result: adding before doubling takes 0 to 2, the other way round gives 1.
    copy.Write("000900_probe.up.sql",
               run +
                   "CREATE TABLE aa_tally (n INT NOT NULL);\n"
                   "INSERT INTO aa_tally VALUES (0);\n"
                   "CREATE TABLE zz_rows (id INT);\n"
                   "CREATE TRIGGER zz_rows_add AFTER INSERT ON zz_rows FOR EACH ROW UPDATE aa_tally SET n = n + 1;\n"
                   "CREATE TRIGGER zz_rows_double AFTER INSERT ON zz_rows FOR EACH ROW FOLLOWS zz_rows_add "
                   "UPDATE aa_tally SET n = n * 2;\n"
                   "INSERT INTO zz_rows VALUES (1);\n");
  } else {
    // PostgreSQL fires triggers of the same kind in the order of their names, so the suffixes _1
    // and _2 put adding before doubling. Returning NULL does not drop the row, since the result of
    // an AFTER row trigger is ignored.
    copy.Write("000900_probe.up.sql",
               run +
                   "CREATE TABLE aa_tally (n INT NOT NULL);\n"
                   "INSERT INTO aa_tally VALUES (0);\n"
                   "CREATE TABLE zz_rows (id INT);\n"
                   "CREATE FUNCTION zz_add() RETURNS trigger AS $$ BEGIN UPDATE aa_tally SET n = n + 1; "
                   "RETURN NULL; END; $$ LANGUAGE plpgsql;\n"
                   "CREATE FUNCTION zz_double() RETURNS trigger AS $$ BEGIN UPDATE aa_tally SET n = n * 2; "
                   "RETURN NULL; END; $$ LANGUAGE plpgsql;\n"
                   "CREATE TRIGGER zz_rows_1 AFTER INSERT ON zz_rows FOR EACH ROW EXECUTE PROCEDURE zz_add();\n"
                   "CREATE TRIGGER zz_rows_2 AFTER INSERT ON zz_rows FOR EACH ROW EXECUTE PROCEDURE zz_double();\n"
                   "INSERT INTO zz_rows VALUES (1);\n");
  }
  copy.Write("000900_probe.down.sql", "DROP TABLE zz_rows;\nDROP TABLE aa_tally;\n");
  TemplateDropper dropper{GetParam(), copy.dir()};
  auto first = TestDatabase::CreateMigrated(GetParam(), copy.dir());
  ASSERT_TRUE(first) << first.error().text();
  // The second copy is made before the first is written to, so that it can show whether the write
  // reaches beyond the first.
  auto second = TestDatabase::CreateMigrated(GetParam(), copy.dir());
  ASSERT_TRUE(second) << second.error().text();
  // (0 + 1) * 2 once, in the migration.
  EXPECT_EQ(*first->QueryText("SELECT n FROM aa_tally"), "2");
  ASSERT_TRUE(first->Execute("INSERT INTO zz_rows VALUES (2)"));
  // (2 + 1) * 2 = 6. With the triggers in the wrong order it would be 2 * 2 + 1 = 5, and without
  // them it would stay at 2.
  EXPECT_EQ(*first->QueryText("SELECT n FROM aa_tally"), "6");
  // The other copy and the template are left as they were.
  EXPECT_EQ(*second->QueryText("SELECT n FROM aa_tally"), "2");
  TestDatabase migrated = FreshlyMigrated(copy.dir());
  ASSERT_FALSE(HasFailure());
  // The second copy is compared, as the first now has an additional row and a higher tally.
  ExpectSameDescription(Describe(GetParam(), *second), Describe(GetParam(), migrated));
}

TEST_P(TemplateTest, ProcessesNeedingAMissingTemplateAtOnceBuildItOnce) {
  MigrationCopy copy(GetParam());
  AddProbeMigration(copy);
  TemplateDropper dropper{GetParam(), copy.dir()};
  std::vector<dbtest::Child> helpers;
  // All four are started before any is waited for, so that they can look for the missing template
  // at the same time. Waiting inside this loop would run them one after another.
  for (int i = 0; i < 4; ++i) {
    helpers.push_back(dbtest::StartHelper({"copy-template", copy.dir().string()},
                                          {"ORVANE_TEST_DRIVER=" + std::string(testsupport::EngineName(GetParam()))}));
  }
  int builders = 0;
  for (const dbtest::Child& h : helpers) {
    // The process is waited for before its error output is read, so the text is complete when it
    // is searched.
    const int status = dbtest::Wait(h);
    const std::string err = dbtest::StderrOf(h);
    EXPECT_EQ(status, 0) << err;
    EXPECT_NE(err.find("copied at version 900"), std::string::npos) << err;
    // Only the builder migrates; the others find its template.
    if (err.find("database migrated successfully") != std::string::npos) ++builders;
  }
  // None would mean that the template was there already, and more than one that processes migrated
  // side by side without finding each other's work.
  EXPECT_EQ(builders, 1);

  auto digest = testsupport::MigrationDigest(copy.dir());
  ASSERT_TRUE(digest);
  const std::string tpl = testsupport::TemplateName(*digest);
  // Created without migrations: it serves only to ask the server which databases exist.
  auto admin = TestDatabase::Create(GetParam());
  ASSERT_TRUE(admin) << admin.error().text();
  // The trailing % also matches longer names that begin with the template's name, so a working
  // copy left under such a name would raise the count to 2.
  const std::string count =
      GetParam() == Engine::kMysql
          ? "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE '" + tpl + "%'"
          : "SELECT COUNT(*) FROM pg_database WHERE datname LIKE '" + tpl + "%'";
  // One template and no working copy left behind.
  EXPECT_EQ(*admin->QueryText(count), "1");
  // Dropped here as well as by the dropper, because the dropper ignores the result and this checks
  // that the drop succeeds and leaves nothing under the name.
  ASSERT_TRUE(testsupport::DropTemplate(GetParam(), copy.dir()));
  EXPECT_EQ(*admin->QueryText(count), "0");
}

// Every test above runs once for each engine, so what it expects must hold on both, and whatever
// differs has to branch on GetParam().
INSTANTIATE_TEST_SUITE_P(Engines, TemplateTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<Engine>>);

}  // namespace
}  // namespace orvane::db
