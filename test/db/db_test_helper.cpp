// A separate process for the database tests: they need real processes, not
// threads, competing for the migration lock and the start-up lock.
//
//   db_test_helper migrate            (ORVANE_TEST_DRIVER, ORVANE_TEST_DSN, ORVANE_TEST_SQL_PATH)
//   db_test_helper lock LOG HOLD_MS [fail]
//   db_test_helper copy-template DIR  (ORVANE_TEST_DRIVER)
//
// `lock` runs the start-up lock's Transaction; inside it, it appends
// "start <pid> <unix ms>" to LOG, waits HOLD_MS, appends "end <pid> <unix ms>",
// and (with "fail") then fails. `copy-template` makes a test database from
// the template of the migration directory DIR (building the template when
// the server has none), writes "copied at version V" to standard error, and
// drops the database. The DSN comes from the environment so it does
// not show in process listings.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "internal/infra/db/db.h"
#include "internal/repository/distributed_lock_db.h"
#include "internal/service/distributed_lock.h"
#include "test/support/test_databases.h"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Append(const std::string& path, const std::string& what) {
  std::ofstream out(path, std::ios::app);
  out << what << ' ' << getpid() << ' ' << NowMs() << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvane;
  if (argc < 2) return 2;
  config::DBConfig conf;
  conf.driver = Env("ORVANE_TEST_DRIVER");
  conf.dsn = Env("ORVANE_TEST_DSN");
  std::string cmd = argv[1];
  if (cmd == "migrate") {
    conf.migrate = true;
    conf.sqlPath = Env("ORVANE_TEST_SQL_PATH");
    auto db = db::New(conf, false);
    if (!db) {
      std::fprintf(stderr, "%s\n", db.error().text().c_str());
      return 1;
    }
    return 0;
  }
  if (cmd == "copy-template" && argc >= 3) {
    auto engine = conf.driver == "mysql" ? testsupport::Engine::kMysql : testsupport::Engine::kPostgres;
    auto tdb = testsupport::TestDatabase::CreateMigrated(engine, argv[2]);
    if (!tdb) {
      std::fprintf(stderr, "%s\n", tdb.error().text().c_str());
      return 1;
    }
    auto version = tdb->QueryText("SELECT version FROM schema_migrations");
    if (!version) {
      std::fprintf(stderr, "%s\n", version.error().text().c_str());
      return 1;
    }
    std::fprintf(stderr, "copied at version %s\n", version->c_str());
    return 0;
  }
  if (cmd == "lock" && argc >= 4) {
    std::string log_path = argv[2];
    int hold_ms = std::atoi(argv[3]);
    bool fail = argc >= 5 && std::string(argv[4]) == "fail";
    auto db = db::New(conf, false);
    if (!db) {
      std::fprintf(stderr, "%s\n", db.error().text().c_str());
      return 1;
    }
    auto repo = std::make_shared<repository::DistributedLockDBRepository>(*db);
    service::DistributedLockService svc(repo);
    auto r = svc.Transaction(Context::Background(), [&]() -> Result<void> {
      Append(log_path, "start");
      std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
      Append(log_path, "end");
      if (fail) return Fail("set-up failed");
      return Ok();
    });
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().text().c_str());
      return fail && r.error().text() == "set-up failed" ? 3 : 1;
    }
    return 0;
  }
  return 2;
}
