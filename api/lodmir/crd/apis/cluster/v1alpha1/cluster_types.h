// cluster.lodmir.io/v1alpha1: the container-management module's managed
// clusters. The system reads a cluster's name, status.kubeSystemId and
// status.conditions; every other field is carried so objects round-trip.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/crd/apis/meta/object.h"
#include "api/lodmir/crd/apis/common/values.h"

namespace orvane::lodmir::cluster::v1alpha1 {

using json = nlohmann::json;
using common::ResourceList;
using common::Time;

using ClusterSyncMode = std::string;

// A condition type; String gives the text itself.
struct ClusterConditionType {
  std::string value;
  // Returns a reference into this object, so it must not be kept beyond the object's life.
  const std::string& String() const { return value; }
  bool operator==(const ClusterConditionType&) const = default;
};

struct LocalSecretReference {
  std::string Namespace;
  std::string Name;
  std::string ResourceVersion;
};

struct ClusterSpec {
  ClusterSyncMode SyncMode;
  std::string Provider;
  std::string APIEndpoint;
  // Unset and present-but-empty differ: only an unset reference leaves secretRef out of the JSON.
  std::optional<LocalSecretReference> SecretRef;
  bool InsecureSkipTLSVerification = false;
  std::string Region;
  std::string Zone;
  std::vector<common::Taint> Taints;
};

struct APIResource {
  std::string Name;
  std::string Kind;
};
struct APIEnablement {
  std::string GroupVersion;
  std::vector<std::optional<APIResource>> Resources;  // a null entry stays null
};

struct ClusterCondition {
  ClusterConditionType Type;
  std::string Status;  // "True", "False" or "Unknown"
  Time LastHeartbeatTime;
  Time LastTransitionTime;
  std::string Reason;
  std::string Message;
};

// Counts start at zero, so a fresh object has defined values before any JSON is read. The alias
// below reuses the type for workloads.
struct NodeSummary {
  int32_t TotalNum = 0;
  int32_t ReadyNum = 0;
};
using WorkloadSummary = NodeSummary;

struct ResourceSummary {
  ResourceList Allocatable;
  ResourceList Allocating;
  ResourceList Allocated;
};

struct ClusterStatus {
  std::string KubernetesVersion;
  std::vector<APIEnablement> APIEnablements;
  std::string KubeSystemID;
  std::string ProxyURL;
  std::string ProxyMode;
  std::string ServiceCIDR;
  std::string ClusterCIDR;
  std::vector<std::string> NetworkMode;
  // IsRunning reads this list; nothing here keeps condition types unique.
  std::vector<ClusterCondition> Conditions;
  // The type is fully qualified because the member has the same name: inside the struct a plain
  // NodeSummary would come to mean the member. The next field does the same.
  std::optional<::orvane::lodmir::cluster::v1alpha1::NodeSummary> NodeSummary;
  std::optional<::orvane::lodmir::cluster::v1alpha1::ResourceSummary> ResourceSummary;
  std::optional<WorkloadSummary> DeploymentSummary;
  std::optional<WorkloadSummary> StatefulSetSummary;
  std::optional<WorkloadSummary> DaemonSetSummary;
  std::optional<WorkloadSummary> PodSetSummary;
};

// Spec and status types are plugged into the shared object template. JSON for the whole object is
// left to ORVANE_CRD_KIND_JSON at the end of the file, not to the macro below.
struct Cluster : crd::meta::Object<ClusterSpec, ClusterStatus> {};
struct ClusterList : crd::meta::List<Cluster> {};

// True when a condition has type exactly "Running" and status exactly "True".
bool IsRunning(const Cluster& c);

// Declares a conversion pair in this namespace, where the JSON library finds it by
// argument-dependent lookup. WorkloadSummary needs no line of its own, being NodeSummary under
// another name.
#define ORVANE_LODMIR_JSON(T)        \
  void to_json(json& j, const T& v); \
  void from_json(const json& j, T& v);
ORVANE_LODMIR_JSON(ClusterConditionType)
ORVANE_LODMIR_JSON(LocalSecretReference)
ORVANE_LODMIR_JSON(ClusterSpec)
ORVANE_LODMIR_JSON(APIResource)
ORVANE_LODMIR_JSON(APIEnablement)
ORVANE_LODMIR_JSON(ClusterCondition)
ORVANE_LODMIR_JSON(NodeSummary)
ORVANE_LODMIR_JSON(ResourceSummary)
ORVANE_LODMIR_JSON(ClusterStatus)
#undef ORVANE_LODMIR_JSON

ORVANE_CRD_KIND_JSON(Cluster, ClusterList)

}  // namespace orvane::lodmir::cluster::v1alpha1
