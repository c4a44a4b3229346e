// The login handler's session methods: sign-out, token refresh and the
// session-limit check before a sign-in.
#include <nlohmann/json.hpp>

#include "internal/apiserver/handler/errs_mapping.h"
#include "internal/apiserver/handler/login_handler.h"
#include "internal/infra/keycloak/keycloak.h"
#include "internal/infra/log/log.h"
#include "internal/infra/utils/browser_address.h"
#include "internal/infra/utils/field_cipher.h"
#include "internal/infra/utils/token.h"
#include "pkg/jwt/base64url.h"
#include "pkg/rpc/status.h"

namespace orvane::apiserver::handler {
namespace {

Error SessionInvalid(const Error& err) { return rpc::StatusError(rpc::Code::kInvalidArgument, err.text()); }
Error SessionInternal(const Error& err) { return rpc::StatusError(rpc::Code::kInternal, err.text()); }

}  // namespace

namespace login_internal {

Result<std::string> UidFromRefreshToken(std::string_view refreshToken) {
  const size_t first = refreshToken.find('.');
  const size_t second = first == std::string_view::npos ? first : refreshToken.find('.', first + 1);
  if (second == std::string_view::npos || refreshToken.find('.', second + 1) != std::string_view::npos) {
    return Fail("refresh token cannot be format");
  }
  auto payload = jwt::Base64UrlDecode(refreshToken.substr(first + 1, second - first - 1));
  if (!payload) return Fail(payload.error());
  auto claims = nlohmann::json::parse(*payload, nullptr, /*allow_exceptions=*/false);
  if (claims.is_discarded()) return Fail("refresh token payload is not JSON");
  if (!claims.is_object()) return Fail("refresh token payload is not a JSON object");
  auto sub = claims.find("sub");
  if (sub == claims.end() || !sub->is_string()) return Fail("refresh token not exist sub");
  return sub->get<std::string>();
}

std::string AbsoluteLogoutAddress(const std::string& address) {
  // The console sends the browser there: only an absolute http or https
  // address (a stored "javascript:" one would run in the console).
  if (!utils::ParseBrowserAddress(address)) return "";
  return address;
}

}  // namespace login_internal

Result<lg::LogoutResponse> LoginHandler::OIDCLogout(const Context& ctx, const lg::LogoutRequest&) {
  int status = 500;
  struct AuditAtExit {
    LoginHandler* self;
    const Context& ctx;
    int& status;
    ~AuditAtExit() { self->injectLogoutAudit(ctx, status); }
  } audit{this, ctx, status};
  // A refusal is audited with the status its caller gets.
  auto refuse = [&status](Error err) {
    status = HTTPStatusOfError(err);
    return Fail(std::move(err));
  };

  auto token = utils::GetBearerToken(ctx);
  if (!token) return refuse(token.error());
  // Verified like every request's token before its claims are used.
  auto session = utils::GetUserIdAndSessionStateByJwt(*token, ctx);
  if (!session) return refuse(SessionInvalid(session.error()));

  if (auto ended = parts_.Keycloak->DeleteUserSession(ctx, session->session_state);
      !ended && !keycloak::IsNotFound(ended.error())) {
    return refuse(SessionInternal(ended.error()));
  }
  lg::LogoutResponse resp;
  auto external = parts_.UserService->GetUserExternalIdentityEndSessionEndpoint(ctx, session->id);
  if (!external && !keycloak::IsNotFound(external.error())) return refuse(SessionInternal(external.error()));
  if (external) resp.set_external_logout_url(login_internal::AbsoluteLogoutAddress(*external));
  publish(domain::WebhookActionLogout, session->id, *token);
  status = 200;
  return resp;
}

Result<lg::RefreshTokenResponse> LoginHandler::RefreshToken(const Context& ctx, const lg::RefreshTokenRequest& req) {
  auto caller = utils::GetUidByJwtToken(ctx);
  if (!caller) return Fail(SessionInvalid(caller.error()));
  auto owner = login_internal::UidFromRefreshToken(req.refresh_token());
  if (!owner) return Fail(SessionInvalid(owner.error()));
  if (*owner != *caller) return Fail(rpc::StatusError(rpc::Code::kInvalidArgument, "refresh token not for this user"));

  auto fresh = parts_.Keycloak->RefreshUserToken(ctx, req.refresh_token());
  lg::RefreshTokenResponse resp;
  if (fresh) {
    resp.set_id_token(fresh->IDToken);
    resp.set_refresh_token(fresh->RefreshToken);
    return resp;
  }
  if (keycloak::AnswerStatus(fresh.error()) != 400) return Fail(fresh.error());
  // The identity server refused the refresh token (expired, or its session
  // ended): the console is answered with the tokens it holds and finds out
  // at its next call.
  log::Warnf("request keycloak refresh token api failed: %s", fresh.error().text());
  auto current = utils::GetBearerToken(ctx);
  if (!current) return Fail(fresh.error());
  resp.set_id_token(*current);
  resp.set_refresh_token(req.refresh_token());
  return resp;
}

namespace login_session_limits {

// A user name holds at most 64 characters, its encrypted form a few hundred
// bytes: a longer text names no user and is answered at once, never sent on
// to the identity server.
constexpr size_t kMaxSentUserNameBytes = 1024;
constexpr size_t kMaxUserNameRunes = 64;

bool LongerThanAUserName(std::string_view name) {
  size_t runes = 0;
  for (unsigned char c : name) runes += (c & 0xC0) != 0x80;
  return runes > kMaxUserNameRunes;
}

}  // namespace login_session_limits

Result<lg::CheckSessionLimitResponse> LoginHandler::CheckSessionLimit(const Context& ctx,
                                                                      const lg::CheckSessionLimitRequest& req) {
  if (req.username().size() > login_session_limits::kMaxSentUserNameBytes) return lg::CheckSessionLimitResponse{};
  std::string username = req.username();
  if (auto plain = utils::ChaCha20Decrypt(username); plain) username = std::move(*plain);
  if ((!parts_.SecurityService && !parts_.RefuseWithoutLimits) || username.empty() ||
      login_session_limits::LongerThanAUserName(username)) {
    return lg::CheckSessionLimitResponse{};
  }
  // Exactly this user: a search would answer whoever's name contains it.
  auto user = parts_.UserService->GetUserByUsername(ctx, username);
  if (!user) {
    if (domain::IsNoUserOfThatName(user.error())) return lg::CheckSessionLimitResponse{};
    log::Errorf("list user error: %s", user.error().text());
    return Fail(rpc::StatusError(rpc::Code::kUnavailable, "session limit cannot be checked: " + user.error().text()));
  }
  if (auto allowed = limits_->Check(ctx, user->ID); !allowed) return Fail(allowed.error());
  return lg::CheckSessionLimitResponse{};
}

}  // namespace orvane::apiserver::handler
