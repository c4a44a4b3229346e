// The console navigation for one caller, cut from the navigation store's
// shared snapshot: the administrator-only product's menus are left out for
// callers without the platform role "Admin", and with the permission switch
// on only entries the caller may use stay. The snapshot is read, never
// changed: every filtered list is a new one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/domain/authz_cache.h"
#include "internal/domain/product_nav.h"
#include "internal/domain/product_nav_service.h"

namespace orvane::service {

class AccountGroups;

class ProductNavService : public domain::IProductNavService {
 public:
  ProductNavService(std::shared_ptr<domain::IProductNavRepository> productNavRepo,
                    std::shared_ptr<domain::IAuthzCacheRepository> authzRepo);

  Result<domain::ProductNavCategories> GetConfig(const Context& ctx, bool navigatorVisibleDependency) override;
  Result<domain::QProductsLocalizedName> GetQProductsLocalizedName(const Context& ctx) override;

  // Visible when the menu lists no permissions, when it is not a "normal"
  // entry (shortcuts and entries without a position type), or when the
  // caller's platform, folder or workspace roles grant one of them.
  Result<bool> verifyMenuPermissions(const domain::AuthzCallerKeys& caller, const domain::ProductNavMenu& menu);

  // The caller's current groups; without it groups grant nothing.
  std::shared_ptr<const AccountGroups> Groups;

 private:
  std::shared_ptr<domain::IProductNavRepository> productNavRepo;
  std::shared_ptr<domain::IAuthzCacheRepository> authzRepo;
};

std::shared_ptr<domain::IProductNavService> NewProductNavService(
    std::shared_ptr<domain::IProductNavRepository> productNavRepo,
    std::shared_ptr<domain::IAuthzCacheRepository> authzRepo);

}  // namespace orvane::service
