// The group store over the identity server: top-level groups of the product
// realm, through the wrapper's operation set; no state, cache or retry here.
#pragma once

#include <memory>

#include "internal/domain/group_repository.h"
#include "internal/infra/keycloak/keycloak_interface.h"

namespace orvane::repository {

class GroupKeycloak : public domain::IGroupRepository {
 public:
  explicit GroupKeycloak(std::shared_ptr<keycloak::KeycloakInterface> keycloak) : keycloak_(std::move(keycloak)) {}

  Result<void> AddUserToGroup(const Context& ctx, const std::string& id, const std::string& userId) override;
  Result<std::string> CreateGroup(const Context& ctx, const std::string& name,
                                  const std::string& description) override;
  Result<void> DeleteGroup(const Context& ctx, const std::string& id) override;
  Result<void> DeleteUserFromGroup(const Context& ctx, const std::string& id, const std::string& userId) override;
  Result<domain::Group> GetGroup(const Context& ctx, const std::string& id) override;
  Result<std::string> GetGroupIdByName(const Context& ctx, const std::string& name) override;
  Result<domain::UserPage> GroupMembers(const Context& ctx, const std::string& id, const std::string& search,
                                        int64_t offset, int64_t pageSize) override;
  // Member counts are read by fetching each group's member list, several
  // groups at a time (at most kCountWorkers requests in flight).
  Result<domain::GroupPage> ListGroups(const Context& ctx, const std::string& search, int64_t offset,
                                       int64_t pageSize) override;
  Result<void> UpdateGroup(const Context& ctx, const std::string& id, const std::optional<std::string>& name,
                           const std::optional<std::string>& description) override;

  static constexpr size_t kCountWorkers = 8;

 private:
  Result<uint32_t> memberCount(const Context& ctx, const std::string& id);

  std::shared_ptr<keycloak::KeycloakInterface> keycloak_;
};

}  // namespace orvane::repository
