// Rendering a webhook over an event's data: its URL, its request
// parameters, the form body made from them, its content type, and the first
// draft of a delivery record.
//
// Both templates use the delimiters "{{$$" and "$$}}" around field
// references into the event data ({{$$ .Name $$}}). Every inserted value is
// escaped for its place, so event data (a user's name or description) can
// never change the shape of what is sent:
// - in the URL each value is escaped for the place the template gives it,
//   judged on the template's text around it: in the path it is one segment
//   (the path-segment rule: empty, ".", ".." or a value holding "/", as sent
//   or once decoded, is refused, anything else percent-encoded), in the
//   query it is query-escaped ("a&admin=1" arrives as one value), in the
//   fragment percent-encoded; in the host it may only be one label (letters,
//   digits, '-'), so no value changes the host. A refused value fails the
//   rendering, and the delivery is recorded as not sent;
// - in the request parameters (a JSON object whose references stand inside
//   JSON strings) each value is JSON-string-escaped: it cannot close its
//   string or add members.
// A key the data lack prints "<no value>" (escaped for its place in the URL).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/domain/webhook.h"
#include "pkg/base/result.h"

namespace orvane::service::webhook_service {

// Form values: name -> values.
using FormValues = std::map<std::string, std::vector<std::string>>;

// Renders `text` as the template "eventdata" over `data`, each inserted
// value passed through `escape` (none when null).
Result<std::string> PressInTemplate(const std::string& text, const nlohmann::json& data,
                                    const std::function<std::string(std::string_view)>& escape);

// The webhook's URL rendered over the data, each value escaped (or refused)
// for its place.
Result<std::string> ParseURL(const domain::Webhook& webhook, const nlohmann::json& data);

// The request parameters rendered over the data, values JSON-string-escaped,
// read as a JSON object; anything else fails with
// "requestParameter cannot be formatted to json: <parser error>".
Result<nlohmann::json> GetRequestParameter(const domain::Webhook& webhook, const nlohmann::json& data);

// One value per member, printed in its plain text form (numbers as floats:
// 1234567 gives 1.234567e+06).
FormValues ToFromValues(const nlohmann::json& params);

// The form values in URL query encoding (blank as +), keys sorted.
std::string EncodeForm(const FormValues& values);

// The header "Content-Type" of the webhook's headers, else "content-type";
// no other spelling is looked at.
std::string GetContentType(const domain::Webhook& webhook);

// A header name in canonical form: the first letter and every letter after
// a hyphen upper case, the others lower case ("x-trace-id" -> "X-Trace-Id").
std::string CanonicalHeaderName(std::string_view name);

// A delivery record of the webhook: client, webhook id and name, resource
// type, action, URL template and method copied; the three times now.
domain::WebhookRecord NewSimpleWebhookRecord(const domain::Webhook& webhook);

// Escapes `s` for the inside of a JSON string (no quotes added).
std::string JsonStringEscape(std::string_view s);

}  // namespace orvane::service::webhook_service
