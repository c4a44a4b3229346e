// Kubernetes API errors: the Status object a server returns with a failure,
// carried as the typed payload of an orvane::Error so that callers test the
// reason (IsNotFound, IsConflict, ...) whatever wrapped it on the way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/base/result.h"
#include "pkg/kube/object.h"

namespace orvane::kube {

namespace reason {
inline constexpr std::string_view kNotFound = "NotFound";
inline constexpr std::string_view kAlreadyExists = "AlreadyExists";
inline constexpr std::string_view kConflict = "Conflict";
inline constexpr std::string_view kInvalid = "Invalid";
inline constexpr std::string_view kBadRequest = "BadRequest";
inline constexpr std::string_view kMethodNotAllowed = "MethodNotAllowed";
inline constexpr std::string_view kGone = "Gone";
inline constexpr std::string_view kExpired = "Expired";
inline constexpr std::string_view kUnauthorized = "Unauthorized";
inline constexpr std::string_view kForbidden = "Forbidden";
inline constexpr std::string_view kTooManyRequests = "TooManyRequests";
inline constexpr std::string_view kInternalError = "InternalError";
inline constexpr std::string_view kServiceUnavailable = "ServiceUnavailable";
inline constexpr std::string_view kTimeout = "Timeout";
}  // namespace reason

struct StatusDetails {
  std::string group;
  std::string kind;
  std::string name;
};

// The payload: what the server's Status said.
struct StatusError {
  int32_t code = 0;
  std::string reason;
  std::string message;
  StatusDetails details;
  nlohmann::json status;  // the Status object as received or built
};

// An error whose text is the status message and whose payload is `s`.
Error MakeStatusError(StatusError s);

// The error a client returns for a failed response: the body's Status when it
// is one, else a status built from the HTTP code.
Error ErrorFromResponse(int http_status, std::string_view body);

// A Status object decoded from JSON (an ERROR watch event carries one).
StatusError StatusFromJSON(const nlohmann::json& status, int fallback_code);
nlohmann::json StatusToJSON(const StatusError& s);

// The not-found error of a cache or server: "%s %q not found" of the group
// resource and the name, reason NotFound, code 404.
Error NewNotFound(const GroupResource& gr, const std::string& name);
Error NewAlreadyExists(const GroupResource& gr, const std::string& name);
Error NewConflict(const GroupResource& gr, const std::string& name, const std::string& cause);

// The status payload along the error's chain, or null.
const StatusError* AsStatus(const Error& e);
// The reason of the status along the chain ("" when none).
std::string ReasonOf(const Error& e);

bool IsNotFound(const Error& e);
bool IsConflict(const Error& e);
bool IsAlreadyExists(const Error& e);
bool IsInvalid(const Error& e);
bool IsGone(const Error& e);  // 410: the resource version is too old
bool IsBadRequest(const Error& e);
bool IsMethodNotAllowed(const Error& e);
bool IsTooManyRequests(const Error& e);

}  // namespace orvane::kube
