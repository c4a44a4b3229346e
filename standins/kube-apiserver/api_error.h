// Failures as the Kubernetes API reports them: an HTTP code, a reason and a
// message, sent as a meta/v1 Status object.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "standins/kube-apiserver/kinds.h"

namespace orvane::standins::kubeapiserver {

struct ApiError {
  int code = 500;
  std::string reason;   // "NotFound", "Conflict", ...
  std::string message;
  nlohmann::json details;  // null or {name, group, kind, causes}

  nlohmann::json ToStatus() const;
};

// Details naming an object of a resource, as the real server fills them.
nlohmann::json ObjectDetails(const Kind& kind, const std::string& name);

ApiError NotFound(const Kind& kind, const std::string& name);
ApiError AlreadyExists(const Kind& kind, const std::string& name);
ApiError Conflict(const Kind& kind, const std::string& name, const std::string& why);
ApiError Invalid(const Kind& kind, const std::string& name, const std::string& field, const std::string& why);
ApiError BadRequest(const std::string& message);
// A patch document that cannot be read (400) and one that does not apply to
// the object (422, with the real server's wording); `why` is the cause.
ApiError MalformedPatch(const std::string& why);
ApiError PatchNotApplied(const std::string& why);
ApiError MethodNotAllowed();
ApiError Unauthorized();
ApiError Gone(const std::string& message);
ApiError NotImplemented(const std::string& message);
ApiError UnsupportedMediaType(const std::string& content_type);
ApiError ResourceNotFound();  // a path that names no served resource

}  // namespace orvane::standins::kubeapiserver
