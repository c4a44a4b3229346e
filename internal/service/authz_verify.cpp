#include "internal/service/authz_verify.h"

#include "internal/infra/utils/token.h"
#include "internal/service/group_directory.h"

namespace orvane::service {

Result<AuthzCaller> AuthzCallerOf(const Context& ctx, const GroupDirectory* groups) {
  auto caller = utils::GetCallerIdentityByJwt(ctx);
  if (!caller) return Fail(std::move(caller.error()));
  AuthzCaller out{std::move(caller->id), {}};
  if (groups) out.groupIds = groups->IdsOf(caller->groups);
  return out;
}

namespace {

// The caller, then `check` with the user's and its groups' ids; a caller
// that cannot be read gives that error and no result.
template <class T, class Check>
Result<T> AsCaller(const Context& ctx, const GroupDirectory* groups, Check&& check) {
  auto caller = AuthzCallerOf(ctx, groups);
  if (!caller) return Fail(std::move(caller.error()));
  return check(caller->userId, caller->groupIds);
}

}  // namespace

AuthzVerifyService::AuthzVerifyService(std::shared_ptr<domain::IAuthzCacheRepository> authzCacheRepo,
                                       std::shared_ptr<crd::client::Clientset> clientset,
                                       std::shared_ptr<domain::IFolderAuthzRepository> foldersAuthzRepo)
    : AuthzCacheRepo(std::move(authzCacheRepo)),
      FoldersAuthzRepo(std::move(foldersAuthzRepo)),
      Clientset(std::move(clientset)) {}

std::shared_ptr<AuthzVerifyService> NewAuthzVerifyService(
    std::shared_ptr<domain::IAuthzCacheRepository> authzCacheRepo, std::shared_ptr<crd::client::Clientset> clientset,
    std::shared_ptr<domain::IFolderAuthzRepository> foldersAuthzRepo) {
  return std::make_shared<AuthzVerifyService>(std::move(authzCacheRepo), std::move(clientset),
                                              std::move(foldersAuthzRepo));
}

Result<types::Permissions> AuthzVerifyService::GetFolderPermissions(const Context& ctx, int64_t folderId,
                                                                    const types::Permissions& permissions) {
  return AsCaller<types::Permissions>(ctx, Groups.get(), [&](const std::string& user, const std::vector<std::string>& groups) {
    return AuthzCacheRepo->GetFolderPermissions(user, groups, folderId, permissions);
  });
}

Result<types::Permissions> AuthzVerifyService::GetWorkspacePermissions(const Context& ctx, int64_t workspaceId,
                                                                       const types::Permissions& permissions) {
  return AsCaller<types::Permissions>(ctx, Groups.get(), [&](const std::string& user, const std::vector<std::string>& groups) {
    return AuthzCacheRepo->GetWorkspacePermissions(user, groups, workspaceId, permissions);
  });
}

Result<std::vector<domain::Member>> AuthzVerifyService::ListFolderAuthorizedMembers(
    const Context& ctx, int64_t folderId, const std::vector<domain::Member>& members) {
  return FoldersAuthzRepo->FilterMembers(ctx, folderId, members);
}

Result<domain::AuthzFoldersByPermission> AuthzVerifyService::ListFoldersByPermissions(
    const Context& ctx, const types::Permissions& permissions) {
  return AsCaller<domain::AuthzFoldersByPermission>(
      ctx, Groups.get(), [&](const std::string& user, const std::vector<std::string>& groups) {
        return AuthzCacheRepo->ListFoldersByPermissions(user, groups, permissions);
      });
}

Result<std::vector<domain::AuthzFolder>> AuthzVerifyService::ListVisibleFolders(const Context& ctx) {
  return AsCaller<std::vector<domain::AuthzFolder>>(
      ctx, Groups.get(), [&](const std::string& user, const std::vector<std::string>& groups) {
        return AuthzCacheRepo->ListVisibleFolders(user, groups);
      });
}

Result<domain::AuthzFoldersByPermission> AuthzVerifyService::ListWorkspacesByPermissions(
    const Context& ctx, const types::Permissions& permissions) {
  return AsCaller<domain::AuthzFoldersByPermission>(
      ctx, Groups.get(), [&](const std::string& user, const std::vector<std::string>& groups) {
        return AuthzCacheRepo->ListWorkspacesByPermissions(user, groups, permissions);
      });
}

Result<bool> AuthzVerifyService::VerifyFolderPermission(const Context& ctx, int64_t folderId,
                                                        const types::Permission& permission) {
  return AsCaller<bool>(ctx, Groups.get(), [&](const std::string& user, const std::vector<std::string>& groups) {
    return AuthzCacheRepo->VerifyFolderPermission(user, groups, folderId, permission);
  });
}

Result<bool> AuthzVerifyService::VerifyGlobalPermission(const Context& ctx, const types::Permission& permission) {
  return AsCaller<bool>(ctx, Groups.get(), [&](const std::string& user, const std::vector<std::string>& groups) {
    return AuthzCacheRepo->VerifyGlobalPermission(user, groups, permission);
  });
}

Result<bool> AuthzVerifyService::VerifyGlobalRoles(const Context& ctx, const std::vector<domain::GlobalRole>& roles,
                                                   const types::VerifyMode& mode) {
  return AsCaller<bool>(ctx, Groups.get(), [&](const std::string& user, const std::vector<std::string>& groups) {
    return AuthzCacheRepo->VerifyGlobalRoles(user, groups, roles, mode);
  });
}

Result<bool> AuthzVerifyService::VerifyMemberRoleFolderAndWorkspacePermissions(const Context& ctx,
                                                                               const types::Permissions& permissions,
                                                                               const types::VerifyMode& mode) {
  return AsCaller<bool>(ctx, Groups.get(), [&](const std::string& user, const std::vector<std::string>& groups) {
    return AuthzCacheRepo->VerifyMemberRoleFolderAndWorkspacePermissions(user, groups, permissions, mode);
  });
}

Result<bool> AuthzVerifyService::VerifyWorkspacesPermission(const Context& ctx, int64_t workspaceId,
                                                            const types::Permission& permission) {
  return AsCaller<bool>(ctx, Groups.get(), [&](const std::string& user, const std::vector<std::string>& groups) {
    return AuthzCacheRepo->VerifyWorkspacePermission(user, groups, workspaceId, permission);
  });
}

}  // namespace orvane::service
