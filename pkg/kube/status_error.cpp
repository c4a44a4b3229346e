/*
 * Converts between Kubernetes Status objects, HTTP error responses and the Error type, and
 * classifies such errors. A response body or one of the New functions fills a StatusError, which
 * MakeStatusError attaches to an Error as its payload. The Is functions read that payload back and
 * judge mainly by reason, using the code when the reason says nothing. An Error without this
 * payload belongs to none of the classes.
 */
#include "pkg/kube/status_error.h"

#include "pkg/base/gofmt.h"
#include "pkg/jsondepth/parse.h"

namespace orvane::kube {

namespace {

std::string ReasonForCode(int code) {
  switch (code) {
    case 400: return std::string(reason::kBadRequest);
    case 401: return std::string(reason::kUnauthorized);
    case 403: return std::string(reason::kForbidden);
    case 404: return std::string(reason::kNotFound);
    case 405: return std::string(reason::kMethodNotAllowed);
    // 409 is shared by conflicts and existing names; the code alone is read as a conflict.
    case 409: return std::string(reason::kConflict);
    case 410: return std::string(reason::kGone);
    case 422: return std::string(reason::kInvalid);
    case 429: return std::string(reason::kTooManyRequests);
    case 500: return std::string(reason::kInternalError);
    case 503: return std::string(reason::kServiceUnavailable);
    case 504: return std::string(reason::kTimeout);
    default: return "Unknown";
  }
}

// Known reasons when the status names none: by code.
bool HasReason(const Error& e, std::string_view want, int code) {
  const StatusError* s = AsStatus(e);
  if (!s) return false;
  if (s->reason == want) return true;
  // The code counts only if the reason is empty or "Unknown". A 409 with reason AlreadyExists is
  // thus no conflict, and RetryOnConflict does not repeat it.
  return (s->reason.empty() || s->reason == "Unknown") && s->code == code;
}

// Yields an empty string for a non-object, an absent key or a value of another type, so odd server
// replies do not throw.
std::string Str(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

nlohmann::json StatusToJSON(const StatusError& s) {
  nlohmann::json j{{"kind", "Status"},   {"apiVersion", "v1"}, {"metadata", nlohmann::json::object()},
                   {"status", "Failure"}, {"message", s.message}, {"reason", s.reason},
                   {"code", s.code}};
  // details is left out entirely when its name, group and kind are all empty.
  if (!s.details.name.empty() || !s.details.group.empty() || !s.details.kind.empty()) {
    nlohmann::json d = nlohmann::json::object();
    if (!s.details.name.empty()) d["name"] = s.details.name;
    if (!s.details.group.empty()) d["group"] = s.details.group;
    if (!s.details.kind.empty()) d["kind"] = s.details.kind;
    j["details"] = std::move(d);
  }
  return j;
}

Error MakeStatusError(StatusError s) {
  // A status received from a server is kept as it came; JSON is generated only for errors built
  // locally.
  if (s.status.is_null()) s.status = StatusToJSON(s);
  // The text is copied first, because s itself is moved into the payload on the next line.
  std::string text = s.message;
  return Error::WithPayload(std::move(text), std::move(s));
}

StatusError StatusFromJSON(const nlohmann::json& j, int fallback_code) {
  StatusError s;
  s.status = j;
  s.message = Str(j, "message");
  s.reason = Str(j, "reason");
  auto c = j.is_object() ? j.find("code") : j.end();
  // A missing or non-integer code, such as the string "409", gives way to the fallback, which is
  // the HTTP status for responses.
  s.code = (j.is_object() && c != j.end() && c->is_number_integer()) ? c->get<int32_t>() : fallback_code;
  if (j.is_object()) {
    auto d = j.find("details");
    if (d != j.end() && d->is_object()) {
      s.details.group = Str(*d, "group");
      s.details.kind = Str(*d, "kind");
      s.details.name = Str(*d, "name");
    }
  }
  // Must follow the code, from which the reason is derived: a status with code 404 and no reason
  // becomes NotFound.
  if (s.reason.empty()) s.reason = ReasonForCode(s.code);
  return s;
}

Error ErrorFromResponse(int http_status, std::string_view body) {
  nlohmann::json j = jsondepth::Parse(body);
  // Other JSON, such as an object of a different kind, is treated like plain text below.
  if (j.is_object() && Str(j, "kind") == "Status") {
    StatusError s = StatusFromJSON(j, http_status);
    if (s.message.empty()) {
      s.message = gofmt::Sprintf("the server responded with the status code %d but did not return more information",
                                 http_status);
    }
    return MakeStatusError(std::move(s));
  }
  StatusError s;
  s.code = http_status;
  s.reason = ReasonForCode(http_status);
  // At most 256 bytes of the body enter the message, so a long error page does not flood it. A 502
  // with body "bad gateway" ends in "status code 502: bad gateway", with reason "Unknown".
  std::string snippet(body.substr(0, 256));
  s.message = snippet.empty()
                  ? gofmt::Sprintf("the server responded with the status code %d but did not return more information",
                                   http_status)
                  : gofmt::Sprintf("the server responded with the status code %d: %s", http_status, snippet);
  return MakeStatusError(std::move(s));
}

Error NewNotFound(const GroupResource& gr, const std::string& name) {
  StatusError s;
  s.code = 404;
  s.reason = std::string(reason::kNotFound);
  s.message = gofmt::Sprintf("%s %q not found", gr.String(), name);
  s.details = {gr.group, gr.resource, name};
  return MakeStatusError(std::move(s));
}

Error NewAlreadyExists(const GroupResource& gr, const std::string& name) {
  StatusError s;
  s.code = 409;
  // The reason is what separates this error from NewConflict, which has the same code.
  s.reason = std::string(reason::kAlreadyExists);
  s.message = gofmt::Sprintf("%s %q already exists", gr.String(), name);
  s.details = {gr.group, gr.resource, name};
  return MakeStatusError(std::move(s));
}

Error NewConflict(const GroupResource& gr, const std::string& name, const std::string& cause) {
  StatusError s;
  s.code = 409;
  s.reason = std::string(reason::kConflict);
  s.message = gofmt::Sprintf("Operation cannot be fulfilled on %s %q: %s", gr.String(), name, cause);
  s.details = {gr.group, gr.resource, name};
  return MakeStatusError(std::move(s));
}

// Null when the error carries no StatusError, so callers must test the result before using it.
const StatusError* AsStatus(const Error& e) { return e.As<StatusError>(); }

std::string ReasonOf(const Error& e) {
  const StatusError* s = AsStatus(e);
  return s ? s->reason : std::string();
}

bool IsNotFound(const Error& e) { return HasReason(e, reason::kNotFound, 404); }
bool IsConflict(const Error& e) { return HasReason(e, reason::kConflict, 409); }
bool IsAlreadyExists(const Error& e) { return HasReason(e, reason::kAlreadyExists, 409); }
bool IsInvalid(const Error& e) { return HasReason(e, reason::kInvalid, 422); }
bool IsGone(const Error& e) {
  const StatusError* s = AsStatus(e);
  // Unlike the other checks, code 410 is enough here whatever the reason, and the Expired reason
  // counts too.
  return s && (s->reason == reason::kGone || s->reason == reason::kExpired || s->code == 410);
}
bool IsBadRequest(const Error& e) { return HasReason(e, reason::kBadRequest, 400); }
bool IsMethodNotAllowed(const Error& e) { return HasReason(e, reason::kMethodNotAllowed, 405); }
bool IsTooManyRequests(const Error& e) { return HasReason(e, reason::kTooManyRequests, 429); }

}  // namespace orvane::kube
