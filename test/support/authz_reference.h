// The authorizer's former implementation, the oracle of the tests that hold
// the current one to the same answers (see authz_reference.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/crd/apis/orvane/v1alpha1/kinds.h"
#include "internal/domain/authz_cache.h"
#include "internal/infra/types/permission.h"

namespace re2 {
class RE2;
}

namespace orvane::authz_reference {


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

// Member key ("%s-%s" of member id and type) -> platform roles; entries
// without an id are left out.
using membersRoles = std::unordered_map<std::string, memberRoles>;

// Member key -> node id -> the member's roles on that node.
using folderIndex = std::unordered_map<std::string, std::unordered_map<int64_t, memberRoles>>;

// The roles snapshot.
struct rolesAuthorizer {
  ::orvane::authz_reference::rolePermissions roles;
  ::orvane::authz_reference::membersRoles membersRoles;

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
    return authz_reference::getMemberRoles(foldersIndex, username, groups);
  }
};

// The workspace snapshot: every workspace id in store order, and each
// member's roles on each workspace exactly as its Workspace status lists
// them (inheritance from folders is already in that list).
struct workspaceAuthorizer {
  std::vector<int64_t> workspaces;
  folderIndex workspaceIndex;

  std::vector<std::string> getMemberRoles(const std::string& username, const std::vector<std::string>& groups) const {
    return authz_reference::getMemberRoles(workspaceIndex, username, groups);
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


// Every object the three snapshots are built from.
struct Sources {
  std::vector<Ref<crdv1::OrvaneRoles>> roles;
  std::vector<Ref<crdv1::MembersRoles>> members;
  std::vector<Ref<crdv1::FoldersAuthz>> bindings;
  std::vector<Ref<crdv1::FolderTree>> trees;
  std::vector<int64_t> folderIds;
  std::vector<Ref<crdv1::Workspace>> workspaces;
  std::vector<int64_t> workspaceIds;
};

// The former checks and listings over the former snapshots; a snapshot left
// unset answers as before its first build.
class ReferenceAuthorizer {
 public:
  void build(const Sources& s);
  void setRoles(std::shared_ptr<const rolesAuthorizer> r) { roleAuthorizer_ = std::move(r); }
  void setFolders(std::shared_ptr<const folderAuthorizer> f) { folderAuthorizer_ = std::move(f); }
  void setWorkspaces(std::shared_ptr<const workspaceAuthorizer> w) { workspaceAuthorizer_ = std::move(w); }

  Result<types::Permissions> GetFolderPermissions(const std::string& username, const std::vector<std::string>& groups,
                                                  int64_t folderId, const types::Permissions& permissions);
  Result<std::vector<std::string>> GetUserGlobalRoles(const std::string& username,
                                                      const std::vector<std::string>& groups);
  Result<types::Permissions> GetWorkspacePermissions(const std::string& username,
                                                     const std::vector<std::string>& groups, int64_t workspaceId,
                                                     const types::Permissions& permissions);
  Result<std::vector<domain::AuthzFolder>> ListFoldersByPermission(const std::string& username,
                                                                   const std::vector<std::string>& groups,
                                                                   const types::Permission& permission);
  Result<domain::AuthzFoldersByPermission> ListFoldersByPermissions(const std::string& username,
                                                                    const std::vector<std::string>& groups,
                                                                    const types::Permissions& permissions);
  Result<std::vector<domain::AuthzFolder>> ListVisibleFolders(const std::string& username,
                                                              const std::vector<std::string>& groups);
  Result<std::vector<domain::AuthzFolder>> ListWorkspacesByPermission(const std::string& username,
                                                                      const std::vector<std::string>& groups,
                                                                      const types::Permission& permission);
  Result<domain::AuthzFoldersByPermission> ListWorkspacesByPermissions(const std::string& username,
                                                                       const std::vector<std::string>& groups,
                                                                       const types::Permissions& permissions);
  Result<types::Permissions> VerifyAndFilterGlobalRoles(const std::string& username,
                                                        const std::vector<std::string>& groups,
                                                        const types::Permissions& permissions);
  Result<bool> VerifyFolderPermission(const std::string& username, const std::vector<std::string>& groups,
                                      int64_t folderId, const types::Permission& permission);
  Result<bool> VerifyGlobalPermission(const std::string& username, const std::vector<std::string>& groups,
                                      const types::Permission& permission);
  Result<bool> VerifyGlobalRoles(const std::string& username, const std::vector<std::string>& groups,
                                 const std::vector<domain::GlobalRole>& roles, const types::VerifyMode& mode);
  Result<bool> VerifyMemberRoleFolderAndWorkspacePermissions(const std::string& username,
                                                             const std::vector<std::string>& groups,
                                                             const types::Permissions& permissions,
                                                             const types::VerifyMode& mode);
  Result<bool> VerifyWorkspacePermission(const std::string& username, const std::vector<std::string>& groups,
                                         int64_t workspaceId, const types::Permission& permission);

 private:
  // What a node search looks for; folderID unset examines every node.
  struct searchParams {
    const requestedPermission& permission;
    const std::string& memberName;
    std::string_view memberType;
    std::optional<int64_t> folderID;
  };

  // The caller's platform roles (none before the first roles build).
  std::vector<std::string> getRoles(const std::string& username, const std::vector<std::string>& groups) const;
  bool verifyGlobal(const std::string& username, const std::vector<std::string>& groups,
                    const requestedPermission& p) const;
  Result<std::vector<int64_t>> searchFolder(const searchParams& params) const;
  Result<std::vector<int64_t>> searchWorkspace(const searchParams& params) const;
  Result<bool> verifyNode(bool workspace, const std::string& username, const std::vector<std::string>& groups,
                          int64_t nodeId, const types::Permission& permission) const;
  Result<std::vector<domain::AuthzFolder>> listNodes(bool workspace, const std::string& username,
                                                     const std::vector<std::string>& groups,
                                                     const types::Permission& permission) const;

  std::shared_ptr<const rolesAuthorizer> roleAuthorizer_;
  std::shared_ptr<const folderAuthorizer> folderAuthorizer_;
  std::shared_ptr<const workspaceAuthorizer> workspaceAuthorizer_;
};

}  // namespace orvane::authz_reference
