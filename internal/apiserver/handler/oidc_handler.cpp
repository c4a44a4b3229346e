/*
 * Puts the realm's OIDC operations behind typed methods: each reads what it needs from the request
 * or the caller's token, calls OIDCService and copies the answer into protobuf. A sign-in takes
 * one more step, in which AdmitSignIn checks the new session against Limits before the tokens are
 * handed out. User info and logout accept tokens of any client of the realm and use RefusedBearer
 * to give a precise refusal. The product client's settings are fetched only after the origin of
 * the call and the caller's permission are checked. The two factories differ in whether Limits is
 * set.
 */
#include "internal/apiserver/handler/oidc_handler.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <string>
#include <vector>

#include "internal/apiserver/handler/login_handler.h"
#include "internal/apiserver/handler/method_registration.h"
#include "internal/apiserver/handler/oidc_handler_factory.h"
#include "internal/apiserver/handler/registration.h"
#include "internal/infra/keycloak/keycloak.h"
#include "internal/infra/log/log.h"
#include "internal/infra/utils/token.h"
#include "internal/infra/utils/token_scope.h"
#include "internal/infra/utils/token_verifier.h"
#include "pkg/base/gofmt.h"
#include "pkg/http/clean_path.h"
#include "pkg/rpc/call.h"
#include "pkg/rpc/status.h"
#include "pkg/sshkey/base64.h"
#include "pkg/validate/validate.h"

namespace orvane::apiserver::handler {

using rpc::Code;

namespace {

Error OIDCInternal(const Error& err) { return rpc::StatusError(Code::kInternal, err.text()); }
// OrvaneClientConfig also uses this for failures of the service, so the code does not always point
// at the caller's request.
Error OIDCInvalidArgument(const Error& err) { return rpc::StatusError(Code::kInvalidArgument, err.text()); }

// The caller holds the permission through a verified token; both refusals
// read "permission denied", as the REST step and the direct-call check say.
Result<void> AdmitClientReader(const Context& ctx, domain::IAuthzVerifyService* authz) {
  const Error denied = rpc::StatusError(Code::kPermissionDenied, "permission denied");
  // A handler built without the verify service refuses everyone. The null test must also stay
  // ahead of the call through authz below.
  if (authz == nullptr || !utils::GetUserNameAndGroupByJwt(ctx)) return Fail(denied);
  auto granted = authz->VerifyGlobalPermission(ctx, kClientConfigPermission);
  // The outer result says whether the check could run, the inner value whether the permission is
  // held. A check that could not run refuses as well, and is logged because the caller's answer
  // hides the cause.
  if (!granted) {
    log::Warnw("product client settings: permission check failed", "error", granted.error());
    return Fail(denied);
  }
  if (!*granted) return Fail(denied);
  return Ok();
}

// Unauthenticated with the reason, when the caller's token is genuine but
// opens nothing (of no bearer kind, outside its times, its account disabled
// or deleted); the facade serves every client of the realm.
std::optional<Error> RefusedBearer(const Context& ctx, const std::string& token) {
  // The scheme is put back in front because the token arrives here without it. An empty result
  // means no such reason was found, not that the token is valid: OIDCUserInfo then lets the
  // identity server judge it, and OIDCLogout falls back to its own error.
  auto why = utils::BearerRefusalOf(utils::AcceptAnyRealmClient(ctx), "Bearer " + token);
  if (!why) return std::nullopt;
  return rpc::StatusError(Code::kUnauthenticated, *why);
}

}  // namespace

Result<std::string> RealmEndpoint(const std::string& frontendUrl, const std::string& realm) {
  auto parsed = boost::urls::parse_uri_reference(frontendUrl);
  if (!parsed) return Fail(gofmt::Sprintf("parse %q: %s", frontendUrl, parsed.error().message()));
  // The parse result is a read-only view of frontendUrl's characters; this copy owns its buffer,
  // so its path can be replaced.
  boost::urls::url url(*parsed);
  // The extra slash makes the join work with or without a trailing one, and cleaning removes the
  // doubles: path "/auth" and realm "demo" give "/auth//realms/demo", then "/auth/realms/demo".
  // path() is decoded and set_path encodes again, so escapes are not encoded twice.
  url.set_path(http::CleanPath(std::string(url.path()) + "/" + "/realms/" + realm));
  return std::string(url.buffer());
}

Result<oidcpb::OIDCTokenResponse> OIDCHandler::OIDCToken(const Context& ctx, const oidcpb::OIDCTokenRequest& req) {
  if (auto v = validate::ValidateAll(&req); !v) return Fail(OIDCInvalidArgument(v.error()));
  // Matched by position against domain::OIDCTokenRequest: these are all strings, so a swapped pair
  // would compile and send, for example, the code as the secret.
  domain::OIDCTokenRequest in{req.client_id(), req.grant_type(), req.client_secret(), req.code(), req.redirect_uri(),
                              req.username(),  req.password(),   req.refresh_token(), req.scope()};
  auto token = OIDCService->GetTokenInfo(ctx, in);
  if (!token) return Fail(OIDCInternal(token.error()));
  // Admission can only follow the exchange, since the session exists once the identity server has
  // answered. On refusal the tokens are dropped here and never reach the response.
  if (auto admitted = AdmitSignIn(ctx, req.grant_type(), *token); !admitted) return Fail(admitted.error());
  oidcpb::OIDCTokenResponse out;
  out.set_access_token(token->AccessToken);
  out.set_id_token(token->IdToken);
  out.set_expires_in(token->ExpiresIn);
  out.set_refresh_expires_in(token->RefreshExpiresIn);
  out.set_refresh_token(token->RefreshToken);
  out.set_token_type(token->TokenType);
  out.set_not_before_policy(token->NotBeforePolicy);
  out.set_session_state(token->SessionState);
  out.set_scope(token->Scope);
  return out;
}

// Finds the account behind a new session from the token just issued, then leaves the decision to
// Limits. The caller must pass on a failure without releasing the tokens.
Result<void> OIDCHandler::AdmitSignIn(const Context& ctx, const std::string& grantType,
                                      const domain::OIDCTokenResponse& token) {
  // A refresh continues a session that was admitted when it began; a
  // service account's token opens none.
  if (!Limits || (grantType != "password" && grantType != "authorization_code") || token.SessionState.empty()) {
    // Without Limits nothing is checked, and an answer with no session state leaves no session to
    // count or end.
    return Ok();
  }
  // The token is the identity server's answer for a client of the realm,
  // whichever: its subject is read from the verified token.
  const Context anyClient = utils::AcceptAnyRealmClient(ctx);
  // The ID token is preferred, but an identity server issues one only when the openid scope
  // applies, so the access token stands in for it.
  const std::string& signed_token = token.IdToken.empty() ? token.AccessToken : token.IdToken;
  auto who = utils::GetUserIdAndSessionStateByJwt(signed_token, anyClient);
  std::string uid = who ? who->id : "";
  if (!who) {
    // A failed read may still carry the subject in its error; using that id lets the sign-in be
    // checked against its account instead of being refused as unreadable.
    if (const auto* partial = who.error().As<utils::UserIdAndSessionState>()) uid = partial->id;
  }
  if (uid.empty()) {
    // Unreadable: the session cannot be placed, so it does not stay.
    if (auto ended = OIDCService->DeleteUserSession(ctx, token.SessionState); !ended && !keycloak::IsNotFound(ended.error())) {
      // A failed ending is only logged, as the sign-in is refused with the same answer either way.
      // A session that is already gone counts as ended and is not logged.
      log::Errorw("end an unplaceable session failed", "error", ended.error());
    }
    return Fail(rpc::StatusError(Code::kInternal, "the new session's token cannot be read"));
  }
  // The session id comes from the token answer, not from the parsed token, so a partial read that
  // gave only the id is enough.
  return Limits->Admit(ctx, uid, token.SessionState);
}

Result<oidcpb::WellKnownResponse> OIDCHandler::WellKnown(const Context& ctx, const oidcpb::WellKnownRequest&) {
  auto doc = OIDCService->GetWellKnownConfig(ctx);
  if (!doc) return Fail(OIDCInternal(doc.error()));
  oidcpb::WellKnownResponse out;
  out.set_issuer(doc->Issuer);
  out.set_authorization_endpoint(doc->AuthorizationEndpoint);
  out.set_token_endpoint(doc->TokenEndpoint);
  out.set_jwks_uri(doc->JwksUri);
  out.set_userinfo_endpoint(doc->UserinfoEndpoint);
  out.set_introspection_endpoint(doc->IntrospectionEndpoint);
  for (const auto& alg : doc->IdTokenSigningAlgValuesSupported) out.add_id_token_signing_alg_values_supported(alg);
  out.set_end_session_endpoint(doc->EndSessionEndpoint);
  return out;
}

Result<oidcpb::OIDCUserInfoResponse> OIDCHandler::OIDCUserInfo(const Context& ctx, const oidcpb::OIDCUserInfoRequest&) {
  auto token = utils::GetBearerToken(ctx);
  // The message is the whole text of the bearer reader's status.
  if (!token) return Fail(OIDCInvalidArgument(token.error()));
  // The identity server may still answer for an account that is disabled or
  // gone (or fail on it): such a token, and one of no bearer kind, is
  // refused here, whatever it would say.
  if (auto refused = RefusedBearer(ctx, *token)) return Fail(std::move(*refused));
  // A token RefusedBearer has nothing against is sent on as it came; if the identity server then
  // rejects it, the caller gets Internal with that text.
  auto info = OIDCService->GetUserInfo(ctx, *token);
  if (!info) return Fail(OIDCInternal(info.error()));
  oidcpb::OIDCUserInfoResponse out;
  out.set_sub(info->Sub);
  out.set_preferred_username(info->PreferredUsername);
  out.set_email(info->Email);
  out.set_locale(info->Locale);
  return out;
}

Result<oidcpb::OIDCLogoutResponse> OIDCHandler::OIDCLogout(const Context& ctx, const oidcpb::OIDCLogoutRequest&) {
  // The facade serves every client of the realm: its tokens need not be
  // the product client's.
  auto session = utils::GetSessionStateByJwtToken(utils::AcceptAnyRealmClient(ctx));
  if (!session) {
    // Looks for a better answer than the failed session read: a genuine token that opens nothing
    // gives Unauthenticated with its reason. Everything else, including a missing bearer token,
    // ends in the Internal answer below.
    if (auto token = utils::GetBearerToken(ctx)) {
      if (auto refused = RefusedBearer(ctx, *token)) return Fail(std::move(*refused));
    }
    return Fail(OIDCInternal(session.error()));
  }
  // Letting "not found" pass makes a repeated logout succeed while the token still verifies.
  if (auto r = OIDCService->DeleteUserSession(ctx, *session); !r && !keycloak::IsNotFound(r.error())) {
    return Fail(OIDCInternal(r.error()));
  }
  return oidcpb::OIDCLogoutResponse();
}

Result<oidcpb::RedirectFrontendLogoutResponse> OIDCHandler::RedirectFrontendLogout(
    const Context&, const oidcpb::RedirectFrontendLogoutRequest&) {
  return oidcpb::RedirectFrontendLogoutResponse();
}

Result<oidcpb::OrvaneClientConfigResponse> OIDCHandler::OrvaneClientConfig(const Context& ctx,
                                                                           const oidcpb::OrvaneClientConfigRequest&) {
  // Served to direct gRPC callers only: a call the gateway made (REST) is
  // refused like any caller without the permission.
  if (const rpc::ServerCall* call = rpc::CallOf(ctx); call == nullptr || call->from_gateway()) {
    // A context without a ServerCall is refused too, as nothing shows that it is a direct call.
    return Fail(rpc::StatusError(Code::kPermissionDenied, "permission denied"));
  }
  // Must stay ahead of GetClientSecret, so that the secret is not even fetched for a caller who is
  // refused.
  if (auto admitted = AdmitClientReader(ctx, AuthzVerify.get()); !admitted) return Fail(admitted.error());
  const auto& realm = conf_.keycloak.orvaneRealmRepresentation;
  std::string endpoint;
  if (realm) {
    // Without a realm or this attribute the endpoint stays empty and the call still succeeds.
    if (auto it = realm->attributes.find("frontendUrl"); it != realm->attributes.end()) {
      auto joined = RealmEndpoint(it->second, realm->realm);
      if (!joined) return Fail(joined.error());  // a plain error: Unknown
      endpoint = *joined;
    }
  }
  auto secret = OIDCService->GetClientSecret(ctx);
  if (!secret) return Fail(OIDCInvalidArgument(secret.error()));
  auto scopes = OIDCService->GetClientScopes(ctx, {});
  if (!scopes) return Fail(OIDCInvalidArgument(scopes.error()));
  std::string scope;
  // Joined by commas without spaces: "openid" and "email" give "openid,email", and an empty list
  // gives an empty text.
  for (const auto& s : *scopes) scope += (scope.empty() ? "" : ",") + s;

  oidcpb::OrvaneClientConfigResponse out;
  // With no product client configured, the id is answered empty.
  out.set_client_id(conf_.keycloak.orvaneClient ? conf_.keycloak.orvaneClient->clientId : "");
  out.set_endpoint(endpoint);
  out.set_groups_claim("groups");
  out.set_name("keycloak");
  out.set_scope(scope);
  out.set_user_claim("preferred_username");
  // Base64 is an encoding, not encryption: the reader decodes it to get the secret, so this
  // response is as sensitive as the plain text.
  out.set_client_secret(sshkey::Base64Encode(*secret));
  return out;
}

Result<void> OIDCHandler::RegisterToServer(const ServerOptions& opts) {
  if (!opts.Methods || opts.GatewayMux == nullptr) {
    return Fail("oidc handler: the method table and the gateway are needed");
  }
  // The binder's copies of this pointer keep the handler alive in the table. Each bind below
  // returns at its first failure; methods added before it are not taken back here.
  MethodBinder<OIDCHandler> bind(*opts.Methods, kOIDCServiceName, shared_from_this());
  if (auto r = bind("OIDCToken", &OIDCHandler::OIDCToken); !r) return r;
  if (auto r = bind("WellKnown", &OIDCHandler::WellKnown); !r) return r;
  if (auto r = bind("OIDCUserInfo", &OIDCHandler::OIDCUserInfo); !r) return r;
  if (auto r = bind("OIDCLogout", &OIDCHandler::OIDCLogout); !r) return r;
  if (auto r = bind("RedirectFrontendLogout", &OIDCHandler::RedirectFrontendLogout); !r) return r;
  if (auto r = bind("OrvaneClientConfig", &OIDCHandler::OrvaneClientConfig); !r) return r;
  // Comes last, so the gateway is connected only to a table that already holds all six methods.
  return opts.GatewayMux->RegisterInProcess(kOIDCServiceName, opts.Methods);
}

std::shared_ptr<IHandler> MakeOIDCHandler(const config::Config& conf, std::shared_ptr<domain::IOIDCService> oidc,
                                          std::shared_ptr<domain::IAuthzVerifyService> verify) {
  // Limits keeps its null default here, so AdmitSignIn admits every sign-in.
  return std::make_shared<OIDCHandler>(conf, std::move(oidc), std::move(verify));
}

std::shared_ptr<IHandler> MakeOIDCHandlerWithSessionLimits(const config::Config& conf,
                                                           std::shared_ptr<domain::IOIDCService> oidc,
                                                           std::shared_ptr<domain::IAuthzVerifyService> verify,
                                                           std::shared_ptr<keycloak::KeycloakClient> keycloak,
                                                           std::shared_ptr<domain::ISecurityPolicyService> security) {
  const std::string clientId = conf.keycloak.orvaneClient ? conf.keycloak.orvaneClient->clientId : "";
  // The keycloak client serves only the session limits; the handler's own calls go through oidc.
  // The settle value is read from the environment once, when the handler is built, and an
  // unconfigured product client leaves clientId empty.
  auto limits = std::make_shared<SessionLimits>(NewKeycloakLoginIdentityServer(std::move(keycloak), clientId),
                                                std::move(security), /*refuseWithoutLimits=*/true,
                                                SessionLimits::SettleFromEnvironment());
  return std::make_shared<OIDCHandler>(conf, std::move(oidc), std::move(verify), std::move(limits));
}

}  // namespace orvane::apiserver::handler
