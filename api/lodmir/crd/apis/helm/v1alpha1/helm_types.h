// helm.lodmir.io/v1alpha1: the container-management module's Helm
// operations, releases and repositories. The system registers them and has
// clients, listers and informers for them, but reads and writes none.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/crd/apis/meta/object.h"
#include "api/lodmir/crd/apis/common/values.h"

namespace orvane::lodmir::helm::v1alpha1 {

using json = nlohmann::json;
using common::Bytes;
using common::RawJSON;
using common::Time;

using RepoCondition = std::string;
using JobStatus = std::string;
using Status = std::string;

// Used in both OperationStatus and RepoStatus. The two times are plain Time values, not optional,
// so an unset one still appears in the JSON as null.
struct Condition {
  RepoCondition Type;
  std::string Status;
  Time LastUpdateTime;
  Time LastTransitionTime;
  std::string Reason;
  std::string Message;
};

// --- HelmOperation: no spec, only a status.
struct OperationStatus {
  // Zero is written out here, unlike false in JobCreated and PodCreated, which is left out of the
  // JSON.
  int64_t ObservedGeneration = 0;
  std::string Action;
  std::string Chart;
  std::string Version;
  // The JSON key is releaseName, not release; renaming the field must not change the key.
  std::string Release;
  std::string Namespace;
  std::string ProjectID;
  std::string Token;
  std::vector<std::string> Command;
  std::string JobName;
  std::string JobNamespace;
  bool JobCreated = false;
  JobStatus Phase;
  bool PodCreated = false;
  std::vector<Condition> Conditions;
};
// Spelled out by hand because crd::meta::Object takes a spec and a status type and this kind has
// no spec. For the same reason its JSON functions are declared with the plain structs below and
// not through ORVANE_CRD_KIND_JSON.
struct HelmOperation {
  crd::meta::TypeMeta TypeMeta;
  // Starts as an empty object, since a default json value would be null.
  crd::meta::ObjectMeta ObjectMeta = json::object();
  OperationStatus Status;
  // Looked up in the metadata JSON on each call, so a change to ObjectMeta shows at once.
  std::string Name() const { return crd::meta::MetaText(ObjectMeta, "name"); }
  std::string Namespace() const { return crd::meta::MetaText(ObjectMeta, "namespace"); }
};
struct HelmOperationList : crd::meta::List<HelmOperation> {};

// --- HelmRelease
struct Maintainer {
  std::string Name;
  std::string Email;
  std::string URL;
};
struct Metadata {
  std::string Name;
  std::string Home;
  std::vector<std::string> Sources;
  std::string Version;
  std::string Description;
  std::vector<std::string> Keywords;
  std::vector<Maintainer> Maintainers;
  std::string Icon;
  std::string APIVersion;
  std::string Condition;
  std::string Tags;
  std::string AppVersion;
  bool Deprecated = false;
  std::map<std::string, std::string> Annotations;
  std::string KubeVersion;
  std::string Type;
};
struct Chart {
  // The type is written with its full path because the member has the same name; a bare Metadata
  // would change its meaning inside the struct.
  std::optional<::orvane::lodmir::helm::v1alpha1::Metadata> Metadata;
  // Any JSON value fits, not just an object: the test fixture puts the array [1,"two"] here and a
  // plain string in ReleaseSpec::Values.
  RawJSON Values;
};
struct Info {
  // An optional time that is unset drops out of the JSON, whereas the plain times of Condition are
  // written as null.
  std::optional<Time> FirstDeployed;
  std::optional<Time> LastDeployed;
  std::optional<Time> Deleted;
  std::string Description;
  ::orvane::lodmir::helm::v1alpha1::Status Status;
  std::string Notes;
  std::string Readme;
};
struct ReleaseResource {
  std::string APIVersion;
  std::string Kind;
  std::string Name;
  std::string Namespace;
};
struct ReleaseSpec {
  std::string Name;
  std::optional<::orvane::lodmir::helm::v1alpha1::Info> Info;
  std::optional<::orvane::lodmir::helm::v1alpha1::Chart> Chart;
  RawJSON Values;
  std::vector<ReleaseResource> Resources;
  int64_t Version = 0;
  std::string Namespace;
  int64_t HelmMajorVersion = 0;
};
struct Summary {
  std::string State;
  bool Transitioning = false;
  bool Error = false;
};
// Summary is a plain member, so it is written as {} even when its State is empty and both flags
// are false.
struct ReleaseStatus {
  ::orvane::lodmir::helm::v1alpha1::Summary Summary;
  int64_t ObservedGeneration = 0;
};
// Deriving without adding members makes a distinct type, which KindTraits and the JSON overloads
// can then tell apart from other kinds.
struct HelmRelease : crd::meta::Object<ReleaseSpec, ReleaseStatus> {};
struct HelmReleaseList : crd::meta::List<HelmRelease> {};

// --- HelmRepo
struct SecretReference {
  std::string Namespace;
  std::string Name;
  std::string ResourceVersion;
};
struct RepoSpec {
  std::string URL;
  // Raw bytes in memory, base64 text in JSON. Decoding text that is not base64 throws.
  Bytes CABundle;
  // A plain bool cannot keep absent and false apart: false is left out when written. Compare
  // Enabled below.
  bool InsecureSkipTLSVerify = false;
  std::optional<SecretReference> ClientSecret;
  std::string BasicAuthSecretName;
  std::optional<Time> ForceUpdate;
  std::string ServiceAccount;
  std::string ServiceAccountNamespace;
  // An explicit false has to survive a read and a write, which is why this is not a plain bool.
  std::optional<bool> Enabled;  // absent, true or false
  bool DisableSameOriginCheck = false;
};
struct RepoStatus {
  int64_t ObservedGeneration = 0;
  std::string IndexConfigMapName;
  std::string IndexConfigMapNamespace;
  std::string IndexConfigMapResourceVersion;
  // Not optional, so a repository without a download time carries downloadTime as null.
  Time DownloadTime;
  std::string URL;
  std::vector<Condition> Conditions;
};
struct HelmRepo : crd::meta::Object<RepoSpec, RepoStatus> {};
struct HelmRepoList : crd::meta::List<HelmRepo> {};

// nlohmann::json finds these functions by argument-dependent lookup, so they must be declared in
// the namespace of the types.
#define ORVANE_LODMIR_JSON(T)        \
  void to_json(json& j, const T& v); \
  void from_json(const json& j, T& v);
ORVANE_LODMIR_JSON(Condition)
ORVANE_LODMIR_JSON(OperationStatus)
ORVANE_LODMIR_JSON(HelmOperation)
ORVANE_LODMIR_JSON(HelmOperationList)
ORVANE_LODMIR_JSON(Maintainer)
ORVANE_LODMIR_JSON(Metadata)
ORVANE_LODMIR_JSON(Chart)
ORVANE_LODMIR_JSON(Info)
ORVANE_LODMIR_JSON(ReleaseResource)
ORVANE_LODMIR_JSON(ReleaseSpec)
ORVANE_LODMIR_JSON(Summary)
ORVANE_LODMIR_JSON(ReleaseStatus)
ORVANE_LODMIR_JSON(SecretReference)
ORVANE_LODMIR_JSON(RepoSpec)
ORVANE_LODMIR_JSON(RepoStatus)
#undef ORVANE_LODMIR_JSON

ORVANE_CRD_KIND_JSON(HelmRelease, HelmReleaseList)
ORVANE_CRD_KIND_JSON(HelmRepo, HelmRepoList)

}  // namespace orvane::lodmir::helm::v1alpha1
