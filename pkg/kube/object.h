// Kubernetes objects as JSON documents, with small accessors for the parts of
// metadata that clients, caches and controllers read and write. Typed kinds
// of other packages convert to and from this form with to_json/from_json.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane::kube {

using Object = nlohmann::json;

struct GroupVersion {
  std::string group;  // empty for the core group
  std::string version;
  // "group/version", or "version" alone for the core group.
  std::string String() const { return group.empty() ? version : group + "/" + version; }
  static GroupVersion Parse(const std::string& api_version);
  bool operator==(const GroupVersion&) const = default;
};

struct GroupResource {
  std::string group;
  std::string resource;
  // "resource.group", or "resource" alone for the core group.
  std::string String() const { return group.empty() ? resource : resource + "." + group; }
  bool operator==(const GroupResource&) const = default;
};

struct GroupVersionResource {
  std::string group;
  std::string version;
  std::string resource;
  GroupVersion GV() const { return {group, version}; }
  GroupResource GR() const { return {group, resource}; }
  // "group/version, Resource=resource" as the usual %v form prints it.
  std::string GoString() const { return GV().String() + ", Resource=" + resource; }
  bool operator==(const GroupVersionResource&) const = default;
  auto operator<=>(const GroupVersionResource&) const = default;
};

struct GroupVersionKind {
  std::string group;
  std::string version;
  std::string kind;
  GroupVersion GV() const { return {group, version}; }
  bool operator==(const GroupVersionKind&) const = default;
  auto operator<=>(const GroupVersionKind&) const = default;
};

struct OwnerReference {
  std::string api_version;
  std::string kind;
  std::string name;
  std::string uid;
  bool controller = false;
  bool block_owner_deletion = false;
};

// Read accessors: absent members read as empty values, never throw.
namespace meta {
std::string Name(const Object& o);
std::string Namespace(const Object& o);
std::string ResourceVersion(const Object& o);
std::string UID(const Object& o);
std::string GenerateName(const Object& o);
int64_t Generation(const Object& o);
std::map<std::string, std::string> Labels(const Object& o);
std::map<std::string, std::string> Annotations(const Object& o);
std::vector<OwnerReference> OwnerReferences(const Object& o);
bool IsBeingDeleted(const Object& o);  // deletionTimestamp set
std::string APIVersion(const Object& o);
std::string Kind(const Object& o);

// Write accessors: create "metadata" as needed. `o` must be an object or null.
void SetName(Object& o, const std::string& v);
void SetNamespace(Object& o, const std::string& v);
void SetResourceVersion(Object& o, const std::string& v);
void SetLabels(Object& o, const std::map<std::string, std::string>& v);
void SetAnnotations(Object& o, const std::map<std::string, std::string>& v);
void SetOwnerReferences(Object& o, const std::vector<OwnerReference>& refs);
void SetTypeMeta(Object& o, const std::string& api_version, const std::string& kind);
}  // namespace meta

nlohmann::json ToJSON(const OwnerReference& r);
OwnerReference OwnerReferenceFromJSON(const nlohmann::json& j);

// The standard cache key: "namespace/name", or "name" for cluster objects.
std::string ObjectKey(const Object& o);
std::string ObjectKey(const std::string& ns, const std::string& name);
// Splits a cache key back into namespace (maybe empty) and name.
std::pair<std::string, std::string> SplitObjectKey(const std::string& key);

}  // namespace orvane::kube
