// The product-version cache: one record per QProductVersion object (as the
// informer cache holds it) that names both its product and its version,
// rebuilt whole whenever such an object is added, changed or deleted.
//
// The informer handlers only offer a signal to a queue of capacity 1; one
// refresh task takes the signals one at a time, lists the objects and
// publishes the new list with one atomic store. Readers load it without a
// lock and never change it. A failed listing keeps the previous list and is
// not logged. Nothing is built until the first signal.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "api/crd/apis/orvane/v1alpha1/kinds.h"
#include "api/crd/client/informers/externalversions/factory.h"
#include "internal/domain/qproduct_version.h"
#include "pkg/base/result.h"
#include "pkg/base/signal_queue.h"

namespace orvane::repository {

namespace qproductversion {
using Object = crd::v1alpha1::QProductVersion;
using Objects = std::vector<std::shared_ptr<const Object>>;

// The records of these objects in their order, leaving out every object
// whose product or version is empty.
domain::QProductVersions BuildVersions(const Objects& objects);
}  // namespace qproductversion

class QProductVersionRepository : public domain::IQProductVersionRepository {
 public:
  using ListFunc = std::function<Result<qproductversion::Objects>()>;

  // Nothing is built and no task runs until Start.
  explicit QProductVersionRepository(ListFunc listVersions);
  // Stops the refresh task (a refresh under way finishes first).
  ~QProductVersionRepository() override;
  QProductVersionRepository(const QProductVersionRepository&) = delete;
  QProductVersionRepository& operator=(const QProductVersionRepository&) = delete;

  Result<bool> QProductExists(const Context& ctx, const std::string& qproduct) override;
  Result<std::shared_ptr<const domain::QProductVersions>> ListQProductVersions(const Context& ctx) override;

  // Starts the refresh task (once; later calls do nothing).
  void Start();
  // Offers one signal without waiting; dropped while one is pending.
  void Notify();
  // One rebuild from the lister. Run by the refresh task once started.
  void refresh();

 private:
  ListFunc listVersions_;  // versionLister
  std::atomic<std::shared_ptr<const domain::QProductVersions>> store_;
  SignalledTask refresher_;  // notifyCh and its task; last: stopped first
};

// The cache over the factory's QProductVersion informer, with its handlers
// registered and its refresh task started. Starting the informer is the
// caller's business; the handlers hold the cache weakly.
std::shared_ptr<domain::IQProductVersionRepository> NewQProductVersionRepository(
    crd::client::informers::SharedInformerFactory& factory);

}  // namespace orvane::repository
