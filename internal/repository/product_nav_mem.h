// The navigation store: the console's navigation rebuilt whole from every
// QProductNavigator and NavigatorCategory object (as the informer caches hold
// them) whenever one of them is added, changed or deleted.
//
// The informer handlers only offer a signal to a queue of capacity 1; one
// refresh task takes the signals one at a time, rebuilds from the listers and
// publishes the result with one atomic store. Readers load it without a lock
// and never change it. A failed listing keeps the previous navigation and is
// not logged. Nothing is built until the first signal.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "api/crd/apis/orvane/v1alpha1/kinds.h"
#include "api/crd/client/informers/externalversions/factory.h"
#include "internal/domain/product_nav.h"
#include "pkg/base/result.h"
#include "pkg/base/signal_queue.h"

namespace orvane::repository {

namespace productnav {
using Navigator = crd::v1alpha1::QProductNavigator;
using NavigatorSpec = crd::v1alpha1::QProductNavigatorSpec;
using Category = crd::v1alpha1::NavigatorCategory;
using Navigators = std::vector<std::shared_ptr<const Navigator>>;
using Categories = std::vector<std::shared_ptr<const Category>>;

// A navigator spec as a menu: with its nested entries converted to any depth
// (full), or without any (flat).
domain::ProductNavMenu FullMenu(const NavigatorSpec& spec);
domain::ProductNavMenu FlatMenu(const NavigatorSpec& spec);

// The navigation of these objects, in the listers' order (see the .cpp for
// the merge of custom objects over the products' own).
domain::ProductNavCategories BuildNavigation(const Navigators& navigators, const Categories& categories);
}  // namespace productnav

class ProductNavStoreRepository : public domain::IProductNavRepository {
 public:
  using ListNavigators = std::function<Result<productnav::Navigators>()>;
  using ListCategories = std::function<Result<productnav::Categories>()>;

  // Nothing is built and no task runs until Start.
  ProductNavStoreRepository(ListNavigators listNavigators, ListCategories listCategories);
  // Stops the refresh task (a rebuild under way finishes first).
  ~ProductNavStoreRepository() override;
  ProductNavStoreRepository(const ProductNavStoreRepository&) = delete;
  ProductNavStoreRepository& operator=(const ProductNavStoreRepository&) = delete;

  Result<std::shared_ptr<const domain::ProductNavCategories>> GetConfig(const Context& ctx) override;
  Result<domain::QProductsLocalizedName> GetQProductsLocalizedName(const Context& ctx) override;

  // Starts the refresh task (once; later calls do nothing).
  void Start();
  // Offers one signal without waiting; dropped while one is pending. What
  // the informer handlers call.
  void Notify();
  // One rebuild from the listers. Run by the refresh task once started.
  void refresh();

  // The published navigation; null before the first rebuild.
  std::shared_ptr<const domain::ProductNavCategories> snapshot() const { return store_.load(); }

 private:
  ListNavigators listNavigators_;
  ListCategories listCategories_;
  std::atomic<std::shared_ptr<const domain::ProductNavCategories>> store_;
  SignalledTask refresher_;  // notifyChan and its task; last: stopped first
};

// The store over the factory's QProductNavigator and NavigatorCategory
// informers: registers added, updated and deleted handlers on both, each of
// which signals the refresh task, and starts that task. Each call makes an
// independent store. Starting the informers is the caller's business; the
// handlers hold the store weakly, so the factory may outlive it.
std::shared_ptr<domain::IProductNavRepository> NewProductNavStoreRepository(
    crd::client::informers::SharedInformerFactory& factory);

}  // namespace orvane::repository
