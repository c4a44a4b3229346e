#include "internal/controller_manager/folders_authz_controller.h"

#include <set>

#include "api/crd/apis/orvane/v1alpha1/register.h"
#include "internal/controller_manager/reconcile_common.h"
#include "internal/infra/log/log.h"
#include "pkg/base/gofmt.h"
#include "pkg/kube/status_error.h"

namespace orvane::controller_manager {
namespace {

namespace crdv1 = ::orvane::crd::v1alpha1;

std::string folderModifiedMessage(int64_t folderId) {
  return gofmt::Sprintf("Folder is modified (folder ID equals %v)", folderId);
}

crdv1::Folder toEntry(const domain::MemberRoleFolder& row) {
  return crdv1::Folder{row.MemberType, row.MemberName, row.RoleName, row.FolderId};
}

}  // namespace

std::vector<crdv1::Folder> removeSelfStatusMemberRoleFolderByFolders(const std::vector<crdv1::Folder>& current,
                                                                    const std::vector<crdv1::Folder>& removed) {
  std::set<int64_t> folders;
  for (const auto& r : removed) folders.insert(r.FolderID);
  std::vector<crdv1::Folder> out;
  out.reserve(current.size());
  for (const auto& c : current) {
    if (!folders.contains(c.FolderID)) out.push_back(c);
  }
  return out;
}

Result<void> InitializeFoldersAuthz(const Context& ctx, const crd::client::Clientset& client,
                                    domain::IFolderAuthzRepository& repo) {
  const std::string began = nowConditionTime();
  auto rows = repo.ListAllFolderAuthz(ctx);
  if (!rows) {
    log::Errorw("Failed to ListAllFolderAuthz", "error", rows.error());
    return Fail(rows.error());
  }
  std::vector<crdv1::Folder> entries;
  entries.reserve(rows->size());
  for (const auto& row : *rows) entries.push_back(toEntry(row));

  const std::string ns(crdv1::kSystemNamespace), name(crdv1::kFoldersAuthzName);
  auto api = client.OrvaneV1alpha1()->FoldersAuthzes(ns);
  return retrySetup([&]() -> Result<void> {
    crdv1::FoldersAuthz obj;
    auto got = api.Get(ctx, name);
    if (got) {
      obj = std::move(*got);
    } else {
      if (!kube::IsNotFound(got.error())) return Fail(got.error());
      crdv1::FoldersAuthz fresh;
      fresh.ObjectMeta = kube::Object{{"name", name}, {"namespace", ns}};
      fresh.Spec.ChangedFolderId = 1;
      fresh.Spec.ChangeTriggeredTime = nowMillisText();
      auto created = api.Create(ctx, fresh);
      if (!created) return Fail(created.error());
      obj = std::move(*created);
    }
    // A changed spec makes the controller reconcile the root once it runs.
    obj.Spec.ChangedFolderId = 1;
    obj.Spec.ChangeTriggeredTime = nowMillisText();
    auto updated = api.Update(ctx, obj);
    if (!updated) return Fail(updated.error());
    setCondition(updated->Status.Conditions,
                 {"Initialized", "True", 0, began, "Initialize",
                  "When starting controller manager, initialize FoldersAuthz"});
    updated->Status.MembersRolesFolders = entries;
    auto written = api.UpdateStatus(ctx, *updated);
    if (!written) {
      return Fail(gofmt::Sprintf("failed to update FolderAuthz status: %v", written.error()), written.error());
    }
    return Ok();
  });
}

Result<void> FoldersAuthzReconciler::SetupWithManager(controller::Manager& mgr) {
  auto client = crd::client::Clientset::NewForConfig(mgr.GetConfig());
  if (!client) {
    log::Errorw("Failed to NewForConfig", "error", client.error());
    return Fail(client.error());
  }
  if (auto r = InitializeFoldersAuthz(Context::Background(), **client, *FolderAuthzRepo); !r) {
    log::Errorw("Failed to InitializeFoldersAuthz", "error", r.error());
    return r;
  }
  auto self = shared_from_this();
  return setupMirrorController(mgr, crdv1::FoldersAuthzResource(),
                               [self](const Context& ctx, const controller::Request& req) {
                                 return self->Reconcile(ctx, req);
                               });
}

Result<controller::ReconcileResult> FoldersAuthzReconciler::Reconcile(const Context& ctx,
                                                                      const controller::Request& req) {
  auto got = Client->Get(ctx, gvkOf<crdv1::FoldersAuthz>(), req.ns, req.name);
  if (!got) {
    if (kube::IsNotFound(got.error())) return controller::ReconcileResult{};
    log::Errorw("Failed to get FoldersAuthz", "error", got.error());
    return Fail(got.error());
  }
  auto obj = fromObject<crdv1::FoldersAuthz>(*got);
  if (!obj) {
    log::Errorw("Failed to get FoldersAuthz", "error", obj.error());
    return Fail(obj.error());
  }
  if (auto r = UpdateSelfStatus(ctx, *obj); !r) {
    if (kube::IsConflict(r.error())) return conflictRequeue();
    log::Errorw("Failed to update FoldersAuthz", "error", r.error());
    return Fail(r.error());
  }
  if (auto r = UpdateWorkspaceSpecs(ctx, *obj); !r) {
    if (kube::IsConflict(r.error())) return conflictRequeue();
    log::Errorw("Failed to update Workspace", "error", r.error());
    return Fail(r.error());
  }
  return controller::ReconcileResult{};
}

Result<void> FoldersAuthzReconciler::UpdateSelfStatus(const Context& ctx, crdv1::FoldersAuthz& obj) {
  const int64_t folderId = obj.Spec.ChangedFolderId;
  auto rows = FolderAuthzRepo->ListFolderAuthzByFolderId(ctx, folderId);
  if (!rows) {
    log::Errorw("Failed to ListFolderAuthzByFolderId", "error", rows.error());
    return Fail(rows.error());
  }
  auto& current = obj.Status.MembersRolesFolders;
  std::string reason;
  if (!rows->empty()) {
    std::vector<crdv1::Folder> fresh;
    fresh.reserve(rows->size());
    for (const auto& row : *rows) fresh.push_back(toEntry(row));
    current = removeSelfStatusMemberRoleFolderByFolders(current, fresh);
    current.insert(current.end(), fresh.begin(), fresh.end());
    reason = "FolderModified";
  } else {
    crdv1::Folder gone;
    gone.FolderID = folderId;
    current = removeSelfStatusMemberRoleFolderByFolders(current, {gone});
    reason = "FolderDeleted";
  }
  setCondition(obj.Status.Conditions,
               {"Calculated", "True", 0, nowConditionTime(), reason, folderModifiedMessage(folderId)});
  auto written = Client->Status().Update(ctx, toObject(obj));
  if (!written) {
    if (kube::IsConflict(written.error())) {
      log::Infow("update conflict", "Warning", written.error().text());
    } else {
      log::Errorw("Failed to update FoldersAuthz", "error", written.error(), "FoldersAuthz.Name", obj.Name());
    }
    return Fail(written.error());
  }
  return Ok();
}

Result<void> FoldersAuthzReconciler::UpdateWorkspaceSpecs(const Context& ctx, const crdv1::FoldersAuthz& obj) {
  const int64_t folderId = obj.Spec.ChangedFolderId;
  auto workspaces = FolderDBRepo->ListSubWorkspaceByAncestor(ctx, folderId);
  if (!workspaces) {
    log::Errorw("Failed to ListSubWorkspaceByAncestor", "error", workspaces.error());
    return Fail(workspaces.error());
  }
  std::optional<Error> lastConflict;
  const crdv1::Condition touched{"Calculated", "True", 0, "", "FolderModified", folderModifiedMessage(folderId)};
  for (const auto& ws : workspaces->Folders) {
    const std::string name = crdv1::WorkspaceObjectName(ws.Id);
    auto cond = touched;
    cond.lastTransitionTime = nowConditionTime();
    auto got = Client->Get(ctx, gvkOf<crdv1::Workspace>(), "", name);
    if (!got) {
      if (kube::IsNotFound(got.error())) {
        crdv1::Workspace fresh;
        fresh.ObjectMeta = kube::Object{{"name", name}};
        fresh.Spec.Alias = ws.Alias;
        fresh.Spec.ChangeTriggeredTime = nowMillisText();
        setCondition(fresh.Status.Conditions, cond);
        if (auto created = Client->Create(ctx, toObject(fresh)); !created) {
          log::Infow("Failed to create new Workspace", "Workspace.Name", name, "detail", created.error());
        }
      } else {
        log::Infow("Failed to get Workspace", "Workspace.Name", name, "detail", got.error());
      }
      continue;
    }
    auto current = fromObject<crdv1::Workspace>(*got);
    if (!current) {
      log::Infow("Failed to get Workspace", "Workspace.Name", name, "detail", current.error());
      continue;
    }
    setCondition(current->Status.Conditions, cond);
    current->Spec.Alias = ws.Alias;
    current->Spec.ChangeTriggeredTime = nowMillisText();
    if (auto updated = Client->Update(ctx, toObject(*current)); !updated) {
      if (kube::IsConflict(updated.error())) {
        log::Infow("update conflict", "Warning", updated.error().text());
        lastConflict = updated.error();
      } else {
        log::Infow("Failed to update Workspace", "Workspace.Name", name, "detail", updated.error());
      }
    }
  }
  if (lastConflict) return Fail(*lastConflict);
  return Ok();
}

}  // namespace orvane::controller_manager
