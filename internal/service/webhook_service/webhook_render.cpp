#include "internal/service/webhook_service/webhook_render.h"

#include <cctype>
#include <vector>

#include "pkg/http/client.h"
#include "pkg/http/path_segments.h"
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

namespace {

// Where a value stands in a URL: the scheme and authority (host, port, user
// information), the path, the query or the fragment.
enum class UrlPlace { kAuthority, kPath, kQuery, kFragment };

// A value in the authority may only be one host label (or a port): letters,
// digits and hyphens, so that it cannot add a label, a user, a port or end
// the host.
bool HostLabel(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Stand-ins for the values while the template renders: the place of each
// value is judged on the template's own text around it, never on a value.
// The two bytes are control characters, which no URL holds.
constexpr char kMarkOpen = '\x1e';
constexpr char kMarkClose = '\x1f';

Result<std::string> PlaceValue(UrlPlace place, std::string_view v) {
  switch (place) {
    case UrlPlace::kAuthority:
      if (!HostLabel(v)) return Fail("invalid webhook url: a value in the host may hold only letters, digits and '-'");
      return std::string(v);
    case UrlPlace::kPath: {
      auto segment = http::PathSegment(v);
      if (!segment) return Fail("invalid webhook url: " + segment.error().text(), segment.error());
      return *segment;
    }
    case UrlPlace::kQuery:
      return http::QueryEscape(v);
    case UrlPlace::kFragment:
      return http::PathEscape(v);
  }
  return std::string(v);
}

}  // namespace

Result<std::string> ParseURL(const domain::Webhook& webhook, const nlohmann::json& data) {
  if (webhook.Url.find_first_of(std::string_view("\x1e\x1f", 2)) != std::string::npos) {
    return Fail("invalid webhook url: it holds a control character");
  }
  std::vector<std::string> values;
  auto marked = PressInTemplate(webhook.Url, data, [&](std::string_view v) {
    std::string mark(1, kMarkOpen);
    mark += std::to_string(values.size());
    mark += kMarkClose;
    values.emplace_back(v);
    return mark;
  });
  if (!marked) return std::unexpected(marked.error());
  const std::string& t = *marked;
  // The authority runs from "//" after the scheme (or from the start) to
  // the first '/', '?' or '#' of the template's text.
  const size_t scheme = t.find("://");
  const size_t from = scheme == std::string::npos ? 0 : scheme + 3;
  size_t authority_end = t.find_first_of("/?#", from);
  if (authority_end == std::string::npos) authority_end = t.size();
  std::string out;
  out.reserve(t.size());
  UrlPlace place = UrlPlace::kAuthority;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == kMarkOpen) {
      const size_t close = t.find(kMarkClose, i);
      const size_t index = std::stoul(t.substr(i + 1, close - i - 1));
      auto placed = PlaceValue(place, values.at(index));
      if (!placed) return std::unexpected(placed.error());
      out += *placed;
      i = close;
      continue;
    }
    if (i >= authority_end) {
      if (place == UrlPlace::kAuthority) place = UrlPlace::kPath;
      if (c == '?' && place == UrlPlace::kPath) place = UrlPlace::kQuery;
      else if (c == '#' && place != UrlPlace::kFragment) place = UrlPlace::kFragment;
    }
    out += c;
  }
  return out;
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
