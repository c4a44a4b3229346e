/*
 * Reads and writes the metadata of Kubernetes objects held as JSON, and converts owner references
 * and cache keys. Reads go through helpers that check each level's type and fall back to an empty
 * value, so a malformed document does not throw. Writes go through one helper that first makes
 * sure "metadata" is an object. ObjectKey builds on the same readers, so the cache key follows
 * from the document's own namespace and name.
 */
#include "pkg/kube/object.h"

namespace orvane::kube {

// "apps/v1" gives group "apps" and version "v1"; "v1" alone gives the empty core group.
GroupVersion GroupVersion::Parse(const std::string& api_version) {
  auto slash = api_version.find('/');
  if (slash == std::string::npos) return {"", api_version};
  return {api_version.substr(0, slash), api_version.substr(slash + 1)};
}

namespace {

// Finds o[section][key], or null when a level is absent or not an object. The pointer leads into
// `o`, so it is good only while `o` lives and that member is not removed or replaced.
const nlohmann::json* Member(const Object& o, const char* section, const char* key) {
  if (!o.is_object()) return nullptr;
  auto s = o.find(section);
  if (s == o.end() || !s->is_object()) return nullptr;
  auto k = s->find(key);
  if (k == s->end()) return nullptr;
  return &*k;
}

std::string MetaString(const Object& o, const char* key) {
  const auto* v = Member(o, "metadata", key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::map<std::string, std::string> MetaMap(const Object& o, const char* key) {
  std::map<std::string, std::string> out;
  const auto* v = Member(o, "metadata", key);
  if (!v || !v->is_object()) return out;
  for (auto it = v->begin(); it != v->end(); ++it) {
    // Entries whose value is not a string are skipped; the others are still returned.
    if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

// Returns a reference into `o` for the setters to assign through. Anything but an object, at the
// top or under "metadata", is replaced by an empty one and its old value is lost.
nlohmann::json& Metadata(Object& o) {
  if (!o.is_object()) o = nlohmann::json::object();
  auto& m = o["metadata"];
  if (!m.is_object()) m = nlohmann::json::object();
  return m;
}

std::string TopString(const Object& o, const char* key) {
  // find() on a value that is not an object gives end(), but the early return keeps the rule plain
  // for scalars and arrays too.
  if (!o.is_object()) return {};
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

namespace meta {
std::string Name(const Object& o) { return MetaString(o, "name"); }
std::string Namespace(const Object& o) { return MetaString(o, "namespace"); }
std::string ResourceVersion(const Object& o) { return MetaString(o, "resourceVersion"); }
std::string UID(const Object& o) { return MetaString(o, "uid"); }
std::string GenerateName(const Object& o) { return MetaString(o, "generateName"); }
int64_t Generation(const Object& o) {
  const auto* v = Member(o, "metadata", "generation");
  // A number written with a fraction, such as 3.0, is not an integer to nlohmann and reads as 0,
  // the same as an absent one.
  return v && v->is_number_integer() ? v->get<int64_t>() : 0;
}
std::map<std::string, std::string> Labels(const Object& o) { return MetaMap(o, "labels"); }
std::map<std::string, std::string> Annotations(const Object& o) { return MetaMap(o, "annotations"); }
std::vector<OwnerReference> OwnerReferences(const Object& o) {
  std::vector<OwnerReference> out;
  const auto* v = Member(o, "metadata", "ownerReferences");
  if (!v || !v->is_array()) return out;
  // An entry that is not an object becomes an empty reference, so the result keeps the array's
  // length and order.
  for (const auto& r : *v) out.push_back(OwnerReferenceFromJSON(r));
  return out;
}
bool IsBeingDeleted(const Object& o) {
  const auto* v = Member(o, "metadata", "deletionTimestamp");
  // Presence decides, not content: a value of any type but null counts as set.
  return v && !v->is_null();
}
std::string APIVersion(const Object& o) { return TopString(o, "apiVersion"); }
std::string Kind(const Object& o) { return TopString(o, "kind"); }

void SetName(Object& o, const std::string& v) { Metadata(o)["name"] = v; }
void SetNamespace(Object& o, const std::string& v) { Metadata(o)["namespace"] = v; }
void SetResourceVersion(Object& o, const std::string& v) { Metadata(o)["resourceVersion"] = v; }
void SetLabels(Object& o, const std::map<std::string, std::string>& v) { Metadata(o)["labels"] = v; }
void SetAnnotations(Object& o, const std::map<std::string, std::string>& v) {
  Metadata(o)["annotations"] = v;
}
void SetOwnerReferences(Object& o, const std::vector<OwnerReference>& refs) {
  auto arr = nlohmann::json::array();
  for (const auto& r : refs) arr.push_back(ToJSON(r));
  Metadata(o)["ownerReferences"] = std::move(arr);
}
void SetTypeMeta(Object& o, const std::string& api_version, const std::string& kind) {
  if (!o.is_object()) o = nlohmann::json::object();
  o["apiVersion"] = api_version;
  o["kind"] = kind;
}
}  // namespace meta

nlohmann::json ToJSON(const OwnerReference& r) {
  nlohmann::json j{{"apiVersion", r.api_version}, {"kind", r.kind}, {"name", r.name}, {"uid", r.uid}};
  // The flags are written only when true, so reading the result back gives false for an absent
  // one.
  if (r.controller) j["controller"] = true;
  if (r.block_owner_deletion) j["blockOwnerDeletion"] = true;
  return j;
}

OwnerReference OwnerReferenceFromJSON(const nlohmann::json& j) {
  OwnerReference r;
  if (!j.is_object()) return r;
  auto str = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  r.api_version = str("apiVersion");
  r.kind = str("kind");
  r.name = str("name");
  r.uid = str("uid");
  auto c = j.find("controller");
  // Only a JSON true sets the flag; the string "true" or the number 1 leaves it false.
  r.controller = c != j.end() && c->is_boolean() && c->get<bool>();
  auto b = j.find("blockOwnerDeletion");
  r.block_owner_deletion = b != j.end() && b->is_boolean() && b->get<bool>();
  return r;
}

std::string ObjectKey(const std::string& ns, const std::string& name) {
  // Leaving out the slash for an empty namespace keeps cluster keys equal to the bare name, which
  // SplitObjectKey relies on.
  return ns.empty() ? name : ns + "/" + name;
}
std::string ObjectKey(const Object& o) { return ObjectKey(meta::Namespace(o), meta::Name(o)); }

std::pair<std::string, std::string> SplitObjectKey(const std::string& key) {
  auto slash = key.find('/');
  if (slash == std::string::npos) return {"", key};
  // Splits at the first slash, so "a/b/c" gives "a" and "b/c".
  return {key.substr(0, slash), key.substr(slash + 1)};
}

}  // namespace orvane::kube
