// The login handler's assembly: discovery of the product realm, the
// identity-server calls it makes, registration, and the login address.
#include "internal/apiserver/handler/login_handler.h"

#include <nlohmann/json.hpp>

#include "internal/infra/config/config.h"
#include "internal/infra/keycloak/keycloak.h"
#include "internal/infra/log/log.h"
#include "internal/apiserver/handler/method_registration.h"
#include "pkg/base/gofmt.h"
#include "pkg/jsondepth/parse.h"
#include "pkg/base/metadata.h"
#include "pkg/http/client.h"
#include "pkg/http/message.h"
#include "pkg/rpc/call.h"
#include "pkg/rpc/status.h"

namespace orvane::apiserver::handler {
namespace {

// A missing key and a value of another type both read as empty, so a number or null under the key
// gives "" where get would throw. Callers test for empty alone.
std::string LoginDocText(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Narrows the Keycloak client to the calls the login handler and its session limits need. Errors
// pass through unwrapped, which the session methods depend on: OIDCLogout tests them with
// IsNotFound and RefreshToken looks for an answer status of 400.
class KeycloakLoginIdentityServer : public ILoginIdentityServer {
 public:
  KeycloakLoginIdentityServer(std::shared_ptr<keycloak::KeycloakClient> kc, std::string clientId)
      : kc_(std::move(kc)), clientId_(std::move(clientId)) {}

  // Only the lookup's success counts; the client it finds is dropped.
  Result<void> CheckProductClient(const Context& ctx) override {
    auto client = kc_->GetClientByClientID(ctx, clientId_);
    if (!client) return Fail(client.error());
    return Ok();
  }
  Result<domain::LoginTokens> RefreshUserToken(const Context& ctx, const std::string& refreshToken) override {
    auto jwt = kc_->RefreshUserToken(ctx, refreshToken);
    if (!jwt) return Fail(jwt.error());
    return domain::LoginTokens{jwt->IDToken, jwt->RefreshToken};
  }
  Result<std::vector<SessionStart>> UserSessions(const Context& ctx, const std::string& userId) override {
    auto sessions = kc_->GetUserSessions(ctx, userId);
    if (!sessions) return Fail(sessions.error());
    std::vector<SessionStart> out;
    out.reserve(sessions->size());
    // A session without an id or a start time is kept, with "" or 0 in its place, so the list
    // stays as long as the identity server's answer.
    for (const auto& s : *sessions) out.push_back({s.ID().value_or(""), s.Start().value_or(0)});
    return out;
  }
  Result<int64_t> ClientSessionCount(const Context& ctx) override {
    auto count = kc_->GetClientSessionCount(ctx);
    if (!count) return Fail(count.error());
    // An answer that carries no count reads as zero sessions, not as an error.
    return count->Count.value_or(0);
  }
  Result<void> DeleteUserSession(const Context& ctx, const std::string& sessionId) override {
    return kc_->DeleteUserSession(ctx, sessionId);
  }

 private:
  std::shared_ptr<keycloak::KeycloakClient> kc_;
  std::string clientId_;
};

}  // namespace

std::shared_ptr<ILoginIdentityServer> NewKeycloakLoginIdentityServer(std::shared_ptr<keycloak::KeycloakClient> keycloak,
                                                                     std::string clientId) {
  return std::make_shared<KeycloakLoginIdentityServer>(std::move(keycloak), std::move(clientId));
}

Result<OrvaneOIDCProvider> DiscoverOrvaneOIDCProvider(const std::string& issuer, const std::string& caFile) {
  http::ClientOptions o;
  o.timeout = std::chrono::seconds(2);
  o.connect_timeout = o.timeout;
  o.proxy_from_environment = false;
  o.tls.ca_file = caFile;
  http::Client client(o);
  // The trimming works on a copy because Issuer below keeps the configured spelling. Every
  // trailing slash goes: "realm//" is asked as "realm/.well-known/openid-configuration".
  std::string base = issuer;
  while (!base.empty() && base.back() == '/') base.pop_back();
  http::ClientRequest req;
  req.url = base + "/.well-known/openid-configuration";
  // Caps the body at 1,048,576 bytes (1 MiB).
  req.max_response_bytes = 1 << 20;
  auto resp = client.Do(Context::Background(), req);
  if (!resp) return Fail(resp.error());
  // A 404 fails with the text "404 Not Found". Any status below 400 goes on to the parser, where
  // the object and endpoint checks decide.
  if (resp->status >= 400) {
    return Fail(gofmt::Sprintf("%d %s", resp->status, std::string(http::ReasonPhrase(resp->status))));
  }
  auto doc = jsondepth::Parse(resp->body);
  if (!doc.is_object()) return Fail("oidc: discovery document is not a JSON object");
  OrvaneOIDCProvider p;
  p.Issuer = issuer;
  p.AuthorizationEndpoint = LoginDocText(doc, "authorization_endpoint");
  p.TokenEndpoint = LoginDocText(doc, "token_endpoint");
  // LoginDocText folds absent, non-string and empty values together, so these two checks cover all
  // three cases.
  if (p.AuthorizationEndpoint.empty()) return Fail("oidc: discovery document has no authorization_endpoint");
  if (p.TokenEndpoint.empty()) return Fail("oidc: discovery document has no token_endpoint");
  return p;
}

// Fills in what the caller left at its default, then builds the limits. Keycloak must be set,
// since RedirectLogin calls it without a null check.
LoginHandler::LoginHandler(LoginHandlerParts parts) : parts_(std::move(parts)) {
  if (!parts_.States) parts_.States = LoginStateSigner::FromEnvironment();
  // Zero is a valid setting and is kept; only a negative value, such as the default of -1 ms, is
  // replaced. This has to come before the limits are built, because they are given the resolved
  // value.
  if (parts_.SessionSettle.count() < 0) parts_.SessionSettle = SessionLimits::SettleFromEnvironment();
  limits_ = std::make_shared<SessionLimits>(parts_.Keycloak, parts_.SecurityService, parts_.RefuseWithoutLimits,
                                            parts_.SessionSettle);
}

std::shared_ptr<IHandler> MakeLoginHandler(const config::Config& conf, std::shared_ptr<keycloak::KeycloakClient> keycloak,
                                           std::shared_ptr<domain::IUserService> users,
                                           std::shared_ptr<domain::ILoginService> login,
                                           std::shared_ptr<domain::ISecurityPolicyService> security,
                                           std::shared_ptr<auditsdk::v1alpha1::types::AuditInterface> audit,
                                           std::shared_ptr<domain::WebhookPublisher> events, const std::string& caFile) {
  // A login address needs the product realm's endpoints: without them the
  // server must not start.
  auto provider = DiscoverOrvaneOIDCProvider(conf.oidcProvider.orvane, caFile);
  // The dereference of provider further down relies on Fatalw not returning.
  if (!provider) log::Fatalw("new oidc provider failed", "error", provider.error());
  // The server still starts in this case. The refusals come later, from RefuseWithoutLimits being
  // set below. The test must stay above the move of security, which leaves the pointer null.
  if (!security) log::Error("no security-policy service: every sign-in is refused");
  LoginHandlerParts parts;
  parts.ClientId = conf.keycloak.orvaneClient ? conf.keycloak.orvaneClient->clientId : "";
  // ClientId is copied here, not moved, because AuthorizationAddress needs it again for client_id.
  parts.Keycloak = NewKeycloakLoginIdentityServer(std::move(keycloak), parts.ClientId);
  parts.Provider = std::move(*provider);
  parts.AuditEnabled = conf.auditEnabled;
  parts.AuditClient = std::move(audit);
  parts.UserService = std::move(users);
  parts.LoginService = std::move(login);
  parts.SecurityService = std::move(security);
  parts.Events = std::move(events);
  parts.RefuseWithoutLimits = true;
  auto callbacks = utils::CallbackAllowList::Create(utils::ConsoleAddressesFromEnvironment());
  if (!callbacks) log::Fatalw("new login handler failed", "error", callbacks.error());
  parts.Callbacks = std::move(*callbacks);
  // States and SessionSettle were not set above, so the constructor takes both from the
  // environment.
  return std::make_shared<LoginHandler>(std::move(parts));
}

Result<void> LoginHandler::RegisterToServer(const ServerOptions& opts) {
  if (!opts.Methods) return Fail("login handler: the server options carry no method table");
  // shared_from_this requires that a shared_ptr already owns the handler, as MakeLoginHandler
  // arranges; on a stack object, or in the constructor, it throws.
  MethodBinder<LoginHandler> bind(*opts.Methods, kLoginServiceName, shared_from_this());
  using H = LoginHandler;
  // The braced list is built in full before the loop body runs, so all six binds are attempted
  // even when the first fails, and the first error in list order is returned. Nothing here unbinds
  // the methods that succeeded.
  for (auto r : {
           bind("RedirectLogin", &H::RedirectLogin),
           bind("OIDCLogin", &H::OIDCLogin),
           bind("OIDCLogout", &H::OIDCLogout),
           bind("RefreshToken", &H::RefreshToken),
           bind("CheckSessionLimit", &H::CheckSessionLimit),
           bind("AuthenticateWithPassword", &H::AuthenticateWithPassword),
       }) {
    if (!r) return r;
  }
  // Through the gRPC server's in-process path: the REST calls pass the interceptors,
  // and the "location" header a method sets reaches the gateway.
  if (opts.GatewayMux == nullptr) return Fail("login handler: the server options carry no gateway");
  return opts.GatewayMux->RegisterFromEndpoint(kLoginServiceName, opts.GRPCAddr, opts.GRPCDialOpt);
}

std::string LoginHandler::AuthorizationAddress(const std::string& callbackUrl) {
  // RFC 6749, 4.1.1, the parameters in key order.
  std::string address = parts_.Provider.AuthorizationEndpoint;
  // The endpoint may already have a query: "/auth" continues with "?client_id=", "/auth?a=1" with
  // "&client_id=".
  address += address.find('?') == std::string::npos ? "?" : "&";
  address += "client_id=" + http::QueryEscape(parts_.ClientId);
  if (!callbackUrl.empty()) address += "&redirect_uri=" + http::QueryEscape(callbackUrl);
  address += "&response_type=code&scope=" + http::QueryEscape("openid profile email");
  // Each call issues a new state, which OIDCLogin later redeems, so build an address only when it
  // will be handed out.
  address += "&state=" + http::QueryEscape(parts_.States->Issue());
  return address;
}

Result<void> LoginHandler::CheckCallback(const Context& ctx, const std::string& callbackUrl) const {
  // This matters to RedirectLogin only: OIDCLogin refuses an empty callback before it gets here.
  if (callbackUrl.empty()) return Ok();
  // The Host the browser sent (the gateway forwards it); a direct gRPC
  // caller has none, so only a configured address serves it.
  std::string host;
  if (const IncomingMetadata* md = ctx.Value<IncomingMetadata>()) host = md->md.First("x-forwarded-host");
  if (auto allowed = parts_.Callbacks.Check(callbackUrl, host); !allowed) {
    return Fail(rpc::StatusError(rpc::Code::kInvalidArgument, allowed.error().text()));
  }
  return Ok();
}

Result<lg::LoginGetResponse> LoginHandler::RedirectLogin(const Context& ctx, const lg::LoginGetRequest& req) {
  // The identity server is asked on every call, and any failure of that lookup, an unreachable
  // server included, reaches the caller as InvalidArgument.
  if (auto client = parts_.Keycloak->CheckProductClient(ctx); !client) {
    return Fail(rpc::StatusError(rpc::Code::kInvalidArgument,
                                 "rpc error: code = InvalidArgument desc = get client failed " + client.error().text()));
  }
  // Before a state is issued: the code and the state go only to the console.
  if (auto allowed = CheckCallback(ctx, req.callback_url()); !allowed) return Fail(allowed.error());
  // The address travels only in this header, as the response message stays empty. If the header
  // cannot be set, the call still succeeds and the failure shows only in the log.
  if (!rpc::SetHeader(ctx, "location", AuthorizationAddress(req.callback_url()))) {
    log::Errorf("set grpc headers error: %s", "the call carries no response headers");
  }
  return lg::LoginGetResponse{};
}

}  // namespace orvane::apiserver::handler
