// The reads the audit builders make to name a resource before the call
// runs: a user or group by id from the identity server, a folder, workspace
// or resource binding from the database. Each is a function, so that the
// table can be exercised without the services; a missing one counts as a
// failed look-up.
#pragma once

#include <functional>
#include <string>

#include "internal/domain/folder.h"
#include "internal/domain/user.h"
#include "internal/domain/workspace_resource.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::audit {

struct AuditLookups {
  std::function<Result<domain::User>(const Context&, const std::string& userId)> GetUser;
  std::function<Result<domain::Group>(const Context&, const std::string& groupId)> GetGroup;
  // The node with the lowest id that matches the filter's non-zero fields.
  std::function<Result<domain::Folder>(const Context&, const domain::Folder& filter)> GetFolder;
  // The first binding that matches the example's non-empty fields.
  std::function<Result<domain::WorkspaceResource>(const Context&, const domain::WorkspaceResource& example)>
      GetWorkspaceResource;
};

// The API server binds them to its services (internal/apiserver/audit_lookups_of.h).

}  // namespace orvane::audit
