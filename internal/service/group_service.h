// The group service: groups and memberships through the identity-server
// group store, a group's platform roles through the platform bindings, and
// the change triggers of the authorization snapshots after a group's
// bindings change. It keeps no state; one instance serves every request.
#pragma once

#include <functional>
#include <memory>

#include "api/crd/client/clientset/versioned/clientset.h"
#include "internal/domain/authz_cache.h"
#include "internal/domain/folder_authz_repository.h"
#include "internal/domain/group_repository.h"
#include "internal/domain/group_service.h"
#include "internal/domain/role_repository.h"
#include "internal/service/member_guard.h"

namespace orvane::service {

class AccountGroups;

// The root of the folder tree: deleting a group's folder and workspace
// bindings makes the folder authorization be rebuilt from there.
inline constexpr int64_t kRootFolderId = 1;

class GroupService : public domain::IGroupService {
 public:
  GroupService(std::shared_ptr<domain::IGroupRepository> groupRepo,
               std::shared_ptr<domain::IMembersRolesRepository> membersRolesRepo,
               std::shared_ptr<const crd::client::Interface> clientset,
               std::shared_ptr<domain::IFolderAuthzRepository> authzRepo,
               std::shared_ptr<domain::IAuthzCacheRepository> authzCacheRepo)
      : GroupRepo(std::move(groupRepo)),
        MembersRolesRepo(std::move(membersRolesRepo)),
        clientset(std::move(clientset)),
        AuthzRepo(std::move(authzRepo)),
        AuthzCacheRepo(std::move(authzCacheRepo)) {}

  Result<void> AddUserToGroup(const Context& ctx, const std::string& groupId, const std::string& userId) override;
  Result<std::string> CreateGroup(const Context& ctx, const std::string& name,
                                  const std::string& description) override;
  Result<void> DeleteGroup(const Context& ctx, const std::string& groupId, const std::string& groupName) override;
  Result<void> DeleteUserFromGroup(const Context& ctx, const std::string& groupId,
                                   const std::string& userId) override;
  Result<domain::Group> GetGroup(const Context& ctx, const std::string& groupId) override;
  Result<domain::UserPage> GroupMembers(const Context& ctx, const std::string& groupId, const std::string& search,
                                        int64_t offset, int64_t pageSize) override;
  Result<domain::CheckedGlobalRolePage> ListGroupRoles(const Context& ctx, const std::string& groupId,
                                                       const std::string& search, const std::string& roleType,
                                                       bool authorized, int64_t page, int64_t pageSize) override;
  Result<domain::RoleSubjectPage> ListGroupSubjects(const Context& ctx, const std::string& groupId,
                                                    const std::string& search, int64_t offset,
                                                    int64_t pageSize) override;
  Result<domain::GroupPage> ListGroups(const Context& ctx, const std::string& search, int64_t offset,
                                       int64_t pageSize) override;
  Result<void> UpdateGroup(const Context& ctx, const std::string& groupId, const std::optional<std::string>& name,
                           const std::optional<std::string>& description) override;
  Result<void> UpdateGroupRoles(const Context& ctx, const std::string& groupId,
                                const std::vector<std::string>& addRoles,
                                const std::vector<std::string>& removeRoles) override;

  const std::shared_ptr<domain::IGroupRepository> GroupRepo;
  const std::shared_ptr<domain::IMembersRolesRepository> MembersRolesRepo;
  // Held for the assembly's sake; no operation uses it.
  const std::shared_ptr<const crd::client::Interface> clientset;
  const std::shared_ptr<domain::IFolderAuthzRepository> AuthzRepo;
  const std::shared_ptr<domain::IAuthzCacheRepository> AuthzCacheRepo;
  // Serializes the group's changes with the other changes of the same
  // member (see member_guard.h); null in assemblies that serialize nothing.
  std::shared_ptr<const MemberGuard> Guard;
  // The accounts' current groups that the permission checks use, told of
  // this service's membership changes; may be null.
  std::shared_ptr<const AccountGroups> Memberships;

 private:
  // Runs fn with group `groupId` as the identity server has it, under the
  // group's lock when there is a guard; an unknown id gives its error.
  Result<void> withLiveGroup(const Context& ctx, const std::string& groupId,
                             const std::function<Result<void>(const Context&, const domain::Group&)>& fn);
};

// The group store, the platform-binding store, the folder-binding store, the
// change triggers and the custom-resource client set, in this order.
std::shared_ptr<GroupService> NewGroupService(std::shared_ptr<domain::IGroupRepository> groupRepo,
                                              std::shared_ptr<domain::IMembersRolesRepository> membersRolesRepo,
                                              std::shared_ptr<domain::IFolderAuthzRepository> authzRepo,
                                              std::shared_ptr<domain::IAuthzCacheRepository> authzCacheRepo,
                                              std::shared_ptr<const crd::client::Interface> clientset);

}  // namespace orvane::service
