/*
 * Maps a request's content type to a patch type and applies a patch text of that type to a JSON
 * value in place. The text is parsed first, then checked for the shape its type demands, and only
 * then applied. Failures up to that point are marked malformed; a JSON patch whose operations
 * cannot be carried out on this target is not.
 */
#include "standins/kube-apiserver/patch.h"

#include <cctype>

#include "pkg/base/gofmt.h"
#include "standins/kube-apiserver/json_patch.h"

namespace orvane::standins::kubeapiserver {

using nlohmann::json;

PatchType PatchTypeOf(std::string_view content_type) {
  std::string ct;
  // Without a ';' find gives npos and substr keeps the whole text. "Application/Merge-Patch+JSON;
  // charset=utf-8" is thus compared as "application/merge-patch+json".
  for (char c : content_type.substr(0, content_type.find(';'))) {
    if (!std::isspace(static_cast<unsigned char>(c))) ct.push_back(static_cast<char>(std::tolower(c)));
  }
  if (ct == "application/json-patch+json") return PatchType::kJsonPatch;
  if (ct == "application/merge-patch+json") return PatchType::kMergePatch;
  if (ct == "application/strategic-merge-patch+json") return PatchType::kStrategicMergePatch;
  if (ct == "application/apply-patch+yaml" || ct == "application/apply-patch+cbor") return PatchType::kApplyPatch;
  return PatchType::kUnknown;
}

namespace {

// Checks the shape of a JSON patch document before applying it, so that a
// malformed document is told apart from one that does not apply.
std::optional<PatchFailure> CheckJsonPatch(const json& doc) {
  if (!doc.is_array()) return PatchFailure{true, "json patch document must be an array of operations"};
  for (const json& op : doc) {
    if (!op.is_object() || !op.contains("op") || !op["op"].is_string()) {
      return PatchFailure{true, "json patch operation must be an object with a string \"op\""};
    }
    std::string name = op["op"];
    if (name != "add" && name != "remove" && name != "replace" && name != "move" && name != "copy" &&
        name != "test") {
      return PatchFailure{true, gofmt::Sprintf("unexpected json patch operation %q", name)};
    }
    if (!op.contains("path") || !op["path"].is_string()) {
      return PatchFailure{true, gofmt::Sprintf("json patch operation %q is missing a string \"path\"", name)};
    }
    // Only the member's presence counts, so an explicit null is accepted as a value.
    if ((name == "add" || name == "replace" || name == "test") && !op.contains("value")) {
      return PatchFailure{true, gofmt::Sprintf("json patch operation %q is missing \"value\"", name)};
    }
    if ((name == "move" || name == "copy") && (!op.contains("from") || !op["from"].is_string())) {
      return PatchFailure{true, gofmt::Sprintf("json patch operation %q is missing a string \"from\"", name)};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<PatchFailure> ApplyPatch(PatchType type, std::string_view patch_text, json& target) {
  json doc = json::parse(patch_text, nullptr, false);
  if (doc.is_discarded()) return PatchFailure{true, "the patch is not valid JSON"};
  switch (type) {
    case PatchType::kJsonPatch: {
      if (auto bad = CheckJsonPatch(doc)) return bad;
      // Applied to a copy, so a failing operation leaves the target whole.
      json result = target;
      if (auto failed = ApplyJsonPatchOperations(doc, result)) return PatchFailure{false, *failed};
      target = std::move(result);
      return std::nullopt;
    }
    case PatchType::kMergePatch:
    case PatchType::kStrategicMergePatch:
      // Under RFC 7386 a patch that is not an object replaces the whole target, so [1] would turn
      // the stored object into an array.
      if (!doc.is_object()) return PatchFailure{true, "a merge patch must be a JSON object"};
      target.merge_patch(doc);
      return std::nullopt;
    default:
      // kApplyPatch and kUnknown end here, but only when their text parsed as JSON; a body that is
      // YAML and not JSON has already failed above.
      return PatchFailure{true, "unsupported patch type"};
  }
}

}  // namespace orvane::standins::kubeapiserver
