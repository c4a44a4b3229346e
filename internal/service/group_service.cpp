#include "internal/service/group_service.h"

#include <algorithm>
#include <limits>

#include "internal/infra/log/log.h"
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
  return GroupRepo->AddUserToGroup(ctx, groupId, userId);
}

Result<std::string> GroupService::CreateGroup(const Context& ctx, const std::string& name,
                                              const std::string& description) {
  return GroupRepo->CreateGroup(ctx, name, description);
}

Result<void> GroupService::DeleteGroup(const Context& ctx, const std::string& groupId,
                                       const std::string& groupName) {
  // Bindings first, so that a group never disappears while bindings of it
  // stay behind: those of its id and those under its name, platform and
  // folder ones in one transaction. Each kind is announced only when rows
  // went away.
  auto removed = MembersRolesRepo->DeleteMemberBindings(ctx, groupType(), groupId, groupName);
  if (!removed) return Fail(removed.error());
  if (removed->Platform > 0) {
    if (auto t = AuthzCacheRepo->TriggerMembersRolesChange(ctx, groupName, groupType()); !t) {
      log::Errorf("trigger members roles change error: %v", t.error());
    }
  }
  if (removed->Folders > 0) {
    // The bindings may have been on any node: rebuild from the root.
    if (auto t = AuthzCacheRepo->TriggerFoldersAuthzChange(ctx, kRootFolderId); !t) {
      log::Errorf("trigger folders authz change error: %v", t.error());
    }
  }

  return GroupRepo->DeleteGroup(ctx, groupId);
}

Result<void> GroupService::DeleteUserFromGroup(const Context& ctx, const std::string& groupId,
                                               const std::string& userId) {
  return GroupRepo->DeleteUserFromGroup(ctx, groupId, userId);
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
  if (auto r = GroupRepo->UpdateGroup(ctx, groupId, name, description); !r) return r;
  if (!name) return Ok();

  // The bindings follow the group to its new name (the authorizer knows a
  // group by the name its members' tokens carry). Renamed only once the
  // identity server took the name, so that they never name a group that
  // is someone else's; the name as the identity server now has it.
  auto group = GroupRepo->GetGroup(ctx, groupId);
  if (!group) return Fail(group.error());
  auto moved = MembersRolesRepo->RenameMemberBindings(ctx, groupType(), groupId, group->Name);
  if (!moved) return Fail(moved.error());
  if (moved->Platform > 0) {
    // Two members' entries change, the old name's and the new one's: no
    // member named, so that the whole mirror is computed again.
    if (auto t = AuthzCacheRepo->TriggerMembersRolesChange(ctx, "", ""); !t) {
      log::Errorf("trigger members roles change error: %v", t.error());
    }
  }
  if (moved->Folders > 0) {
    if (auto t = AuthzCacheRepo->TriggerFoldersAuthzChange(ctx, kRootFolderId); !t) {
      log::Errorf("trigger folders authz change error: %v", t.error());
    }
  }
  return Ok();
}

Result<void> GroupService::UpdateGroupRoles(const Context& ctx, const std::string& groupId,
                                            const std::vector<std::string>& addRoles,
                                            const std::vector<std::string>& removeRoles) {
  // The group's current name goes into the new bindings; an unknown group
  // touches nothing.
  auto group = GroupRepo->GetGroup(ctx, groupId);
  if (!group) return Fail(group.error());
  if (auto r = MembersRolesRepo->UpdateGroupGlobalRoles(ctx, groupId, group->Name, addRoles, removeRoles); !r) {
    return r;
  }
  if (auto t = AuthzCacheRepo->TriggerMembersRolesChange(ctx, group->Name, groupType()); !t) {
    log::Errorf("failed to trigger members roles change: %v", t.error());
  }
  return Ok();
}

}  // namespace orvane::service
