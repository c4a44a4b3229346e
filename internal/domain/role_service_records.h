// The records the role service reads and returns beside the catalogue's own
// (permission_cache.h): the role requests as the role handler hands them
// over, one role's permission tree for display and its member counts. (The
// navigation store, the product-version cache and the feature gates it
// holds have their own headers.)
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/permission_cache.h"
#include "internal/domain/role_repository.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

// The role API's kind of a role: stored type "internal" is `system`,
// "custom" is `custom`.
enum class GlobalRoleType : int32_t { system = 0, custom = 1 };

// The value of a stored role type; nothing for any other text.
inline std::optional<GlobalRoleType> ParseGlobalRoleType(std::string_view storedType) {
  if (storedType == kRoleTypeCustom) return GlobalRoleType::custom;
  if (storedType == kRoleTypeInternal) return GlobalRoleType::system;
  return std::nullopt;
}

namespace roleapi {

// A new custom role. `description` is already the stored JSON text
// ({"zh-CN":…,"en-US":…}); `perms` hold bare action names.
struct CreateRoleRequest {
  std::string name;
  std::string description;
  domain::AuthScope scope = domain::AuthScope::platform;
  std::vector<Permission> perms;
};

// New description (stored JSON text, or empty to clear it) and permissions
// of a custom role; the scope of a role never changes.
struct UpdateRoleRequest {
  std::string name;
  std::string description;
  std::vector<Permission> perms;
};

// One role's permissions for display: product, category, resource type,
// action (no scope level, no dependencies, no tips).
struct ResourcePermissions {
  ResourceType resource_type;
  std::vector<ResourceAction> actions;
  friend bool operator==(const ResourcePermissions&, const ResourcePermissions&) = default;
};
struct CategoryPermissions {
  Category category;
  std::vector<ResourcePermissions> resource_perms;
  friend bool operator==(const CategoryPermissions&, const CategoryPermissions&) = default;
};
struct QProductPermissions {
  QProduct qproduct;
  std::vector<CategoryPermissions> category_perms;
  friend bool operator==(const QProductPermissions&, const QProductPermissions&) = default;
};

struct GetRoleResponse {
  std::string name;
  GlobalRoleType type = GlobalRoleType::system;
  std::string description;  // in the request language
  domain::AuthScope scope = domain::AuthScope::platform;
  std::string created_at;  // decimal Unix milliseconds, "0" for none
  std::string updated_at;
  std::vector<QProductPermissions> qproduct_perms;  // by product name ascending
};

// Binding rows of a role over the platform, folder and workspace bindings.
struct GetRoleMemberCountResponse {
  int32_t user_count = 0;
  int32_t group_count = 0;
};

}  // namespace roleapi

}  // namespace orvane::domain
