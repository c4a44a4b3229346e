// One operation of a JSON patch (RFC 6902) as change triggers send it.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace orvane::utils {

struct PatchOperation {
  std::string op;         // "op"
  std::string path;       // "path"
  nlohmann::json value;   // "value", left out when null
};

inline void to_json(nlohmann::json& j, const PatchOperation& p) {
  j = nlohmann::json{{"op", p.op}, {"path", p.path}};
  if (!p.value.is_null()) j["value"] = p.value;
}

}  // namespace orvane::utils
