/*
 * Builds failure replies as ApiError values: each helper sets the HTTP code, the reason and the
 * message, and ToStatus turns the value into the JSON a client receives. Helpers about one object
 * attach ObjectDetails.
 */
#include "standins/kube-apiserver/api_error.h"

#include "pkg/base/gofmt.h"

namespace orvane::standins::kubeapiserver {

using nlohmann::json;

json ApiError::ToStatus() const {
  json s = {{"kind", "Status"},   {"apiVersion", "v1"}, {"metadata", json::object()},
            {"status", "Failure"}, {"message", message}, {"reason", reason}};
  // Null leaves the key out, while an empty object is still written: BadRequest yields no details,
  // ResourceNotFound yields an empty details object.
  if (!details.is_null()) s["details"] = details;
  s["code"] = code;
  return s;
}

json ObjectDetails(const Kind& kind, const std::string& name) {
  json d = json::object();
  // Empty parts are left out, so an object without a group gets just name and kind. The kind key
  // carries the plural resource name, not the type name.
  if (!name.empty()) d["name"] = name;
  if (!kind.group.empty()) d["group"] = kind.group;
  d["kind"] = kind.plural;
  return d;
}

ApiError NotFound(const Kind& kind, const std::string& name) {
  return {404, "NotFound", gofmt::Sprintf("%s %q not found", kind.QualifiedResource(), name),
          ObjectDetails(kind, name)};
}

ApiError AlreadyExists(const Kind& kind, const std::string& name) {
  return {409, "AlreadyExists", gofmt::Sprintf("%s %q already exists", kind.QualifiedResource(), name),
          ObjectDetails(kind, name)};
}

ApiError Conflict(const Kind& kind, const std::string& name, const std::string& why) {
  return {409, "Conflict",
          gofmt::Sprintf("Operation cannot be fulfilled on %s %q: %s", kind.QualifiedResource(), name, why),
          ObjectDetails(kind, name)};
}

ApiError Invalid(const Kind& kind, const std::string& name, const std::string& field, const std::string& why) {
  json details = ObjectDetails(kind, name);
  // The extra level of braces makes an array that holds one object with three members.
  details["causes"] = json::array({{{"reason", "FieldValueInvalid"}, {"message", why}, {"field", field}}});
  return {422, "Invalid",
          gofmt::Sprintf("%s %q is invalid: %s: %s", kind.kind, name, field, why), std::move(details)};
}

ApiError BadRequest(const std::string& message) { return {400, "BadRequest", message, nullptr}; }

ApiError MalformedPatch(const std::string& why) {
  json causes = json::array({{{"reason", "FieldValueInvalid"}, {"message", why}}});
  // Unlike in Invalid, the cause has no field and the details name no object, as the caller passes
  // nothing but the reason.
  return {400, "BadRequest", why, {{"causes", std::move(causes)}}};
}

ApiError PatchNotApplied(const std::string& why) {
  // The real server names no object here and puts the reason in the cause.
  json causes = json::array({{{"reason", "UnexpectedServerResponse"}, {"message", why}}});
  return {422, "Invalid", "the server rejected our request due to an error in our request",
          {{"causes", std::move(causes)}}};
}

ApiError MethodNotAllowed() {
  return {405, "MethodNotAllowed", "the server does not allow this method on the requested resource", nullptr};
}

ApiError Unauthorized() { return {401, "Unauthorized", "Unauthorized", nullptr}; }

ApiError Gone(const std::string& message) { return {410, "Expired", message, nullptr}; }

ApiError NotImplemented(const std::string& message) { return {501, "NotImplemented", message, nullptr}; }

ApiError UnsupportedMediaType(const std::string& content_type) {
  return {415, "UnsupportedMediaType", gofmt::Sprintf("the body of the request was in an unknown format - accepted media types include: application/json-patch+json, application/merge-patch+json, application/strategic-merge-patch+json (got %q)", content_type),
          nullptr};
}

ApiError ResourceNotFound() {
  return {404, "NotFound", "the server could not find the requested resource", json::object()};
}

}  // namespace orvane::standins::kubeapiserver
