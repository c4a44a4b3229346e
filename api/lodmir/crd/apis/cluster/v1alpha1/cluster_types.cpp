/*
 * Converts the Cluster spec and status, and the types nested in them, to and from JSON, and
 * answers whether a cluster is running. Each to_json has a from_json that names the same keys, and
 * containers reach nested types through these pairs, for example ClusterStatus to ClusterCondition
 * to ClusterConditionType. Every object writer first sets j to an empty object, which drops what
 * it held and gives {} rather than null when no key is written. A field added to a struct needs
 * its key in both directions to survive a round trip.
 */
#include "api/lodmir/crd/apis/cluster/v1alpha1/cluster_types.h"

namespace orvane::lodmir::cluster::v1alpha1 {

using common::OmitAbsent;
using crd::meta::OmitEmpty;
using crd::meta::Read;
using crd::meta::Written;

// Scans in list order and stops at the first match, so one Running/True entry is enough: [Running
// False, Running True] gives true. An empty list, or a Running condition that is only "Unknown",
// gives false.
bool IsRunning(const Cluster& c) {
  for (const auto& cond : c.Status.Conditions) {
    if (cond.Type.value == "Running" && cond.Status == "True") return true;
  }
  return false;
}

// Encoded as the bare text, not as an object with a value key.
void to_json(json& j, const ClusterConditionType& v) { j = v.value; }
// The get call throws when j is not a string, null included.
void from_json(const json& j, ClusterConditionType& v) { v.value = j.get<std::string>(); }

void to_json(json& j, const LocalSecretReference& v) {
  j = json::object();
  Written(j, "namespace", v.Namespace);
  Written(j, "name", v.Name);
  Written(j, "resourceVersion", v.ResourceVersion);
}
void from_json(const json& j, LocalSecretReference& v) {
  Read(j, "namespace", v.Namespace);
  Read(j, "name", v.Name);
  Read(j, "resourceVersion", v.ResourceVersion);
}

void to_json(json& j, const ClusterSpec& v) {
  j = json::object();
  Written(j, "syncMode", v.SyncMode);
  Written(j, "provider", v.Provider);
  OmitEmpty(j, "apiEndpoint", v.APIEndpoint);
  OmitAbsent(j, "secretRef", v.SecretRef);
  // The key spells Tls and the field TLS; JSON keys are case-sensitive, so both directions must
  // keep this spelling.
  OmitEmpty(j, "insecureSkipTlsVerification", v.InsecureSkipTLSVerification);
  OmitEmpty(j, "region", v.Region);
  OmitEmpty(j, "zone", v.Zone);
  OmitEmpty(j, "taints", v.Taints);
}
void from_json(const json& j, ClusterSpec& v) {
  Read(j, "syncMode", v.SyncMode);
  Read(j, "provider", v.Provider);
  Read(j, "apiEndpoint", v.APIEndpoint);
  Read(j, "secretRef", v.SecretRef);
  Read(j, "insecureSkipTlsVerification", v.InsecureSkipTLSVerification);
  Read(j, "region", v.Region);
  Read(j, "zone", v.Zone);
  Read(j, "taints", v.Taints);
}

void to_json(json& j, const APIResource& v) {
  j = json::object();
  Written(j, "name", v.Name);
  Written(j, "kind", v.Kind);
}
void from_json(const json& j, APIResource& v) {
  Read(j, "name", v.Name);
  Read(j, "kind", v.Kind);
}

void to_json(json& j, const APIEnablement& v) {
  j = json::object();
  Written(j, "groupVersion", v.GroupVersion);
  OmitEmpty(j, "resources", v.Resources);
}
void from_json(const json& j, APIEnablement& v) {
  Read(j, "groupVersion", v.GroupVersion);
  Read(j, "resources", v.Resources);
}

void to_json(json& j, const ClusterCondition& v) {
  j = json::object();
  Written(j, "type", v.Type);
  Written(j, "status", v.Status);
  // A zero Time encodes as null, not as an empty string.
  Written(j, "lastHeartbeatTime", v.LastHeartbeatTime);
  Written(j, "lastTransitionTime", v.LastTransitionTime);
  OmitEmpty(j, "reason", v.Reason);
  OmitEmpty(j, "message", v.Message);
}
void from_json(const json& j, ClusterCondition& v) {
  Read(j, "type", v.Type);
  Read(j, "status", v.Status);
  Read(j, "lastHeartbeatTime", v.LastHeartbeatTime);
  Read(j, "lastTransitionTime", v.LastTransitionTime);
  Read(j, "reason", v.Reason);
  Read(j, "message", v.Message);
}

// Also serves the workload summaries of ClusterStatus, since WorkloadSummary is an alias of this
// type.
void to_json(json& j, const NodeSummary& v) {
  j = json::object();
  OmitEmpty(j, "totalNum", v.TotalNum);
  OmitEmpty(j, "readyNum", v.ReadyNum);
}
void from_json(const json& j, NodeSummary& v) {
  Read(j, "totalNum", v.TotalNum);
  Read(j, "readyNum", v.ReadyNum);
}

void to_json(json& j, const ResourceSummary& v) {
  j = json::object();
  OmitEmpty(j, "allocatable", v.Allocatable);
  OmitEmpty(j, "allocating", v.Allocating);
  OmitEmpty(j, "allocated", v.Allocated);
}
void from_json(const json& j, ResourceSummary& v) {
  Read(j, "allocatable", v.Allocatable);
  Read(j, "allocating", v.Allocating);
  Read(j, "allocated", v.Allocated);
}

void to_json(json& j, const ClusterStatus& v) {
  j = json::object();
  OmitEmpty(j, "kubernetesVersion", v.KubernetesVersion);
  OmitEmpty(j, "apiEnablements", v.APIEnablements);
  OmitEmpty(j, "kubeSystemId", v.KubeSystemID);
  OmitEmpty(j, "proxyUrl", v.ProxyURL);
  OmitEmpty(j, "proxyMode", v.ProxyMode);
  OmitEmpty(j, "serviceCIDR", v.ServiceCIDR);
  OmitEmpty(j, "clusterCIDR", v.ClusterCIDR);
  OmitEmpty(j, "networkMode", v.NetworkMode);
  OmitEmpty(j, "conditions", v.Conditions);
  // From here on the fields are optionals and only presence counts: a NodeSummary that is present
  // but writes no keys still appears as nodeSummary: {}, while an unset one leaves no key.
  OmitAbsent(j, "nodeSummary", v.NodeSummary);
  OmitAbsent(j, "resourceSummary", v.ResourceSummary);
  OmitAbsent(j, "deploymentSummary", v.DeploymentSummary);
  OmitAbsent(j, "statefulSetSummary", v.StatefulSetSummary);
  OmitAbsent(j, "daemonSetSummary", v.DaemonSetSummary);
  OmitAbsent(j, "podSetSummary", v.PodSetSummary);
}
void from_json(const json& j, ClusterStatus& v) {
  Read(j, "kubernetesVersion", v.KubernetesVersion);
  Read(j, "apiEnablements", v.APIEnablements);
  Read(j, "kubeSystemId", v.KubeSystemID);
  Read(j, "proxyUrl", v.ProxyURL);
  Read(j, "proxyMode", v.ProxyMode);
  Read(j, "serviceCIDR", v.ServiceCIDR);
  Read(j, "clusterCIDR", v.ClusterCIDR);
  Read(j, "networkMode", v.NetworkMode);
  Read(j, "conditions", v.Conditions);
  Read(j, "nodeSummary", v.NodeSummary);
  Read(j, "resourceSummary", v.ResourceSummary);
  Read(j, "deploymentSummary", v.DeploymentSummary);
  Read(j, "statefulSetSummary", v.StatefulSetSummary);
  Read(j, "daemonSetSummary", v.DaemonSetSummary);
  Read(j, "podSetSummary", v.PodSetSummary);
}

}  // namespace orvane::lodmir::cluster::v1alpha1
