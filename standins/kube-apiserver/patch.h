// Patch documents applied to a stored object: JSON patch (RFC 6902) and JSON
// merge patch (RFC 7386; strategic merge patches are applied as merge patches).
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace orvane::standins::kubeapiserver {

enum class PatchType { kJsonPatch, kMergePatch, kStrategicMergePatch, kApplyPatch, kUnknown };

PatchType PatchTypeOf(std::string_view content_type);

struct PatchFailure {
  bool malformed = false;  // the document itself is bad (400), else it did not apply (422)
  std::string message;
};

// Applies `patch_text` of the given type to `target`. On failure `target` is
// left unchanged and the failure is returned.
std::optional<PatchFailure> ApplyPatch(PatchType type, std::string_view patch_text, nlohmann::json& target);

}  // namespace orvane::standins::kubeapiserver
