/*
 * Answers questions about clusters from a map that is replaced as a whole. Informer events reach
 * Notify, which wakes the refresh task; refresh lists the clusters, builds a new map and publishes
 * it. A lookup loads the pointer once and holds it, so a refresh in between can neither change nor
 * free the map it is reading.
 */
#include "internal/repository/cluster_mem.h"

#include <exception>
#include <utility>

#include "internal/infra/log/log.h"

namespace orvane::repository {

namespace clustercache {

std::shared_ptr<const domain::ClusterMap> buildClusterMap(const std::vector<std::shared_ptr<const Cluster>>& clusters) {
  // Starting from an empty map is what makes deleted clusters disappear: whatever the list no
  // longer holds is not carried over.
  auto out = std::make_shared<domain::ClusterMap>();
  for (const auto& cluster : clusters) {
    if (!cluster) continue;
    const std::string name = cluster->Name();
    out->IdIndex[cluster->Status.KubeSystemID] = name;
    out->RunningClusters[name] = lodmir::cluster::v1alpha1::IsRunning(*cluster);
  }
  return out;
}

}  // namespace clustercache

ClusterMemRepository::ClusterMemRepository(ListFunc listClusters) : listClusters_(std::move(listClusters)) {}

ClusterMemRepository::~ClusterMemRepository() = default;

// The task uses the bare object pointer, which stays valid because the task is stopped before the
// other members are destroyed.
void ClusterMemRepository::Start() { refresher_.Start([this] { refresh(); }); }

void ClusterMemRepository::Notify() { refresher_.Notify(); }

void ClusterMemRepository::refresh() {
  try {
    if (!listClusters_) {
      log::Error("list lodmir clusters error: no source is configured");
      return;
    }
    auto clusters = listClusters_();
    if (!clusters) {
      log::Errorf("list lodmir clusters error: %v", clusters.error());
      return;
    }
    // The map is complete before it is stored, so an exception while listing or building leaves
    // the published one in place.
    store_.store(clustercache::buildClusterMap(*clusters));
  } catch (const std::exception& e) {
    // The task must outlive a bad build: keep the previous map.
    log::Errorf("build lodmir cluster map error: %s", e.what());
  }
}

domain::ClusterRunning ClusterMemRepository::ClusterIsRunning(const std::string& clusterName) {
  auto clusters = store_.load();
  if (!clusters) return {};
  auto it = clusters->RunningClusters.find(clusterName);
  // An unknown cluster and a stopped one both have running false; only exist tells them apart.
  if (it == clusters->RunningClusters.end()) return {};
  return {.running = it->second, .exist = true};
}

std::string ClusterMemRepository::GetClusterName(const std::string& kubeSystemId) {
  auto clusters = store_.load();
  if (!clusters) {
    log::Warn("the lodmir cluster is not refreshed");
    return domain::kUnknownClusterName;
  }
  auto it = clusters->IdIndex.find(kubeSystemId);
  return it == clusters->IdIndex.end() ? std::string(domain::kUnknownClusterName) : it->second;
}

std::shared_ptr<domain::ClusterMemRepository> NewClusterMemRepository(
    lodmir::client::informers::SharedInformerFactory& factory) {
  auto informer = factory.Cluster().V1alpha1().Clusters();
  auto cache = std::make_shared<ClusterMemRepository>([lister = informer.Lister()] { return lister.List(); });
  // A strong pointer in the handler would keep the cache, and with it the refresh task, alive for
  // as long as the informer holds the handler.
  std::weak_ptr<ClusterMemRepository> weak = cache;
  auto handler = kube::OnAnyChange([weak] {
    if (auto c = weak.lock()) c->Notify();
  });
  informer.Informer()->AddEventHandler(handler);
  cache->Start();
  return cache;
}

}  // namespace orvane::repository
