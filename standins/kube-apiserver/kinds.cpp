/*
 * Turns a YAML or JSON list of resource kinds into a registry and answers lookups on it. Parsing
 * validates each entry, fills in defaults and stops at the first error, so a registry is returned
 * only when the whole text is good. Group, version and plural together identify an entry, both
 * when duplicates are refused and when one is found or replaced. Version names are ranked
 * separately, and that ranking decides the order in which a group's versions are listed.
 */
#include "standins/kube-apiserver/kinds.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>

#include "pkg/base/gofmt.h"

namespace orvane::standins::kubeapiserver {

std::string Kind::ApiVersion() const { return group.empty() ? version : group + "/" + version; }
// For the core group the key starts with a slash, as in "/v1/namespaces".
std::string Kind::ResourceKey() const { return group + "/" + version + "/" + plural; }
std::string Kind::QualifiedResource() const { return group.empty() ? plural : plural + "." + group; }

namespace {

std::string Lower(std::string s) {
  // tolower is undefined for negative values other than EOF, so the character goes through
  // unsigned char first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An absent or empty field means false. The value is read as text so that a quoted "yes" from JSON
// and a bare YAML yes are treated alike. A node that is not a scalar makes as() throw, which Parse
// turns into an error.
Result<bool> ParseFlag(const YAML::Node& node, std::string_view field) {
  if (!node) return false;
  std::string v = Lower(node.as<std::string>());
  if (v == "yes" || v == "true" || v == "y" || v == "on") return true;
  if (v == "no" || v == "false" || v == "n" || v == "off" || v.empty()) return false;
  return Fail(gofmt::Sprintf("field %s: want yes or no, got %q", field, v));
}

// Version name parts for ordering: major number, stage (3 GA, 2 beta, 1 alpha), minor.
std::optional<std::tuple<int, int, int>> VersionParts(std::string_view v) {
  static const std::regex re("^v([0-9]+)(?:(alpha|beta)([0-9]+))?$");
  std::match_results<std::string_view::const_iterator> m;
  // The whole name must match, so "v1beta" without a trailing number has no parts and is ranked
  // with the other free-form names. "v1beta2" gives {1, 2, 2} and "v1" gives {1, 3, 0}.
  if (!std::regex_match(v.begin(), v.end(), m, re)) return std::nullopt;
  int major = std::stoi(m[1].str());
  if (!m[2].matched) return std::tuple{major, 3, 0};
  return std::tuple{major, m[2].str() == "beta" ? 2 : 1, std::stoi(m[3].str())};
}

}  // namespace

// Compares stage before major number, so v1 ranks above v2beta1. Within a stage the major number
// decides first: v2beta1 {2, 2, 1} beats v1beta2 {1, 2, 2}. Equal names rank above each other in
// neither direction, which sorting requires of its comparison.
bool VersionRanksAbove(std::string_view a, std::string_view b) {
  auto pa = VersionParts(a), pb = VersionParts(b);
  if (pa && pb) {
    auto [ma, sa, na] = *pa;
    auto [mb, sb, nb] = *pb;
    if (sa != sb) return sa > sb;
    if (ma != mb) return ma > mb;
    return na > nb;
  }
  // A name with parts beats one without; when neither has any, plain string order decides.
  if (pa || pb) return pa.has_value();
  return a < b;
}

// Builds the kinds in a local list and hands it over only at the end, so an error leaves no partly
// filled registry behind.
Result<KindRegistry> KindRegistry::Parse(std::string_view text) {
  std::vector<Kind> kinds;
  try {
    YAML::Node root = YAML::Load(std::string(text));
    // A bare list at the top level is accepted as well as a map with a "kinds" key.
    YAML::Node list = root.IsMap() ? root["kinds"] : root;
    if (!list || !list.IsSequence()) return Fail("kinds configuration: want a list under \"kinds\"");
    std::set<std::string> seen;
    for (const YAML::Node& n : list) {
      if (!n.IsMap()) return Fail("kinds configuration: every entry must be a map");
      Kind k;
      k.group = n["group"] ? n["group"].as<std::string>() : "";
      // "core" is stored as the empty group, so both spellings give the same resource key and
      // count as duplicates of each other.
      if (k.group == "core") k.group.clear();
      k.version = n["version"] ? n["version"].as<std::string>() : "";
      k.kind = n["kind"] ? n["kind"].as<std::string>() : "";
      k.plural = n["plural"] ? n["plural"].as<std::string>() : "";
      if (k.version.empty() || k.kind.empty() || k.plural.empty()) {
        return Fail(gofmt::Sprintf("kinds configuration: entry %q needs version, kind and plural", k.kind));
      }
      k.singular = n["singular"] ? n["singular"].as<std::string>() : Lower(k.kind);
      // A missing scope means namespaced. The comparison ignores case, and the error text
      // therefore shows the value in lower case.
      std::string scope = n["scope"] ? Lower(n["scope"].as<std::string>()) : "namespaced";
      if (scope == "namespaced") {
        k.namespaced = true;
      } else if (scope == "cluster") {
        k.namespaced = false;
      } else {
        return Fail(gofmt::Sprintf("kinds configuration: kind %s: scope must be Namespaced or Cluster, got %q",
                                   k.kind, scope));
      }
      auto status = ParseFlag(n["status"], "status");
      if (!status) return Fail(gofmt::Sprintf("kinds configuration: kind %s: %s", k.kind, status.error().text()));
      k.status = *status;
      if (YAML::Node sn = n["shortNames"]; sn && sn.IsSequence()) {
        for (const auto& s : sn) k.short_names.push_back(s.as<std::string>());
      }
      // The kind name is not part of the key, so two different kinds sharing group, version and
      // plural are refused.
      if (!seen.insert(k.ResourceKey()).second) {
        return Fail(gofmt::Sprintf("kinds configuration: %s listed twice", k.ResourceKey()));
      }
      kinds.push_back(std::move(k));
    }
  } catch (const YAML::Exception& e) {
    // Catches both malformed text and fields whose value does not convert to a string.
    return Fail(gofmt::Sprintf("kinds configuration: %s", e.what()));
  }
  return KindRegistry(std::move(kinds));
}

// Puts the path in front of a parse error, which by itself does not say where the text came from.
Result<KindRegistry> KindRegistry::LoadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Fail(gofmt::Sprintf("open kinds file %s: cannot read", path));
  std::stringstream ss;
  ss << in.rdbuf();
  auto r = Parse(ss.str());
  if (!r) return Fail(gofmt::Sprintf("%s: %s", path, r.error().text()));
  return r;
}

// The pointer refers into the registry's own vector. Put can overwrite the entry or make the
// vector reallocate, so do not hold the pointer across a Put. Null means no such resource.
const Kind* KindRegistry::Find(std::string_view group, std::string_view version, std::string_view plural) const {
  for (const Kind& k : kinds_) {
    if (k.group == group && k.version == version && k.plural == plural) return &k;
  }
  return nullptr;
}

// A replaced kind keeps its position, so the first-appearance order that Groups reports does not
// change.
void KindRegistry::Put(Kind kind) {
  for (Kind& k : kinds_) {
    if (k.group == kind.group && k.version == kind.version && k.plural == kind.plural) {
      k = std::move(kind);
      return;
    }
  }
  kinds_.push_back(std::move(kind));
}

std::vector<std::string> KindRegistry::Groups() const {
  std::vector<std::string> out;
  for (const Kind& k : kinds_) {
    if (!k.group.empty() && std::find(out.begin(), out.end(), k.group) == out.end()) out.push_back(k.group);
  }
  return out;
}

// Unlike Groups this also works for the core group, given as an empty string. An unknown group
// gives an empty list.
std::vector<std::string> KindRegistry::Versions(std::string_view group) const {
  std::vector<std::string> out;
  for (const Kind& k : kinds_) {
    if (k.group == group && std::find(out.begin(), out.end(), k.version) == out.end()) out.push_back(k.version);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return VersionRanksAbove(a, b); });
  return out;
}

}  // namespace orvane::standins::kubeapiserver
