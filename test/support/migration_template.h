// Migrated databases for tests without migrating each one: the migrations of
// a directory are applied once per server to a template, and each test's
// database is a copy of it.
//
// The template's name carries a digest of the directory's files (names and
// contents), so a changed, added or removed migration makes a new template and
// never meets a stale one. Test processes running side by side build it once
// between them: the first takes a server-side lock, builds, and marks the
// template complete; the others wait on the lock and then find it.
// - PostgreSQL: the template is migrated under a working name and renamed
//   when done; connections to it are then refused (a database being copied
//   must have no sessions). A copy is CREATE DATABASE .. TEMPLATE.
// - MariaDB, which has no template databases: the template schema is complete
//   when its version table records the last migration as clean. A copy
//   replays the template's table definitions (SHOW CREATE TABLE, keys and
//   AUTO_INCREMENT counters included), copies the rows of the tables that
//   have any, and then makes the template's triggers again (after the rows,
//   so they do not fire on the copied ones). Views, routines and events are
//   not copied: a template holding one is refused.
#pragma once

#include <filesystem>
#include <string>

#include "pkg/base/result.h"
#include "test/support/test_databases.h"

namespace orvane::testsupport {

// Hex digest of the regular files of a migration directory, their names and
// contents; fails when the directory cannot be read.
Result<std::string> MigrationDigest(const std::filesystem::path& dir);

// The template's database name for a digest.
std::string TemplateName(const std::string& digest);

// Creates database `name` on engine e's server as a copy of the template of
// `dir` (a directory of migrations of that engine, named after it as in
// <repo>/sql/<engine>), building the template first when the server has none.
Result<void> CreateFromTemplate(Engine e, const std::filesystem::path& dir, const std::string& name);

// Drops the template of `dir` from e's server (tests of the templates
// themselves, which build their own).
Result<void> DropTemplate(Engine e, const std::filesystem::path& dir);

}  // namespace orvane::testsupport
