/*
 * Chooses the display text of menus and categories, with a different fallback for each, sorts
 * their lists and supplies a fixed table of Chinese category names.
 */
#include "internal/domain/product_nav.h"

#include <algorithm>

namespace orvane::domain {

std::string ProductNavMenu::LocalizedNameByLanguage(std::string_view language) const {
  if (!LocalizedName) return Name;
  if (!language.empty()) {
    auto it = LocalizedName->find(std::string(language));
    if (it != LocalizedName->end() && !it->second.empty()) return it->second;
  }
  // Also reached for "en-US" itself when its text is empty; that empty text is then returned, not
  // Name.
  auto en = LocalizedName->find("en-US");
  return en == LocalizedName->end() ? std::string() : en->second;
}

std::string ProductNavCategory::LocalizedNameByLanguage(std::string_view language) const {
  if (!language.empty()) {
    auto it = LocalizedName.find(std::string(language));
    if (it != LocalizedName.end() && !it->second.empty()) return it->second;
  }
  return Name;
}

void SortByOrder(ProductNavMenus& menus) {
  // The comparison must stay strict, since std::sort requires equal orders to compare false;
  // nested Menus are not sorted here.
  std::sort(menus.begin(), menus.end(), [](const auto& a, const auto& b) { return a.Order > b.Order; });
}

void SortByOrder(ProductNavCategories& categories) {
  std::sort(categories.begin(), categories.end(), [](const auto& a, const auto& b) { return a.Order > b.Order; });
}

const std::map<std::string, std::string>& ZhCategoryMap() {
  // Built once, on the first call, so returned references stay valid.
  static const std::map<std::string, std::string> table{
      {"overview", "概览"},       {"workbench", "工作台"},    {"container", "容器"},
      {"microservice", "微服务"}, {"dataservice", "数据服务"}, {"edgecomputing", "边缘计算"},
      {"management", "管理"},     {"cloudnativeai", "云原生AI"},
  };
  return table;
}

}  // namespace orvane::domain
