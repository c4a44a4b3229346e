#include "internal/controller_manager/folder_tree_controller.h"

#include "api/crd/apis/orvane/v1alpha1/register.h"
#include "internal/controller_manager/reconcile_common.h"
#include "internal/infra/log/log.h"
#include "pkg/base/gofmt.h"
#include "pkg/kube/status_error.h"

namespace orvane::controller_manager {
namespace {

namespace crdv1 = ::orvane::crd::v1alpha1;

constexpr const char* kFolderTreeInitMessage = "When starting controller manager, initialize FolderTree";

}  // namespace

Result<void> InitializeFolderTree(const Context& ctx, const crd::client::Clientset& client) {
  const std::string ns(crdv1::kSystemNamespace), name(crdv1::kFolderTreeName);
  auto api = client.OrvaneV1alpha1()->FolderTrees(ns);
  return retrySetup([&]() -> Result<void> {
    auto got = api.Get(ctx, name);
    if (!got) {
      if (!kube::IsNotFound(got.error())) return Fail(got.error());
      crdv1::FolderTree fresh;
      fresh.ObjectMeta = kube::Object{{"name", name}, {"namespace", ns}};
      fresh.Spec.ChangeTriggeredTime = nowMillisText();
      fresh.Spec.ChangedFolderId = 1;
      setCondition(fresh.Status.Conditions, {"Initialized", "True", 0, nowConditionTime(), "Initialize", kFolderTreeInitMessage});
      if (auto created = api.Create(ctx, fresh); !created) return Fail(created.error());
      return Ok();
    }
    // Present: left as it is. The controller reconciles it when it starts
    // and writes its status only when the edges differ from it.
    return Ok();
  });
}

Result<void> FolderTreeReconciler::SetupWithManager(controller::Manager& mgr) {
  auto client = crd::client::Clientset::NewForConfig(mgr.GetConfig());
  if (!client) {
    log::Errorw("Failed to NewForConfig", "error", client.error());
    return Fail(client.error());
  }
  auto self = shared_from_this();
  return setupMirrorController(mgr, crdv1::FolderTreeResource(),
                               [self](const Context& ctx, const controller::Request& req) {
                                 return self->Reconcile(ctx, req);
                               },
                               [cs = *client](const Context& ctx) { return InitializeFolderTree(ctx, *cs); },
                               "Failed to InitializeFolderTree");
}

Result<controller::ReconcileResult> FolderTreeReconciler::Reconcile(const Context& ctx,
                                                                    const controller::Request& req) {
  auto got = Client->Get(ctx, gvkOf<crdv1::FolderTree>(), req.ns, req.name);
  if (!got) {
    if (kube::IsNotFound(got.error())) return controller::ReconcileResult{};
    log::Errorw("Failed to get FolderTree", "error", got.error());
    return Fail(got.error());
  }
  auto obj = fromObject<crdv1::FolderTree>(*got);
  if (!obj) {
    log::Errorw("Failed to get FolderTree", "error", obj.error());
    return Fail(obj.error());
  }
  if (auto r = UpdateSelfStatus(ctx, *obj); !r) {
    if (kube::IsConflict(r.error())) return conflictRequeue();
    log::Errorw("Failed to update FolderTree", "error", r.error());
    return Fail(r.error());
  }
  return controller::ReconcileResult{};
}

Result<void> FolderTreeReconciler::UpdateSelfStatus(const Context& ctx, crdv1::FolderTree& obj) {
  auto edges = FolderRepo->ListChildFolderTrees(ctx);
  if (!edges) {
    log::Errorw("Failed to ListChildFolderTrees", "error", edges.error());
    return Fail(edges.error());
  }
  std::vector<crdv1::FolderTreeNode> nodes;
  nodes.reserve(edges->size());
  for (const auto& e : *edges) nodes.push_back({e.AncestorId, e.DescendantId, e.Distance});
  const crdv1::FolderTreeStatus before = obj.Status;
  obj.Status.FolderTreeNodes = std::move(nodes);
  setCondition(obj.Status.Conditions,
               {"FolderModified", "True", 0, nowConditionTime(), "Unknown",
                gofmt::Sprintf("Folder is modified (folder ID equals %v)", obj.Spec.ChangedFolderId)});
  if (sameStatus(before, obj.Status)) return Ok();  // nothing changed: no write
  auto written = Client->Status().Update(ctx, toObject(obj));
  if (!written) {
    if (kube::IsConflict(written.error())) {
      log::Infow("update conflict", "Warning", written.error().text());
    } else {
      log::Errorw("Failed to update FolderTree", "error", written.error(), "FolderTree.Name", obj.Name());
    }
    return Fail(written.error());
  }
  return Ok();
}

}  // namespace orvane::controller_manager
