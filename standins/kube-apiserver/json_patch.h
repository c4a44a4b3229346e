// RFC 6902 JSON patch operations, applied by the stand-in itself so that a
// patch that does not apply is refused with a sentence naming the operation
// and the path (what the real server reports), never a JSON library's
// exception text.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace orvane::standins::kubeapiserver {

// Applies the operations of `ops` (an array already checked for shape: each
// has a string "op" of the six, a string "path", and "value" or "from" where
// the operation needs one) to `doc` in order. On failure the reason is
// returned and `doc` may be half patched: callers patch a copy.
std::optional<std::string> ApplyJsonPatchOperations(const nlohmann::json& ops, nlohmann::json& doc);

}  // namespace orvane::standins::kubeapiserver
