// The in-memory authorizer. Three snapshots answer every permission check:
//
//   roles      which permissions each role carries, and which platform roles
//              each user and group holds (OrvaneRoles, MembersRoles status;
//              see authz_role_index.h);
//   folders    which roles each user and group holds through folder
//              bindings, each binding stored once on its own folder and
//              found from any folder below it (FoldersAuthz, FolderTree
//              status, folder ids of the store; see authz_node_index.h);
//   workspaces which roles each user and group holds on each workspace
//              through bindings on the workspace itself, and the folder
//              each workspace lies in, as the Workspace objects' status
//              lists them (workspace ids of the store). A workspace check
//              adds the folder bindings that reach that folder, from the
//              folder snapshot, folder roles acting as the workspace role of
//              their level: a folder change reaches every workspace below
//              it with one folder build. A status without the folder (an
//              older writer) lists the inherited roles with its own, and is
//              read as it stands. The check finds the workspace's folder in
//              the hierarchy through the workspaces' places (made from one
//              workspace snapshot and one hierarchy, authz_workspace_places.h),
//              and reads the folder bindings only of the caller's keys that
//              the folder snapshot's filter at that folder passes.
//
// Roles, members and folders are numbered inside the snapshots, so a check
// hashes the caller's member keys once and compares numbers from then on.
// Role numbers come from one name table shared by the three builds, so that
// the folder and workspace snapshots agree with any roles snapshot.
//
// Each snapshot is built whole from the custom resources' status (as the
// informer caches hold it) and published with one atomic store; a published
// snapshot never changes and checks read the slots without a lock (the
// single checks without even a reference count: see authz_snapshot_slot.h). A slot is
// empty until its first build; checks then see no roles and no bindings. A
// failed build logs and leaves the slot as it was. Checks never touch a
// store or the Kubernetes API. A rebuild reuses what its previous snapshot
// already holds where that is cheap to tell: compiled role patterns, and the
// folder hierarchy when its edges are unchanged.
//
// The builds are also free functions over plain object lists (buildRoles,
// buildFolders, buildWorkspaces), so that they can be run and tested without
// informers.
//
// When the builds run: NewAuthzCacheRepository registers handlers on the
// informers of the five kinds that signal one of three capacity-1 queues, and
// starts one refresh task per queue (see authz_cache_refresh.h). No build runs
// at construction: the informers' first adds, once the factory is started,
// cause the first builds, and a kind with no object at all leaves its
// snapshot empty.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/crd/apis/orvane/v1alpha1/kinds.h"
#include "api/crd/client/listers/orvane/v1alpha1/listers.h"
#include "internal/authz/authz_administrator_hold.h"
#include "internal/authz/authz_list_set_cache.h"
#include "internal/authz/authz_node_index.h"
#include "internal/authz/authz_snapshot_slot.h"
#include "internal/authz/authz_workspace_list_index.h"
#include "internal/authz/authz_workspace_places.h"
#include "internal/domain/authz_cache.h"
#include "internal/domain/authz_engine.h"
#include "internal/domain/folder_repository.h"
#include "internal/infra/types/permission.h"

namespace orvane::db {
class DB;
using DBPtr = std::shared_ptr<DB>;
}  // namespace orvane::db

namespace orvane::crd::client {
class Clientset;
namespace informers {
class SharedInformerFactory;
namespace v1alpha1 {
class Interface;
}
}  // namespace informers
}  // namespace orvane::crd::client

namespace orvane::repository {


// Where the builds read the custom resources: every object of each kind, in
// every namespace. FromListers reads the informers' caches.
struct AuthzCacheSources {
  template <class K>
  using ListFunc = std::function<Result<std::vector<authz::Ref<K>>>()>;

  ListFunc<authz::crdv1::OrvaneRoles> listOrvaneRoles;
  ListFunc<authz::crdv1::MembersRoles> listMembersRoles;
  ListFunc<authz::crdv1::FoldersAuthz> listFoldersAuthz;
  ListFunc<authz::crdv1::FolderTree> listFolderTrees;
  ListFunc<authz::crdv1::Workspace> listWorkspaces;

  static AuthzCacheSources FromListers(crd::client::listers::v1alpha1::OrvaneRolesLister rolesLister,
                                       crd::client::listers::v1alpha1::MembersRolesLister membersRolesLister,
                                       crd::client::listers::v1alpha1::FoldersAuthzLister folderLister,
                                       crd::client::listers::v1alpha1::FolderTreeLister folderTreeLister,
                                       crd::client::listers::v1alpha1::WorkspaceLister workspaceLister);
};

class AuthzCacheRefresher;

class AuthzCacheRepository : public domain::IAuthzEngine {
 public:
  // folders gives the folder and workspace ids; triggers carries out the
  // Trigger* operations. Every slot starts empty; nothing is built here, and
  // no refresh task runs until StartRefresh.
  AuthzCacheRepository(AuthzCacheSources sources, std::shared_ptr<domain::IFolderRepository> folders,
                       std::shared_ptr<domain::IAuthzChangeTrigger> triggers);
  ~AuthzCacheRepository() override;  // stops the refresh tasks

  // Registers the signalling handlers on the informers of the five kinds and
  // starts the three refresh tasks. Call once.
  void StartRefresh(crd::client::informers::v1alpha1::Interface informers);
  // Ends the refresh tasks (a build in progress finishes, its store reads
  // cancelled); signals are dropped from then on.
  void StopRefresh() override;
  // The three signals: never wait, and a queue already holding a signal
  // drops the new one. Without StartRefresh nobody takes them.
  void notifyRoles();
  void notifyFolders();
  void notifyWorkspaces();

  // Readiness. MarkSourcesSynced notes the moment the informers hold their
  // first lists and asks for a build of every snapshot; from then on
  // SnapshotsBuiltSinceSync tells whether each snapshot has been published
  // by a build that began after that moment (a build that began earlier may
  // have seen a partial list). A build that fails publishes nothing: a
  // caller that waits signals again (RequestSnapshotBuilds: the three
  // notify* above).
  void MarkSourcesSynced() override;
  bool SnapshotsBuiltSinceSync() const override;
  void RequestSnapshotBuilds() override;
  // The administrator `adminId` holds its platform roles as `read` gives
  // them from the database until the mirrors carry its binding (see
  // authz_administrator_hold.h), whichever process started first. Set
  // before MarkSourcesSynced, so that the builds readiness waits for see it.
  void HoldAdministratorUntilMirrored(std::string adminId, domain::AdministratorBindingsFunc read) override;

  Result<types::Permissions> GetFolderPermissions(const std::string& userId, const std::vector<std::string>& groupIds,
                                                  int64_t folderId, const types::Permissions& permissions) override;
  Result<std::vector<std::string>> GetUserGlobalRoles(const std::string& userId,
                                                      const std::vector<std::string>& groupIds) override;
  Result<types::Permissions> GetWorkspacePermissions(const std::string& userId,
                                                     const std::vector<std::string>& groupIds, int64_t workspaceId,
                                                     const types::Permissions& permissions) override;
  Result<std::vector<domain::AuthzFolder>> ListFoldersByPermission(const std::string& userId,
                                                                   const std::vector<std::string>& groupIds,
                                                                   const types::Permission& permission) override;
  Result<domain::AuthzFoldersByPermission> ListFoldersByPermissions(const std::string& userId,
                                                                    const std::vector<std::string>& groupIds,
                                                                    const types::Permissions& permissions) override;
  Result<std::vector<domain::AuthzFolder>> ListVisibleFolders(const std::string& userId,
                                                              const std::vector<std::string>& groupIds) override;
  Result<std::vector<domain::AuthzFolder>> ListWorkspacesByPermission(const std::string& userId,
                                                                      const std::vector<std::string>& groupIds,
                                                                      const types::Permission& permission) override;
  Result<domain::AuthzFoldersByPermission> ListWorkspacesByPermissions(const std::string& userId,
                                                                       const std::vector<std::string>& groupIds,
                                                                       const types::Permissions& permissions) override;

  Result<void> TriggerFolderTreeChange(const Context& ctx, int64_t folderId) override;
  Result<void> TriggerFoldersAuthzChange(const Context& ctx, int64_t folderId) override;
  Result<void> TriggerMembersRolesChange(const Context& ctx, const std::string& memberName,
                                         const std::string& memberType) override;
  Result<void> TriggerWorkspaceAuthzChange(const Context& ctx, const domain::Folder& params) override;
  Result<void> TriggerWorkspaceAuthzDelete(const Context& ctx, const domain::Folder& params) override;
  Result<void> TriggerWorkspaceAuthzOrFoldersAuthzChange(const Context& ctx, const domain::Folder& params) override;
  Result<void> TriggerWorkspaceAuthzOrFoldersAuthzDelete(const Context& ctx, const domain::Folder& params) override;

  Result<types::Permissions> VerifyAndFilterGlobalRoles(const std::string& userId,
                                                        const std::vector<std::string>& groupIds,
                                                        const types::Permissions& permissions) override;
  Result<bool> VerifyFolderPermission(const std::string& userId, const std::vector<std::string>& groupIds,
                                      int64_t folderId, const types::Permission& permission) override;
  Result<bool> VerifyGlobalPermission(const std::string& userId, const std::vector<std::string>& groupIds,
                                      const types::Permission& permission) override;
  Result<bool> VerifyGlobalRoles(const std::string& userId, const std::vector<std::string>& groupIds,
                                 const std::vector<domain::GlobalRole>& roles, const types::VerifyMode& mode) override;
  Result<bool> VerifyMemberRoleFolderAndWorkspacePermissions(const std::string& userId,
                                                             const std::vector<std::string>& groupIds,
                                                             const types::Permissions& permissions,
                                                             const types::VerifyMode& mode) override;
  Result<bool> VerifyWorkspacePermission(const std::string& userId, const std::vector<std::string>& groupIds,
                                         int64_t workspaceId, const types::Permission& permission) override;

  // The same over keys the request built once: nothing is hashed here but
  // the permission.
  Result<types::Permissions> GetFolderPermissions(const domain::AuthzCallerKeys& caller, int64_t folderId,
                                                  const types::Permissions& permissions) override;
  Result<std::vector<std::string>> GetUserGlobalRoles(const domain::AuthzCallerKeys& caller) override;
  Result<types::Permissions> GetWorkspacePermissions(const domain::AuthzCallerKeys& caller, int64_t workspaceId,
                                                     const types::Permissions& permissions) override;
  Result<std::vector<domain::AuthzFolder>> ListFoldersByPermission(const domain::AuthzCallerKeys& caller,
                                                                   const types::Permission& permission) override;
  Result<domain::AuthzFoldersByPermission> ListFoldersByPermissions(const domain::AuthzCallerKeys& caller,
                                                                    const types::Permissions& permissions) override;
  Result<std::vector<domain::AuthzFolder>> ListVisibleFolders(const domain::AuthzCallerKeys& caller) override;
  Result<std::vector<domain::AuthzFolder>> ListWorkspacesByPermission(const domain::AuthzCallerKeys& caller,
                                                                      const types::Permission& permission) override;
  Result<domain::AuthzFoldersByPermission> ListWorkspacesByPermissions(const domain::AuthzCallerKeys& caller,
                                                                       const types::Permissions& permissions) override;
  Result<std::vector<int64_t>> ListWorkspaceIdsByPermission(const domain::AuthzCallerKeys& caller,
                                                           const types::Permission& permission) override;
  // The two listing sets, kept per caller while the snapshots they come
  // from stand (see authz_list_set_cache.h; authz_cache_list_sets.cpp).
  Result<domain::NodeIdSet> WorkspaceIdSetByPermission(const domain::AuthzCallerKeys& caller,
                                                       const types::Permission& permission) override;
  Result<domain::NodeIdSet> VisibleFolderIdSet(const domain::AuthzCallerKeys& caller) override;
  Result<types::Permissions> VerifyAndFilterGlobalRoles(const domain::AuthzCallerKeys& caller,
                                                        const types::Permissions& permissions) override;
  Result<bool> VerifyFolderPermission(const domain::AuthzCallerKeys& caller, int64_t folderId,
                                      const types::Permission& permission) override;
  Result<bool> VerifyGlobalPermission(const domain::AuthzCallerKeys& caller,
                                      const types::Permission& permission) override;
  Result<bool> VerifyGlobalRoles(const domain::AuthzCallerKeys& caller, const std::vector<domain::GlobalRole>& roles,
                                 const types::VerifyMode& mode) override;
  Result<bool> VerifyMemberRoleFolderAndWorkspacePermissions(const domain::AuthzCallerKeys& caller,
                                                             const types::Permissions& permissions,
                                                             const types::VerifyMode& mode) override;
  Result<bool> VerifyWorkspacePermission(const domain::AuthzCallerKeys& caller, int64_t workspaceId,
                                         const types::Permission& permission) override;

  // The builds, each run by its own refresh task only (so two builds of one
  // snapshot never overlap). Each lists its sources, builds a whole new
  // snapshot and publishes it; on any failure it logs at error level and
  // publishes nothing. ctx bounds the store reads.
  void refreshRoles();
  void refreshFolders(const Context& ctx = Context::Background());
  void refreshWorkspaces(const Context& ctx = Context::Background());

  // The slots' current snapshots; null before the first build.
  std::shared_ptr<const authz::rolesAuthorizer> getRoleAuthorizer() const { return roleAuthorizer_.load(); }
  std::shared_ptr<const authz::folderAuthorizer> getFolderAuthorizer() const { return folderAuthorizer_.load(); }
  std::shared_ptr<const authz::workspaceAuthorizer> getWorkspaceAuthorizer() const {
    return workspaceAuthorizer_.load();
  }

 private:
  // The snapshots one check reads, loaded once; roles is never null (an
  // empty snapshot before the first build).
  struct view;
  view load() const;

  // The checks and listings over the caller's member keys (user first, then
  // groups), whichever form the caller came in.
  using memberKeys = std::span<const authz::hashedKey>;
  Result<bool> verifyNode(bool workspace, memberKeys keys, int64_t nodeId, const types::Permission& permission) const;
  Result<bool> verifyGlobal(memberKeys keys, const types::Permission& permission) const;
  Result<std::vector<domain::AuthzFolder>> listNodes(bool workspace, memberKeys keys,
                                                     const types::Permission& permission) const;
  Result<domain::AuthzFoldersByPermission> listNodesByPermissions(bool workspace, memberKeys keys,
                                                                  const types::Permissions& permissions) const;
  Result<types::Permissions> nodePermissions(bool workspace, memberKeys keys, int64_t nodeId,
                                             const types::Permissions& permissions) const;
  Result<std::vector<domain::AuthzFolder>> visibleFolders(memberKeys keys) const;
  Result<std::vector<std::string>> globalRoles(memberKeys keys) const;
  Result<types::Permissions> filterGlobal(memberKeys keys, const types::Permissions& permissions) const;
  Result<bool> verifyGlobalRoles(memberKeys keys, const std::vector<domain::GlobalRole>& roles,
                                 const types::VerifyMode& mode) const;
  Result<bool> verifyAnyNode(memberKeys keys, const types::Permissions& permissions,
                             const types::VerifyMode& mode) const;
  // Starts loading the user key's buckets in the roles snapshot and, as
  // asked, the folder or workspace one.
  void prefetchUserBuckets(const authz::hashedKey& user, bool folders, bool workspaces) const;
  Result<domain::IAuthzChangeTrigger*> trigger() const;

  AuthzCacheSources sources_;
  std::shared_ptr<authz::roleNameTable> roleNames_ = std::make_shared<authz::roleNameTable>();
  std::shared_ptr<domain::IFolderRepository> folders_;
  std::shared_ptr<domain::IAuthzChangeTrigger> triggers_;
  authz::snapshotSlot<authz::rolesAuthorizer> roleAuthorizer_;
  authz::snapshotSlot<authz::folderAuthorizer> folderAuthorizer_;
  authz::snapshotSlot<authz::workspaceAuthorizer> workspaceAuthorizer_;
  // The workspaces' places in the folder hierarchy (authz_workspace_places.h),
  // made again after each workspace build and each folder build that
  // changes the hierarchy, by whichever refresh task comes last.
  authz::snapshotSlot<authz::workspacePlaces> workspacePlaces_;
  std::mutex placesMu_;
  void refreshWorkspacePlaces();
  // Per snapshot: the sequence number of the last build begun and of the
  // last one published, and the last begun when the sources synced.
  struct buildSequence {
    std::atomic<uint64_t> begun{0};
    std::atomic<uint64_t> published{0};
    std::atomic<uint64_t> atSync{UINT64_MAX};
    bool builtSinceSync() const {
      const uint64_t mark = atSync.load();
      return mark != UINT64_MAX && published.load() > mark;
    }
  };
  buildSequence roleBuilds_, folderBuilds_, workspaceBuilds_;
  std::atomic<std::shared_ptr<authz::administratorHold>> adminHold_;
  authz::listSetCache listSets_;
  // The workspaces below each part of the hierarchy, for the listings
  // (authz_workspace_list_index.h): made again, as the places are, after
  // each workspace build and each folder build that changes the hierarchy.
  authz::snapshotSlot<authz::workspaceListIndex> workspaceLists_;
  std::mutex listsMu_;
  void refreshWorkspaceLists();
  // Last, so that its tasks, which use the members above, end first.
  std::unique_ptr<AuthzCacheRefresher> refresher_;
};

// The API server's authorizer: the folder and workspace ids come from the
// folder store over db; the triggers patch through orvaneClient; the
// snapshots are built from the caches of the factory's orvane.io v1alpha1
// informers of FoldersAuthz, OrvaneRoles, MembersRoles, Workspace and
// FolderTree, on which the refresh handlers are registered here. The refresh
// tasks run from here on; the caller starts the factory later.
std::shared_ptr<domain::IAuthzEngine> NewAuthzCacheRepository(
    db::DBPtr db, std::shared_ptr<const crd::client::Clientset> orvaneClient,
    const std::shared_ptr<crd::client::informers::SharedInformerFactory>& informerFactory);

}  // namespace orvane::repository
