// The controller manager's store handles: one database handle shared by the
// repositories its reconcilers use.
#pragma once

#include <memory>

#include "internal/infra/config/config.h"
#include "internal/infra/db/db.h"
#include "pkg/base/result.h"

namespace orvane::controller_manager {

struct repositories {
  db::DBPtr Database;
  // The stores over Database, in this order, join here as the authorization
  // reconcilers arrive: FolderAuthz (FolderAuthzDBRepository), Role
  // (RoleDBRepository), FolderDB (FolderDBRepository), MembersRoles
  // (MembersRolesDBRepository), WorkspaceResource (WorkspaceResourceDBRepository).

  // Closes the connection pool behind Database.
  Result<void> close();
};

// Opens the database of `conf` (database tracing when `enable_trace`) and
// builds the stores over it. On failure logs "init database failed" and
// returns the error.
Result<std::shared_ptr<repositories>> newRepositories(const config::DBConfig& conf, bool enable_trace);

}  // namespace orvane::controller_manager
