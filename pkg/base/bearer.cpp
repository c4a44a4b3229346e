#include "pkg/base/bearer.h"

#include "pkg/base/whitespace_fields.h"

namespace orvane {

std::optional<std::string_view> BearerTokenOf(std::string_view value) {
  const auto fields = WhitespaceFields(value);
  if (fields.size() != 2 || fields[0] != "Bearer") return std::nullopt;
  return fields[1];
}

std::optional<std::string> CanonicalBearer(std::string_view value) {
  auto token = BearerTokenOf(value);
  if (!token) return std::nullopt;
  return "Bearer " + std::string(*token);
}

}  // namespace orvane
