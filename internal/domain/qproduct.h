// The installed product modules as the console lists them: each module's
// entry and interface-assets addresses (from its QProductProxy routes) with
// its title, localized names, order and placement (from its
// QProductNavigator).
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

// This system's own module, the one a self-registered user always sees.
inline constexpr std::string_view kOrvaneQProduct = "orvane";
// The position type of an ordinary menu entry (anything else but empty is a
// shortcut placement).
inline constexpr std::string_view kPositionTypeNormal = "normal";

struct QProduct {
  std::string ID;  // the module's name (spec.qproduct of its proxy)
  std::optional<std::map<std::string, std::string>> LocalizedName;  // absent without a navigator
  std::string Title;        // the navigator's spec.name; empty without one
  std::string URL;          // the prefix of the route labelled UIEntry
  std::string UIAssetsURL;  // the prefix of the route labelled UIAssets
  int64_t Order = 0;        // higher first; 0 without a navigator
  std::string PositionType;

  // The non-empty localized name under exactly this (non-empty) language;
  // otherwise Title. No other language is tried.
  std::string LocalizedNameByLanguage(std::string_view language) const {
    if (!language.empty() && LocalizedName) {
      auto it = LocalizedName->find(std::string(language));
      if (it != LocalizedName->end() && !it->second.empty()) return it->second;
    }
    return Title;
  }
};

// An ordered list of shared, immutable records.
using QProductList = std::vector<std::shared_ptr<const QProduct>>;

class IQProductService {
 public:
  virtual ~IQProductService() = default;
  // The installed modules in order; for a self-registered caller only this
  // system's own module and the modules placed as shortcuts. Empty (and
  // logged) before the list is first built. The answer is shared and never
  // changed.
  virtual Result<std::shared_ptr<const QProductList>> ListQProducts(const Context& ctx, bool isRegistration) = 0;
};

}  // namespace orvane::domain
