// Roles: built-in and custom, each for one scope (platform, folder or
// workspace), with their permissions and translated descriptions as JSON text.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/infra/types/time.h"
#include "pkg/base/result.h"

namespace orvane::domain {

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
