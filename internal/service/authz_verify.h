// The verify service: the caller of the request (from the verified bearer
// token) put to the in-memory authorizer, and the one question about other
// members that the folder-binding store answers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/domain/authz_cache.h"
#include "internal/domain/authz_verify.h"
#include "internal/domain/folder_authz_repository.h"

namespace orvane::crd::client {
class Clientset;
}

namespace orvane::service {

class AccountGroups;

// Who a check asks about: the caller's account id (the token's subject) and
// the ids of the groups the account is in now, as the identity server has
// them (account_groups.h; none without a source), with their member keys,
// for every kind of token alike: the group names a token carries count for
// nothing. Rights are matched by these ids only. Made once per request (kept in the request's
// token scope, utils::DerivedFromIdentity): the request's later checks take
// the same ids and keys.
Result<domain::AuthzCallerKeysPtr> AuthzCallerOf(const Context& ctx, const AccountGroups* groups);

class AuthzVerifyService : public domain::IAuthzVerifyService {
 public:
  AuthzVerifyService(std::shared_ptr<domain::IAuthzCacheRepository> authzCacheRepo,
                     std::shared_ptr<crd::client::Clientset> clientset,
                     std::shared_ptr<domain::IFolderAuthzRepository> foldersAuthzRepo);

  Result<types::Permissions> GetFolderPermissions(const Context& ctx, int64_t folderId,
                                                  const types::Permissions& permissions) override;
  Result<types::Permissions> GetWorkspacePermissions(const Context& ctx, int64_t workspaceId,
                                                     const types::Permissions& permissions) override;
  Result<std::vector<domain::Member>> ListFolderAuthorizedMembers(const Context& ctx, int64_t folderId,
                                                                  const std::vector<domain::Member>& members) override;
  Result<domain::AuthzFoldersByPermission> ListFoldersByPermissions(const Context& ctx,
                                                                    const types::Permissions& permissions) override;
  Result<std::vector<domain::AuthzFolder>> ListVisibleFolders(const Context& ctx) override;
  Result<domain::AuthzFoldersByPermission> ListWorkspacesByPermissions(const Context& ctx,
                                                                       const types::Permissions& permissions) override;
  Result<std::vector<int64_t>> ListWorkspaceIdsByPermission(const Context& ctx,
                                                           const types::Permission& permission) override;
  Result<domain::NodeIdSet> WorkspaceIdSetByPermission(const Context& ctx,
                                                       const types::Permission& permission) override;
  Result<domain::NodeIdSet> VisibleFolderIdSet(const Context& ctx) override;
  Result<bool> VerifyFolderPermission(const Context& ctx, int64_t folderId,
                                      const types::Permission& permission) override;
  Result<bool> VerifyGlobalPermission(const Context& ctx, const types::Permission& permission) override;
  Result<bool> VerifyGlobalRoles(const Context& ctx, const std::vector<domain::GlobalRole>& roles,
                                 const types::VerifyMode& mode) override;
  Result<bool> VerifyMemberRoleFolderAndWorkspacePermissions(const Context& ctx,
                                                             const types::Permissions& permissions,
                                                             const types::VerifyMode& mode) override;
  Result<bool> VerifyWorkspacesPermission(const Context& ctx, int64_t workspaceId,
                                          const types::Permission& permission) override;

  std::shared_ptr<domain::IAuthzCacheRepository> AuthzCacheRepo;
  std::shared_ptr<domain::IFolderAuthzRepository> FoldersAuthzRepo;
  // Kept for the handlers that reach the custom resources through this
  // service; no check here uses it.
  std::shared_ptr<crd::client::Clientset> Clientset;
  // The caller's current groups; without it groups grant nothing.
  std::shared_ptr<const AccountGroups> Groups;
};

std::shared_ptr<AuthzVerifyService> NewAuthzVerifyService(
    std::shared_ptr<domain::IAuthzCacheRepository> authzCacheRepo, std::shared_ptr<crd::client::Clientset> clientset,
    std::shared_ptr<domain::IFolderAuthzRepository> foldersAuthzRepo);

}  // namespace orvane::service
