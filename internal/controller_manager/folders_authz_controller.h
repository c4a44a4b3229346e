// The folder-bindings mirror: copies the role bindings held on folders into
// the status of the FoldersAuthz object "folders-authz" in "orvane-system",
// and touches the Workspace object of every workspace below a folder whose
// bindings changed so that the workspace controller recomputes the roles
// they inherit.
//
// Every reconcile recomputes the whole list from the database. The change
// triggers name one folder each, but several triggers close together reach
// the controller as one reconcile that sees only the last of them; a
// per-folder update would keep the others' old bindings (a revoked role
// would stay granted). The folder the spec names only picks the condition's
// reason and message.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "api/crd/apis/orvane/v1alpha1/authz_types.h"
#include "api/crd/client/clientset/versioned/clientset.h"
#include "internal/domain/folder_authz_repository.h"
#include "internal/controller_manager/workspace_toucher.h"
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
  // Touches the workspaces below changed folders, off the reconcile's path
  // (made over Client when not given). SetupWithManager runs it as a task
  // of the leader; without that, a caller drains it.
  std::shared_ptr<WorkspaceToucher> Toucher;
  // When this reconciler was made (the process's start): a trigger older
  // than that, less kTriggerClockMargin, was made before this process ran.
  std::chrono::system_clock::time_point Started = std::chrono::system_clock::now();
  static constexpr std::chrono::seconds kTriggerClockMargin{10};

  // Makes sure the object exists with the status of every folder binding,
  // then registers the controller and the touching task. Must be held by a
  // shared_ptr.
  Result<void> SetupWithManager(controller::Manager& mgr);

  // A status write that conflicts is tried again at once on the object as
  // the API server holds it, this many times, before the requeue.
  static constexpr int kStatusConflictRetries = 3;

  // Recomputes the status and hands the workspaces of the folders that
  // changed to the toucher. An update conflict of the status is retried on
  // a fresh read (kStatusConflictRetries); one that lasts gives a requeue
  // after defaultConflictRetry.
  Result<controller::ReconcileResult> Reconcile(const Context& ctx, const controller::Request& req);

  // Writes the status: every folder binding the database holds now. Entries
  // of folders whose bindings are unchanged keep their places; those of
  // changed folders (and of spec.changedFolderId) follow in the order read.
  // The changed folders are remembered for UpdateWorkspaceSpecs.
  Result<void> UpdateSelfStatus(const Context& ctx, crd::v1alpha1::FoldersAuthz& obj);
  // Hands the Workspace object of every workspace below
  // spec.changedFolderId and below every folder remembered as changed to
  // the toucher, which touches (or creates) them. A folder stays remembered
  // until its workspaces were listed; a failed listing is returned.
  // With a workspace controller in this process (the toucher recomputes),
  // the folder of a trigger made before this process started is left out:
  // that controller recomputes every workspace when it starts, so a
  // restart does not touch every workspace below the last folder named.
  Result<void> UpdateWorkspaceSpecs(const Context& ctx, const crd::v1alpha1::FoldersAuthz& obj);

  // The folders whose workspaces have not been handed over yet.
  std::set<int64_t> PendingTouches() const;

 private:
  WorkspaceToucher& toucher();
  mutable std::mutex mu_;
  std::set<int64_t> pendingTouch_;
};

// The status list for `fresh` (every folder binding, in the order read):
// entries of `current` whose folder has the same bindings in `fresh` stay in
// their places; the entries of every other folder of `fresh`, and of
// `alwaysReplace`, follow in the order of `fresh`. `changed` receives the
// folders whose bindings differ (as multisets) between the two lists.
std::vector<crd::v1alpha1::Folder> mergeFolderAuthzStatus(const std::vector<crd::v1alpha1::Folder>& current,
                                                         const std::vector<crd::v1alpha1::Folder>& fresh,
                                                         int64_t alwaysReplace, std::set<int64_t>& changed);

// The set-up: a missing object is created naming the root folder, with the
// status listing every folder binding. An existing one is not written: the
// controller's first reconcile recomputes it from the database and writes
// only what differs (the workspace controller recomputes every workspace at
// its own start).
Result<void> InitializeFoldersAuthz(const Context& ctx, const crd::client::Clientset& client,
                                    domain::IFolderAuthzRepository& repo);

// `current` without the entries whose folderID is that of any of `removed`.
std::vector<crd::v1alpha1::Folder> removeSelfStatusMemberRoleFolderByFolders(
    const std::vector<crd::v1alpha1::Folder>& current, const std::vector<crd::v1alpha1::Folder>& removed);

}  // namespace orvane::controller_manager
