#include "internal/controller_manager/folders_authz_controller.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <tuple>

#include "api/crd/apis/orvane/v1alpha1/register.h"
#include "internal/controller_manager/mirror_reconcile.h"
#include "internal/infra/log/log.h"
#include "pkg/base/gofmt.h"
#include "pkg/kube/status_error.h"

namespace orvane::controller_manager {
namespace {

namespace crdv1 = ::orvane::crd::v1alpha1;

constexpr MirrorLogNames kFoldersAuthzLog{"Failed to get FoldersAuthz", "Failed to update FoldersAuthz",
                                   "FoldersAuthz.Name"};

std::string folderModifiedMessage(int64_t folderId) {
  return gofmt::Sprintf("Folder is modified (folder ID equals %v)", folderId);
}

crdv1::Folder toEntry(const domain::MemberRoleFolder& row) {
  return crdv1::Folder{row.MemberType, row.MemberName, row.RoleName, row.FolderId, row.MemberId};
}

// The bindings of each folder, sorted, so that two lists compare as multisets.
std::map<int64_t, std::vector<std::tuple<std::string, std::string, std::string, std::string>>> byFolder(
    const std::vector<crdv1::Folder>& entries) {
  std::map<int64_t, std::vector<std::tuple<std::string, std::string, std::string, std::string>>> out;
  for (const auto& e : entries) out[e.FolderID].emplace_back(e.MemberType, e.MemberId, e.MemberName, e.Role);
  for (auto& [id, list] : out) std::sort(list.begin(), list.end());
  return out;
}

// Whether the trigger time (decimal Unix milliseconds) is at or after
// `since`; a text that is no such time counts as new.
bool triggeredSince(const std::string& text, std::chrono::system_clock::time_point since) {
  int64_t ms = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return true;
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)) >= since;
}

}  // namespace

std::vector<crdv1::Folder> mergeFolderAuthzStatus(const std::vector<crdv1::Folder>& current,
                                                  const std::vector<crdv1::Folder>& fresh, int64_t alwaysReplace,
                                                  std::set<int64_t>& changed) {
  const auto before = byFolder(current);
  const auto after = byFolder(fresh);
  for (const auto& [id, list] : before) {
    auto it = after.find(id);
    if (it == after.end() || it->second != list) changed.insert(id);
  }
  for (const auto& [id, list] : after) {
    if (!before.contains(id)) changed.insert(id);
  }
  auto replaced = [&](int64_t id) { return id == alwaysReplace || changed.contains(id); };
  std::vector<crdv1::Folder> out;
  out.reserve(fresh.size());
  // An unchanged folder's entries equal the fresh ones, so keeping them in
  // place still gives exactly what the database holds.
  for (const auto& c : current) {
    if (!replaced(c.FolderID)) out.push_back(c);
  }
  for (const auto& f : fresh) {
    if (replaced(f.FolderID)) out.push_back(f);
  }
  return out;
}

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
    auto got = api.Get(ctx, name);
    // An existing object is left as it is: the controller reconciles every
    // object it holds when it starts, and that reconcile recomputes the
    // whole list and writes only what differs.
    if (got) return Ok();
    if (!kube::IsNotFound(got.error())) return Fail(got.error());
    crdv1::FoldersAuthz fresh;
    fresh.ObjectMeta = kube::Object{{"name", name}, {"namespace", ns}};
    fresh.Spec.ChangedFolderId = 1;
    fresh.Spec.ChangeTriggeredTime = nowMillisText();
    auto updated = api.Create(ctx, fresh);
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
  toucher();
  auto touching = Toucher;
  auto added = mgr.Add(controller::Runnable{
      "workspace-touch", [touching](std::stop_token stop) { return touching->Run(stop); }, true});
  if (!added) return added;
  return setupMirror(
      mgr, shared_from_this(), crdv1::FoldersAuthzResource(),
      [repo = FolderAuthzRepo](const Context& ctx, const crd::client::Clientset& cs) {
        return InitializeFoldersAuthz(ctx, cs, *repo);
      },
      "Failed to InitializeFoldersAuthz");
}

Result<controller::ReconcileResult> FoldersAuthzReconciler::Reconcile(const Context& ctx,
                                                                      const controller::Request& req) {
  auto got = getMirror<crdv1::FoldersAuthz>(ctx, *Client, req, kFoldersAuthzLog);
  if (!got) return Fail(got.error());
  if (!*got) return controller::ReconcileResult{};
  crdv1::FoldersAuthz* obj = &**got;
  auto r = UpdateSelfStatus(ctx, *obj);
  // A conflict means the object moved on since the cached copy was read (a
  // newer change marker, or the previous reconcile's status not yet back in
  // the cache). Every folder check and every workspace below the folder
  // waits for this write, a revocation included: read the object from the
  // API server and write again at once, and leave only a lasting conflict
  // to the requeue.
  for (int attempt = 0; !r && kube::IsConflict(r.error()) && attempt < kStatusConflictRetries; ++attempt) {
    auto fresh = Client->GetDirect(ctx, gvkOf<crdv1::FoldersAuthz>(), req.ns, req.name);
    if (!fresh) {
      if (kube::IsNotFound(fresh.error())) return controller::ReconcileResult{};
      break;
    }
    auto again = fromObject<crdv1::FoldersAuthz>(*fresh);
    if (!again) break;
    *obj = std::move(*again);
    r = UpdateSelfStatus(ctx, *obj);
  }
  if (!r) return mirrorResult(r, kFoldersAuthzLog);
  if (auto r = UpdateWorkspaceSpecs(ctx, *obj); !r) {
    if (kube::IsConflict(r.error())) return conflictRequeue();
    log::Errorw("Failed to update Workspace", "error", r.error());
    return Fail(r.error());
  }
  return controller::ReconcileResult{};
}

std::set<int64_t> FoldersAuthzReconciler::PendingTouches() const {
  std::lock_guard lock(mu_);
  return pendingTouch_;
}

Result<void> FoldersAuthzReconciler::UpdateSelfStatus(const Context& ctx, crdv1::FoldersAuthz& obj) {
  const int64_t folderId = obj.Spec.ChangedFolderId;
  auto rows = FolderAuthzRepo->ListAllFolderAuthz(ctx);
  if (!rows) {
    log::Errorw("Failed to ListAllFolderAuthz", "error", rows.error());
    return Fail(rows.error());
  }
  std::vector<crdv1::Folder> fresh;
  fresh.reserve(rows->size());
  bool named = false;
  for (const auto& row : *rows) {
    fresh.push_back(toEntry(row));
    named = named || row.FolderId == folderId;
  }
  std::set<int64_t> changed;
  const crdv1::FoldersAuthzStatus before = obj.Status;
  auto& current = obj.Status.MembersRolesFolders;
  current = mergeFolderAuthzStatus(current, fresh, folderId, changed);
  {
    // Remembered before the write: should the write fail, the next run
    // finds the same changes again, and an extra touch is harmless.
    std::lock_guard lock(mu_);
    pendingTouch_.insert(changed.begin(), changed.end());
  }
  setCondition(obj.Status.Conditions, {"Calculated", "True", 0, nowConditionTime(),
                                       named ? "FolderModified" : "FolderDeleted", folderModifiedMessage(folderId)});
  return writeMirrorStatus(ctx, *Client, obj, before, kFoldersAuthzLog);
}

WorkspaceToucher& FoldersAuthzReconciler::toucher() {
  std::lock_guard lock(mu_);
  if (!Toucher) Toucher = std::make_shared<WorkspaceToucher>(Client);
  return *Toucher;
}

Result<void> FoldersAuthzReconciler::UpdateWorkspaceSpecs(const Context& ctx, const crdv1::FoldersAuthz& obj) {
  const int64_t folderId = obj.Spec.ChangedFolderId;
  std::set<int64_t> folders = PendingTouches();
  if (!toucher().Recomputes() || triggeredSince(obj.Spec.ChangeTriggeredTime, Started - kTriggerClockMargin)) {
    folders.insert(folderId);
  }
  // Each workspace once, even when it lies below several of the folders.
  std::vector<WorkspaceToucher::Target> targets;
  std::set<int64_t> seen;
  for (int64_t folder : folders) {
    auto below = FolderDBRepo->ListSubWorkspaceByAncestor(ctx, folder);
    if (!below) {
      log::Errorw("Failed to ListSubWorkspaceByAncestor", "error", below.error());
      std::lock_guard lock(mu_);
      pendingTouch_.insert(folders.begin(), folders.end());
      return Fail(below.error());
    }
    for (const auto& ws : below->Folders) {
      if (seen.insert(ws.Id).second) targets.push_back({ws.Id, ws.Alias, folderId});
    }
  }
  toucher().Enqueue(targets);
  std::lock_guard lock(mu_);
  for (int64_t folder : folders) pendingTouch_.erase(folder);
  return Ok();
}

}  // namespace orvane::controller_manager
