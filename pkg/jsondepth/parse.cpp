#include "pkg/jsondepth/parse.h"

#include <string>

namespace orvane::jsondepth {

nlohmann::json Parse(std::string_view text, size_t max_depth) {
  if (!Within(text, max_depth)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

nlohmann::json ParseOrThrow(std::string_view text, size_t max_depth) {
  if (auto ok = Check(text, max_depth); !ok) {
    throw nlohmann::json::parse_error::create(101, 0, ok.error().text(), nullptr);
  }
  return nlohmann::json::parse(text);
}

}  // namespace orvane::jsondepth
