// The cluster cache's contract: which clusters of the container-management
// module are running, and which cluster each kube-system namespace id
// belongs to, answered from an in-memory map rebuilt whole after every change
// of a Cluster object.
#pragma once

#include <map>
#include <string>

namespace orvane::domain {

struct ClusterMap {
  // Kube-system namespace id -> cluster name.
  std::map<std::string, std::string> IdIndex;
  // Cluster name -> whether the cluster has the condition Running = True.
  std::map<std::string, bool> RunningClusters;
};

// What GetClusterName gives for an id it does not know.
inline constexpr const char* kUnknownClusterName = "-";

struct ClusterRunning {
  bool running = false;
  bool exist = false;
};

class ClusterMemRepository {
 public:
  virtual ~ClusterMemRepository() = default;

  // Before the first rebuild: not running, not existing.
  virtual ClusterRunning ClusterIsRunning(const std::string& clusterName) = 0;
  // The name of the cluster whose kube-system namespace has this id; "-" when
  // none has it, or (with a warning) before the first rebuild.
  virtual std::string GetClusterName(const std::string& kubeSystemId) = 0;
};

}  // namespace orvane::domain
