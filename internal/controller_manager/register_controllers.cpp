/*
 * Builds the reconcilers, gives each the client and the stores it needs, and has it register
 * itself. Two of them are linked: the folder reconciler's toucher feeds the queue of the workspace
 * controller, so both must be set up before that link is made. The product-resource sync has no
 * request queue here and is added as a task instead. Failures after the proxy step show only in
 * the log.
 */
#include "internal/controller_manager/register_controllers.h"

#include "internal/controller_manager/folder_tree_controller.h"
#include "internal/controller_manager/folders_authz_controller.h"
#include "internal/controller_manager/members_roles_controller.h"
#include "internal/controller_manager/orvane_roles_controller.h"
#include "internal/controller_manager/product_proxy_controller.h"
#include "internal/controller_manager/qproduct_resource_controller.h"
#include "internal/controller_manager/setup_log.h"
#include "internal/controller_manager/workspace_controller.h"

namespace orvane::controller_manager {

// An Ok result means that the proxy controller was registered, not that the others were. The
// reconcilers keep a raw pointer to the manager's client, so `mgr` must outlive them.
Result<void> registerControllers(controller::Manager& mgr, repositories& repos, const config::Config& conf) {
  // 1. QProductProxy: a failure ends the start.
  auto proxies = std::make_shared<QProductProxyReconciler>();
  proxies->Client = &mgr.GetClient();
  proxies->Scheme = mgr.scheme();
  proxies->Mesh = MeshSettingsOf(conf);
  if (auto r = proxies->SetupWithManager(mgr); !r) {
    setupLog::Error(r.error(), "unable to create controller", "controller", "QProductProxy");
    return r;
  }

  // 2-6: the authorization mirrors. A failure is logged and the next one is
  // registered.
  auto client = &mgr.GetClient();
  // Kept in a variable beyond its own set-up, because its Toucher is linked to the workspace
  // controller further down.
  auto folders = std::make_shared<FoldersAuthzReconciler>();
  folders->Client = client;
  folders->Scheme = mgr.scheme();
  folders->FolderAuthzRepo = repos.FolderAuthz;
  folders->FolderDBRepo = repos.FolderDB;
  if (auto r = folders->SetupWithManager(mgr); !r) {
    setupLog::Error(r.error(), "unable to create controller", "controller", "FoldersAuthz");
  }

  auto workspace = std::make_shared<WorkspaceReconciler>();
  workspace->Client = client;
  workspace->Scheme = mgr.scheme();
  workspace->FolderRepo = repos.FolderDB;
  workspace->FolderAuthzRepo = repos.FolderAuthz;
  if (auto r = workspace->SetupWithManager(mgr); !r) {
    setupLog::Error(r.error(), "unable to create controller", "controller", "Workspace");
  }
  // Touches that change no spec field become requests of the workspace
  // controller here, which writes only a status that differs.
  if (auto ctrl = mgr.GetController("workspace"); ctrl && folders->Toucher) {
    // The lookup by name can succeed only after the workspace set-up above. If the controller or
    // the toucher is absent, the link is skipped. The lambda captures `ctrl` by value and queues
    // the touched object's name as an ordinary request.
    folders->Toucher->SetRecompute([ctrl](const std::string& name) { ctrl->queue().Add(name); });
  }

  auto roles = std::make_shared<OrvaneRolesReconciler>();
  roles->Client = client;
  roles->RolesRepo = repos.Role;
  if (auto r = roles->SetupWithManager(mgr); !r) {
    setupLog::Error(r.error(), "unable to create controller", "controller", "OrvaneRoles");
  }

  auto members = std::make_shared<MembersRolesReconciler>();
  members->Client = client;
  members->Scheme = mgr.scheme();
  members->MembersRolesRepo = repos.MembersRoles;
  if (auto r = members->SetupWithManager(mgr); !r) {
    setupLog::Error(r.error(), "unable to create controller", "controller", "MembersRoles");
  }

  auto tree = std::make_shared<FolderTreeReconciler>();
  tree->Client = client;
  tree->FolderRepo = repos.FolderDB;
  if (auto r = tree->SetupWithManager(mgr); !r) {
    setupLog::Error(r.error(), "unable to create controller", "controller", "FolderTree");
  }

  // 7: the product-resource sync, a task of the manager (run while leading).
  auto products = NewQProductResourceReconciler(mgr.GetConfig(), client, repos.WorkspaceResource);
  if (!products) {
    // Building and adding fail separately: this branch means there is no reconciler at all, while
    // the one below means that the manager refused the task.
    setupLog::Error(products.error(), "unable to init controller", "controller", "qproductResource");
  } else {
    // Copies the shared pointer out of the local Result, so that the task's lambda keeps the
    // reconciler alive after this function returns.
    auto sync = *products;
    auto added = mgr.Add(controller::Runnable{
        "qproductResource", [sync](std::stop_token stop) { return sync->Start(stop); }, true});
    if (!added) setupLog::Error(added.error(), "unable to create controller", "controller", "QProductResource");
  }
  return Ok();
}

}  // namespace orvane::controller_manager
