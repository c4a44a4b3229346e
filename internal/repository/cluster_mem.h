// The in-memory cluster cache: which clusters of the container-management
// module are running and which cluster each kube-system namespace id belongs
// to. The Cluster informer only signals a queue of capacity 1; one refresh
// task rebuilds the map whole from the lister, one run per signal, and
// publishes it with one atomic store. Readers load it without a lock; a
// published map never changes. A failing lister leaves the previous map.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/lodmir/crd/apis/cluster/v1alpha1/kinds.h"
#include "api/lodmir/crd/client/informers/externalversions/factory.h"
#include "internal/domain/cluster_cache.h"
#include "pkg/base/result.h"
#include "pkg/base/signal_queue.h"

namespace orvane::repository {

namespace clustercache {
using Cluster = ::orvane::lodmir::cluster::v1alpha1::Cluster;

// The map of these clusters, in list order: a later cluster with the same
// kube-system id (the empty id included) names it.
std::shared_ptr<const domain::ClusterMap> buildClusterMap(const std::vector<std::shared_ptr<const Cluster>>& clusters);
}  // namespace clustercache

// The cache (named after the contract it implements).
class ClusterMemRepository : public domain::ClusterMemRepository {
 public:
  using ListFunc = std::function<Result<std::vector<std::shared_ptr<const clustercache::Cluster>>>()>;

  // Nothing is built and no task runs until Start.
  explicit ClusterMemRepository(ListFunc listClusters);
  // Stops the refresh task (a refresh under way finishes first).
  ~ClusterMemRepository() override;
  ClusterMemRepository(const ClusterMemRepository&) = delete;
  ClusterMemRepository& operator=(const ClusterMemRepository&) = delete;

  domain::ClusterRunning ClusterIsRunning(const std::string& clusterName) override;
  std::string GetClusterName(const std::string& kubeSystemId) override;

  // Starts the refresh task (once; later calls do nothing).
  void Start();
  // Puts one signal on the queue without waiting; dropped when the queue
  // already holds one. What the informer handlers call.
  void Notify();
  // One rebuild from the lister; on a listing failure logs and publishes
  // nothing. Run by the refresh task only once it is started.
  void refresh();

  // The current map; null before the first refresh.
  std::shared_ptr<const domain::ClusterMap> snapshot() const { return store_.load(); }

 private:
  ListFunc listClusters_;  // ClusterInformer's lister
  std::atomic<std::shared_ptr<const domain::ClusterMap>> store_;
  SignalledTask refresher_;  // notifyCh and its task; last: stopped first
};

// The cache over the factory's Cluster informer: registers handlers for
// added, updated and deleted clusters, each of which signals the refresh
// task, and starts that task. Starting the informer is the caller's
// business. The handlers hold the cache weakly; the factory may outlive it.
std::shared_ptr<domain::ClusterMemRepository> NewClusterMemRepository(
    lodmir::client::informers::SharedInformerFactory& factory);

}  // namespace orvane::repository
