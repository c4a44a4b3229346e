// Roles: built-in and custom, each for one scope (platform, folder or
// workspace), with their permissions and translated descriptions as JSON text.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/infra/types/time.h"
#include "pkg/base/result.h"

namespace orvane::domain {

// Role types: system roles come with the database migrations, custom roles
// are made through the role API.
inline constexpr std::string_view kRoleTypeInternal = "internal";
inline constexpr std::string_view kRoleTypeCustom = "custom";

// Role scopes as stored in roles.auth_scope.
inline constexpr std::string_view kAuthScopePlatform = "platform";
inline constexpr std::string_view kAuthScopeFolder = "folder";
inline constexpr std::string_view kAuthScopeWorkspace = "workspace";

// The platform role of the administrator.
inline constexpr std::string_view kAdminRoleName = "Admin";

// Member types of role bindings.
inline constexpr std::string_view kMemberTypeUser = "user";
inline constexpr std::string_view kMemberTypeGroup = "group";

// The display order of the system roles in role listings; a system role not
// named here comes after all of them.
inline constexpr std::array<std::string_view, 12> kInternalRoleOrder = {
    "Admin",           "Lodmir Owner",     "Workspace and Folder Owner", "IAM Owner",
    "Audit Owner",     "Workspace Admin",  "Workspace Editor",           "Workspace Viewer",
    "Folder Admin",    "Folder Editor",    "Folder Viewer",              "Tamsu Owner",
};

// The display order of the system platform roles in a member's role
// listings ("Tamsu Owner" is not among them).
inline constexpr std::array<std::string_view, 5> internalPlatformRoles = {
    "Admin", "Lodmir Owner", "Workspace and Folder Owner", "IAM Owner", "Audit Owner",
};

// The role a folder role acts as on every workspace below its folder: the
// workspace role of the same level; any other name stands for itself.
inline constexpr std::string_view WorkspaceRoleOf(std::string_view role) {
  if (role == "Folder Admin") return "Workspace Admin";
  if (role == "Folder Editor") return "Workspace Editor";
  if (role == "Folder Viewer") return "Workspace Viewer";
  return role;
}

struct Role {
  std::string Name;         // primary key
  std::string Alias;
  std::string Description;  // JSON object: language tag -> description
  std::string Type;         // "internal" or "custom"
  std::string AuthScope;    // "platform", "folder" or "workspace"
  std::string QProduct;     // the owning product module
  std::string Permissions;  // JSON array of permission names
  types::Time CreatedAt;
  types::Time UpdatedAt;

  static constexpr std::string_view TableName() { return "roles"; }

  // Empty text or "[]": no permissions. Otherwise the JSON array; on a
  // decoding error, whatever was decoded before it, and the error.
  struct PermissionList {
    std::vector<std::string> names;
    std::optional<Error> error;
  };
  PermissionList GetPermissions() const;
  // Empty text or "{}": an empty map.
  Result<std::map<std::string, std::string>> getDescriptionTranslations() const;
  // The description for exactly this locale ("zh-CN", "en-US"); empty when
  // missing, with no fall-back to another language.
  Result<std::string> GetTranslatedDescription(std::string_view locale) const;
  // The description as a listing shows it in the request's language: as
  // GetTranslatedDescription, but translations that cannot be read give an
  // empty description (and a logged error), so the role is still listed.
  std::string DescriptionIn(std::string_view language) const;
};

// A member type, "user" or "group".
struct SubjectType {
  std::string value;
  const std::string& String() const { return value; }
  friend bool operator==(const SubjectType&, const SubjectType&) = default;
};

// A role as bound to one member.
struct RoleSubject {
  std::shared_ptr<domain::Role> Role = std::make_shared<domain::Role>();
  std::string SubjectId;
  domain::SubjectType SubjectType;
  std::string SubjectName;

  static constexpr std::string_view TableName() { return "roles"; }
  Role::PermissionList GetPermissions() const { return Role->GetPermissions(); }
  Result<std::string> GetTranslatedDescription(std::string_view locale) const {
    return Role->GetTranslatedDescription(locale);
  }
};

// A platform role as seen by one member: AuthorizedId is the member's
// binding id, 0 when the member does not hold the role.
struct CheckedGlobalRole {
  std::shared_ptr<domain::Role> Role = std::make_shared<domain::Role>();
  int64_t AuthorizedId = 0;

  static constexpr std::string_view TableName() { return "roles"; }
  bool Authorized() const { return AuthorizedId > 0; }
  Role::PermissionList GetPermissions() const { return Role->GetPermissions(); }
  Result<std::string> GetTranslatedDescription(std::string_view locale) const {
    return Role->GetTranslatedDescription(locale);
  }
};

}  // namespace orvane::domain
