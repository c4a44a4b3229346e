#include "test/support/admin_session.h"

#include <soci/mysql/soci-mysql.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>

#include <mutex>

#include "pkg/base/gofmt.h"

namespace orvane::testsupport {
namespace {

std::string ClientConnectString(Engine e, std::string_view db) {
  ServerSettings s = Settings(e);
  if (e == Engine::kMysql) {
    // Without a connect time-out the MariaDB client gives up on a loopback
    // connect that the kernel has not finished at once (error 115) instead of
    // waiting for it, which happens on a loaded machine.
    return gofmt::Sprintf("host=%s port=%d user=%s password=%s db=%s charset=utf8mb4 connect_timeout=10", s.host,
                          s.port, s.user, s.password, db);
  }
  return gofmt::Sprintf("host=%s port=%d user=%s password=%s dbname=%s sslmode=disable connect_timeout=10", s.host,
                        s.port, s.user, s.password, db);
}

struct AdminConnection {
  std::mutex mu;
  std::unique_ptr<soci::session> session;
};

AdminConnection& AdminConnectionOf(Engine e) {
  // Never destroyed: a test database may be dropped from a destructor that
  // runs while the process exits; the kernel closes the sockets.
  static auto* const mysql = new AdminConnection;
  static auto* const postgres = new AdminConnection;
  return e == Engine::kMysql ? *mysql : *postgres;
}

}  // namespace

std::unique_ptr<soci::session> ConnectToDatabase(Engine e, std::string_view db) {
  if (e == Engine::kMysql) return std::make_unique<soci::session>(soci::mysql, ClientConnectString(e, db));
  return std::make_unique<soci::session>(soci::postgresql, ClientConnectString(e, db));
}

void WithAdminSession(Engine e, const std::function<void(soci::session&)>& use) {
  AdminConnection& admin = AdminConnectionOf(e);
  std::lock_guard lock(admin.mu);
  if (!admin.session) admin.session = ConnectToDatabase(e, Settings(e).admin_db);
  try {
    use(*admin.session);
  } catch (...) {
    admin.session.reset();
    throw;
  }
}

std::string EmptyDatabaseStatement(Engine e, const std::string& name) {
  return e == Engine::kMysql
             ? gofmt::Sprintf("CREATE DATABASE `%s` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci", name)
             : gofmt::Sprintf("CREATE DATABASE %s STRATEGY FILE_COPY", name);
}

std::string DropDatabaseStatement(Engine e, const std::string& name) {
  return e == Engine::kMysql ? gofmt::Sprintf("DROP DATABASE IF EXISTS `%s`", name)
                             : gofmt::Sprintf("DROP DATABASE IF EXISTS %s WITH (FORCE)", name);
}

}  // namespace orvane::testsupport
