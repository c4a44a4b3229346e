// How a stored object is derived from what a client sends: the metadata the
// server owns on create, and what an update or a status update may change.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "standins/kube-apiserver/api_error.h"
#include "standins/kube-apiserver/kinds.h"

namespace orvane::standins::kubeapiserver {

// A resourceVersion text as a number; nullopt when it is not a plain decimal.
std::optional<uint64_t> ParseVersion(const std::string& text);

// Checks apiVersion, kind and namespace of a request body against the
// resource and the request path; fills in whichever are missing.
std::optional<ApiError> CheckBody(const Kind& kind, const std::string& ns, nlohmann::json& body);

// The object to create from `body` (already checked): name validated (the
// name from generateName is left to the store), server-owned metadata set
// except resourceVersion, status dropped when the kind has the subresource.
std::optional<ApiError> PrepareCreate(const Kind& kind, nlohmann::json& body);

// The object an update of `old` with `body` produces (resourceVersion left as
// in `old`). `status` selects the status subresource rules.
std::expected<nlohmann::json, ApiError> PrepareUpdate(const Kind& kind, const nlohmann::json& old,
                                                      nlohmann::json body, bool status);

}  // namespace orvane::standins::kubeapiserver
