/*
 * Rebuilds the folder hierarchy held in a FolderTree object's status from the folder repository.
 * Set-up passes the reconciler and the object's initializer to the shared mirror helpers; each
 * reconcile then loads the object, lists the edges afresh and hands the old and new status over
 * for writing. No state is kept between runs, so triggers merged into one lose no edges. Client
 * and FolderRepo must be set before the first reconcile, which dereferences both.
 */
#include "internal/controller_manager/folder_tree_controller.h"

#include "api/crd/apis/orvane/v1alpha1/register.h"
#include "internal/controller_manager/mirror_reconcile.h"
#include "internal/infra/log/log.h"
#include "pkg/base/gofmt.h"
#include "pkg/kube/status_error.h"

namespace orvane::controller_manager {
namespace {

namespace crdv1 = ::orvane::crd::v1alpha1;

constexpr const char* kFolderTreeInitMessage = "When starting controller manager, initialize FolderTree";
constexpr MirrorLogNames kFolderTreeLog{"Failed to get FolderTree", "Failed to update FolderTree", "FolderTree.Name"};

}  // namespace

Result<void> InitializeFolderTree(const Context& ctx, const crd::client::Clientset& client) {
  const std::string ns(crdv1::kSystemNamespace), name(crdv1::kFolderTreeName);
  return createMirrorIfMissing<crdv1::FolderTree>(ctx, client.OrvaneV1alpha1()->FolderTrees(ns), ns, name,
                                                  [](crdv1::FolderTree& fresh) {
                                                    // Only spec and condition are filled in here; the
                                                    // nodes come from the first reconcile.
                                                    fresh.Spec.ChangedFolderId = 1;
                                                    setCondition(fresh.Status.Conditions,
                                                                 {"Initialized", "True", 0, nowConditionTime(),
                                                                  "Initialize", kFolderTreeInitMessage});
                                                  });
}

Result<void> FolderTreeReconciler::SetupWithManager(controller::Manager& mgr) {
  // shared_from_this throws std::bad_weak_ptr unless a shared_ptr already owns the reconciler.
  return setupMirror(mgr, shared_from_this(), crdv1::FolderTreeResource(), InitializeFolderTree,
                     "Failed to InitializeFolderTree");
}

Result<controller::ReconcileResult> FolderTreeReconciler::Reconcile(const Context& ctx,
                                                                    const controller::Request& req) {
  auto obj = getMirror<crdv1::FolderTree>(ctx, *Client, req, kFolderTreeLog);
  if (!obj) return Fail(obj.error());
  // Success without an object means there is nothing to mirror, so the run ends without error or
  // requeue.
  if (!*obj) return controller::ReconcileResult{};
  return mirrorResult(UpdateSelfStatus(ctx, **obj), kFolderTreeLog);
}

Result<void> FolderTreeReconciler::UpdateSelfStatus(const Context& ctx, crdv1::FolderTree& obj) {
  auto edges = FolderRepo->ListChildFolderTrees(ctx);
  // Returning before obj is touched keeps the last written nodes when the listing fails.
  if (!edges) {
    log::Errorw("Failed to ListChildFolderTrees", "error", edges.error());
    return Fail(edges.error());
  }
  std::vector<crdv1::FolderTreeNode> nodes;
  nodes.reserve(edges->size());
  for (const auto& e : *edges) nodes.push_back({e.AncestorId, e.DescendantId, e.Distance});
  // Copied before the nodes and condition change, so the write can compare old with new.
  const crdv1::FolderTreeStatus before = obj.Status;
  obj.Status.FolderTreeNodes = std::move(nodes);
  // The changed folder only shapes this text, never the nodes: ID 7 gives "Folder is modified
  // (folder ID equals 7)".
  setCondition(obj.Status.Conditions,
               {"FolderModified", "True", 0, nowConditionTime(), "Unknown",
                gofmt::Sprintf("Folder is modified (folder ID equals %v)", obj.Spec.ChangedFolderId)});
  return writeMirrorStatus(ctx, *Client, obj, before, kFolderTreeLog);
}

}  // namespace orvane::controller_manager
