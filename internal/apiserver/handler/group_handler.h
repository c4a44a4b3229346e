// The group API (gRPC service v1alpha1.group.Group and its 11 REST routes
// under /apis/orvane.io/v1alpha1/groups): user groups of the identity server,
// their members, and the platform roles bound to a group.
//
// Every method validates its request, calls the group service and converts
// the records it returns. Every failure is InvalidArgument with the failure's
// text, except a taken group name on CreateGroup, which is the translatable
// error GroupExistsErr. The handler checks no permission itself: the REST
// authorization middleware guards the routes, and the server's authorization
// interceptor applies the same table to direct gRPC callers.
#pragma once

#include <memory>
#include <string_view>

#include "api/protogen/v1alpha1/group/group.pb.h"
#include "internal/apiserver/handler/registration.h"
#include "internal/apiserver/server_options.h"
#include "internal/domain/group_service.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::apiserver::handler {

namespace gp = ::v1alpha1::group;

// "v1alpha1.group.Group".
inline constexpr std::string_view kGroupServiceName = "v1alpha1.group.Group";

class GroupHandler : public IHandler, public std::enable_shared_from_this<GroupHandler> {
 public:
  explicit GroupHandler(std::shared_ptr<domain::IGroupService> groupService);

  // Adds the 11 methods to the server's method table, then registers the
  // REST routes through the gRPC server's in-process path (GRPCDialOpt.server). A
  // failure of the routes is returned (the caller logs "register handler
  // error: %s"); the gRPC methods stay served. The handler must be held by a
  // shared_ptr: the method table keeps it alive.
  Result<void> RegisterToServer(const ServerOptions& opts) override;

  Result<gp::CreateGroupResponse> CreateGroup(const Context& ctx, const gp::CreateGroupRequest& req);
  Result<gp::ListGroupsResponse> ListGroups(const Context& ctx, const gp::ListGroupsRequest& req);
  Result<gp::GetGroupResponse> GetGroup(const Context& ctx, const gp::GroupRequest& req);
  Result<gp::DeleteGroupResponse> DeleteGroup(const Context& ctx, const gp::GroupRequest& req);
  Result<gp::UpdateGroupResponse> UpdateGroup(const Context& ctx, const gp::UpdateGroupRequest& req);
  Result<gp::GroupMembersResponse> GroupMembers(const Context& ctx, const gp::GroupMembersRequest& req);
  Result<gp::AddUserToGroupResponse> AddUserToGroup(const Context& ctx, const gp::AddUserToGroupRequest& req);
  Result<gp::DeleteUserFromGroupResponse> DeleteUserFromGroup(const Context& ctx,
                                                              const gp::DeleteUserFromGroupRequest& req);
  Result<gp::ListGroupRolesResponse> ListGroupRoles(const Context& ctx, const gp::ListGroupRolesRequest& req);
  Result<gp::ListGroupSubjectResponse> ListGroupSubjects(const Context& ctx, const gp::ListGroupSubjectRequest& req);
  Result<gp::UpdateGroupRolesResponse> UpdateGroupRoles(const Context& ctx, const gp::UpdateGroupRolesRequest& req);

  // Set once at construction.
  const std::shared_ptr<domain::IGroupService> GroupService;
};

std::shared_ptr<GroupHandler> NewGroupHandler(std::shared_ptr<domain::IGroupService> groupService);

// The conversions of the group handler, named for their tests. None fails.
namespace group_internal {

// The group as the API shows it: created_at in decimal Unix seconds (empty
// for a group without a creation time), can_authorize when the name keeps
// the platform's name rule.
void transferGroup(const domain::Group& group, gp::GroupInfo* out);
// A member: times in decimal Unix milliseconds ("0" for none).
void transferUser(const domain::User& user, gp::User* out);
// One of the group's platform bindings.
void transferSubject(const domain::RoleSubject& subject, gp::GroupSubject* out);

}  // namespace group_internal

}  // namespace orvane::apiserver::handler
