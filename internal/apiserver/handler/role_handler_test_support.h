// Test frame of the role and group handlers: gmock fakes of the role and
// group services, the verify service fake of the shared handler frame
// (callers named by "Bearer <name>", grants set per test) extended by the
// question "held at any node"; the handlers are served by ServedHandler with
// the direct-call authorization on.
#pragma once

#include "internal/apiserver/handler/served_handler_test_support.h"
#include "internal/domain/group_service.h"
#include "internal/domain/role_service.h"

namespace orvane::apiserver::handler::testing {

class MockRoleService : public domain::IRoleService {
 public:
  MockRoleService();
  ~MockRoleService() override;

  MOCK_METHOD(Result<void>, CreateRole, (const Context&, const domain::roleapi::CreateRoleRequest&), (override));
  MOCK_METHOD(Result<void>, DeleteRole, (const Context&, const std::string&), (override));
  MOCK_METHOD(Result<domain::roleapi::GetRoleResponse>, GetRole, (const Context&, const std::string&), (override));
  MOCK_METHOD(Result<domain::roleapi::GetRoleMemberCountResponse>, GetRoleMemberCount,
              (const Context&, const std::string&), (override));
  MOCK_METHOD(Result<domain::roleapi::ListAllPermissionsResponse>, ListAllPermissions, (const Context&),
              (override));
  MOCK_METHOD(Result<domain::MembersRolesPage>, ListMembersByPlatformRole,
              (const Context&, const std::string&, const std::string&, int64_t, int64_t), (override));
  MOCK_METHOD(Result<domain::MemberRoleFolderDetailPage>, ListMembersFoldersByFolderRole,
              (const Context&, const std::string&, const std::string&, int64_t, int64_t), (override));
  MOCK_METHOD(Result<domain::MemberRoleFolderDetailPage>, ListMembersWorkspacesByWorkspaceRole,
              (const Context&, const std::string&, const std::string&, int64_t, int64_t), (override));
  MOCK_METHOD(Result<domain::RoleNamePage>, ListRoleNames,
              (const Context&, const std::string&, int64_t, int64_t, const std::string&), (override));
  MOCK_METHOD(Result<domain::RolePage>, ListRoles,
              (const Context&, const std::string&, const std::string&, const std::string&, int64_t, int64_t),
              (override));
  MOCK_METHOD(Result<void>, UpdateRole, (const Context&, const domain::roleapi::UpdateRoleRequest&), (override));
};

class MockGroupService : public domain::IGroupService {
 public:
  MockGroupService();
  ~MockGroupService() override;

  MOCK_METHOD(Result<void>, AddUserToGroup, (const Context&, const std::string&, const std::string&), (override));
  MOCK_METHOD(Result<std::string>, CreateGroup, (const Context&, const std::string&, const std::string&),
              (override));
  MOCK_METHOD(Result<void>, DeleteGroup, (const Context&, const std::string&, const std::string&), (override));
  MOCK_METHOD(Result<void>, DeleteUserFromGroup, (const Context&, const std::string&, const std::string&),
              (override));
  MOCK_METHOD(Result<domain::Group>, GetGroup, (const Context&, const std::string&), (override));
  MOCK_METHOD(Result<domain::UserPage>, GroupMembers,
              (const Context&, const std::string&, const std::string&, int64_t, int64_t), (override));
  MOCK_METHOD(Result<domain::CheckedGlobalRolePage>, ListGroupRoles,
              (const Context&, const std::string&, const std::string&, const std::string&, bool, int64_t, int64_t),
              (override));
  MOCK_METHOD(Result<domain::RoleSubjectPage>, ListGroupSubjects,
              (const Context&, const std::string&, const std::string&, int64_t, int64_t), (override));
  MOCK_METHOD(Result<domain::GroupPage>, ListGroups, (const Context&, const std::string&, int64_t, int64_t),
              (override));
  MOCK_METHOD(Result<void>, UpdateGroup,
              (const Context&, const std::string&, const std::optional<std::string>&,
               const std::optional<std::string>&),
              (override));
  MOCK_METHOD(Result<void>, UpdateGroupRoles,
              (const Context&, const std::string&, const std::vector<std::string>&, const std::vector<std::string>&),
              (override));
};

// The permissions a caller holds through a folder or workspace role at some
// node, beside Grants::global; guarded by Grants::mu.
std::set<std::string>& AnyNodeGrants();

// WireVerifier plus the "held at any node" question: platform grants and
// AnyNodeGrants count; "oneOf" needs one of the permissions, any other mode
// all of them.
void WireAnyNodeVerifier(MockAuthzVerify& v, Grants& g);

}  // namespace orvane::apiserver::handler::testing

// The nice fakes are instantiated once, in the support source.
extern template class ::testing::NiceMock<orvane::apiserver::handler::testing::MockRoleService>;
extern template class ::testing::NiceMock<orvane::apiserver::handler::testing::MockGroupService>;

