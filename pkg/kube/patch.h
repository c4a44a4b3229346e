// Patch documents: JSON patch (RFC 6902) operations and JSON merge patches
// (RFC 7386), with the media types a PATCH request names them by.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/result.h"

namespace orvane::kube {

inline constexpr std::string_view kJSONPatchType = "application/json-patch+json";
inline constexpr std::string_view kMergePatchType = "application/merge-patch+json";
inline constexpr std::string_view kStrategicMergePatchType = "application/strategic-merge-patch+json";

// One JSON-patch operation. `value` is written only when it holds a value
// (an empty text or 0 is a value and is written).
struct PatchOperation {
  std::string op;  // add, remove, replace, move, copy, test
  std::string path;
  std::optional<nlohmann::json> value;
  std::string from;  // move and copy
};

nlohmann::json ToJSON(const PatchOperation& op);
nlohmann::json ToJSON(const std::vector<PatchOperation>& ops);

// Builds a JSON patch in order.
class JSONPatch {
 public:
  JSONPatch& Add(std::string path, nlohmann::json value);
  JSONPatch& Replace(std::string path, nlohmann::json value);
  JSONPatch& Remove(std::string path);
  JSONPatch& Test(std::string path, nlohmann::json value);
  JSONPatch& Move(std::string from, std::string path);
  JSONPatch& Copy(std::string from, std::string path);
  const std::vector<PatchOperation>& operations() const { return ops_; }
  bool empty() const { return ops_.empty(); }
  std::string Dump() const;

 private:
  std::vector<PatchOperation> ops_;
};

// Escapes one JSON-pointer token ("~" -> "~0", "/" -> "~1").
std::string EscapePointerToken(std::string_view token);

// The merge patch that turns `original` into `modified`: changed members with
// their new value, removed members as null, unchanged members left out.
nlohmann::json CreateMergePatch(const nlohmann::json& original, const nlohmann::json& modified);

// Applies a merge patch (RFC 7386).
nlohmann::json ApplyMergePatch(const nlohmann::json& target, const nlohmann::json& patch);

// Applies a JSON patch; a failing operation (missing path for replace or
// remove, failed test, bad pointer) is an error and nothing is applied.
Result<nlohmann::json> ApplyJSONPatch(const nlohmann::json& target, const nlohmann::json& patch);

}  // namespace orvane::kube
