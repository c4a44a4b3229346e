// The group store. Groups live only in the identity server's product realm,
// as top-level groups; the store keeps nothing of its own and returns the
// identity server's errors unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/user.h"
#include "internal/domain/user_repository.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

class IGroupRepository {
 public:
  virtual ~IGroupRepository() = default;

  virtual Result<void> AddUserToGroup(const Context& ctx, const std::string& id, const std::string& userId) = 0;
  // Creates a top-level group with its creation time and description; returns
  // its id. Fails with "Create Group failed: <cause>".
  virtual Result<std::string> CreateGroup(const Context& ctx, const std::string& name,
                                          const std::string& description) = 0;
  virtual Result<void> DeleteGroup(const Context& ctx, const std::string& id) = 0;
  virtual Result<void> DeleteUserFromGroup(const Context& ctx, const std::string& id, const std::string& userId) = 0;
  // The group with its member count.
  virtual Result<Group> GetGroup(const Context& ctx, const std::string& id) = 0;
  // The id of the group with exactly this name; fails with
  // "group does not exist. name: <name>" when there is none.
  virtual Result<std::string> GetGroupIdByName(const Context& ctx, const std::string& name) = 0;
  // The group's members whose user name contains search (letter case counts),
  // pageSize of them after offset, and how many match. A negative offset
  // counts as 0, a negative pageSize as "all after offset".
  virtual Result<UserPage> GroupMembers(const Context& ctx, const std::string& id, const std::string& search,
                                        int64_t offset, int64_t pageSize) = 0;
  // Groups matching search, pageSize of them after offset, each with its
  // member count, and the total of matches.
  virtual Result<GroupPage> ListGroups(const Context& ctx, const std::string& search, int64_t offset,
                                       int64_t pageSize) = 0;
  // Takes the name and sets the description where given; other attributes
  // are kept.
  virtual Result<void> UpdateGroup(const Context& ctx, const std::string& id, const std::optional<std::string>& name,
                                   const std::optional<std::string>& description) = 0;
};

}  // namespace orvane::domain
