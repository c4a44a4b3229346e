// The change triggers of the authorizer over the orvane.io clientset. After a
// service has written folders, workspaces or role bindings, a trigger writes
// a change marker (the changed id or member and the trigger time) into the
// spec of the custom resource concerned with one JSON patch; the controller
// manager's reconciler of that kind then recomputes the resource's status
// from the database, and the API server's snapshots follow from the status.
//
//   FoldersAuthz "folders-authz" (orvane-system)  /spec/changedFolderId, /spec/changeTriggeredTime
//   FolderTree   "folder-tree"   (orvane-system)  /spec/changedFolderId, /spec/changeTriggeredTime
//   Workspace    "<workspace id>"                 /spec/alias, /spec/changeTriggeredTime
//   MembersRoles "members-roles"                  /spec/changedMemberName, /spec/changedMemberType,
//                                                 /spec/changeTriggeredTime
//
// A missing target object is created with the marker in its spec; a
// creation that loses the race to another trigger's creation patches the
// object that won instead. Update conflicts (and such lost creations) are
// retried: 5 attempts 10 ms apart, for Workspace 4 attempts with waits of
// 10, 50 and 250 ms, each wait up to 10 % longer at random.
//
// Triggers of one folder, or of one workspace with one alias, are collapsed
// (see TriggerCollapser): a call joins only a patch that has not been sent
// yet, so that every caller is followed by a patch sent after its call. A
// patch prepared while another of its key is in flight waits for that one
// for at most 3 s (folders) or 1 s (workspaces). MembersRoles triggers and
// deletions are never collapsed.
//
// A trigger that fails is returned to its caller and retried in the
// background until it lands (see TriggerRetrier), so the mirrors converge
// whatever the caller does with the error.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "api/crd/client/clientset/versioned/clientset.h"
#include "internal/authz/authz_change_trigger_kubeclient_collapse.h"
#include "internal/authz/authz_change_trigger_kubeclient_retry.h"
#include "internal/domain/authz_cache.h"

namespace orvane::repository {

// How long a trigger's patch waits for the one of its key in flight.
inline constexpr std::chrono::seconds triggerFoldersAuthzExpire{3};
inline constexpr std::chrono::seconds triggerFolderTreeExpire{3};
inline constexpr std::chrono::seconds triggerWorkspaceAuthzExpire{1};

// Where the singleton objects live.
inline constexpr const char* kAuthzSystemNamespace = "orvane-system";
inline constexpr const char* kFoldersAuthzName = "folders-authz";
inline constexpr const char* kFolderTreeName = "folder-tree";
inline constexpr const char* kMembersRolesName = "members-roles";

class AuthzChangeTriggerKubeClient : public domain::IAuthzChangeTrigger {
 public:
  explicit AuthzChangeTriggerKubeClient(std::shared_ptr<const crd::client::Clientset> orvaneClient,
                                        TriggerRetryOptions retry = {})
      : orvaneClient_(std::move(orvaneClient)), retrier_(retry) {}
  // Background retries end with the object.
  ~AuthzChangeTriggerKubeClient() override { retrier_.Stop(); }

  Result<void> TriggerFolderTreeChange(const Context& ctx, int64_t folderId) override;
  Result<void> TriggerFoldersAuthzChange(const Context& ctx, int64_t folderId) override;
  Result<void> TriggerMembersRolesChange(const Context& ctx, const std::string& memberName,
                                         const std::string& memberType) override;
  Result<void> TriggerWorkspaceAuthzChange(const Context& ctx, const domain::Folder& params) override;
  // Deletes the workspace's Workspace object; one that does not exist is no error.
  Result<void> TriggerWorkspaceAuthzDelete(const Context& ctx, const domain::Folder& params) override;
  // A workspace (IsWorkspace 1): TriggerWorkspaceAuthzChange; else TriggerFoldersAuthzChange(params.Id).
  Result<void> TriggerWorkspaceAuthzOrFoldersAuthzChange(const Context& ctx, const domain::Folder& params) override;
  // A workspace: its object is deleted; else TriggerFoldersAuthzChange(params.Id).
  Result<void> TriggerWorkspaceAuthzOrFoldersAuthzDelete(const Context& ctx, const domain::Folder& params) override;

  // The call collapsers, keyed "trigger-folders-authz-<id>",
  // "trigger-folder-tree-<id>" and "trigger-workspace-authz-<id>-<alias>".
  const TriggerCollapser& triggerFoldersAuthzSingle() const { return triggerFoldersAuthzSingle_; }
  const TriggerCollapser& triggerFolderTreeSingle() const { return triggerFolderTreeSingle_; }
  const TriggerCollapser& triggerWorkspaceAuthzSingle() const { return triggerWorkspaceAuthzSingle_; }
  // The background retries of failed triggers.
  const TriggerRetrier& retries() const { return retrier_; }

 private:
  // One patch-or-create with its retry each.
  Result<void> foldersAuthzChange(const Context& ctx, int64_t folderId) const;
  Result<void> folderTreeChange(const Context& ctx, int64_t folderId) const;
  Result<void> workspaceAuthzChange(const Context& ctx, int64_t workspaceId, const std::string& alias) const;
  Result<void> workspaceAuthzDelete(const Context& ctx, int64_t workspaceId) const;
  Result<void> membersRolesChange(const Context& ctx, const std::string& memberName,
                                  const std::string& memberType) const;
  Result<const crd::client::v1alpha1::OrvaneV1alpha1Client*> client() const;
  // Hands a failed trigger of `target` to the retries (or tells them that
  // one began at `began` and landed), and returns `r`.
  Result<void> settle(const std::string& target, TriggerRetrier::Clock::time_point began, Result<void> r,
                      TriggerRetrier::Attempt again);

  std::shared_ptr<const crd::client::Clientset> orvaneClient_;
  TriggerCollapser triggerFoldersAuthzSingle_;
  TriggerCollapser triggerFolderTreeSingle_;
  TriggerCollapser triggerWorkspaceAuthzSingle_;
  TriggerRetrier retrier_;  // last: its task uses the members above
};

}  // namespace orvane::repository
