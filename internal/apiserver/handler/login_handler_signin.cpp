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
#include "internal/service/audit_create.h"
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

Result<void> LoginHandler::checkLoginSessionLimit(const Context& ctx, const std::string& userId, int64_t extra) {
  if (!parts_.SecurityService) {
    if (!parts_.RefuseWithoutLimits) return Ok();
    return Fail(rpc::StatusError(rpc::Code::kUnavailable, "the session limits cannot be read"));
  }
  auto limit = parts_.SecurityService->GetSessionLimit(ctx);
  if (!limit) return Fail(limit.error());
  if (limit->UserLimitOn()) {
    auto count = parts_.Keycloak->UserSessionCount(ctx, userId);
    if (!count) return Fail(count.error());
    if (*count - extra >= limit->UserLimit) {
      return Fail(errs::NewI18n(errs::ErrType::SessionLimitUserErr, rpc::Code::kInvalidArgument));
    }
  }
  if (limit->SystemLimitOn()) {
    auto count = parts_.Keycloak->ClientSessionCount(ctx);
    if (!count) return Fail(count.error());
    if (*count - extra >= limit->SystemLimit) {
      return Fail(errs::NewI18n(errs::ErrType::SessionLimitSystemErr, rpc::Code::kInvalidArgument));
    }
  }
  return Ok();
}

Result<LoginHandler::SignIn> LoginHandler::signIn(const Context& ctx, const domain::LoginGrant& grant,
                                                  std::string& idTokenOut) {
  if (!parts_.LoginService) return Fail(rpc::StatusError(rpc::Code::kInvalidArgument, "login service is not available"));
  auto tokens = parts_.LoginService->OpenidConnectToken(ctx, grant);
  if (!tokens) return Fail(SignInInvalid(tokens.error()));
  idTokenOut = tokens->IDToken;
  auto who = utils::GetUserNameAndIdByJwt(tokens->IDToken, ctx);
  if (!who) return Fail(SignInInvalid(who.error()));

  {
    // The new session already counts: a sign-in that takes the count past a
    // limit ends its own session again. Sign-ins racing for the last place
    // each see the others' sessions, so no more than the limit stay open.
    if (auto allowed = checkLoginSessionLimit(ctx, who->id, 1); !allowed) {
      auto session = utils::GetUserIdAndSessionStateByJwt(tokens->IDToken, ctx);
      if (session) {
        auto ended = parts_.Keycloak->DeleteUserSession(Context::Background(), session->session_state);
        if (!ended && !keycloak::IsNotFound(ended.error())) {
          log::Errorw("end session beyond the session limit failed", "userId", who->id, "error", ended.error());
        }
      } else {
        log::Errorw("session beyond the session limit not ended: the ID token names none", "userId", who->id);
      }
      return Fail(allowed.error());
    }
  }

  const int64_t now_ms = types::Time::Now().UnixMS();
  if (auto r = parts_.UserService->UpdateUserLastLoginTime(ctx, who->id, now_ms); !r) {
    log::Warnw("Set user last login time failed", "userId", who->id, "error", r.error());
  }
  publish(domain::WebhookActionLogin, who->id);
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

void LoginHandler::publish(std::string_view action, const std::string& userId) {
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
  if (auto r = service::CreateAudit(ctx, *parts_.AuditClient, uri, verb, status, at::Timestamp::Now().UTC(), name,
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
