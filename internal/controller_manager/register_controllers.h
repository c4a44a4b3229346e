// The reconcilers of the controller manager, registered in a fixed order.
#pragma once

#include "internal/controller_manager/repositories.h"
#include "internal/infra/config/config.h"
#include "pkg/controller/manager.h"

namespace orvane::controller_manager {

// Registers the reconcilers on `mgr`, in this order (each given the
// manager's client, and where noted its scheme):
//   1 QProductProxy     (client, scheme, configuration): a failure is logged
//                       and returned; nothing further is registered
//   2 FoldersAuthz      (client, scheme, FolderAuthz, FolderDB)
//   3 Workspace         (client, FolderDB, FolderAuthz)
//   4 OrvaneRoles       (client, Role)
//   5 MembersRoles      (client, MembersRoles)
//   6 FolderTree        (client, FolderDB)
//   7 QProductResource  (connection settings, client, WorkspaceResource): a
//                       task of the manager rather than a controller
// Rows 2 to 7 log a failure ("unable to create controller", or "unable to
// init controller" when the product-resource reconciler cannot be built)
// and go on.
Result<void> registerControllers(controller::Manager& mgr, repositories& repos, const config::Config& conf);

}  // namespace orvane::controller_manager
