#include "internal/repository/product_nav_mem.h"

#include <exception>
#include <map>
#include <string>
#include <utility>

#include "internal/infra/log/log.h"

namespace orvane::repository {

namespace productnav {
namespace {

constexpr std::string_view kCustomSuffix = "-custom";

// Category key (or parent product) -> menus.
using MenusByKey = std::map<std::string, domain::ProductNavMenus>;

domain::ProductNavMenu Convert(const NavigatorSpec& spec) {
  domain::ProductNavMenu m;
  m.Name = spec.Name;
  m.LocalizedName = spec.LocalizedName;
  m.URL = spec.URL;
  m.IconUrl = spec.IconUrl;
  m.Target = spec.Target;
  m.Order = spec.Order;
  m.QProduct = spec.QProduct;
  m.Visible = spec.Visible;
  m.Permissions = spec.VisibleDependency.Permissions;
  m.PositionType = spec.PositionType.String();
  return m;
}

// Replaces every sub-menu named like `entry` by it; appends it when none is.
void MergeSubMenu(domain::ProductNavMenus& subMenus, const domain::ProductNavMenu& entry) {
  bool replaced = false;
  for (auto& sub : subMenus) {
    if (sub.Name != entry.Name) continue;
    sub = entry;
    replaced = true;
  }
  if (!replaced) subMenus.push_back(entry);
}

// The menus under each category key, with the custom navigators merged over
// the products' own and the pooled sub-menus placed under their parents.
MenusByKey MergeCustomNavs(const Navigators& navigators) {
  MenusByKey menus;
  MenusByKey pool;  // parent product -> flat sub-menus
  std::vector<const Navigator*> custom;

  for (const auto& nav : navigators) {
    if (!nav) continue;
    const auto& spec = nav->Spec;
    if (spec.IsCustom) {
      custom.push_back(nav.get());
    } else if (!spec.ParentQProduct.empty()) {
      pool[spec.ParentQProduct].push_back(FlatMenu(spec));
    } else {
      menus[spec.Category].push_back(FullMenu(spec));
    }
  }

  // Custom sub-menus replace the pooled entries named like their object.
  for (const auto* nav : custom) {
    const auto& spec = nav->Spec;
    if (spec.ParentQProduct.empty()) continue;
    auto it = pool.find(spec.ParentQProduct);
    if (it == pool.end()) continue;
    const std::string name = nav->Name();
    for (auto& entry : it->second) {
      if (entry.Name == name) entry = FlatMenu(spec);
    }
  }

  // Other custom navigators override the first menu of their product in
  // their category, or are added as menus of their own.
  for (const auto* nav : custom) {
    const auto& spec = nav->Spec;
    if (!spec.ParentQProduct.empty()) continue;
    auto& list = menus[spec.Category];
    domain::ProductNavMenu* target = nullptr;
    for (auto& m : list) {
      if (m.QProduct == spec.QProduct) {
        target = &m;
        break;
      }
    }
    if (!target) {
      list.push_back(FullMenu(spec));
      continue;
    }
    target->LocalizedName = spec.LocalizedName;
    target->Order = spec.Order;
    target->IconUrl = spec.IconUrl;
    for (const auto& child : spec.Menus) MergeSubMenu(target->Menus, FlatMenu(child));
  }

  // Pooled entries become sub-menus of every top-level menu of their parent.
  for (auto& [key, list] : menus) {
    for (auto& m : list) {
      auto it = pool.find(m.QProduct);
      if (it == pool.end()) continue;
      for (const auto& entry : it->second) MergeSubMenu(m.Menus, entry);
    }
  }
  return menus;
}

std::string CategoryName(const Category& category) {
  std::string name = category.Name();
  if (category.Spec.IsCustom && name.ends_with(kCustomSuffix)) name.resize(name.size() - kCustomSuffix.size());
  return name;
}

}  // namespace

domain::ProductNavMenu FlatMenu(const NavigatorSpec& spec) { return Convert(spec); }

domain::ProductNavMenu FullMenu(const NavigatorSpec& spec) {
  auto m = Convert(spec);
  m.Menus.reserve(spec.Menus.size());
  for (const auto& child : spec.Menus) m.Menus.push_back(FullMenu(child));
  return m;
}

domain::ProductNavCategories BuildNavigation(const Navigators& navigators, const Categories& categories) {
  const MenusByKey menus = MergeCustomNavs(navigators);
  const auto& zh = domain::ZhCategoryMap();

  domain::ProductNavCategories builtIn;
  domain::ProductNavCategories custom;
  for (const auto& object : categories) {
    if (!object) continue;
    domain::ProductNavCategory category;
    category.Name = CategoryName(*object);
    if (auto it = menus.find(category.Name); it != menus.end()) category.Menus = it->second;
    if (auto row = zh.find(category.Name); row != zh.end()) {
      if (auto it = menus.find(row->second); it != menus.end()) {
        category.Menus.insert(category.Menus.end(), it->second.begin(), it->second.end());
      }
    }
    if (category.Menus.empty()) continue;
    // One level of sub-menus is sorted; deeper levels keep their merge order.
    for (auto& m : category.Menus) domain::SortByOrder(m.Menus);
    domain::SortByOrder(category.Menus);
    category.LocalizedName = object->Spec.LocalizedName;
    category.Order = object->Spec.Order;
    (object->Spec.IsCustom ? custom : builtIn).push_back(std::move(category));
  }

  // A custom category overrides the names and order of the built-in one of
  // its name (both hold the same menus), or is added.
  for (auto& c : custom) {
    bool replaced = false;
    for (auto& b : builtIn) {
      if (b.Name != c.Name) continue;
      b = c;
      replaced = true;
    }
    if (!replaced) builtIn.push_back(std::move(c));
  }
  domain::SortByOrder(builtIn);
  return builtIn;
}

}  // namespace productnav

ProductNavStoreRepository::ProductNavStoreRepository(ListNavigators listNavigators, ListCategories listCategories)
    : listNavigators_(std::move(listNavigators)), listCategories_(std::move(listCategories)) {}

ProductNavStoreRepository::~ProductNavStoreRepository() = default;

void ProductNavStoreRepository::Start() { refresher_.Start([this] { refresh(); }); }

void ProductNavStoreRepository::Notify() { refresher_.Notify(); }

void ProductNavStoreRepository::refresh() {
  try {
    auto navigators = listNavigators_();
    if (!navigators) return;
    auto categories = listCategories_();
    if (!categories) return;
    store_.store(std::make_shared<const domain::ProductNavCategories>(
        productnav::BuildNavigation(*navigators, *categories)));
  } catch (const std::exception& e) {
    // The task must outlive a bad build: keep the previous navigation.
    log::Errorf("build product navigation error: %s", e.what());
  }
}

Result<std::shared_ptr<const domain::ProductNavCategories>> ProductNavStoreRepository::GetConfig(const Context&) {
  if (auto current = store_.load()) return current;
  return std::make_shared<const domain::ProductNavCategories>();
}

Result<domain::QProductsLocalizedName> ProductNavStoreRepository::GetQProductsLocalizedName(const Context&) {
  domain::QProductsLocalizedName names;
  auto current = store_.load();
  if (!current) return names;
  for (const auto& category : *current) {
    for (const auto& menu : category.Menus) names[menu.QProduct] = menu.LocalizedName.value_or(domain::LocalizedTexts{});
  }
  return names;
}

std::shared_ptr<domain::IProductNavRepository> NewProductNavStoreRepository(
    crd::client::informers::SharedInformerFactory& factory) {
  auto navigators = factory.Orvane().V1alpha1().QProductNavigators();
  auto categories = factory.Orvane().V1alpha1().NavigatorCategories();
  auto store = std::make_shared<ProductNavStoreRepository>([lister = navigators.Lister()] { return lister.List(); },
                                                           [lister = categories.Lister()] { return lister.List(); });
  std::weak_ptr<ProductNavStoreRepository> weak = store;
  auto handler = kube::OnAnyChange([weak] {
    if (auto s = weak.lock()) s->Notify();
  });
  navigators.Informer()->AddEventHandler(handler);
  categories.Informer()->AddEventHandler(handler);
  store->Start();
  return store;
}

}  // namespace orvane::repository
