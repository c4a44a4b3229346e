#include "pkg/base/metadata.h"

#include <cctype>

namespace orvane {

std::string Metadata::NormalizeKey(std::string_view key) {
  std::string k(key);
  for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return k;
}

const std::vector<std::string>& Metadata::Get(std::string_view key) const {
  static const std::vector<std::string> kEmpty;
  auto it = map_.find(NormalizeKey(key));
  return it == map_.end() ? kEmpty : it->second;
}

std::string Metadata::First(std::string_view key) const {
  const auto& v = Get(key);
  return v.empty() ? std::string() : v.front();
}

}  // namespace orvane
