/*
 * Answers permission questions for the account behind a request. AsCaller obtains the caller's
 * keys from AuthzCallerOf, which checks the verified identity, asks the group source for current
 * group ids and lets KeysOf build or reuse the keys; the check then goes to the authorization
 * cache with those keys in place of the context. ListFolderAuthorizedMembers is the exception, as
 * it asks about given members and goes to the folder store. The service's one link to groups is
 * its Groups member, which must be assigned after construction.
 */
#include "internal/service/authz_verify.h"

#include <unordered_map>

#include "internal/infra/utils/token.h"
#include "internal/infra/utils/token_scope.h"
#include "internal/service/account_groups.h"

namespace orvane::service {

namespace {

// The keys made last for each account on this thread, kept while the
// account's current group ids (as the group source gives them now, never as
// a token claims them) stay the ones they were made of: packing and hashing
// the member keys is then done once, not for every request. A thread keeps
// at most kKeptAccounts; beyond that it starts afresh.
constexpr size_t kKeptAccounts = 256;

// Returns the kept keys when the group ids are equal, and otherwise builds new ones and keeps
// those. Ids in another order than the kept ones count as a change and cause a rebuild.
domain::AuthzCallerKeysPtr KeysOf(const std::string& accountId, std::vector<std::string> groupIds) {
  // One map per thread needs no lock, at the price that an account served by several threads has
  // its keys made on each of them.
  thread_local std::unordered_map<std::string, domain::AuthzCallerKeysPtr> kept;
  auto it = kept.find(accountId);
  // The comparison has to come before groupIds is moved into the new keys below.
  if (it != kept.end() && it->second->GroupIds() == groupIds) return it->second;
  auto keys = domain::MakeAuthzCallerKeys(accountId, std::move(groupIds));
  if (it != kept.end()) {
    // Replacing in place does not grow the map, so the size limit is not checked. Holders of the
    // old keys keep them alive through their own shared pointer.
    it->second = keys;
  } else {
    // With 256 accounts kept, a new one empties the map and is then added, leaving one entry.
    // Clearing before the insert keeps the new keys, and the iterator it invalidates is not used
    // on this branch.
    if (kept.size() >= kKeptAccounts) kept.clear();
    kept.emplace(accountId, keys);
  }
  return keys;
}

}  // namespace

Result<domain::AuthzCallerKeysPtr> AuthzCallerOf(const Context& ctx, const AccountGroups* groups) {
  return utils::DerivedFromIdentity<domain::AuthzCallerKeys>(
      ctx, groups, [&]() -> Result<domain::AuthzCallerKeysPtr> {
        // As utils::GetCallerIdentityByJwt reads the caller (the same
        // errors in the same order), without copying what is not needed.
        auto identity = utils::VerifiedIdentityOf(ctx);
        if (!identity) return Fail(std::move(identity.error()));
        // The keys do not use the username, but a token without one is refused. As this check
        // comes first, a token lacking both fields reports the missing username.
        if (!(*identity)->username) return Fail("jwt token does not exist username");
        if (!(*identity)->subject) return Fail("jwt token does not exist sub");
        // Refers into identity, which lives until the lambda returns; KeysOf copies the id when it
        // stores it.
        const std::string& accountId = *(*identity)->subject;
        // Stays empty without a group source, and the keys are then made for the account alone.
        std::vector<std::string> groupIds;
        if (groups) groupIds = groups->IdsOf(accountId);
        return KeysOf(accountId, std::move(groupIds));
      });
}

namespace {

// The caller, then `check` with it; a caller that cannot be read gives that
// error and no result.
template <class T, class Check>
Result<T> AsCaller(const Context& ctx, const AccountGroups* groups, Check&& check) {
  // T occurs in the return type alone and cannot be deduced, so callers name it. The local pointer
  // keeps the keys alive while check runs, so a check must not store the reference it gets.
  auto caller = AuthzCallerOf(ctx, groups);
  if (!caller) return Fail(std::move(caller.error()));
  return check(**caller);
}

}  // namespace

// The parameters come in a different order from the members: the clientset is second here but
// third in the class. Groups is no parameter and starts null, so until it is assigned, checks see
// the account without its groups.
AuthzVerifyService::AuthzVerifyService(std::shared_ptr<domain::IAuthzCacheRepository> authzCacheRepo,
                                       std::shared_ptr<crd::client::Clientset> clientset,
                                       std::shared_ptr<domain::IFolderAuthzRepository> foldersAuthzRepo)
    : AuthzCacheRepo(std::move(authzCacheRepo)),
      FoldersAuthzRepo(std::move(foldersAuthzRepo)),
      Clientset(std::move(clientset)) {}

// The returned service has no group source yet; assign Groups before serving requests that depend
// on group rights.
std::shared_ptr<AuthzVerifyService> NewAuthzVerifyService(
    std::shared_ptr<domain::IAuthzCacheRepository> authzCacheRepo, std::shared_ptr<crd::client::Clientset> clientset,
    std::shared_ptr<domain::IFolderAuthzRepository> foldersAuthzRepo) {
  return std::make_shared<AuthzVerifyService>(std::move(authzCacheRepo), std::move(clientset),
                                              std::move(foldersAuthzRepo));
}

// Shows the pattern of the checks below: an unreadable caller returns its error before the cache
// is asked, and otherwise the cache's result is returned unchanged.
Result<types::Permissions> AuthzVerifyService::GetFolderPermissions(const Context& ctx, int64_t folderId,
                                                                    const types::Permissions& permissions) {
  return AsCaller<types::Permissions>(ctx, Groups.get(), [&](const domain::AuthzCallerKeys& caller) {
    return AuthzCacheRepo->GetFolderPermissions(caller, folderId, permissions);
  });
}

Result<types::Permissions> AuthzVerifyService::GetWorkspacePermissions(const Context& ctx, int64_t workspaceId,
                                                                       const types::Permissions& permissions) {
  return AsCaller<types::Permissions>(ctx, Groups.get(), [&](const domain::AuthzCallerKeys& caller) {
    return AuthzCacheRepo->GetWorkspacePermissions(caller, workspaceId, permissions);
  });
}

// The caller's keys are not built here, because the answer concerns the members passed in. The
// context goes to the store instead.
Result<std::vector<domain::Member>> AuthzVerifyService::ListFolderAuthorizedMembers(
    const Context& ctx, int64_t folderId, const std::vector<domain::Member>& members) {
  return FoldersAuthzRepo->FilterMembers(ctx, folderId, members);
}

Result<domain::AuthzFoldersByPermission> AuthzVerifyService::ListFoldersByPermissions(
    const Context& ctx, const types::Permissions& permissions) {
  return AsCaller<domain::AuthzFoldersByPermission>(
      ctx, Groups.get(), [&](const domain::AuthzCallerKeys& caller) {
        return AuthzCacheRepo->ListFoldersByPermissions(caller, permissions);
      });
}

// Takes no permission, so the caller's keys are the sole input to the cache.
Result<std::vector<domain::AuthzFolder>> AuthzVerifyService::ListVisibleFolders(const Context& ctx) {
  return AsCaller<std::vector<domain::AuthzFolder>>(
      ctx, Groups.get(), [&](const domain::AuthzCallerKeys& caller) {
        return AuthzCacheRepo->ListVisibleFolders(caller);
      });
}

// Workspaces come back in the same result type that the folder query uses.
Result<domain::AuthzFoldersByPermission> AuthzVerifyService::ListWorkspacesByPermissions(
    const Context& ctx, const types::Permissions& permissions) {
  return AsCaller<domain::AuthzFoldersByPermission>(
      ctx, Groups.get(), [&](const domain::AuthzCallerKeys& caller) {
        return AuthzCacheRepo->ListWorkspacesByPermissions(caller, permissions);
      });
}

Result<std::vector<int64_t>> AuthzVerifyService::ListWorkspaceIdsByPermission(const Context& ctx,
                                                                              const types::Permission& permission) {
  return AsCaller<std::vector<int64_t>>(ctx, Groups.get(), [&](const domain::AuthzCallerKeys& caller) {
    return AuthzCacheRepo->ListWorkspaceIdsByPermission(caller, permission);
  });
}

// Asks the same kind of question as ListWorkspaceIdsByPermission, but returns a NodeIdSet instead
// of a vector.
Result<domain::NodeIdSet> AuthzVerifyService::WorkspaceIdSetByPermission(const Context& ctx,
                                                                         const types::Permission& permission) {
  return AsCaller<domain::NodeIdSet>(ctx, Groups.get(), [&](const domain::AuthzCallerKeys& caller) {
    return AuthzCacheRepo->WorkspaceIdSetByPermission(caller, permission);
  });
}

Result<domain::NodeIdSet> AuthzVerifyService::VisibleFolderIdSet(const Context& ctx) {
  return AsCaller<domain::NodeIdSet>(ctx, Groups.get(), [&](const domain::AuthzCallerKeys& caller) {
    return AuthzCacheRepo->VisibleFolderIdSet(caller);
  });
}

// A refusal is a successful result holding false, while an error means the question was not
// answered. Testing the Result itself tells just whether there is an answer, so callers must also
// read the value inside.
Result<bool> AuthzVerifyService::VerifyFolderPermission(const Context& ctx, int64_t folderId,
                                                        const types::Permission& permission) {
  return AsCaller<bool>(ctx, Groups.get(), [&](const domain::AuthzCallerKeys& caller) {
    return AuthzCacheRepo->VerifyFolderPermission(caller, folderId, permission);
  });
}

Result<bool> AuthzVerifyService::VerifyGlobalPermission(const Context& ctx, const types::Permission& permission) {
  return AsCaller<bool>(ctx, Groups.get(), [&](const domain::AuthzCallerKeys& caller) {
    return AuthzCacheRepo->VerifyGlobalPermission(caller, permission);
  });
}

// The mode goes on unchanged; how several roles combine, and what an empty list means, is decided
// by the cache.
Result<bool> AuthzVerifyService::VerifyGlobalRoles(const Context& ctx, const std::vector<domain::GlobalRole>& roles,
                                                   const types::VerifyMode& mode) {
  return AsCaller<bool>(ctx, Groups.get(), [&](const domain::AuthzCallerKeys& caller) {
    return AuthzCacheRepo->VerifyGlobalRoles(caller, roles, mode);
  });
}

// Takes no folder or workspace id, unlike the checks on a single node.
Result<bool> AuthzVerifyService::VerifyMemberRoleFolderAndWorkspacePermissions(const Context& ctx,
                                                                               const types::Permissions& permissions,
                                                                               const types::VerifyMode& mode) {
  return AsCaller<bool>(ctx, Groups.get(), [&](const domain::AuthzCallerKeys& caller) {
    return AuthzCacheRepo->VerifyMemberRoleFolderAndWorkspacePermissions(caller, permissions, mode);
  });
}

// Checks one workspace despite the plural name, and calls the cache method with the singular one.
Result<bool> AuthzVerifyService::VerifyWorkspacesPermission(const Context& ctx, int64_t workspaceId,
                                                            const types::Permission& permission) {
  return AsCaller<bool>(ctx, Groups.get(), [&](const domain::AuthzCallerKeys& caller) {
    return AuthzCacheRepo->VerifyWorkspacePermission(caller, workspaceId, permission);
  });
}

}  // namespace orvane::service
