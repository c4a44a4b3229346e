/*
 * Opens the database and builds the stores over a single shared handle, which is why closing it
 * ends the use of all of them at once.
 */
#include "internal/controller_manager/repositories.h"

#include "internal/controller_manager/setup_log.h"
#include "internal/repository/folder_authz_db.h"
#include "internal/repository/folder_db.h"
#include "internal/repository/members_roles_db.h"
#include "internal/repository/role_db.h"
#include "internal/repository/workspace_resource_db.h"

namespace orvane::controller_manager {

// A struct whose Database was never set closes without error.
Result<void> repositories::close() {
  if (Database) Database->Close();
  return Ok();
}

// Opens nothing itself, so tests can pass in a database they have already prepared.
std::shared_ptr<repositories> newRepositoriesOver(db::DBPtr database) {
  auto r = std::make_shared<repositories>();
  r->Database = database;
  r->FolderAuthz = std::make_shared<repository::FolderAuthzDBRepository>(database);
  r->Role = std::make_shared<repository::RoleDBRepository>(database);
  r->FolderDB = std::make_shared<repository::FolderDBRepository>(database);
  r->MembersRoles = std::make_shared<repository::MembersRolesDBRepository>(database);
  r->WorkspaceResource = std::make_shared<repository::WorkspaceResourceDBRepository>(database);
  return r;
}

Result<std::shared_ptr<repositories>> newRepositories(const config::DBConfig& conf, bool enable_trace) {
  auto handle = db::New(conf, enable_trace);
  if (!handle) {
    setupLog::Error(handle.error(), "init database failed");
    // Returns before any store is built, so a caller never receives stores without a database.
    return Fail(handle.error());
  }
  return newRepositoriesOver(*handle);
}

}  // namespace orvane::controller_manager
