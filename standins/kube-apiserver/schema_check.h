// Objects of a defined kind checked against the structural schema of their
// definition, as the real server checks them: members the schema does not
// name are pruned (unless it preserves unknown fields), nulls where the
// schema does not allow them are pruned, and wrong types and missing
// required members are field errors. Formats, patterns and bounds are not
// checked.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace orvane::standins::kubeapiserver {

struct FieldError {
  std::string field;    // "spec.replicas", "spec.items[0].name"
  std::string reason;   // "FieldValueTypeInvalid", "FieldValueRequired", "FieldValueNotSupported"
  std::string message;  // "Invalid value: \"string\": spec.replicas in body must be of type integer: \"string\""
};

// Checks `object` below the schema's root (`apiVersion`, `kind` and
// `metadata` are the server's and left alone) and prunes it in place.
std::vector<FieldError> CheckAndPrune(const nlohmann::json& schema, nlohmann::json& object);

}  // namespace orvane::standins::kubeapiserver
