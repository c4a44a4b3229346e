#include "internal/service/login_service.h"

namespace orvane::service {

Result<domain::LoginTokens> LoginService::OpenidConnectToken(const Context& ctx, const domain::LoginGrant& grant) {
  if (!LoginRepo) return Fail("login service: no identity-server login store");
  return LoginRepo->OpenidConnectToken(ctx, grant);
}

std::shared_ptr<LoginService> NewLoginService(std::shared_ptr<domain::ILoginRepository> loginRepo) {
  return std::make_shared<LoginService>(std::move(loginRepo));
}

bool PasswordIsRight(domain::ILoginService* login, const Context& ctx, const std::string& username,
                     const std::string& password) {
  if (login == nullptr || username.empty() || password.empty()) return false;
  auto tokens = login->OpenidConnectToken(ctx, domain::GrantPassword{username, password});
  return tokens && !tokens->IDToken.empty() && !tokens->RefreshToken.empty();
}

}  // namespace orvane::service
