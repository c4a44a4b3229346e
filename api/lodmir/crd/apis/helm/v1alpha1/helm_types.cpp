/*
 * Converts the Helm operation, release and repository types to and from JSON, with the same keys
 * in both directions. Apart from the list, writers start from an empty object and so replace
 * whatever j held. Nesting follows the data: ReleaseSpec contains Info and Chart, Chart contains
 * Metadata, and HelmOperation contains OperationStatus. Optional fields go through OmitAbsent,
 * which tests only presence, and free-form values are copied as raw JSON. A key that a
 * field-by-field reader does not name is lost when the object is written back.
 */
#include "api/lodmir/crd/apis/helm/v1alpha1/helm_types.h"

namespace orvane::lodmir::helm::v1alpha1 {

using common::OmitAbsent;
using crd::meta::OmitEmpty;
using crd::meta::Read;
using crd::meta::Written;

// Close to the cluster kind's ClusterCondition, but with lastUpdateTime where that has
// lastHeartbeatTime, so the two JSON forms are not interchangeable.
void to_json(json& j, const Condition& v) {
  j = json::object();
  Written(j, "type", v.Type);
  Written(j, "status", v.Status);
  Written(j, "lastUpdateTime", v.LastUpdateTime);
  Written(j, "lastTransitionTime", v.LastTransitionTime);
  OmitEmpty(j, "reason", v.Reason);
  OmitEmpty(j, "message", v.Message);
}
void from_json(const json& j, Condition& v) {
  Read(j, "type", v.Type);
  Read(j, "status", v.Status);
  Read(j, "lastUpdateTime", v.LastUpdateTime);
  Read(j, "lastTransitionTime", v.LastTransitionTime);
  Read(j, "reason", v.Reason);
  Read(j, "message", v.Message);
}

void to_json(json& j, const OperationStatus& v) {
  j = json::object();
  Written(j, "observedGeneration", v.ObservedGeneration);
  OmitEmpty(j, "action", v.Action);
  OmitEmpty(j, "chart", v.Chart);
  OmitEmpty(j, "version", v.Version);
  // The key is releaseName although the field is Release; the reader below must use the same name.
  OmitEmpty(j, "releaseName", v.Release);
  OmitEmpty(j, "namespace", v.Namespace);
  OmitEmpty(j, "projectId", v.ProjectID);
  OmitEmpty(j, "token", v.Token);
  OmitEmpty(j, "command", v.Command);
  OmitEmpty(j, "jobName", v.JobName);
  OmitEmpty(j, "jobNamespace", v.JobNamespace);
  OmitEmpty(j, "jobCreated", v.JobCreated);
  OmitEmpty(j, "phase", v.Phase);
  OmitEmpty(j, "podCreated", v.PodCreated);
  OmitEmpty(j, "conditions", v.Conditions);
}
void from_json(const json& j, OperationStatus& v) {
  Read(j, "observedGeneration", v.ObservedGeneration);
  Read(j, "action", v.Action);
  Read(j, "chart", v.Chart);
  Read(j, "version", v.Version);
  Read(j, "releaseName", v.Release);
  Read(j, "namespace", v.Namespace);
  Read(j, "projectId", v.ProjectID);
  Read(j, "token", v.Token);
  Read(j, "command", v.Command);
  Read(j, "jobName", v.JobName);
  Read(j, "jobNamespace", v.JobNamespace);
  Read(j, "jobCreated", v.JobCreated);
  Read(j, "phase", v.Phase);
  Read(j, "podCreated", v.PodCreated);
  Read(j, "conditions", v.Conditions);
}

// Carries type, metadata and status, and no spec is written or read here. The metadata helpers
// fill the same j, so the empty object has to be set before they run, or it would wipe their keys.
void to_json(json& j, const HelmOperation& v) {
  j = json::object();
  crd::meta::WriteTypeMeta(j, v.TypeMeta);
  crd::meta::WriteMeta(j, v.ObjectMeta);
  // Assigned directly, so the key is present even for a default status, which is still written as
  // an object.
  j["status"] = v.Status;
}
void from_json(const json& j, HelmOperation& v) {
  crd::meta::ReadTypeMeta(j, v.TypeMeta);
  crd::meta::ReadMeta(j, v.ObjectMeta);
  Read(j, "status", v.Status);
}
// The list pair delegates wholly to the shared helpers, so a change to the list envelope belongs
// there and a change to one item belongs in the HelmOperation pair.
void to_json(json& j, const HelmOperationList& v) { crd::meta::EncodeList(j, v); }
void from_json(const json& j, HelmOperationList& v) { crd::meta::DecodeList(j, v); }

void to_json(json& j, const Maintainer& v) {
  j = json::object();
  OmitEmpty(j, "name", v.Name);
  OmitEmpty(j, "email", v.Email);
  OmitEmpty(j, "url", v.URL);
}
void from_json(const json& j, Maintainer& v) {
  Read(j, "name", v.Name);
  Read(j, "email", v.Email);
  Read(j, "url", v.URL);
}

void to_json(json& j, const Metadata& v) {
  j = json::object();
  OmitEmpty(j, "name", v.Name);
  OmitEmpty(j, "home", v.Home);
  OmitEmpty(j, "sources", v.Sources);
  OmitEmpty(j, "version", v.Version);
  OmitEmpty(j, "description", v.Description);
  OmitEmpty(j, "keywords", v.Keywords);
  OmitEmpty(j, "maintainers", v.Maintainers);
  OmitEmpty(j, "icon", v.Icon);
  OmitEmpty(j, "apiVersion", v.APIVersion);
  OmitEmpty(j, "condition", v.Condition);
  OmitEmpty(j, "tags", v.Tags);
  OmitEmpty(j, "appVersion", v.AppVersion);
  OmitEmpty(j, "deprecated", v.Deprecated);
  OmitEmpty(j, "annotations", v.Annotations);
  OmitEmpty(j, "kubeVersion", v.KubeVersion);
  OmitEmpty(j, "type", v.Type);
}
void from_json(const json& j, Metadata& v) {
  Read(j, "name", v.Name);
  Read(j, "home", v.Home);
  Read(j, "sources", v.Sources);
  Read(j, "version", v.Version);
  Read(j, "description", v.Description);
  Read(j, "keywords", v.Keywords);
  Read(j, "maintainers", v.Maintainers);
  Read(j, "icon", v.Icon);
  Read(j, "apiVersion", v.APIVersion);
  Read(j, "condition", v.Condition);
  Read(j, "tags", v.Tags);
  Read(j, "appVersion", v.AppVersion);
  Read(j, "deprecated", v.Deprecated);
  Read(j, "annotations", v.Annotations);
  Read(j, "kubeVersion", v.KubeVersion);
  Read(j, "type", v.Type);
}

void to_json(json& j, const Chart& v) {
  j = json::object();
  // Absent metadata leaves no key, while a present Metadata that writes no keys still gives {}.
  OmitAbsent(j, "metadata", v.Metadata);
  OmitEmpty(j, "values", v.Values);
}
void from_json(const json& j, Chart& v) {
  Read(j, "metadata", v.Metadata);
  // Copied straight into the raw JSON member, so any shape is kept as it stands, explicit null
  // included: {"values": {"replicas": 2}} stores the inner object. When the key is missing
  // v.Values keeps what it had, so decode into a fresh Chart.
  if (auto it = j.find("values"); it != j.end()) v.Values.value = *it;
}

void to_json(json& j, const Info& v) {
  j = json::object();
  // The three times are optional: an unset one leaves no key, so a release without a deletion time
  // has no deleted entry.
  OmitAbsent(j, "firstDeployed", v.FirstDeployed);
  OmitAbsent(j, "lastDeployed", v.LastDeployed);
  OmitAbsent(j, "deleted", v.Deleted);
  OmitEmpty(j, "description", v.Description);
  OmitEmpty(j, "status", v.Status);
  OmitEmpty(j, "notes", v.Notes);
  OmitEmpty(j, "readme", v.Readme);
}
void from_json(const json& j, Info& v) {
  Read(j, "firstDeployed", v.FirstDeployed);
  Read(j, "lastDeployed", v.LastDeployed);
  Read(j, "deleted", v.Deleted);
  Read(j, "description", v.Description);
  Read(j, "status", v.Status);
  Read(j, "notes", v.Notes);
  Read(j, "readme", v.Readme);
}

void to_json(json& j, const ReleaseResource& v) {
  j = json::object();
  OmitEmpty(j, "apiVersion", v.APIVersion);
  OmitEmpty(j, "kind", v.Kind);
  OmitEmpty(j, "name", v.Name);
  OmitEmpty(j, "namespace", v.Namespace);
}
void from_json(const json& j, ReleaseResource& v) {
  Read(j, "apiVersion", v.APIVersion);
  Read(j, "kind", v.Kind);
  Read(j, "name", v.Name);
  Read(j, "namespace", v.Namespace);
}

void to_json(json& j, const ReleaseSpec& v) {
  j = json::object();
  OmitEmpty(j, "name", v.Name);
  OmitAbsent(j, "info", v.Info);
  OmitAbsent(j, "chart", v.Chart);
  // Separate from chart.values: this tree sits beside the chart, and nothing here merges the two.
  OmitEmpty(j, "values", v.Values);
  OmitEmpty(j, "resources", v.Resources);
  OmitEmpty(j, "version", v.Version);
  OmitEmpty(j, "namespace", v.Namespace);
  // The key helmVersion holds HelmMajorVersion; version above is a different field.
  OmitEmpty(j, "helmVersion", v.HelmMajorVersion);
}
void from_json(const json& j, ReleaseSpec& v) {
  Read(j, "name", v.Name);
  Read(j, "info", v.Info);
  Read(j, "chart", v.Chart);
  // Same direct copy as in Chart: the tree is not interpreted here, and a missing key leaves the
  // member untouched.
  if (auto it = j.find("values"); it != j.end()) v.Values.value = *it;
  Read(j, "resources", v.Resources);
  Read(j, "version", v.Version);
  Read(j, "namespace", v.Namespace);
  Read(j, "helmVersion", v.HelmMajorVersion);
}

void to_json(json& j, const Summary& v) {
  j = json::object();
  OmitEmpty(j, "state", v.State);
  OmitEmpty(j, "transitioning", v.Transitioning);
  OmitEmpty(j, "error", v.Error);
}
void from_json(const json& j, Summary& v) {
  Read(j, "state", v.State);
  Read(j, "transitioning", v.Transitioning);
  Read(j, "error", v.Error);
}

void to_json(json& j, const ReleaseStatus& v) {
  j = json::object();
  // Encoded by the Summary writer above, which yields an object even when it has no keys to write.
  Written(j, "summary", v.Summary);
  Written(j, "observedGeneration", v.ObservedGeneration);
}
void from_json(const json& j, ReleaseStatus& v) {
  Read(j, "summary", v.Summary);
  Read(j, "observedGeneration", v.ObservedGeneration);
}

// Has the same three keys as LocalSecretReference of the cluster kinds but is a separate type, so
// a change to one does not reach the other.
void to_json(json& j, const SecretReference& v) {
  j = json::object();
  Written(j, "namespace", v.Namespace);
  Written(j, "name", v.Name);
  Written(j, "resourceVersion", v.ResourceVersion);
}
void from_json(const json& j, SecretReference& v) {
  Read(j, "namespace", v.Namespace);
  Read(j, "name", v.Name);
  Read(j, "resourceVersion", v.ResourceVersion);
}

void to_json(json& j, const RepoSpec& v) {
  j = json::object();
  OmitEmpty(j, "url", v.URL);
  OmitEmpty(j, "caBundle", v.CABundle);
  OmitEmpty(j, "insecureSkipTLSVerify", v.InsecureSkipTLSVerify);
  OmitAbsent(j, "clientSecret", v.ClientSecret);
  OmitEmpty(j, "basicAuthSecretName", v.BasicAuthSecretName);
  OmitAbsent(j, "forceUpdate", v.ForceUpdate);
  OmitEmpty(j, "serviceAccount", v.ServiceAccount);
  OmitEmpty(j, "serviceAccountNamespace", v.ServiceAccountNamespace);
  // Presence alone decides: an explicit false is written, so a reader can tell it from a setting
  // never given. Through OmitEmpty that difference could be lost.
  OmitAbsent(j, "enabled", v.Enabled);
  OmitEmpty(j, "disableSameOriginCheck", v.DisableSameOriginCheck);
}
void from_json(const json& j, RepoSpec& v) {
  Read(j, "url", v.URL);
  Read(j, "caBundle", v.CABundle);
  Read(j, "insecureSkipTLSVerify", v.InsecureSkipTLSVerify);
  Read(j, "clientSecret", v.ClientSecret);
  Read(j, "basicAuthSecretName", v.BasicAuthSecretName);
  Read(j, "forceUpdate", v.ForceUpdate);
  Read(j, "serviceAccount", v.ServiceAccount);
  Read(j, "serviceAccountNamespace", v.ServiceAccountNamespace);
  Read(j, "enabled", v.Enabled);
  Read(j, "disableSameOriginCheck", v.DisableSameOriginCheck);
}

void to_json(json& j, const RepoStatus& v) {
  j = json::object();
  Written(j, "observedGeneration", v.ObservedGeneration);
  OmitEmpty(j, "indexConfigMapName", v.IndexConfigMapName);
  OmitEmpty(j, "indexConfigMapNamespace", v.IndexConfigMapNamespace);
  OmitEmpty(j, "indexConfigMapResourceVersion", v.IndexConfigMapResourceVersion);
  Written(j, "downloadTime", v.DownloadTime);
  // RepoSpec has a url as well; this one belongs to the status and is neither copied from nor
  // checked against it here.
  OmitEmpty(j, "url", v.URL);
  OmitEmpty(j, "conditions", v.Conditions);
}
void from_json(const json& j, RepoStatus& v) {
  Read(j, "observedGeneration", v.ObservedGeneration);
  Read(j, "indexConfigMapName", v.IndexConfigMapName);
  Read(j, "indexConfigMapNamespace", v.IndexConfigMapNamespace);
  Read(j, "indexConfigMapResourceVersion", v.IndexConfigMapResourceVersion);
  Read(j, "downloadTime", v.DownloadTime);
  Read(j, "url", v.URL);
  Read(j, "conditions", v.Conditions);
}

}  // namespace orvane::lodmir::helm::v1alpha1
