/*
 * Brings a database schema up to date from a directory of numbered SQL files. ShouldMigrate checks
 * the directory first, then MigrateUp opens one session, takes the lock, reads the recorded
 * version and runs the newer files between two SetVersion calls. The lock, the version row and the
 * file's statements all go through that session, which must outlive the lock because MigrationLock
 * keeps a pointer to it. Failures travel up as Result values, and the lock is released by its
 * destructor on every return.
 */
#include "internal/infra/db/migrate.h"

#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "internal/infra/db/sql_split.h"
#include "internal/infra/log/log.h"
#include "pkg/base/gofmt.h"

namespace orvane::db {
namespace {

namespace fs = std::filesystem;

// The lock key of a database, in the form other migrators of these
// databases compute it: CRC-32 of the name(s) times a fixed salt.
uint32_t AdvisoryLockId(const std::string& name) {
  // The product wraps modulo 2^32, so the key stays an unsigned 32-bit number: a checksum of 3
  // gives 4459092465 - 4294967296 = 164125169. A change to the salt or the width would yield
  // another key, and migrators using the old one would no longer be kept out.
  constexpr uint32_t kSalt = 1486364155u;
  uint32_t sum = static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(name.data()), name.size()));
  return sum * kSalt;
}

// Holds the migration lock of the session's database until destroyed.
class MigrationLock {
 public:
  static Result<MigrationLock> Acquire(Session& s) {
    // held_ stays false until the server grants the lock, so a return on failure destroys this
    // object without releasing anything.
    MigrationLock lock(s);
    if (s.dialect() == Dialect::kMysql) {
      std::string db;
      soci::indicator db_ind = soci::i_ok;
      int got = 0;
      // GET_LOCK answers 1 when granted, 0 on timeout and NULL on an error. The indicator lets the
      // NULL be read without an exception, and both refusals end as "can't acquire lock".
      soci::indicator got_ind = soci::i_ok;
      auto r = s.Run([&](soci::session& sql) {
        sql << "SELECT DATABASE()", soci::into(db, db_ind);
        lock.key_ = std::to_string(AdvisoryLockId(db));
        // Wait up to 10 seconds for another migrator to finish.
        sql << "SELECT GET_LOCK(:k, 10)", soci::use(lock.key_), soci::into(got, got_ind);
      });
      if (!r) return Fail(gofmt::Sprintf("try lock failed: %v", r.error()), r.error());
      if (got_ind != soci::i_ok || got != 1) return Fail("can't acquire lock");
    } else {
      std::string db, schema;
      auto r = s.Run([&](soci::session& sql) {
        sql << "SELECT CURRENT_DATABASE(), CURRENT_SCHEMA()", soci::into(db), soci::into(schema);
        // The zero byte keeps the two names apart: schema "ab" with database "c" would otherwise
        // hash like "a" with "bc". It is built with a length because a plain "\0" literal would be
        // taken as an empty string.
        lock.key_ = std::to_string(AdvisoryLockId(schema + std::string(1, '\0') + db));
        // Keys reach 4294967295, beyond a signed 32-bit integer, so the value is bound as a 64-bit
        // one.
        long long id = std::stoll(lock.key_);
        // This lock belongs to the connection, not to a transaction, so it survives the commits
        // made while migrating. The call sets no time limit of its own, unlike the MySQL branch.
        sql << "SELECT pg_advisory_lock(:k)", soci::use(id);
      });
      if (!r) return Fail(gofmt::Sprintf("try lock failed: %v", r.error()), r.error());
    }
    lock.held_ = true;
    return lock;
  }

  // Clearing held_ in the source leaves one owner; without it the temporary in Acquire would
  // release the lock as soon as it was returned.
  MigrationLock(MigrationLock&& o) noexcept : s_(o.s_), key_(std::move(o.key_)), held_(o.held_) { o.held_ = false; }
  ~MigrationLock() {
    if (!held_) return;
    auto r = s_->Run([&](soci::session& sql) {
      if (s_->dialect() == Dialect::kMysql) {
        int released = 0;
        soci::indicator ind;
        sql << "SELECT RELEASE_LOCK(:k)", soci::use(key_), soci::into(released, ind);
      } else {
        long long id = std::stoll(key_);
        sql << "SELECT pg_advisory_unlock(:k)", soci::use(id);
      }
    });
    // A destructor has no way to return an error, so a failed release is only logged.
    if (!r) log::Warnf("release migration lock failed: %v", r.error());
  }

 private:
  explicit MigrationLock(Session& s) : s_(&s) {}
  Session* s_;
  std::string key_;
  bool held_ = false;
};

Result<void> EnsureVersionTable(Session& s) {
  return s.Exec(s.dialect() == Dialect::kMysql
                    ? "CREATE TABLE IF NOT EXISTS `schema_migrations` (version bigint not null primary key, dirty boolean not null)"
                    : "CREATE TABLE IF NOT EXISTS schema_migrations (version bigint not null primary key, dirty boolean not null)");
}

Result<MigrationVersion> ReadVersion(Session& s) {
  MigrationVersion v;
  long long version = 0;
  int dirty = 0;
  bool found = false;
  auto r = s.Run([&](soci::session& sql) {
    // The CASE gives both servers' boolean column the same integer form, 0 or 1.
    sql << "SELECT version, CASE WHEN dirty THEN 1 ELSE 0 END FROM schema_migrations LIMIT 1", soci::into(version),
        soci::into(dirty);
    // An empty table yields no row, and version then stays unset, which differs from a recorded
    // version 0.
    found = sql.got_data();
  });
  if (!r) return std::unexpected(r.error());
  if (found) {
    v.version = static_cast<uint64_t>(version);
    v.dirty = dirty != 0;
  }
  return v;
}

Result<void> SetVersion(Session& s, uint64_t version, bool dirty) {
  long long v = static_cast<long long>(version);
  int d = dirty ? 1 : 0;
  // Delete and insert share a transaction, so a failed insert rolls back to the previous row
  // instead of leaving the table empty.
  if (auto r = s.Begin(); !r) return r;
  auto r = s.Run([&](soci::session& sql) {
    sql << "DELETE FROM schema_migrations";
    sql << "INSERT INTO schema_migrations (version, dirty) VALUES (:v, :d)", soci::use(v), soci::use(d);
  });
  if (!r) {
    (void)s.Rollback();
    return Fail(gofmt::Sprintf("set version %d failed: %v", version, r.error()), r.error());
  }
  return s.Commit();
}

Result<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(gofmt::Sprintf("open %s: cannot read the file", path.string()));
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

Result<void> ApplyFile(Session& s, const MigrationFile& file) {
  // The file is read and split before a transaction opens. MigrateUp has already marked the
  // version dirty, so an unreadable file leaves that mark too.
  auto content = ReadFile(file.path);
  if (!content) return std::unexpected(content.error());
  auto statements = SplitStatements(*content, s.dialect());
  // PostgreSQL runs a file's statements as one transaction, so a failing file
  // leaves none of its changes behind (MySQL commits DDL on its own).
  bool tx = s.dialect() == Dialect::kPostgres;
  if (tx) {
    if (auto r = s.Begin(); !r) return r;
  }
  for (const SqlStatement& st : statements) {
    auto r = s.Run([&](soci::session& sql) { sql << st.text; });
    if (!r) {
      if (tx) (void)s.Rollback();
      return Fail(gofmt::Sprintf("migration failed in line %d of %s: %v", st.line, file.path.filename().string(),
                                 r.error()),
                  r.error());
    }
  }
  if (tx) return s.Commit();
  return Ok();
}

}  // namespace

Result<std::vector<MigrationFile>> ListUpMigrations(const fs::path& dir) {
  // The title group is greedy, so the last direction in a name counts: "1_a.up.down.sql" is a down
  // file titled "a.up".
  static const std::regex kPattern(R"(^([0-9]+)_(.*)\.(down|up)\.(.*)$)");
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Fail(gofmt::Sprintf("open %s: %s", dir.string(), ec.message()));
  // Directory order is unspecified; the map sorts by number, so 2 comes before 10, and exposes
  // duplicates such as 1 and 01.
  std::map<uint64_t, MigrationFile> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(gofmt::Sprintf("read %s: %s", dir.string(), ec.message()));
    if (!it->is_regular_file(ec)) continue;
    std::string name = it->path().filename().string();
    std::smatch m;
    if (!std::regex_match(name, m, kPattern) || m[3] != "up") continue;
    uint64_t version = 0;
    try {
      // The group holds digits only, so this throws just for a number above 64 bits.
      version = std::stoull(m[1].str());
    } catch (...) {
      return Fail(gofmt::Sprintf("migration file %s: version out of range", name));
    }
    MigrationFile f{version, m[2].str(), it->path()};
    auto [pos, inserted] = files.emplace(version, f);
    if (!inserted) {
      return Fail(gofmt::Sprintf("duplicate migration file: %s", name));
    }
  }
  std::vector<MigrationFile> out;
  for (auto& [v, f] : files) out.push_back(std::move(f));
  return out;
}

Result<MigrationVersion> ReadMigrationVersion(DB& db, const Context& ctx) {
  auto s = db.Session(ctx);
  if (!s) return std::unexpected(s.error());
  // Creating the table first lets the read succeed on a new database. No migration lock is taken
  // here.
  if (auto r = EnsureVersionTable(*s); !r) return std::unexpected(r.error());
  return ReadVersion(*s);
}

Result<MigrateOutcome> MigrateUp(DB& db, const fs::path& dir, const Context& ctx) {
  auto files = ListUpMigrations(dir);
  if (!files) return std::unexpected(files.error());
  // One connection throughout: the named lock belongs to it.
  auto s = db.Session(ctx);
  if (!s) return std::unexpected(s.error());
  // The version is read only after the lock is held, so a migrator that waited sees what the
  // previous one recorded and does not run those files again.
  auto lock = MigrationLock::Acquire(*s);
  if (!lock) return std::unexpected(lock.error());
  if (auto r = EnsureVersionTable(*s); !r) return std::unexpected(r.error());
  auto current = ReadVersion(*s);
  if (!current) return std::unexpected(current.error());
  if (current->dirty) {
    return Fail(gofmt::Sprintf("Dirty database version %d. Fix and force version.", *current->version));
  }
  MigrateOutcome outcome = MigrateOutcome::kNoChange;
  for (const MigrationFile& f : *files) {
    // With 4 recorded and files 1, 2, 4 and 10, only 10 runs; with nothing recorded, all run.
    // Comparing with the starting version is enough because the list is sorted and has no
    // duplicates.
    if (current->version && f.version <= *current->version) continue;
    if (auto r = SetVersion(*s, f.version, true); !r) return std::unexpected(r.error());
    if (auto r = ApplyFile(*s, f); !r) return std::unexpected(r.error());
    if (auto r = SetVersion(*s, f.version, false); !r) return std::unexpected(r.error());
    outcome = MigrateOutcome::kApplied;
  }
  return outcome;
}

Result<void> ShouldMigrate(DB& db, const std::string& sql_path) {
  std::error_code ec;
  fs::path abs = fs::absolute(sql_path, ec);
  if (ec) return Fail(gofmt::Sprintf("%s: %s", sql_path, ec.message()));
  fs::path dir = abs / std::string(db.DialectName());
  std::string source = "file://" + dir.string();
  if (db.DialectName() != "mysql" && db.DialectName() != "postgres") {
    return Fail(gofmt::Sprintf("migration not support database: %s", db.DialectName()));
  }
  // The source must be readable before anything touches the database.
  if (auto files = ListUpMigrations(dir); !files) {
    return Fail(gofmt::Sprintf("migrate.NewWithDatabaseInstance:%v", files.error()), files.error());
  }
  log::Infof("migrate sql path: %s", source);
  Context ctx = Context::Background();
  auto outcome = MigrateUp(db, dir, ctx);
  if (!outcome) return Fail(gofmt::Sprintf("migrate failed: %v", outcome.error()), outcome.error());
  if (*outcome == MigrateOutcome::kNoChange) {
    log::Info("database has migrated to latest version, nothing changed");
    return Ok();
  }
  // This read only feeds the log: if it fails, the migration still counts as done and the error is
  // logged with version 0.
  auto v = ReadMigrationVersion(db, ctx);
  uint64_t version = v && v->version ? *v->version : 0;
  bool dirty = v ? v->dirty : false;
  if (v) {
    log::Infow("database migrated successfully", "version", version, "dirty", dirty, "err", nullptr);
  } else {
    log::Infow("database migrated successfully", "version", version, "dirty", dirty, "err", v.error());
  }
  return Ok();
}

}  // namespace orvane::db
