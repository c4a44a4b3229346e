#include "internal/service/login_service.h"

#include "internal/infra/log/log.h"

namespace orvane::service {

Result<domain::LoginTokens> LoginService::OpenidConnectToken(const Context& ctx, const domain::LoginGrant& grant) {
  if (!LoginRepo) return Fail("login service: no identity-server login store");
  return LoginRepo->OpenidConnectToken(ctx, grant);
}

Result<void> LoginService::EndSession(const Context& ctx, const domain::LoginTokens& tokens) {
  if (!LoginRepo) return Fail("login service: no identity-server login store");
  return LoginRepo->EndSession(ctx, tokens);
}

std::shared_ptr<LoginService> NewLoginService(std::shared_ptr<domain::ILoginRepository> loginRepo) {
  return std::make_shared<LoginService>(std::move(loginRepo));
}

bool PasswordIsRight(domain::ILoginService* login, const Context& ctx, const std::string& username,
                     const std::string& password) {
  if (login == nullptr || username.empty() || password.empty()) return false;
  auto tokens = login->OpenidConnectToken(ctx, domain::GrantPassword{username, password});
  if (!tokens) return false;
  // Detached from the request: a caller that gives up after the grant must
  // not leave its session behind.
  if (auto ended = login->EndSession(Context::Background(), *tokens); !ended) {
    log::Warnw("the session of a password check could not be ended", "username", username, "error", ended.error());
  }
  return !tokens->IDToken.empty() && !tokens->RefreshToken.empty();
}

}  // namespace orvane::service
