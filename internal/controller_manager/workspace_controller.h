// The workspace controller: writes the status of each Workspace object (one
// per workspace, named by its id in decimal): the resources bound to the
// workspace and the roles its members hold there, inherited folder roles
// included, and apart from them the folder it lies in and the roles bound on
// the workspace itself. Beside it runs a re-synchronisation that deletes the objects of
// workspaces gone from the database and creates the missing ones: at once
// when leadership is won, then resyncPeriod after the end of each run.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

#include "api/crd/apis/orvane/v1alpha1/authz_types.h"
#include "internal/domain/folder_authz_repository.h"
#include "internal/domain/folder_repository.h"
#include "pkg/base/context.h"
#include "pkg/controller/controller.h"
#include "pkg/controller/manager.h"

namespace orvane::controller_manager {

// Workspace reconciles of different objects run this many at once: a change
// on a large folder touches every workspace below it, and the one a later
// change waits for must not queue behind all of them one by one.
inline constexpr int kWorkspaceWorkers = 8;

class WorkspaceReconciler : public std::enable_shared_from_this<WorkspaceReconciler> {
 public:
  controller::Client* Client = nullptr;  // the manager's client
  std::shared_ptr<kube::Scheme> Scheme;
  std::shared_ptr<domain::IFolderRepository> FolderRepo;
  std::shared_ptr<domain::IFolderAuthzRepository> FolderAuthzRepo;
  // The wait between the end of one re-synchronisation and the next (no jitter).
  std::chrono::milliseconds resyncPeriod{std::chrono::seconds(30)};

  // Registers the controller and adds the re-synchronisation to the manager
  // as a task that runs only while leading; both are attempted, and their
  // failures are returned together. Must be held by a shared_ptr.
  Result<void> SetupWithManager(controller::Manager& mgr);
  // An update conflict gives a requeue after defaultConflictRetry.
  Result<controller::ReconcileResult> Reconcile(const Context& ctx, const controller::Request& req);
  // Runs the re-synchronisation until `stop`; never fails.
  Result<void> Start(std::stop_token stop);

  // Computes the status of `obj` from the database and writes it; creates
  // the object when it does not exist (any more).
  Result<void> UpdateSelfStatus(const Context& ctx, crd::v1alpha1::Workspace& obj);
  // One re-synchronisation pass; `ctx` bounds the waits for the cache.
  Result<void> reSync(const Context& ctx = Context::Background());
  // A Workspace object found deleted is made again when its workspace is
  // still in the database (deleted by someone else, not with the workspace).
  Result<void> recreateIfInDatabase(const Context& ctx, const std::string& name);
};

// The status lists of one workspace from the store rows: `resources` in row
// order; `authz` one entry per "name-type" key, keys in byte order, roles in
// row order (not de-duplicated).
std::vector<crd::v1alpha1::WorkspaceResource> workspaceResourcesStatus(
    const std::vector<domain::WorkspaceResource>& rows);
// The bindings on the workspace itself (the rows of its own node) in the
// same form: folder role names given as the workspace role of the same
// level, a repeated row once.
std::vector<crd::v1alpha1::WorkspaceMemberRoles> workspaceOwnAuthzStatus(
    const std::vector<domain::MemberRoleFolder>& rows);
std::vector<crd::v1alpha1::WorkspaceMemberRoles> workspaceAuthzStatus(
    const std::vector<domain::MemberRoleFolder>& rows);

}  // namespace orvane::controller_manager
