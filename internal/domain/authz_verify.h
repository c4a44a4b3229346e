// The permission questions of the API handlers and of the REST authorization
// middleware, asked about the caller of the current request. The caller is
// the user name (claim "preferred_username") and the groups (claim "groups")
// of the verified bearer token in the incoming metadata "authorization";
// the answers come from the in-memory authorizer (IAuthzCacheRepository).
//
// Every operation but ListFolderAuthorizedMembers reads the caller first; when
// that fails (no metadata, no or a malformed bearer token, a token that fails
// verification, no user name) it returns that error with an empty result:
// not granted, no list, no map. Otherwise the authorizer's result and error
// are returned unchanged.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "internal/domain/authz_cache.h"
#include "internal/domain/folder_authz_repository.h"
#include "internal/infra/types/permission.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

class IAuthzVerifyService {
 public:
  virtual ~IAuthzVerifyService() = default;

  // The requested permissions the caller holds on the folder.
  virtual Result<types::Permissions> GetFolderPermissions(const Context& ctx, int64_t folderId,
                                                          const types::Permissions& permissions) = 0;
  // The requested permissions the caller holds on the workspace.
  virtual Result<types::Permissions> GetWorkspacePermissions(const Context& ctx, int64_t workspaceId,
                                                             const types::Permissions& permissions) = 0;
  // The given members that hold a binding on the node itself (the binding
  // store's FilterMembers); the caller's token is not read.
  virtual Result<std::vector<Member>> ListFolderAuthorizedMembers(const Context& ctx, int64_t folderId,
                                                                  const std::vector<Member>& members) = 0;
  virtual Result<AuthzFoldersByPermission> ListFoldersByPermissions(const Context& ctx,
                                                                    const types::Permissions& permissions) = 0;
  virtual Result<std::vector<AuthzFolder>> ListVisibleFolders(const Context& ctx) = 0;
  virtual Result<AuthzFoldersByPermission> ListWorkspacesByPermissions(const Context& ctx,
                                                                       const types::Permissions& permissions) = 0;
  // The workspaces where the caller holds the permission, ascending, each
  // once (the ids of ListWorkspacesByPermissions for that one permission).
  virtual Result<std::vector<int64_t>> ListWorkspaceIdsByPermission(const Context& ctx,
                                                                   const types::Permission& permission) {
    auto sets = ListWorkspacesByPermissions(ctx, {permission});
    if (!sets) return std::unexpected(sets.error());
    std::vector<int64_t> ids;
    if (auto it = sets->find(permission); it != sets->end()) {
      for (const auto& [id, folder] : it->second) ids.push_back(id);
    }
    return ids;
  }
  // The same set, shared (the authorizer may keep it for the next page).
  virtual Result<NodeIdSet> WorkspaceIdSetByPermission(const Context& ctx, const types::Permission& permission) {
    auto ids = ListWorkspaceIdsByPermission(ctx, permission);
    if (!ids) return std::unexpected(ids.error());
    return std::make_shared<const std::vector<int64_t>>(std::move(*ids));
  }
  // The ids of ListVisibleFolders ascending, each once, shared likewise.
  virtual Result<NodeIdSet> VisibleFolderIdSet(const Context& ctx) {
    auto nodes = ListVisibleFolders(ctx);
    if (!nodes) return std::unexpected(nodes.error());
    return std::make_shared<const std::vector<int64_t>>(AscendingFolderIds(*nodes));
  }
  virtual Result<bool> VerifyFolderPermission(const Context& ctx, int64_t folderId,
                                              const types::Permission& permission) = 0;
  // Whether a platform role of the caller grants the permission.
  virtual Result<bool> VerifyGlobalPermission(const Context& ctx, const types::Permission& permission) = 0;
  virtual Result<bool> VerifyGlobalRoles(const Context& ctx, const std::vector<GlobalRole>& roles,
                                         const types::VerifyMode& mode) = 0;
  virtual Result<bool> VerifyMemberRoleFolderAndWorkspacePermissions(const Context& ctx,
                                                                     const types::Permissions& permissions,
                                                                     const types::VerifyMode& mode) = 0;
  virtual Result<bool> VerifyWorkspacesPermission(const Context& ctx, int64_t workspaceId,
                                                  const types::Permission& permission) = 0;
};

}  // namespace orvane::domain
