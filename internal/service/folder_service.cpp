/*
 * Checks requests on folders, workspaces and their member bindings, hands them to the stores, and
 * asks the authorization mirror to catch up. Where a write has mirror triggers, they follow the
 * store call: a store failure returns before them, and a trigger failure is only logged. Grants
 * and role changes first have their texts checked for NUL, then withLiveMember settles the
 * member's id and name, and the store call and its trigger run inside the callback. Reads go to
 * the store as they are, apart from the text checks on member lists and the ordering of id sets.
 */
#include "internal/service/folder_service.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "internal/infra/errs/i18n_error.h"
#include "internal/infra/log/log.h"

namespace orvane::service {
namespace {

// The mirror is refreshed after the store's commit; a failed refresh only
// leaves it stale until its next change, so it is logged and the write
// stands.
void LogTriggerError(const Result<void>& r, log::detail::Located format) {
  if (!r) log::Errorf(format, r.error());
}

// The store's refusals of a new node, as the API answers them: the
// translatable errors of the folder rules, and for a workspace the plain
// "parent folder does not exist".
Error CreateRefusal(const Error& err, bool workspace) {
  using errs::ErrType;
  const auto i18n = [](ErrType t) { return errs::NewI18n(t, rpc::Code::kInvalidArgument); };
  if (err.Is(domain::ErrParentFolderNotFound())) {
    // A workspace keeps the store's own error, so the caller can still match it with Is; a folder
    // gets the translatable one in its place.
    return workspace ? err : i18n(ErrType::ParentFolderDoesNotExistErr);
  }
  // The same store error has another answer in UpdateFolder, which turns it into
  // FolderAliasExistsErr.
  if (err.Is(domain::ErrFolderAliasTaken())) return i18n(ErrType::FolderExistsErr);
  if (err.Is(domain::ErrParentNotBelowRoot())) return i18n(ErrType::FolderOrWorkspaceNotFoundErr);
  if (err.Is(domain::ErrFolderDepthMaximum())) return i18n(ErrType::FolderDepthMaximumErr);
  // An error outside these rules, such as a failed store connection, goes back unchanged and is
  // not dressed up as an invalid argument.
  return err;
}

// Every text a member operation hands to the binding store.
Result<void> CheckBindingText(const domain::MemberRoleFolder& b) {
  // Fields are tested in this order and the first refusal is returned, so a binding with two bad
  // texts reports the earlier one. Callers may fill in just the fields they have; the rest are
  // checked with their default values.
  const std::pair<const char*, std::string_view> fields[] = {
      {"member id", b.MemberId},
      {"member name", b.MemberName},
      {"member type", b.MemberType},
      {"role name", b.RoleName}};
  for (const auto& [field, value] : fields) {
    if (auto r = domain::CheckNoNul(field, value); !r) return r;
  }
  return Ok();
}

}  // namespace

// Guard is not a parameter: it stays null until the public member is assigned, and until then
// withLiveMember neither locks nor looks up the member.
FolderService::FolderService(std::shared_ptr<domain::IFolderRepository> folderRepo,
                             std::shared_ptr<domain::IFolderAuthzRepository> folderAuthzRepo,
                             std::shared_ptr<domain::IWorkspaceResourceRepository> workspaceResourceRepo,
                             std::shared_ptr<domain::IAuthzCacheRepository> authzCacheRepo,
                             std::shared_ptr<domain::IResourceCacheRepository> productResourceCacheRepo,
                             std::shared_ptr<crd::client::Clientset> clientset,
                             std::shared_ptr<domain::IUserRepository> userRepo,
                             std::shared_ptr<domain::IGroupRepository> groupRepo)
    : FolderRepo(std::move(folderRepo)),
      FolderAuthzRepo(std::move(folderAuthzRepo)),
      WorkspaceResourceRepo(std::move(workspaceResourceRepo)),
      AuthzCacheRepo(std::move(authzCacheRepo)),
      ProductResourceCacheRepo(std::move(productResourceCacheRepo)),
      Clientset(std::move(clientset)),
      UserRepo(std::move(userRepo)),
      GroupRepo(std::move(groupRepo)) {}

// Takes its arguments in the constructor's order. The service it returns has no Guard yet, so an
// assembly that serializes member changes must set one before grants are served.
std::shared_ptr<FolderService> NewFolderService(
    std::shared_ptr<domain::IFolderRepository> folderRepo,
    std::shared_ptr<domain::IFolderAuthzRepository> folderAuthzRepo,
    std::shared_ptr<domain::IWorkspaceResourceRepository> workspaceResourceRepo,
    std::shared_ptr<domain::IAuthzCacheRepository> authzCacheRepo,
    std::shared_ptr<domain::IResourceCacheRepository> productResourceCacheRepo,
    std::shared_ptr<crd::client::Clientset> clientset, std::shared_ptr<domain::IUserRepository> userRepo,
    std::shared_ptr<domain::IGroupRepository> groupRepo) {
  return std::make_shared<FolderService>(std::move(folderRepo), std::move(folderAuthzRepo),
                                         std::move(workspaceResourceRepo), std::move(authzCacheRepo),
                                         std::move(productResourceCacheRepo), std::move(clientset),
                                         std::move(userRepo), std::move(groupRepo));
}

// ---- nodes ----

Result<domain::Folder> FolderService::CreateFolder(const Context& ctx, const domain::Folder& node, int64_t parentId) {
  // The store checks the parent, and for a folder the alias and depth rules,
  // in the transaction of the insert; callers' earlier checks may be stale.
  auto created = FolderRepo->Create(ctx, node, parentId);
  // No row exists to ask on this path, so the kind of node requested decides the wording of the
  // refusal.
  if (!created) return Fail(CreateRefusal(created.error(), node.FolderIsWorkspace()));
  // A workspace refreshes its own authorization mirror alone, while a folder refreshes two things,
  // the folders' authorization and the folder tree. The triggers use the created row because its
  // Id is the one the store gave back.
  if (created->FolderIsWorkspace()) {
    LogTriggerError(AuthzCacheRepo->TriggerWorkspaceAuthzChange(ctx, *created),
                    "trigger workspace authz change error: %v");
  } else {
    LogTriggerError(AuthzCacheRepo->TriggerFoldersAuthzChange(ctx, created->Id),
                    "trigger folders authz change error: %v");
    LogTriggerError(AuthzCacheRepo->TriggerFolderTreeChange(ctx, created->Id),
                    "trigger folder tree change error: %v");
  }
  return created;
}

Result<void> FolderService::UpdateFolder(const Context& ctx, const domain::Folder& node) {
  auto updated = FolderRepo->Update(ctx, node);
  if (!updated) {
    if (updated.error().Is(domain::ErrFolderAliasTaken())) {
      return Fail(errs::NewI18n(errs::ErrType::FolderAliasExistsErr, rpc::Code::kInvalidArgument));
    }
    return std::unexpected(updated.error());
  }
  // The kind is read from the caller's node, not from the stored row, so the caller must set it
  // along with the Id and Alias; a plain folder's update sends no trigger.
  if (node.FolderIsWorkspace()) {
    // The mirror object carries the alias, so it is handed the new one.
    domain::Folder changed;
    // Only these three fields are set and the rest keep their defaults, so the trigger must not be
    // made to rely on other parts of the node without filling them in here.
    changed.Id = node.Id;
    changed.Alias = node.Alias;
    changed.IsWorkspace = node.IsWorkspace;
    LogTriggerError(AuthzCacheRepo->TriggerWorkspaceAuthzChange(ctx, changed),
                    "trigger workspace alias change error: %v");
  }
  return Ok();
}

Result<void> FolderService::DeleteFolder(const Context& ctx, const domain::Folder& node) {
  // The store refuses a node with resource bindings or children inside the
  // delete's transaction, with the node locked: a bind or a child create
  // that races with the delete either lands first and is seen, or finds the
  // node gone. The bindings are counted whatever kind the caller names.
  if (auto deleted = FolderRepo->Delete(ctx, node); !deleted) return std::unexpected(deleted.error());
  // A folder sends three triggers, two changes and then the delete, while a workspace sends the
  // delete alone. The kind again comes from the caller's node. A refused delete has already
  // returned, so the mirror of a node that still exists is not touched.
  if (!node.FolderIsWorkspace()) {
    LogTriggerError(AuthzCacheRepo->TriggerFoldersAuthzChange(ctx, node.Id),
                    "trigger folders authz change error: %v");
    LogTriggerError(AuthzCacheRepo->TriggerFolderTreeChange(ctx, node.Id), "trigger folder tree change error: %v");
  }
  LogTriggerError(AuthzCacheRepo->TriggerWorkspaceAuthzOrFoldersAuthzDelete(ctx, node),
                  "trigger workspace authz or folders authz delete error: %v");
  return Ok();
}

Result<void> FolderService::MoveWorkspace(const Context& ctx, int64_t workspaceId, int64_t srcFolderId,
                                          int64_t destFolderId) {
  // The store is told only the destination; srcFolderId serves the mirror refresh alone. A wrong
  // source therefore does not stop the move, but leaves the mirror of the folder the workspace
  // really left without a refresh.
  if (auto moved = FolderRepo->MoveWorkspace(ctx, workspaceId, destFolderId); !moved) return moved;
  // Both folders' mirrors recompute the workspaces below them; the
  // workspace's own mirror does not change.
  for (int64_t folderId : {srcFolderId, destFolderId}) {
    // Moving workspace 7 from folder 3 to folder 5 sends one trigger for 3 and then one for 5; if
    // the first fails it is logged and the second is still sent. The trigger serves both kinds of
    // node, hence the explicit 0 that marks a folder.
    domain::Folder folder;
    folder.Id = folderId;
    folder.IsWorkspace = 0;
    LogTriggerError(AuthzCacheRepo->TriggerWorkspaceAuthzOrFoldersAuthzChange(ctx, folder), "MoveWorkspace: %v");
  }
  return Ok();
}

Result<void> FolderService::MoveFolder(const Context& ctx, const domain::Folder& node, int64_t parentId) {
  return FolderRepo->Move(ctx, node, parentId);
}

Result<domain::Folder> FolderService::GetFolder(const Context& ctx, const domain::Folder& filter) {
  return FolderRepo->Find(ctx, filter);
}

Result<domain::FolderTree> FolderService::GetFolderTree(const Context& ctx, int64_t folderId, int64_t ancestorId) {
  return FolderRepo->GetFolderTree(ctx, folderId, ancestorId);
}

Result<int64_t> FolderService::GetParentFolder(const Context& ctx, int64_t folderId) {
  return FolderRepo->GetParentFolder(ctx, folderId);
}

Result<domain::FolderPage> FolderService::ListFolders(const Context& ctx, int page, int pageSize,
                                                      const domain::Folder& filter) {
  return FolderRepo->List(ctx, page, pageSize, filter);
}

Result<domain::FolderPage> FolderService::ListFoldersByIds(const Context& ctx, const std::vector<int64_t>& ids,
                                                           int page, int pageSize, int32_t isWorkspace) {
  return FolderRepo->ListByIds(ctx, ids, page, pageSize, isWorkspace);
}

Result<domain::FolderPage> FolderService::ListFoldersInSet(const Context& ctx, const std::vector<int64_t>& ids,
                                                           int page, int pageSize, int32_t isWorkspace) {
  // The authorizer's sets come ascending and distinct; any other list is
  // put in that order first, as the page is cut from it.
  if (std::is_sorted(ids.begin(), ids.end()) && std::adjacent_find(ids.begin(), ids.end()) == ids.end()) {
    // The usual list goes on without a copy. An empty list also takes this path, since it counts
    // as sorted and has no equal neighbours.
    return FolderRepo->ListPageOfIds(ctx, ids, page, pageSize, isWorkspace);
  }
  // The caller's list is const, so a copy is put in order. Sorting must come before unique, which
  // drops only neighbouring repeats: {5, 2, 5, 9} becomes {2, 5, 5, 9} and then {2, 5, 9}. Without
  // this, a repeated id could take up two places on the pages.
  std::vector<int64_t> ordered(ids);
  std::sort(ordered.begin(), ordered.end());
  ordered.erase(std::unique(ordered.begin(), ordered.end()), ordered.end());
  return FolderRepo->ListPageOfIds(ctx, ordered, page, pageSize, isWorkspace);
}

// Unlike ListFoldersInSet, this does not test the order, which spares a pass over a long list. The
// caller must hand in ids that are ascending and distinct, or the pages are cut from a list that
// is not in order.
Result<domain::FolderPage> FolderService::ListFoldersInAscendingSet(const Context& ctx, const std::vector<int64_t>& ids,
                                                                    int page, int pageSize, int32_t isWorkspace) {
  return FolderRepo->ListPageOfIds(ctx, ids, page, pageSize, isWorkspace);
}

Result<domain::FullFolderTreePage> FolderService::ListFolderTree(const Context& ctx) {
  return FolderRepo->ListTree(ctx);
}

Result<domain::FolderWithParentPage> FolderService::ListFoldersWithParent(const Context& ctx,
                                                                          const std::vector<int64_t>& ids,
                                                                          const std::string& searchFolder,
                                                                          int page, int pageSize) {
  return FolderRepo->ListFoldersWithParent(ctx, ids, searchFolder, page, pageSize);
}

// ---- members ----

Result<void> FolderService::withLiveMember(const Context& ctx, std::string memberType, std::string memberId,
                                           const std::string& memberName,
                                           const std::function<Result<void>(const Context&, const std::string& id,
                                                                            const std::string& name)>& fn) {
  // This return comes before the type check and the lookup, so without a guard an empty id or an
  // unknown member type reaches fn as it came.
  if (!Guard) return fn(ctx, memberId, memberName);
  const bool user = memberType == domain::memberTypeUser;
  // The code below treats whatever is not a user as a group, so other types have to stop here.
  if (!user && memberType != domain::memberTypeGroup) return Fail("member type must be user or group");
  // A grant that names its member only by name is held by the member that
  // bears the name now.
  if (memberId.empty()) {
    // The lookup is made before the lock is taken and supplies the id alone; the name passed to fn
    // is read again under the lock.
    if (user) {
      auto found = UserRepo->GetUserByUsername(ctx, memberName);
      if (!found) return Fail(found.error());
      memberId = found->ID;
    } else {
      auto found = GroupRepo->GetGroupIdByName(ctx, memberName);
      if (!found) return Fail(found.error());
      memberId = *found;
    }
  }
  // The member as the identity server has it under its lock: a member that
  // is gone gets nothing, and the binding carries the member's current name
  // (a rename of the member waits for this grant or runs before it).
  if (user) {
    // The callback refers to memberId, this function's own copy, which the lookup above may have
    // filled in. The guard must therefore run the callback before it returns. The name comes from
    // the guard's record, so a request with an outdated name still stores the present one.
    return Guard->WithLiveUser(ctx, memberId, false, [&](const Context& c, const domain::User& u) {
      return fn(c, memberId, u.Name);
    });
  }
  return Guard->WithLiveGroup(ctx, memberId, [&](const Context& c, const domain::Group& g) {
    return fn(c, memberId, g.Name);
  });
}

Result<void> FolderService::Authorize(const Context& ctx, const domain::MemberRoles& param) {
  // RoleName is left out because a grant carries a list of roles, which are checked one by one
  // below. Bad text is refused here, before a lock is taken or the identity server is asked.
  if (auto r = CheckBindingText({.MemberId = param.MemberId, .MemberName = param.MemberName,
                                 .MemberType = param.MemberType});
      !r) {
    return r;
  }
  for (const auto& role : param.RoleNames) {
    if (auto r = domain::CheckNoNul("role name", role); !r) return r;
  }
  return withLiveMember(
      ctx, param.MemberType, param.MemberId, param.MemberName,
      [&](const Context& c, const std::string& id, const std::string& name) -> Result<void> {
        // The request is const, so its copy takes the settled id and name; passing param itself to
        // the store would bring back an empty id or an old name.
        domain::MemberRoles grant = param;
        grant.MemberId = id;
        grant.MemberName = name;
        auto change = FolderAuthzRepo->Authorize(c, grant);
        if (!change) return std::unexpected(change.error());
        // A result that reports no change, or carries no folder, leaves the mirror alone and still
        // counts as success.
        if (change->Changed && change->Folder) {
          LogTriggerError(AuthzCacheRepo->TriggerWorkspaceAuthzOrFoldersAuthzChange(c, *change->Folder),
                          "trigger workspace or folders authz change error: %v");
        }
        return Ok();
      });
}

Result<void> FolderService::Deauthorize(const Context& ctx, const domain::MemberRoleFolder& param) {
  if (auto r = CheckBindingText(param); !r) return r;
  // A revocation needs no live member, but takes turns with the member's
  // other changes (a rename would otherwise move the row it removes).
  auto revoke = [&](const Context& c) -> Result<void> {
    auto change = FolderAuthzRepo->Deauthorize(c, param);
    if (!change) return std::unexpected(change.error());
    if (change->Changed && change->Folder) {
      LogTriggerError(AuthzCacheRepo->TriggerWorkspaceAuthzOrFoldersAuthzChange(c, *change->Folder),
                      "trigger workspace or folders authz change error: %v");
    }
    return Ok();
  };
  // Without an id there is no key to lock the member by, so the revocation runs directly, matched
  // on whatever else the request names.
  if (param.MemberId.empty()) return revoke(ctx);
  return WithMemberLock(Guard, ctx, param.MemberType, param.MemberId, revoke);
}

Result<void> FolderService::Reauthorize(const Context& ctx, const domain::MemberRoleFolder& param,
                                        const std::string& oldRoleName) {
  if (auto r = CheckBindingText(param); !r) return r;
  // The role being replaced is not part of the binding, so CheckBindingText does not see it and it
  // needs a check of its own.
  if (auto r = domain::CheckNoNul("role name", oldRoleName); !r) return r;
  return withLiveMember(ctx, param.MemberType, param.MemberId, param.MemberName,
                        [&](const Context& c, const std::string& id, const std::string& name) -> Result<void> {
                          domain::MemberRoleFolder binding = param;
                          binding.MemberId = id;
                          binding.MemberName = name;
                          // The store answers with the folder and no change flag, unlike
                          // Authorize, so a success here triggers a refresh without asking whether
                          // the binding really changed.
                          auto folder = FolderAuthzRepo->Reauthorize(c, binding, oldRoleName);
                          if (!folder) return std::unexpected(folder.error());
                          LogTriggerError(AuthzCacheRepo->TriggerWorkspaceAuthzOrFoldersAuthzChange(c, *folder),
                                          "trigger workspace or folders authz change error: %v");
                          return Ok();
                        });
}

Result<domain::MemberRoleFolderPage> FolderService::ListMembersRoles(const Context& ctx, int page, int pageSize,
                                                                     const domain::MemberRoleFolder& filter,
                                                                     const std::string& search) {
  // The filter's texts reach the store's query just as a write's do, so they pass the same check.
  // The error is wrapped again because the check returns Result<void> and this method returns a
  // page.
  if (auto r = CheckBindingText(filter); !r) return std::unexpected(r.error());
  if (auto r = domain::CheckNoNul("search", search); !r) return std::unexpected(r.error());
  return FolderAuthzRepo->ListMembersRoles(ctx, page, pageSize, filter, search);
}

Result<domain::MemberRoleFolderPage> FolderService::ListAllMembersByAncestor(const Context& ctx, int64_t folderId,
                                                                             const std::string& memberType,
                                                                             const std::string& search, int page,
                                                                             int pageSize) {
  // Only NUL is refused here: a type other than user or group goes on to the store as a filter
  // value.
  if (auto r = domain::CheckNoNul("member type", memberType); !r) return std::unexpected(r.error());
  if (auto r = domain::CheckNoNul("search", search); !r) return std::unexpected(r.error());
  return FolderAuthzRepo->ListAllMembersByAncestor(ctx, folderId, memberType, search, page, pageSize);
}

// Gives an id to bindings that were stored with a member name alone. Only a failure to list them
// is returned; trouble with a single binding is logged and the loop moves on, so Ok does not mean
// that each one was repaired. A binding passed over keeps its empty id.
Result<void> FolderService::SyncEmptyMemberId(const Context& ctx) {
  auto bindings = FolderAuthzRepo->ListMembersRolesForEmptyMemberId(ctx);
  if (!bindings) return std::unexpected(bindings.error());
  // Every binding is looked up on its own, even several of one member: the
  // repair runs once at start and the lists are short.
  for (const auto& binding : *bindings) {
    // Both start empty for each binding, so nothing carries over from the one before. A binding
    // whose type is neither user nor group fills in neither and is dropped by the empty check
    // below.
    std::string id;
    std::string name;
    if (binding.MemberType == domain::memberTypeUser) {
      auto user = UserRepo->GetUserByUsername(ctx, binding.MemberName);
      if (!user) {
        log::Warnf("SyncEmptyMemberId: %v", user.error());
        continue;
      }
      id = user->ID;
      name = user->Name;
    } else if (binding.MemberType == domain::memberTypeGroup) {
      auto groupId = GroupRepo->GetGroupIdByName(ctx, binding.MemberName);
      if (!groupId) {
        log::Warnf("SyncEmptyMemberId: %v", groupId.error());
        continue;
      }
      id = *groupId;
      // The group lookup returns an id alone, so the name it was found by is kept, where a user's
      // name is taken from the record found.
      name = binding.MemberName;
    }
    if (id.empty() || name.empty()) {
      log::Warnf("SyncEmptyMemberId: id and name cannot be empty. id: %v, name: %v", id, name);
      continue;
    }
    // The id comes from a lookup and not from a checked request, so it is tested before it is
    // stored. The type needs no test, as it has matched one of the two constants by now.
    if (auto r = CheckBindingText({.MemberId = id, .MemberName = name}); !r) {
      log::Warnf("SyncEmptyMemberId: %v", r.error());
      continue;
    }
    // The call names no folder or role, so two bindings of one member normally send the same
    // values twice.
    if (auto r = FolderAuthzRepo->UpdateMemberId(ctx, id, name, binding.MemberType); !r) log::Warnf("SyncEmptyMemberId: %v", r.error());
  }
  return Ok();
}

}  // namespace orvane::service
