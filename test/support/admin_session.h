// The connections of the test-database helpers (test_databases.cpp and
// migration_template.cpp): one to a named database, and this process's
// shared connection to each server's administrative database, on which the
// helpers create, copy and drop the tests' databases.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "test/support/test_databases.h"

namespace soci {
class session;
}  // namespace soci

namespace orvane::testsupport {

// A new connection to database `db` of engine e's server as the test user.
// Throws what the client library throws.
std::unique_ptr<soci::session> ConnectToDatabase(Engine e, std::string_view db);

// Runs `use` on this process's connection to e's administrative database,
// opened at the first call and kept: on PostgreSQL each new connection costs
// the server a process, and every case creates and drops a database. One
// caller at a time; a call that throws drops the connection (so no state of
// a broken session reaches the next caller) and passes the exception on.
void WithAdminSession(Engine e, const std::function<void(soci::session&)>& use);

// CREATE DATABASE of an empty database as the tests have them (on MariaDB
// utf8mb4 with its general collation, as deployments create theirs).
//
// PostgreSQL 15 copies the template of a new database one of two ways:
// WAL_LOG (its default) reads and logs every block; FILE_COPY copies the
// files and has the server checkpoint before and after. For the tests' small
// databases on a server without fsync, FILE_COPY costs the server about a
// quarter of the CPU (and dropping the copy half), so every test database
// (empty ones and template copies) is made that way.
std::string EmptyDatabaseStatement(Engine e, const std::string& name);
// DROP DATABASE IF EXISTS; on PostgreSQL ending the database's sessions first.
std::string DropDatabaseStatement(Engine e, const std::string& name);

}  // namespace orvane::testsupport
