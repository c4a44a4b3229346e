/*
 * Joins the proxies, which give a product its addresses, with the navigators, which give its title
 * and place, and serves the result as a list. A change of either kind of object calls Notify, and
 * the task behind notifyCh_ then runs refresh, which rebuilds the whole list from both listers and
 * hands it to the repository. Readers get the last list stored there, so they do not wait for a
 * build. A failed build leaves that list in place.
 */
#include "internal/service/qproduct_service.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "internal/infra/log/log.h"

namespace orvane::service {

namespace qproductlist {
namespace {

constexpr std::string_view kKindLabel = "kind";
constexpr std::string_view kUIEntry = "UIEntry";
constexpr std::string_view kUIAssets = "UIAssets";

}  // namespace

domain::QProductList BuildQProducts(const Proxies& proxies, const Navigators& navigators) {
  std::vector<domain::QProduct> kept;
  for (const auto& proxy : proxies) {
    if (!proxy) continue;
    domain::QProduct q;
    q.ID = proxy->Spec.QProduct;
    // Of several routes with the same kind the last one counts: entries for /a and then /b leave
    // /b as the URL.
    for (const auto& route : proxy->Spec.Proxies) {
      if (!route || route->Labels.empty()) continue;
      auto kind = route->Labels.find(std::string(kKindLabel));
      if (kind == route->Labels.end()) continue;
      if (kind->second == kUIEntry) q.URL = route->Match.Uri.Prefix;
      else if (kind->second == kUIAssets) q.UIAssetsURL = route->Match.Uri.Prefix;
    }
    // Every navigator of the module is taken in turn: the last one counts.
    for (const auto& nav : navigators) {
      // A product that no navigator matches keeps its default title and order, and is still listed
      // if it has both addresses.
      if (!nav || nav->Spec.QProduct != q.ID) continue;
      q.Title = nav->Spec.Name;
      q.LocalizedName = nav->Spec.LocalizedName;
      q.Order = nav->Spec.Order;
      q.PositionType = nav->Spec.PositionType.String();
    }
    // Both addresses are required: a proxy with a UIEntry route but no UIAssets route gives no
    // product.
    if (q.URL.empty() || q.UIAssetsURL.empty()) continue;
    kept.push_back(std::move(q));
  }
  // Higher order comes first and the ID settles ties: b with 5, a with 5 and c with 9 come out as
  // c, a, b.
  std::sort(kept.begin(), kept.end(), [](const domain::QProduct& a, const domain::QProduct& b) {
    if (a.Order != b.Order) return a.Order > b.Order;
    return a.ID < b.ID;
  });
  domain::QProductList out;
  out.reserve(kept.size());
  // Each product is held by a shared pointer to const, so a filtered list can share it instead of
  // copying it.
  for (auto& q : kept) out.push_back(std::make_shared<const domain::QProduct>(std::move(q)));
  return out;
}

domain::QProductList ForSelfRegistered(const domain::QProductList& list) {
  domain::QProductList out;
  for (const auto& q : list) {
    // An empty position type does not count as a shortcut, so a product without a navigator is
    // left out unless it is kOrvaneQProduct.
    const bool shortcut = !q->PositionType.empty() && q->PositionType != domain::kPositionTypeNormal;
    if (q->ID == domain::kOrvaneQProduct || shortcut) out.push_back(q);
  }
  return out;
}

}  // namespace qproductlist

QProductMemService::QProductMemService(ListNavigators navLister, ListProxies proxyLister)
    : navLister_(std::move(navLister)), proxyLister_(std::move(proxyLister)) {}

QProductMemService::~QProductMemService() = default;

void QProductMemService::Start() { notifyCh_.Start([this] { refresh(); }); }

void QProductMemService::Notify() { notifyCh_.Notify(); }

void QProductMemService::refresh() {
  try {
    auto proxies = proxyLister_();
    // If either lister fails, the method returns before the repository is touched. Building from
    // one side alone would publish products without titles, or none at all.
    if (!proxies) return;
    auto navigators = navLister_();
    if (!navigators) return;
    qproductMemRepository_.Refresh(
        std::make_shared<const domain::QProductList>(qproductlist::BuildQProducts(*proxies, *navigators)));
  } catch (const std::exception& e) {
    // The task must outlive a bad build: keep the previous list.
    log::Errorf("build qproduct list error: %s", e.what());
  }
}

Result<std::shared_ptr<const domain::QProductList>> QProductMemService::ListQProducts(const Context& ctx,
                                                                                      bool isRegistration) {
  auto current = qproductMemRepository_.ListQProducts(ctx);
  if (!current) {
    log::Errorf("list qproducts error: %s", current.error());
    // A failed read is logged and answered with an empty list, so the caller sees success and no
    // products.
    return std::make_shared<const domain::QProductList>();
  }
  // The full list is returned as stored, without a copy; the filtered one is built anew for each
  // call.
  if (!isRegistration) return *current;
  return std::make_shared<const domain::QProductList>(qproductlist::ForSelfRegistered(**current));
}

std::shared_ptr<domain::IQProductService> NewQProductMemService(
    crd::client::informers::SharedInformerFactory& factory) {
  auto navigators = factory.Orvane().V1alpha1().QProductNavigators();
  auto proxies = factory.Orvane().V1alpha1().QProductProxies();
  auto service = std::make_shared<QProductMemService>([lister = navigators.Lister()] { return lister.List(); },
                                                      [lister = proxies.Lister()] { return lister.List(); });
  std::weak_ptr<QProductMemService> weak = service;
  auto handler = kube::OnAnyChange([weak] {
    if (auto s = weak.lock()) s->Notify();
  });
  // Both informers get the same handler, since a change on either side of the join can alter the
  // list.
  navigators.Informer()->AddEventHandler(handler);
  proxies.Informer()->AddEventHandler(handler);
  service->Start();
  return service;
}

}  // namespace orvane::service
