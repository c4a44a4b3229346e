// The login API (gRPC service v1alpha1.login.Login, REST through the loopback
// endpoint): the console's whole sign-in cycle over the identity server's
// product realm.
//
//   RedirectLogin            the login address (response header "location",
//                            a 302 over REST) with a signed, single-use state
//   OIDCLogin                the code the identity server handed back, for
//                            tokens; the state must be one we issued
//   AuthenticateWithPassword user name and password, for tokens
//   RefreshToken             new tokens for the caller's own refresh token
//   OIDCLogout               ends the session of the caller's token
//   CheckSessionLimit        whether the session limits allow a sign-in
//
// Both sign-ins enforce the session limits themselves: a sign-in that opens
// a session beyond the user's or the system's limit ends that session again
// and is refused with the translated limit error. A sign-in records the
// last-login time, publishes a LOGIN webhook event (LOGOUT for a sign-out)
// and, when auditing is on, writes an audit record.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "api/auditsdk/v1alpha1/types/types.h"
#include "api/protogen/v1alpha1/login/login.pb.h"
#include "internal/apiserver/handler/login_state.h"
#include "internal/apiserver/handler/registration.h"
#include "internal/apiserver/server_options.h"
#include "internal/domain/login_service.h"
#include "internal/domain/security_policy_service.h"
#include "internal/domain/user_service.h"
#include "internal/domain/webhook_event.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::keycloak {
class KeycloakClient;
}  // namespace orvane::keycloak

namespace orvane::apiserver::handler {

namespace lg = ::v1alpha1::login;

inline constexpr std::string_view kLoginServiceName = "v1alpha1.login.Login";

// What discovery found for the product realm at start.
struct OrvaneOIDCProvider {
  std::string Issuer;  // the configured issuer address
  std::string AuthorizationEndpoint;
  std::string TokenEndpoint;
};

// OpenID Connect discovery of `issuer` (the configured address, its trailing
// "/" dropped, then "/.well-known/openid-configuration"), within 2 seconds,
// the server's certificate verified. Fails on a transport error, an error
// status, a document that is not a JSON object, or one without an
// authorization or token endpoint.
Result<OrvaneOIDCProvider> DiscoverOrvaneOIDCProvider(const std::string& issuer, const std::string& caFile = "");

// The identity-server calls of the login flow, over the product realm.
class ILoginIdentityServer {
 public:
  virtual ~ILoginIdentityServer() = default;
  // Whether the product client can be looked up (its secret included).
  virtual Result<void> CheckProductClient(const Context& ctx) = 0;
  // The refresh grant of the product client.
  virtual Result<domain::LoginTokens> RefreshUserToken(const Context& ctx, const std::string& refreshToken) = 0;
  virtual Result<int64_t> UserSessionCount(const Context& ctx, const std::string& userId) = 0;
  // Active sessions of the product client.
  virtual Result<int64_t> ClientSessionCount(const Context& ctx) = 0;
  // Not-found errors keep the form keycloak::IsNotFound recognises.
  virtual Result<void> DeleteUserSession(const Context& ctx, const std::string& sessionId) = 0;
};

std::shared_ptr<ILoginIdentityServer> NewKeycloakLoginIdentityServer(std::shared_ptr<keycloak::KeycloakClient> keycloak,
                                                                     std::string clientId);

struct LoginHandlerParts {
  std::shared_ptr<ILoginIdentityServer> Keycloak;
  OrvaneOIDCProvider Provider;
  std::string ClientId;  // keycloak.orvaneClient.clientId
  bool AuditEnabled = false;
  std::shared_ptr<auditsdk::v1alpha1::types::AuditInterface> AuditClient;  // used only when AuditEnabled
  std::shared_ptr<domain::IUserService> UserService;
  std::shared_ptr<domain::ILoginService> LoginService;
  std::shared_ptr<domain::ISecurityPolicyService> SecurityService;
  // Without a security-policy service: refuse every sign-in (the server's
  // wiring) or enforce no limits (a handler built for a narrower use).
  bool RefuseWithoutLimits = false;
  std::shared_ptr<domain::WebhookPublisher> Events;  // null: the process-wide exchange
  std::shared_ptr<LoginStateSigner> States;           // null: from the environment
};

class LoginHandler : public IHandler, public std::enable_shared_from_this<LoginHandler> {
 public:
  explicit LoginHandler(LoginHandlerParts parts);

  // The six methods on the method table, then the REST routes through the
  // loopback endpoint.
  Result<void> RegisterToServer(const ServerOptions& opts) override;

  Result<lg::LoginGetResponse> RedirectLogin(const Context& ctx, const lg::LoginGetRequest& req);
  Result<lg::LoginPostResponse> OIDCLogin(const Context& ctx, const lg::LoginPostRequest& req);
  Result<lg::AuthenticateWithPasswordResponse> AuthenticateWithPassword(
      const Context& ctx, const lg::AuthenticateWithPasswordRequest& req);
  Result<lg::LogoutResponse> OIDCLogout(const Context& ctx, const lg::LogoutRequest& req);
  Result<lg::RefreshTokenResponse> RefreshToken(const Context& ctx, const lg::RefreshTokenRequest& req);
  Result<lg::CheckSessionLimitResponse> CheckSessionLimit(const Context& ctx, const lg::CheckSessionLimitRequest& req);

  // The login address for `callbackUrl` with a fresh state.
  std::string AuthorizationAddress(const std::string& callbackUrl);

 private:
  struct SignIn {
    std::string idToken, refreshToken, username;
  };
  // The token grant, the claims, the session limits, the last-login time and
  // the LOGIN event: what both sign-ins share.
  Result<SignIn> signIn(const Context& ctx, const domain::LoginGrant& grant, std::string& idTokenOut);
  // Nothing, or the translated refusal when the limits leave no room for one
  // more session than `extra` already counted (1 after a sign-in, 0 before).
  Result<void> checkLoginSessionLimit(const Context& ctx, const std::string& userId, int64_t extra);
  // A login or logout event of `userId`, for the webhooks of the client
  // that `token` (the session's ID or access token) was issued to only.
  void publish(std::string_view action, const std::string& userId, std::string_view token);
  void injectLoginAudit(const Context& ctx, int status, const std::string& idToken, const char* uri, const char* verb);
  void injectLogoutAudit(const Context& ctx, int status);
  void writeAudit(const Context& ctx, const char* uri, const char* verb, int status, const std::string& name);

  LoginHandlerParts parts_;
};

namespace login_internal {
// The subject of a refresh token's payload, unchecked: "refresh token cannot
// be format" (not three parts), the decoder's or parser's text, "refresh
// token not exist sub".
Result<std::string> UidFromRefreshToken(std::string_view refreshToken);
// The external logout address when it is absolute (scheme and host), else empty.
std::string AbsoluteLogoutAddress(const std::string& address);
}  // namespace login_internal

}  // namespace orvane::apiserver::handler
