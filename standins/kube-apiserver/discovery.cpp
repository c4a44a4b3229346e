/*
 * Builds the JSON documents from which Kubernetes clients learn what a server offers: its groups
 * and versions, the resources of each version, the server version and a small OpenAPI v3
 * description. The functions keep no state, and those given a registry walk it on each call, so
 * the answer is as current as the registry passed in. The empty group is the core group, written
 * as plain "v1" and found under /api instead of /apis. Lookups for one group or group version give
 * nullopt when nothing matches.
 */
#include "standins/kube-apiserver/discovery.h"

namespace orvane::standins::kubeapiserver {

using nlohmann::json;

namespace {

// The group must have at least one version: at(0) throws on an empty array. The registry's first
// version is reported as the preferred one.
json GroupEntry(const KindRegistry& kinds, const std::string& group) {
  json versions = json::array();
  for (const std::string& v : kinds.Versions(group)) {
    versions.push_back({{"groupVersion", group + "/" + v}, {"version", v}});
  }
  return {{"name", group}, {"versions", versions}, {"preferredVersion", versions.at(0)}};
}

}  // namespace

json ApiVersions(const std::string& server_address) {
  return {{"kind", "APIVersions"},
          {"versions", {"v1"}},
          {"serverAddressByClientCIDRs", json::array({{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", server_address}}})}};
}

json ApiGroupList(const KindRegistry& kinds) {
  json groups = json::array();
  for (const std::string& g : kinds.Groups()) groups.push_back(GroupEntry(kinds, g));
  return {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}};
}

std::optional<json> ApiGroup(const KindRegistry& kinds, const std::string& group) {
  // The core group has no entry of this form, and the check for versions keeps GroupEntry() from
  // being called without any.
  if (group.empty() || kinds.Versions(group).empty()) return std::nullopt;
  json g = GroupEntry(kinds, group);
  g["kind"] = "APIGroup";
  g["apiVersion"] = "v1";
  return g;
}

std::optional<json> ApiResourceList(const KindRegistry& kinds, const std::string& group, const std::string& version) {
  json resources = json::array();
  for (const Kind& k : kinds.kinds()) {
    if (k.group != group || k.version != version) continue;
    json r = {{"name", k.plural},
              {"singularName", k.singular},
              {"namespaced", k.namespaced},
              {"kind", k.kind},
              {"verbs", {"create", "delete", "deletecollection", "get", "list", "patch", "update", "watch"}}};
    if (!k.short_names.empty()) r["shortNames"] = k.short_names;
    resources.push_back(std::move(r));
    // The status subresource is a row of its own with fewer verbs, as it is neither created nor
    // listed: "widgets" is followed by "widgets/status".
    if (k.status) {
      resources.push_back({{"name", k.plural + "/status"},
                           {"singularName", ""},
                           {"namespaced", k.namespaced},
                           {"kind", k.kind},
                           {"verbs", {"get", "patch", "update"}}});
    }
  }
  // Also reached when the group exists but not in this version.
  if (resources.empty()) return std::nullopt;
  return json{{"kind", "APIResourceList"},
              {"apiVersion", "v1"},
              {"groupVersion", group.empty() ? version : group + "/" + version},
              {"resources", resources}};
}

json VersionInfo() {
  return {{"major", "1"},
          {"minor", "32"},
          {"gitVersion", "v1.32.0-standin"},
          {"gitCommit", "0000000000000000000000000000000000000000"},
          {"gitTreeState", "clean"},
          {"buildDate", "2026-01-01T00:00:00Z"},
          {"goVersion", "go1.23"},
          {"compiler", "gc"},
          {"platform", "linux/amd64"}};
}

json OpenApiV3Index(const KindRegistry& kinds) {
  json paths = json::object();
  for (const Kind& k : kinds.kinds()) {
    // Kinds of one group version write the same key, so it is listed once: "apis/example.com/v1"
    // points to "/openapi/v3/apis/example.com/v1".
    std::string gv = k.group.empty() ? "api/" + k.version : "apis/" + k.group + "/" + k.version;
    paths[gv] = {{"serverRelativeURL", "/openapi/v3/" + gv}};
  }
  return {{"paths", paths}};
}

std::optional<json> OpenApiV3Document(const KindRegistry& kinds, const std::string& group, const std::string& version) {
  json paths = json::object();
  for (const Kind& k : kinds.kinds()) {
    if (k.group != group || k.version != version) continue;
    std::string base = group.empty() ? "/api/" + version : "/apis/" + group + "/" + version;
    // The braces are literal path template text, as in
    // "/apis/example.com/v1/namespaces/{namespace}/widgets/{name}"; a cluster-scoped kind has no
    // namespaces part.
    std::string path = base + (k.namespaced ? "/namespaces/{namespace}/" : "/") + k.plural + "/{name}";
    json op = {{"x-kubernetes-group-version-kind", {{"group", k.group}, {"version", k.version}, {"kind", k.kind}}},
               {"parameters", json::array({{{"name", "fieldValidation"}, {"in", "query"}, {"schema", {{"type", "string"}}}}})},
               {"responses", {{"200", {{"description", "OK"}}}}}};
    paths[path] = {{"patch", op}};
  }
  if (paths.empty()) return std::nullopt;
  return json{{"openapi", "3.0.0"},
              {"info", {{"title", "Kubernetes API stand-in"}, {"version", "v1.32.0"}}},
              {"paths", paths},
              {"components", {{"schemas", json::object()}}}};
}

}  // namespace orvane::standins::kubeapiserver
