/*
 * Sorts routes into three groups by how much of their template is literal, and looks a path up in
 * them. Each route lands in one group, so a position is never listed twice.
 */
#include "pkg/gateway/route_index.h"

#include <algorithm>

namespace orvane::gateway {

namespace {

// The text of s before its n-th "/", or nothing when s has fewer.
std::optional<std::string_view> BeforeSlash(std::string_view s, size_t n) {
  // npos stands for no slash found yet. With n = 5, "/apis/g/v1/users/7" gives "/apis/g/v1/users".
  size_t at = std::string_view::npos;
  for (size_t i = 0; i < n; ++i) {
    at = s.find('/', at == std::string_view::npos ? 0 : at + 1);
    if (at == std::string_view::npos) return std::nullopt;
  }
  return s.substr(0, at);
}

}  // namespace

RouteIndex::RouteIndex(const std::vector<const PathTemplate*>& templates)
    : count_(static_cast<uint32_t>(templates.size())) {
  for (uint32_t i = 0; i < count_; ++i) {
    const PathTemplate& t = *templates[i];
    // A template with a verb is not all literal: "/apis/g/v1/roles:check" has a prefix with 4
    // slashes and goes to others_.
    if (t.all_literal()) {
      exact_[t.literal_prefix()].push_back(i);
    } else if (auto key = BeforeSlash(t.literal_prefix(), kKeySlashes)) {
      keyed_[std::string(*key)].push_back(i);
    } else {
      others_.push_back(i);
    }
  }
}

void RouteIndex::Candidates(std::string_view path, std::vector<uint32_t>& out) const {
  out.clear();
  if (path.find('%') != std::string_view::npos) {
    for (uint32_t i = 0; i < count_; ++i) out.push_back(i);
    return;
  }
  out.insert(out.end(), others_.begin(), others_.end());
  if (auto it = exact_.find(path); it != exact_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  if (auto key = BeforeSlash(path, kKeySlashes)) {
    if (auto it = keyed_.find(*key); it != keyed_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  }
  // The groups were appended one after another; sorting restores the order in which routes are
  // tried.
  std::sort(out.begin(), out.end());
}

}  // namespace orvane::gateway
