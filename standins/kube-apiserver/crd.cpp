/*
 * Turns CustomResourceDefinition objects into served kinds and checks objects against the schemas
 * they carry. ReadDefinition validates a definition and yields one DefinedKind per served version,
 * or a single 422 holding the errors it gathered. Definitions::Rebuild merges those kinds with the
 * built-in ones into a fresh ServedKinds and swaps it into served_, while Check loads that pointer
 * once and works from the snapshot. Rebuilds are serialized by rebuild_mu_; Check takes no lock
 * here.
 */
#include "standins/kube-apiserver/crd.h"

#include <algorithm>
#include <set>

#include "pkg/base/gofmt.h"
#include "standins/kube-apiserver/schema_check.h"

namespace orvane::standins::kubeapiserver {

using nlohmann::json;

namespace crd_file {

constexpr char kGroup[] = "apiextensions.k8s.io";

// A missing key and a non-string value both read as "", so callers test for empty instead of
// handling types. find() on a non-object JSON value gives end(), which makes this usable on the
// null that Member returns.
std::string Text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns a reference into j, or to one shared static null when the key is absent, so lookups can
// be chained without checks between them. The result must not outlive j.
const json& Member(const json& j, const char* key) {
  static const json kNull;
  auto it = j.find(key);
  return it != j.end() ? *it : kNull;
}

// The kind as the real server names it in error texts: "Kind.group".
std::string QualifiedKind(const std::string& kind, const std::string& group) {
  // Widget in example.com gives "Widget.example.com"; a kind with an empty group stays bare.
  return group.empty() ? kind : kind + "." + group;
}

// 422 Invalid in the real server's shape: one error is the message's tail,
// several are listed in brackets; each is a cause.
ApiError InvalidObject(const std::string& kind, const std::string& group, const std::string& name,
                       const std::vector<FieldError>& errors) {
  std::vector<std::string> texts;
  json causes = json::array();
  for (const FieldError& e : errors) {
    texts.push_back(e.field + ": " + e.message);
    causes.push_back({{"reason", e.reason}, {"message", e.message}, {"field", e.field}});
  }
  std::string joined;
  for (const std::string& t : texts) joined += (joined.empty() ? "" : ", ") + t;
  if (texts.size() > 1) joined = "[" + joined + "]";
  json details = {{"name", name}, {"group", group}, {"kind", kind}, {"causes", std::move(causes)}};
  return {422, "Invalid", gofmt::Sprintf("%s %q is invalid: %s", QualifiedKind(kind, group), name, joined),
          std::move(details)};
}

std::string Quote(const std::string& s) { return gofmt::Sprintf("%q", s); }

// Absent and non-boolean values count as false; the string "true" does not set a flag.
bool Flag(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace crd_file

using namespace crd_file;

bool IsDefinitionKind(const Kind& kind) { return kind.group == kGroup && kind.plural == "customresourcedefinitions"; }

// Pass old on update to have scope and group compared with the stored definition; null skips that
// comparison. Errors accumulate so one response reports several problems. Success can still carry
// an empty vector, when no version is served.
std::expected<std::vector<DefinedKind>, ApiError> ReadDefinition(const json& crd, const json* old) {
  const std::string name = Text(Member(crd, "metadata"), "name");
  const json& spec = Member(crd, "spec");
  std::vector<FieldError> errors;
  // value goes into the message as given, so strings must be passed through Quote first.
  auto invalid = [&](const std::string& field, const std::string& value, const std::string& why) {
    errors.push_back({field, "FieldValueInvalid", "Invalid value: " + value + ": " + why});
  };
  auto required = [&](const std::string& field, const std::string& why) {
    errors.push_back({field, "FieldValueRequired", why.empty() ? "Required value" : "Required value: " + why});
  };
  // Without a spec object the later checks would each complain about a missing field, so this
  // stops at one error.
  if (!spec.is_object()) {
    required("spec", "");
    return std::unexpected(InvalidObject("CustomResourceDefinition", kGroup, name, errors));
  }
  const std::string group = Text(spec, "group");
  const json& names = Member(spec, "names");
  const std::string plural = Text(names, "plural");
  const std::string kind = Text(names, "kind");
  const std::string scope = Text(spec, "scope");
  if (group.empty()) required("spec.group", "");
  else if (group.find('.') == std::string::npos) invalid("spec.group", Quote(group), "should be a domain with at least one dot");
  if (plural.empty()) required("spec.names.plural", "");
  if (kind.empty()) required("spec.names.kind", "");
  // Plural "widgets" in group "example.com" requires the name "widgets.example.com". Skipped while
  // either part is empty, since that is already reported above.
  if (!group.empty() && !plural.empty() && name != plural + "." + group) {
    invalid("metadata.name", Quote(name), "must be spec.names.plural+\".\"+spec.group");
  }
  if (scope != "Namespaced" && scope != "Cluster") {
    errors.push_back({"spec.scope", "FieldValueNotSupported",
                      gofmt::Sprintf("Unsupported value: %q: supported values: \"Cluster\", \"Namespaced\"", scope)});
  }
  if (old) {
    const json& old_spec = Member(*old, "spec");
    // An empty scope was already rejected as unsupported, so it is not reported as a change too.
    if (Text(old_spec, "scope") != scope && !scope.empty()) invalid("spec.scope", Quote(scope), "field is immutable");
    if (Text(old_spec, "group") != group && !group.empty()) invalid("spec.group", Quote(group), "field is immutable");
  }
  const json& versions = Member(spec, "versions");
  std::vector<DefinedKind> out;
  if (!versions.is_array() || versions.empty()) {
    required("spec.versions", "must have exactly one version marked as storage version");
  } else {
    int storage = 0;
    std::set<std::string> seen;
    for (size_t i = 0; i < versions.size(); ++i) {
      const json& v = versions[i];
      const std::string at = gofmt::Sprintf("spec.versions[%d]", i);
      const std::string vname = Text(v, "name");
      if (vname.empty()) required(at + ".name", "");
      else if (!seen.insert(vname).second) invalid("spec.versions", Quote(vname), "must appear only once");
      // Counted ahead of the schema and served checks, because a storage version with a missing
      // schema or one that isn't served still counts toward the total of one.
      if (Flag(v, "storage")) ++storage;
      const json& schema = Member(Member(v, "schema"), "openAPIV3Schema");
      if (!schema.is_object()) {
        required(at + ".schema.openAPIV3Schema", "schemas are required");
        continue;
      }
      if (schema.value("type", "") != "object") {
        errors.push_back({at + ".schema.openAPIV3Schema.type", "FieldValueRequired",
                          "Required value: must be object at the root"});
      }
      // Unserved versions are validated like the others but produce no kind.
      if (!Flag(v, "served")) continue;
      DefinedKind d;
      d.kind.group = group;
      d.kind.version = vname;
      d.kind.kind = kind;
      d.kind.plural = plural;
      d.kind.singular = Text(names, "singular");
      // A missing singular falls back to the lowercased kind: "Widget" becomes "widget". The
      // lambda takes unsigned char because tolower is undefined for negative values other than
      // EOF.
      if (d.kind.singular.empty()) {
        d.kind.singular = kind;
        std::transform(d.kind.singular.begin(), d.kind.singular.end(), d.kind.singular.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      }
      d.kind.namespaced = scope == "Namespaced";
      // An empty object, status: {}, is enough to enable the subresource.
      d.kind.status = Member(Member(v, "subresources"), "status").is_object();
      if (const json& shorts = Member(names, "shortNames"); shorts.is_array()) {
        for (const json& s : shorts) {
          if (s.is_string()) d.kind.short_names.push_back(s.get<std::string>());
        }
      }
      d.schema = schema;
      out.push_back(std::move(d));
    }
    // Two versions flagged as storage leave the count at 2, and none leaves it at 0; both are
    // rejected.
    if (storage != 1) invalid("spec.versions", "[]apiextensions.VersionDefinition", "must have exactly one version marked as storage version");
  }
  if (!errors.empty()) return std::unexpected(InvalidObject("CustomResourceDefinition", kGroup, name, errors));
  return out;
}

Definitions::Definitions(KindRegistry builtin, std::vector<std::string> defined_groups)
    : builtin_(std::move(builtin)), defined_groups_(std::move(defined_groups)) {
  // Publishes a first snapshot from the built-in kinds, so Check has a non-null pointer to load.
  Rebuild({});
}

// Returns which defined kinds appeared or vanished, judged by the resource keys of the schemas. A
// kind whose schema merely changed is in neither list, and neither are built-in kinds.
Definitions::Change Definitions::Rebuild(const std::vector<ObjectPtr>& definitions,
                                         const std::function<void(const Kind&)>& make_room) {
  std::lock_guard lock(rebuild_mu_);
  auto next = std::make_shared<ServedKinds>();
  std::vector<DefinedKind> defined;
  std::set<std::string> groups(defined_groups_.begin(), defined_groups_.end());
  for (const ObjectPtr& d : definitions) {
    auto kinds = ReadDefinition(*d);
    // A definition that fails validation contributes nothing, and the rest are still served.
    if (!kinds) continue;
    for (DefinedKind& k : *kinds) {
      groups.insert(k.kind.group);
      defined.push_back(std::move(k));
    }
  }
  for (const Kind& k : builtin_.kinds()) {
    // Built-in kinds give way by whole group: one served definition in a group hides every
    // built-in kind of that group, as does listing it in defined_groups_.
    if (!groups.contains(k.group)) next->kinds.Put(k);
  }
  for (DefinedKind& d : defined) {
    // The key must be computed before the next statement moves d.kind away.
    next->schemas[d.kind.ResourceKey()] = std::move(d.schema);
    next->kinds.Put(std::move(d.kind));
  }
  Change change;
  auto before = served_.load();
  for (const auto& [key, schema] : next->schemas) {
    if (!before || !before->schemas.contains(key)) {
      for (const Kind& k : next->kinds.kinds()) {
        if (k.ResourceKey() == key) change.added.push_back(k);
      }
    }
  }
  if (before) {
    for (const auto& [key, schema] : before->schemas) {
      if (next->schemas.contains(key)) continue;
      for (const Kind& k : before->kinds.kinds()) {
        if (k.ResourceKey() == key) change.removed.push_back(k);
      }
    }
  }
  // Runs before the swap, so make_room has finished for each added kind by the time readers can
  // see it. It is called with rebuild_mu_ held and must not call Rebuild.
  if (make_room) {
    for (const Kind& k : change.added) make_room(k);
  }
  served_.store(std::move(next));
  return change;
}

// Returns nullopt when the object is acceptable. Definitions go through ReadDefinition; other
// kinds are checked against their schema, and object is passed as mutable to CheckAndPrune, so
// callers should use it as it stands afterwards.
std::optional<ApiError> Definitions::Check(const Kind& kind, json& object, const json* old) const {
  if (IsDefinitionKind(kind)) {
    auto read = ReadDefinition(object, old);
    if (!read) return read.error();
    return std::nullopt;
  }
  // Holding the pointer keeps the schema behind it alive if a Rebuild swaps in a new set
  // meanwhile.
  auto served = served_.load();
  auto it = served->schemas.find(kind.ResourceKey());
  // Kinds without a stored schema, such as the built-in ones, are accepted unchecked.
  if (it == served->schemas.end()) return std::nullopt;
  auto errors = CheckAndPrune(it->second, object);
  if (errors.empty()) return std::nullopt;
  return InvalidObject(kind.kind, kind.group, Text(Member(object, "metadata"), "name"), errors);
}

}  // namespace orvane::standins::kubeapiserver
