// The stores of roles (table roles) and of platform role bindings (table
// members_roles, read joined with roles). Folder and workspace roles are
// bound per node by the folder bindings store; here only the platform ones.
//
// Paging, unless an operation says otherwise: page counts from 1; page 1 with
// pageSize -1 reads every row; otherwise at most pageSize rows after
// pageSize * (page - 1). Where a parameter is named `offset` it is itself the
// number of rows to skip and `limit` the number to read (-1: no limit).
// Totals count every matching row before the page is cut.
//
// Search texts keep the rows whose column contains the text: "%", "_" and
// "\" in it match only themselves (see repository/like_pattern.h). The
// text is always a bound value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/folder.h"
#include "internal/domain/role.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

// What a single-row read of the role store fails with when no row matches:
// the text "record not found", the same as the database layer's not-found
// error. Test for it with Error::Is.
inline const Error& ErrRoleRecordNotFound() {
  static const Error e("record not found");
  return e;
}

// A new role whose name a role already has. The roles' primary key decides
// it (no read before the insert), so two creates of one name cannot both
// succeed. Test for it with Error::Is.
inline const Error& ErrRoleAlreadyExists() {
  static const Error e("role already exists");
  return e;
}

// DeleteRole of a system role.
inline const Error& ErrCannotDeleteInternalRole() {
  static const Error e("cannot delete internal role");
  return e;
}

// DeleteRole of a role that a platform, folder or workspace binding still
// uses.
inline Error ErrRoleHasBeenUsed(const std::string& roleName) {
  return Error("role has been used. roleName: " + roleName);
}

// The role API's scope enumeration; its names are the texts of
// roles.auth_scope.
enum class AuthScope : int32_t { platform = 0, folder = 1, workspace = 2 };

// The value of a scope name; nothing for a text that is no name of it.
inline std::optional<AuthScope> ParseAuthScope(std::string_view name) {
  if (name == kAuthScopePlatform) return AuthScope::platform;
  if (name == kAuthScopeFolder) return AuthScope::folder;
  if (name == kAuthScopeWorkspace) return AuthScope::workspace;
  return std::nullopt;
}

// The name of a scope value ("platform", "folder", "workspace"); the empty
// text for a value outside the enumeration.
inline std::string_view AuthScopeName(AuthScope scope) {
  switch (scope) {
    case AuthScope::platform: return kAuthScopePlatform;
    case AuthScope::folder: return kAuthScopeFolder;
    case AuthScope::workspace: return kAuthScopeWorkspace;
  }
  return {};
}

// A role for the role pickers, as the role API's RoleName message carries it.
struct RoleName {
  std::string Name;
  domain::AuthScope AuthScope = domain::AuthScope::platform;
  std::string Description;
};

struct RolePage {
  std::vector<Role> Roles;
  int64_t Total = 0;
};

struct RoleNamePage {
  std::vector<RoleName> Roles;
  int64_t Total = 0;
};

// Platform roles as one member sees them, the matching total and how many
// platform bindings the member holds.
struct CheckedGlobalRolePage {
  std::vector<CheckedGlobalRole> Roles;
  int64_t Total = 0;
  int64_t Authed = 0;
};

struct RoleSubjectPage {
  std::vector<RoleSubject> Subjects;
  int64_t Total = 0;
};

struct MembersRolesPage {
  std::vector<MembersRoles> Members;
  int64_t Total = 0;
};

// Rows changed by a change of one member's bindings, per table.
struct MemberBindingCounts {
  int64_t Platform = 0;  // members_roles
  int64_t Folders = 0;   // members_roles_folders
};

// Binding counts of one role.
struct MemberCount {
  int64_t Users = 0;
  int64_t Groups = 0;
};

class IRoleRepository {
 public:
  virtual ~IRoleRepository() = default;

  // Inserts the role with all its columns; zero times become now. A taken
  // name fails with ErrRoleAlreadyExists (wrapping the database's error).
  virtual Result<void> CreateRole(const Context& ctx, const Role& param) = 0;
  // Deletes a custom role, in one transaction with the role's row locked. An
  // unknown name fails with ErrRoleRecordNotFound; a role that any binding
  // uses (platform, folder or workspace, whatever the role's scope) with
  // ErrRoleHasBeenUsed, also a system role; an unbound system role with
  // ErrCannotDeleteInternalRole.
  virtual Result<void> DeleteRole(const Context& ctx, const std::string& name) = 0;
  // The first role, by ascending name, equal to every non-empty field of
  // param; none: ErrRoleRecordNotFound. Name is required: an empty one
  // finds nothing. Names compare exactly (letter case and trailing blanks
  // count).
  virtual Result<Role> GetRole(const Context& ctx, const Role& param) = 0;
  // Every role, in no fixed order.
  virtual Result<std::vector<Role>> ListAllRoles(const Context& ctx) = 0;
  // Names and scopes (no description) of the roles of authScope (any when
  // empty) whose name contains search (not escaped). A row whose scope is
  // no name of AuthScope is left out with a warning but counted in Total.
  virtual Result<RoleNamePage> ListRoleNames(const Context& ctx, const std::string& search, int page, int pageSize,
                                             const std::string& authScope) = 0;
  // The roles of roleType and authScope (any when empty) whose name contains
  // search (escaped): system roles first in kInternalRoleOrder, then custom
  // roles newest first.
  virtual Result<RolePage> ListRoles(const Context& ctx, const std::string& roleType, const std::string& authScope,
                                     const std::string& search, int page, int pageSize) = 0;
  // Sets description, permissions (empty texts included) and updated_at of
  // the role param.Name; an unknown name changes nothing and is no error.
  virtual Result<void> UpdateRole(const Context& ctx, const Role& param) = 0;
};

// "member" is a user or a group. The role listings of one member select its
// bindings by member id and type; GetMemberGlobalRoles and
// DeleteMemberGlobalRoles by member name and type.
class IMembersRolesRepository {
 public:
  virtual ~IMembersRolesRepository() = default;

  // Whether any platform binding uses the role.
  virtual Result<bool> CheckMemberExist(const Context& ctx, const std::string& roleName) = 0;
  // Deletes every binding of the member; gives the number of rows deleted.
  virtual Result<int64_t> DeleteMemberGlobalRoles(const Context& ctx, const std::string& memberName,
                                                  const std::string& memberType) = 0;
  // Bindings of the role by users and by groups (a member bound twice counts
  // twice).
  virtual Result<MemberCount> GetMemberCountByRoleName(const Context& ctx, const std::string& roleName) = 0;
  // The member's platform roles with the member as subject. No order.
  virtual Result<std::vector<RoleSubject>> GetMemberGlobalRoles(const Context& ctx, const std::string& memberName,
                                                                const std::string& memberType) = 0;
  // Every platform binding with its role. No order.
  virtual Result<std::vector<RoleSubject>> ListAllMembersGlobalRoles(const Context& ctx) = 0;
  // The platform roles the group holds, whose name contains search
  // (escaped), in binding order. Authed equals Total. roleType plays no part.
  virtual Result<CheckedGlobalRolePage> ListGroupAuthorizedGlobalRoles(const Context& ctx, const std::string& groupId,
                                                                       const std::string& search,
                                                                       const std::string& roleType, int page,
                                                                       int pageSize) = 0;
  // Every platform role whose name contains search (escaped), each with the
  // group's binding id (0 when not held): system roles first in
  // internalPlatformRoles order, then custom ones newest first. Authed is
  // the number of the group's bindings, whatever the search. A page whose
  // offset lies beyond Total is empty with Authed 0. roleType plays no part.
  virtual Result<CheckedGlobalRolePage> ListGroupGlobalRoles(const Context& ctx, const std::string& groupId,
                                                             const std::string& search, const std::string& roleType,
                                                             int page, int pageSize) = 0;
  // The group's platform roles with the group as subject, whose name
  // contains search (escaped), in binding order.
  virtual Result<RoleSubjectPage> ListGroupGlobalSubjects(const Context& ctx, const std::string& groupId,
                                                          const std::string& search, int offset, int limit) = 0;
  // The bindings of a role whose member name contains search (not escaped),
  // in binding order.
  virtual Result<MembersRolesPage> ListMembersByRole(const Context& ctx, const std::string& role,
                                                     const std::string& search, int page, int pageSize) = 0;
  // The subjects holding the platform role roleName, whose member name
  // contains search (escaped), in binding order.
  virtual Result<RoleSubjectPage> ListRoleGlobalSubjects(const Context& ctx, const std::string& roleName, int offset,
                                                         int limit, const std::string& search) = 0;
  // As ListGroupAuthorizedGlobalRoles, for a user.
  virtual Result<CheckedGlobalRolePage> ListUserAuthorizedGlobalRoles(const Context& ctx, const std::string& userId,
                                                                      const std::string& search,
                                                                      const std::string& roleType, int page,
                                                                      int pageSize) = 0;
  // As ListGroupGlobalRoles, for a user.
  virtual Result<CheckedGlobalRolePage> ListUserGlobalRoles(const Context& ctx, const std::string& userId,
                                                            const std::string& search, const std::string& roleType,
                                                            int page, int pageSize) = 0;
  // The platform roles reaching the user directly or through one of groups
  // (group ids), whose name contains search (escaped): one entry per role
  // and subject (the user or a group), duplicates removed.
  virtual Result<RoleSubjectPage> ListUserGlobalSubjects(const Context& ctx, const std::string& userId,
                                                         const std::vector<std::string>& groups,
                                                         const std::string& search, int offset, int limit) = 0;
  // Adds a binding for each of addRoles and removes the group's bindings of
  // each of removeRoles, in one transaction (added first, so that a role in
  // both lists ends unbound). Every role to add must be a platform role: an
  // unknown name fails with ErrRoleNotExists, one of another scope with
  // "<name> is not a platform roleName", and nothing changes. A role the
  // group already holds (or one named twice) stays one binding.
  virtual Result<void> UpdateGroupGlobalRoles(const Context& ctx, const std::string& groupId,
                                              const std::string& groupName, const std::vector<std::string>& addRoles,
                                              const std::vector<std::string>& removeRoles) = 0;
  // The same for a user.
  virtual Result<void> UpdateUserGlobalRoles(const Context& ctx, const std::string& userId,
                                             const std::string& username, const std::vector<std::string>& addRoles,
                                             const std::vector<std::string>& removeRoles) = 0;

  // The member's bindings follow it, not its name. Both operations act on
  // the platform bindings and on the folder and workspace bindings
  // (members_roles_folders) together, in one transaction, and count the rows
  // they changed in each table.
  //
  // After a rename: every binding of the member id (and type) gets the name
  // memberName. Bindings of other ids under that name are removed: the
  // name was free, so they are left over from a member that no longer
  // carries it, and a new holder of a name inherits nothing. An empty id
  // changes nothing.
  virtual Result<MemberBindingCounts> RenameMemberBindings(const Context& ctx, const std::string& memberType,
                                                           const std::string& memberId,
                                                           const std::string& memberName) = 0;
  // Removes every binding of the member: those of its id and those under
  // its name (made before ids were recorded). An empty id or name matches
  // nothing.
  virtual Result<MemberBindingCounts> DeleteMemberBindings(const Context& ctx, const std::string& memberType,
                                                           const std::string& memberId,
                                                           const std::string& memberName) = 0;
};

}  // namespace orvane::domain
