/*
 * Keys with an upper-case ASCII letter are copied and lowered before the map is searched; others
 * are searched as views, without a copy. Find serves reads and Erase while Slot serves writes, so
 * both must fold keys alike or stored values become unreachable.
 */
#include "pkg/base/metadata.h"

#include <algorithm>

namespace orvane {
namespace {

// ASCII only, as the "C" locale does, without a library call per byte.
bool HasUpper(std::string_view key) {
  return std::any_of(key.begin(), key.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

std::string Metadata::NormalizeKey(std::string_view key) {
  std::string k(key);
  for (auto& c : k) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return k;
}

Metadata::Map::const_iterator Metadata::Find(std::string_view key) const {
  return HasUpper(key) ? map_.find(NormalizeKey(key)) : map_.find(key);
}

std::vector<std::string>& Metadata::Slot(std::string_view key) {
  if (HasUpper(key)) return map_[NormalizeKey(key)];
  // The bound is both the match, if equal, and the insertion hint: with "ke" and "key" held, "kex"
  // lands on "key" and goes in before it.
  auto it = map_.lower_bound(key);
  if (it == map_.end() || it->first != key) it = map_.emplace_hint(it, std::string(key), std::vector<std::string>());
  return it->second;
}

void Metadata::Erase(std::string_view key) {
  auto it = Find(key);
  if (it != map_.end()) map_.erase(it);
}

const std::vector<std::string>& Metadata::Get(std::string_view key) const {
  static const std::vector<std::string> kEmpty;
  auto it = Find(key);
  return it == map_.end() ? kEmpty : it->second;
}

std::string Metadata::First(std::string_view key) const {
  const auto& v = Get(key);
  return v.empty() ? std::string() : v.front();
}

}  // namespace orvane
