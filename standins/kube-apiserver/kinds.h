// The kinds the stand-in serves: group, version, kind, plural, scope and
// whether the status subresource exists. Loaded from a small YAML or JSON file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"

namespace orvane::standins::kubeapiserver {

struct Kind {
  std::string group;  // empty for the core group
  std::string version;
  std::string kind;
  std::string plural;
  std::string singular;  // lower-case kind when not given
  bool namespaced = false;
  bool status = false;  // has the status subresource
  std::vector<std::string> short_names;

  // "v1" for the core group, "group/version" otherwise.
  std::string ApiVersion() const;
  // Key of the resource: "group/version/plural".
  std::string ResourceKey() const;
  // The resource as error texts name it: "plural" (core) or "plural.group".
  std::string QualifiedResource() const;
  // The core Namespace kind, whose objects hold the namespaced ones.
  bool IsNamespace() const { return group.empty() && kind == "Namespace"; }
};

class KindRegistry {
 public:
  KindRegistry() = default;
  explicit KindRegistry(std::vector<Kind> kinds) : kinds_(std::move(kinds)) {}

  // Parses the configuration text (YAML or JSON):
  //   kinds:
  //   - {group: orvane.io, version: v1alpha1, kind: Workspace, plural: workspaces,
  //      scope: Cluster, status: yes}
  static Result<KindRegistry> Parse(std::string_view text);
  static Result<KindRegistry> LoadFile(const std::string& path);

  const std::vector<Kind>& kinds() const { return kinds_; }
  // Adds a kind, or replaces the one of the same group, version and plural.
  void Put(Kind kind);
  const Kind* Find(std::string_view group, std::string_view version, std::string_view plural) const;
  // Groups in first-appearance order (core group excluded).
  std::vector<std::string> Groups() const;
  // Versions of a group, preferred version first.
  std::vector<std::string> Versions(std::string_view group) const;

 private:
  std::vector<Kind> kinds_;
};

// Orders Kubernetes version names by priority: v2 > v1 > v1beta2 > v1beta1 >
// v1alpha1 > anything else (alphabetical). True when a ranks above b.
bool VersionRanksAbove(std::string_view a, std::string_view b);

}  // namespace orvane::standins::kubeapiserver
