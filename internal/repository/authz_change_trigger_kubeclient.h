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
// A missing target object is created with the marker in its spec. Update
// conflicts are retried: 5 attempts 10 ms apart, for Workspace 4 attempts
// with waits of 10, 50 and 250 ms, each wait up to 10 % longer at random.
// Triggers of one folder, or of one workspace with one alias, that arrive
// while a patch for it is in flight join that patch and return its result,
// for at most 3 s (folders) or 1 s (workspaces) after the patch began.
// MembersRoles triggers and deletions are never collapsed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "api/crd/client/clientset/versioned/clientset.h"
#include "internal/domain/authz_cache.h"
#include "pkg/singleflight/singleflight.h"

namespace orvane::repository {

// How long a trigger's patch in flight collects the triggers of its key.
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
  using SingleFlight = singleflight::Group<Result<void>>;

  explicit AuthzChangeTriggerKubeClient(std::shared_ptr<const crd::client::Clientset> orvaneClient)
      : orvaneClient_(std::move(orvaneClient)) {}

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
  const SingleFlight& triggerFoldersAuthzSingle() const { return triggerFoldersAuthzSingle_; }
  const SingleFlight& triggerFolderTreeSingle() const { return triggerFolderTreeSingle_; }
  const SingleFlight& triggerWorkspaceAuthzSingle() const { return triggerWorkspaceAuthzSingle_; }

 private:
  // One patch-or-create with its retry each.
  Result<void> foldersAuthzChange(const Context& ctx, int64_t folderId) const;
  Result<void> folderTreeChange(const Context& ctx, int64_t folderId) const;
  Result<void> workspaceAuthzChange(const Context& ctx, int64_t workspaceId, const std::string& alias) const;
  Result<void> workspaceAuthzDelete(const Context& ctx, int64_t workspaceId) const;
  Result<const crd::client::v1alpha1::OrvaneV1alpha1Client*> client() const;

  std::shared_ptr<const crd::client::Clientset> orvaneClient_;
  SingleFlight triggerFoldersAuthzSingle_;
  SingleFlight triggerFolderTreeSingle_;
  SingleFlight triggerWorkspaceAuthzSingle_;
};

}  // namespace orvane::repository
