// The webhook handler's conversions between the schema's enumerations and
// the domain's texts, and the rendering of stored rows as API messages.
#include <string>

#include "internal/apiserver/handler/webhook_handler.h"

namespace orvane::apiserver::handler::webhook_internal {
namespace {

using domain::WebhookAction;
using domain::WebhookMethod;

// The domain text of each declared action and method, by schema number.
constexpr std::string_view kActions[] = {domain::WebhookActionCreate, domain::WebhookActionUpdate,
                                         domain::WebhookActionDelete, domain::WebhookActionLogin,
                                         domain::WebhookActionLogout};
// A position in this table is the schema number, and it is read in both directions. Reordering
// entries still compiles but silently changes what requests store and how stored rows are shown; a
// new method belongs at the position of its schema number.
constexpr std::string_view kMethods[] = {domain::WebhookMethodGet, domain::WebhookMethodPost,
                                         domain::WebhookMethodPut, domain::WebhookMethodDelete,
                                         domain::WebhookMethodPatch};

// The number's domain text, or nothing when it is outside the table.
template <size_t N>
const std::string_view* At(const std::string_view (&table)[N], int value) {
  // With five entries, 4 yields the last text, while 5 and -1 yield nullptr. The pointer leads
  // into a table of static lifetime, so it stays valid after the call.
  return value >= 0 && static_cast<size_t>(value) < N ? &table[value] : nullptr;
}

// The schema number of a stored text, or -1.
template <size_t N>
int IndexOf(const std::string_view (&table)[N], const std::string& text) {
  // The comparison is exact, case included: "PATCH" gives 4, "patch" gives -1.
  for (size_t i = 0; i < N; ++i) {
    if (table[i] == text) return static_cast<int>(i);
  }
  return -1;
}

// Shared by both directions: the value is a number in decimal when a request is refused, and the
// stored text when a row is.
Error Refused(std::string_view what, const std::string& value) {
  return Error("unknown " + std::string(what) + ": " + value);
}

}  // namespace

// A request that leaves the field out passes as user, since an unset enumeration field reads as 0;
// the number 1 is refused.
Result<domain::WebhookResourceType> resourceTypeToDomain(whpb::ResourceType value) {
  if (value == whpb::resource_type_user) return std::string(domain::WebhookResourceTypeUser);
  return Fail(Refused("webhookResourceType", std::to_string(static_cast<int>(value))));
}

// An unset action reads as 0 and becomes the table's first text, the one for create.
Result<WebhookAction> actionToDomain(whpb::Action value) {
  if (const auto* text = At(kActions, static_cast<int>(value))) return std::string(*text);
  return Fail(Refused("webhookAction", std::to_string(static_cast<int>(value))));
}

// An unset method likewise becomes the first entry, the one for GET.
Result<WebhookMethod> methodToDomain(whpb::Method value) {
  if (const auto* text = At(kMethods, static_cast<int>(value))) return std::string(*text);
  return Fail(Refused("webhookMethod", std::to_string(static_cast<int>(value))));
}

domain::WebhookStatus statusToDomain(whpb::Status value) {
  switch (value) {
    case whpb::successful: return domain::WebhookStatusSucceeded;
    case whpb::failed: return domain::WebhookStatusFailed;
    // Needed because the field can hold numbers that have no case label, such as 5.
    default: return domain::WebhookStatusAll;
  }
}

Result<whpb::ResourceType> resourceTypeToEnum(const domain::WebhookResourceType& value) {
  if (value == domain::WebhookResourceTypeUser) return whpb::resource_type_user;
  return Fail(Refused("webhookResourceType", value));
}

Result<whpb::Action> actionToEnum(const WebhookAction& value) {
  int i = IndexOf(kActions, value);
  // Must precede the cast, which would otherwise turn -1 into an undeclared enumeration value. The
  // capital W differs from the text in actionToDomain, so the message shows which direction was
  // refused.
  if (i < 0) return Fail(Refused("WebhookAction", value));
  return static_cast<whpb::Action>(i);
}

Result<whpb::Method> methodToEnum(const WebhookMethod& value) {
  int i = IndexOf(kMethods, value);
  // Same guard as in actionToEnum, but this message reads the same as the one for a refused
  // request.
  if (i < 0) return Fail(Refused("webhookMethod", value));
  return static_cast<whpb::Method>(i);
}

whpb::StatusResponse statusResponse(int64_t statusCode) {
  // Redirects count as success: 302 lands here.
  if (statusCode >= 200 && statusCode < 400) return whpb::response_successful;
  // 0 is tested apart because it lies below the range, yet counts as failed. What remains, such as
  // 101 or -1, is unknown.
  if (statusCode >= 400 || statusCode == 0) return whpb::response_failed;
  return whpb::response_unknown;
}

std::string quotedJson(const std::string& text) {
  // Wrapping the text in a json value makes it a string to be quoted, not a document to be parsed:
  // {"body":"x"} becomes "{\"body\":\"x\"}". The separators are replaced after this step, because
  // escapes inserted earlier would have their backslashes doubled.
  std::string out = domain::WebhookJsonText(nlohmann::json(text));
  // The two separators are valid in JSON but end a line in script text.
  for (const auto& [raw, escaped] : {std::pair<std::string_view, std::string_view>{"\xe2\x80\xa8", "\\u2028"},
                                     {"\xe2\x80\xa9", "\\u2029"}}) {
    // Each replacement puts six characters in place of three bytes, so the search resumes behind
    // the inserted escape, at its start plus 6.
    for (size_t at = out.find(raw); at != std::string::npos; at = out.find(raw, at + escaped.size())) {
      out.replace(at, raw.size(), escaped);
    }
  }
  return out;
}

Result<whpb::WebhookInfo> webhookInfo(const domain::Webhook& webhook) {
  // All three conversions finish before the message is begun, so a refusal never leaves a
  // half-filled one.
  auto resourceType = resourceTypeToEnum(webhook.ResourceType);
  if (!resourceType) return Fail(resourceType.error());
  auto action = actionToEnum(webhook.Action);
  if (!action) return Fail(action.error());
  auto method = methodToEnum(webhook.Method);
  if (!method) return Fail(method.error());

  whpb::WebhookInfo out;
  out.set_id(static_cast<int32_t>(webhook.Id));
  out.set_name(webhook.Name);
  out.set_client_id(webhook.ClientId);
  out.set_resource_type(*resourceType);
  out.set_action(*action);
  out.set_url(webhook.Url);
  out.set_method(*method);
  // Goes out as a string member holding JSON text, not as a nested object; clients parse it
  // themselves.
  out.set_headers(webhook.Headers.text());
  out.set_request_parameter(webhook.RequestParameter.text());
  out.set_created_at(webhook.CreatedAt.String());
  out.set_updated_at(webhook.UpdatedAt.String());
  return out;
}

Result<whpb::WebhookRecordInfo> webhookRecordInfo(const domain::WebhookRecord& record) {
  auto resourceType = resourceTypeToEnum(record.ResourceType);
  if (!resourceType) return Fail(resourceType.error());
  auto action = actionToEnum(record.Action);
  if (!action) return Fail(action.error());
  auto method = methodToEnum(record.Method);
  if (!method) return Fail(method.error());

  whpb::WebhookRecordInfo out;
  out.set_id(static_cast<int32_t>(record.Id));
  out.set_client_id(record.ClientId);
  out.set_webhook_id(static_cast<int32_t>(record.WebhookId));
  out.set_webhook_name(record.WebhookName);
  out.set_resource_type(*resourceType);
  out.set_action(*action);
  out.set_url(record.Url);
  out.set_method(*method);
  out.set_event_time(record.EventTime.String());
  out.set_event_data(record.EventData.text());
  out.set_status_code(static_cast<int32_t>(record.StatusCode));
  // Derived from the status code at rendering time, so it follows any change to the ranges in
  // statusResponse, for old records too.
  out.set_status(statusResponse(record.StatusCode));
  out.set_requested_at(record.RequestedAt.String());
  out.set_request(record.Request.text());
  out.set_responded_at(record.RespondedAt.String());
  // The one member quoted a second time: a client parses it once to get the text and again to get
  // the object. Event data and request above go out with their text unchanged.
  out.set_response(quotedJson(record.Response.text()));
  out.set_err_message(record.ErrMessage);
  return out;
}

}  // namespace orvane::apiserver::handler::webhook_internal
