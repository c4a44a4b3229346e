/*
 * Serves the developer list, the open-source list page by page, and product versions sorted and
 * named after the navigation. The two lists are swapped in whole as immutable vectors behind
 * atomic pointers, so a reader works on one snapshot while a new list is stored. Product versions
 * are put together on each call from the navigation and the version repository, and an error from
 * either is passed on.
 */
#include "internal/service/about_service.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include "internal/infra/log/log.h"

namespace orvane::service {
namespace {

struct AboutProductPlace {
  int64_t position = 0;
  std::map<std::string, std::string> localizedName;
};

// Each product's place in the navigation: categories in order, in each its
// menus in order, a menu's product-naming sub-menus before the menu itself;
// a later occurrence replaces an earlier one.
std::unordered_map<std::string, AboutProductPlace> AboutProductPlaces(const domain::ProductNavCategories& nav) {
  std::unordered_map<std::string, AboutProductPlace> places;
  int64_t counter = 0;
  auto record = [&](const domain::ProductNavMenu& m) {
    // A repeated product takes the later number, leaving a gap that does not affect sorting. A
    // menu A with sub-menus B and C gives B 0, C 1, A 2.
    places[m.QProduct] = {counter++, m.LocalizedName.value_or(std::map<std::string, std::string>{})};
  };
  for (const auto& category : nav) {
    for (const auto& menu : category.Menus) {
      for (const auto& sub : menu.Menus) {
        if (!sub.QProduct.empty()) record(sub);
      }
      record(menu);
    }
  }
  return places;
}

}  // namespace

void AboutService::InsureDevelopers(std::vector<domain::Developer> developers) {
  developers_.store(std::make_shared<const std::vector<domain::Developer>>(std::move(developers)));
}

void AboutService::InsureOpenSources(std::vector<domain::OpenSource> openSources) {
  openSources_.store(std::make_shared<const std::vector<domain::OpenSource>>(std::move(openSources)));
}

Result<std::vector<domain::Developer>> AboutService::ListDevelopers(const Context&) {
  auto list = developers_.load();
  // Until a list has been stored the pointer is null, which is answered as an empty list, not an
  // error.
  if (!list) return std::vector<domain::Developer>{};
  return *list;
}

Result<domain::OpenSourcePage> AboutService::ListOpenSources(const Context&, int32_t page, int32_t pageSize) {
  auto list = openSources_.load();
  domain::OpenSourcePage out;
  if (!list) return out;
  out.total = static_cast<int32_t>(list->size());
  // Page 1 with size -1 asks for the whole list.
  if (page == 1 && pageSize == -1) {
    out.items = *list;
    return out;
  }
  // Widened before multiplying, so large page numbers do not overflow 32 bits. With 25 items and
  // size 10, page 3 covers 20 up to 25, and page 4 starts at 30 and fails.
  const int64_t start = (static_cast<int64_t>(page) - 1) * pageSize;
  if (start < 0 || start >= static_cast<int64_t>(list->size())) return Fail(domain::kOpenSourcesNotFound);
  const int64_t end = std::min<int64_t>(start + pageSize, static_cast<int64_t>(list->size()));
  out.items.assign(list->begin() + start, list->begin() + end);
  return out;
}

Result<domain::QProductVersions> AboutService::ListQProductVersions(const Context& ctx) {
  auto nav = QProductNavRepo->GetConfig(ctx);
  if (!nav) return std::unexpected(nav.error());
  auto places = AboutProductPlaces(**nav);
  if (log::Enabled(log::Level::kDebug)) {
    std::string names;
    for (const auto& [product, place] : places) {
      names += product + ":" + std::to_string(place.localizedName.size()) + " ";
    }
    log::Debugf("qproduct version translate map %s", names);
  }
  auto cached = QProductVersionRepo->ListQProductVersions(ctx);
  if (!cached) return std::unexpected(cached.error());
  domain::QProductVersions out(**cached);
  // Products missing from the navigation sort last, and the stable sort keeps their repository
  // order.
  auto position = [&](const domain::QProductVersion& v) {
    auto it = places.find(v.QProduct);
    return it == places.end() ? std::numeric_limits<int64_t>::max() : it->second.position;
  };
  std::stable_sort(out.begin(), out.end(),
                   [&](const auto& a, const auto& b) { return position(a) < position(b); });
  for (auto& v : out) {
    // Products outside the navigation keep the names they came with.
    if (auto it = places.find(v.QProduct); it != places.end()) v.LocalizedName = it->second.localizedName;
  }
  return out;
}

}  // namespace orvane::service
