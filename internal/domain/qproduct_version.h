// The installed product modules with their versions, as product modules
// publish them, and the cache that mirrors them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

struct QProductVersion {
  std::string QProduct;  // the product module's name
  std::string Version;
  // Language tag -> the product's name; empty in the cache, filled per
  // request from the navigation.
  std::map<std::string, std::string> LocalizedName;

  // An empty language means "en-US"; the non-empty entry for it, else
  // QProduct.
  std::string LocalizedNameByLanguage(std::string_view language) const {
    auto it = LocalizedName.find(language.empty() ? std::string("en-US") : std::string(language));
    return it != LocalizedName.end() && !it->second.empty() ? it->second : QProduct;
  }
};

using QProductVersions = std::vector<QProductVersion>;

// What ListQProductVersions answers before the first refresh.
inline constexpr const char* kQProductVersionNotRefreshed = "list qproduct version failed";

class IQProductVersionRepository {
 public:
  virtual ~IQProductVersionRepository() = default;
  // Whether the current list holds a record of exactly this product; false
  // before that list is first built. Never fails.
  virtual Result<bool> QProductExists(const Context& ctx, const std::string& qproduct) = 0;
  // The current list, shared and never changed; before the first refresh
  // the error "list qproduct version failed".
  virtual Result<std::shared_ptr<const QProductVersions>> ListQProductVersions(const Context& ctx) = 0;
};

}  // namespace orvane::domain
