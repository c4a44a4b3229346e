// The records the role service reads and returns beside the catalogue's own
// (permission_cache.h): the role requests as the role handler hands them
// over, one role's permission tree for display, its member counts, and the
<<<<<<< HEAD
// feature-gate contract that the role service holds. (The navigation store
// and the product-version cache it reads have their own headers.)
=======
// two small contracts of the product modules that the role service holds
// (localised product names, installed product versions; the feature gates
// are in feature_gate.h).
>>>>>>> i15-config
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

<<<<<<< HEAD
// The feature gates; the role service holds the store and asks it nothing.
class IFeatureGateRepository {
 public:
  virtual ~IFeatureGateRepository() = default;
=======
// Product name -> language tag -> the product's display name.
using QProductsLocalizedName = std::map<std::string, std::map<std::string, std::string>>;

// The product navigation, as far as the role service reads it.
class IProductNavRepository {
 public:
  virtual ~IProductNavRepository() = default;
  // The localised names of every product of the navigation's menus (a later
  // menu of a product replaces an earlier one). Fails when the navigation
  // cannot be read.
  virtual Result<QProductsLocalizedName> GetQProductsLocalizedName(const Context& ctx) = 0;
};

// The installed product versions, as far as the role service reads them.
class IQProductVersionRepository {
 public:
  virtual ~IQProductVersionRepository() = default;
  // Whether the cached list of installed product versions holds the product;
  // false before that list is first built.
  virtual Result<bool> QProductExists(const Context& ctx, const std::string& qproduct) = 0;
>>>>>>> i15-config
};

}  // namespace orvane::domain
