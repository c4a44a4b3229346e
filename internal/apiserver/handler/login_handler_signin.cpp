// The two sign-ins of the login handler, the session limits they enforce,
// and what a sign-in or sign-out leaves behind: the last-login time, the
// webhook event and the audit record.
#include <chrono>
#include <functional>

#include "internal/apiserver/handler/errs_mapping.h"
#include "internal/apiserver/handler/login_handler.h"
#include "internal/infra/errs/i18n_error.h"
#include "internal/infra/keycloak/keycloak.h"
#include "internal/infra/log/log.h"
#include "internal/infra/types/time.h"
#include "internal/infra/utils/token.h"
#include "internal/infra/audit/audit_create.h"
#include "pkg/rpc/status.h"

namespace orvane::apiserver::handler {
namespace {

constexpr char kLoginAuditUri[] = "/apis/orvane.io/v1alpha1/login";
constexpr char kPasswordAuditUri[] = "/apis/orvane.io/v1alpha1/authenticate-with-password";
constexpr char kLogoutAuditUri[] = "/apis/orvane.io/v1alpha1/logout";

Error SignInInvalid(const Error& err) { return rpc::StatusError(rpc::Code::kInvalidArgument, err.text()); }

// Runs its action on every way out of the scope it is declared in.
class OnSignInExit {
 public:
  explicit OnSignInExit(std::function<void()> action) : action_(std::move(action)) {}
  ~OnSignInExit() { action_(); }
  OnSignInExit(const OnSignInExit&) = delete;
  OnSignInExit& operator=(const OnSignInExit&) = delete;

 private:
  std::function<void()> action_;
};

// The first field the code exchange needs that the request left empty, as
// the JSON body names it; empty when all are there. Without this check the
// identity server's bare "400 Bad Request" was all a caller learnt.
std::string MissingLoginField(const lg::LoginPostRequest& req) {
  if (req.code().empty()) return "code";
  if (req.state().empty()) return "state";
  if (req.callback_url().empty()) return "callbackUrl";
  return "";
}

}  // namespace

Result<LoginHandler::SignIn> LoginHandler::signIn(const Context& ctx, const domain::LoginGrant& grant,
                                                  std::string& idTokenOut) {
  if (!parts_.LoginService) return Fail(rpc::StatusError(rpc::Code::kInvalidArgument, "login service is not available"));
  auto tokens = parts_.LoginService->OpenidConnectToken(ctx, grant);
  if (!tokens) return Fail(SignInInvalid(tokens.error()));
  idTokenOut = tokens->IDToken;
  auto who = utils::GetUserNameAndIdByJwt(tokens->IDToken, ctx);
  if (!who) return Fail(SignInInvalid(who.error()));

  // The new session is decided in the order of session starts; one beyond
  // the limits is ended again.
  std::string session;
  if (auto claims = utils::GetUserIdAndSessionStateByJwt(tokens->IDToken, ctx); claims) {
    session = claims->session_state;
  }
  if (auto allowed = limits_->Admit(ctx, who->id, session); !allowed) return Fail(allowed.error());

  const int64_t now_ms = types::Time::Now().UnixMS();
  if (auto r = parts_.UserService->UpdateUserLastLoginTime(ctx, who->id, now_ms); !r) {
    log::Warnw("Set user last login time failed", "userId", who->id, "error", r.error());
  }
  publish(domain::WebhookActionLogin, who->id, tokens->IDToken);
  return SignIn{tokens->IDToken, tokens->RefreshToken, who->username};
}

Result<lg::LoginPostResponse> LoginHandler::OIDCLogin(const Context& ctx, const lg::LoginPostRequest& req) {
  int status = 500;
  std::string idToken;
  OnSignInExit audit([&] { injectLoginAudit(ctx, status, idToken, kLoginAuditUri, "Login"); });
  // A refusal is audited with the status its caller gets.
  auto refuse = [&status](Error err) {
    status = HTTPStatusOfError(err);
    return Fail(std::move(err));
  };
  log::Debugf("redirect uri %s", req.callback_url());
  if (auto missing = MissingLoginField(req); !missing.empty()) {
    return refuse(rpc::StatusError(
        rpc::Code::kInvalidArgument,
        "the field \"" + missing + "\" is required: code, state and callbackUrl come from the identity server's "
        "redirect to the callback address (sessionState too, when it sends one)"));
  }
  // A code meant for another address is never exchanged here.
  if (auto allowed = CheckCallback(ctx, req.callback_url()); !allowed) return refuse(allowed.error());
  // Only a state this server issued, once: before the code is exchanged.
  if (auto state = parts_.States->Redeem(req.state()); !state) return refuse(SignInInvalid(state.error()));
  auto in = signIn(ctx, domain::GrantAuthorizationCode{req.code(), req.session_state(), req.callback_url(), req.state()},
                   idToken);
  if (!in) return refuse(in.error());
  lg::LoginPostResponse resp;
  resp.set_id_token(in->idToken);
  resp.set_refresh_token(in->refreshToken);
  resp.set_username(in->username);
  status = 200;
  return resp;
}

Result<lg::AuthenticateWithPasswordResponse> LoginHandler::AuthenticateWithPassword(
    const Context& ctx, const lg::AuthenticateWithPasswordRequest& req) {
  int status = 500;
  std::string idToken;
  OnSignInExit audit([&] { injectLoginAudit(ctx, status, idToken, kPasswordAuditUri, "AuthenticateWithPassword"); });
  auto in = signIn(ctx, domain::GrantPassword{req.username(), req.password()}, idToken);
  if (!in) {
    status = HTTPStatusOfError(in.error());
    return Fail(in.error());
  }
  lg::AuthenticateWithPasswordResponse resp;
  resp.set_id_token(in->idToken);
  resp.set_refresh_token(in->refreshToken);
  resp.set_username(in->username);
  status = 200;
  return resp;
}

void LoginHandler::publish(std::string_view action, const std::string& userId, std::string_view token) {
  // Scoped like the identity server's own user events: a sign-in at one
  // client is no business of another client's webhooks. A token that names
  // no client reaches none rather than all.
  if (!parts_.Events) return;
  auto client = utils::GetAuthorizedPartyByJwt(token);
  if (!client || client->empty()) {
    log::Warnw("webhook event not published: the token names no client", "action", action, "userId", userId);
    return;
  }
  auto user = parts_.UserService->GetUser(Context::Background(), userId);
  if (!user) {
    log::Warnw("get user for the webhook event failed", "userId", userId, "error", user.error());
    return;
  }
  domain::WebhookEvent event;
  event.Time = types::Time::Now();
  event.ResourceType = std::string(domain::WebhookResourceTypeUser);
  event.Action = std::string(action);
  event.Data = domain::UserEventData(*user);
  event.ClientId = *client;
  if (auto r = parts_.Events->Publish(std::move(event)); !r) {
    log::Warnw("publish webhook event failed", "action", action, "error", r.error());
  }
}

void LoginHandler::injectLoginAudit(const Context& ctx, int status, const std::string& idToken, const char* uri,
                                    const char* verb) {
  if (!parts_.AuditEnabled || !parts_.AuditClient) return;
  // The audit names the user who signed in: the new ID token stands in for
  // whatever the request carried.
  const Context audited = idToken.empty() ? ctx : utils::SetTokenToCtx(ctx, idToken);
  std::string name;
  if (auto who = utils::GetUserNameAndGroupByJwt(audited); who) {
    name = who->username;
  } else {
    log::Warnw("GetUserNameAndGroupByJwt", "error", who.error());
  }
  writeAudit(audited, uri, verb, status, name);
}

void LoginHandler::writeAudit(const Context& ctx, const char* uri, const char* verb, int status,
                              const std::string& name) {
  namespace at = auditsdk::v1alpha1::types;
  if (auto r = audit::CreateAudit(ctx, *parts_.AuditClient, uri, verb, status, at::Timestamp::Now().UTC(), name,
                                    "User");
      !r) {
    log::Errorf("create audit error: %s", r.error().text());
  }
}

void LoginHandler::injectLogoutAudit(const Context& ctx, int status) {
  if (!parts_.AuditEnabled || !parts_.AuditClient) return;
  std::string name;
  if (auto who = utils::GetUserNameAndGroupByJwt(ctx); who) {
    name = who->username;
  } else {
    log::Warnw("GetUserNameAndGroupByJwt", "error", who.error());
  }
  writeAudit(ctx, kLogoutAuditUri, "Logout", status, name);
}

}  // namespace orvane::apiserver::handler
