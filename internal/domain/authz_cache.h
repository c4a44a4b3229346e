// The in-memory authorizer's contract: every permission question of the API
// server (platform, folder and workspace rights of a user and the user's
// groups) answered from snapshots in memory, never from a store, and the
// change triggers that make the controller manager refresh what the
// snapshots are built from.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/authz_caller_keys.h"
#include "internal/domain/folder.h"
#include "internal/infra/types/permission.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

// Node ids ascending, each once, as the authorizer gives them for a listing:
// shared and never changed, so that the authorizer may keep the set for the
// next page while its snapshots stand.
using NodeIdSet = std::shared_ptr<const std::vector<int64_t>>;

// Member types of a role binding.
inline constexpr std::string_view memberTypeUser = "user";
inline constexpr std::string_view memberTypeGroup = "group";

// The key of a member: name, "-", type. A user and a group of the same name
// have different keys.
std::string MemberKey(std::string_view memberName, std::string_view memberType);

// The name of a platform role.
using GlobalRole = std::string;

// One folder or workspace id.
struct AuthzFolder {
  int64_t FolderID = 0;
  friend bool operator==(const AuthzFolder&, const AuthzFolder&) = default;
};

// The folder ids of nodes, ascending, each once: the set form of a listing.
inline std::vector<int64_t> AscendingFolderIds(const std::vector<AuthzFolder>& nodes) {
  std::vector<int64_t> ids;
  ids.reserve(nodes.size());
  for (const auto& n : nodes) ids.push_back(n.FolderID);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Node ids by requested permission, each id mapped to its AuthzFolder.
using AuthzFoldersByPermission = std::map<types::Permission, std::map<int64_t, AuthzFolder>>;

// The change markers: after a write of folders, workspaces or role bindings,
// a marker in the spec of the custom resource concerned makes the controller
// manager rewrite that resource's status, from which the snapshots are
// rebuilt.
class IAuthzChangeTrigger {
 public:
  virtual ~IAuthzChangeTrigger() = default;
  virtual Result<void> TriggerFolderTreeChange(const Context& ctx, int64_t folderId) = 0;
  virtual Result<void> TriggerFoldersAuthzChange(const Context& ctx, int64_t folderId) = 0;
  virtual Result<void> TriggerMembersRolesChange(const Context& ctx, const std::string& memberName,
                                                 const std::string& memberType) = 0;
  // Only Id, Alias and IsWorkspace of params are read by the triggers.
  virtual Result<void> TriggerWorkspaceAuthzChange(const Context& ctx, const Folder& params) = 0;
  virtual Result<void> TriggerWorkspaceAuthzDelete(const Context& ctx, const Folder& params) = 0;
  virtual Result<void> TriggerWorkspaceAuthzOrFoldersAuthzChange(const Context& ctx, const Folder& params) = 0;
  virtual Result<void> TriggerWorkspaceAuthzOrFoldersAuthzDelete(const Context& ctx, const Folder& params) = 0;
};

// Every check takes the caller as its account id (the token's subject) and
// the identity-server ids of its groups: a binding grants only to the member
// id it was made for, whatever name that member or a later one carries. A
// platform role that grants a permission grants it on every folder and
// workspace too (except for ListVisibleFolders). Node checks refuse a
// requested permission with "*" in it ("permission cannot contain *") unless
// a platform role granted it first. Before the first snapshot build a check
// finds no roles and no bindings.
class IAuthzCacheRepository {
 public:
  virtual ~IAuthzCacheRepository() = default;

  // The requested permissions the caller holds on the folder, in request
  // order with duplicates as requested.
  virtual Result<types::Permissions> GetFolderPermissions(const std::string& userId,
                                                          const std::vector<std::string>& groupIds, int64_t folderId,
                                                          const types::Permissions& permissions) = 0;
  // The caller's platform roles, sorted, each once. Never fails.
  virtual Result<std::vector<std::string>> GetUserGlobalRoles(const std::string& userId,
                                                              const std::vector<std::string>& groupIds) = 0;
  virtual Result<types::Permissions> GetWorkspacePermissions(const std::string& userId,
                                                             const std::vector<std::string>& groupIds,
                                                             int64_t workspaceId,
                                                             const types::Permissions& permissions) = 0;
  // The folders (never workspaces) on which the caller holds the permission,
  // each once; every folder when a platform role grants it.
  virtual Result<std::vector<AuthzFolder>> ListFoldersByPermission(const std::string& userId,
                                                                   const std::vector<std::string>& groupIds,
                                                                   const types::Permission& permission) = 0;
  virtual Result<AuthzFoldersByPermission> ListFoldersByPermissions(const std::string& userId,
                                                                    const std::vector<std::string>& groupIds,
                                                                    const types::Permissions& permissions) = 0;
  // The folders where the user, then each group, holds "orvane.folder.get"
  // through a folder binding, one list after another: an id reached through
  // several members is listed once for each. Platform roles do not count.
  virtual Result<std::vector<AuthzFolder>> ListVisibleFolders(const std::string& userId,
                                                              const std::vector<std::string>& groupIds) = 0;
  virtual Result<std::vector<AuthzFolder>> ListWorkspacesByPermission(const std::string& userId,
                                                                      const std::vector<std::string>& groupIds,
                                                                      const types::Permission& permission) = 0;
  virtual Result<AuthzFoldersByPermission> ListWorkspacesByPermissions(const std::string& userId,
                                                                       const std::vector<std::string>& groupIds,
                                                                       const types::Permissions& permissions) = 0;

  virtual Result<void> TriggerFolderTreeChange(const Context& ctx, int64_t folderId) = 0;
  virtual Result<void> TriggerFoldersAuthzChange(const Context& ctx, int64_t folderId) = 0;
  virtual Result<void> TriggerMembersRolesChange(const Context& ctx, const std::string& memberName,
                                                 const std::string& memberType) = 0;
  virtual Result<void> TriggerWorkspaceAuthzChange(const Context& ctx, const Folder& params) = 0;
  virtual Result<void> TriggerWorkspaceAuthzDelete(const Context& ctx, const Folder& params) = 0;
  virtual Result<void> TriggerWorkspaceAuthzOrFoldersAuthzChange(const Context& ctx, const Folder& params) = 0;
  virtual Result<void> TriggerWorkspaceAuthzOrFoldersAuthzDelete(const Context& ctx, const Folder& params) = 0;

  // The requested permissions that the caller's platform roles grant, in
  // request order with duplicates as requested. Never fails.
  virtual Result<types::Permissions> VerifyAndFilterGlobalRoles(const std::string& userId,
                                                                const std::vector<std::string>& groupIds,
                                                                const types::Permissions& permissions) = 0;
  virtual Result<bool> VerifyFolderPermission(const std::string& userId, const std::vector<std::string>& groupIds,
                                              int64_t folderId, const types::Permission& permission) = 0;
  // Whether a platform role of the caller grants the permission. Never fails.
  virtual Result<bool> VerifyGlobalPermission(const std::string& userId, const std::vector<std::string>& groupIds,
                                              const types::Permission& permission) = 0;
  // Compares role names with the caller's platform roles: under "oneOf" one
  // of them suffices (none requested: not granted), otherwise all are needed
  // (none requested: granted). Never fails.
  virtual Result<bool> VerifyGlobalRoles(const std::string& userId, const std::vector<std::string>& groupIds,
                                         const std::vector<GlobalRole>& roles, const types::VerifyMode& mode) = 0;
  // Checks the permissions against the caller's roles on any node: folder
  // permissions ("orvane.folder." anywhere in the text) against platform and
  // folder roles, the others against platform, folder and workspace roles.
  // Never fails.
  virtual Result<bool> VerifyMemberRoleFolderAndWorkspacePermissions(const std::string& userId,
                                                                     const std::vector<std::string>& groupIds,
                                                                     const types::Permissions& permissions,
                                                                     const types::VerifyMode& mode) = 0;
  virtual Result<bool> VerifyWorkspacePermission(const std::string& userId, const std::vector<std::string>& groupIds,
                                                 int64_t workspaceId, const types::Permission& permission) = 0;

  // The same checks and listings of a caller whose member keys were built
  // once for the request (AuthzCallerKeys): same answers, without building
  // the keys again. An authorizer that does not look members up by those
  // keys answers them from the caller's ids, as below.
  virtual Result<types::Permissions> GetFolderPermissions(const AuthzCallerKeys& caller, int64_t folderId,
                                                          const types::Permissions& permissions) {
    return GetFolderPermissions(caller.UserId(), caller.GroupIds(), folderId, permissions);
  }
  virtual Result<std::vector<std::string>> GetUserGlobalRoles(const AuthzCallerKeys& caller) {
    return GetUserGlobalRoles(caller.UserId(), caller.GroupIds());
  }
  virtual Result<types::Permissions> GetWorkspacePermissions(const AuthzCallerKeys& caller, int64_t workspaceId,
                                                             const types::Permissions& permissions) {
    return GetWorkspacePermissions(caller.UserId(), caller.GroupIds(), workspaceId, permissions);
  }
  virtual Result<std::vector<AuthzFolder>> ListFoldersByPermission(const AuthzCallerKeys& caller,
                                                                   const types::Permission& permission) {
    return ListFoldersByPermission(caller.UserId(), caller.GroupIds(), permission);
  }
  virtual Result<AuthzFoldersByPermission> ListFoldersByPermissions(const AuthzCallerKeys& caller,
                                                                    const types::Permissions& permissions) {
    return ListFoldersByPermissions(caller.UserId(), caller.GroupIds(), permissions);
  }
  virtual Result<std::vector<AuthzFolder>> ListVisibleFolders(const AuthzCallerKeys& caller) {
    return ListVisibleFolders(caller.UserId(), caller.GroupIds());
  }
  virtual Result<std::vector<AuthzFolder>> ListWorkspacesByPermission(const AuthzCallerKeys& caller,
                                                                      const types::Permission& permission) {
    return ListWorkspacesByPermission(caller.UserId(), caller.GroupIds(), permission);
  }
  // The ids of ListWorkspacesByPermission ascending, each once: the set a
  // listing cuts its page from (its size is the listing's total).
  virtual Result<std::vector<int64_t>> ListWorkspaceIdsByPermission(const AuthzCallerKeys& caller,
                                                                   const types::Permission& permission) {
    auto nodes = ListWorkspacesByPermission(caller, permission);
    if (!nodes) return std::unexpected(nodes.error());
    return AscendingFolderIds(*nodes);
  }
  // The same set, shared: a listing cuts its page and takes its total from it.
  virtual Result<NodeIdSet> WorkspaceIdSetByPermission(const AuthzCallerKeys& caller,
                                                       const types::Permission& permission) {
    auto ids = ListWorkspaceIdsByPermission(caller, permission);
    if (!ids) return std::unexpected(ids.error());
    return std::make_shared<const std::vector<int64_t>>(std::move(*ids));
  }
  // The ids of ListVisibleFolders ascending, each once, shared likewise.
  virtual Result<NodeIdSet> VisibleFolderIdSet(const AuthzCallerKeys& caller) {
    auto nodes = ListVisibleFolders(caller);
    if (!nodes) return std::unexpected(nodes.error());
    return std::make_shared<const std::vector<int64_t>>(AscendingFolderIds(*nodes));
  }
  virtual Result<AuthzFoldersByPermission> ListWorkspacesByPermissions(const AuthzCallerKeys& caller,
                                                                       const types::Permissions& permissions) {
    return ListWorkspacesByPermissions(caller.UserId(), caller.GroupIds(), permissions);
  }
  virtual Result<types::Permissions> VerifyAndFilterGlobalRoles(const AuthzCallerKeys& caller,
                                                                const types::Permissions& permissions) {
    return VerifyAndFilterGlobalRoles(caller.UserId(), caller.GroupIds(), permissions);
  }
  virtual Result<bool> VerifyFolderPermission(const AuthzCallerKeys& caller, int64_t folderId,
                                              const types::Permission& permission) {
    return VerifyFolderPermission(caller.UserId(), caller.GroupIds(), folderId, permission);
  }
  virtual Result<bool> VerifyGlobalPermission(const AuthzCallerKeys& caller, const types::Permission& permission) {
    return VerifyGlobalPermission(caller.UserId(), caller.GroupIds(), permission);
  }
  virtual Result<bool> VerifyGlobalRoles(const AuthzCallerKeys& caller, const std::vector<GlobalRole>& roles,
                                         const types::VerifyMode& mode) {
    return VerifyGlobalRoles(caller.UserId(), caller.GroupIds(), roles, mode);
  }
  virtual Result<bool> VerifyMemberRoleFolderAndWorkspacePermissions(const AuthzCallerKeys& caller,
                                                                     const types::Permissions& permissions,
                                                                     const types::VerifyMode& mode) {
    return VerifyMemberRoleFolderAndWorkspacePermissions(caller.UserId(), caller.GroupIds(), permissions, mode);
  }
  virtual Result<bool> VerifyWorkspacePermission(const AuthzCallerKeys& caller, int64_t workspaceId,
                                                 const types::Permission& permission) {
    return VerifyWorkspacePermission(caller.UserId(), caller.GroupIds(), workspaceId, permission);
  }
};

}  // namespace orvane::domain
