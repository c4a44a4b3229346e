// The role API (gRPC service v1alpha1.role.Role and its 13 REST routes under
// /apis/orvane.io/v1alpha1/): the permission catalogue, role listings and one
// role's permission tree, custom role writes, the role names of the folder
// and workspace pickers, the members bound to a role and its member counts.
//
// Every failure is InvalidArgument with the failure's text, except the
// refusals of the handler's own gates (GetRole, ListFolderRoleNames,
// ListWorkspaceRoleNames), which are PermissionDenied. The other methods rely
// on the REST authorization middleware and, for direct gRPC callers, on the
// server's authorization interceptor, which applies the same route table.
// The REST routes reach the methods through the in-process gRPC path, so
// both doors pass the same interceptor chain.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "api/protogen/v1alpha1/role/role.pb.h"
#include "internal/apiserver/handler/permission_check.h"
#include "internal/apiserver/handler/registration.h"
#include "internal/apiserver/server_options.h"
#include "internal/domain/authz_verify.h"
#include "internal/domain/role.h"
#include "internal/domain/role_service.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::apiserver::handler {

namespace rl = ::v1alpha1::role;

// "v1alpha1.role.Role".
inline constexpr std::string_view kRoleServiceName = "v1alpha1.role.Role";

// A stored scope text that names no AuthScope value; also a CreateRole scope
// number outside the enumeration.
const Error& ErrAuthScopeNotFound();
// A stored role type other than "internal" and "custom".
const Error& ErrRoleTypeNotFound();

class RoleHandler : public IHandler, public std::enable_shared_from_this<RoleHandler> {
 public:
  RoleHandler(std::shared_ptr<domain::IRoleService> roleService,
              std::shared_ptr<domain::IAuthzVerifyService> authzVerifyService);

  // Adds the 13 methods to the server's method table, then registers the
  // REST routes through the gRPC server's in-process path (GRPCDialOpt.server). A
  // failure of the routes is returned (the caller logs "register handler
  // error: %s"); the gRPC methods stay served. The handler must be held by a
  // shared_ptr: the method table keeps it alive.
  Result<void> RegisterToServer(const ServerOptions& opts) override;

  Result<rl::CheckRoleNameResponse> CheckRoleName(const Context& ctx, const rl::CheckRoleNameRequest& req);
  Result<rl::CreateRoleResponse> CreateRole(const Context& ctx, const rl::CreateRoleRequest& req);
  Result<rl::DeleteRoleResponse> DeleteRole(const Context& ctx, const rl::DeleteRoleRequest& req);
  Result<rl::GetRoleResponse> GetRole(const Context& ctx, const rl::GetRoleRequest& req);
  Result<rl::GetRoleMemberCountResponse> GetRoleMemberCount(const Context& ctx,
                                                            const rl::GetRoleMemberCountRequest& req);
  Result<rl::ListAllPermissionsResponse> ListAllPermissions(const Context& ctx,
                                                            const rl::ListAllPermissionsRequest& req);
  Result<rl::ListFolderRoleNamesResponse> ListFolderRoleNames(const Context& ctx,
                                                              const rl::ListFolderRoleNamesRequest& req);
  Result<rl::ListMembersByPlatformRoleResponse> ListMembersByPlatformRole(
      const Context& ctx, const rl::ListMembersByPlatformRoleRequest& req);
  Result<rl::ListMembersFoldersByFolderRoleResponse> ListMembersFoldersByFolderRole(
      const Context& ctx, const rl::ListMembersFoldersByFolderRoleRequest& req);
  Result<rl::ListMembersWorkspacesByWorkspaceRoleResponse> ListMembersWorkspacesByWorkspaceRole(
      const Context& ctx, const rl::ListMembersWorkspacesByWorkspaceRoleRequest& req);
  Result<rl::ListRolesResponse> ListRoles(const Context& ctx, const rl::ListRolesRequest& req);
  Result<rl::ListWorkspaceRoleNamesResponse> ListWorkspaceRoleNames(const Context& ctx,
                                                                    const rl::ListWorkspaceRoleNamesRequest& req);
  Result<rl::UpdateRoleResponse> UpdateRole(const Context& ctx, const rl::UpdateRoleRequest& req);

  // Set once at construction.
  const std::shared_ptr<domain::IRoleService> RoleService;
  const std::shared_ptr<domain::IAuthzVerifyService> AuthzVerifyService;

 private:
  // The role-name pickers: the gate of `method`'s entry in the shared
  // table (handler_permissions.h), the paging guard, then ListRoleNames of
  // `scope`.
  Result<domain::RoleNamePage> listRoleNames(const Context& ctx, std::string_view method, int32_t page,
                                             int32_t pageSize, const std::string& search, std::string_view scope);

  GlobalPermissionVerifier verifyGlobal_;
  PermissionsVerifier verifyAnyNode_;
};

std::shared_ptr<RoleHandler> NewRoleHandler(std::shared_ptr<domain::IRoleService> roleService,
                                            std::shared_ptr<domain::IAuthzVerifyService> authzVerifyService);

// The conversions of the role handler, named for their tests.
namespace role_internal {

// The role store's texts for the listing filters; "" (no filter) for the
// "all" values and for numbers the enumerations do not define.
std::string RoleTypeText(int roleType);
std::string AuthScopeText(int scope);

// A stored role as the API shows it, its description in `language`. An
// unknown stored scope fails with ErrAuthScopeNotFound, an unknown type with
// ErrRoleTypeNotFound. An undecodable description is logged and left empty.
Result<rl::RoleInfo> transferRole(const domain::Role& role, std::string_view language);

// The stored form of a description: {"zh-CN":zh,"en-US":en}, with <, > and &
// written as \u003c, \u003e and \u0026.
Result<std::string> getRoleDescription(std::string_view zh, std::string_view en);

// The paging rule of ListRoles: page 1 with page size -1 (everything), or
// both at least 1.
bool ListRolesPagingOk(int32_t page, int32_t pageSize);
// The paging the role store can serve for the pickers: anything but a
// positive page size with a page below 1, or a negative page size other than
// page 1 with page size -1.
bool RoleNamesPagingOk(int32_t page, int32_t pageSize);

}  // namespace role_internal

}  // namespace orvane::apiserver::handler
