// The role service's contract, as the role handler calls it: the permission
// catalogue in the caller's language, role listings and one role's
// permission tree, custom role writes, role names for the pickers, and the
// members bound to a role.
//
// The request language is that of the call's metadata (zh-CN when it has
// none); texts missing in that language are empty. Errors are plain error
// values with English texts; the handler chooses the gRPC status.
//
// Paging: page counts from 1; page 1 with pageSize -1 gives every row,
// otherwise at most pageSize rows from (page - 1) * pageSize. Totals count
// every match before the page is cut.
#pragma once

#include <cstdint>
#include <string>

#include "internal/domain/folder_authz_repository.h"
#include "internal/domain/permission_cache.h"
#include "internal/domain/role_repository.h"
#include "internal/domain/role_service_records.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

class IRoleService {
 public:
  virtual ~IRoleService() = default;

  // Stores a custom role after checking that the requested permissions
  // include their dependencies and that every action exists in its product.
  // A taken name fails with the database's error.
  virtual Result<void> CreateRole(const Context& ctx, const roleapi::CreateRoleRequest& req) = 0;
  // Deletes a custom role that no member holds: "role has been used.
  // roleName: <name>" when bound, "cannot delete internal role" for a
  // system role, "record not found" for an unknown one.
  virtual Result<void> DeleteRole(const Context& ctx, const std::string& name) = 0;
  // The role with its permissions expanded against today's catalogue for
  // the role's scope, grouped by product, category and resource type.
  virtual Result<roleapi::GetRoleResponse> GetRole(const Context& ctx, const std::string& name) = 0;
  // Users and groups bound to the role (binding rows, platform, folder and
  // workspace together); an unknown role gives 0 and 0.
  virtual Result<roleapi::GetRoleMemberCountResponse> GetRoleMemberCount(const Context& ctx,
                                                                         const std::string& name) = 0;
  // The catalogue tree with display names and tips in the caller's language.
  virtual Result<roleapi::ListAllPermissionsResponse> ListAllPermissions(const Context& ctx) = 0;
  // The platform bindings of a platform role whose member name contains
  // search; "<name> is not a platform roleName" for another scope.
  virtual Result<MembersRolesPage> ListMembersByPlatformRole(const Context& ctx, const std::string& name,
                                                             const std::string& search, int64_t page,
                                                             int64_t pageSize) = 0;
  // The bindings of a folder role with their nodes; "<name> is not a folder
  // role" for another scope.
  virtual Result<MemberRoleFolderDetailPage> ListMembersFoldersByFolderRole(const Context& ctx,
                                                                            const std::string& name,
                                                                            const std::string& search, int64_t page,
                                                                            int64_t pageSize) = 0;
  // The bindings of a workspace role with their nodes; "<name> is not a
  // workspace role" for another scope.
  virtual Result<MemberRoleFolderDetailPage> ListMembersWorkspacesByWorkspaceRole(const Context& ctx,
                                                                                  const std::string& name,
                                                                                  const std::string& search,
                                                                                  int64_t page,
                                                                                  int64_t pageSize) = 0;
  // Names, scopes and descriptions of the roles of authScope (every scope
  // when empty) whose name contains search, in the role listing's order. A
  // role with an unknown stored scope is left out but still counted.
  virtual Result<RoleNamePage> ListRoleNames(const Context& ctx, const std::string& search, int64_t page,
                                             int64_t pageSize, const std::string& authScope) = 0;
  // The roles of roleType and authScope (each: every one when empty) whose
  // name contains search: system roles first in their fixed order, then
  // custom roles newest first.
  virtual Result<RolePage> ListRoles(const Context& ctx, const std::string& roleType, const std::string& authScope,
                                     const std::string& search, int64_t page, int64_t pageSize) = 0;
  // Replaces description and permissions of a custom role ("only update
  // custom role" otherwise), checked as in CreateRole in the role's scope.
  virtual Result<void> UpdateRole(const Context& ctx, const roleapi::UpdateRoleRequest& req) = 0;
};

}  // namespace orvane::domain
