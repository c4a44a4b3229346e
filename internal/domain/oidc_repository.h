// The pieces of the product's OIDC facade that come from the identity
// server: token exchange, user info, session end, the product client's
// secret, client scopes and the discovery document.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

// A request of the token endpoint as the OIDC facade receives it.
struct OIDCTokenRequest {
  std::string ClientId;
  std::string GrantType;
  std::string ClientSecret;
  std::string Code;
  std::string RedirectUri;
  std::string Username;
  std::string Password;
  std::string RefreshToken;
  std::string Scope;
};

struct OIDCTokenResponse {
  std::string AccessToken;
  std::string IdToken;
  int32_t ExpiresIn = 0;         // seconds
  int32_t RefreshExpiresIn = 0;  // seconds
  std::string RefreshToken;
  std::string TokenType;
  int32_t NotBeforePolicy = 0;
  std::string SessionState;
  std::string Scope;
  bool operator==(const OIDCTokenResponse&) const = default;
};

struct OIDCUserInfoResponse {
  std::string Sub;
  std::string PreferredUsername;
  std::string Email;
  std::string Locale;
  bool operator==(const OIDCUserInfoResponse&) const = default;
};

// The product realm's discovery document, the members the facade passes on.
struct WellKnownResponse {
  std::string Issuer;
  std::string AuthorizationEndpoint;
  std::string TokenEndpoint;
  std::string JwksUri;
  std::string UserinfoEndpoint;
  std::string IntrospectionEndpoint;
  std::vector<std::string> IdTokenSigningAlgValuesSupported;
  std::string EndSessionEndpoint;
  bool operator==(const WellKnownResponse&) const = default;
};

class IOIDCRepository {
 public:
  virtual ~IOIDCRepository() = default;

  // Ends that identity-server session.
  virtual Result<void> DeleteUserSession(const Context& ctx, const std::string& sessionState) = 0;
  // Names of the realm's client scopes whose protocol is one of `args`, in
  // the server's order; no protocols means "openid-connect".
  virtual Result<std::vector<std::string>> GetClientScopes(const Context& ctx, const std::vector<std::string>& args) = 0;
  // The product client's secret; empty when it has none.
  virtual Result<std::string> GetClientSecret(const Context& ctx) = 0;
  virtual Result<OIDCTokenResponse> GetTokenInfo(const Context& ctx, const OIDCTokenRequest& req) = 0;
  // The user info of the realm for that bearer token.
  virtual Result<OIDCUserInfoResponse> GetUserInfo(const Context& ctx, const std::string& token) = 0;
  virtual Result<WellKnownResponse> GetWellKnownConfig(const Context& ctx) = 0;
};

}  // namespace orvane::domain
