// The group service's contract: user groups and their members in the
// identity server, and the platform roles bound to a group. Called by the
// group handler, by the workspace API's group listing (ListGroups) and by
// the audit log's lookup of group names (GetGroup).
//
// Errors of the stores are returned unchanged. A failed change trigger is
// logged and does not fail the call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/role_repository.h"
#include "internal/domain/user.h"
#include "internal/domain/user_repository.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

class IGroupService {
 public:
  virtual ~IGroupService() = default;

  virtual Result<void> AddUserToGroup(const Context& ctx, const std::string& groupId, const std::string& userId) = 0;
  // The new group's id. A taken name fails with the group store's error,
  // whose text contains "already exists".
  virtual Result<std::string> CreateGroup(const Context& ctx, const std::string& name,
                                          const std::string& description) = 0;
  // Removes the group's platform, folder and workspace bindings (those of
  // groupId and those under groupName, the group's current name) in one
  // transaction, then the group itself (by groupId). The bindings are not
  // restored when the last step fails.
  virtual Result<void> DeleteGroup(const Context& ctx, const std::string& groupId, const std::string& groupName) = 0;
  virtual Result<void> DeleteUserFromGroup(const Context& ctx, const std::string& groupId,
                                           const std::string& userId) = 0;
  // The group with its member count.
  virtual Result<Group> GetGroup(const Context& ctx, const std::string& groupId) = 0;
  // The members whose user name contains search, pageSize of them after
  // offset, and how many passed the filter.
  virtual Result<UserPage> GroupMembers(const Context& ctx, const std::string& groupId, const std::string& search,
                                        int64_t offset, int64_t pageSize) = 0;
  // With authorized: the platform roles the group holds; without: every
  // platform role with the group's binding id (0 when not held). page
  // counts from 1. roleType does not narrow the list.
  virtual Result<CheckedGlobalRolePage> ListGroupRoles(const Context& ctx, const std::string& groupId,
                                                       const std::string& search, const std::string& roleType,
                                                       bool authorized, int64_t page, int64_t pageSize) = 0;
  // The group's platform bindings with the group as subject; offset rows
  // are skipped.
  virtual Result<RoleSubjectPage> ListGroupSubjects(const Context& ctx, const std::string& groupId,
                                                    const std::string& search, int64_t offset, int64_t pageSize) = 0;
  // One page of the groups matching search, each with its member count.
  virtual Result<GroupPage> ListGroups(const Context& ctx, const std::string& search, int64_t offset,
                                       int64_t pageSize) = 0;
  // Renames the group and sets its description; an absent one is left as
  // it is. With a name, every binding of the group (by id) then takes the
  // group's new name, leftovers of another group under that name are
  // removed, and the change triggers fire for what changed.
  virtual Result<void> UpdateGroup(const Context& ctx, const std::string& groupId,
                                   const std::optional<std::string>& name,
                                   const std::optional<std::string>& description) = 0;
  // Binds the group to addRoles and unbinds it from removeRoles in one
  // transaction, under the group's current name. Roles to add must be
  // platform roles; held ones stay one binding.
  virtual Result<void> UpdateGroupRoles(const Context& ctx, const std::string& groupId,
                                        const std::vector<std::string>& addRoles,
                                        const std::vector<std::string>& removeRoles) = 0;
};

}  // namespace orvane::domain
