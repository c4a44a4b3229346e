// The installed-product list: every product module with a QProductProxy
// that marks both its entry route (label kind=UIEntry) and its
// interface-assets route (kind=UIAssets), titled and ordered by the
// QProductNavigator of the same module.
//
// The informer handlers of both kinds only offer a signal to a queue of
// capacity 1; one refresh task rebuilds the whole list from the listers and
// stores it as the new snapshot. A failed listing keeps the previous one and
// is not logged. Nothing is stored until the first signal.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "api/crd/apis/orvane/v1alpha1/kinds.h"
#include "api/crd/client/informers/externalversions/factory.h"
#include "internal/domain/qproduct.h"
#include "internal/repository/qproduct_mem.h"
#include "pkg/base/signal_queue.h"

namespace orvane::service {

namespace qproductlist {
using Proxy = crd::v1alpha1::QProductProxy;
using Navigator = crd::v1alpha1::QProductNavigator;
using Proxies = std::vector<std::shared_ptr<const Proxy>>;
using Navigators = std::vector<std::shared_ptr<const Navigator>>;

// One record per proxy with both labelled routes (the last route of each
// label wins), completed from the last navigator of its module in list
// order; Order descending, then ID ascending.
domain::QProductList BuildQProducts(const Proxies& proxies, const Navigators& navigators);

// What a self-registered user sees of the list: this system's own module
// and the modules whose position type is set and not "normal", in order.
domain::QProductList ForSelfRegistered(const domain::QProductList& list);
}  // namespace qproductlist

class QProductMemService : public domain::IQProductService {
 public:
  using ListNavigators = std::function<Result<qproductlist::Navigators>()>;
  using ListProxies = std::function<Result<qproductlist::Proxies>()>;

  // Nothing is built and no task runs until Start.
  QProductMemService(ListNavigators navLister, ListProxies proxyLister);
  // Stops the refresh task (a refresh under way finishes first).
  ~QProductMemService() override;
  QProductMemService(const QProductMemService&) = delete;
  QProductMemService& operator=(const QProductMemService&) = delete;

  // Never fails: before the first refresh it logs "list qproducts error: %s"
  // and answers an empty list.
  Result<std::shared_ptr<const domain::QProductList>> ListQProducts(const Context& ctx, bool isRegistration) override;

  // Starts the refresh task (once; later calls do nothing).
  void Start();
  // Offers one signal without waiting; dropped while one is pending.
  void Notify();
  // One rebuild from the listers. Run by the refresh task once started.
  void refresh();

 private:
  ListNavigators navLister_;
  ListProxies proxyLister_;
  repository::QProductMemRepository qproductMemRepository_;
  SignalledTask notifyCh_;  // the queue and its task; last: stopped first
};

// The service over the factory's QProductNavigator and QProductProxy
// informers, with one set of handlers registered on both and its refresh
// task started. Starting the informers is the caller's business; the
// handlers hold the service weakly.
std::shared_ptr<domain::IQProductService> NewQProductMemService(crd::client::informers::SharedInformerFactory& factory);

}  // namespace orvane::service
