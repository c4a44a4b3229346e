// Data source names as deployments write them, and their translation into
// the connection strings of the client libraries.
//
// MySQL:      user:pass@tcp(host:port)/dbname?parseTime=true&loc=Local&charset=utf8mb4
//             (also unix(/path/to/socket), or no network part: 127.0.0.1:3306)
// PostgreSQL: postgres://user:pass@host:port/dbname?sslmode=disable   (URL form)
//             host=... port=... user=... password=... dbname=...     (key-value form)
//
// A DSN may hold a password: no error text here ever repeats any part of it.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace orvane::db {

struct MysqlDSN {
  std::string user;
  std::string password;
  std::string net = "tcp";  // "tcp" or "unix"
  std::string addr;         // host:port, or the socket path
  std::string dbname;
  std::map<std::string, std::string> params;  // query parameters, unescaped

  std::string Host() const;
  int Port() const;  // 3306 when the address has no port
};

// Parses the MySQL DSN form.
Result<MysqlDSN> ParseMysqlDSN(std::string_view dsn);
// The connection string of the SOCI MySQL backend for a parsed DSN.
Result<std::string> MysqlConnectString(const MysqlDSN& dsn);

// Checks a PostgreSQL DSN (either form) and returns it as the connection
// string of the PostgreSQL client library, which reads both forms itself.
Result<std::string> PostgresConnectString(std::string_view dsn);

// The database name, for logs and trace attributes: for "mysql" the DSN's
// database; for the other drivers the path of a URL-form DSN without its
// leading "/", and empty for the key-value form. A DSN that does not parse
// logs "Error parsing ... DSN" (never the DSN) and gives the empty name.
std::string GetDBName(std::string_view driver, std::string_view dsn);

}  // namespace orvane::db
