/*
 * Answers the OIDC interface by two routes. Most calls are handed to the keycloak wrapper and
 * their answers copied into domain types, with absent optional values turned into empty strings;
 * the discovery document is fetched with an HTTP client that the constructor sets up once. A
 * failure on either route comes back as a failed Result that a caller can read as text. The
 * members are only read after construction, so no call depends on an earlier one.
 */
#include "internal/repository/oidc_keycloak.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/infra/keycloak/keycloak.h"
#include "pkg/base/gofmt.h"
#include "pkg/jsondepth/parse.h"

namespace orvane::repository {
namespace kv = keycloak::kelvoro;
using Json = nlohmann::json;
namespace {

// "404 Not Found": the status code and its standard reason phrase.
std::string StatusText(int status) {
  // A code without a known phrase leaves the reason empty, and then the number stands alone with
  // no trailing space.
  std::string_view reason = http::ReasonPhrase(status);
  return reason.empty() ? std::to_string(status) : gofmt::Sprintf("%d %s", status, reason);
}

// A missing, null or non-string member gives an empty string, so one odd member does not fail the
// whole document: {"issuer": 7} reads as "". The type check comes first because get<std::string>()
// throws on any other type.
std::string Text(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// `config` is already moved from when the body runs, so the body must read config_.
OIDCKeycloak::OIDCKeycloak(std::shared_ptr<keycloak::KeycloakInterface> keycloak, config::Config config,
                           const kv::TrustSettings& trust)
    : keycloak_(std::move(keycloak)), config_(std::move(config)) {
  http::ClientOptions o;
  o.proxy_from_environment = false;  // the issuer is the identity server, reached directly
  o.tls.ca_file = trust.ca_file;
  o.tls.ca_pem = trust.ca_pem;
  // A silent identity server must not hold the caller's thread: the same
  // limit as every other identity-server call.
  o.timeout = keycloak::RequestTimeout(config_.keycloak);
  // Connecting may use up the whole limit but gets no separate one of its own.
  o.connect_timeout = o.timeout;
  httpClient_ = std::make_shared<http::Client>(o);
}

Result<void> OIDCKeycloak::DeleteUserSession(const Context& ctx, const std::string& sessionState) {
  return keycloak_->DeleteUserSession(ctx, sessionState);
}

// `args` are protocol names. The wrapper lists all scopes of the realm and the filter runs here,
// so an unknown protocol gives an empty list, not an error, and a scope without a protocol is left
// out.
Result<std::vector<std::string>> OIDCKeycloak::GetClientScopes(const Context& ctx,
                                                               const std::vector<std::string>& args) {
  std::vector<std::string> protocols = args;
  if (protocols.empty()) protocols = {"openid-connect"};
  const std::string realm =
      config_.keycloak.orvaneRealmRepresentation ? config_.keycloak.orvaneRealmRepresentation->realm : "";
  auto scopes = keycloak_->GetClientScopes(ctx, realm);
  if (!scopes) return Fail(scopes.error());
  std::vector<std::string> out;
  for (const auto& s : *scopes) {
    auto protocol = s.Protocol();
    if (protocol && std::ranges::find(protocols, *protocol) != protocols.end()) out.push_back(s.Name().value_or(""));
  }
  return out;
}

Result<std::string> OIDCKeycloak::GetClientSecret(const Context& ctx) {
  const std::string client_id = config_.keycloak.orvaneClient ? config_.keycloak.orvaneClient->clientId : "";
  auto client = keycloak_->GetClientByClientID(ctx, client_id);
  if (!client) return Fail(client.error());
  // A client that has no secret is a success with an empty string, so callers must check for empty
  // themselves.
  return client->Secret().value_or("");
}

Result<domain::OIDCTokenResponse> OIDCKeycloak::GetTokenInfo(const Context& ctx, const domain::OIDCTokenRequest& req) {
  // Every field goes to the token endpoint, empty ones included.
  kv::TokenOptions o;
  // The grant type decides which of these fields the server reads, such as Username and Password
  // for "password"; the combination is not checked here.
  o.ClientID = req.ClientId;
  o.ClientSecret = req.ClientSecret;
  o.GrantType = req.GrantType;
  o.Code = req.Code;
  o.RedirectURI = req.RedirectUri;
  o.Username = req.Username;
  o.Password = req.Password;
  o.RefreshToken = req.RefreshToken;
  o.Scope = req.Scope;
  auto jwt = keycloak_->GetTokenInfo(ctx, o);
  if (!jwt) return Fail(jwt.error());
  domain::OIDCTokenResponse out;
  out.AccessToken = jwt->AccessToken;
  out.IdToken = jwt->IDToken;
  out.ExpiresIn = static_cast<int32_t>(jwt->ExpiresIn);
  out.RefreshExpiresIn = static_cast<int32_t>(jwt->RefreshExpiresIn);
  out.RefreshToken = jwt->RefreshToken;
  out.TokenType = jwt->TokenType;
  out.NotBeforePolicy = static_cast<int32_t>(jwt->NotBeforePolicy);
  out.SessionState = jwt->SessionState;
  out.Scope = jwt->Scope;
  return out;
}

Result<domain::OIDCUserInfoResponse> OIDCKeycloak::GetUserInfo(const Context& ctx, const std::string& token) {
  auto info = keycloak_->GetUserInfo(ctx, token);
  if (!info) return Fail(info.error());
  // The values are positional and must follow the member order of OIDCUserInfoResponse: subject,
  // user name, email, locale.
  return domain::OIDCUserInfoResponse{info->Sub.value_or(""), info->PreferredUsername.value_or(""),
                                      info->Email.value_or(""), info->Locale.value_or("")};
}

Result<domain::WellKnownResponse> OIDCKeycloak::GetWellKnownConfig(const Context& ctx) {
  http::ClientRequest req;
  req.method = "GET";
  // The path is simply appended, so the configured issuer is expected without a trailing slash.
  req.url = config_.oidcProvider.orvane + "/.well-known/openid-configuration";
  auto resp = httpClient_->Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->status >= 400) return Fail(StatusText(resp->status));

  Json doc = jsondepth::Parse(resp->body);
  // An array or null can be valid JSON too, and would otherwise come back as a successful response
  // with every field empty.
  if (!doc.is_object()) return Fail("decode openid-configuration: not a JSON object");
  domain::WellKnownResponse out;
  out.Issuer = Text(doc, "issuer");
  out.AuthorizationEndpoint = Text(doc, "authorization_endpoint");
  out.TokenEndpoint = Text(doc, "token_endpoint");
  out.JwksUri = Text(doc, "jwks_uri");
  out.UserinfoEndpoint = Text(doc, "userinfo_endpoint");
  out.IntrospectionEndpoint = Text(doc, "introspection_endpoint");
  // A missing or non-array member leaves the list empty, and elements that are not strings are
  // skipped one by one: ["RS256", 1] gives {"RS256"}.
  if (auto it = doc.find("id_token_signing_alg_values_supported"); it != doc.end() && it->is_array()) {
    for (const auto& alg : *it) {
      if (alg.is_string()) out.IdTokenSigningAlgValuesSupported.push_back(alg.get<std::string>());
    }
  }
  out.EndSessionEndpoint = Text(doc, "end_session_endpoint");
  return out;
}

}  // namespace orvane::repository
