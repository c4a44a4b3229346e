/*
 * Marks authorization changes in the spec of orvane.io objects: which folder, workspace alias or
 * member changed, and when. Each public trigger notes its start time, runs a const worker and
 * passes the result to settle, which reports a success to the retrier or schedules the same worker
 * to run again later. Folder and workspace changes go through a keyed single-flight first;
 * workspace deletions and member changes call their worker directly. The change workers describe
 * their object as a target and leave the write to patchOrCreate, which patches, creates the object
 * if it is missing, and repeats on conflicts.
 */
#include "internal/authz/authz_change_trigger_kubeclient.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <functional>
#include <vector>

#include "internal/infra/types/time.h"
#include "pkg/base/gofmt.h"
#include "pkg/kube/patch.h"
#include "pkg/kube/retry.h"
#include "pkg/kube/status_error.h"

namespace orvane::repository {
namespace {

namespace crdv1 = ::orvane::crd::v1alpha1;

// Update conflicts of the singletons: 5 attempts, 10 ms apart; of a
// Workspace: 4 attempts, waits of 10, 50 and 250 ms. Each wait is lengthened
// at random by up to 10 %.
constexpr kube::Backoff kSingletonRetry = kube::kDefaultRetry;
constexpr kube::Backoff kWorkspaceRetry = kube::kDefaultBackoff;

std::string nowText() { return types::Time::Now().String(); }

// In JSON Patch a replace needs its path to exist already, unlike an add. It therefore works on
// fields the stored object has, and a missing object is handled by creating it whole.
kube::PatchOperation replaceOp(std::string path, nlohmann::json value) {
  return kube::PatchOperation{"replace", std::move(path), std::move(value), {}};
}

// The operations as the marshal error names them: "[{op path value} ...]".
std::string describe(const std::vector<kube::PatchOperation>& ops) {
  std::string out = "[";
  for (size_t i = 0; i < ops.size(); ++i) {
    if (i > 0) out += ' ';
    out += "{" + ops[i].op + " " + ops[i].path;
    if (ops[i].value) {
      const auto& v = *ops[i].value;
      if (v.is_string()) {
        out += " " + v.get_ref<const std::string&>();
      } else if (v.is_number_integer()) {
        // An integer is written the way Go prints one under %s: folder id 7 gives "[{replace
        // /spec/changedFolderId %!s(int64=7)}]". Strings above are written bare, without quotes.
        out += gofmt::Sprintf(" %%!s(int64=%d)", v.get<int64_t>());
      } else {
        // The replace handler matters here: describe runs inside marshal's catch block, and a
        // strict dump that threw on bad UTF-8 would let a second exception escape from marshal.
        out += " " + v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      }
    }
    out += "}";
  }
  return out + "]";
}

// The patch body. Texts that are not valid UTF-8 are sent with U+FFFD in
// place of the bad bytes rather than refused.
Result<std::string> marshal(const std::vector<kube::PatchOperation>& ops) {
  // Turns anything the JSON library throws into an error result, since the callers handle failures
  // only through Result.
  try {
    return kube::ToJSON(ops).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Fail(gofmt::Sprintf("failed to marshal patch operations %s: %v", describe(ops), e.what()));
  }
}

// The target of one change marker.
template <class K>
struct target {
  // Already bound to the namespace where the kind has one, so patchOrCreate needs only the name.
  crd::gen::TypedClient<K> client;
  const char* resource;  // "foldersauthzes.orvane.io"
  std::string name;
  kube::Backoff retry;
  // The object to create when the target does not exist, given a fresh
  // trigger time.
  std::function<K(const std::string& triggerTime)> object;
};

// Patches the marker into the target, or creates the target with it, and
// retries both on an update conflict. ops are built with the trigger time.
template <class K>
Result<void> patchOrCreate(const Context& ctx, const target<K>& t,
                           const std::function<std::vector<kube::PatchOperation>(const std::string&)>& ops) {
  // Built once, before the first attempt: every retry sends the same bytes with the same trigger
  // time. Only a creation takes a new time, when it is tried.
  const auto operations = ops(nowText());
  auto data = marshal(operations);
  if (!data) return Fail(data.error());
  // A creation that lost the race to another trigger's creation: the object
  // exists now, and the next attempt patches it, so that this trigger's
  // change is marked as well.
  bool lostCreation = false;
  // One round of patch and, if needed, create. The patch comes first because the object is missing
  // only until some trigger has created it.
  auto attempt = [&]() -> Result<void> {
    // Cleared on every round so that the flag speaks for the latest attempt only. If it stayed
    // set, a patch refused for some other reason after a lost creation would be retried as though
    // it were a conflict.
    lostCreation = false;
    auto patched = t.client.Patch(ctx, t.name, std::string(kube::kJSONPatchType), *data);
    if (patched) return Ok();
    if (kube::IsNotFound(patched.error())) {
      auto created = t.client.Create(ctx, t.object(nowText()));
      if (created) return Ok();
      // Kubernetes reports "already exists" with a reason of its own, which IsConflict does not
      // match although both use HTTP status 409. Without the flag the retry would end here.
      lostCreation = kube::IsAlreadyExists(created.error());
      return Fail(gofmt::Sprintf("failed to create %s %s: %v", t.resource, t.name, created.error()), created.error());
    }
    return Fail(gofmt::Sprintf("failed to apply patch %s on %s: %v", *data, t.resource, patched.error()),
                patched.error());
  };
  // The error wraps the client's, so a conflict is recognised through it.
  return kube::OnError(
      t.retry, [&](const Error& e) { return lostCreation || kube::IsConflict(e); }, attempt, ctx);
}

// Retry targets, one per folder, workspace or member.
std::string foldersAuthzTarget(int64_t id) { return gofmt::Sprintf("folders-authz/%v", id); }
// The prefix keeps the two singletons apart: folder 7 gives "folders-authz/7" and "folder-tree/7".
// The id keeps folders apart although they share one object, so a pending retry for folder 7 is
// not displaced by a trigger for folder 8.
std::string folderTreeTarget(int64_t id) { return gofmt::Sprintf("folder-tree/%v", id); }
std::string workspaceTarget(int64_t id) { return gofmt::Sprintf("workspace/%v", id); }
// The type is part of the target, so a user and a group both called devs keep separate retries:
// "members-roles/user/devs" and "members-roles/group/devs".
std::string membersRolesTarget(const std::string& name, const std::string& type) {
  return gofmt::Sprintf("members-roles/%s/%s", type, name);
}

// Sets the metadata only; the caller fills in the spec. With an empty ns the namespace key is left
// out altogether, as the cluster-wide kinds here (Workspace and MembersRoles) need.
template <class K>
K named(const std::string& name, const std::string& ns = "") {
  K obj;
  obj.ObjectMeta["name"] = name;
  if (!ns.empty()) obj.ObjectMeta["namespace"] = ns;
  return obj;
}

}  // namespace

// The returned pointer does not own the client. The workers ask for it anew on each run and use it
// only within that run.
Result<const crd::client::v1alpha1::OrvaneV1alpha1Client*> AuthzChangeTriggerKubeClient::client() const {
  if (!orvaneClient_ || !orvaneClient_->OrvaneV1alpha1()) return Fail("the orvane.io client is not configured");
  return orvaneClient_->OrvaneV1alpha1().get();
}

// Returns r unchanged, so the caller still sees the failure of the first try even when a retry is
// scheduled. The attempt runs after the trigger has returned: it must hold copies of its
// arguments, use the context it is given instead of the caller's, and not outlive this object.
Result<void> AuthzChangeTriggerKubeClient::settle(const std::string& target, TriggerRetrier::Clock::time_point began,
                                                  Result<void> r, TriggerRetrier::Attempt again) {
  if (r) {
    retrier_.Landed(target, began);
  } else if (client()) {
    // Without a client nothing could ever land; everything else may pass.
    retrier_.Schedule(target, std::move(again));
  }
  return r;
}

// --- FoldersAuthz and FolderTree

Result<void> AuthzChangeTriggerKubeClient::foldersAuthzChange(const Context& ctx, int64_t folderId) const {
  auto c = client();
  if (!c) return Fail(c.error());
  // The object callback is used only when the patch finds nothing. It sets the same two spec
  // fields as the patch, so both routes leave the same marker; a field added to one belongs in the
  // other too.
  target<crdv1::FoldersAuthz> t{(*c)->FoldersAuthzes(kAuthzSystemNamespace), "foldersauthzes.orvane.io",
                                kFoldersAuthzName, kSingletonRetry, [folderId](const std::string& now) {
                                  auto obj = named<crdv1::FoldersAuthz>(kFoldersAuthzName, kAuthzSystemNamespace);
                                  obj.Spec.ChangedFolderId = folderId;
                                  obj.Spec.ChangeTriggeredTime = now;
                                  return obj;
                                }};
  return patchOrCreate<crdv1::FoldersAuthz>(ctx, t, [folderId](const std::string& now) {
    // Both fields go in one patch, which JSON Patch applies whole or not at all, so an id is never
    // stored without its trigger time.
    return std::vector{replaceOp("/spec/changedFolderId", folderId), replaceOp("/spec/changeTriggeredTime", now)};
  });
}

// The same steps as foldersAuthzChange on a different singleton, so a change of the hierarchy is
// marked apart from a change of the bindings.
Result<void> AuthzChangeTriggerKubeClient::folderTreeChange(const Context& ctx, int64_t folderId) const {
  auto c = client();
  if (!c) return Fail(c.error());
  target<crdv1::FolderTree> t{(*c)->FolderTrees(kAuthzSystemNamespace), "foldertrees.orvane.io", kFolderTreeName,
                              kSingletonRetry, [folderId](const std::string& now) {
                                auto obj = named<crdv1::FolderTree>(kFolderTreeName, kAuthzSystemNamespace);
                                obj.Spec.ChangedFolderId = folderId;
                                obj.Spec.ChangeTriggeredTime = now;
                                return obj;
                              }};
  return patchOrCreate<crdv1::FolderTree>(ctx, t, [folderId](const std::string& now) {
    return std::vector{replaceOp("/spec/changedFolderId", folderId), replaceOp("/spec/changeTriggeredTime", now)};
  });
}

Result<void> AuthzChangeTriggerKubeClient::TriggerFoldersAuthzChange(const Context& ctx, int64_t folderId) {
  // Taken before Do, which may wait on a run that is already under way. Taken afterwards, it would
  // make the write look newer than it is.
  const auto began = TriggerRetrier::Clock::now();
  // Concurrent triggers for one folder share a single run and its result: two for folder 7 meet
  // under "trigger-folders-authz-7", while folder 8 gets its own run. Each caller then settles the
  // result for itself.
  auto r = triggerFoldersAuthzSingle_.Do(gofmt::Sprintf("trigger-folders-authz-%v", folderId),
                                         triggerFoldersAuthzExpire, [&] { return foldersAuthzChange(ctx, folderId); });
  return settle(foldersAuthzTarget(folderId), began, std::move(r),
                [this, folderId](const Context& c) { return foldersAuthzChange(c, folderId); });
}

Result<void> AuthzChangeTriggerKubeClient::TriggerFolderTreeChange(const Context& ctx, int64_t folderId) {
  const auto began = TriggerRetrier::Clock::now();
  auto r = triggerFolderTreeSingle_.Do(gofmt::Sprintf("trigger-folder-tree-%v", folderId), triggerFolderTreeExpire,
                                       [&] { return folderTreeChange(ctx, folderId); });
  return settle(folderTreeTarget(folderId), began, std::move(r),
                [this, folderId](const Context& c) { return folderTreeChange(c, folderId); });
}

// --- Workspace

Result<void> AuthzChangeTriggerKubeClient::workspaceAuthzChange(const Context& ctx, int64_t workspaceId,
                                                                const std::string& alias) const {
  auto c = client();
  if (!c) return Fail(c.error());
  // The name comes from the id alone, so a renamed workspace keeps its object and only the alias
  // in the spec changes.
  const std::string name = crdv1::WorkspaceObjectName(workspaceId);
  target<crdv1::Workspace> t{(*c)->Workspaces(), "workspaces.orvane.io", name, kWorkspaceRetry,
                             [name, alias](const std::string& now) {
                               auto obj = named<crdv1::Workspace>(name);
                               obj.Spec.Alias = alias;
                               obj.Spec.ChangeTriggeredTime = now;
                               return obj;
                             }};
  // Holding alias by reference is enough here, because patchOrCreate builds the operations before
  // it returns.
  return patchOrCreate<crdv1::Workspace>(ctx, t, [&alias](const std::string& now) {
    return std::vector{replaceOp("/spec/alias", alias), replaceOp("/spec/changeTriggeredTime", now)};
  });
}

Result<void> AuthzChangeTriggerKubeClient::TriggerWorkspaceAuthzChange(const Context& ctx,
                                                                       const domain::Folder& params) {
  // The alias is part of the key: a trigger with a new alias never joins a
  // patch that writes the old one.
  const auto began = TriggerRetrier::Clock::now();
  auto r = triggerWorkspaceAuthzSingle_.Do(gofmt::Sprintf("trigger-workspace-authz-%v-%v", params.Id, params.Alias),
                                           triggerWorkspaceAuthzExpire,
                                           [&] { return workspaceAuthzChange(ctx, params.Id, params.Alias); });
  // Unlike the key above, the retry target leaves the alias out. After a rename from a to b, a
  // pending retry that would write a must give way to the newer trigger and not put the old alias
  // back.
  return settle(workspaceTarget(params.Id), began, std::move(r),
                [this, id = params.Id, alias = params.Alias](const Context& c) {
                  return workspaceAuthzChange(c, id, alias);
                });
}

Result<void> AuthzChangeTriggerKubeClient::workspaceAuthzDelete(const Context& ctx, int64_t workspaceId) const {
  auto c = client();
  if (!c) return Fail(c.error());
  const std::string name = crdv1::WorkspaceObjectName(workspaceId);
  auto workspaces = (*c)->Workspaces();
  auto current = workspaces.Get(ctx, name);
  if (!current) {
    // An object that is already gone counts as deleted, which makes the deletion repeatable and
    // lets a scheduled retry end in success.
    if (kube::IsNotFound(current.error())) return Ok();
    return Fail(current.error());
  }
  // If someone else deletes the object between the Get and this call, the resulting error makes
  // settle schedule a retry, whose Get then finds nothing and succeeds.
  return workspaces.Delete(ctx, name);
}

Result<void> AuthzChangeTriggerKubeClient::TriggerWorkspaceAuthzDelete(const Context& ctx,
                                                                       const domain::Folder& params) {
  // Shares the workspace's retry with its changes: the newest of them wins.
  const auto began = TriggerRetrier::Clock::now();
  // The shared target matters because a change creates a missing object: a leftover retry of an
  // earlier change, run after this deletion, would bring the Workspace back.
  return settle(workspaceTarget(params.Id), began, workspaceAuthzDelete(ctx, params.Id),
                [this, id = params.Id](const Context& c) { return workspaceAuthzDelete(c, id); });
}

Result<void> AuthzChangeTriggerKubeClient::TriggerWorkspaceAuthzOrFoldersAuthzChange(const Context& ctx,
                                                                                     const domain::Folder& params) {
  // Only the exact value 1 means a workspace; any other value takes the folder path, which needs
  // the id but not the alias.
  if (params.IsWorkspace == 1) return TriggerWorkspaceAuthzChange(ctx, params);
  return TriggerFoldersAuthzChange(ctx, params.Id);
}

Result<void> AuthzChangeTriggerKubeClient::TriggerWorkspaceAuthzOrFoldersAuthzDelete(const Context& ctx,
                                                                                     const domain::Folder& params) {
  // A folder has no object of its own to delete, since one FoldersAuthz serves all folders. Its
  // deletion is therefore marked as a change that carries its id.
  if (params.IsWorkspace != 1) return TriggerFoldersAuthzChange(ctx, params.Id);
  return TriggerWorkspaceAuthzDelete(ctx, params);
}

// --- MembersRoles

Result<void> AuthzChangeTriggerKubeClient::TriggerMembersRolesChange(const Context& ctx,
                                                                     const std::string& memberName,
                                                                     const std::string& memberType) {
  const auto began = TriggerRetrier::Clock::now();
  // No single-flight here: every call writes its own marker. The retry copies the name and type,
  // since the references end with the caller.
  return settle(membersRolesTarget(memberName, memberType), began, membersRolesChange(ctx, memberName, memberType),
                [this, memberName, memberType](const Context& c) {
                  return membersRolesChange(c, memberName, memberType);
                });
}

Result<void> AuthzChangeTriggerKubeClient::membersRolesChange(const Context& ctx, const std::string& memberName,
                                                              const std::string& memberType) const {
  auto c = client();
  if (!c) return Fail(c.error());
  // Capturing by reference is fine in both lambdas of this method, as they are used only while
  // patchOrCreate runs.
  target<crdv1::MembersRoles> t{(*c)->MembersRoleses(), "membersroleses.orvane.io", kMembersRolesName,
                                kSingletonRetry, [&](const std::string& now) {
                                  auto obj = named<crdv1::MembersRoles>(kMembersRolesName);
                                  obj.Spec.ChangeTriggeredTime = now;
                                  obj.Spec.ChangedMemberName = memberName;
                                  obj.Spec.ChangedMemberType = memberType;
                                  return obj;
                                }};
  return patchOrCreate<crdv1::MembersRoles>(ctx, t, [&](const std::string& now) {
    // Name and type travel in one patch, so the stored marker cannot pair the name from one
    // trigger with the type from another.
    return std::vector{replaceOp("/spec/changedMemberName", memberName),
                       replaceOp("/spec/changedMemberType", memberType),
                       replaceOp("/spec/changeTriggeredTime", now)};
  });
}

}  // namespace orvane::repository
