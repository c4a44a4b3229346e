#include "test/support/migration_template.h"

#include <soci/soci.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "internal/infra/db/db.h"
#include "internal/infra/db/migrate.h"
#include "pkg/base/gofmt.h"
#include "test/support/admin_session.h"

namespace orvane::testsupport {
namespace {

namespace fs = std::filesystem;

// Part of every digest: changed when the way templates are made or copied
// changes, so that a server's templates made the old way are left unused.
constexpr std::string_view kTemplateFormat = "template-format-2";

// Seconds a test process waits for another one's template build.
constexpr int kBuildWaitSeconds = 600;


void Fnv1a(uint64_t& h, std::string_view bytes) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
}

// Migrates database `db` as the product does at start-up, then closes every
// connection it opened: a template must have none left when it is copied.
Result<void> MigrateDatabase(Engine e, const fs::path& dir, const std::string& db) {
  config::DBConfig c;
  c.driver = std::string(EngineName(e));
  c.dsn = Dsn(e, db);
  c.migrate = true;
  c.sqlPath = dir.parent_path().string();
  auto handle = db::New(c, false);
  if (!handle) return std::unexpected(handle.error());
  (*handle)->Close();
  return Ok();
}

// Fails the build (inside an admin-session call) with the migration's error,
// keeping its text.
[[noreturn]] void ThrowBuildFailure(const std::string& tpl, const Error& e) {
  throw std::runtime_error(gofmt::Sprintf("building template %s: %s", tpl, e.text()));
}

// ---- PostgreSQL

bool PostgresDatabaseExists(soci::session& s, const std::string& name) {
  int n = 0;
  s << "SELECT COUNT(*) FROM pg_database WHERE datname = :n", soci::use(name), soci::into(n);
  return n > 0;
}

// The session-level advisory lock that serializes the builders of one
// template on the administrative database.
class PostgresBuildLock {
 public:
  PostgresBuildLock(soci::session& s, long long key) : s_(s), key_(key) {
    s_ << "SELECT pg_advisory_lock(:k)", soci::use(key_);
  }
  ~PostgresBuildLock() {
    try {
      s_ << "SELECT pg_advisory_unlock(:k)", soci::use(key_);
    } catch (...) {
      // A broken session is dropped by the caller, which frees the lock.
    }
  }
  PostgresBuildLock(const PostgresBuildLock&) = delete;
  PostgresBuildLock& operator=(const PostgresBuildLock&) = delete;

 private:
  soci::session& s_;
  long long key_;
};

void EnsurePostgresTemplate(const fs::path& dir, const std::string& tpl, long long lock_key) {
  bool present = false;
  WithAdminSession(Engine::kPostgres, [&](soci::session& s) { present = PostgresDatabaseExists(s, tpl); });
  if (present) return;
  WithAdminSession(Engine::kPostgres, [&](soci::session& s) {
    PostgresBuildLock lock(s, lock_key);
    if (PostgresDatabaseExists(s, tpl)) return;  // built while this process waited
    // A builder that died left its working copy behind.
    const std::string wip = tpl + "_wip";
    s << DropDatabaseStatement(Engine::kPostgres, wip);
    s << "CREATE DATABASE " + wip;
    if (auto r = MigrateDatabase(Engine::kPostgres, dir, wip); !r) {
      s << DropDatabaseStatement(Engine::kPostgres, wip);
      ThrowBuildFailure(tpl, r.error());
    }
    s << "ALTER DATABASE " + wip + " WITH ALLOW_CONNECTIONS false";
    // The finished template appears under its name at once.
    s << "ALTER DATABASE " + wip + " RENAME TO " + tpl;
  });
}

void CopyPostgresTemplate(const std::string& tpl, const std::string& name) {
  WithAdminSession(Engine::kPostgres, [&](soci::session& s) {
    s << gofmt::Sprintf("CREATE DATABASE %s TEMPLATE %s STRATEGY FILE_COPY", name, tpl);
  });
}

// ---- MariaDB

// A trigger of a MariaDB template, as the copy makes it again.
struct MysqlTrigger {
  std::string sql_mode;  // the mode it was created under, which its body runs with
  std::string create;    // CREATE TRIGGER, names unqualified
};

// What a copy of a MariaDB template replays.
struct MysqlCopyPlan {
  std::string charset;
  std::string collation;
  std::vector<std::string> create_tables;  // SHOW CREATE TABLE texts, names unqualified
  std::vector<std::string> seeded_tables;  // tables with rows to copy
  std::vector<MysqlTrigger> triggers;      // in the order they fire on each table and event
};

bool MysqlTemplateComplete(soci::session& s, const std::string& tpl, uint64_t last_version) {
  int n = 0;
  s << "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = :s AND TABLE_NAME = 'schema_migrations'",
      soci::use(tpl), soci::into(n);
  if (n == 0) return false;
  long long version = 0;
  int dirty = 1;
  s << "SELECT version, CASE WHEN dirty THEN 1 ELSE 0 END FROM `" + tpl + "`.schema_migrations LIMIT 1",
      soci::into(version), soci::into(dirty);
  return s.got_data() && static_cast<uint64_t>(version) == last_version && dirty == 0;
}

class MysqlBuildLock {
 public:
  MysqlBuildLock(soci::session& s, std::string name) : s_(s), name_(std::move(name)) {
    int got = 0;
    soci::indicator ind = soci::i_ok;
    s_ << "SELECT GET_LOCK(:n, :t)", soci::use(name_), soci::use(kBuildWaitSeconds), soci::into(got, ind);
    if (ind != soci::i_ok || got != 1) throw std::runtime_error("timed out waiting for the template lock " + name_);
  }
  ~MysqlBuildLock() {
    try {
      int released = 0;
      soci::indicator ind = soci::i_ok;
      s_ << "SELECT RELEASE_LOCK(:n)", soci::use(name_), soci::into(released, ind);
    } catch (...) {
      // A broken session is dropped by the caller, which frees the lock.
    }
  }
  MysqlBuildLock(const MysqlBuildLock&) = delete;
  MysqlBuildLock& operator=(const MysqlBuildLock&) = delete;

 private:
  soci::session& s_;
  std::string name_;
};

void EnsureMysqlTemplate(const fs::path& dir, const std::string& tpl, uint64_t last_version) {
  bool complete = false;
  WithAdminSession(Engine::kMysql, [&](soci::session& s) { complete = MysqlTemplateComplete(s, tpl, last_version); });
  if (complete) return;
  WithAdminSession(Engine::kMysql, [&](soci::session& s) {
    MysqlBuildLock lock(s, "orvane_" + tpl);
    if (MysqlTemplateComplete(s, tpl, last_version)) return;  // built while this process waited
    // Whatever is there is a build that died half-way.
    s << DropDatabaseStatement(Engine::kMysql, tpl);
    s << EmptyDatabaseStatement(Engine::kMysql, tpl);
    if (auto r = MigrateDatabase(Engine::kMysql, dir, tpl); !r) {
      s << DropDatabaseStatement(Engine::kMysql, tpl);
      ThrowBuildFailure(tpl, r.error());
    }
  });
}

// One column of text of a query on the template's schema name.
std::vector<std::string> MysqlColumn(soci::session& s, const std::string& query, const std::string& schema) {
  std::vector<std::string> out;
  soci::rowset<std::string> rows = (s.prepare << query, soci::use(schema));
  for (const std::string& r : rows) out.push_back(r);
  return out;
}

MysqlCopyPlan ReadMysqlCopyPlan(const std::string& tpl) {
  MysqlCopyPlan plan;
  WithAdminSession(Engine::kMysql, [&](soci::session& s) {
    s << "SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA "
         "WHERE SCHEMA_NAME = :s",
        soci::use(tpl), soci::into(plan.charset), soci::into(plan.collation);
    // Views, routines and events would need copies of their own; the
    // migrations make none, and a template that has some is refused rather
    // than copied without them.
    static constexpr const char* kUncopied[] = {
        "SELECT CONCAT('view ', TABLE_NAME) FROM information_schema.TABLES "
        "WHERE TABLE_SCHEMA = :s AND TABLE_TYPE <> 'BASE TABLE'",
        "SELECT CONCAT('routine ', ROUTINE_NAME) FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = :s",
        "SELECT CONCAT('event ', EVENT_NAME) FROM information_schema.EVENTS WHERE EVENT_SCHEMA = :s",
    };
    for (const char* query : kUncopied) {
      auto found = MysqlColumn(s, query, tpl);
      if (!found.empty()) throw std::runtime_error("template " + tpl + " holds what a copy leaves out: " + found[0]);
    }
    auto tables = MysqlColumn(
        s, "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = :s ORDER BY TABLE_NAME", tpl);
    for (const std::string& table : tables) {
      std::string shown_name, create;
      s << "SHOW CREATE TABLE `" + tpl + "`.`" + table + "`", soci::into(shown_name), soci::into(create);
      plan.create_tables.push_back(std::move(create));
      int has_rows = 0;
      s << "SELECT EXISTS (SELECT 1 FROM `" + tpl + "`.`" + table + "`)", soci::into(has_rows);
      if (has_rows != 0) plan.seeded_tables.push_back(table);
    }
    // Triggers made again from their parts: the same body on the same table
    // and event, created in the order they fire so that the copy fires them
    // in that order too. The creator is the copying account, the one that
    // ran the migrations.
    soci::rowset<soci::row> triggers =
        (s.prepare << "SELECT TRIGGER_NAME, ACTION_TIMING, EVENT_MANIPULATION, EVENT_OBJECT_TABLE, "
                      "ACTION_ORIENTATION, ACTION_STATEMENT, SQL_MODE FROM information_schema.TRIGGERS "
                      "WHERE TRIGGER_SCHEMA = :s "
                      "ORDER BY EVENT_OBJECT_TABLE, ACTION_TIMING, EVENT_MANIPULATION, ACTION_ORDER",
         soci::use(tpl));
    for (const soci::row& t : triggers) {
      plan.triggers.push_back(MysqlTrigger{
          t.get<std::string>(6),
          gofmt::Sprintf("CREATE TRIGGER `%s` %s %s ON `%s` FOR EACH %s %s", t.get<std::string>(0),
                         t.get<std::string>(1), t.get<std::string>(2), t.get<std::string>(3), t.get<std::string>(4),
                         t.get<std::string>(5))});
    }
  });
  return plan;
}

void CopyMysqlTemplate(const std::string& tpl, const MysqlCopyPlan& plan, const std::string& name) {
  WithAdminSession(Engine::kMysql, [&](soci::session& s) {
    s << gofmt::Sprintf("CREATE DATABASE `%s` CHARACTER SET %s COLLATE %s", name, plan.charset, plan.collation);
    // The definitions name their tables and same-schema references without a
    // schema: they are run in the copy. Foreign keys are checked neither
    // while their tables appear in name order nor while rows are copied.
    s << "USE `" + name + "`";
    s << "SET foreign_key_checks = 0";
    for (const std::string& create : plan.create_tables) s << create;
    for (const std::string& table : plan.seeded_tables) {
      s << "INSERT INTO `" + table + "` SELECT * FROM `" + tpl + "`.`" + table + "`";
    }
    s << "SET foreign_key_checks = 1";
    // After the rows: the copied rows are the template's as they stand, and
    // a trigger that fired on them would count or change them a second time.
    if (!plan.triggers.empty()) {
      std::string mode;
      s << "SELECT @@SESSION.sql_mode", soci::into(mode);
      try {
        for (const MysqlTrigger& t : plan.triggers) {
          s << "SET SESSION sql_mode = :m", soci::use(t.sql_mode);
          s << t.create;
        }
      } catch (...) {
        s << "SET SESSION sql_mode = :m", soci::use(mode);
        throw;
      }
      s << "SET SESSION sql_mode = :m", soci::use(mode);
    }
    s << "USE `" + Settings(Engine::kMysql).admin_db + "`";
  });
}

// ---- this process's templates

// A template known to exist on its server, with what copying it needs.
struct ReadyTemplate {
  std::string name;
  MysqlCopyPlan mysql_plan;  // MariaDB only
};

struct ReadyTemplates {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const ReadyTemplate>> by_dir;  // "<engine>:<dir>"
};

ReadyTemplates& Ready() {
  static auto* const ready = new ReadyTemplates;  // never destroyed, like the admin sessions
  return *ready;
}

std::string ReadyKey(Engine e, const fs::path& dir) { return std::string(EngineName(e)) + ":" + dir.string(); }

// Finds the template of `dir`, building it when the server has none; held
// for the process (a second build by this process would only find it).
Result<std::shared_ptr<const ReadyTemplate>> Prepare(Engine e, const fs::path& dir) {
  ReadyTemplates& ready = Ready();
  std::lock_guard lock(ready.mu);
  const std::string key = ReadyKey(e, dir);
  if (auto it = ready.by_dir.find(key); it != ready.by_dir.end()) return it->second;

  if (dir.filename() != EngineName(e)) {
    return Fail(gofmt::Sprintf("%s: a migration directory of %s is named after it", dir.string(), EngineName(e)));
  }
  auto digest = MigrationDigest(dir);
  if (!digest) return std::unexpected(digest.error());
  auto files = db::ListUpMigrations(dir);
  if (!files) return std::unexpected(files.error());
  if (files->empty()) return Fail(gofmt::Sprintf("%s: no migrations", dir.string()));
  auto t = std::make_shared<ReadyTemplate>();
  t->name = TemplateName(*digest);
  try {
    if (e == Engine::kPostgres) {
      // The key of the builders' lock: the digest's first 60 bits.
      EnsurePostgresTemplate(dir, t->name, std::stoll(digest->substr(0, 15), nullptr, 16));
    } else {
      EnsureMysqlTemplate(dir, t->name, files->back().version);
      t->mysql_plan = ReadMysqlCopyPlan(t->name);
    }
  } catch (const std::exception& ex) {
    return Fail(gofmt::Sprintf("%s: %s", EngineName(e), ex.what()));
  }
  ready.by_dir.emplace(key, t);
  return std::shared_ptr<const ReadyTemplate>(t);
}

}  // namespace

Result<std::string> MigrationDigest(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back(it->path());
  }
  if (ec) return Fail(gofmt::Sprintf("read %s: %s", dir.string(), ec.message()));
  std::sort(files.begin(), files.end());
  uint64_t h = 14695981039346656037ull;
  Fnv1a(h, kTemplateFormat);
  for (const fs::path& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) return Fail(gofmt::Sprintf("open %s: cannot read the file", f.string()));
    std::ostringstream content;
    content << in.rdbuf();
    const std::string name = f.filename().string();
    const std::string bytes = content.str();
    // Lengths first, so that no two different sets of files give one stream.
    Fnv1a(h, gofmt::Sprintf("%d:%s%d:", name.size(), name, bytes.size()));
    Fnv1a(h, bytes);
  }
  return gofmt::Sprintf("%016x", h);
}

std::string TemplateName(const std::string& digest) { return "tpl_" + digest; }

Result<void> CreateFromTemplate(Engine e, const fs::path& dir, const std::string& name) {
  auto t = Prepare(e, dir);
  if (!t) return std::unexpected(t.error());
  try {
    if (e == Engine::kPostgres) {
      CopyPostgresTemplate((*t)->name, name);
    } else {
      CopyMysqlTemplate((*t)->name, (*t)->mysql_plan, name);
    }
    return Ok();
  } catch (const std::exception& ex) {
    std::string text = gofmt::Sprintf("%s: copying template %s: %s", EngineName(e), (*t)->name, ex.what());
    // A copy that stopped half-way is not left behind.
    try {
      WithAdminSession(e, [&](soci::session& s) { s << DropDatabaseStatement(e, name); });
    } catch (...) {
    }
    return Fail(text);
  }
}

Result<void> DropTemplate(Engine e, const fs::path& dir) {
  auto digest = MigrationDigest(dir);
  if (!digest) return std::unexpected(digest.error());
  const std::string tpl = TemplateName(*digest);
  ReadyTemplates& ready = Ready();
  std::lock_guard lock(ready.mu);
  ready.by_dir.erase(ReadyKey(e, dir));
  try {
    WithAdminSession(e, [&](soci::session& s) { s << DropDatabaseStatement(e, tpl); });
  } catch (const std::exception& ex) {
    return Fail(gofmt::Sprintf("%s: %s", EngineName(e), ex.what()));
  }
  return Ok();
}

}  // namespace orvane::testsupport
