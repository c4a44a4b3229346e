#include <filesystem>

#include "internal/infra/db/db.h"
#include "internal/infra/db/dsn.h"
#include "internal/infra/db/migrate.h"
#include "internal/infra/log/log.h"
#include "pkg/base/gofmt.h"

namespace orvane::db {

Result<DBPtr> New(const config::DBConfig& conf, bool enable_trace) {
  Dialect dialect;
  std::string connect;
  if (conf.driver == "mysql") {
    dialect = Dialect::kMysql;
    auto parsed = ParseMysqlDSN(conf.dsn);
    if (!parsed) return Fail(gofmt::Sprintf("open mysql database: %v", parsed.error()), parsed.error());
    auto cs = MysqlConnectString(*parsed);
    if (!cs) return Fail(gofmt::Sprintf("open mysql database: %v", cs.error()), cs.error());
    connect = std::move(*cs);
  } else if (conf.driver == "postgres" || conf.driver == "kingbase" || conf.driver == "opengauss") {
    dialect = Dialect::kPostgres;
    auto cs = PostgresConnectString(conf.dsn);
    if (!cs) return Fail(gofmt::Sprintf("open %s database: %v", conf.driver, cs.error()), cs.error());
    connect = std::move(*cs);
  } else {
    // "dm" has no client library here: refused like any unknown driver.
    return Fail(gofmt::Sprintf("not support storage driver: %s", conf.driver));
  }

  std::string name = GetDBName(conf.driver, conf.dsn);
  // Nothing connects yet: a wrong address or password shows at the first
  // statement (or the migration).
  DBPtr db = DB::Open(dialect, std::move(connect), name, PoolOptionsFrom(conf));
  if (enable_trace) log::Infof("trace enabled, dbname: %s", name);
  if (conf.migrate) {
    if (auto r = ShouldMigrate(*db, conf.sqlPath); !r) {
      db->Close();
      return std::unexpected(r.error());
    }
  }
  // The migration runner's own statements are not traced; everything the
  // handle runs from here on is.
  if (enable_trace) db->SetStatementTracing(true);
  return db;
}

}  // namespace orvane::db
