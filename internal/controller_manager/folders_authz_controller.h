// The folder-bindings mirror: copies the role bindings held on folders into
// the status of the FoldersAuthz object "folders-authz" in "orvane-system",
// one folder at a time as the change triggers name them, and touches the
// Workspace object of every workspace below the changed folder so that the
// workspace controller recomputes the roles they inherit.
#pragma once

#include <memory>
#include <vector>

#include "api/crd/apis/orvane/v1alpha1/authz_types.h"
#include "api/crd/client/clientset/versioned/clientset.h"
#include "internal/domain/folder_authz_repository.h"
#include "internal/domain/folder_repository.h"
#include "pkg/controller/controller.h"
#include "pkg/controller/manager.h"

namespace orvane::controller_manager {

class FoldersAuthzReconciler : public std::enable_shared_from_this<FoldersAuthzReconciler> {
 public:
  controller::Client* Client = nullptr;  // the manager's client
  std::shared_ptr<kube::Scheme> Scheme;
  std::shared_ptr<domain::IFolderAuthzRepository> FolderAuthzRepo;
  std::shared_ptr<domain::IFolderRepository> FolderDBRepo;

  // Makes sure the object exists with the status of every folder binding,
  // then registers the controller. Must be held by a shared_ptr.
  Result<void> SetupWithManager(controller::Manager& mgr);

  // Replaces the changed folder's entries and touches its workspaces. An
  // update conflict gives a requeue after defaultConflictRetry.
  Result<controller::ReconcileResult> Reconcile(const Context& ctx, const controller::Request& req);

  // Writes the status: the entries of spec.changedFolderId replaced by what
  // the database holds for that folder now, the others kept in their order.
  Result<void> UpdateSelfStatus(const Context& ctx, crd::v1alpha1::FoldersAuthz& obj);
  // Touches (or creates) the Workspace object of every workspace below
  // spec.changedFolderId. Only an update conflict is returned, the last one
  // met; other failures are logged per workspace.
  Result<void> UpdateWorkspaceSpecs(const Context& ctx, const crd::v1alpha1::FoldersAuthz& obj);
};

// The set-up: the object exists, its spec names the root folder with a fresh
// trigger time (so that the first reconcile recomputes folder 1 and touches
// every workspace), and its status lists every folder binding.
Result<void> InitializeFoldersAuthz(const Context& ctx, const crd::client::Clientset& client,
                                    domain::IFolderAuthzRepository& repo);

// `current` without the entries whose folderID is that of any of `removed`.
std::vector<crd::v1alpha1::Folder> removeSelfStatusMemberRoleFolderByFolders(
    const std::vector<crd::v1alpha1::Folder>& current, const std::vector<crd::v1alpha1::Folder>& removed);

}  // namespace orvane::controller_manager
