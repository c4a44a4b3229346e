// The folder-hierarchy mirror: copies every direct parent-to-child edge
// between folders into the status of the FolderTree object "folder-tree" in
// "orvane-system", whole, on every spec change.
#pragma once

#include <memory>

#include "api/crd/apis/orvane/v1alpha1/authz_types.h"
#include "api/crd/client/clientset/versioned/clientset.h"
#include "internal/domain/folder_repository.h"
#include "pkg/controller/controller.h"
#include "pkg/controller/manager.h"

namespace orvane::controller_manager {

class FolderTreeReconciler : public std::enable_shared_from_this<FolderTreeReconciler> {
 public:
  controller::Client* Client = nullptr;  // the manager's client
  std::shared_ptr<domain::IFolderRepository> FolderRepo;

  // Makes sure the object exists, then registers the controller. Must be
  // held by a shared_ptr.
  Result<void> SetupWithManager(controller::Manager& mgr);
  // Serves every FolderTree object, whatever its name. An update conflict
  // gives a requeue after defaultConflictRetry.
  Result<controller::ReconcileResult> Reconcile(const Context& ctx, const controller::Request& req);
  // Replaces folderTreeNodes with the edges the database holds now.
  Result<void> UpdateSelfStatus(const Context& ctx, crd::v1alpha1::FolderTree& obj);
};

// The set-up: creates a missing object naming the root folder; an existing
// one is left as it is (the controller's first reconcile recomputes it and
// writes only what differs).
Result<void> InitializeFolderTree(const Context& ctx, const crd::client::Clientset& client);

}  // namespace orvane::controller_manager
