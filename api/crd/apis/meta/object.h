// What every kind and list kind of the custom-resource groups shares: type
// metadata inline at the top level (left out when empty), object or list
// metadata kept as the JSON the API server sent (so nothing it adds is lost),
// spec and status always written. Copies are deep: every member is a value.
#pragma once

#include <string>
#include <vector>

#include "api/crd/apis/meta/fields.h"
#include "pkg/kube/object.h"

namespace orvane::crd::meta {

// The standard condition record of the Kubernetes meta API.
struct Condition {
  std::string type;
  std::string status;  // "True", "False" or "Unknown"
  int64_t observedGeneration = 0;
  std::string lastTransitionTime;  // RFC 3339, whole seconds
  std::string reason;
  std::string message;
  bool operator==(const Condition&) const = default;
};
void to_json(json& j, const Condition& c);
void from_json(const json& j, Condition& c);

struct TypeMeta {
  std::string APIVersion;
  std::string Kind;
};

// Object metadata: a JSON object (or null for none).
using ObjectMeta = kube::Object;
using ListMeta = kube::Object;

void WriteTypeMeta(json& j, const TypeMeta& t);
void ReadTypeMeta(const json& j, TypeMeta& t);
// Metadata is always written; null when never set.
inline void WriteMeta(json& j, const kube::Object& m) { j["metadata"] = m.is_null() ? json::object() : m; }
inline void ReadMeta(const json& j, kube::Object& m) {
  if (auto it = j.find("metadata"); it != j.end() && it->is_object()) m = *it;
}

// A text member of object metadata; empty when absent or not a text.
inline std::string MetaText(const ObjectMeta& m, const char* key) {
  if (!m.is_object()) return "";
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : "";
}

// A kind with a spec and a status.
template <class SpecT, class StatusT>
struct Object {
  using Spec_type = SpecT;
  using Status_type = StatusT;
  ::orvane::crd::meta::TypeMeta TypeMeta;
  ::orvane::crd::meta::ObjectMeta ObjectMeta = json::object();
  SpecT Spec{};
  StatusT Status{};

  std::string Name() const { return MetaText(ObjectMeta, "name"); }
  std::string Namespace() const { return MetaText(ObjectMeta, "namespace"); }
};

// A kind without status.
template <class SpecT>
struct SpecOnlyObject {
  using Spec_type = SpecT;
  ::orvane::crd::meta::TypeMeta TypeMeta;
  ::orvane::crd::meta::ObjectMeta ObjectMeta = json::object();
  SpecT Spec{};

  std::string Name() const { return MetaText(ObjectMeta, "name"); }
  std::string Namespace() const { return MetaText(ObjectMeta, "namespace"); }
};

template <class ItemT>
struct List {
  using Item_type = ItemT;
  ::orvane::crd::meta::TypeMeta TypeMeta;
  ::orvane::crd::meta::ListMeta ListMeta = json::object();
  std::vector<ItemT> Items;  // always written, [] when empty
};

template <class K>
concept WithStatus = requires(K k) { k.Status; k.Spec; k.ObjectMeta; };
template <class K>
concept SpecOnly = requires(K k) { k.Spec; k.ObjectMeta; } && !WithStatus<K>;
template <class L>
concept ListKind = requires(L l) { l.Items; l.ListMeta; };

template <class K>
void EncodeObject(json& j, const K& k) {
  j = json::object();
  WriteTypeMeta(j, k.TypeMeta);
  WriteMeta(j, k.ObjectMeta);
  j["spec"] = k.Spec;
  if constexpr (WithStatus<K>) j["status"] = k.Status;
}

template <class K>
void DecodeObject(const json& j, K& k) {
  ReadTypeMeta(j, k.TypeMeta);
  ReadMeta(j, k.ObjectMeta);
  Read(j, "spec", k.Spec);
  if constexpr (WithStatus<K>) Read(j, "status", k.Status);
}

template <class L>
void EncodeList(json& j, const L& l) {
  j = json::object();
  WriteTypeMeta(j, l.TypeMeta);
  j["metadata"] = l.ListMeta.is_null() ? json::object() : l.ListMeta;
  j["items"] = json::array();
  for (const auto& item : l.Items) j["items"].push_back(item);
}

template <class L>
void DecodeList(const json& j, L& l) {
  ReadTypeMeta(j, l.TypeMeta);
  if (auto it = j.find("metadata"); it != j.end() && it->is_object()) l.ListMeta = *it;
  Read(j, "items", l.Items);
}

}  // namespace orvane::crd::meta

// Declares to_json/from_json of a kind and its list kind in the kind's
// namespace, so that nlohmann::json finds them.
#define ORVANE_CRD_KIND_JSON(Kind, ListKind)                                                        \
  inline void to_json(nlohmann::json& j, const Kind& k) { ::orvane::crd::meta::EncodeObject(j, k); } \
  inline void from_json(const nlohmann::json& j, Kind& k) { ::orvane::crd::meta::DecodeObject(j, k); } \
  inline void to_json(nlohmann::json& j, const ListKind& l) { ::orvane::crd::meta::EncodeList(j, l); }  \
  inline void from_json(const nlohmann::json& j, ListKind& l) { ::orvane::crd::meta::DecodeList(j, l); }
