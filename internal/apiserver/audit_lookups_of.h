// The audit builders' look-ups bound to the API server's services: the
// audit table (internal/infra/audit) sees only the functions, not the
// services behind them.
#pragma once

#include <memory>

#include "internal/domain/folder_service.h"
#include "internal/domain/group_service.h"
#include "internal/domain/resource_service.h"
#include "internal/domain/user_service.h"
#include "internal/apiserver/audit_table/audit_lookups.h"

namespace orvane::apiserver {

// A null service leaves its look-up empty (a failed look-up).
audit::AuditLookups LookupsOf(std::shared_ptr<domain::IUserService> users,
                              std::shared_ptr<domain::IGroupService> groups,
                              std::shared_ptr<domain::IFolderService> folders,
                              std::shared_ptr<domain::IResourceService> resources);

}  // namespace orvane::apiserver
