#include "internal/service/group_service.h"

#include <algorithm>
#include <limits>

#include "internal/domain/role.h"
#include "internal/infra/log/log.h"
#include "internal/service/account_groups.h"
#include "internal/service/int_range.h"

namespace orvane::service {
namespace {

const std::string& groupType() {
  static const std::string t(domain::kMemberTypeGroup);
  return t;
}

}  // namespace

std::shared_ptr<GroupService> NewGroupService(std::shared_ptr<domain::IGroupRepository> groupRepo,
                                              std::shared_ptr<domain::IMembersRolesRepository> membersRolesRepo,
                                              std::shared_ptr<domain::IFolderAuthzRepository> authzRepo,
                                              std::shared_ptr<domain::IAuthzCacheRepository> authzCacheRepo,
                                              std::shared_ptr<const crd::client::Interface> clientset) {
  return std::make_shared<GroupService>(std::move(groupRepo), std::move(membersRolesRepo), std::move(clientset),
                                        std::move(authzRepo), std::move(authzCacheRepo));
}

Result<void> GroupService::AddUserToGroup(const Context& ctx, const std::string& groupId,
                                          const std::string& userId) {
  auto added = GroupRepo->AddUserToGroup(ctx, groupId, userId);
  // Also after a failure: the membership may have changed all the same.
  if (Memberships) Memberships->Invalidate(userId);
  return added;
}

Result<std::string> GroupService::CreateGroup(const Context& ctx, const std::string& name,
                                              const std::string& description) {
  return GroupRepo->CreateGroup(ctx, name, description);
}

Result<void> GroupService::DeleteGroup(const Context& ctx, const std::string& groupId,
                                       const std::string& groupName) {
  // Under the group's lock, so that no grant for the group lands between
  // the removal of its bindings and its own removal, and none afterwards
  // (the grants find the group gone).
  return WithMemberLock(Guard, ctx, domain::kMemberTypeGroup, groupId, [&](const Context& c) -> Result<void> {
    // Bindings first, so that a group never disappears while bindings of it
    // stay behind: those of its id and those under its name that carry no
    // id yet, platform and folder ones in one transaction. A group that is
    // gone already still loses what is left of it before the identity
    // server's error is passed on. Each kind is announced only when rows
    // went away.
    auto removed = MembersRolesRepo->DeleteMemberBindings(c, groupType(), groupId, groupName);
    if (!removed) return Fail(removed.error());
    if (removed->Platform > 0) {
      if (auto t = AuthzCacheRepo->TriggerMembersRolesChange(c, groupName, groupType()); !t) {
        log::Errorf("trigger members roles change error: %v", t.error());
      }
    }
    if (removed->Folders > 0) {
      // The bindings may have been on any node: rebuild from the root.
      if (auto t = AuthzCacheRepo->TriggerFoldersAuthzChange(c, kRootFolderId); !t) {
        log::Errorf("trigger folders authz change error: %v", t.error());
      }
    }
    return GroupRepo->DeleteGroup(c, groupId);
  });
}

Result<void> GroupService::withLiveGroup(const Context& ctx, const std::string& groupId,
                                         const std::function<Result<void>(const Context&, const domain::Group&)>& fn) {
  if (Guard) return Guard->WithLiveGroup(ctx, groupId, fn);
  auto group = GroupRepo->GetGroup(ctx, groupId);
  if (!group) return Fail(group.error());
  return fn(ctx, *group);
}

Result<void> GroupService::DeleteUserFromGroup(const Context& ctx, const std::string& groupId,
                                               const std::string& userId) {
  auto removed = GroupRepo->DeleteUserFromGroup(ctx, groupId, userId);
  // The member's checks read its groups again: the group's rights end now.
  if (Memberships) Memberships->Invalidate(userId);
  return removed;
}

Result<domain::Group> GroupService::GetGroup(const Context& ctx, const std::string& groupId) {
  return GroupRepo->GetGroup(ctx, groupId);
}

Result<domain::UserPage> GroupService::GroupMembers(const Context& ctx, const std::string& groupId,
                                                    const std::string& search, int64_t offset, int64_t pageSize) {
  return GroupRepo->GroupMembers(ctx, groupId, search, offset, pageSize);
}

Result<domain::CheckedGlobalRolePage> GroupService::ListGroupRoles(const Context& ctx, const std::string& groupId,
                                                                   const std::string& search,
                                                                   const std::string& roleType, bool authorized,
                                                                   int64_t page, int64_t pageSize) {
  if (authorized) {
    return MembersRolesRepo->ListGroupAuthorizedGlobalRoles(ctx, groupId, search, roleType, toInt(page),
                                                            toInt(pageSize));
  }
  return MembersRolesRepo->ListGroupGlobalRoles(ctx, groupId, search, roleType, toInt(page), toInt(pageSize));
}

Result<domain::RoleSubjectPage> GroupService::ListGroupSubjects(const Context& ctx, const std::string& groupId,
                                                                const std::string& search, int64_t offset,
                                                                int64_t pageSize) {
  return MembersRolesRepo->ListGroupGlobalSubjects(ctx, groupId, search, toInt(offset), toInt(pageSize));
}

Result<domain::GroupPage> GroupService::ListGroups(const Context& ctx, const std::string& search, int64_t offset,
                                                   int64_t pageSize) {
  return GroupRepo->ListGroups(ctx, search, offset, pageSize);
}

Result<void> GroupService::UpdateGroup(const Context& ctx, const std::string& groupId,
                                       const std::optional<std::string>& name,
                                       const std::optional<std::string>& description) {
  // Under the group's lock: a grant for the group runs wholly before or
  // after the rename, so that it never writes the old name after the
  // bindings moved on.
  return withLiveGroup(ctx, groupId, [&](const Context& c, const domain::Group&) -> Result<void> {
    if (auto r = GroupRepo->UpdateGroup(c, groupId, name, description); !r) return r;
    if (!name) return Ok();

    // The bindings follow the group to its new name. Renamed only once the
    // identity server took the name, so that they never name a group that
    // is someone else's; the name as the identity server now has it.
    auto group = GroupRepo->GetGroup(c, groupId);
    if (!group) return Fail(group.error());
    auto moved = MembersRolesRepo->RenameMemberBindings(c, groupType(), groupId, group->Name);
    if (!moved) return Fail(moved.error());
    if (moved->Platform > 0) {
      // Two members' entries change, the old name's and the new one's: no
      // member named, so that the whole mirror is computed again.
      if (auto t = AuthzCacheRepo->TriggerMembersRolesChange(c, "", ""); !t) {
        log::Errorf("trigger members roles change error: %v", t.error());
      }
    }
    if (moved->Folders > 0) {
      if (auto t = AuthzCacheRepo->TriggerFoldersAuthzChange(c, kRootFolderId); !t) {
        log::Errorf("trigger folders authz change error: %v", t.error());
      }
    }
    return Ok();
  });
}

Result<void> GroupService::UpdateGroupRoles(const Context& ctx, const std::string& groupId,
                                            const std::vector<std::string>& addRoles,
                                            const std::vector<std::string>& removeRoles) {
  // Under the group's lock, with the group as it is now: an unknown or
  // deleted group touches nothing, and its current name goes into the new
  // bindings.
  return withLiveGroup(ctx, groupId, [&](const Context& c, const domain::Group& group) -> Result<void> {
    if (auto r = MembersRolesRepo->UpdateGroupGlobalRoles(c, groupId, group.Name, addRoles, removeRoles); !r) {
      return r;
    }
    if (auto t = AuthzCacheRepo->TriggerMembersRolesChange(c, group.Name, groupType()); !t) {
      log::Errorf("failed to trigger members roles change: %v", t.error());
    }
    return Ok();
  });
}

}  // namespace orvane::service
