// The OIDC facade (gRPC service v1alpha1.oidc.OIDC, six REST routes bound in
// process): the realm's token endpoint, discovery document and user info for
// client applications, the end of the caller's identity-server session, an
// empty logout stub, and the product client's own settings.
//
// The routes are bound in process, so no gRPC interceptor runs for their REST
// calls and none is audited. Five routes are public. The product client's
// settings carry its secret: REST refuses them to everyone (the route is in
// no authorization table, and the handler refuses calls the gateway makes);
// direct gRPC callers need kClientConfigPermission, which the direct-call
// check and the handler both verify.
#pragma once

#include <memory>
#include <string_view>

#include "api/protogen/v1alpha1/oidc/oidc.pb.h"
#include "internal/apiserver/handler/session_limits.h"
#include "internal/apiserver/server_options.h"
#include "internal/domain/authz_verify.h"
#include "internal/domain/oidc_service.h"
#include "internal/infra/config/config.h"

namespace orvane::apiserver::handler {

namespace oidcpb = ::v1alpha1::oidc;

inline constexpr std::string_view kOIDCServiceName = "v1alpha1.oidc.OIDC";
// Reading the product client's settings is reading a client application.
inline constexpr char kClientConfigPermission[] = "orvane.client.get";

class OIDCHandler : public IHandler, public std::enable_shared_from_this<OIDCHandler> {
 public:
  // `limits`: the session limits a sign-in through the token route must
  // keep; null limits nothing.
  OIDCHandler(config::Config conf, std::shared_ptr<domain::IOIDCService> oidcService,
              std::shared_ptr<domain::IAuthzVerifyService> authzVerify, std::shared_ptr<SessionLimits> limits = nullptr)
      : conf_(std::move(conf)),
        OIDCService(std::move(oidcService)),
        AuthzVerify(std::move(authzVerify)),
        Limits(std::move(limits)) {}

  // Adds the six methods to the method table and serves their routes in
  // process.
  Result<void> RegisterToServer(const ServerOptions& opts) override;

  // The request's three rules (InvalidArgument, all failures joined), then
  // the realm's token endpoint with the whole request (Internal with the
  // identity server's text when it refuses). A sign-in (password or code
  // grant) keeps the session limits like the console's: one beyond them
  // ends its new session and is refused with the translated limit error.
  Result<oidcpb::OIDCTokenResponse> OIDCToken(const Context& ctx, const oidcpb::OIDCTokenRequest& req);
  // The realm's discovery document, fetched on every call (Internal on failure).
  Result<oidcpb::WellKnownResponse> WellKnown(const Context& ctx, const oidcpb::WellKnownRequest& req);
  // The user info of the caller's bearer token, which the identity server
  // judges; a missing or malformed bearer token is InvalidArgument.
  Result<oidcpb::OIDCUserInfoResponse> OIDCUserInfo(const Context& ctx, const oidcpb::OIDCUserInfoRequest& req);
  // Ends the identity-server session of the caller's verified token; a
  // session the server no longer knows counts as ended.
  Result<oidcpb::OIDCLogoutResponse> OIDCLogout(const Context& ctx, const oidcpb::OIDCLogoutRequest& req);
  // Does nothing: no redirect, no session ended.
  Result<oidcpb::RedirectFrontendLogoutResponse> RedirectFrontendLogout(
      const Context& ctx, const oidcpb::RedirectFrontendLogoutRequest& req);
  // The product client's settings, for direct gRPC callers holding
  // kClientConfigPermission; refused to REST callers, whoever they are.
  Result<oidcpb::OrvaneClientConfigResponse> OrvaneClientConfig(const Context& ctx,
                                                                const oidcpb::OrvaneClientConfigRequest& req);

 private:
  // The session limits for a sign-in the token route just made.
  Result<void> AdmitSignIn(const Context& ctx, const std::string& grantType, const domain::OIDCTokenResponse& token);

  config::Config conf_;
  std::shared_ptr<domain::IOIDCService> OIDCService;
  std::shared_ptr<domain::IAuthzVerifyService> AuthzVerify;
  std::shared_ptr<SessionLimits> Limits;
};

// The issuer address of `realm` under the identity server's public address
// `frontendUrl`: its path joined with "/realms/<realm>" and cleaned; scheme,
// host, query and fragment kept. A text that is not a URL fails with the
// parser's text.
Result<std::string> RealmEndpoint(const std::string& frontendUrl, const std::string& realm);

}  // namespace orvane::apiserver::handler
