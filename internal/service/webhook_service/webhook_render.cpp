#include "internal/service/webhook_service/webhook_render.h"

#include <cctype>

#include "pkg/http/client.h"
#include "pkg/texttemplate/texttemplate.h"

namespace orvane::service::webhook_service {
namespace {

const texttemplate::Delimiters kDelimiters{"{{$$", "$$}}"};

// A rendered template is at most this long: a webhook's URL or parameters
// have no business being larger, and a hostile template cannot make the
// process build a huge text.
constexpr size_t kMaxRenderedBytes = 256 * 1024;

}  // namespace

std::string JsonStringEscape(std::string_view s) {
  // The JSON writer escapes quotes, backslashes and control characters (and
  // replaces invalid UTF-8); drop the quotes it adds around the text.
  std::string quoted = nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

Result<std::string> PressInTemplate(const std::string& text, const nlohmann::json& data,
                                    const std::function<std::string(std::string_view)>& escape) {
  auto t = texttemplate::Template::Parse("eventdata", text, kDelimiters);
  if (!t) return std::unexpected(t.error());
  return t->Execute(data, escape, kMaxRenderedBytes);
}

Result<std::string> ParseURL(const domain::Webhook& webhook, const nlohmann::json& data) {
  return PressInTemplate(webhook.Url, data, [](std::string_view v) { return http::QueryEscape(v); });
}

Result<nlohmann::json> GetRequestParameter(const domain::Webhook& webhook, const nlohmann::json& data) {
  auto rendered = PressInTemplate(webhook.RequestParameter.text(), data, JsonStringEscape);
  if (!rendered) return std::unexpected(rendered.error());
  std::string parse_error;
  nlohmann::json params;
  try {
    params = nlohmann::json::parse(*rendered);
  } catch (const nlohmann::json::exception& e) {
    parse_error = e.what();
  }
  if (parse_error.empty() && !params.is_object()) {
    parse_error = "json: cannot unmarshal " + std::string(params.type_name()) + " into a JSON object";
  }
  if (!parse_error.empty()) {
    Error cause(parse_error);
    return Fail("requestParameter cannot be formatted to json: " + parse_error, cause);
  }
  return params;
}

FormValues ToFromValues(const nlohmann::json& params) {
  FormValues out;
  if (!params.is_object()) return out;
  for (const auto& [key, value] : params.items()) {
    auto printed = texttemplate::PrintValue(value, /*numbersAsFloat=*/true);
    out[key] = {printed ? *printed : std::string()};
  }
  return out;
}

std::string EncodeForm(const FormValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    for (const auto& v : list) {
      if (!out.empty()) out += '&';
      out += http::QueryEscape(key) + "=" + http::QueryEscape(v);
    }
  }
  return out;
}

std::string GetContentType(const domain::Webhook& webhook) {
  auto headers = webhook.Headers.StringMap();
  if (auto it = headers.find("Content-Type"); it != headers.end() && !it->second.empty()) return it->second;
  if (auto it = headers.find("content-type"); it != headers.end()) return it->second;
  return "";
}

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

domain::WebhookRecord NewSimpleWebhookRecord(const domain::Webhook& webhook) {
  domain::WebhookRecord r;
  r.ClientId = webhook.ClientId;
  r.WebhookId = webhook.Id;
  r.WebhookName = webhook.Name;
  r.ResourceType = webhook.ResourceType;
  r.Action = webhook.Action;
  r.Url = webhook.Url;
  r.Method = webhook.Method;
  const types::Time now = types::Time::Now();
  r.EventTime = now;
  r.RequestedAt = now;
  r.RespondedAt = now;
  return r;
}

}  // namespace orvane::service::webhook_service
