#include "test/support/test_databases.h"

#include <soci/soci.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "pkg/base/gofmt.h"
#include "test/support/admin_session.h"
#include "test/support/migration_template.h"

namespace orvane::testsupport {
namespace {

int EnvPort(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::atoi(v);
}

Result<void> Admin(Engine e, const std::string& sql) {
  try {
    WithAdminSession(e, [&](soci::session& s) { s << sql; });
    return Ok();
  } catch (const std::exception& ex) {
    return Fail(gofmt::Sprintf("%s: %s", EngineName(e), ex.what()));
  }
}

std::string UniqueName() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  return gofmt::Sprintf("t_%d_%d_%x", static_cast<int>(getpid()), counter.fetch_add(1), rd() & 0xffffff);
}

}  // namespace

std::string_view EngineName(Engine e) { return e == Engine::kMysql ? "mysql" : "postgres"; }

std::vector<Engine> AllEngines() { return {Engine::kMysql, Engine::kPostgres}; }

ServerSettings Settings(Engine e) {
  ServerSettings s;
  s.port = e == Engine::kMysql ? EnvPort("ORVANE_TEST_MYSQL_PORT", 13306) : EnvPort("ORVANE_TEST_PG_PORT", 15432);
  return s;
}

std::string MysqlDsn(std::string_view db) {
  ServerSettings s = Settings(Engine::kMysql);
  return gofmt::Sprintf("%s:%s@tcp(%s:%d)/%s?parseTime=true&loc=Local&charset=utf8mb4", s.user, s.password, s.host,
                        s.port, db);
}

std::string PostgresUrl(std::string_view db) {
  ServerSettings s = Settings(Engine::kPostgres);
  return gofmt::Sprintf("postgres://%s:%s@%s:%d/%s?sslmode=disable", s.user, s.password, s.host, s.port, db);
}

std::string PostgresKeyValue(std::string_view db) {
  ServerSettings s = Settings(Engine::kPostgres);
  return gofmt::Sprintf("host=%s port=%d user=%s password=%s dbname=%s sslmode=disable", s.host, s.port, s.user,
                        s.password, db);
}

std::string Dsn(Engine e, std::string_view db) { return e == Engine::kMysql ? MysqlDsn(db) : PostgresUrl(db); }

std::string SourceDir() {
  const char* v = std::getenv("ORVANE_SOURCE_DIR");
  if (v != nullptr && *v != '\0') return v;
  return std::filesystem::current_path().string();
}

std::string BinDir() {
  const char* v = std::getenv("ORVANE_BIN_DIR");
  return v != nullptr ? v : "";
}

// The connection Execute and QueryText share; any number of test threads
// may call them, one statement at a time.
struct TestDatabase::SharedConnection {
  std::mutex mu;
  std::unique_ptr<soci::session> session;

  // Runs `use` on the open connection, opening it first when needed. A
  // failed statement drops the connection, so no state of a broken session
  // reaches the next statement.
  template <class F>
  void With(Engine e, std::string_view db, F&& use) {
    std::lock_guard lock(mu);
    if (!session) session = ConnectToDatabase(e, db);
    try {
      use(*session);
    } catch (...) {
      session.reset();
      throw;
    }
  }
};

TestDatabase::TestDatabase(Engine e, std::string name)
    : engine_(e), name_(std::move(name)), connection_(std::make_unique<SharedConnection>()) {}

Result<TestDatabase> TestDatabase::Create(Engine e) {
  std::string name = UniqueName();
  if (auto r = Admin(e, EmptyDatabaseStatement(e, name)); !r) return std::unexpected(r.error());
  return TestDatabase(e, std::move(name));
}

Result<TestDatabase> TestDatabase::CreateMigrated(Engine e) {
  return CreateMigrated(e, std::filesystem::path(SourceDir()) / "sql" / std::string(EngineName(e)));
}

Result<TestDatabase> TestDatabase::CreateMigrated(Engine e, const std::filesystem::path& migrations) {
  std::string name = UniqueName();
  if (auto r = CreateFromTemplate(e, migrations, name); !r) return std::unexpected(r.error());
  return TestDatabase(e, std::move(name));
}

TestDatabase::TestDatabase(TestDatabase&& o) noexcept
    : engine_(o.engine_), name_(std::move(o.name_)), connection_(std::move(o.connection_)) {
  o.name_.clear();
}

TestDatabase::~TestDatabase() {
  if (name_.empty()) return;
  connection_.reset();
  (void)Admin(engine_, DropDatabaseStatement(engine_, name_));
}

config::DBConfig TestDatabase::Config() const {
  config::DBConfig c;
  c.driver = std::string(EngineName(engine_));
  c.dsn = dsn();
  return c;
}

config::DBConfig TestDatabase::MigratingConfig() const {
  config::DBConfig c = Config();
  c.migrate = true;
  c.sqlPath = (std::filesystem::path(SourceDir()) / "sql").string();
  return c;
}

Result<void> TestDatabase::Execute(const std::string& sql) const {
  try {
    connection_->With(engine_, name_, [&](soci::session& s) { s << sql; });
    return Ok();
  } catch (const std::exception& ex) {
    return Fail(ex.what());
  }
}

Result<std::string> TestDatabase::QueryText(const std::string& sql) const {
  try {
    std::string out;
    bool found = false;
    connection_->With(engine_, name_, [&](soci::session& s) {
      soci::indicator ind = soci::i_ok;
      s << sql, soci::into(out, ind);
      found = s.got_data() && ind != soci::i_null;
    });
    if (!found) return std::string();
    return out;
  } catch (const std::exception& ex) {
    return Fail(ex.what());
  }
}

Result<int> TestDatabase::EndOtherConnections() const {
  const bool pg = engine_ == Engine::kPostgres;
  const std::string others =
      pg ? "FROM pg_stat_activity WHERE datname = '" + name_ + "' AND pid <> pg_backend_pid()"
         : "FROM information_schema.PROCESSLIST WHERE DB = '" + name_ + "' AND ID <> CONNECTION_ID()";
  auto ids = QueryText(pg ? "SELECT string_agg(CAST(pid AS TEXT), ',') " + others : "SELECT GROUP_CONCAT(ID) " + others);
  if (!ids) return std::unexpected(ids.error());
  int ended = 0;
  std::string_view rest = *ids;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string id(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // One that ended meanwhile is no failure.
    if (pg) {
      auto done = QueryText("SELECT CAST(pg_terminate_backend(" + id + ") AS TEXT)");
      if (done && (*done == "true" || *done == "t")) ++ended;
    } else if (Execute("KILL " + id)) {
      ++ended;
    }
  }
  if (ids->empty()) return ended;
  // The ended ones gone from the server's list, as after a restart. Those
  // the clients open again meanwhile are new connections and stay.
  const std::string ended_ones = "SELECT CAST(COUNT(*) AS " + std::string(pg ? "TEXT" : "CHAR") + ") " + others +
                                 " AND " + (pg ? "pid" : "ID") + " IN (" + *ids + ")";
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < limit) {
    auto left = QueryText(ended_ones);
    if (!left) return std::unexpected(left.error());
    if (*left == "0") return ended;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return Fail("the connections of " + name_ + " did not end");
}

}  // namespace orvane::testsupport
