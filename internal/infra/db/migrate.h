// Schema migrations: numbered SQL files applied in order, the version kept in
// the one-row table schema_migrations (version, dirty), as deployments of
// this system already have it.
//
// Files are named VERSION_TITLE.up.sql / VERSION_TITLE.down.sql (the pattern
// ^([0-9]+)_(.*)\.(down|up)\.(.*)$); only "up" files are applied. Before a
// file runs the table says (version, dirty=true), after it (version, false):
// a file that fails leaves the database dirty, and a dirty database is refused
// until someone repairs it. Concurrent migrators of one database wait for each
// other on the database's own named lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/infra/db/db.h"
#include "pkg/base/result.h"

namespace orvane::db {

struct MigrationFile {
  uint64_t version = 0;
  std::string title;
  std::filesystem::path path;
};

// The "up" files of a directory in version order. Fails when the directory
// cannot be read or two files share a version.
Result<std::vector<MigrationFile>> ListUpMigrations(const std::filesystem::path& dir);

struct MigrationVersion {
  std::optional<uint64_t> version;  // none: nothing applied yet
  bool dirty = false;
};

// Outcome of Up.
enum class MigrateOutcome { kApplied, kNoChange };

// Applies every "up" file of `dir` newer than the recorded version, holding
// the database's migration lock throughout. Errors carry the file and the
// server's message.
Result<MigrateOutcome> MigrateUp(DB& db, const std::filesystem::path& dir, const Context& ctx);

// The recorded version (none when the table is missing or empty).
Result<MigrationVersion> ReadMigrationVersion(DB& db, const Context& ctx);

// The migration step of New: applies `sqlPath`/<dialect> and logs the
// outcome ("database has migrated to latest version, nothing changed", or
// "database migrated successfully" with the version). Failures come back as
// "migrate failed: ...".
Result<void> ShouldMigrate(DB& db, const std::string& sql_path);

}  // namespace orvane::db
