// The in-memory authorizer. Three snapshots answer every permission check:
//
//   roles      which permissions each role carries, and which platform roles
//              each user and group holds (OrvaneRoles, MembersRoles status);
//   folders    which roles each user and group holds on each folder, roles
//              bound on a folder spread over every sub-folder below it
//              (FoldersAuthz, FolderTree status, folder ids of the store);
//   workspaces which roles each user and group holds on each workspace, as
//              the Workspace objects' status lists them (workspace ids of the
//              store).
//
// Each snapshot is built whole from the custom resources' status (as the
// informer caches hold it) and published with one atomic store; a published
// snapshot never changes and checks read the slots without a lock. A slot is
// empty until its first build; checks then see no roles and no bindings. A
// failed build logs and leaves the slot as it was. Checks never touch a
// store or the Kubernetes API.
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
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/crd/apis/orvane/v1alpha1/kinds.h"
#include "api/crd/client/listers/orvane/v1alpha1/listers.h"
#include "internal/domain/authz_cache.h"
#include "internal/domain/folder_repository.h"
#include "internal/infra/types/permission.h"

namespace re2 {
class RE2;
}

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

namespace authz {

namespace crdv1 = ::orvane::crd::v1alpha1;
template <class K>
using Ref = std::shared_ptr<const K>;

// A requested permission with its pattern, made once per check.
struct requestedPermission {
  explicit requestedPermission(const types::Permission& p);
  const types::Permission& permission;
  std::shared_ptr<const re2::RE2> regex;  // only for a text with "*" that compiles
};

// One permission of a role: the text as the role lists it and, when the
// text holds "*", its compiled pattern ("." literal, "*" one or more
// characters other than ".", the whole text anchored).
struct rolePermission {
  std::string permission;
  std::shared_ptr<const re2::RE2> regex;

  // Whether this permission grants p. When either side has a pattern, one
  // pattern must match the other side's whole text (equal texts are not
  // compared then); otherwise the texts must be equal, byte for byte.
  bool check(const requestedPermission& p) const;
};

// The permissions of a role; a pattern that does not compile leaves the
// permission without one (the warning is logged), so it grants its own text.
rolePermission makeRolePermission(std::string text);

// Role name -> the role's permissions, in the role's order.
struct rolePermissions : std::unordered_map<std::string, std::vector<rolePermission>> {
  // Granted at the first permission of the named roles (in order) that
  // grants p; a name without an entry grants nothing.
  bool checkRolesPermission(const std::vector<std::string>& roleNames, const requestedPermission& p) const;
};

// A member's roles: on the platform, or on one node of a node index.
struct memberRoles {
  std::string memberName;
  std::string memberType;
  std::vector<std::string> roles;
};

// Member key ("%s-%s" of name and type) -> platform roles.
using membersRoles = std::unordered_map<std::string, memberRoles>;

// Member key -> node id -> the member's roles on that node.
using folderIndex = std::unordered_map<std::string, std::unordered_map<int64_t, memberRoles>>;

// The roles snapshot.
struct rolesAuthorizer {
  ::orvane::repository::authz::rolePermissions roles;
  ::orvane::repository::authz::membersRoles membersRoles;

  // The platform roles of the user and the groups, sorted, each once.
  std::vector<std::string> getRoles(const std::string& username, const std::vector<std::string>& groups) const;
  // As checkRolesPermission, except that "*.*.*" is granted to anyone.
  bool checkPermission(const std::vector<std::string>& roleNames, const requestedPermission& p) const;
  // "oneOf": one permission suffices (none: not granted); any other mode:
  // all are needed (none: granted).
  bool checkPermissionsWithMode(const std::vector<std::string>& roleNames, const types::Permissions& permissions,
                                const types::VerifyMode& mode) const;
};

// The role names a user and groups hold on any node of an index, each once,
// in order of first sight (the user first, then the groups in order).
std::vector<std::string> getMemberRoles(const folderIndex& index, const std::string& username,
                                        const std::vector<std::string>& groups);

// The folder snapshot: every folder id (no workspaces) in store order, and
// the roles each member holds on each folder, inherited ones included (a
// name may repeat).
struct folderAuthorizer {
  std::vector<int64_t> folders;
  folderIndex foldersIndex;

  std::vector<std::string> getMemberRoles(const std::string& username, const std::vector<std::string>& groups) const {
    return authz::getMemberRoles(foldersIndex, username, groups);
  }
};

// The workspace snapshot: every workspace id in store order, and each
// member's roles on each workspace exactly as its Workspace status lists
// them (inheritance from folders is already in that list).
struct workspaceAuthorizer {
  std::vector<int64_t> workspaces;
  folderIndex workspaceIndex;

  std::vector<std::string> getMemberRoles(const std::string& username, const std::vector<std::string>& groups) const {
    return authz::getMemberRoles(workspaceIndex, username, groups);
  }
};

// The folder hierarchy, built from the parent-to-child edges while the
// folder snapshot is built, and dropped afterwards.
struct folderTreeNode {
  int64_t id = 0;
  std::map<int64_t, folderTreeNode*> children;  // owned by folderTree::nodeMap
};

struct folderTree {
  static constexpr int64_t kRootId = 1;

  folderTreeNode* root = nullptr;
  // Every node reachable from the root, one per id.
  std::unordered_map<int64_t, std::unique_ptr<folderTreeNode>> nodeMap;

  // The ids of every node below id (children, their children, ...; not id
  // itself), ascending, each once. Empty for an id outside the tree.
  std::vector<int64_t> searchAllSubNodes(int64_t id) const;
};

// The tree of the nodes reachable from folder 1 over the edges (ancestor ->
// descendant), one node per id: a repeated edge changes nothing, and an edge
// back to a node already in the tree (a cycle) is not followed again.
folderTree buildFolderTree(const std::vector<crdv1::FolderTreeNode>& edges);

// Adds binding.Role to the binding's member at node id, making the member's
// entries as needed; a role already there is added again.
void buildFolderMembers(folderIndex& index, int64_t nodeId, const crdv1::Folder& binding);

// The snapshot builds over plain lists (in list order; a later role of the
// same name, or a later record of the same member, replaces the earlier).
std::shared_ptr<const rolesAuthorizer> buildRoles(const std::vector<Ref<crdv1::OrvaneRoles>>& roles,
                                                  const std::vector<Ref<crdv1::MembersRoles>>& members);
std::shared_ptr<const folderAuthorizer> buildFolders(const std::vector<Ref<crdv1::FoldersAuthz>>& bindings,
                                                     const std::vector<Ref<crdv1::FolderTree>>& trees,
                                                     std::vector<int64_t> folderIds);
// A Workspace object whose name is not a decimal number is skipped (logged).
std::shared_ptr<const workspaceAuthorizer> buildWorkspaces(const std::vector<Ref<crdv1::Workspace>>& workspaces,
                                                           std::vector<int64_t> workspaceIds);

}  // namespace authz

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

class AuthzCacheRepository : public domain::IAuthzCacheRepository {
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
  void StopRefresh();
  // The three signals: never wait, and a queue already holding a signal
  // drops the new one. Without StartRefresh nobody takes them.
  void notifyRoles();
  void notifyFolders();
  void notifyWorkspaces();

  Result<types::Permissions> GetFolderPermissions(const std::string& username, const std::vector<std::string>& groups,
                                                  int64_t folderId, const types::Permissions& permissions) override;
  Result<std::vector<std::string>> GetUserGlobalRoles(const std::string& username,
                                                      const std::vector<std::string>& groups) override;
  Result<types::Permissions> GetWorkspacePermissions(const std::string& username,
                                                     const std::vector<std::string>& groups, int64_t workspaceId,
                                                     const types::Permissions& permissions) override;
  Result<std::vector<domain::AuthzFolder>> ListFoldersByPermission(const std::string& username,
                                                                   const std::vector<std::string>& groups,
                                                                   const types::Permission& permission) override;
  Result<domain::AuthzFoldersByPermission> ListFoldersByPermissions(const std::string& username,
                                                                    const std::vector<std::string>& groups,
                                                                    const types::Permissions& permissions) override;
  Result<std::vector<domain::AuthzFolder>> ListVisibleFolders(const std::string& username,
                                                              const std::vector<std::string>& groups) override;
  Result<std::vector<domain::AuthzFolder>> ListWorkspacesByPermission(const std::string& username,
                                                                      const std::vector<std::string>& groups,
                                                                      const types::Permission& permission) override;
  Result<domain::AuthzFoldersByPermission> ListWorkspacesByPermissions(const std::string& username,
                                                                       const std::vector<std::string>& groups,
                                                                       const types::Permissions& permissions) override;

  Result<void> TriggerFolderTreeChange(const Context& ctx, int64_t folderId) override;
  Result<void> TriggerFoldersAuthzChange(const Context& ctx, int64_t folderId) override;
  Result<void> TriggerMembersRolesChange(const Context& ctx, const std::string& memberName,
                                         const std::string& memberType) override;
  Result<void> TriggerWorkspaceAuthzChange(const Context& ctx, const domain::Folder& params) override;
  Result<void> TriggerWorkspaceAuthzDelete(const Context& ctx, const domain::Folder& params) override;
  Result<void> TriggerWorkspaceAuthzOrFoldersAuthzChange(const Context& ctx, const domain::Folder& params) override;
  Result<void> TriggerWorkspaceAuthzOrFoldersAuthzDelete(const Context& ctx, const domain::Folder& params) override;

  Result<types::Permissions> VerifyAndFilterGlobalRoles(const std::string& username,
                                                        const std::vector<std::string>& groups,
                                                        const types::Permissions& permissions) override;
  Result<bool> VerifyFolderPermission(const std::string& username, const std::vector<std::string>& groups,
                                      int64_t folderId, const types::Permission& permission) override;
  Result<bool> VerifyGlobalPermission(const std::string& username, const std::vector<std::string>& groups,
                                      const types::Permission& permission) override;
  Result<bool> VerifyGlobalRoles(const std::string& username, const std::vector<std::string>& groups,
                                 const std::vector<domain::GlobalRole>& roles, const types::VerifyMode& mode) override;
  Result<bool> VerifyMemberRoleFolderAndWorkspacePermissions(const std::string& username,
                                                             const std::vector<std::string>& groups,
                                                             const types::Permissions& permissions,
                                                             const types::VerifyMode& mode) override;
  Result<bool> VerifyWorkspacePermission(const std::string& username, const std::vector<std::string>& groups,
                                         int64_t workspaceId, const types::Permission& permission) override;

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
  // What a node search looks for; folderID unset examines every node.
  struct searchParams {
    const authz::requestedPermission& permission;
    const std::string& memberName;
    std::string_view memberType;
    std::optional<int64_t> folderID;
  };

  // The caller's platform roles (none before the first roles build).
  std::vector<std::string> getRoles(const std::string& username, const std::vector<std::string>& groups) const;
  bool verifyGlobal(const std::string& username, const std::vector<std::string>& groups,
                    const authz::requestedPermission& p) const;
  Result<std::vector<int64_t>> searchFolder(const searchParams& params) const;
  Result<std::vector<int64_t>> searchWorkspace(const searchParams& params) const;
  Result<bool> verifyNode(bool workspace, const std::string& username, const std::vector<std::string>& groups,
                          int64_t nodeId, const types::Permission& permission) const;
  Result<std::vector<domain::AuthzFolder>> listNodes(bool workspace, const std::string& username,
                                                     const std::vector<std::string>& groups,
                                                     const types::Permission& permission) const;
  Result<domain::IAuthzChangeTrigger*> trigger() const;

  AuthzCacheSources sources_;
  std::shared_ptr<domain::IFolderRepository> folders_;
  std::shared_ptr<domain::IAuthzChangeTrigger> triggers_;
  std::atomic<std::shared_ptr<const authz::rolesAuthorizer>> roleAuthorizer_;
  std::atomic<std::shared_ptr<const authz::folderAuthorizer>> folderAuthorizer_;
  std::atomic<std::shared_ptr<const authz::workspaceAuthorizer>> workspaceAuthorizer_;
  // Last, so that its tasks, which use the members above, end first.
  std::unique_ptr<AuthzCacheRefresher> refresher_;
};

// The API server's authorizer: the folder and workspace ids come from the
// folder store over db; the triggers patch through orvaneClient; the
// snapshots are built from the caches of the factory's orvane.io v1alpha1
// informers of FoldersAuthz, OrvaneRoles, MembersRoles, Workspace and
// FolderTree, on which the refresh handlers are registered here. The refresh
// tasks run from here on; the caller starts the factory later.
std::shared_ptr<domain::IAuthzCacheRepository> NewAuthzCacheRepository(
    db::DBPtr db, std::shared_ptr<const crd::client::Clientset> orvaneClient,
    const std::shared_ptr<crd::client::informers::SharedInformerFactory>& informerFactory);

}  // namespace orvane::repository
