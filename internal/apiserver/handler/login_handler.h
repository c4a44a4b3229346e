// The login API (gRPC service v1alpha1.login.Login, REST through the in-process
// path): the console's whole sign-in cycle over the identity server's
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
#include "internal/apiserver/handler/session_limits.h"
#include "internal/apiserver/handler/registration.h"
#include "internal/apiserver/server_options.h"
#include "internal/domain/login_service.h"
#include "internal/domain/security_policy_service.h"
#include "internal/domain/user_service.h"
#include "internal/domain/webhook_event.h"
#include "internal/infra/utils/browser_address.h"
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
  std::shared_ptr<domain::WebhookPublisher> Events;  // null: no sign-in events published
  std::shared_ptr<LoginStateSigner> States;           // null: from the environment
  // The console addresses a sign-in may return to (the code and the state
  // go there); empty: only the origin the browser asked.
  utils::CallbackAllowList Callbacks;
  // How long a sign-in's decision waits for its session's start second to
  // pass (see session_limits.h); negative: from the environment.
  std::chrono::milliseconds SessionSettle{-1};
};

class LoginHandler : public IHandler, public std::enable_shared_from_this<LoginHandler> {
 public:
  explicit LoginHandler(LoginHandlerParts parts);

  // The six methods on the method table, then the REST routes through the
  // in-process path.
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

  // Nothing, or InvalidArgument when `callbackUrl` is not one of the
  // console's addresses (an empty one stands for the client's registered
  // address and passes).
  Result<void> CheckCallback(const Context& ctx, const std::string& callbackUrl) const;

 private:
  struct SignIn {
    std::string idToken, refreshToken, username;
  };
  // The token grant, the claims, the session limits, the last-login time and
  // the LOGIN event: what both sign-ins share.
  Result<SignIn> signIn(const Context& ctx, const domain::LoginGrant& grant, std::string& idTokenOut);
  // A login or logout event of `userId`, for the webhooks of the client
  // that `token` (the session's ID or access token) was issued to only.
  void publish(std::string_view action, const std::string& userId, std::string_view token);
  void injectLoginAudit(const Context& ctx, int status, const std::string& idToken, const char* uri, const char* verb);
  void injectLogoutAudit(const Context& ctx, int status);
  void writeAudit(const Context& ctx, const char* uri, const char* verb, int status, const std::string& name);

  LoginHandlerParts parts_;
  std::shared_ptr<SessionLimits> limits_;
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
