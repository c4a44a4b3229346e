// Construction, the request pattern, error judging and the token endpoints.
#include "internal/infra/keycloak/kelvoro/client.h"

#include <algorithm>

#include "internal/infra/keycloak/kelvoro/request.h"
#include "internal/infra/log/log.h"
#include "pkg/base/gofmt.h"
#include "pkg/http/path_segments.h"
#include "pkg/jsondepth/parse.h"
#include "pkg/jwt/base64url.h"

namespace orvane::keycloak::kelvoro {

namespace {

std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// True for an empty text as well, since all_of holds on an empty range. The unsigned char
// parameter matters: passing a negative char to isspace is undefined.
bool IsBlank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

// Standard alphabet with "=" padding, as Basic authorization needs it. Three bytes are joined into
// 24 bits and cut into four 6-bit indexes: "abc" is 0x616263 and gives "YWJj". The casts to
// uint8_t keep bytes above 0x7F from being sign-extended into their neighbours.
std::string Base64Std(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // The bound is written as an addition because size() - 2 would wrap around for inputs of zero or
  // one byte.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte is left: its 8 bits fill two characters and two "=" complete the group, so "a" gives
  // "YQ==".
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    // Two bytes are left: 16 bits fill three characters and one "=" follows, so "ab" gives "YWI=".
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Serves both query strings and form bodies. Pairs come out in key order because the map is
// sorted, {"b": "2", "a": "1"} giving "a=1&b=2", and an empty map gives an empty text.
std::string FormEncode(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += http::QueryEscape(k) + "=" + http::QueryEscape(v);
  }
  return out;
}

// Names a JSON kind for the mismatch message in Send. Integers, unsigned values and floats are
// separate kinds in the library and all fall to the default.
const char* KindName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

// A missing member and one of another type both read as empty, so an oddly shaped error body
// cannot make the error path itself throw.
std::string JsonString(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it != j.end() && it->is_string()) return it->get<std::string>();
  return {};
}

}  // namespace

// The payload takes a copy of the message before the original is moved into the Error; swapping
// the two would leave the payload's text empty. Reason stays empty on this path.
Error NewAPIError(int code, std::string message, APIErrType type) {
  APIError e{code, message, std::move(type)};
  return Error::WithPayload(std::move(message), std::move(e));
}

// Code 404 with reason "User not found" gives "404 Not Found: User not found"; without a reason
// the text ends after the status line. The reason is moved into the payload last because the
// message is built from it.
Error StatusError(int code, std::string reason, APIErrType type) {
  std::string line = gofmt::Sprintf("%d %s", code, http::ReasonPhrase(code));
  std::string message = reason.empty() ? line : gofmt::Sprintf("%s: %s", line, reason);
  APIError e{code, message, std::move(type), std::move(reason)};
  return Error::WithPayload(std::move(message), std::move(e));
}

// The match is exact and case-sensitive. An empty text, which Send passes when the body had no
// error member, gives "unknown".
APIErrType ParseAPIErrType(std::string_view oauth_error) {
  if (oauth_error == "invalid_grant") return std::string(kAPIErrTypeInvalidGrant);
  return std::string(kAPIErrTypeUnknown);
}

// Creation answers carry the new object's address: ".../users/42" gives "42". With a trailing
// slash the result is empty, as substr accepts a start equal to the length.
std::string getID(const http::Headers& headers) {
  std::string location = headers.First("location");
  auto slash = location.rfind('/');
  if (slash == std::string::npos) return location;
  return location.substr(slash + 1);
}

// The captured value is copied on each call, so one Option can be applied to several clients. It
// matters only when NewClient builds the default transport, as nothing else here reads trust_.
Option TLSTrust(TrustSettings trust) {
  return [trust = std::move(trust)](Kelvoro& c) { c.trust_ = trust; };
}
// Clients built with the same Option share one transport object. A null pointer has the effect of
// leaving the option out, because NewClient then builds the default.
Option WithTransport(std::shared_ptr<Transport> transport) {
  return [transport = std::move(transport)](Kelvoro& c) { c.transport_ = transport; };
}
// An empty function switches the propagation off, since Send tests it before calling.
Option WithTracePropagator(std::function<void(const Context&, http::Headers&)> inject) {
  return [inject = std::move(inject)](Kelvoro& c) { c.inject_tracing_ = inject; };
}
// GetCerts reads this value at each lookup and treats an age equal to it as expired, so zero makes
// every lookup a miss.
Option WithCertsInvalidateTime(std::chrono::milliseconds ttl) {
  return [ttl](Kelvoro& c) { c.config_.CertsInvalidateTime = ttl; };
}
// Stored only; NewClient hands it to the default transport. A transport given through
// WithTransport does not see it.
Option WithRequestTimeout(std::chrono::milliseconds limit) {
  return [limit](Kelvoro& c) { c.request_timeout_ = limit; };
}

std::shared_ptr<Kelvoro> NewClient(std::string base_path, std::vector<Option> options) {
  auto client = std::make_shared<Kelvoro>(std::move(base_path));
  for (auto& option : options) option(*client);
  // This has to come after the loop: the default transport takes its trust settings and time limit
  // at construction, and the options are what set them.
  if (!client->transport_) client->transport_ = NewHTTPTransport(client->trust_, client->request_timeout_);
  return client;
}

Kelvoro::Kelvoro(std::string base_path) : basePath_(TrimTrailingSlashes(std::move(base_path))) {}
Kelvoro::~Kelvoro() = default;

// The URL may be an error. It is carried along unread, and Send turns it into the answer, so
// callers can nest AdminURL in this call without a check of their own. A blank token sends no
// Authorization header at all instead of an empty "Bearer ".
Kelvoro::Request Kelvoro::Request::WithBearer(std::string method, Result<std::string> url, const std::string& token) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  if (!IsBlank(token)) r.headers.Set("Authorization", "Bearer " + token);
  r.headers.Set("Content-Type", "application/json");
  return r;
}

// Both id and secret must be present for the header: "app" and "pw" are joined to "app:pw" and
// sent as "Basic YXBwOnB3". With either one empty the request goes out without client
// authentication.
Kelvoro::Request Kelvoro::Request::WithBasic(std::string method, Result<std::string> url, const std::string& client_id,
                                             const std::string& client_secret) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  if (!client_id.empty() && !client_secret.empty()) {
    r.headers.Set("Authorization", "Basic " + Base64Std(client_id + ":" + client_secret));
  }
  return r;
}

namespace {

// Every value passes through PathSegment on its own, so none can add a path level. The first
// refused value ends the work with its error and the half-built address is dropped.
Result<std::string> RealmURL(std::string url, const std::string& realm,
                             std::initializer_list<std::string_view> segments) {
  auto realm_segment = http::PathSegment(realm);
  if (!realm_segment) return Fail(realm_segment.error());
  url += "/" + *realm_segment;
  for (auto s : segments) {
    auto segment = http::PathSegment(s);
    if (!segment) return Fail(segment.error());
    url += "/" + *segment;
  }
  return url;
}

// What the identity server answers for an id it does not hold, by the
// collection the refused value was to be looked up in: a value that cannot
// be a path segment names nothing there either.
std::string NotFoundText(const std::string& url_prefix_segment) {
  // Built once, on first use. The key is the path segment in front of the refused value; a segment
  // not listed here, or an empty one, gives the plain "Not found".
  static const std::map<std::string, std::string, std::less<>> kByCollection = {
      {"users", "User not found"},
      {"groups", "Could not find group by id"},
      {"clients", "Could not find client"},
      {"roles", "Could not find role"},
      {"roles-by-id", "Could not find role"},
      {"components", "Could not find component"},
      {"instances", "Could not find identity provider"},
      {"sessions", "Session not found"},
  };
  auto it = kByCollection.find(url_prefix_segment);
  return it != kByCollection.end() ? it->second : "Not found";
}

}  // namespace

// Realm "r1" with {"users", "42", "logout"} gives "{base}/auth/admin/realms/r1/users/42/logout".
// On a refusal the new Error keeps the original one as its cause, which Send later looks up for
// the log.
Result<std::string> Kelvoro::AdminURL(const std::string& realm,
                                      std::initializer_list<std::string_view> segments) const {
  auto url = RealmURL(basePath_ + "/" + config_.authAdminRealms, realm, segments);
  if (url) return url;
  // The collection before the first refused value names the answer.
  std::string text = "Realm not found.";
  // An empty fault means the realm name is acceptable, so one of the segments was refused.
  // Otherwise the text stays on the realm.
  if (http::PathSegmentFault(realm).empty()) {
    std::string_view collection;
    // Keeps the last good segment before the first bad one: for {"users", bad, "logout"} it is
    // "users" and the text becomes "User not found".
    for (auto s : segments) {
      if (!http::PathSegmentFault(s).empty()) break;
      collection = s;
    }
    text = NotFoundText(std::string(collection));
  }
  return Fail(Error(std::move(text), url.error()));
}

// The callers in this file pass fixed segments, which leaves the realm as the part that can be
// refused; the error text therefore always names the realm.
Result<std::string> Kelvoro::PublicURL(const std::string& realm,
                                       std::initializer_list<std::string_view> segments) const {
  auto url = RealmURL(basePath_ + "/" + config_.authRealms, realm, segments);
  if (url) return url;
  return Fail(Error("Realm not found.", url.error()));
}

namespace kelvoro_client {
// The HTTP client's failure texts begin with the method and the quoted
// address (`POST "http://10.0.0.5:8080/...": timed out`): the rest only.
std::string WithoutRequestAddress(const std::string& text, const std::string& method) {
  const std::string head = method + " \"";
  if (!text.starts_with(head)) return text;
  // The search starts behind the opening quote, and the added 3 skips the closing quote, the colon
  // and the space. A text without this shape, such as a JSON parse failure, is returned unchanged.
  const size_t end = text.find("\": ", head.size());
  if (end == std::string::npos) return text;
  return text.substr(end + 3);
}
}  // namespace kelvoro_client

// Sends the request and judges the answer (checkForError): a failed exchange
// or an undecodable body is code 0 with `err_message` in front; status 400 or
// more is the status line, with the error body's parts behind it when any.
Result<Kelvoro::Answer> Kelvoro::Send(const Context& ctx, Request r, std::string_view err_message) {
  if (!r.url) {
    // Refused before any call: the answer a missing id gets.
    const auto* refused = r.url.error().As<http::RefusedPathSegment>();
    // The quoted form escapes control characters, so a refused value cannot break the log line,
    // and a value above 64 bytes is not logged.
    log::Warnf("identity server: %s: a path value was refused (%s)", err_message,
               refused && refused->value.size() <= 64 ? gofmt::Sprintf("%q", refused->value) : "long value");
    // The text and the payload have the form of a real 404, so callers need no second case for ids
    // that were refused locally.
    return Fail(StatusError(404, r.url.error().text()));
  }
  http::ClientRequest req;
  req.method = r.method;
  req.url = *r.url;
  if (!r.query.empty()) req.url += "?" + FormEncode(r.query);
  req.headers = r.headers;
  // Runs on the copied headers after the request's own are in place, so the trace headers join
  // them and the caller's request is untouched.
  if (inject_tracing_) inject_tracing_(ctx, req.headers);
  // A form wins over a JSON body when both are set. Presence counts and not content: an empty form
  // is still sent as a form.
  if (r.form) {
    req.body = FormEncode(*r.form);
    // Needed for requests that did not come from WithBasic, such as GetToken without a client
    // secret.
    if (!req.headers.Has("content-type")) req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  } else if (r.json_body) {
    req.body = r.json_body->dump();
  }

  // A failed exchange names the request's address (the identity server's
  // internal one): that detail goes to the log, and the error that callers
  // may answer to clients keeps the operation and the cause only.
  auto transport_error = [&](const Error& cause) {
    log::Warnf("identity server: %s: %s", err_message, cause.text());
    return Fail(NewAPIError(0, gofmt::Sprintf("%s: %s", err_message, kelvoro_client::WithoutRequestAddress(cause.text(), req.method)),
                            std::string(kAPIErrTypeUnknown)));
  };

  auto resp = transport_->Do(ctx, req);
  if (!resp) return transport_error(resp.error());

  Answer answer;
  answer.status = resp->status;
  answer.headers = resp->headers;
  // Lower-cased because media types are case-insensitive. Searching for "json" also accepts types
  // such as "application/problem+json".
  std::string content_type = resp->headers.First("content-type");
  std::transform(content_type.begin(), content_type.end(), content_type.begin(), ::tolower);
  // A 204 has no body, and an HTML page from a proxy is not JSON: both skip the parser, so the
  // status alone decides.
  bool decodable = resp->status != 204 && content_type.find("json") != std::string::npos && !resp->body.empty();
  std::optional<Json> decoded;
  if (decodable) {
    try {
      // Parsing comes before the status is judged, so an error answer that claims JSON but does
      // not parse is reported with code 0 and not with its status.
      decoded = jsondepth::ParseOrThrow(resp->body);
    } catch (const std::exception& e) {
      return transport_error(Error(e.what()));
    }
  }

  if (resp->status >= 400) {
    // The parts stay empty when the body was no JSON object, and the error is then the status line
    // alone.
    HTTPErrorResponse body;
    if (decoded && decoded->is_object()) {
      body.Error = JsonString(*decoded, "error");
      body.Message = JsonString(*decoded, "errorMessage");
      body.Description = JsonString(*decoded, "error_description");
    }
    // The OAuth error member is read here, where the answer is: callers
    // tell a refused grant apart by the payload's type.
    return Fail(StatusError(resp->status, body.String(), ParseAPIErrType(body.Error)));
  }

  // An absent body or a JSON null is no mismatch: answer.body stays empty and the caller chooses
  // what that means.
  if (resp->status >= 200 && resp->status < 300 && decoded && !decoded->is_null()) {
    using E = Request::Expect;
    bool ok = r.expect == E::kNothing || (r.expect == E::kObject && decoded->is_object()) ||
              (r.expect == E::kArray && decoded->is_array()) || (r.expect == E::kNumber && decoded->is_number());
    if (!ok) {
      // kNothing always passes the check above, so the last branch can stand for kNumber alone.
      const char* want = r.expect == E::kObject ? "object" : r.expect == E::kArray ? "list" : "number";
      return transport_error(Error(gofmt::Sprintf("json: cannot unmarshal %s into a value of type %s",
                                                  KindName(*decoded), want)));
    }
    // A body nobody asked for is dropped, though it still had to parse.
    if (r.expect != E::kNothing) answer.body = std::move(decoded);
  }
  return answer;
}

// ---- tokens and OIDC ----

Result<JWT> Kelvoro::GetToken(const Context& ctx, const std::string& realm, const TokenOptions& options) {
  auto url = PublicURL(realm, {"protocol", "openid-connect", "token"});
  std::string secret = options.ClientSecret.value_or("");
  // Without a secret the request starts blank and has no Authorization header. The next two lines
  // set method and URL for that case and repeat them harmlessly for the other.
  Request r = secret.empty() ? Request{} : Request::WithBasic("POST", url, options.ClientID.value_or(""), secret);
  r.method = "POST";
  r.url = url;
  r.form = options.FormData();
  r.expect = Request::Expect::kObject;
  auto answer = Send(ctx, std::move(r), "could not get token");
  if (!answer) return Fail(answer.error());
  // A success without a body becomes a default JWT and not an error, so a caller that needs the
  // token has to look for it.
  return answer->body ? JWT::FromJson(*answer->body) : JWT{};
}

// Goes through GetToken, so a failure reads "could not get token", and a refused refresh token is
// recognised by the payload type for invalid_grant. An empty secret leaves out the Basic header.
Result<JWT> Kelvoro::RefreshToken(const Context& ctx, const std::string& refresh_token, const std::string& client_id,
                                  const std::string& client_secret, const std::string& realm) {
  TokenOptions o;
  o.ClientID = client_id;
  o.ClientSecret = client_secret;
  o.GrantType = "refresh_token";
  o.RefreshToken = refresh_token;
  return GetToken(ctx, realm, o);
}

// Sets no client secret, so GetToken sends the request without client authentication.
Result<JWT> Kelvoro::LoginAdmin(const Context& ctx, const std::string& username, const std::string& password,
                                const std::string& realm) {
  TokenOptions o;
  o.ClientID = "admin-cli";
  o.GrantType = "password";
  o.Username = username;
  o.Password = password;
  return GetToken(ctx, realm, o);
}

Result<void> Kelvoro::Logout(const Context& ctx, const std::string& client_id, const std::string& client_secret,
                             const std::string& realm, const std::string& refresh_token) {
  Request r = Request::WithBasic("POST", PublicURL(realm, {"protocol", "openid-connect", "logout"}), client_id,
                                 client_secret);
  // The client id is sent in the form as well, because the Basic header is missing when the secret
  // is empty.
  r.form = std::map<std::string, std::string>{{"client_id", client_id}, {"refresh_token", refresh_token}};
  auto answer = Send(ctx, std::move(r), "could not logout");
  if (!answer) return Fail(answer.error());
  return Ok();
}

// The token authorises the caller, while user_id names whose sessions end. A user id that cannot
// be a path segment fails as "404 Not Found: User not found" without a call.
Result<void> Kelvoro::LogoutAllSessions(const Context& ctx, const std::string& token, const std::string& realm,
                                        const std::string& user_id) {
  auto answer = Send(ctx, Request::WithBearer("POST", AdminURL(realm, {"users", user_id, "logout"}), token),
                     "could not logout");
  if (!answer) return Fail(answer.error());
  return Ok();
}

Result<void> Kelvoro::LogoutUserSession(const Context& ctx, const std::string& token, const std::string& realm,
                                        const std::string& session) {
  auto answer = Send(ctx, Request::WithBearer("DELETE", AdminURL(realm, {"sessions", session}), token),
                     "could not logout");
  if (!answer) return Fail(answer.error());
  return Ok();
}

// The access token is the bearer here: the answer describes the user it was issued to.
Result<UserInfo> Kelvoro::GetUserInfo(const Context& ctx, const std::string& access_token, const std::string& realm) {
  Request r =
      Request::WithBearer("GET", PublicURL(realm, {"protocol", "openid-connect", "userinfo"}), access_token);
  r.expect = Request::Expect::kObject;
  auto answer = Send(ctx, std::move(r), "could not get user info");
  if (!answer) return Fail(answer.error());
  return answer->body ? UserInfo::FromJson(*answer->body) : UserInfo{};
}

// Fetches without reading or filling the cache; that is left to GetCerts. No token is set because
// a realm's signing keys are public.
Result<CertResponse> Kelvoro::getNewCerts(const Context& ctx, const std::string& realm) {
  Request r;
  r.url = PublicURL(realm, {"protocol", "openid-connect", "certs"});
  r.expect = Request::Expect::kObject;
  auto answer = Send(ctx, std::move(r), "could not get newCerts");
  if (!answer) return Fail(answer.error());
  return answer->body ? CertResponse::FromJson(*answer->body) : CertResponse{};
}

// Takes the cache lock alone, so it does not wait for a key fetch that is under way.
void Kelvoro::InvalidateCerts(const std::string& realm) {
  std::lock_guard lock(cache_mu_);
  certsCache_.erase(realm);
}

// Looks in the cache, then takes the fetch lock and looks again before going to the network.
// Callers that waited for another thread's fetch thus find its result and do not repeat the call.
Result<CertResponse> Kelvoro::GetCerts(const Context& ctx, const std::string& realm) {
  auto cached = [&]() -> std::optional<CertResponse> {
    std::lock_guard lock(cache_mu_);
    auto it = certsCache_.find(realm);
    if (it == certsCache_.end()) return std::nullopt;
    // With the default of ten minutes an entry aged 9:59 is used and one aged 10:00 is erased. The
    // steady clock keeps changes of the system time from stretching or cutting this.
    if (std::chrono::steady_clock::now() - it->second.second >= config_.CertsInvalidateTime) {
      certsCache_.erase(it);
      return std::nullopt;
    }
    // Returns a copy made under the lock, so a later erase cannot touch what the caller holds.
    return it->second.first;
  };
  if (auto hit = cached()) return *hit;
  // Held across the network call, while cache_mu_ is not: lookups that hit the cache go on during
  // a slow fetch.
  std::lock_guard fetch_lock(certsLock_);
  if (auto hit = cached()) return *hit;
  auto fresh = getNewCerts(ctx, realm);
  // A failure is not stored, so the next call tries again. The original error stays attached as
  // the cause.
  if (!fresh) return Fail(gofmt::Sprintf("could not get certs: %s", fresh.error().text()), fresh.error());
  std::lock_guard lock(cache_mu_);
  // The age counts from the arrival of the keys, not from the start of the request.
  certsCache_[realm] = {*fresh, std::chrono::steady_clock::now()};
  return *fresh;
}

}  // namespace orvane::keycloak::kelvoro
