// The navigation as the web console asks for it: filtered for the caller.
#pragma once

#include "internal/domain/product_nav.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

class IProductNavService {
 public:
  virtual ~IProductNavService() = default;
  // The navigation for the caller named by the request's bearer token:
  // menus of the administrator-only product left out for everyone else and,
  // when navigatorVisibleDependency is on, only the entries whose
  // permissions the caller holds. Built from new lists; the store's
  // navigation is never changed.
  virtual Result<ProductNavCategories> GetConfig(const Context& ctx, bool navigatorVisibleDependency) = 0;
  // The store's localized product names, unchanged.
  virtual Result<QProductsLocalizedName> GetQProductsLocalizedName(const Context& ctx) = 0;
};

}  // namespace orvane::domain
