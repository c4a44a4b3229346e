/*
 * Cuts the navigation snapshot down to what one caller may see. GetConfig needs the snapshot, the
 * caller's keys and the global roles, in that order, and fails as a whole when one of them cannot
 * be had. The roles settle whether the administrator-only product shows; the permission check then
 * runs per entry, and only with the switch on. Kept entries are copied into a new list in the
 * snapshot's order.
 */
#include "internal/service/product_nav_service.h"

#include <algorithm>
#include <utility>

#include "internal/domain/role.h"
#include "internal/infra/log/log.h"
#include "internal/infra/types/permission.h"
#include "internal/infra/utils/token.h"
#include "internal/service/authz_verify.h"

namespace orvane::service {

namespace {

// The product module whose menus only platform administrators see.
constexpr char kAdminOnlyProduct[] = "vurko";
constexpr char kNormalPosition[] = "normal";

bool HiddenFrom(bool admin, const domain::ProductNavMenu& menu) { return !admin && menu.QProduct == kAdminOnlyProduct; }

}  // namespace

ProductNavService::ProductNavService(std::shared_ptr<domain::IProductNavRepository> productNavRepo_,
                                     std::shared_ptr<domain::IAuthzCacheRepository> authzRepo_)
    : productNavRepo(std::move(productNavRepo_)), authzRepo(std::move(authzRepo_)) {}

Result<domain::QProductsLocalizedName> ProductNavService::GetQProductsLocalizedName(const Context& ctx) {
  return productNavRepo->GetQProductsLocalizedName(ctx);
}

Result<bool> ProductNavService::verifyMenuPermissions(const domain::AuthzCallerKeys& caller,
                                                      const domain::ProductNavMenu& menu) {
  // The two early answers come before the role lookup, so entries that are open by rule cost no
  // call to the repository and cannot be hidden by its failure.
  if (menu.Permissions.empty()) return true;
  if (menu.PositionType != kNormalPosition) return true;
  // One match is enough: an entry listing two permissions shows for a caller who holds either.
  return authzRepo->VerifyMemberRoleFolderAndWorkspacePermissions(
      caller, types::ToPermissions(menu.Permissions), std::string(types::kVerifyModeOneOf));
}

Result<domain::ProductNavCategories> ProductNavService::GetConfig(const Context& ctx,
                                                                  bool navigatorVisibleDependency) {
  auto snapshot = productNavRepo->GetConfig(ctx);
  if (!snapshot) return Fail(snapshot.error());
  auto caller = AuthzCallerOf(ctx, Groups.get());
  if (!caller) return Fail(caller.error());
  auto roles = authzRepo->GetUserGlobalRoles(**caller);
  if (!roles) return Fail(roles.error());
  const bool admin = std::find(roles->begin(), roles->end(), domain::kAdminRoleName) != roles->end();

  // Stands in for a null snapshot, which reads as no categories. It is static and const, so calls
  // can share it without building or changing it.
  static const domain::ProductNavCategories kNone;
  const domain::ProductNavCategories& categories = *snapshot ? **snapshot : kNone;
  domain::ProductNavCategories out;

  // With the switch off no permissions are checked, and a category stays even when all its menus
  // were hidden. The filtered path below drops such a category.
  if (!navigatorVisibleDependency) {
    out.reserve(categories.size());
    for (const auto& category : categories) {
      domain::ProductNavCategory kept{category.Name, category.LocalizedName, {}, category.Order};
      for (const auto& menu : category.Menus) {
        if (!HiddenFrom(admin, menu)) kept.Menus.push_back(menu);
      }
      out.push_back(std::move(kept));
    }
    return out;
  }

  // One check per entry; an entry whose check fails is hidden, not an error
  // of the whole request.
  auto passes = [&](const domain::ProductNavMenu& menu) {
    auto visible = verifyMenuPermissions(**caller, menu);
    if (!visible) {
      log::Errorf("verify menus permission error: %v", visible.error());
      return false;
    }
    return *visible;
  };
  for (const auto& category : categories) {
    domain::ProductNavCategory kept{category.Name, category.LocalizedName, {}, category.Order};
    for (const auto& menu : category.Menus) {
      // Being an administrator lifts this rule alone; the permission check below still applies to
      // administrators.
      if (HiddenFrom(admin, menu)) continue;
      // An entry without submenus is judged by its own permissions.
      if (menu.Menus.empty()) {
        if (passes(menu)) kept.Menus.push_back(menu);
        continue;
      }
      domain::ProductNavMenus subMenus;
      // A menu with submenus is not checked itself but stands or falls with them: if one of three
      // passes, the menu stays with that one; if none passes, it goes.
      for (const auto& sub : menu.Menus) {
        if (passes(sub)) subMenus.push_back(sub);
      }
      if (subMenus.empty()) continue;
      // The submenus are replaced on a copy, since menu refers into the shared snapshot.
      domain::ProductNavMenu retained = menu;
      retained.Menus = std::move(subMenus);
      kept.Menus.push_back(std::move(retained));
    }
    if (!kept.Menus.empty()) out.push_back(std::move(kept));
  }
  return out;
}

std::shared_ptr<domain::IProductNavService> NewProductNavService(
    std::shared_ptr<domain::IProductNavRepository> productNavRepo,
    std::shared_ptr<domain::IAuthzCacheRepository> authzRepo) {
  return std::make_shared<ProductNavService>(std::move(productNavRepo), std::move(authzRepo));
}

}  // namespace orvane::service
