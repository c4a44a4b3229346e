/*
 * Keeps one Workspace object per database workspace and fills its status from the folder tables.
 * Two paths meet in UpdateSelfStatus: Reconcile, called for a single object, and reSync, which
 * Start repeats and which compares the object list with the workspace table and deletes or creates
 * the difference. UpdateSelfStatus reads the database, shapes the rows through the status helpers,
 * then creates the object or updates a status that differs. These methods leave the reconciler's
 * own fields unchanged, so concurrent calls meet at the API server, where a clash shows as a
 * conflict.
 */
#include "internal/controller_manager/workspace_controller.h"

#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "api/crd/apis/orvane/v1alpha1/register.h"
#include "internal/controller_manager/reconcile_common.h"
#include "internal/domain/role.h"
#include "internal/infra/log/log.h"
#include "pkg/base/gofmt.h"
#include "pkg/klog/klog.h"
#include "pkg/kube/status_error.h"

namespace orvane::controller_manager {
namespace {

namespace crdv1 = ::orvane::crd::v1alpha1;

// The workspace id an object is named by: the whole name in decimal digits.
Result<int64_t> parseWorkspaceId(const std::string& name) {
  int64_t id = 0;
  const char* end = name.data() + name.size();
  auto [ptr, ec] = std::from_chars(name.data(), end, id);
  // Tested before the syntax check, because from_chars reports an overflow through `ec` as well:
  // "99999999999999999999" must read as out of range, not as invalid syntax.
  if (ec == std::errc::result_out_of_range) {
    return Fail(gofmt::Sprintf("strconv.ParseInt: parsing %q: value out of range", name));
  }
  // from_chars stops at the first character it cannot use and still reports success, so the end
  // must be compared: "12a" yields 12 with `ptr` at the "a" and is refused here.
  if (name.empty() || ec != std::errc() || ptr != end) {
    return Fail(gofmt::Sprintf("strconv.ParseInt: parsing %q: invalid syntax", name));
  }
  return id;
}

}  // namespace

std::vector<crdv1::WorkspaceResource> workspaceResourcesStatus(const std::vector<domain::WorkspaceResource>& rows) {
  std::vector<crdv1::WorkspaceResource> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    // The values are matched by position and are text, so two of them swapped would still compile.
    out.push_back({r.QProduct, r.ResourceType, r.ResourceScope, r.ResourceName, r.QuotaHard});
  }
  return out;
}

std::vector<crdv1::WorkspaceMemberRoles> workspaceAuthzStatus(const std::vector<domain::MemberRoleFolder>& rows) {
  // std::string orders its keys byte by byte.
  std::map<std::string, crdv1::WorkspaceMemberRoles> byKey;
  for (const auto& r : rows) {
    // One entry per member id (the key the authorizer matches); rows without
    // an id, which grant nothing, stay apart by name.
    const std::string key = r.MemberId.empty() ? gofmt::Sprintf("%s-%s", r.MemberName, r.MemberType)
                                               : gofmt::Sprintf("%s-%s\x01%s", r.MemberName, r.MemberType, r.MemberId);
    // The first row of a key creates the entry, later ones find it and only add their role. Two
    // rows for user b with id "id-b" share the key "b-user\x01id-b" and give one entry with two
    // roles, even if the role is the same.
    auto [it, added] = byKey.try_emplace(key, crdv1::WorkspaceMemberRoles{r.MemberName, r.MemberType, {}, r.MemberId});
    it->second.Roles.push_back(r.RoleName);
  }
  std::vector<crdv1::WorkspaceMemberRoles> out;
  out.reserve(byKey.size());
  // The map is local, so its entries can be moved out; walking it gives the list its key order,
  // which keeps the output stable for equal rows.
  for (auto& [key, entry] : byKey) out.push_back(std::move(entry));
  return out;
}

std::vector<crdv1::WorkspaceMemberRoles> workspaceOwnAuthzStatus(const std::vector<domain::MemberRoleFolder>& rows) {
  // Read as the workspace's part of its `authz` rows: folder role names as
  // the workspace role of the same level, each stored name once per member.
  std::vector<domain::MemberRoleFolder> named;
  named.reserve(rows.size());
  std::set<std::tuple<std::string, std::string, std::string, std::string>> seen;
  for (const auto& r : rows) {
    // Compares the role name as stored, before it is mapped: a repeated row is dropped, but two
    // different stored names that map to the same workspace role both stay.
    if (!seen.emplace(r.MemberName, r.MemberType, r.MemberId, r.RoleName).second) continue;
    // Only the four fields that workspaceAuthzStatus reads are filled in.
    domain::MemberRoleFolder row;
    row.MemberName = r.MemberName;
    row.MemberType = r.MemberType;
    row.MemberId = r.MemberId;
    row.RoleName = std::string(domain::WorkspaceRoleOf(r.RoleName));
    named.push_back(std::move(row));
  }
  return workspaceAuthzStatus(named);
}

Result<void> WorkspaceReconciler::SetupWithManager(controller::Manager& mgr) {
  // Both callbacks hold this shared pointer, so the reconciler lives as long as the manager keeps
  // either of them. shared_from_this throws if no shared_ptr owns the object.
  auto self = shared_from_this();
  auto registered = setupMirrorController(mgr, crdv1::WorkspaceResourceInfo(),
                                          [self](const Context& ctx, const controller::Request& req) {
                                            return self->Reconcile(ctx, req);
                                          },
                                          nullptr, "", kWorkspaceWorkers);
  auto added = mgr.Add(controller::Runnable{
      "workspace-sync", [self](std::stop_token stop) { return self->Start(stop); }, true});
  if (registered && added) return Ok();
  if (!registered && !added) {
    return Fail(registered.error().text() + "\n" + added.error().text(), registered.error());
  }
  return Fail(registered ? added.error() : registered.error());
}

Result<controller::ReconcileResult> WorkspaceReconciler::Reconcile(const Context& ctx,
                                                                   const controller::Request& req) {
  auto got = Client->Get(ctx, gvkOf<crdv1::Workspace>(), "", req.name);
  if (!got) {
    if (kube::IsNotFound(got.error())) {
      // A missing object is either a deleted workspace or an object removed by itself; the
      // database decides which. Either way the request is finished unless the check fails.
      if (auto r = recreateIfInDatabase(ctx, req.name); !r) return Fail(r.error());
      return controller::ReconcileResult{};
    }
    log::Errorw("Failed to get workspace", "error", got.error());
    return Fail(got.error());
  }
  auto obj = fromObject<crdv1::Workspace>(*got);
  if (!obj) {
    log::Errorw("Failed to get workspace", "error", obj.error());
    return Fail(obj.error());
  }
  if (auto r = UpdateSelfStatus(ctx, *obj); !r) {
    // A conflict means that the object changed after it was read, so it is answered with a timed
    // requeue and not reported as an error; the next run reads afresh.
    if (kube::IsConflict(r.error())) return conflictRequeue();
    log::Errorw("Failed to update workspace", "error", r.error());
    return Fail(r.error());
  }
  return controller::ReconcileResult{};
}

Result<void> WorkspaceReconciler::recreateIfInDatabase(const Context& ctx, const std::string& name) {
  auto id = parseWorkspaceId(name);
  // Ok and not a failure, since returning an error for such a name would fail the request although
  // there is nothing to create.
  if (!id) return Ok();  // not a name this controller gives
  auto row = FolderRepo->FindByIsWorkspace(ctx, *id);
  if (!row) {
    if (row.error().Is(domain::ErrFolderRecordNotFound())) return Ok();  // deleted with its workspace
    return Fail(row.error());
  }
  log::Infow("a workspace object was deleted: making it again", "Workspace.Name", name);
  // A bare object is enough: UpdateSelfStatus computes the status, looks the name up again and,
  // finding nothing, takes its create branch.
  crdv1::Workspace fresh;
  fresh.ObjectMeta = kube::Object{{"name", name}};
  fresh.Spec.Alias = row->Alias;
  fresh.Spec.ChangeTriggeredTime = nowMillisText();
  return UpdateSelfStatus(ctx, fresh);
}

// The database reads come first and each failure returns at once, so `obj` and the cluster stay
// untouched unless the whole status could be computed. The name must be a decimal id; "abc" fails
// before the first query.
Result<void> WorkspaceReconciler::UpdateSelfStatus(const Context& ctx, crdv1::Workspace& obj) {
  const std::string name = obj.Name();
  auto id = parseWorkspaceId(name);
  if (!id) return Fail(id.error());
  auto resources = FolderAuthzRepo->ListAllResourcesByWorkspaceId(ctx, *id);
  if (!resources) {
    log::Errorw("Failed to ListAllResourcesByWorkspace", "error", resources.error());
    return Fail(resources.error());
  }
  auto members = FolderAuthzRepo->ListAllMembersRolesByAncestor(ctx, *id);
  if (!members) {
    log::Errorw("Failed to ListAllMembersRolesByAncestor", "error", members.error());
    return Fail(members.error());
  }
  // The split of those roles: the folder the workspace lies in, and the
  // bindings on the workspace itself. A reader takes the inherited roles
  // from the folder bindings' own object, which a folder change rewrites at
  // once, instead of waiting for this copy in each workspace below it.
  auto own = FolderAuthzRepo->ListFolderAuthzByFolderId(ctx, *id);
  if (!own) {
    log::Errorw("Failed to ListFolderAuthzByFolderId", "error", own.error());
    return Fail(own.error());
  }
  auto parent = FolderRepo->GetParentFolder(ctx, *id);
  // A missing parent record is an expected answer and goes on with parent id 0; other errors stop
  // the update.
  if (!parent && !parent.error().Is(domain::ErrFolderRecordNotFound())) {
    log::Errorw("Failed to GetParentFolder", "error", parent.error());
    return Fail(parent.error());
  }
  obj.Status.Authz = workspaceAuthzStatus(*members);
  obj.Status.Resources = workspaceResourcesStatus(*resources);
  // Without a parent (the workspace is gone) the split is left out, and
  // `authz` alone says what the workspace grants.
  obj.Status.ParentFolderId = parent ? *parent : 0;
  // The own bindings go out only together with a parent id. With id 0 the rows read above are
  // dropped, so a reader never sees half of the split.
  obj.Status.OwnAuthz = obj.Status.ParentFolderId ? workspaceOwnAuthzStatus(*own) : decltype(obj.Status.OwnAuthz){};
  setCondition(obj.Status.Conditions,
               {"Calculated", "True", 0, nowConditionTime(), "Workspace", "Workspace is modified"});

  // Looks the object up again, because `obj` may be a fresh one from reSync or
  // recreateIfInDatabase, or may have been deleted since the caller read it.
  auto current = Client->Get(ctx, gvkOf<crdv1::Workspace>(), "", name);
  if (!current && kube::IsNotFound(current.error())) {
    // A new object is sent with Calculated "False" and reason "Initialize"; the reason "Workspace"
    // is written by a later run that finds the object existing.
    setCondition(obj.Status.Conditions,
                 {"Calculated", "False", 0, nowConditionTime(), "Initialize", "recreate workspace"});
    // A failed create is logged and not returned. While the object is missing and the database
    // still has the workspace, the next reSync tries again.
    if (auto created = Client->Create(ctx, toObject(obj)); !created) {
      log::Infow("Failed to create new Workspace", "Workspace.Name", name, "detail", created.error());
    }
    return Ok();
  }
  // A read error other than "not found" skips the comparison and goes on to the write, whose own
  // result then counts.
  if (current) {
    // The cache holds this status already (a restart, a touch that changed
    // nothing for this workspace): no write.
    auto held = fromObject<crdv1::Workspace>(*current);
    if (held && sameStatus(held->Status, obj.Status)) return Ok();
  }
  // Sends `obj` with the metadata the caller read, not `current`, so a change made between the two
  // reads is not silently taken over.
  auto written = Client->Status().Update(ctx, toObject(obj));
  if (!written) {
    if (kube::IsConflict(written.error())) {
      log::Infow("update conflict", "Warning", written.error().text());
    } else {
      log::Errorw("Failed to update workspace", "error", written.error(), "Workspace.Name", name);
    }
    // The conflict is returned too, as Reconcile needs to recognise it for its requeue.
    return Fail(written.error());
  }
  return Ok();
}

Result<void> WorkspaceReconciler::reSync(const Context& ctx) {
  // Objects are listed before rows. The other way round, a workspace and its object added between
  // the two calls would be missing from the rows, and the new object would be deleted as stale.
  // Both lists must succeed before anything is deleted: a failed query must not pass for an empty
  // table.
  auto objects = Client->List(ctx, gvkOf<crdv1::Workspace>());
  if (!objects) return Fail("Failed to list cr workspaces");
  auto rows = FolderRepo->ListAllWorkspaces(ctx);
  if (!rows) return Fail(gofmt::Sprintf("Failed to list db workspaces: err: %s", rows.error().text()));

  std::map<std::string, domain::Folder> missing;
  // Starts with every workspace row and strikes out those that have an object. With rows 5 and 7
  // and objects "5" and "abc", `missing` ends as "7" and `stale` as "abc".
  for (const auto& ws : *rows) missing.emplace(crdv1::WorkspaceObjectName(ws.Id), ws);
  std::vector<kube::Object> stale;
  for (const auto& obj : *objects) {
    const std::string name = kube::meta::Name(obj);
    if (auto it = missing.find(name); it != missing.end()) {
      missing.erase(it);
    } else {
      stale.push_back(obj);
    }
  }

  std::vector<std::string> deleted;
  for (const auto& obj : stale) {
    const std::string name = kube::meta::Name(obj);
    if (auto r = Client->Delete(ctx, obj); !r) {
      log::Errorw("Failed to delete workspace", "logger", "reSync", "error", r.error(), "workspace.Name", name);
      // One failure does not end the pass; the object is still there for the next one to find.
      continue;
    }
    deleted.push_back(name);
  }

  std::vector<std::string> recreated;
  for (const auto& [name, ws] : missing) {
    crdv1::Workspace fresh;
    fresh.ObjectMeta = kube::Object{{"name", name}};
    fresh.Spec.Alias = ws.Alias;
    fresh.Spec.ChangeTriggeredTime = nowMillisText();
    if (auto r = UpdateSelfStatus(ctx, fresh); !r) {
      log::Errorw("Failed to recreate workspace", "logger", "reSync", "error", r.error(), "workspace.Name", ws.Name);
      continue;
    }
    recreated.push_back(name);
  }

  if (!deleted.empty()) log::Infow("workspaces sweeped", "logger", "reSync", "workspaces", deleted);
  if (!recreated.empty()) log::Infow("workspaces recreated", "logger", "reSync", "workspaces", recreated);
  return Ok();
}

Result<void> WorkspaceReconciler::Start(std::stop_token stop) {
  klog::Info("Starting workspace sync");
  // The passes wait for the cache; leaving must not wait for them.
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Cancels `ctx` from the thread that requests the stop, or at once if that has already happened,
  // so a pass blocked in a call that honours the context can end early.
  std::stop_callback onStop(stop, cancel);
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    // A failed pass is only logged; the next period tries again.
    if (auto r = reSync(ctx); !r) log::Errorw("[reSync] error", "error", r.error());
    std::unique_lock lock(mu);
    // The period counts from the end of the pass.
    cv.wait_for(lock, stop, resyncPeriod, [] { return false; });
  }
  klog::Info("Stopping workspace sync");
  return Ok();
}

}  // namespace orvane::controller_manager
