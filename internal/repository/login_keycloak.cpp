#include "internal/repository/login_keycloak.h"

#include <map>

#include <nlohmann/json.hpp>

#include "internal/infra/keycloak/keycloak.h"
#include "pkg/base/gofmt.h"
#include "pkg/http/path_segments.h"
#include "pkg/jsondepth/parse.h"

namespace orvane::repository {
namespace kv = keycloak::kelvoro;
using Json = nlohmann::json;
namespace {

std::string StatusText(int status) {
  std::string_view reason = http::ReasonPhrase(status);
  return reason.empty() ? std::to_string(status) : gofmt::Sprintf("%d %s", status, reason);
}

std::string FormEncode(const std::map<std::string, std::string>& form) {
  std::string out;
  for (const auto& [k, v] : form) out += (out.empty() ? "" : "&") + http::QueryEscape(k) + "=" + http::QueryEscape(v);
  return out;
}

// A non-empty text member, or nothing.
std::optional<std::string> NonEmptyText(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// Whether a token endpoint's error answer refuses the client itself (RFC
// 6749, 5.2), rather than the grant.
bool LoginRefusesClient(const std::string& body) {
  Json doc = jsondepth::Parse(body);
  if (!doc.is_object()) return false;
  auto error = NonEmptyText(doc, "error");
  return error && (*error == "invalid_client" || *error == "unauthorized_client");
}

}  // namespace

LoginKeycloakRepository::LoginKeycloakRepository(std::shared_ptr<keycloak::KeycloakInterface> keycloak,
                                                 config::KeycloakConfig config, const kv::TrustSettings& trust)
    : keycloak_(std::move(keycloak)), config_(std::move(config)) {
  http::ClientOptions o;
  o.proxy_from_environment = false;  // the identity server is reached directly
  o.tls.ca_file = trust.ca_file;
  o.tls.ca_pem = trust.ca_pem;
  // A silent identity server must not hold the caller's thread: the same
  // limit as every other identity-server call.
  o.timeout = keycloak::RequestTimeout(config_);
  o.connect_timeout = o.timeout;
  httpClient_ = std::make_shared<http::Client>(o);
}

Result<std::string> LoginKeycloakRepository::clientSecretOnce() {
  {
    std::lock_guard lock(mu_);
    if (!clientSecret_.empty()) return clientSecret_;
  }
  // Detached from the request: a login that gives up must not cut the
  // lookup short. Concurrent first calls may each look the secret up.
  const Context lookup = Context::Background();
  const std::string client_id = config_.orvaneClient ? config_.orvaneClient->clientId : "";
  auto client = keycloak_->GetClientByClientID(lookup, client_id);
  if (!client) return Fail(client.error());
  std::string secret = client->Secret().value_or("");
  std::lock_guard lock(mu_);
  clientSecret_ = secret;
  return secret;
}

void LoginKeycloakRepository::forgetClientSecret(const std::string& stale) {
  std::lock_guard lock(mu_);
  if (clientSecret_ == stale) clientSecret_.clear();
}

Result<std::string> LoginKeycloakRepository::endpoint(const std::string& leaf) const {
  std::string base = config_.url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string realm = config_.orvaneRealmRepresentation ? config_.orvaneRealmRepresentation->realm : "";
  return http::JoinPath(base + "/auth/realms", {realm, "protocol", "openid-connect", leaf});
}

Result<domain::LoginTokens> LoginKeycloakRepository::OpenidConnectToken(const Context& ctx,
                                                                        const domain::LoginGrant& grant) {
  if (auto secret = clientSecretOnce(); !secret) return Fail(secret.error());
  auto url = endpoint("token");
  if (!url) return Fail(url.error());

  std::map<std::string, std::string> form{
      {"response_type", "code token"},
      {"scope", "openid"},
      {"client_id", config_.orvaneClient ? config_.orvaneClient->clientId : ""},
  };
  if (const auto* code = std::get_if<domain::GrantAuthorizationCode>(&grant)) {
    form["grant_type"] = "authorization_code";
    form["code"] = code->Code;
    form["redirect_uri"] = code->RedirectUri;
    form["session_state"] = code->SessionState;
    form["state"] = code->State;
  } else if (const auto* password = std::get_if<domain::GrantPassword>(&grant)) {
    form["grant_type"] = "password";
    form["username"] = password->Username;
    form["password"] = password->Password;
  } else {
    return Fail("unknown type <nil>");
  }

  Result<http::ClientResponse> resp = Fail("token endpoint not called");
  // A 401 that refuses the client (not the user's password) means its
  // secret no longer holds, as after a rotation: read it again once and
  // repeat the call, so a rotation does not break every sign-in until the
  // process restarts.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto secret = clientSecretOnce();
    if (!secret) return Fail(secret.error());
    form["client_secret"] = *secret;
    http::ClientRequest req;
    req.method = "POST";
    req.url = *url;
    req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    req.body = FormEncode(form);
    resp = httpClient_->Do(ctx, req);
    if (!resp) return Fail(resp.error());
    if (resp->status != 401 || !LoginRefusesClient(resp->body)) break;
    forgetClientSecret(*secret);
  }
  if (resp->status >= 400) return Fail(StatusText(resp->status));

  // The answer holds tokens: a parse failure is reported without its text.
  Json doc = jsondepth::Parse(resp->body);
  if (!doc.is_object()) return Fail("decode token answer: not a JSON object");
  auto id_token = NonEmptyText(doc, "id_token");
  if (!id_token) return Fail("id_token not exist");
  auto refresh_token = NonEmptyText(doc, "refresh_token");
  if (!refresh_token) return Fail("refresh_token not exist");
  return domain::LoginTokens{std::move(*id_token), std::move(*refresh_token),
                             NonEmptyText(doc, "session_state").value_or("")};
}

Result<void> LoginKeycloakRepository::EndSession(const Context& ctx, const domain::LoginTokens& tokens) {
  // First the client's own logout: it needs no admin session and ends
  // exactly the session of this refresh token.
  std::string logoutFailure;
  auto secret = clientSecretOnce();
  auto url = endpoint("logout");
  if (secret && url && !tokens.RefreshToken.empty()) {
    std::map<std::string, std::string> form{
        {"client_id", config_.orvaneClient ? config_.orvaneClient->clientId : ""},
        {"client_secret", *secret},
        {"refresh_token", tokens.RefreshToken},
    };
    http::ClientRequest req;
    req.method = "POST";
    req.url = *url;
    req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    req.body = FormEncode(form);
    auto resp = httpClient_->Do(ctx, req);
    if (resp && resp->status < 300) return Ok();
    // Only the status: the answer and the request hold credentials.
    logoutFailure = resp ? StatusText(resp->status) : "the logout call failed";
  } else {
    logoutFailure = !secret ? "no client secret" : !url ? "no logout address" : "no refresh token";
  }
  // Else the admin API, by the session the token answer named.
  if (tokens.SessionState.empty()) return Fail("end the session: " + logoutFailure + "; the answer named no session");
  auto deleted = keycloak_->DeleteUserSession(ctx, tokens.SessionState);
  if (deleted || keycloak::IsNotFound(deleted.error())) return Ok();
  return Fail("end the session: " + logoutFailure + "; " + deleted.error().text());
}

}  // namespace orvane::repository
