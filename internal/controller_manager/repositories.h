// The controller manager's store handles: one database handle shared by the
// repositories its reconcilers use.
#pragma once

#include <memory>

#include "internal/domain/folder_authz_repository.h"
#include "internal/domain/folder_repository.h"
#include "internal/domain/role_repository.h"
#include "internal/domain/workspace_resource_repository.h"
#include "internal/infra/config/config.h"
#include "internal/infra/db/db.h"
#include "pkg/base/result.h"

namespace orvane::controller_manager {

struct repositories {
  db::DBPtr Database;
  // The stores over Database.
  std::shared_ptr<domain::IFolderAuthzRepository> FolderAuthz;              // FolderAuthzDBRepository
  std::shared_ptr<domain::IRoleRepository> Role;                            // RoleDBRepository
  std::shared_ptr<domain::IFolderRepository> FolderDB;                      // FolderDBRepository
  std::shared_ptr<domain::IMembersRolesRepository> MembersRoles;            // MembersRolesDBRepository
  std::shared_ptr<domain::IWorkspaceResourceRepository> WorkspaceResource;  // WorkspaceResourceDBRepository

  // Closes the connection pool behind Database.
  Result<void> close();
};

// Builds the stores over an open database handle.
std::shared_ptr<repositories> newRepositoriesOver(db::DBPtr database);

// Opens the database of `conf` (database tracing when `enable_trace`) and
// builds the stores over it. On failure logs "init database failed" and
// returns the error.
Result<std::shared_ptr<repositories>> newRepositories(const config::DBConfig& conf, bool enable_trace);

}  // namespace orvane::controller_manager
