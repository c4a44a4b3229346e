#include "internal/controller_manager/register_controllers.h"

#include "internal/controller_manager/setup_log.h"

namespace orvane::controller_manager {

Result<void> registerControllers(controller::Manager& mgr, repositories& repos, const config::Config& conf) {
  (void)mgr;
  (void)repos;
  (void)conf;
  // 1. QProductProxy (portal subsystem): on failure
  //      setupLog::Error(err, "unable to create controller", "controller", "QProductProxy"); return err;
  // 2. FoldersAuthz, 3. Workspace, 4. OrvaneRoles, 5. MembersRoles,
  // 6. FolderTree (authorization subsystem): on failure log
  //      "unable to create controller" with "controller" = the row's name, and go on.
  // 7. QProductResource: NewQProductResourceReconciler(mgr.GetConfig(), client,
  //      repos.WorkspaceResource); a build failure logs "unable to init controller"
  //      ("controller" = "qproductResource"), an Add failure "unable to create
  //      controller" ("controller" = "QProductResource"); both go on.
  return Ok();
}

}  // namespace orvane::controller_manager
