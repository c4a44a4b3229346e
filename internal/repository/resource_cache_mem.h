// The in-memory resource and quota cache. One snapshot answers every
// question about registered product resources and workspace bindings:
//
//   resourceQuotas      the hard quota (computing power added) of every
//                       "cluster" and "shared-cluster" binding that has one;
//   productResources    every registered product resource with its
//                       sub-resources and their declared quotas;
//   workspaceResources  every binding of every workspace.
//
// The informers of QProductResource (v1alpha1, v1alpha2) and Workspace only
// signal a queue of capacity 1 (a signal is dropped when one is already
// waiting); one refresh task takes the signals and rebuilds the snapshot
// whole from the listers, one run per signal, and publishes it with one
// atomic store. Readers load the snapshot without a lock; a published
// snapshot never changes. A failing lister leaves the previous snapshot.
//
// The build is also a free function over plain object lists
// (rescache::buildResources), so that it can be run and tested without
// informers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/crd/apis/orvane/v1alpha1/kinds.h"
#include "api/crd/apis/orvane/v1alpha2/kinds.h"
#include "api/crd/client/informers/externalversions/factory.h"
#include "internal/domain/resource_cache.h"
#include "pkg/base/signal_queue.h"

namespace orvane::repository {

namespace rescache {

namespace crdv1 = ::orvane::crd::v1alpha1;
namespace crdv2 = ::orvane::crd::v1alpha2;
template <class K>
using Ref = std::shared_ptr<const K>;

// One snapshot, built whole by one refresh.
struct resources {
  std::map<domain::ResourceIndex, types::QuotaList> resourceQuotas;
  std::map<domain::ResourceIndex, domain::ProductResource> productResources;
  std::map<int64_t, std::map<domain::ResourceIndex, domain::WorkspaceResourceQuota>> workspaceResources;
};

// The snapshot of these objects. Workspace objects whose name is not a
// decimal id are skipped, invalid quota texts kept as no quota (both logged).
// v1alpha1 objects count only with the type "cluster"; v1alpha2 objects with
// any type, and they replace a v1alpha1 entry of the same name and type.
std::shared_ptr<const resources> buildResources(const std::vector<Ref<crdv1::Workspace>>& workspaces,
                                                const std::vector<Ref<crdv1::QProductResource>>& resourcesV1,
                                                const std::vector<Ref<crdv2::QProductResource>>& resourcesV2);

}  // namespace rescache

// Where the cache reads the custom resources. FromListers reads the
// informers' caches.
struct ResourceCacheSources {
  template <class K>
  using ListFunc = std::function<Result<std::vector<rescache::Ref<K>>>()>;

  ListFunc<rescache::crdv1::Workspace> listWorkspaces;
  ListFunc<rescache::crdv1::QProductResource> listResourcesV1;
  ListFunc<rescache::crdv2::QProductResource> listResources;
  // One v1alpha2 QProductResource by metadata name; a Kubernetes not-found
  // error when there is none.
  std::function<Result<rescache::Ref<rescache::crdv2::QProductResource>>(const std::string&)> getResource;

  static ResourceCacheSources FromListers(crd::client::listers::v1alpha1::WorkspaceLister workspaceLister,
                                          crd::client::listers::v1alpha1::QProductResourceLister resourceListerV1,
                                          crd::client::listers::v1alpha2::QProductResourceLister resourceLister);
};

// The cache (named after the contract it implements).
class IResourceCacheRepository : public domain::IResourceCacheRepository {
 public:
  // Nothing is built and no task runs until Start.
  explicit IResourceCacheRepository(ResourceCacheSources sources);
  // Stops the refresh task (a refresh under way finishes first).
  ~IResourceCacheRepository() override;
  IResourceCacheRepository(const IResourceCacheRepository&) = delete;
  IResourceCacheRepository& operator=(const IResourceCacheRepository&) = delete;

  Result<domain::WorkspaceResourceQuotaUsage> CalculateQuotaForWorkspaceResource(const std::string& resourceName,
                                                                                 const std::string& resourceType,
                                                                                 int64_t workspaceId) override;
  Result<domain::SubResourceQuota> FindSubResourceWithQuota(const std::string& resourceName,
                                                            const std::string& resourceType,
                                                            const std::string& resourceScope,
                                                            const std::string& scopeResourceType) override;
  Result<domain::ResourceListing> ListResources(const Context& ctx) override;
  Result<std::unique_ptr<::v1alpha1::workspace::ListWorkspaceShareResourceQuotaTypesResponse>>
  ListSharedResourceQuotaTypes(const Context& ctx, const std::string& resourceName,
                               const std::string& resourceType) override;
  Result<domain::ResourceTypeLists> ListTypes(const Context& ctx) override;
  Result<bool> WorkspaceResourceExists(const std::string& resourceName, const std::string& resourceType) override;

  // Starts the refresh task (once; later calls do nothing).
  void Start();
  // Puts one signal on the queue without waiting; dropped when the queue
  // already holds one. What the informer handlers call.
  void Notify();
  // One rebuild: lists every source, builds a whole new snapshot and
  // publishes it; on a listing failure logs and publishes nothing. Run by
  // the refresh task only once it is started.
  void refresh();

  // The current snapshot; null before the first refresh.
  std::shared_ptr<const rescache::resources> snapshot() const { return store_.load(); }

 private:
  ResourceCacheSources sources_;
  std::atomic<std::shared_ptr<const rescache::resources>> store_;
  SignalledTask refresher_;  // notifyChan and its task; last: stopped first
};

// The cache over the factory's informers of QProductResource (v1alpha1 and
// v1alpha2) and Workspace: registers the same three handlers (added,
// updated, deleted) on each, all of which signal the refresh task, and
// starts that task. Starting the informers is the caller's business. The
// handlers hold the cache weakly; the factory may outlive it.
std::shared_ptr<domain::IResourceCacheRepository> NewResourceCacheStoreRepository(
    crd::client::informers::SharedInformerFactory& factory);

}  // namespace orvane::repository
