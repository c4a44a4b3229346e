// The console's navigation as the navigation store publishes it: categories
// (sections) holding menus, each menu with sub-menus to any depth, every list
// ordered highest Order first. A published navigation is shared by every
// reader and never changed; a reader that filters or reorders builds its own
// lists.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

// Language tag -> text.
using LocalizedTexts = std::map<std::string, std::string>;
// Product name -> language tag -> the product's display name.
using QProductsLocalizedName = std::map<std::string, LocalizedTexts>;

struct ProductNavMenu;
// Sorted highest Order first (SortByOrder); equal orders in no defined order.
using ProductNavMenus = std::vector<ProductNavMenu>;

// One entry of the navigation (JSON names: name, localized_name, url,
// icon_url, target, visible, menus, permissions, position_type; Order and
// QProduct are not written).
struct ProductNavMenu {
  std::string Name;
  // Absent when the navigator gives no map; present and empty for "{}".
  std::optional<LocalizedTexts> LocalizedName;
  std::string URL;
  std::string IconUrl;
  std::string Target;
  int64_t Order = 0;
  std::string QProduct;  // the product module the entry belongs to
  bool Visible = false;
  ProductNavMenus Menus;  // the sub-menus
  std::vector<std::string> Permissions;  // any of them makes the entry visible
  std::string PositionType;  // "normal", "shortcut-left", "shortcut-right" or empty

  // Name when there is no map at all; the entry for a non-empty language
  // when it is not empty; otherwise the "en-US" entry, which may be empty.
  std::string LocalizedNameByLanguage(std::string_view language) const;
};

// One section of the navigation (JSON names: name, localized_name, menus,
// order).
struct ProductNavCategory {
  std::string Name;
  LocalizedTexts LocalizedName;
  ProductNavMenus Menus;
  int64_t Order = 0;

  // The entry for a non-empty language when it is not empty; otherwise Name.
  // (Unlike a menu, a category never falls back to its "en-US" entry.)
  std::string LocalizedNameByLanguage(std::string_view language) const;
};

using ProductNavCategories = std::vector<ProductNavCategory>;

// The whole navigation, one published value.
struct ProductNavContent {
  ProductNavCategories Categories;
  // A new list holding the same category values.
  ProductNavCategories Copy() const { return Categories; }
};

// Orders menus or categories highest Order first. Not stable: equal orders
// come in no defined order.
void SortByOrder(ProductNavMenus& menus);
void SortByOrder(ProductNavCategories& categories);

// Category name -> the Chinese name under which navigators may also file
// their entries for that category.
const std::map<std::string, std::string>& ZhCategoryMap();

// The navigation store. Both reads answer the current snapshot without
// waiting for a rebuild, and never fail.
class IProductNavRepository {
 public:
  virtual ~IProductNavRepository() = default;
  // The categories of the current navigation, in order: the published list
  // itself, shared and never changed (empty before the first rebuild). A
  // caller that filters builds its own lists.
  virtual Result<std::shared_ptr<const ProductNavCategories>> GetConfig(const Context& ctx) = 0;
  // Every top-level menu's localized names under its product, walking the
  // navigation in order (a later menu of a product replaces an earlier one;
  // sub-menus are not entered). Empty before the first rebuild.
  virtual Result<QProductsLocalizedName> GetQProductsLocalizedName(const Context& ctx) = 0;
};

}  // namespace orvane::domain
